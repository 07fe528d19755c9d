// Resolving the latest releases of catalog items from their installer manifests.
#include "castwell/app/latest_releases.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <thread>

#include "castwell/testing/http_test_clock.hpp"
#include "catalog_test_support.hpp"

namespace castwell::app {
namespace {

using test::plugin_item;
using test::some_release;

TEST(LatestReleaseRefresh, ResolvesDirectItemsWithAManifestAndSkipsFailures) {
  test::LoopbackHost host;
  host.server.serve("/good.json", test_support::HttpsResponse::bytes(test::manifest_text(true)));
  host.server.serve("/plain.json", test_support::HttpsResponse::bytes(test::manifest_text(false)));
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
  test_support::HttpTestClock clock;
  test_support::Tally requested;
  std::optional<test::LoopbackHost> host(std::in_place);
  test_support::HttpsResponse stalled = test_support::HttpsResponse::bytes(test::manifest_text());
  stalled.fault = test_support::HttpsFault::StallBeforeAnswer;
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
