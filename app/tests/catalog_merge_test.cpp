// Merging online catalogs into the combined catalog.
#include "castwell/app/catalog_merge.hpp"

#include <gtest/gtest.h>

#include "castwell/testing/result_matchers.hpp"
#include "catalog_test_support.hpp"

namespace castwell::app {
namespace {

using test::asset_item;
using test::catalog_of;
using test::ids_of;
using test::plugin_item;
using test::some_release;

// Items whose id already exists are replaced in their place; new ones are appended in incoming
// order. That is why c follows wood even though it was listed before a. The materials merge
// follows the same rule: wood stays third and stone is appended.
TEST(CatalogMerge, APluginCatalogReplacesInPlaceAndAppendsTheRest) {
  core::Catalog combined = catalog_of({plugin_item("a"), plugin_item("b"), asset_item("wood")});
  combined.items[0].latest_release = some_release();
  core::CatalogItem new_a = plugin_item("a");
  new_a.version = "3.0.0";
  ASSERT_TRUE(merge_plugin_catalog(combined, catalog_of({plugin_item("c"), new_a})));
  EXPECT_EQ(ids_of(combined), (std::vector<std::string>{"a", "b", "wood", "c"}));
  EXPECT_EQ(combined.items[0], new_a);  // replaced whole: the resolved release is gone
  EXPECT_FALSE(combined.items[0].latest_release);

  ASSERT_TRUE(merge_materials_catalog(combined, catalog_of({asset_item("stone"), asset_item("wood")})));
  EXPECT_EQ(ids_of(combined), (std::vector<std::string>{"a", "b", "wood", "c", "stone"}));
}

// Every refusal leaves the combined catalog equal to its copy from before. Each check therefore
// runs before anything is changed, including the preview map.
TEST(CatalogMerge, NothingOfARefusedCatalogIsMerged) {
  struct Case {
    const char* what;
    bool materials;
    core::Catalog incoming;
    std::string error;
  };
  core::Catalog bad_third = catalog_of({plugin_item("x"), plugin_item("y"), asset_item("z")});
  // This preview would land on item a if the merge went ahead. Its absence afterwards shows
  // nothing was applied.
  bad_third.preview_urls["a"] = "https://dl.vorn.test/a.png";
  core::CatalogItem plain_http = plugin_item("x");
  plain_http.download_url = "http://dl.vorn.test/x.zip";
  const std::vector<Case> cases = {
      {"an asset third", false, bad_third, "插件目录只能包含 plugin 条目，发现 'z'"},
      {"a plug-in over an asset", false, catalog_of({plugin_item("x"), plugin_item("wood")}),
       "插件目录不能覆盖素材条目 'wood'"},
      {"a plug-in among materials", true, catalog_of({asset_item("x"), plugin_item("y")}),
       "素材目录只能包含 asset 条目，发现 'y'"},
      {"an asset over a plug-in", true, catalog_of({asset_item("a")}), "素材目录不能覆盖插件条目 'a'"},
      {"a rule broken by an item", false, catalog_of({plain_http}),
       "unsupported URL: http://dl.vorn.test/x.zip"},
  };
  for (const Case& c : cases) {
    core::Catalog combined = catalog_of({plugin_item("a"), asset_item("wood")});
    const core::Catalog before = combined;
    // Cases pick the merge by the materials flag: a plug-in merge refuses assets and any
    // replacement of an asset, and a materials merge does the reverse.
    auto merged = c.materials ? merge_materials_catalog(combined, c.incoming) : merge_plugin_catalog(combined, c.incoming);
    EXPECT_THAT(merged, test_support::FailedWithMessage(c.error)) << c.what;
    EXPECT_EQ(combined, before) << c.what;
  }
}

// A preview address is set on the first item with its id, of any kind. Ids with no item are still
// kept in the catalog's map, so "nobody" makes the map size 3.
TEST(CatalogMerge, PreviewUrlsGoToTheMapAndToTheFirstItemOfTheirId) {
  core::Catalog combined = catalog_of({plugin_item("a"), asset_item("wood")});
  combined.items[0].preview_url = "https://dl.vorn.test/own.png";
  core::Catalog first = catalog_of({plugin_item("b")});
  first.preview_urls = {{"a", "https://dl.vorn.test/a1.png"},
                        {"wood", "https://dl.vorn.test/wood.png"},
                        {"nobody", "https://dl.vorn.test/n.png"}};
  first.schema_version = 1;
  ASSERT_TRUE(merge_plugin_catalog(combined, first));
  EXPECT_EQ(combined.items[0].preview_url, "https://dl.vorn.test/a1.png");
  EXPECT_EQ(combined.items[1].preview_url, "https://dl.vorn.test/wood.png");  // any kind of item
  EXPECT_EQ(combined.preview_urls.size(), 3u);

  core::Catalog second = catalog_of({asset_item("stone")});
  second.preview_urls = {{"a", "https://dl.vorn.test/a2.png"}};
  ASSERT_TRUE(merge_materials_catalog(combined, second));
  // A later merge overrides both the item's preview and the map entry for the same id.
  EXPECT_EQ(combined.items[0].preview_url, "https://dl.vorn.test/a2.png");
  EXPECT_EQ(combined.preview_urls.at("a"), "https://dl.vorn.test/a2.png");
  // Merging does not change the combined catalog's schema version.
  EXPECT_EQ(combined.schema_version, 1u);

  // A preview location that breaks the rules refuses the whole merge.
  core::Catalog bad = catalog_of({plugin_item("c")});
  // A scheme other than https in a preview address refuses the merge like a broken item does.
  bad.preview_urls = {{"a", "ftp://dl.vorn.test/a.png"}};
  const core::Catalog before = combined;
  EXPECT_FALSE(merge_plugin_catalog(combined, bad));
  EXPECT_EQ(combined, before);
}

}  // namespace
}  // namespace castwell::app
