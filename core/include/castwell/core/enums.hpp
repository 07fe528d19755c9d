#pragma once
// The closed enumerations of the model, each with one table: a row per value, in declaration order, holding the
// value's text form, and for a package format also which items take it, how its download is named, how its archive
// is read and where it installs. The text forms, the reading of a text, the lists that failures name and every
// decision that depends on the format are derived from these rows, so adding a value is adding its row (a format
// also needs its installer, install.hpp). The tables are checked as they are compiled: every enumerator has its
// row, in order, and no two rows share a text.

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <optional>
#include <span>
#include <string_view>
#include <type_traits>

namespace castwell::core {

enum class PluginHost : uint8_t { Photoshop, SketchUp, Max3ds };
enum class DeliveryMode : uint8_t { Direct, External };
enum class PackageKind : uint8_t { Plugin, Asset };
enum class PackageFormat : uint8_t { ZipDirectory, ZipAsset, RbzPlugin, CepDirectory };
// Downloading is only ever sent to the page: a task's stored row holds one of the other four.
enum class TaskStatus : uint8_t { Queued, Downloading, Installing, Completed, Failed };

// The row of an enumeration whose values have only a text form.
template <class Enum>
struct EnumText {
  Enum value;
  std::string_view text;
};

// A set of values of a small enumeration, one bit per value.
template <class Enum>
class EnumSet {
 public:
  constexpr EnumSet() = default;
  constexpr EnumSet(std::initializer_list<Enum> values) {
    for (Enum value : values) bits_ |= bit(value);
  }
  constexpr bool contains(Enum value) const noexcept { return (bits_ & bit(value)) != 0; }

 private:
  static constexpr uint32_t bit(Enum value) { return uint32_t{1} << static_cast<unsigned>(value); }
  uint32_t bits_ = 0;
};

// Where the items of a package format are installed.
enum class FormatFolder : uint8_t {
  KindAndHost,    // the chosen installation's add-on folder for a plug-in, the assets folder for an asset
  CepExtensions,  // the per-user CEP extensions folder
};

// The row of a package format.
struct PackageFormatRow {
  PackageFormat value;
  std::string_view text;
  EnumSet<PackageKind> kinds;  // the kinds of item that may use the format
  EnumSet<PluginHost> hosts;   // the hosts whose plug-ins may use it (an asset's host is not examined)
  std::string_view extension;  // of the download file, "{id}-{version}.{extension}"
  bool normalize_backslashes;  // the archive's names take "\" as a folder separator (extract_archive)
  FormatFolder folder;         // where its items install
};

// The table of an enumeration: `rows`, one per value in declaration order, each with `value` and `text`. The hosts'
// table is in hosts.hpp, beside the catalog members that its rows name.
template <class Enum>
struct EnumTable;

template <>
struct EnumTable<DeliveryMode> {
  static constexpr EnumText<DeliveryMode> rows[] = {
      {DeliveryMode::Direct, "direct"},
      {DeliveryMode::External, "external"},
  };
};

template <>
struct EnumTable<PackageKind> {
  static constexpr EnumText<PackageKind> rows[] = {
      {PackageKind::Plugin, "plugin"},
      {PackageKind::Asset, "asset"},
  };
};

template <>
struct EnumTable<PackageFormat> {
  using enum PackageFormat;
  using enum PackageKind;
  using enum PluginHost;
  using enum FormatFolder;
  static constexpr PackageFormatRow rows[] = {
      // value      text             kinds     hosts                ext    backslashes  folder
      {ZipDirectory, "zip_directory", {Plugin}, {Photoshop, Max3ds}, "zip", false,       KindAndHost},
      {ZipAsset,     "zip_asset",     {Asset},  {},                  "zip", false,       KindAndHost},
      {RbzPlugin,    "rbz_plugin",    {Plugin}, {SketchUp},          "rbz", true,        KindAndHost},
      {CepDirectory, "cep_directory", {Plugin}, {Photoshop},         "zip", false,       CepExtensions},
  };
};

template <>
struct EnumTable<TaskStatus> {
  static constexpr EnumText<TaskStatus> rows[] = {
      {TaskStatus::Queued, "queued"},
      {TaskStatus::Downloading, "downloading"},
      {TaskStatus::Installing, "installing"},
      {TaskStatus::Completed, "completed"},
      {TaskStatus::Failed, "failed"},
  };
};

template <class Enum>
concept TabledEnum = std::is_enum_v<Enum> && requires { EnumTable<Enum>::rows; };

namespace enum_table_detail {

// Whether V is one of its enumeration's named values. The compiler spells the template argument in this function's
// signature text: a named value by its name, any other as a cast, "(castwell::core::PackageFormat)4".
template <auto V>
constexpr bool is_named_enumerator() {
  constexpr std::string_view signature = __PRETTY_FUNCTION__;
  constexpr std::size_t at = signature.rfind("V = ");
  static_assert(at != std::string_view::npos, "the signature text does not name the template argument");
  return signature[at + 4] != '(';
}

// Each row's value is its position, and its text is neither empty nor another row's.
template <class Row, std::size_t N>
constexpr bool rows_are_sound(const Row (&rows)[N]) {
  for (std::size_t i = 0; i < N; ++i) {
    if (static_cast<std::size_t>(rows[i].value) != i || rows[i].text.empty()) return false;
    for (std::size_t j = i + 1; j < N; ++j)
      if (rows[j].text == rows[i].text) return false;
  }
  return true;
}

// Writes the list of texts that an unknown-variant failure names at `out` when given, and returns its length:
// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
constexpr std::size_t write_expected_list(std::span<const std::string_view> texts, char* out) {
  std::size_t length = 0;
  auto put = [&](std::string_view part) {
    for (char c : part) {
      if (out != nullptr) out[length] = c;
      ++length;
    }
  };
  if (texts.size() > 2) put("one of ");
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) put(texts.size() == 2 ? " or " : ", ");
    put("`");
    put(texts[i]);
    put("`");
  }
  return length;
}

}  // namespace enum_table_detail

