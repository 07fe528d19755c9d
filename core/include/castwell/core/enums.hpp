#pragma once
// The closed enumerations of the model, each with its one text form: the four that classify a catalog item, and
// the status of an install task.

#include <cstdint>
#include <optional>
#include <string_view>

namespace castwell::core {

enum class PluginHost : uint8_t { Photoshop, SketchUp, Max3ds };
enum class DeliveryMode : uint8_t { Direct, External };
enum class PackageKind : uint8_t { Plugin, Asset };
enum class PackageFormat : uint8_t { ZipDirectory, ZipAsset, RbzPlugin, CepDirectory };
// Downloading is only ever sent to the page: a task's stored row holds one of the other four.
enum class TaskStatus : uint8_t { Queued, Downloading, Installing, Completed, Failed };

// Text forms: "photoshop", "sketchup", "3dsmax"; "direct", "external"; "plugin", "asset";
// "zip_directory", "zip_asset", "rbz_plugin", "cep_directory"; "queued", "downloading", "installing", "completed",
// "failed".
std::string_view to_text(PluginHost value) noexcept;
std::string_view to_text(DeliveryMode value) noexcept;
std::string_view to_text(PackageKind value) noexcept;
std::string_view to_text(PackageFormat value) noexcept;
std::string_view to_text(TaskStatus value) noexcept;

// The value whose text form equals `text` byte for byte; nothing for any other text.
template <class Enum>
std::optional<Enum> enum_from_text(std::string_view text) noexcept;

template <>
std::optional<PluginHost> enum_from_text<PluginHost>(std::string_view text) noexcept;
template <>
std::optional<DeliveryMode> enum_from_text<DeliveryMode>(std::string_view text) noexcept;
template <>
std::optional<PackageKind> enum_from_text<PackageKind>(std::string_view text) noexcept;
template <>
std::optional<PackageFormat> enum_from_text<PackageFormat>(std::string_view text) noexcept;
template <>
std::optional<TaskStatus> enum_from_text<TaskStatus>(std::string_view text) noexcept;

}  // namespace castwell::core
