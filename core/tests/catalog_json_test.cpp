/*
 * Checks the catalog JSON layer: reading a whole catalog, an item, a release or an enumeration
 * from text or bytes, and writing them back in compact or pretty form. Single records are read
 * through read_json_document with a reader function, and whole catalogs through parse_catalog_str
 * or parse_catalog_bytes. Failures are compared as full messages, including the line and column.
 * Tables pin the rules for fields, documents, array lengths, enumeration forms, UTF-8 and key
 * order. Round trips check that the output of serialize_catalog and serialize_catalog_pretty reads
 * back equal to the input.
 */
#include "castwell/core/catalog_json.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "castwell/testing/result_matchers.hpp"

namespace castwell::core {
namespace {

using test_support::FailedWithMessage;
using test_support::Succeeded;

// The extra text goes just before the closing brace, so it must start with a comma. Adding a key
// that is already present makes a duplicate.
std::string item_json(std::string_view extra = "") {
  std::string s = R"({"id":"a","name":"A","kind":"plugin","format":"zip_directory","version":"1","install_name":"A")";
  s += extra;
  s += "}";
  return s;
}

// The whole text must be exactly one CatalogItem, with nothing but whitespace after it.
JsonResult<CatalogItem> parse_item(std::string_view text) {
  return read_json_document(text, read_catalog_item);
}

// Writing a minimal item gives all 24 keys in declaration order: defaulted fields carry their
// defaults and optional fields are null.
TEST(CatalogItemJson, MinimalItemTakesDefaultsAndWritesAllKeys) {
  const auto item = parse_item(item_json());
  ASSERT_TRUE(item) << item.error().text();
  EXPECT_EQ(item->host, PluginHost::Photoshop);
  EXPECT_EQ(item->delivery, DeliveryMode::Direct);
  EXPECT_EQ(item->download_url, "");
  EXPECT_EQ(item->size_bytes, 0u);
  EXPECT_FALSE(item->coming_soon);
  EXPECT_FALSE(item->latest_release);
  std::string out;
  serialize_catalog_item(*item, out);
  EXPECT_EQ(out,
            R"({"id":"a","name":"A","kind":"plugin","format":"zip_directory","host":"photoshop","delivery":"direct",)"
            R"("version":"1","min_photoshop_year":null,"max_photoshop_year":null,"min_sketchup_year":null,)"
            R"("max_sketchup_year":null,"min_3dsmax_year":null,"max_3dsmax_year":null,"download_url":"","sha256":"",)"
            R"("size_bytes":0,"install_name":"A","external_url":null,"legacy_install_name":null,"coming_soon":false,)"
            R"("description":null,"preview_url":null,"latest_manifest_url":null,"latest_release":null})");
}

// "ok" marks a success. Any other text must match the failure message exactly, position included.
struct Case {
  std::string input;
  std::string expected;  // "ok" or the failure text
};

// Worked column: {"id":"a","name":"A","kind":"plugin","format":"zip_directory","version":"1"} has
// its closing brace at column 76, which is where a missing field is reported. A duplicate is
// reported at the end of the repeated key: ,"id" after the 94-character base ends at column 99.
// Duplicates of unknown keys such as "x" are allowed. A null host gets "expected value", unlike
// the type complaint for a null string field. 1e400 keeps its source spelling in the message.
TEST(CatalogItemJson, FieldRulesTable) {
  const Case cases[] = {
      {R"({"id":"a","name":"A","kind":"plugin","format":"zip_directory","version":"1"})",
       "missing field `install_name` at line 1 column 76"},
      {R"({"kind":"plugin","format":"zip_directory","version":"1","install_name":"A"})",
       "missing field `id` at line 1 column 75"},
      {item_json(R"(,"download_url":null)"), "invalid type: null, expected a string at line 1 column 114"},
      {item_json(R"(,"host":null)"), "expected value at line 1 column 103"},
      {item_json(R"(,"coming_soon":null)"), "invalid type: null, expected a boolean at line 1 column 113"},
      {item_json(R"(,"latest_release":null,"description":null,"min_sketchup_year":null)"), "ok"},
      {item_json(R"(,"min_photoshop_year":65535)"), "ok"},
      {item_json(R"(,"min_photoshop_year":65536)"),
       "invalid value: integer `65536`, expected u16 at line 1 column 121"},
      {item_json(R"(,"min_photoshop_year":1e400)"),
       "invalid type: floating point `1e400`, expected u16 at line 1 column 121"},
      {item_json(R"(,"size_bytes":18446744073709551615)"), "ok"},
      {item_json(R"(,"size_bytes":18446744073709551616)"),
       "invalid type: floating point `18446744073709551616.0`, expected u64 at line 1 column 128"},
      {item_json(R"(,"id":"a")"), "duplicate field `id` at line 1 column 99"},
      {item_json(R"(,"x":1,"x":[1,{"y":null}])"), "ok"},
      {R"({"ID":"a","name":"A","kind":"plugin","format":"zip_directory","version":"1","install_name":"A"})",
       "missing field `id` at line 1 column 95"},
      {item_json(R"(,"kind":"Plugin")"), "duplicate field `kind` at line 1 column 101"},
      {R"({"id":"a","name":"A","kind":"Plugin","format":"zip_directory","version":"1","install_name":"A"})",
       "unknown variant `Plugin`, expected `plugin` or `asset` at line 1 column 36"},
      {R"({"id":"a","name":"A","kind":"plugin","format":"zip","version":"1","install_name":"A"})",
       "unknown variant `zip`, expected one of `zip_directory`, `zip_asset`, `rbz_plugin`, `cep_directory` at line 1 "
       "column 51"},
      {R"({"id":"a","name":"A","kind":"plugin","format":{"zip_asset":null},"version":"1","install_name":"A"})", "ok"},
      {R"({"id":"a","name":"A","kind":"plugin","format":{"zip_asset":1},"version":"1","install_name":"A"})",
       "invalid type: integer `1`, expected unit at line 1 column 60"},
      {item_json(R"(,"delivery":{})"), "expected value at line 1 column 108"},
      {item_json(R"(,"delivery":{"direct":null,"external":null})"), "trailing characters at line 1 column 122"},
      {item_json(R"(,"host":"sk\u0065tchup")"), "ok"},
  };
  // The matcher depends on the row: Succeeded for "ok", otherwise FailedWithMessage with the exact
  // text.
  for (const auto& c : cases)
    EXPECT_THAT(parse_item(c.input), c.expected == "ok" ? Succeeded() : FailedWithMessage(c.expected)) << c.input;
}

// schema_version must be an integer from 0 to 4294967295; -0 and 2e3 count as floats. preview_urls
// may be left out but may not be null. The array form is [schema_version, preview_urls, items].
// Trailing whitespace is fine, but a leading byte-order mark or trailing text is not.
TEST(CatalogJson, DocumentRulesTable) {
  const Case cases[] = {
      {R"({"schema_version":4294967295,"items":[]})", "ok"},
      {R"({"schema_version":4294967296,"items":[]})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 28"},
      {R"({"schema_version":-1,"items":[]})", "invalid value: integer `-1`, expected u32 at line 1 column 20"},
      {R"({"schema_version":1.0,"items":[]})",
       "invalid type: floating point `1.0`, expected u32 at line 1 column 21"},
      {R"({"schema_version":"1","items":[]})", "invalid type: string \"1\", expected u32 at line 1 column 21"},
      {R"({"schema_version":-0,"items":[]})",
       "invalid type: floating point `-0.0`, expected u32 at line 1 column 20"},
      {R"({"schema_version":2e3,"items":[]})",
       "invalid type: floating point `2000.0`, expected u32 at line 1 column 21"},
      {R"({"schema_version":1,"preview_urls":null,"items":[]})", "invalid type: null, expected a map at line 1 column 39"},
      {R"({"preview_urls":{}})", "missing field `schema_version` at line 1 column 19"},
      {R"({})", "missing field `schema_version` at line 1 column 2"},
      {R"([1,{},[]])", "ok"},
      {R"([1])", "invalid length 2, expected struct Catalog with 3 elements at line 1 column 3"},
      {R"([1,{},[],2])", "trailing characters at line 1 column 10"},
      {R"([1,{},[],])", "trailing comma at line 1 column 10"},
      {"{\"schema_version\":1,\"items\":[]} \n\t\r", "ok"},
      {R"({"schema_version":1,"items":[]}{})", "trailing characters at line 1 column 32"},
      {R"({"schema_version":1,"items":[]},)", "trailing characters at line 1 column 32"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"{\"schema_version\":1,\n\"items\":[", "EOF while parsing a list at line 2 column 9"},
      {"\xEF\xBB\xBF{\"schema_version\":1,\"items\":[]}", "expected value at line 1 column 1"},
      {"null", "invalid type: null, expected struct Catalog at line 1 column 4"},
      {R"({"schema_version":1,"items":[{}]})", "missing field `id` at line 1 column 31"},
  };
  for (const auto& c : cases)
    EXPECT_THAT(parse_catalog_str(c.input), c.expected == "ok" ? Succeeded() : FailedWithMessage(c.expected))
        << c.input;
}

// The seventeen prefix ends at install_name. A missing element is reported at the closing bracket,
// column 96 for the 16-element text. A 25th element gives "trailing characters" here, unlike the
// argument reader's "expected fewer elements".
TEST(CatalogJson, ArrayFormLengths) {
  const std::string seventeen = R"(["a","A","plugin","zip_directory","sketchup","direct","1",null,null,null,null,)"
                                R"(null,null,"","",0,"A")";
  const Case cases[] = {
      {seventeen + "]", "ok"},
      {R"(["a","A","plugin","zip_directory","sketchup","direct","1",null,null,null,null,null,null,"","",0])",
       "invalid length 16, expected struct CatalogItem with 24 elements at line 1 column 96"},
      {R"(["a","A","plugin","zip_directory","photoshop","direct","1",null])",
       "invalid length 8, expected struct CatalogItem with 24 elements at line 1 column 64"},
      {seventeen + ",null,null,false,null,null,null,null]", "ok"},
      {seventeen + ",null,null,false,null,null,null,null,1]", "trailing characters at line 1 column 137"},
  };
  for (const auto& c : cases)
    EXPECT_THAT(parse_item(c.input), c.expected == "ok" ? Succeeded() : FailedWithMessage(c.expected)) << c.input;

  // Three elements are enough for a release; preview_url, sha256 and size_bytes stay empty.
  auto rel = read_json_document(R"(["m","1","d"])", read_latest_release);
  ASSERT_TRUE(rel);
  EXPECT_EQ(*rel, (LatestRelease{"m", "1", "d", {}, {}, {}}));
  EXPECT_THAT(read_json_document(R"({"manifest_url":"m","version":"1","download_url":"d"})", read_latest_release),
              Succeeded());
  EXPECT_THAT(read_json_document(R"(["m","1"])", read_latest_release),
              FailedWithMessage("invalid length 2, expected struct LatestRelease with 6 elements at line 1 column 9"));
}

// A repeated key inside preview_urls is not an error, unlike a repeated item field; the later
// value wins.
TEST(CatalogJson, PreviewUrlsKeepTheLaterOfARepeatedKey) {
  const auto c = parse_catalog_str(R"({"schema_version":1,"preview_urls":{"a":"x","a":"y"},"items":[]})");
  ASSERT_TRUE(c) << c.error().text();
  EXPECT_EQ(c->preview_urls.at("a"), "y");
}

// The name mixes non-ASCII text, a slash, a control byte, a quote and a backslash, and size_bytes
// is at its maximum, so escaping and range are both exercised.
Catalog sample_catalog() {
  Catalog c;
  c.schema_version = 1;
  c.preview_urls = {{"a", "https://h/a.png"}};
  CatalogItem item;
  item.id = "x";
  item.name = "名字/\x01\"\\";
  item.kind = PackageKind::Asset;
  item.format = PackageFormat::ZipAsset;
  item.host = PluginHost::Max3ds;
  item.delivery = DeliveryMode::External;
  item.version = "2.0";
  item.min_3dsmax_year = 2024;
  item.size_bytes = UINT64_MAX;
  item.install_name = "X";
  item.coming_soon = true;
  item.latest_release = LatestRelease{"m", "2", "d", "p", "s", 5};
  c.items.push_back(item);
  return c;
}

TEST(CatalogJson, RoundTripsBothForms) {
  const Catalog c = sample_catalog();
  const std::string compact = serialize_catalog(c);
  const std::string pretty = serialize_catalog_pretty(c);
  EXPECT_TRUE(nlohmann::json::accept(compact));
  EXPECT_TRUE(nlohmann::json::accept(pretty));
  EXPECT_EQ(nlohmann::json::parse(compact), nlohmann::json::parse(pretty));
  EXPECT_NE(compact.find(R"("name":"名字/\u0001\"\\")"), std::string::npos) << compact;
  auto back = parse_catalog_str(compact);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, c);
  back = parse_catalog_str(pretty);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, c);
}

// The nested readers and writers that the documents are made of, used on their own.
TEST(CatalogJson, NestedRecordsReadAndWriteOnTheirOwn) {
  // The release comes from the sample catalog, which always has exactly one item with a release
  // set.
  const Catalog c = sample_catalog();
  const LatestRelease& release = *c.items.front().latest_release;
  std::string compact, pretty;
  serialize_latest_release(release, compact);
  // Passing JsonStyle with pretty set gives indented output with the same content.
  serialize_latest_release(release, pretty, JsonStyle{.pretty = true});
  EXPECT_EQ(compact, R"({"manifest_url":"m","version":"2","download_url":"d","preview_url":"p","sha256":"s",)"
                     R"("size_bytes":5})");
  EXPECT_EQ(nlohmann::json::parse(pretty), nlohmann::json::parse(compact));
  EXPECT_NE(pretty.find('\n'), std::string::npos);
  EXPECT_EQ(*read_json_document(compact, read_latest_release), release);

  // The serialize functions append to the string they are given, so two items can be joined by
  // hand into one array document.
  std::string items = "[";
  serialize_catalog_item(c.items.front(), items);
  items += ",";
  serialize_catalog_item(c.items.front(), items);
  items += "]";
  auto read = read_json_document(items, read_catalog_items);
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_EQ(*read, (std::vector<CatalogItem>{c.items.front(), c.items.front()}));
  // An element that is not an item refuses the whole array, with a complaint naming struct
  // CatalogItem.
  EXPECT_THAT(read_json_document("[1]", read_catalog_items), FailedWithMessage(::testing::HasSubstr("struct CatalogItem")));

  // Keys by position in declaration order; a key of no field (or of another letter case) matches nothing.
  EXPECT_EQ(match_catalog_item_field("id"), 0u);
  // Index 23 is the last of the 24 item fields.
  EXPECT_EQ(match_catalog_item_field("latest_release"), 23u);
  EXPECT_EQ(match_catalog_item_field("Id"), std::nullopt);
  EXPECT_EQ(match_latest_release_field("manifest_url"), 0u);
  EXPECT_EQ(match_latest_release_field("size_bytes"), 5u);
  EXPECT_EQ(match_latest_release_field("preview_urls"), std::nullopt);
}

// Pretty output uses a two-space indent and ": " between key and value, and writes empty
// containers as {} and [] on one line.
TEST(CatalogJson, PrettyFormOfAnEmptyCatalog) {
  Catalog c;
  c.schema_version = 1;
  EXPECT_EQ(serialize_catalog_pretty(c), "{\n  \"schema_version\": 1,\n  \"preview_urls\": {},\n  \"items\": []\n}");
  EXPECT_EQ(serialize_catalog(c), R"({"schema_version":1,"preview_urls":{},"items":[]})");
}

}  // namespace
}  // namespace castwell::core

