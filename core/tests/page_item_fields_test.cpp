// The page's list of catalog item fields (ITEM_FIELDS in ui/src/preview-data.js) against the catalog item's JSON
// table: the page fills every field the native side writes, in the order it writes them.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "castwell/core/catalog_json.hpp"
#include "castwell/testing/page_source.hpp"
#include "castwell/testing/temp_dir.hpp"

namespace castwell::core {
namespace {

TEST(PageItemFields, AreTheCatalogItemKeysInTheirOrder) {
  const std::string source =
      test_support::read_file(std::filesystem::path(CASTWELL_SOURCE_DIR) / "ui" / "src" / "preview-data.js");
  std::vector<std::string> keys;
  for (const JsonField& field : kJsonFields<CatalogItem>) keys.emplace_back(field.key);
  EXPECT_EQ(test_support::quoted_strings_after(source, "export const ITEM_FIELDS = ["), keys);
}

}  // namespace
}  // namespace castwell::core
