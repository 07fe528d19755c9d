// The page's list of catalog item fields (ITEM_FIELDS in ui/src/preview-data.js) against the catalog item's JSON
// table: the page fills every field the native side writes, in the order it writes them. The list names its fields,
// and in their place the year limits of each host, which it takes from the page's HOSTS rows (min, max).

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "castwell/core/catalog_json.hpp"
#include "castwell/testing/page_source.hpp"
#include "castwell/testing/temp_dir.hpp"

namespace castwell::core {
namespace {

// Where the list takes each host's year limits from its HOSTS row.
constexpr std::string_view kHostYears = "...Object.values(HOSTS).flatMap((host) => [host.min, host.max]),";

// The page's list: its quoted names, with the HOSTS rows' year keys in place of kHostYears.
std::vector<std::string> page_item_fields(const std::filesystem::path& source_dir) {
  const std::string source = test_support::read_file(source_dir / "ui" / "src" / "preview-data.js");
  const std::string_view text = source;
  const std::string_view head = "export const ITEM_FIELDS = [";
  const std::size_t years = text.find(kHostYears);
  if (years == std::string_view::npos) return test_support::quoted_strings_after(text, head);
  std::vector<std::string> fields = test_support::quoted_strings_after(text.substr(0, years), head);
  for (const auto& row : test_support::page_host_rows(source_dir, {"min", "max"}))
    fields.insert(fields.end(), row.begin() + 1, row.end());
  for (std::string& key : test_support::quoted_strings_after(text.substr(years + kHostYears.size()), ""))
    fields.push_back(std::move(key));
  return fields;
}

TEST(PageItemFields, AreTheCatalogItemKeysInTheirOrder) {
  std::vector<std::string> keys;
  for (const JsonField& field : kJsonFields<CatalogItem>) keys.emplace_back(field.key);
  EXPECT_EQ(page_item_fields(CASTWELL_SOURCE_DIR), keys);
}

}  // namespace
}  // namespace castwell::core
