#include "castwell/core/catalog_json.hpp"

namespace castwell::core {

namespace {

constexpr std::string_view kHostForms[] = {"photoshop", "sketchup", "3dsmax"};
constexpr std::string_view kDeliveryForms[] = {"direct", "external"};
constexpr std::string_view kKindForms[] = {"plugin", "asset"};
constexpr std::string_view kFormatForms[] = {"zip_directory", "zip_asset", "rbz_plugin", "cep_directory"};

// Fields: key, required (a missing key fails), may be left off the end of the array form.
constexpr JsonField kCatalogFields[] = {
    {"schema_version", true, false},
    {"preview_urls", false, true},
    {"items", true, false},
};

constexpr JsonField kItemFields[] = {
    {"id", true, false},
    {"name", true, false},
    {"kind", true, false},
    {"format", true, false},
    {"host", false, true},
    {"delivery", false, true},
    {"version", true, false},
    {"min_photoshop_year", false, false},
    {"max_photoshop_year", false, false},
    {"min_sketchup_year", false, true},
    {"max_sketchup_year", false, true},
    {"min_3dsmax_year", false, true},
    {"max_3dsmax_year", false, true},
    {"download_url", false, true},
    {"sha256", false, true},
    {"size_bytes", false, true},
    {"install_name", true, false},
    {"external_url", false, true},
    {"legacy_install_name", false, true},
    {"coming_soon", false, true},
    {"description", false, true},
    {"preview_url", false, true},
    {"latest_manifest_url", false, true},
    {"latest_release", false, true},
};

constexpr JsonField kReleaseFields[] = {
    {"manifest_url", true, false}, {"version", true, false}, {"download_url", true, false},
    {"preview_url", false, true},  {"sha256", false, true},  {"size_bytes", false, true},
};

constexpr JsonRecordShape kCatalogShape{"struct Catalog", "struct Catalog with 3 elements", kCatalogFields};
constexpr JsonRecordShape kItemShape{"struct CatalogItem", "struct CatalogItem with 24 elements", kItemFields};
constexpr JsonRecordShape kReleaseShape{"struct LatestRelease", "struct LatestRelease with 6 elements",
                                        kReleaseFields};

template <std::size_t N>
std::optional<std::size_t> match_field(const JsonField (&fields)[N], std::string_view key) noexcept {
  for (std::size_t i = 0; i < N; ++i)
    if (fields[i].key == key) return i;
  return std::nullopt;
}

JsonResult<std::map<std::string, std::string>> read_preview_urls(JsonReader& r) {
  std::map<std::string, std::string> urls;
  TRY(read_json_map(r, "a map", [&](JsonReader& r, std::string_view key) -> JsonResult<void> {
    std::string name(key);
    // A key given twice is no failure: the later value replaces the earlier one.
    urls.insert_or_assign(std::move(name), TRY(r.read_string()));
    return {};
  }));
  return urls;
}

void serialize_field_opt_year(JsonObjectWriter& w, std::string_view key, std::optional<uint16_t> year) {
  serialize_field_opt_u64(w, key, year ? std::optional<uint64_t>(*year) : std::nullopt);
}

}  // namespace

template <>
std::span<const std::string_view> enum_text_forms<PluginHost>() noexcept { return kHostForms; }
template <>
std::span<const std::string_view> enum_text_forms<DeliveryMode>() noexcept { return kDeliveryForms; }
template <>
std::span<const std::string_view> enum_text_forms<PackageKind>() noexcept { return kKindForms; }
template <>
std::span<const std::string_view> enum_text_forms<PackageFormat>() noexcept { return kFormatForms; }
template <>
std::string_view enum_expected_list<PluginHost>() noexcept { return "one of `photoshop`, `sketchup`, `3dsmax`"; }
template <>
std::string_view enum_expected_list<DeliveryMode>() noexcept { return "`direct` or `external`"; }
template <>
std::string_view enum_expected_list<PackageKind>() noexcept { return "`plugin` or `asset`"; }
template <>
std::string_view enum_expected_list<PackageFormat>() noexcept {
  return "one of `zip_directory`, `zip_asset`, `rbz_plugin`, `cep_directory`";
}

std::optional<std::size_t> match_catalog_field(std::string_view key) noexcept {
  return match_field(kCatalogFields, key);
}
std::optional<std::size_t> match_catalog_item_field(std::string_view key) noexcept {
  return match_field(kItemFields, key);
}
std::optional<std::size_t> match_latest_release_field(std::string_view key) noexcept {
  return match_field(kReleaseFields, key);
}

const JsonRecordShape& catalog_item_shape() noexcept { return kItemShape; }
const JsonRecordShape& latest_release_shape() noexcept { return kReleaseShape; }

JsonResult<LatestRelease> read_latest_release(JsonReader& r) {
  LatestRelease rel;
  TRY(read_json_record(r, kReleaseShape, match_latest_release_field,
                       [&](JsonReader& r, std::size_t field) -> JsonResult<void> {
                         switch (field) {
                           case 0: rel.manifest_url = TRY(r.read_string()); break;
                           case 1: rel.version = TRY(r.read_string()); break;
                           case 2: rel.download_url = TRY(r.read_string()); break;
                           case 3: rel.preview_url = TRY(r.read_opt_string()); break;
                           case 4: rel.sha256 = TRY(r.read_opt_string()); break;
                           case 5: rel.size_bytes = TRY(r.read_opt_u64()); break;
                         }
                         return {};
                       }));
  return rel;
}

JsonResult<CatalogItem> read_catalog_item(JsonReader& r) {
  CatalogItem item;
  TRY(read_json_record(r, kItemShape, match_catalog_item_field,
                       [&](JsonReader& r, std::size_t field) -> JsonResult<void> {
                         switch (field) {
                           case 0: item.id = TRY(r.read_string()); break;
                           case 1: item.name = TRY(r.read_string()); break;
                           case 2: item.kind = TRY(read_enum<PackageKind>(r)); break;
                           case 3: item.format = TRY(read_enum<PackageFormat>(r)); break;
                           case 4: item.host = TRY(read_enum<PluginHost>(r)); break;
                           case 5: item.delivery = TRY(read_enum<DeliveryMode>(r)); break;
                           case 6: item.version = TRY(r.read_string()); break;
                           case 7: item.min_photoshop_year = TRY(r.read_opt_u16()); break;
                           case 8: item.max_photoshop_year = TRY(r.read_opt_u16()); break;
                           case 9: item.min_sketchup_year = TRY(r.read_opt_u16()); break;
                           case 10: item.max_sketchup_year = TRY(r.read_opt_u16()); break;
                           case 11: item.min_3dsmax_year = TRY(r.read_opt_u16()); break;
                           case 12: item.max_3dsmax_year = TRY(r.read_opt_u16()); break;
                           case 13: item.download_url = TRY(r.read_string()); break;
                           case 14: item.sha256 = TRY(r.read_string()); break;
                           case 15: item.size_bytes = TRY(r.read_u64()); break;
                           case 16: item.install_name = TRY(r.read_string()); break;
                           case 17: item.external_url = TRY(r.read_opt_string()); break;
                           case 18: item.legacy_install_name = TRY(r.read_opt_string()); break;
                           case 19: item.coming_soon = TRY(r.read_bool()); break;
                           case 20: item.description = TRY(r.read_opt_string()); break;
                           case 21: item.preview_url = TRY(r.read_opt_string()); break;
                           case 22: item.latest_manifest_url = TRY(r.read_opt_string()); break;
                           case 23:
                             if (TRY(r.take_null())) item.latest_release.reset();
                             else item.latest_release = TRY(read_latest_release(r));
                             break;
                         }
                         return {};
                       }));
  return item;
}

JsonResult<std::vector<CatalogItem>> read_catalog_items(JsonReader& r) {
  return read_json_list<CatalogItem>(r, "a sequence", read_catalog_item);
}

JsonResult<Catalog> read_catalog(JsonReader& r) {
  Catalog catalog;
  TRY(read_json_record(r, kCatalogShape, match_catalog_field,
                       [&](JsonReader& r, std::size_t field) -> JsonResult<void> {
                         switch (field) {
                           case 0: catalog.schema_version = TRY(r.read_u32()); break;
                           case 1: catalog.preview_urls = TRY(read_preview_urls(r)); break;
                           case 2: catalog.items = TRY(read_catalog_items(r)); break;
                         }
                         return {};
                       }));
  return catalog;
}

JsonResult<Catalog> parse_catalog_str(std::string_view text) { return read_json_document(text, read_catalog); }

JsonResult<Catalog> parse_catalog_bytes(std::string_view bytes) { return read_json_document(bytes, read_catalog); }

JsonResult<Catalog> parse_catalog_bytes(std::span<const std::byte> bytes) {
  return parse_catalog_bytes(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

void serialize_latest_release(const LatestRelease& rel, std::string& out, JsonStyle style) {
  JsonObjectWriter w(out, style);
  serialize_field_string(w, "manifest_url", rel.manifest_url);
  serialize_field_string(w, "version", rel.version);
  serialize_field_string(w, "download_url", rel.download_url);
  serialize_field_opt_string(w, "preview_url", rel.preview_url);
  serialize_field_opt_string(w, "sha256", rel.sha256);
  serialize_field_opt_u64(w, "size_bytes", rel.size_bytes);
  w.finish();
}

void serialize_catalog_item(const CatalogItem& item, std::string& out, JsonStyle style) {
  JsonObjectWriter w(out, style);
  serialize_field_string(w, "id", item.id);
  serialize_field_string(w, "name", item.name);
  serialize_field_string(w, "kind", to_text(item.kind));
  serialize_field_string(w, "format", to_text(item.format));
  serialize_field_string(w, "host", to_text(item.host));
  serialize_field_string(w, "delivery", to_text(item.delivery));
  serialize_field_string(w, "version", item.version);
  serialize_field_opt_year(w, "min_photoshop_year", item.min_photoshop_year);
  serialize_field_opt_year(w, "max_photoshop_year", item.max_photoshop_year);
  serialize_field_opt_year(w, "min_sketchup_year", item.min_sketchup_year);
  serialize_field_opt_year(w, "max_sketchup_year", item.max_sketchup_year);
  serialize_field_opt_year(w, "min_3dsmax_year", item.min_3dsmax_year);
  serialize_field_opt_year(w, "max_3dsmax_year", item.max_3dsmax_year);
  serialize_field_string(w, "download_url", item.download_url);
  serialize_field_string(w, "sha256", item.sha256);
  serialize_field_u64(w, "size_bytes", item.size_bytes);
  serialize_field_string(w, "install_name", item.install_name);
  serialize_field_opt_string(w, "external_url", item.external_url);
  serialize_field_opt_string(w, "legacy_install_name", item.legacy_install_name);
  serialize_field_bool(w, "coming_soon", item.coming_soon);
  serialize_field_opt_string(w, "description", item.description);
  serialize_field_opt_string(w, "preview_url", item.preview_url);
  serialize_field_opt_string(w, "latest_manifest_url", item.latest_manifest_url);
  w.key("latest_release");
  if (item.latest_release) serialize_latest_release(*item.latest_release, out, w.nested());
  else out.append("null");
  w.finish();
}

void serialize_catalog_to(const Catalog& catalog, std::string& out, JsonStyle style) {
  JsonObjectWriter w(out, style);
  serialize_field_u64(w, "schema_version", catalog.schema_version);
  w.key("preview_urls");
  {
    JsonObjectWriter urls(out, w.nested());
    for (const auto& [key, url] : catalog.preview_urls) serialize_field_string(urls, key, url);
    urls.finish();
  }
  w.key("items");
  {
    JsonArrayWriter items(out, w.nested());
    for (const CatalogItem& item : catalog.items) {
      items.element();
      serialize_catalog_item(item, out, items.nested());
    }
    items.finish();
  }
  w.finish();
}

std::string serialize_catalog(const Catalog& catalog) {
  std::string out;
  serialize_catalog_to(catalog, out);
  return out;
}

std::string serialize_catalog_pretty(const Catalog& catalog) {
  std::string out;
  serialize_catalog_to(catalog, out, JsonStyle{true, 0});
  return out;
}

}  // namespace castwell::core
