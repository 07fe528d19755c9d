#pragma once
// The JSON form of the catalog records and of the four enumerations: the records' field tables, readers on the pull
// reader of json.hpp and writers in the compact and the pretty form.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "castwell/core/catalog.hpp"
#include "castwell/core/enums.hpp"
#include "castwell/core/hosts.hpp"
#include "castwell/core/json_fields.hpp"

namespace castwell::core {

// ---------------------------------------------------------------------------------------------------------------
// Enumerations: a string holding the text form, or an object with that one key and a null value.

// The text forms and the list that an unknown-variant failure names come from the enumeration's table
// (enum_text_forms and enum_expected_list, enums.hpp).

// "unknown variant `x`, expected ..." for a text that is no text form of Enum.
template <TabledEnum Enum>
std::string unknown_variant_message(std::string_view text) {
  return "unknown variant `" + std::string(text) + "`, expected " + std::string(enum_expected_list<Enum>());
}

template <TabledEnum Enum>
JsonResult<Enum> read_enum(JsonReader& r) {
  return kEnumRows<Enum>[TRY(r.read_variant(enum_text_forms<Enum>(), enum_expected_list<Enum>()))].value;
}

template <TabledEnum Enum>
JsonResult<void> read_json_value(JsonReader& r, Enum& value) {
  value = TRY(read_enum<Enum>(r));
  return {};
}

// ---------------------------------------------------------------------------------------------------------------
// Field tables

template <>
struct JsonTable<LatestRelease> {
  using enum JsonPresence;
  static constexpr std::string_view name = "LatestRelease";
  static constexpr auto fields = std::tuple{
      json_field("manifest_url", &LatestRelease::manifest_url, Required),
      json_field("version", &LatestRelease::version, Required),
      json_field("download_url", &LatestRelease::download_url, Required),
      json_field("preview_url", &LatestRelease::preview_url, Defaulted),
      json_field("sha256", &LatestRelease::sha256, Defaulted),
      json_field("size_bytes", &LatestRelease::size_bytes, Defaulted),
  };
};

namespace catalog_json_detail {
// Each host's two year limits, in the host table's order, as its row names them.
template <std::size_t... I>
constexpr auto host_year_fields(std::index_sequence<I...>) {
  constexpr auto& hosts = EnumTable<PluginHost>::rows;
  const auto field = [](const HostYearKey& year) { return json_field(year.key, year.member, year.presence); };
  return std::tuple_cat(std::tuple{field(hosts[I].min_year), field(hosts[I].max_year)}...);
}
}  // namespace catalog_json_detail

template <>
struct JsonTable<CatalogItem> {
  using enum JsonPresence;
  static constexpr std::string_view name = "CatalogItem";
  static constexpr auto fields = std::tuple_cat(
      std::tuple{
          json_field("id", &CatalogItem::id, Required),
          json_field("name", &CatalogItem::name, Required),
          json_field("kind", &CatalogItem::kind, Required),
          json_field("format", &CatalogItem::format, Required),
          json_field("host", &CatalogItem::host, Defaulted),
          json_field("delivery", &CatalogItem::delivery, Defaulted),
          json_field("version", &CatalogItem::version, Required),
      },
      catalog_json_detail::host_year_fields(std::make_index_sequence<std::size(EnumTable<PluginHost>::rows)>()),
      std::tuple{
          json_field("download_url", &CatalogItem::download_url, Defaulted),
          json_field("sha256", &CatalogItem::sha256, Defaulted),
          json_field("size_bytes", &CatalogItem::size_bytes, Defaulted),
          json_field("install_name", &CatalogItem::install_name, Required),
          json_field("external_url", &CatalogItem::external_url, Defaulted),
          json_field("legacy_install_name", &CatalogItem::legacy_install_name, Defaulted),
          json_field("coming_soon", &CatalogItem::coming_soon, Defaulted),
          json_field("description", &CatalogItem::description, Defaulted),
          json_field("preview_url", &CatalogItem::preview_url, Defaulted),
          json_field("latest_manifest_url", &CatalogItem::latest_manifest_url, Defaulted),
          json_field("latest_release", &CatalogItem::latest_release, Defaulted),
      });
};

template <>
struct JsonTable<Catalog> {
  using enum JsonPresence;
  static constexpr std::string_view name = "Catalog";
  static constexpr auto fields = std::tuple{
      json_field("schema_version", &Catalog::schema_version, Required),
      json_field("preview_urls", &Catalog::preview_urls, Defaulted),
      json_field("items", &Catalog::items, Required),
  };
};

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
// The `items` list of a catalog, each element read with read_catalog_item.
JsonResult<std::vector<CatalogItem>> read_catalog_items(JsonReader& r);
// The position of a key among the record's fields in declaration order; none for a key the record skips.
std::optional<std::size_t> match_catalog_item_field(std::string_view key) noexcept;
std::optional<std::size_t> match_latest_release_field(std::string_view key) noexcept;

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