namespace castwell::core {
namespace {

// Every value reads from its text form as a string and as a one-member object with a null value, and writes back
// as the plain string.
template <class Enum>
void expect_both_forms(std::initializer_list<Enum> values) {
  // Each value's text comes from to_text, so these checks tie the reader, the writer text and
  // enum_from_text to one spelling.
  for (Enum v : values) {
    const std::string t(to_text(v));
    // value() throws if the read failed, which turns a refused form into a test failure.
    EXPECT_EQ(read_json_document('"' + t + '"', read_enum<Enum>).value(), v) << t;
    EXPECT_EQ(read_json_document("{\"" + t + "\":null}", read_enum<Enum>).value(), v) << t;
    ASSERT_EQ(enum_from_text<Enum>(t), v);
  }
}

// Null, booleans and arrays all give "expected value" at column 1, because only a string or a map
// can start a variant. A map with a second key fails as trailing characters after the first
// member. A map whose value is not null fails as "expected unit".
TEST(EnumerationJson, EveryTextFormInBothFormsAndTheUnknownVariantTexts) {
  auto read_host = [](std::string_view t) { return read_json_document(t, read_enum<PluginHost>); };
  auto read_delivery = [](std::string_view t) { return read_json_document(t, read_enum<DeliveryMode>); };
  auto read_format = [](std::string_view t) { return read_json_document(t, read_enum<PackageFormat>); };
  expect_both_forms({PluginHost::Photoshop, PluginHost::SketchUp, PluginHost::Max3ds});
  expect_both_forms({DeliveryMode::Direct, DeliveryMode::External});
  expect_both_forms({PackageKind::Plugin, PackageKind::Asset});
  expect_both_forms({PackageFormat::ZipDirectory, PackageFormat::ZipAsset, PackageFormat::RbzPlugin,
                     PackageFormat::CepDirectory});
  const Case failures[] = {
      {R"("Photoshop")",
       "unknown variant `Photoshop`, expected one of `photoshop`, `sketchup`, `3dsmax` at line 1 column 11"},
      {R"("3DSMAX")", "unknown variant `3DSMAX`, expected one of `photoshop`, `sketchup`, `3dsmax` at line 1 column 8"},
      {R"({"x":null})", "unknown variant `x`, expected one of `photoshop`, `sketchup`, `3dsmax` at line 1 column 4"},
      {"null", "expected value at line 1 column 1"},
      {"true", "expected value at line 1 column 1"},
      {R"(["photoshop"])", "expected value at line 1 column 1"},
      {R"({"photoshop":null,"sketchup":null})", "trailing characters at line 1 column 19"},
      {R"({"photoshop":{}})", "invalid type: map, expected unit at line 1 column 14"},
  };
  for (const auto& c : failures) EXPECT_THAT(read_host(c.input), FailedWithMessage(c.expected)) << c.input;
  EXPECT_THAT(read_delivery(R"("direct ")"),
              FailedWithMessage("unknown variant `direct `, expected `direct` or `external` at line 1 column 9"));
  EXPECT_THAT(
      read_format(R"("zip-directory")"),
      FailedWithMessage("unknown variant `zip-directory`, expected one of `zip_directory`, `zip_asset`, `rbz_plugin`, "
                        "`cep_directory` at line 1 column 15"));
  // unknown_variant_message gives the same text as a failed read, without the position.
  EXPECT_EQ(unknown_variant_message<PackageKind>("Plugin"), "unknown variant `Plugin`, expected `plugin` or `asset`");
}

// Three groups of fields behave differently under null. Optional fields read null as absent and
// must equal the plain item. Defaulted fields refuse null rather than taking their default.
// Required fields refuse null too.
TEST(CatalogItemJson, NullIsAbsentForOptionalFieldsAndAFailureForTheOthers) {
  const char* optional_keys[] = {"min_photoshop_year", "max_photoshop_year", "min_sketchup_year",
                                 "max_sketchup_year",  "min_3dsmax_year",    "max_3dsmax_year",
                                 "external_url",       "legacy_install_name", "description",
                                 "preview_url",        "latest_manifest_url", "latest_release"};
  const auto plain = parse_item(item_json()).value();
  for (const char* key : optional_keys) {
    const auto item = parse_item(item_json(std::string(",\"") + key + "\":null"));
    ASSERT_TRUE(item) << key << ": " << item.error().text();
    EXPECT_EQ(*item, plain) << key;
  }
  const char* defaulted_keys[] = {"host", "delivery", "download_url", "sha256", "size_bytes", "coming_soon"};
  for (const char* key : defaulted_keys)
    EXPECT_FALSE(parse_item(item_json(std::string(",\"") + key + "\":null"))) << key;
  const char* required[] = {"id", "name", "kind", "format", "version", "install_name"};
  for (const char* key : required) {
    std::string text = R"({"id":"a","name":"A","kind":"plugin","format":"zip_directory","version":"1","install_name":"A"})";
    const std::string member = std::string("\"") + key + "\":";
    // The offset found points at the start of the value. The replacement runs to the next comma or
    // closing brace, which works because each value in this text is a short string with no commas
    // in it.
    const auto at = text.find(member) + member.size();
    text.replace(at, text.find_first_of(",}", at) - at, "null");
    EXPECT_FALSE(parse_item(text)) << key;
  }
  // In a release, null is read as absent for all three trailing fields.
  const auto rel = read_json_document(
      R"({"manifest_url":"m","version":"1","download_url":"d","preview_url":null,"sha256":null,"size_bytes":null})",
      read_latest_release);
  ASSERT_TRUE(rel);
  EXPECT_EQ(*rel, (LatestRelease{"m", "1", "d", {}, {}, {}}));
}

TEST(CatalogJson, FirstFailureInDocumentOrderEndsTheWholeCatalog) {
  // The second item is malformed: the whole catalog fails, with the failure that comes first in the document.
  const std::string text = R"({"schema_version":1,"items":[)" + item_json() + "," +
                           R"({"id":"b","kind":"nope","name":5}]})";
  // The second item has several faults. kind comes first in the text, so its bad variant is
  // reported, at column 148. Missing fields are only noticed at the object's closing brace.
  EXPECT_THAT(parse_catalog_str(text),
              FailedWithMessage("unknown variant `nope`, expected `plugin` or `asset` at line 1 column 148"));
}

// UTF-8 is checked even in an unknown key that would otherwise be skipped, and in a preview_urls
// value cut off in the middle of a character.
TEST(CatalogJson, BytesMustBeUtf8InKeysAndTakenValues) {
  EXPECT_THAT(parse_catalog_bytes(std::string_view("{\"schema_version\":1,\"items\":[],\"\xFF\":1}")),
              FailedWithMessage("invalid UTF-8 in string at line 1 column 33"));
  EXPECT_THAT(parse_catalog_bytes(
                  std::string_view("{\"schema_version\":1,\"preview_urls\":{\"a\":\"\xE4\xB8\"},\"items\":[]}")),
              FailedWithMessage("invalid UTF-8 in string at line 1 column 42"));
  // The std::byte span overload takes the same document, here in array form with an empty map and
  // no items.
  const std::byte bytes[] = {std::byte{'['}, std::byte{'1'}, std::byte{','}, std::byte{'{'}, std::byte{'}'},
                             std::byte{','}, std::byte{'['}, std::byte{']'}, std::byte{']'}};
  EXPECT_THAT(parse_catalog_bytes(std::span<const std::byte>(bytes)), Succeeded());
}

TEST(CatalogJson, AReadingFailureDisplaysAsAJsonEngineErrorWithItsPosition) {
  const auto r = parse_catalog_str("{\"schema_version\":1,\n  \"items\": [{");
  ASSERT_FALSE(r);
  // Converting to CoreError and then to a string keeps the engine's message and position
  // unchanged.
  EXPECT_EQ(to_string(CoreError(r.error())), "EOF while parsing an object at line 2 column 13");
}

// The exact pretty layout is fixed here, including nested release indentation and null written for
// each absent optional field.
TEST(CatalogJson, GoldenPrettyDocument) {
  Catalog c;
  c.schema_version = 1;
  c.preview_urls = {{"hero", "https://h/p.png"}};
  CatalogItem item;
  item.id = "a";
  item.name = "插件";
  item.version = "1";
  item.min_photoshop_year = 2025;
  item.install_name = "A";
  item.latest_release = LatestRelease{"https://h/i.json", "2", "https://h/a.zip", {}, "ab", 7};
  c.items = {item};
  const std::string expected = R"({
  "schema_version": 1,
  "preview_urls": {
    "hero": "https://h/p.png"
  },
  "items": [
    {
      "id": "a",
      "name": "插件",
      "kind": "plugin",
      "format": "zip_directory",
      "host": "photoshop",
      "delivery": "direct",
      "version": "1",
      "min_photoshop_year": 2025,
      "max_photoshop_year": null,
      "min_sketchup_year": null,
      "max_sketchup_year": null,
      "min_3dsmax_year": null,
      "max_3dsmax_year": null,
      "download_url": "",
      "sha256": "",
      "size_bytes": 0,
      "install_name": "A",
      "external_url": null,
      "legacy_install_name": null,
      "coming_soon": false,
      "description": null,
      "preview_url": null,
      "latest_manifest_url": null,
      "latest_release": {
        "manifest_url": "https://h/i.json",
        "version": "2",
        "download_url": "https://h/a.zip",
        "preview_url": null,
        "sha256": "ab",
        "size_bytes": 7
      }
    }
  ]
})";
  EXPECT_EQ(serialize_catalog_pretty(c), expected);
  EXPECT_EQ(nlohmann::json::parse(serialize_catalog(c)), nlohmann::json::parse(expected));
  // Compact output has no spaces or newlines. This holds here because none of the values contain
  // either.
  EXPECT_EQ(serialize_catalog(c).find_first_of(" \n"), std::string::npos);
}

// Keys come in reverse order, with an unknown key and kind in map form, and the document is still
// accepted.
TEST(CatalogJson, ReadAndWrittenAgainComesOutWithEveryKeyInDeclarationOrder) {
  const std::string text = R"({"items":[{"install_name":"A","version":"1","zzz":[{}],"format":"rbz_plugin",)"
                           R"("kind":{"asset":null},"name":"A","id":"a"}],"schema_version":1})";
  const auto c = parse_catalog_str(text);
  ASSERT_TRUE(c) << c.error().text();
  const std::string out = serialize_catalog(*c);
  // rfind with position 0 acts as a starts-with check: the output leads with the document keys and
  // then the item keys in declaration order, with kind written as the plain string.
  EXPECT_EQ(out.rfind(R"({"schema_version":1,"preview_urls":{},"items":[{"id":"a","name":"A","kind":"asset",)"
                      R"("format":"rbz_plugin","host":"photoshop",)", 0),
            0u)
      << out;
  // The written form must read back equal to the parsed catalog, so the unknown key is not needed
  // for equality.
  EXPECT_EQ(parse_catalog_str(out).value(), *c);
}

}  // namespace
}  // namespace castwell::core
