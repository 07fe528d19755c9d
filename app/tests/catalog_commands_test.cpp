// The catalog commands over a loopback download host: the built-in catalog, bootstrap's sources, caches and source
// text, and load_catalog's three kinds of source.
#include "castwell/app/catalog_commands.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <set>

#include "catalog_test_support.hpp"
#include "castwell/app/dispatch.hpp"
#include "castwell/core/catalog_rules.hpp"
#include "castwell/shell/product_settings.hpp"
#include "castwell/testing/result_matchers.hpp"
#include "castwell/testing/scoped_env.hpp"

namespace castwell::app {
namespace {

namespace fs = std::filesystem;
using test::asset_item;
using test::catalog_of;
using test::ids_of;
using test::plugin_item;
using test_support::FailedWithMessage;
using test_support::Succeeded;

// The built-in catalog's ids in their fixed order. Bootstrap keeps this order and appends online
// items after it, so many expectations below start with these four.
const std::vector<std::string> kBuiltinIds = {"fenlow", "halo-desk-pack", "halo-sketch-pack", "halo-max-pack"};
// The built-in fenlow item's latest_manifest_url path. Bootstrap requests it before any online
// catalog, which is why arrival_free leaves the first requested path in place.
constexpr std::string_view kManifestPath = "/download/fenlow/installer.json";

// The built-in catalog is parsed text with fixed locations, sizes and flags. Every item is a
// direct plug-in with a valid sha256 and no resolved release or preview, and only fenlow names a
// manifest.
TEST(BuiltinCatalog, FourPlugInsOnTheDownloadHost) {
  auto catalog = builtin_demo_catalog();
  ASSERT_THAT(catalog, Succeeded());
  EXPECT_EQ(ids_of(*catalog), kBuiltinIds);
  EXPECT_EQ(catalog->schema_version, 1u);
  EXPECT_TRUE(catalog->preview_urls.empty());
  // With no argument the catalog uses the product's download host, so each expected location is
  // built from it.
  const std::string host(shell::product::kDownloadHost);
  const auto& fenlow = catalog->items[0];
  EXPECT_EQ(fenlow.download_url, "https://" + host + "/download/fenlow/VornAI-Windows-1.9.49.zip");
  EXPECT_EQ(fenlow.latest_manifest_url, "https://" + host + "/download/fenlow/installer.json");
  EXPECT_EQ(fenlow.legacy_install_name, "fenlow");
  EXPECT_EQ(catalog->items[2].download_url, "https://" + host + "/download/su/VornAI全景导出器_V1.0.rbz");
  EXPECT_EQ(catalog->items[3].download_url, "https://" + host + "/download/3dmax/VornAI全景插件_用户版.zip");
  EXPECT_EQ(catalog->items[2].size_bytes, 124050u);
  EXPECT_EQ(catalog->items[3].size_bytes, 691313u);
  EXPECT_TRUE(catalog->items[1].coming_soon);
  for (const auto& item : catalog->items) {
    EXPECT_EQ(item.kind, core::PackageKind::Plugin) << item.id;
    EXPECT_EQ(item.delivery, core::DeliveryMode::Direct) << item.id;
    EXPECT_FALSE(item.preview_url) << item.id;
    EXPECT_FALSE(item.latest_release) << item.id;
    EXPECT_TRUE(core::is_sha256_text(item.sha256)) << item.id;
    // The manifest location is set exactly when the item is fenlow, so no other built-in item
    // takes part in manifest resolution.
    EXPECT_EQ(item.latest_manifest_url.has_value(), item.id == "fenlow") << item.id;
  }
  // The same text on another host differs only in its locations.
  auto moved = builtin_demo_catalog("castwell.test:8443");
  ASSERT_THAT(moved, Succeeded());
  EXPECT_EQ(moved->items[0].latest_manifest_url, "https://castwell.test:8443/download/fenlow/installer.json");
}

// Which sources answer, which caches exist, and what bootstrap then makes of them.
struct Cache {
  std::string_view file;  // under catalog/
  core::Catalog catalog;
};

// Each test gets its own loopback host and temporary data folder. environment() wires bootstrap to
// both, so caches land in data/catalog and every request reaches host.server.
class BootstrapTest : public ::testing::Test {
 protected:
  BootstrapEnvironment environment() {
    BootstrapEnvironment env;
    // The data folder lookup always succeeds here. The failing lookup is covered by the catalog
    // source tests.
    env.data_dir = [this] { return desktop::ShellResult<fs::path>(data.path()); };
    env.download_host = host.host();
    env.http = host.http();
    // One Photoshop and nothing else.
    env.detect = [](core::PluginHost host) -> core::Result<core::InstallationList> {
      // Max3ds uses the MaxInstallation alternative of InstallationList, so its empty list has
      // that type. Every other host gets a HostInstallation list, and only Photoshop's holds an
      // entry.
      if (host == core::PluginHost::Max3ds) return core::InstallationList(std::vector<core::MaxInstallation>{});
      std::vector<core::HostInstallation> found;
      if (host == core::PluginHost::Photoshop) found.push_back({2025, "/ps", "/ps/Photoshop.exe", "/ps/Plug-ins"});
      return core::InstallationList(std::move(found));
    };
    return env;
  }
  // Writes the pretty catalog, then sets both the access and modification times `age` seconds
  // back, so the cache freshness rule sees a file of that age. For example, age 48h against a
  // bound of a few hours is stale.
  void write_cache(std::string_view file, const core::Catalog& catalog, std::chrono::seconds age) {
    const fs::path path = data / "catalog" / std::string(file);
    test_support::write_file(path, core::serialize_catalog_pretty(catalog));
    const timespec times[2] = {{::time(nullptr) - age.count(), 0}, {::time(nullptr) - age.count(), 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  }

  test::LoopbackHost host;
  test_support::TempDir data;
};

// The paths a bootstrap asked for, with the online catalogs (asked side by side, in any order) sorted: the manifest
// is asked before them.
std::vector<std::string> arrival_free(std::vector<std::string> paths) {
  // Element 0, the manifest, keeps its place and only the rest are sorted. The empty check is
  // needed because begin() + 1 on an empty vector is out of range. For example, {manifest, ps, su}
  // stays {manifest, ps, su}, and {manifest, su, ps} becomes the same.
  if (!paths.empty()) std::sort(paths.begin() + 1, paths.end());
  return paths;
}

// One single-item catalog per online source, each holding an item that passes the rules for that
// source: plug-ins for the three plug-in catalogs, an asset for the materials catalog.
const core::Catalog kSketchUp = catalog_of({plugin_item("su-tool", core::PluginHost::SketchUp)});
const core::Catalog kPhotoshop = catalog_of({plugin_item("ps-tool", core::PluginHost::Photoshop)});
const core::Catalog kMax = catalog_of({plugin_item("max-tool", core::PluginHost::Max3ds)});
const core::Catalog kMaterials = catalog_of({asset_item("wood")});

TEST_F(BootstrapTest, SourcesCachesAndForceGiveTheSourceTextAndItems) {
  // The source text starts with one of two prefixes, chosen by whether the manifest was served. A
  // suffix is then added for each online catalog that was merged, in merge order.
  const std::string first_unsynced = "内置演示目录 · VornAI版本源暂不可用";
  const std::string first_synced = "内置插件目录 · VornAI版本源已同步";
  const std::string all_online =
      " · 在线 SketchUp 目录已同步 · 在线 Photoshop 目录已同步 · 在线 3ds Max 目录已同步 · 在线素材目录已同步";
  const std::vector<std::string> all_ids = {"fenlow", "halo-desk-pack", "halo-sketch-pack", "halo-max-pack",
                                            "su-tool", "ps-tool", "max-tool", "wood"};
  const std::vector<std::string> all_paths = {std::string(kManifestPath), "/download/su/plugins.json",
                                              "/download/ps-plugins/plugins.json", "/download/3dmax/plugins.json",
                                              "/download/castwell/materials.json"};
  // Sixty seconds is inside the cache age bound and 48 hours is beyond it. A cache's age therefore
  // decides, without force, whether it is used or refetched.
  const std::chrono::seconds fresh{60}, stale{std::chrono::hours(48)};
  struct Scenario {
    const char* what;
    // `served` maps a path to its catalog. Unlisted catalog paths answer 503, and `manifest`
    // chooses between the manifest text and a 404.
    std::map<std::string, core::Catalog> served;  // path -> catalog (the manifest is served when listed below)
    bool manifest;
    std::vector<std::pair<Cache, std::chrono::seconds>> caches;
    bool force;
    std::string source;
    std::vector<std::string> ids;
    std::vector<std::string> requested;
  };
  // A materials catalog may only hold assets, so this one is refused whole and reported as
  // unavailable, adding no ids.
  core::Catalog materials_with_plugin = catalog_of({asset_item("wood"), plugin_item("sneaky")});
  const std::vector<std::pair<Cache, std::chrono::seconds>> all_caches = {
      {{"plugins.json", kSketchUp}, stale},
      {{"photoshop-plugins.json", kPhotoshop}, stale},
      {{"3dsmax-plugins.json", kMax}, stale},
      {{"materials.json", kMaterials}, stale}};
  auto fresh_caches = all_caches;
  for (auto& cache : fresh_caches) cache.second = fresh;
  // Forced with no answers, stale caches still serve as fallback, giving all eight ids. Without
  // force, fresh caches mean only the manifest is requested. Stale caches without force are no
  // fallback, so only the built-in ids remain. A failing plug-in catalog adds nothing to the text,
  // while a failing materials catalog adds its own unavailable note.
  const std::vector<Scenario> scenarios = {
      {"nothing reachable and no cache", {}, false, {}, true, first_unsynced + " · 素材目录暂不可用", kBuiltinIds,
       all_paths},
      {"offline with all four caches", {}, false, all_caches, true, first_unsynced + all_online, all_ids, all_paths},
      {"only Photoshop reachable",
       {{"/download/ps-plugins/plugins.json", kPhotoshop}},
       false,
       {},
       true,
       first_unsynced + " · 在线 Photoshop 目录已同步 · 素材目录暂不可用",
       {"fenlow", "halo-desk-pack", "halo-sketch-pack", "halo-max-pack", "ps-tool"},
       all_paths},
      {"a materials catalog holding a plug-in",
       {{"/download/castwell/materials.json", materials_with_plugin}},
       false,
       {},
       true,
       first_unsynced + " · 素材目录暂不可用",
       kBuiltinIds,
       all_paths},
      {"fresh caches without force", {}, true, fresh_caches, false, first_synced + all_online, all_ids,
       {std::string(kManifestPath)}},
      {"stale caches without force and nothing reachable", {}, false, all_caches, false,
       first_unsynced + " · 素材目录暂不可用", kBuiltinIds, all_paths},
      {"everything reachable",
       {{"/download/su/plugins.json", kSketchUp},
        {"/download/ps-plugins/plugins.json", kPhotoshop},
        {"/download/3dmax/plugins.json", kMax},
        {"/download/castwell/materials.json", kMaterials}},
       true,
       {},
       true,
       first_synced + all_online,
       all_ids,
       all_paths},
  };
  // Each scenario starts clean: the caches are deleted, the request log cleared and every path
  // served again, so nothing leaks from the previous scenario.
  for (const Scenario& s : scenarios) {
    SCOPED_TRACE(s.what);
    fs::remove_all(data / "catalog");
    host.server.clear_requests();
    host.server.serve(std::string(kManifestPath), s.manifest ? test_support::HttpsResponse::bytes(test::manifest_text())
                                                             : test_support::HttpsResponse::status_only(404));
    for (const auto& path : all_paths) {
      if (path == kManifestPath) continue;
      auto served = s.served.find(path);
      if (served == s.served.end()) {
        // 503 stands for an unreachable catalog; only the served map decides which catalogs
        // answer.
        host.server.serve(path, test_support::HttpsResponse::status_only(503));
      } else {
        host.serve_catalog(path, served->second);
      }
    }
    // Caches are written after the folder is removed and before bootstrap, with ages set per
    // scenario.
    for (const auto& [cache, age] : s.caches) write_cache(cache.file, cache.catalog, age);

    auto payload = bootstrap(environment(), s.force);
    ASSERT_THAT(payload, Succeeded());
    EXPECT_EQ(payload->source, s.source);
    EXPECT_EQ(ids_of(payload->catalog), s.ids);
    EXPECT_EQ(arrival_free(host.requested_paths()), arrival_free(s.requested));
    EXPECT_EQ(payload->platform, "windows");
    // The stub detection gave Photoshop one HostInstallation, read through alternative 0 of the
    // InstallationList variant.
    EXPECT_EQ(std::get<0>(payload->installations[core::PluginHost::Photoshop]).size(), 1u);
    // Only a served manifest resolves fenlow's latest_release and preview_url. On a 404 both stay
    // as the built-in catalog had them.
    EXPECT_EQ(payload->catalog.items[0].latest_release.has_value(), s.manifest);
    if (s.manifest) {
      EXPECT_EQ(payload->catalog.items[0].latest_release->version, "2.0.0");
      EXPECT_EQ(payload->catalog.items[0].preview_url, "https://dl.vorn.test/fenlow.png");
    }
    // A catalog fetched on a forced load is cached for the next start.
    for (const auto& [path, catalog] : s.served) {
      (void)catalog;
      // Only forced loads are checked, and only plug-in catalogs: each served plug-in path maps to
      // its cache file name below.
      if (!s.force || path == "/download/castwell/materials.json") continue;
      const std::string file = path == "/download/su/plugins.json"           ? "plugins.json"
                               : path == "/download/ps-plugins/plugins.json" ? "photoshop-plugins.json"
                                                                             : "3dsmax-plugins.json";
      EXPECT_TRUE(fs::is_regular_file(data / "catalog" / file)) << path;
    }
  }
}

// SketchUp detection fails, bootstrap returns that error, and Max3ds detection is never reached,
// so detection stops at the first failure.
TEST_F(BootstrapTest, TheFirstFailingDetectionEndsTheCommand) {
  host.serve_catalog("/download/su/plugins.json", kSketchUp);
  bool max_ran = false;
  BootstrapEnvironment env = environment();
  // The original detect is copied into the capture before env.detect is replaced, so the wrapper
  // can delegate to it without calling itself.
  env.detect = [&, detect = env.detect](core::PluginHost host) -> core::Result<core::InstallationList> {
    if (host == core::PluginHost::SketchUp) {
      return fail(core::CoreError::not_found("无法确定当前用户的 APPDATA 目录"));
    }
    if (host == core::PluginHost::Max3ds) max_ran = true;
    return detect(host);
  };
  auto payload = bootstrap(env, true);
  // The message is the error's kind prefix followed by its text, passed through unchanged.
  EXPECT_THAT(payload, FailedWithMessage("not found: 无法确定当前用户的 APPDATA 目录"));
  EXPECT_FALSE(max_ran);
}

// An online item with a built-in id takes that item's place whole. Its index stays 0, and the
// release resolved from the manifest is gone because the online item replaced it after resolution.
TEST_F(BootstrapTest, AnOnlineItemReplacesTheBuiltInItemAndItsRelease) {
  host.server.serve(std::string(kManifestPath), test_support::HttpsResponse::bytes(test::manifest_text()));
  core::CatalogItem fenlow = plugin_item("fenlow", core::PluginHost::Photoshop);
  fenlow.version = "9.9.9";
  core::Catalog ps = catalog_of({fenlow});
  ps.preview_urls["halo-max-pack"] = "https://dl.vorn.test/max.png";
  host.serve_catalog("/download/ps-plugins/plugins.json", ps);
  auto payload = bootstrap(environment(), true);
  ASSERT_THAT(payload, Succeeded());
  EXPECT_EQ(ids_of(payload->catalog), kBuiltinIds);
  EXPECT_EQ(payload->catalog.items[0], fenlow);
  // An online catalog's preview map reaches a built-in item, here halo-max-pack at index 3, even
  // though that catalog does not list the item.
  EXPECT_EQ(payload->catalog.items[3].preview_url, "https://dl.vorn.test/max.png");
  EXPECT_EQ(payload->source, "内置插件目录 · VornAI版本源已同步 · 在线 Photoshop 目录已同步 · 素材目录暂不可用");
}

// The four online catalogs in the order bootstrap merges them.
const std::vector<std::string> kOnlinePaths = {"/download/su/plugins.json", "/download/ps-plugins/plugins.json",
                                               "/download/3dmax/plugins.json", "/download/castwell/materials.json"};
// No manifest is served in the tests that use this text, so it opens with the unsynced prefix,
// followed by all four online suffixes.
const std::string kAllOnlineSource =
    "内置演示目录 · VornAI版本源暂不可用 · 在线 SketchUp 目录已同步 · 在线 Photoshop 目录已同步 · 在线 3ds Max "
    "目录已同步 · 在线素材目录已同步";

// What the server's connection threads share: how many catalog requests came in, which answers went out, in order.
// A wait on it has a limit far beyond any real wait only so that a failing test ends instead of hanging.
struct Arrivals {
  std::mutex mutex;
  std::condition_variable changed;
  // Count of catalog requests that reached before_answer, guarded by mutex.
  std::size_t requested = 0;
  // Paths in the order their answers were sent, appended in after_answer under mutex.
  std::vector<std::string> answered;

  // The predicate is checked under the lock on each notification. After two minutes the wait
  // returns even if the predicate is still false, and the test's expectations then fail.
  void wait_until(const std::function<bool()>& done) {
    std::unique_lock lock(mutex);
    changed.wait_for(lock, std::chrono::minutes(2), done);
  }
};

// Every catalog request is held until all four have come in, so each is answered only when the four are in flight
// at once: fetched one after another, the first would wait for the fourth beyond its time limit and be given up.
TEST_F(BootstrapTest, TheOnlineCatalogsAreFetchedSideBySide) {
  // Held by shared_ptr and copied into each hook, so every server thread reaches the same
  // counters.
  auto arrivals = std::make_shared<Arrivals>();
  const std::vector<core::Catalog> catalogs = {kSketchUp, kPhotoshop, kMax, kMaterials};
  for (std::size_t k = 0; k < kOnlinePaths.size(); ++k) {
    auto answer = test_support::HttpsResponse::bytes(core::serialize_catalog(catalogs[k]));
    answer.before_answer = [arrivals] {
      {
        std::lock_guard lock(arrivals->mutex);
        // The count is raised under the lock, and notify_all follows after the lock is released so
        // woken threads can take it at once.
        ++arrivals->requested;
      }
      arrivals->changed.notify_all();
      // Each request blocks here until the fourth arrives. All four therefore answer only when
      // bootstrap has them in flight together.
      arrivals->wait_until([&] { return arrivals->requested == kOnlinePaths.size(); });
    };
    host.server.serve(kOnlinePaths[k], answer);
  }
  auto payload = bootstrap(environment(), true);
  ASSERT_THAT(payload, Succeeded());
  EXPECT_EQ(payload->source, kAllOnlineSource);
  EXPECT_EQ(ids_of(payload->catalog),
            (std::vector<std::string>{"fenlow", "halo-desk-pack", "halo-sketch-pack", "halo-max-pack", "su-tool",
                                      "ps-tool", "max-tool", "wood"}));
}

// Answered in reverse order (the materials first, the SketchUp catalog last), the catalogs are still merged in their
// own order: a later catalog's item replaces an earlier one's in its place and a later preview address wins.
TEST_F(BootstrapTest, CatalogsAnsweredInReverseAreMergedInTheirOwnOrder) {
  // The same id "shared" appears in the SketchUp and Photoshop catalogs. The Photoshop one,
  // version 2.0.0, is merged later and must win.
  core::CatalogItem shared_v1 = plugin_item("shared", core::PluginHost::SketchUp);
  core::CatalogItem shared_v2 = plugin_item("shared", core::PluginHost::Photoshop);
  shared_v2.version = "2.0.0";
  core::Catalog sketchup = catalog_of({shared_v1, plugin_item("su-only", core::PluginHost::SketchUp)});
  // Both the SketchUp and Max3ds catalogs set a preview for halo-max-pack. Max3ds merges later, so
  // its address must remain.
  sketchup.preview_urls["halo-max-pack"] = "https://dl.vorn.test/su.png";
  core::Catalog max = catalog_of({plugin_item("max-only", core::PluginHost::Max3ds)});
  max.preview_urls["halo-max-pack"] = "https://dl.vorn.test/max.png";
  const std::vector<core::Catalog> catalogs = {
      sketchup, catalog_of({plugin_item("ps-only", core::PluginHost::Photoshop), shared_v2}), max, kMaterials};

  auto arrivals = std::make_shared<Arrivals>();
  for (std::size_t k = 0; k < kOnlinePaths.size(); ++k) {
    auto answer = test_support::HttpsResponse::bytes(core::serialize_catalog(catalogs[k]));
    // For example, k = 0 (SketchUp) gives later = 3, so it waits for three answers, and k = 3
    // (materials) gives 0, so it answers first.
    const std::size_t later = kOnlinePaths.size() - 1 - k;  // the catalogs after this one, answered before it
    answer.before_answer = [arrivals, later] {
      arrivals->wait_until([&] { return arrivals->answered.size() == later; });
    };
    // Records the path once its answer is sent, then wakes the requests waiting on the count of
    // answers.
    answer.after_answer = [arrivals, path = kOnlinePaths[k]] {
      {
        std::lock_guard lock(arrivals->mutex);
        arrivals->answered.push_back(path);
      }
      arrivals->changed.notify_all();
    };
    host.server.serve(kOnlinePaths[k], answer);
  }
  auto payload = bootstrap(environment(), true);
  ASSERT_THAT(payload, Succeeded());
  // The server notes the last answer after closing its connection, which may be after bootstrap has read it.
  arrivals->wait_until([&] { return arrivals->answered.size() == kOnlinePaths.size(); });
  {
    std::lock_guard lock(arrivals->mutex);
    // The answers went out in exactly reverse order, proving the merge order below does not follow
    // arrival order.
    EXPECT_EQ(arrivals->answered, std::vector<std::string>(kOnlinePaths.rbegin(), kOnlinePaths.rend()));
  }
  EXPECT_EQ(payload->source, kAllOnlineSource);
  EXPECT_EQ(ids_of(payload->catalog),
            (std::vector<std::string>{"fenlow", "halo-desk-pack", "halo-sketch-pack", "halo-max-pack", "shared",
                                      "su-only", "ps-only", "max-only", "wood"}));
  // Index 4 keeps "shared" where the SketchUp catalog placed it, but holds the Photoshop version.
  EXPECT_EQ(payload->catalog.items[4], shared_v2);
  EXPECT_EQ(payload->catalog.items[3].preview_url, "https://dl.vorn.test/max.png");
  // The catalog-wide preview map also keeps the later catalog's address.
  EXPECT_EQ(payload->catalog.preview_urls.at("halo-max-pack"), "https://dl.vorn.test/max.png");
}

// The dispatcher's bootstrap runs on a worker: the call returns at once, the caller's thread stays free while the
// manifest server holds its answer back (until the test has looked, then it closes without one), and the answer,
// the payload the command always gave for a manifest that cannot be had, comes from the worker.
TEST_F(BootstrapTest, AnswersFromAWorkerWhileTheNetworkStalls) {
  // The manifest server's before_answer blocks until the test adds one to this tally, which
  // happens only after the test has checked that no reply came yet.
  auto looked = std::make_shared<test_support::Tally>();
  // A 200 status with StallBeforeAnswer and no stall time. After before_answer returns, the server
  // closes without answering, so the manifest counts as unavailable.
  test_support::HttpsResponse slow = test_support::HttpsResponse::status_only(200);
  slow.fault = test_support::HttpsFault::StallBeforeAnswer;
  slow.stall = std::chrono::milliseconds(0);
  slow.before_answer = [looked] { looked->wait_for(1); };
  host.server.serve(std::string(kManifestPath), slow);
  // The reply and the id of the thread that delivered it, both written under the mutex so the test
  // thread can read them after the condition variable wakes it.
  struct Slot {
    std::mutex mutex;
    std::condition_variable ready;
    std::optional<desktop::Reply> reply;
    std::thread::id answered_on;
  };
  auto slot = std::make_shared<Slot>();
  desktop::Responder responder("bootstrap", [slot](desktop::Reply reply) {
    std::lock_guard lock(slot->mutex);
    slot->reply = std::move(reply);
    slot->answered_on = std::this_thread::get_id();
    slot->ready.notify_all();
  });
  // Returns before any reply can exist, because the manifest request is still held by
  // before_answer.
  answer_bootstrap(environment(), true, std::move(responder));
  {
    std::lock_guard lock(slot->mutex);
    // Checked while the server is still held: a reply here would mean bootstrap ran on this
    // thread.
    EXPECT_FALSE(slot->reply) << "answered before the manifest server answered";
  }
  looked->add(1);
  std::unique_lock lock(slot->mutex);
  ASSERT_TRUE(slot->ready.wait_for(lock, std::chrono::seconds(60), [&] { return slot->reply.has_value(); }));
  // The reply came from another thread, so answer_bootstrap did the work on a worker.
  EXPECT_NE(slot->answered_on, std::this_thread::get_id());
  ASSERT_TRUE(slot->reply->ok) << slot->reply->json;
  const auto payload = nlohmann::json::parse(slot->reply->json);
  EXPECT_EQ(payload.at("source"), "内置演示目录 · VornAI版本源暂不可用 · 素材目录暂不可用");
  // The manifest failed, so fenlow's latest_release is null in the JSON payload.
  EXPECT_TRUE(payload.at("catalog").at("items").at(0).at("latest_release").is_null());
  // Exactly one manifest request: the failed manifest is not retried.
  EXPECT_EQ(host.server.requests_for(kManifestPath).size(), 1u);
}

TEST(LoadCatalog, BuiltInHttpsAndLocalSources) {
  test::LoopbackHost host;
  host.server.serve(std::string(kManifestPath), test_support::HttpsResponse::bytes(test::manifest_text()));
  core::CatalogItem remote_item = plugin_item("remote-tool");
  remote_item.latest_manifest_url = host.url(kManifestPath);
  host.serve_catalog("/remote.json", catalog_of({remote_item}));
  test_support::TempDir dir;

  auto builtin = load_catalog(std::nullopt, host.network());
  ASSERT_THAT(builtin, Succeeded());
  EXPECT_EQ(ids_of(*builtin), kBuiltinIds);
  ASSERT_TRUE(builtin->items[0].latest_release);
  EXPECT_EQ(builtin->items[0].latest_release->version, "2.0.0");

  // The remote item names the loopback manifest, so its release is resolved as well.
  auto remote = load_catalog(host.url("/remote.json"), host.network());
  ASSERT_THAT(remote, Succeeded());
  EXPECT_EQ(ids_of(*remote), std::vector<std::string>{"remote-tool"});
  EXPECT_TRUE(remote->items[0].latest_release);
  EXPECT_FALSE(fs::exists(dir / "catalog"));

  core::CatalogItem local_item = plugin_item("local-tool");
  test_support::write_file(dir / "local.json", core::serialize_catalog_pretty(catalog_of({local_item})));
  auto local = load_catalog((dir / "local.json").string(), host.network());
  ASSERT_THAT(local, Succeeded());
  EXPECT_EQ(local->items, std::vector<core::CatalogItem>{local_item});

  core::Catalog v2 = catalog_of({local_item});
  v2.schema_version = 2;
  test_support::write_file(dir / "v2.json", core::serialize_catalog(v2));
  // Local files go through the same schema check: only version 1 is accepted.
  auto refused = load_catalog((dir / "v2.json").string(), host.network());
  EXPECT_THAT(refused, FailedWithMessage("invalid catalog: unsupported schema version 2"));

  // A text that is not exactly https is a local path, so the file system answers.
  auto plain = load_catalog("http://" + host.host() + "/remote.json", host.network());
  // os error 2 is the system's file-not-found code, showing the http text was opened as a path.
  EXPECT_THAT(plain, FailedWithMessage(::testing::HasSubstr("(os error 2)")));
  auto failed = load_catalog(host.url("/missing.json"), host.network());
  // A missing https document fails with its HTTP status in the message.
  EXPECT_THAT(failed, FailedWithMessage(::testing::HasSubstr("404")));
}

}  // namespace
}  // namespace castwell::app
