// The enumerations' tables against the lists that live outside the engine's code and must follow them: the catalog
// fuzzer's dictionary and the page's tables of package formats and hosts.

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "castwell/core/catalog_json.hpp"
#include "castwell/core/hosts.hpp"
#include "castwell/testing/page_source.hpp"
#include "castwell/testing/temp_dir.hpp"

namespace castwell::core {
namespace {

namespace fs = std::filesystem;

const fs::path kSource = CASTWELL_SOURCE_DIR;

// The lines of a text file.
std::set<std::string> lines_of(const fs::path& path) {
  std::set<std::string> lines;
  const std::string text = test_support::read_file(path);
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t end = std::min(text.find('\n', at), text.size());
    lines.insert(text.substr(at, end - at));
    at = end + 1;
  }
  return lines;
}

// A dictionary entry for a JSON string: the string with its quotes, quoted again.
std::string dictionary_entry(std::string_view text) { return "\"\\\"" + std::string(text) + "\\\"\""; }

template <class Record>
void expect_keys_in(const std::set<std::string>& dictionary) {
  for (const JsonField& field : kJsonFields<Record>) {
    EXPECT_TRUE(dictionary.contains(dictionary_entry(field.key))) << JsonTable<Record>::name << ": " << field.key;
    if (!field.second_key.empty()) {
      EXPECT_TRUE(dictionary.contains(dictionary_entry(field.second_key))) << field.second_key;
    }
  }
}

template <class Enum>
void expect_texts_in(const std::set<std::string>& dictionary) {
  for (std::string_view text : enum_text_forms<Enum>())
    EXPECT_TRUE(dictionary.contains(dictionary_entry(text))) << text;
}

TEST(EnumTables, TheCatalogFuzzDictionaryHoldsEveryKeyAndTextForm) {
  const std::set<std::string> dictionary = lines_of(kSource / "fuzz" / "catalog.dict");
  ASSERT_FALSE(dictionary.empty());
  expect_keys_in<Catalog>(dictionary);
  expect_keys_in<CatalogItem>(dictionary);
  expect_keys_in<LatestRelease>(dictionary);
  expect_texts_in<PluginHost>(dictionary);
  expect_texts_in<DeliveryMode>(dictionary);
  expect_texts_in<PackageKind>(dictionary);
  expect_texts_in<PackageFormat>(dictionary);
}

// The keys of the page's FORMATS object, in its order: one row a line, "  key: { ... },".
std::vector<std::string> page_formats() {
  const std::string text = test_support::read_file(kSource / "ui" / "src" / "catalog-rules.js");
  const std::string head = "export const FORMATS = {\n";
  const std::size_t begin = text.find(head);
  if (begin == std::string::npos) return {};
  std::vector<std::string> keys;
  for (std::size_t at = begin + head.size(); at < text.size() && text[at] == ' ';) {
    const std::size_t end = std::min(text.find('\n', at), text.size());
    const std::string line = text.substr(at, end - at);
    const std::size_t key = line.find_first_not_of(' ');
    keys.push_back(line.substr(key, line.find(':') - key));
    at = end + 1;
  }
  return keys;
}

TEST(EnumTables, ThePageHasARowForEveryPackageFormat) {
  const auto texts = enum_text_forms<PackageFormat>();
  EXPECT_EQ(page_formats(), std::vector<std::string>(texts.begin(), texts.end()));
}

TEST(EnumTables, ThePageHasTheRowOfEveryHost) {
  std::vector<std::vector<std::string>> expected;
  for (const HostRow& host : kEnumRows<PluginHost>)
    expected.push_back({std::string(host.text), std::string(host.name), std::to_string(host.floor),
                        std::string(host.min_year.key), std::string(host.max_year.key),
                        std::string(host.add_on_folder), std::string(host.payload_key)});
  EXPECT_EQ(test_support::page_host_rows(kSource, {"name", "floor", "min", "max", "folder", "payload"}),
            expected);
}

// Each host's year keys are the catalog keys that the reader puts into the members its row names.
TEST(EnumTables, EachHostsYearKeysReadIntoItsRowsMembers) {
  for (const HostRow& host : kEnumRows<PluginHost>) {
    SCOPED_TRACE(host.text);
    const std::string document = R"({"schema_version": 1, "items": [{"id": "a", "name": "A", "kind": "plugin",
        "format": "zip_directory", "version": "1", "install_name": "a", ")" +
                                 std::string(host.min_year.key) + R"(": 2030, ")" + std::string(host.max_year.key) +
                                 R"(": 2031}]})";
    auto catalog = parse_catalog_str(document);
    ASSERT_TRUE(catalog) << catalog.error().text();
    const CatalogItem& item = catalog->items.at(0);
    EXPECT_EQ(item.*host.min_year.member, 2030);
    EXPECT_EQ(item.*host.max_year.member, 2031);
  }
}

}  // namespace
}  // namespace castwell::core