// The rows of an enumeration's table, once its checks have passed.
template <TabledEnum Enum>
inline constexpr auto kEnumRows = [] {
  constexpr auto& rows = EnumTable<Enum>::rows;
  constexpr std::size_t count = std::size(rows);
  static_assert(enum_table_detail::rows_are_sound(rows),
                "an enumeration's rows must follow its declaration order and have distinct texts");
  static_assert(enum_table_detail::is_named_enumerator<static_cast<Enum>(0)>(),
                "this compiler does not name enumerators in signature texts");
  static_assert(!enum_table_detail::is_named_enumerator<static_cast<Enum>(count)>(),
                "an enumerator has no row in its enumeration's table");
  return std::span(rows);
}();

template <TabledEnum Enum>
inline constexpr std::size_t kEnumCount = kEnumRows<Enum>.size();

// The row of a value, which must be one of the enumerators.
template <TabledEnum Enum>
constexpr const auto& enum_row(Enum value) noexcept {
  return kEnumRows<Enum>[static_cast<std::size_t>(value)];
}

// The value's text form ("photoshop", "zip_directory", "queued", ...); empty for a value outside the enumeration.
template <TabledEnum Enum>
constexpr std::string_view to_text(Enum value) noexcept {
  const auto position = static_cast<std::size_t>(value);
  return position < kEnumCount<Enum> ? kEnumRows<Enum>[position].text : std::string_view{};
}

// The value whose text form equals `text` byte for byte; nothing for any other text.
template <TabledEnum Enum>
constexpr std::optional<Enum> enum_from_text(std::string_view text) noexcept {
  for (const auto& row : kEnumRows<Enum>)
    if (row.text == text) return row.value;
  return std::nullopt;
}

// The text forms in declaration order.
template <TabledEnum Enum>
inline constexpr auto kEnumTexts = [] {
  std::array<std::string_view, kEnumCount<Enum>> texts{};
  for (std::size_t i = 0; i < texts.size(); ++i) texts[i] = kEnumRows<Enum>[i].text;
  return texts;
}();

template <TabledEnum Enum>
constexpr std::span<const std::string_view> enum_text_forms() noexcept {
  return kEnumTexts<Enum>;
}

namespace enum_table_detail {
template <class Enum>
struct ExpectedList {
  static constexpr std::size_t kSize = write_expected_list(kEnumTexts<Enum>, nullptr);
  static constexpr std::array<char, kSize> kText = [] {
    std::array<char, kSize> text{};
    write_expected_list(kEnumTexts<Enum>, text.data());
    return text;
  }();
};
}  // namespace enum_table_detail

// The list that an unknown-variant failure names: "`plugin` or `asset`", "one of `photoshop`, `sketchup`,
// `3dsmax`".
template <TabledEnum Enum>
constexpr std::string_view enum_expected_list() noexcept {
  using List = enum_table_detail::ExpectedList<Enum>;
  return {List::kText.data(), List::kSize};
}

}  // namespace castwell::core
