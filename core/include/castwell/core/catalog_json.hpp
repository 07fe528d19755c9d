#pragma once
// The JSON form of the catalog records and of the four enumerations: readers on the pull reader of json.hpp and
// writers in the compact and the pretty form.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "castwell/core/catalog.hpp"
#include "castwell/core/enums.hpp"
#include "castwell/core/json.hpp"

namespace castwell::core {

// ---------------------------------------------------------------------------------------------------------------
// Enumerations: a string holding the text form, or an object with that one key and a null value.

// The text forms in declaration order, and the list that an unknown-variant failure names
// ("`plugin` or `asset`", "one of `photoshop`, `sketchup`, `3dsmax`").
template <class Enum>
std::span<const std::string_view> enum_text_forms() noexcept;
template <class Enum>
std::string_view enum_expected_list() noexcept;

template <>
std::span<const std::string_view> enum_text_forms<PluginHost>() noexcept;
template <>
std::span<const std::string_view> enum_text_forms<DeliveryMode>() noexcept;
template <>
std::span<const std::string_view> enum_text_forms<PackageKind>() noexcept;
template <>
std::span<const std::string_view> enum_text_forms<PackageFormat>() noexcept;
template <>
std::string_view enum_expected_list<PluginHost>() noexcept;
template <>
std::string_view enum_expected_list<DeliveryMode>() noexcept;
template <>
std::string_view enum_expected_list<PackageKind>() noexcept;
template <>
std::string_view enum_expected_list<PackageFormat>() noexcept;

// "unknown variant `x`, expected ..." for a text that is no text form of Enum.
template <class Enum>
std::string unknown_variant_message(std::string_view text) {
  return "unknown variant `" + std::string(text) + "`, expected " + std::string(enum_expected_list<Enum>());
}

template <class Enum>
JsonResult<Enum> read_enum(JsonReader& r) {
  return static_cast<Enum>(TRY(r.read_variant(enum_text_forms<Enum>(), enum_expected_list<Enum>())));
}

// ---------------------------------------------------------------------------------------------------------------
// Reading

// A catalog document from text, or from the bytes of a response body (same rules; the text must be UTF-8 too).
// Only whitespace may follow the document.
JsonResult<Catalog> parse_catalog_str(std::string_view text);
JsonResult<Catalog> parse_catalog_bytes(std::string_view bytes);
JsonResult<Catalog> parse_catalog_bytes(std::span<const std::byte> bytes);

// The record readers, started where the record's value begins (map or array form).
JsonResult<Catalog> read_catalog(JsonReader& r);
JsonResult<CatalogItem> read_catalog_item(JsonReader& r);
JsonResult<LatestRelease> read_latest_release(JsonReader& r);
// The `items` list: an array of items.
JsonResult<std::vector<CatalogItem>> read_catalog_items(JsonReader& r);

// The position of the field that a key names, or nothing.
std::optional<std::size_t> match_catalog_field(std::string_view key) noexcept;
std::optional<std::size_t> match_catalog_item_field(std::string_view key) noexcept;
std::optional<std::size_t> match_latest_release_field(std::string_view key) noexcept;

// The item and release shapes (keys by position, required keys, how far the array form must reach), for readers of
// the same records from an in-memory JSON value.
const JsonRecordShape& catalog_item_shape() noexcept;
const JsonRecordShape& latest_release_shape() noexcept;

// ---------------------------------------------------------------------------------------------------------------
// Writing (cannot fail)

// The compact form (command results) and the pretty form (catalog cache files).
std::string serialize_catalog(const Catalog& catalog);
std::string serialize_catalog_pretty(const Catalog& catalog);
// Appending writers for a record nested in another document; the style decides the form.
void serialize_catalog_to(const Catalog& catalog, std::string& out, JsonStyle style = {});
void serialize_catalog_item(const CatalogItem& item, std::string& out, JsonStyle style = {});
void serialize_latest_release(const LatestRelease& release, std::string& out, JsonStyle style = {});

}  // namespace castwell::core
