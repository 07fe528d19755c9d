/*
 * Thin wrappers bind the generic JSON templates to the catalog types. Readers take a JsonReader at
 * a value; the two parse functions run read_catalog over a whole document held as text or bytes.
 * Writers append to a caller's string in a given style.
 */
#include "castwell/core/catalog_json.hpp"

namespace castwell::core {

JsonResult<LatestRelease> read_latest_release(JsonReader& r) { return read_json<LatestRelease>(r); }

JsonResult<CatalogItem> read_catalog_item(JsonReader& r) { return read_json<CatalogItem>(r); }

JsonResult<std::vector<CatalogItem>> read_catalog_items(JsonReader& r) { return read_json<std::vector<CatalogItem>>(r); }

std::optional<std::size_t> match_catalog_item_field(std::string_view key) noexcept {
  return match_json_field<CatalogItem>(key);
}

std::optional<std::size_t> match_latest_release_field(std::string_view key) noexcept {
  return match_json_field<LatestRelease>(key);
}

JsonResult<Catalog> read_catalog(JsonReader& r) { return read_json<Catalog>(r); }

JsonResult<Catalog> parse_catalog_str(std::string_view text) { return read_json_document(text, read_catalog); }

JsonResult<Catalog> parse_catalog_bytes(std::string_view bytes) { return read_json_document(bytes, read_catalog); }

JsonResult<Catalog> parse_catalog_bytes(std::span<const std::byte> bytes) {
  // The view covers the span's own bytes in place, so the span must outlive the parse.
  return parse_catalog_bytes(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

void serialize_catalog_item(const CatalogItem& item, std::string& out, JsonStyle style) {
  write_json_value(out, style, item);
}

void serialize_latest_release(const LatestRelease& release, std::string& out, JsonStyle style) {
  write_json_value(out, style, release);
}

void serialize_catalog_to(const Catalog& catalog, std::string& out, JsonStyle style) {
  write_json_value(out, style, catalog);
}

std::string serialize_catalog(const Catalog& catalog) {
  std::string out;
  // Uses the default JsonStyle of serialize_catalog_to.
  serialize_catalog_to(catalog, out);
  return out;
}

std::string serialize_catalog_pretty(const Catalog& catalog) {
  std::string out;
  // The same output path as serialize_catalog, with the style given as {true, 0}.
  serialize_catalog_to(catalog, out, JsonStyle{true, 0});
  return out;
}

}  // namespace castwell::core
