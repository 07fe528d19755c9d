/*
 * Converts each of the core enums to a fixed lowercase text and parses that text back. Every
 * `to_text` overload maps an enumerator to a literal, and each `enum_from_text` specialization
 * lists its enum's values and hands them to `match`. `match` finds the one whose text equals the
 * input, so parsing is exactly the inverse of `to_text` for the listed values.
 */
#include "castwell/core/enums.hpp"

namespace castwell::core {

std::string_view to_text(PluginHost value) noexcept {
  switch (value) {
    case PluginHost::Photoshop: return "photoshop";
    case PluginHost::SketchUp: return "sketchup";
    case PluginHost::Max3ds: return "3dsmax";
  }
  // Reached only when `value` holds none of the listed enumerators, such as an integer cast to the
  // enum; the result is an empty view.
  return {};
}

std::string_view to_text(DeliveryMode value) noexcept {
  // Only two outcomes: any value other than `Direct`, an out-of-range one included, is written as
  // "external". The `PackageKind` overload below does the same with "asset".
  return value == DeliveryMode::Direct ? "direct" : "external";
}

std::string_view to_text(PackageKind value) noexcept { return value == PackageKind::Plugin ? "plugin" : "asset"; }

std::string_view to_text(PackageFormat value) noexcept {
  switch (value) {
    case PackageFormat::ZipDirectory: return "zip_directory";
    case PackageFormat::ZipAsset: return "zip_asset";
    case PackageFormat::RbzPlugin: return "rbz_plugin";
    case PackageFormat::CepDirectory: return "cep_directory";
  }
  return {};
}

std::string_view to_text(TaskStatus value) noexcept {
  switch (value) {
    case TaskStatus::Queued: return "queued";
    case TaskStatus::Downloading: return "downloading";
    case TaskStatus::Installing: return "installing";
    case TaskStatus::Completed: return "completed";
    case TaskStatus::Failed: return "failed";
  }
  return {};
}

namespace {
// Scans the values in array order and returns the first whose text equals `text` exactly and
// case-sensitively, so "Photoshop" yields `std::nullopt`. This relies on the texts being distinct.
template <class Enum, std::size_t N>
std::optional<Enum> match(std::string_view text, const Enum (&values)[N]) noexcept {
  for (Enum v : values)
    if (to_text(v) == text) return v;
  return std::nullopt;
}
}  // namespace

template <>
std::optional<PluginHost> enum_from_text<PluginHost>(std::string_view text) noexcept {
  // Each array must list every enumerator of its enum: one left out would still be written by
  // `to_text` but could never be read back.
  static constexpr PluginHost values[] = {PluginHost::Photoshop, PluginHost::SketchUp, PluginHost::Max3ds};
  return match(text, values);
}
template <>
std::optional<DeliveryMode> enum_from_text<DeliveryMode>(std::string_view text) noexcept {
  static constexpr DeliveryMode values[] = {DeliveryMode::Direct, DeliveryMode::External};
  return match(text, values);
}
template <>
std::optional<PackageKind> enum_from_text<PackageKind>(std::string_view text) noexcept {
  static constexpr PackageKind values[] = {PackageKind::Plugin, PackageKind::Asset};
  return match(text, values);
}
template <>
std::optional<PackageFormat> enum_from_text<PackageFormat>(std::string_view text) noexcept {
  static constexpr PackageFormat values[] = {PackageFormat::ZipDirectory, PackageFormat::ZipAsset,
                                             PackageFormat::RbzPlugin, PackageFormat::CepDirectory};
  return match(text, values);
}
template <>
std::optional<TaskStatus> enum_from_text<TaskStatus>(std::string_view text) noexcept {
  static constexpr TaskStatus values[] = {TaskStatus::Queued, TaskStatus::Downloading, TaskStatus::Installing,
                                          TaskStatus::Completed, TaskStatus::Failed};
  return match(text, values);
}

}  // namespace castwell::core
