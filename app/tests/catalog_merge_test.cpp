// Merging online catalogs into the combined catalog, and resolving the latest releases of the items.
#include "castwell/app/catalog_merge.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <thread>

#include "castwell/testing/http_test_clock.hpp"
#include "castwell/testing/result_matchers.hpp"
#include "catalog_test_support.hpp"

namespace castwell::app {
namespace {

using test::asset_item;
using test::catalog_of;
using test::ids_of;
using test::plugin_item;

core::LatestRelease some_release() {
  core::LatestRelease release;
  release.manifest_url = "https://dl.vorn.test/installer.json";
  release.version = "2.0.0";
  release.download_url = "https://dl.vorn.test/a-2.zip";
  return release;
}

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

TEST(CatalogMerge, NothingOfARefusedCatalogIsMerged) {
  struct Case {
    const char* what;
    bool materials;
    core::Catalog incoming;
    std::string error;
  };
  core::Catalog bad_third = catalog_of({plugin_item("x"), plugin_item("y"), asset_item("z")});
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
    auto merged = c.materials ? merge_materials_catalog(combined, c.incoming) : merge_plugin_catalog(combined, c.incoming);
    EXPECT_THAT(merged, testing::FailedWithMessage(c.error)) << c.what;
    EXPECT_EQ(combined, before) << c.what;
  }
}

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
  EXPECT_EQ(combined.items[0].preview_url, "https://dl.vorn.test/a2.png");
  EXPECT_EQ(combined.preview_urls.at("a"), "https://dl.vorn.test/a2.png");
  EXPECT_EQ(combined.schema_version, 1u);

  // A preview location that breaks the rules refuses the whole merge.
  core::Catalog bad = catalog_of({plugin_item("c")});
  bad.preview_urls = {{"a", "ftp://dl.vorn.test/a.png"}};
  const core::Catalog before = combined;
  EXPECT_FALSE(merge_plugin_catalog(combined, bad));
  EXPECT_EQ(combined, before);
}

TEST(LatestReleaseRefresh, ResolvesDirectItemsWithAManifestAndSkipsFailures) {
  test::LoopbackHost host;
  host.server.serve("/good.json", testing::HttpsResponse::bytes(test::manifest_text(true)));
  host.server.serve("/plain.json", testing::HttpsResponse::bytes(test::manifest_text(false)));
  std::vector<core::CatalogItem> items = {plugin_item("failing"), plugin_item("good"), plugin_item("external"),
                                          plugin_item("plain"), plugin_item("none"), plugin_item("http")};
  items[0].latest_manifest_url = host.url("/missing.json");
  items[0].latest_release = some_release();
  items[1].latest_manifest_url = host.url("/good.json");
  items[2].latest_manifest_url = host.url("/good.json");
  items[2].delivery = core::DeliveryMode::External;
  items[3].latest_manifest_url = host.url("/plain.json");
  items[3].preview_url = "https://dl.vorn.test/own.png";
  items[5].latest_manifest_url = "http://" + host.host() + "/good.json";
  const auto before = items;

  EXPECT_TRUE(refresh_latest_releases(items, host.http()));
  EXPECT_EQ(items[0], before[0]);  // the earlier release stays
  ASSERT_TRUE(items[1].latest_release);
  EXPECT_EQ(items[1].latest_release->version, "2.0.0");
  EXPECT_EQ(items[1].latest_release->manifest_url, host.url("/good.json"));
  EXPECT_EQ(items[1].preview_url, "https://dl.vorn.test/fenlow.png");
  EXPECT_EQ(items[1].version, "1.0.0");  // the item's own fields wait for the install
  EXPECT_EQ(items[2], before[2]);
  ASSERT_TRUE(items[3].latest_release);
  EXPECT_EQ(items[3].preview_url, "https://dl.vorn.test/own.png");
  EXPECT_EQ(items[4], before[4]);
  EXPECT_EQ(items[5], before[5]);
  EXPECT_EQ(host.server.requests().size(), 3u);

  std::vector<core::CatalogItem> empty;
  EXPECT_FALSE(refresh_latest_releases(empty, host.http()));
  std::vector<core::CatalogItem> only_failing = {before[0]};
  EXPECT_FALSE(refresh_latest_releases(only_failing, host.http()));
}

// Manifests whose server never answers are asked for together, not one time-out after another: all three requests
// arrive while the first is still unanswered. The fetches' time limit follows a test clock that never moves, so
// that none of them can end before the server goes away; asked for one after another, the second request would
// never come. When the server goes away every fetch fails and nothing changes.
TEST(LatestReleaseRefresh, StalledManifestsAreAskedForTogether) {
  testing::HttpTestClock clock;
  testing::Tally requested;
  std::optional<test::LoopbackHost> host(std::in_place);
  testing::HttpsResponse stalled = testing::HttpsResponse::bytes(test::manifest_text());
  stalled.fault = testing::HttpsFault::StallBeforeAnswer;
  stalled.before_answer = [&] { requested.add(1); };
  std::vector<core::CatalogItem> items;
  for (const char* id : {"a", "b", "c"}) {
    const std::string path = std::string("/") + id + ".json";
    host->server.serve(path, stalled);
    items.push_back(plugin_item(id));
    items.back().latest_manifest_url = host->url(path);
  }
  const auto before = items;
  core::HttpSettings http = host->http();
  http.clock = clock.clock();

  bool refreshed = true;
  std::thread refresher([&] { refreshed = refresh_latest_releases(items, http); });
  EXPECT_TRUE(requested.wait_for(3));
  EXPECT_EQ(host->server.requests().size(), 3u);
  host.reset();  // ends the stalls: every fetch fails
  refresher.join();
  EXPECT_FALSE(refreshed);
  EXPECT_EQ(items, before);
}

}  // namespace
}  // namespace castwell::app
