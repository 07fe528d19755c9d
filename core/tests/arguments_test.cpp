/*
 * Checks how extract_item_arg and extract_search_roots_arg pull one named argument out of a
 * command's JSON arguments, and the exact complaint each gives when it refuses. Helpers build the
 * arguments: an object-form item with one member swapped or added, or an array-form item cut or
 * padded to a length. refusal turns each result into "" or the complaint, and it also checks that
 * the error names the requested key. The cases cover finding the key, converting each field type,
 * which fault wins when there are several, array lengths, values built in memory, and a round trip
 * through serialize_catalog_item.
 */
#include "castwell/core/arguments.hpp"

#include <string>

#include <gtest/gtest.h>

#include "castwell/core/catalog_json.hpp"

namespace castwell::core {
namespace {

using json = nlohmann::json;

// The arguments {"item": <item_text>}, parsed as the shell parses them.
json item_args(const std::string& item_text) { return json::parse(R"({"item":)" + item_text + "}"); }

// "" for an accepted item, else the reader's complaint.
std::string refusal(const json& args) {
  // Every call names the command start_install. The command name shows up only in the
  // bytes-payload message, which is checked on its own below.
  auto result = extract_item_arg("start_install", "item", args);
  if (result) return "";
  // A refusal that blames some other key gets its own prefix, so it fails every expected complaint
  // in the tables.
  if (result.error().key != "item") return "wrong key: " + result.error().key;
  return result.error().complaint;
}

// A minimal object-form item with one member replaced or added: {"id":..., ..., key: value}.
std::string item_with(const std::string& key, const std::string& value) {
  // The six members here are exactly the ones whose absence or null the reader refuses; any other
  // member may be left out.
  json item = json::parse(
      R"({"id":"vorn-tool","name":"Vorn Tool","kind":"plugin","format":"zip_directory","version":"1.0.0",
          "install_name":"VornTool"})");
  // The value is parsed as JSON text, so a string must be passed with its quotes. operator[]
  // replaces a member that exists or adds a new one.
  item[key] = json::parse(value);
  // The compact text is parsed again by item_args, so the reader sees parsed values, as it would
  // from the shell.
  return item.dump();
}

// The first `length` elements of an array-form item (positions 7 and 8 null), padded with extra texts past 24.
json array_item(std::size_t length) {
  // The 24 positions follow field declaration order: index 15 is size_bytes (7), 16 is
  // install_name, 19 is coming_soon. So 17 elements end exactly at install_name.
  json array = json::parse(R"(["vorn-tool","Vorn Tool","plugin","zip_directory","photoshop","direct","1.0.0",
      null,null,null,null,null,null,"https://d/x.zip","",7,"VornTool",null,null,false,null,null,null,null])");
  while (array.size() > length) array.erase(array.size() - 1);
  while (array.size() < length) array.push_back("extra");
  // A length of 25 gives one padded "extra" element, which is enough to trigger the "expected
  // fewer elements" complaint.
  return array;
}

// A key that is present but holds a non-object gets a type complaint naming struct CatalogItem. An
// arguments value that is not an object, such as [1,2], is treated as lacking the key.
TEST(ExtractItemArg, FindingTheArgument) {
  EXPECT_EQ(refusal(json::parse(R"({"itemId":"x"})")),
            "missing required key item");
  EXPECT_EQ(refusal(json::parse("[1,2]")), "missing required key item");
  EXPECT_EQ(refusal(item_args("null")), "invalid type: null, expected struct CatalogItem");
  EXPECT_EQ(refusal(item_args("\"vorn-tool\"")), "invalid type: string \"vorn-tool\", expected struct CatalogItem");
  EXPECT_EQ(refusal(item_args("true")), "invalid type: boolean `true`, expected struct CatalogItem");
  EXPECT_EQ(refusal(item_args("3")), "invalid type: integer `3`, expected struct CatalogItem");

  // A bytes payload is refused before any lookup. The error still carries the requested key, and
  // the message names the command.
  auto bytes = extract_item_arg("start_install", "item", CommandArguments::raw_bytes());
  ASSERT_FALSE(bytes);
  EXPECT_EQ(bytes.error(), (ArgumentError{"item", "command start_install expected a value for key item, but the call "
                                                 "used a bytes payload"}));
  // The key is matched exactly.
  EXPECT_EQ(refusal(json::parse(R"({"Item":{}})")), "missing required key item");
}

// The unknown member "ignored" is skipped even with a nested value, and host and delivery fall
// back to Photoshop and Direct.
TEST(ExtractItemArg, MinimalObjectTakesTheDefaults) {
  auto item = extract_item_arg("start_install", "item", item_args(item_with("ignored", R"({"any":[1,{"x":null}]})")));
  ASSERT_TRUE(item) << item.error().complaint;
  // A default CatalogItem with only the six required fields set must equal the result, so every
  // other field has to come out at its default.
  CatalogItem expected;
  expected.id = "vorn-tool";
  expected.name = "Vorn Tool";
  expected.kind = PackageKind::Plugin;
  expected.format = PackageFormat::ZipDirectory;
  expected.version = "1.0.0";
  expected.install_name = "VornTool";
  EXPECT_EQ(*item, expected);
  EXPECT_EQ(item->host, PluginHost::Photoshop);
  EXPECT_EQ(item->delivery, DeliveryMode::Direct);
}

struct ValueCase {
  std::string key;
  std::string value;
  std::string expected;  // "" when accepted
};

// Integers must be whole JSON integers: 2025.0 and 2.025e3 are floats and are refused as the wrong
// type, while 65536 and -1 are out of range. 18446744073709551616 does not fit in u64, so the
// parser holds it as a float and the complaint names a floating point. Null is accepted only where
// the field is optional. Enumerations take either a string or a one-key map with a null value, and
// letter case and spaces must match exactly.
TEST(ExtractItemArg, ConversionOfEachFieldType) {
  const ValueCase cases[] = {
      {"min_photoshop_year", "2025", ""},
      {"min_photoshop_year", "65535", ""},
      {"min_photoshop_year", "null", ""},
      {"min_photoshop_year", "2025.0", "invalid type: floating point `2025.0`, expected u16"},
      {"max_sketchup_year", "2025.5", "invalid type: floating point `2025.5`, expected u16"},
      {"max_3dsmax_year", "2.025e3", "invalid type: floating point `2025.0`, expected u16"},
      {"min_3dsmax_year", "65536", "invalid value: integer `65536`, expected u16"},
      {"min_sketchup_year", "-1", "invalid value: integer `-1`, expected u16"},
      {"min_photoshop_year", "\"2025\"", "invalid type: string \"2025\", expected u16"},
      {"size_bytes", "0", ""},
      {"size_bytes", "18446744073709551615", ""},
      {"size_bytes", "-1", "invalid value: integer `-1`, expected u64"},
      {"size_bytes", "1.5", "invalid type: floating point `1.5`, expected u64"},
      {"size_bytes", "18446744073709551616",
       "invalid type: floating point `1.8446744073709552e+19`, expected u64"},
      {"size_bytes", "null", "invalid type: null, expected u64"},
      {"id", "7", "invalid type: integer `7`, expected a string"},
      {"download_url", "null", "invalid type: null, expected a string"},
      {"sha256", "\"  \"", ""},
      {"description", "null", ""},
      {"external_url", "false", "invalid type: boolean `false`, expected a string"},
      {"coming_soon", "true", ""},
      {"coming_soon", "null", "invalid type: null, expected a boolean"},
      {"coming_soon", "1", "invalid type: integer `1`, expected a boolean"},
      {"host", "null", "invalid type: null, expected string or map"},
      {"host", "\"3dsmax\"", ""},
      {"host", "\"3DSMAX\"", "unknown variant `3DSMAX`, expected one of `photoshop`, `sketchup`, `3dsmax`"},
      {"kind", R"({"plugin":null})", ""},
      {"kind", R"({"plugin":1})", "invalid type: integer `1`, expected unit"},
      {"kind", "{}", "invalid value: map, expected map with a single key"},
      {"kind", R"({"plugin":null,"asset":null})", "invalid value: map, expected map with a single key"},
      {"kind", R"({"Plugin":null})", "unknown variant `Plugin`, expected `plugin` or `asset`"},
      {"kind", "[\"plugin\"]", "invalid type: sequence, expected string or map"},
      {"delivery", "\" direct\"", "unknown variant ` direct`, expected `direct` or `external`"},
      {"format", "\"zip-directory\"",
       "unknown variant `zip-directory`, expected one of `zip_directory`, `zip_asset`, `rbz_plugin`, `cep_directory`"},
      {"latest_release", "null", ""},
      {"latest_release", "\"https://m\"", "invalid type: string \"https://m\", expected struct LatestRelease"},
      {"latest_release", R"(["https://m","2","https://d"])", ""},
      {"latest_release", R"(["https://m","2"])", "invalid length 2, expected struct LatestRelease with 6 elements"},
      {"latest_release", R"(["https://m","2","https://d",null,null,null,null])",
       "invalid length 7, expected fewer elements"},
      {"latest_release", R"({"manifest_url":"https://m","download_url":"https://d"})", "missing field `version`"},
      {"latest_release", R"({"manifest_url":"https://m","version":"2","download_url":"https://d","size_bytes":-2})",
       "invalid value: integer `-2`, expected u64"},
  };
  // Each failure message prints the key and value, so a failing row can be found in the table.
  for (const auto& c : cases)
    EXPECT_EQ(refusal(item_args(item_with(c.key, c.value))), c.expected) << c.key << " = " << c.value;
}

// json::parse keeps object members in a sorted map, so the reader sees keys alphabetically, not in
// page order. A fault in a present value is reported before any missing field, and among missing
// fields id is reported first.
TEST(ExtractItemArg, FirstFaultByKeyOrderThenMissingFields) {
  struct Case {
    const char* text;
    std::string expected;
  };
  const Case cases[] = {
      {"{}", "missing field `id`"},
      {R"({"version":"1"})", "missing field `id`"},
      {R"({"id":"a","name":"b","kind":"asset","format":"zip_asset","version":"1"})", "missing field `install_name`"},
      // "host" sorts before "kind", whatever the order the page wrote them in.
      {R"({"kind":"nope","host":"nowhere"})",
       "unknown variant `nowhere`, expected one of `photoshop`, `sketchup`, `3dsmax`"},
      // A faulty value is reported before a missing field.
      {R"({"name":"x","version":5})", "invalid type: integer `5`, expected a string"},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal(item_args(c.text)), c.expected) << c.text;
}

// The number in a length complaint is not always the array's size: 5 elements give 6, and 9 give
// 16. So the table pins the exact texts. Any length from 17 to 24 is accepted.
TEST(ExtractItemArg, ArrayFormLengths) {
  struct Case {
    std::size_t length;
    std::string expected;
  };
  const Case cases[] = {
      {0, "invalid length 0, expected struct CatalogItem with 24 elements"},
      {5, "invalid length 6, expected struct CatalogItem with 24 elements"},
      {7, "invalid length 7, expected struct CatalogItem with 24 elements"},
      {8, "invalid length 8, expected struct CatalogItem with 24 elements"},
      {9, "invalid length 16, expected struct CatalogItem with 24 elements"},
      {16, "invalid length 16, expected struct CatalogItem with 24 elements"},
      {17, ""},
      {24, ""},
      {25, "invalid length 25, expected fewer elements"},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal(json{{"item", array_item(c.length)}}), c.expected) << c.length;

  // With 17 elements, the trailing fields that are left out take their defaults: coming_soon false
  // and no latest_release.
  auto item = extract_item_arg("start_install", "item", json{{"item", array_item(17)}});
  ASSERT_TRUE(item);
  EXPECT_EQ(item->install_name, "VornTool");
  EXPECT_EQ(item->size_bytes, 7u);
  EXPECT_FALSE(item->coming_soon);
  EXPECT_FALSE(item->latest_release);

  // Elements are converted before the length is judged.
  auto faulty = array_item(5);
  // Index 2 is kind. In a 5-element array, the bad variant is reported instead of the length.
  faulty[2] = "widget";
  EXPECT_EQ(refusal(json{{"item", faulty}}), "unknown variant `widget`, expected `plugin` or `asset`");
}

TEST(ExtractItemArg, NonNegativeSignedIntegersAreAccepted) {
  // A value built in memory holds small integers as signed numbers.
  json item = json::parse(item_with("size_bytes", "1"));
  // Assigning int64_t stores a signed JSON number, whereas parsing "1" would give an unsigned one.
  // So this exercises the reader's signed path.
  item["size_bytes"] = int64_t{4096};
  item["max_photoshop_year"] = int64_t{2026};
  auto read = extract_item_arg("start_install", "item", json{{"item", item}});
  ASSERT_TRUE(read) << read.error().complaint;
  EXPECT_EQ(read->size_bytes, 4096u);
  EXPECT_EQ(read->max_photoshop_year, uint16_t{2026});
  // A negative signed value gets the same out-of-range wording as a parsed negative integer.
  item["max_photoshop_year"] = int64_t{-2026};
  EXPECT_EQ(refusal(json{{"item", item}}), "invalid value: integer `-2026`, expected u16");
}

TEST(ExtractItemArg, InvalidUtf8InAValueBuiltInMemoryIsDescribedNotThrown) {
  json item = json::parse(item_with("min_sketchup_year", "null"));
  // Text like this could not come from json::parse; only direct assignment produces a string that
  // is not valid UTF-8.
  item["min_sketchup_year"] = std::string("\xFF\"");
  // The complaint quotes the bad string and escapes its quote character, and no exception is
  // thrown.
  EXPECT_EQ(refusal(json{{"item", item}}),
            "invalid type: string \"\xEF\xBF\xBD\\\"\", expected u16");
}

// What the page sends back is what the catalog writer gave it.
TEST(ExtractItemArg, RoundTripThroughTheCompactWriter) {
  // Every field is set, with edge values: non-ASCII bytes in id, a quote, newline and control byte
  // in name, u16 and u64 maxima, a zero year, a backslash in a URL, and an empty description,
  // which is distinct from a null one.
  CatalogItem full;
  full.id = "vorn-\xE6\x8F\x92\xE4\xBB\xB6";
  full.name = "Vorn \"Tool\"\n\x01";
  full.kind = PackageKind::Asset;
  full.format = PackageFormat::ZipAsset;
  full.host = PluginHost::Max3ds;
  full.delivery = DeliveryMode::External;
  full.version = "2.1.0";
  full.min_photoshop_year = 2025;
  full.max_photoshop_year = 65535;
  full.min_sketchup_year = 0;
  full.max_sketchup_year = 2026;
  full.min_3dsmax_year = 2024;
  full.max_3dsmax_year = 2027;
  full.download_url = "file:///C:/pkg.zip";
  full.sha256 = std::string(64, 'E');
  full.size_bytes = UINT64_MAX;
  full.install_name = "VornPack";
  full.external_url = "https://shop.vorn.test/p?a=1&b=\\";
  full.legacy_install_name = "OldPack";
  full.coming_soon = true;
  full.description = "";
  full.preview_url = "https://dl.vorn.test/p.png";
  full.latest_manifest_url = "https://dl.vorn.test/installer.json";
  full.latest_release = LatestRelease{"https://dl.vorn.test/installer.json", "2.2.0", "https://dl.vorn.test/p.zip",
                                      std::nullopt, std::string(64, 'c'), 0};

  // Only the required fields are set, so every optional field is written as null and must read
  // back as absent.
  CatalogItem bare;
  bare.id = "a";
  bare.name = "b";
  bare.version = "1";
  bare.install_name = "c";

  // Each item is written with serialize_catalog_item, parsed, and read back by the argument
  // reader, and the result must equal the original.
  for (const auto& item : {full, bare}) {
    std::string text;
    serialize_catalog_item(item, text);
    auto read = extract_item_arg("start_install", "item", json{{"item", json::parse(text)}});
    ASSERT_TRUE(read) << read.error().complaint << "\n" << text;
    EXPECT_EQ(*read, item) << text;
  }
}

// Three cases give nullopt: a missing key, an arguments value that is not an object, and a null.
// An empty array gives an empty vector, which is a different result. Strings are kept untrimmed.
TEST(ExtractSearchRootsArg, AbsentNullArrayOrRefused) {
  struct Case {
    const char* args;
    bool accepted;
    std::optional<std::vector<std::string>> roots;
    std::string message;
  };
  const Case cases[] = {
      {"{}", true, std::nullopt, ""},
      {"[]", true, std::nullopt, ""},
      {R"({"searchRoots":null})", true, std::nullopt, ""},
      {R"({"searchRoots":[]})", true, std::vector<std::string>{}, ""},
      {R"({"searchRoots":[" D:\\Apps "]})", true, std::vector<std::string>{" D:\\Apps "}, ""},
      {R"({"searchRoots":["C:\\A","E:\\B"]})", true, std::vector<std::string>{"C:\\A", "E:\\B"}, ""},
      {R"({"searchRoots":["C:\\A",3]})", false, std::nullopt, "invalid type: integer `3`, expected a string"},
      {R"({"searchRoots":"C:\\A"})", false, std::nullopt, "invalid type: string \"C:\\\\A\", expected a sequence"},
      {R"({"searchRoots":{"0":"C:\\A"}})", false, std::nullopt, "invalid type: map, expected a sequence"},
      {R"({"searchRoots":false})", false, std::nullopt, "invalid type: boolean `false`, expected a sequence"},
  };
  for (const auto& c : cases) {
    auto result = extract_search_roots_arg("detect_sketchup", "searchRoots", json::parse(c.args));
    // ASSERT stops at the first row whose acceptance is wrong, before *result or error() is read
    // on the wrong branch.
    ASSERT_EQ(bool(result), c.accepted) << c.args;
    if (c.accepted)
      EXPECT_EQ(*result, c.roots) << c.args;
    else
      EXPECT_EQ(result.error(), (ArgumentError{"searchRoots", c.message})) << c.args;
  }
  // As with the item reader, a bytes payload is refused with the key and the command name in the
  // message.
  auto bytes = extract_search_roots_arg("detect_sketchup", "searchRoots", CommandArguments::raw_bytes());
  ASSERT_FALSE(bytes);
  EXPECT_EQ(bytes.error(), (ArgumentError{"searchRoots",
                                          "command detect_sketchup expected a value for key searchRoots, but the "
                                          "call used a bytes payload"}));
}

}  // namespace
}  // namespace castwell::core
