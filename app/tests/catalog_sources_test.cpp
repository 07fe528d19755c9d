// Catalog caches: the freshness rule, the forced load's fallback, the refresh's file handling and the texts.
#include "castwell/app/catalog_sources.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>

#include "catalog_test_support.hpp"
#include "castwell/core/remote.hpp"
#include "castwell/os/fault.hpp"
#include "castwell/testing/result_matchers.hpp"

namespace castwell::app {
namespace {

namespace fs = std::filesystem;
using test::catalog_of;
using test::ids_of;
using test::plugin_item;
using test_support::FailedWithMessage;
using test_support::Succeeded;

// Every test serves a one-item "fetched" catalog. source() builds a cached source with the real
// fetch timeout and age bound, so the tests see the production freshness rule. The cache lives in
// a "catalog" folder the fixture does not create.
class CatalogCacheTest : public ::testing::Test {
 protected:
  void SetUp() override { host.serve_catalog("/plugins.json", catalog_of({plugin_item("fetched")})); }

  CachedCatalogSource source(std::string_view path = "/plugins.json") {
    auto remote = core::remote_source(host.url(path), host.http(), kCatalogFetchTimeout);
    EXPECT_TRUE(remote);
    return CachedCatalogSource{std::move(*remote), cache_path, kCatalogCacheMaxAge};
  }
  void write_cache(const core::Catalog& catalog) {
    test_support::write_file(cache_path, core::serialize_catalog_pretty(catalog));
  }
  // Sets the cache file's modification time to `age` before `now`.
  void age_cache(CacheClock::time_point now, std::chrono::nanoseconds age) {
    // Splits the nanosecond count into whole seconds and the rest. For example, 1500000000250 ns
    // becomes {1500, 250}. A negative age puts the date after now.
    const auto at = std::chrono::duration_cast<std::chrono::nanoseconds>((now - age).time_since_epoch()).count();
    const timespec times[2] = {{at / 1000000000, at % 1000000000}, {at / 1000000000, at % 1000000000}};
    ASSERT_EQ(::utimensat(AT_FDCWD, cache_path.c_str(), times, 0), 0);
  }

  // Sets the cache file's modification time to `at`; returns the time the file system kept, which is `at` unless
  // the file system cannot store the date (ext4 keeps none after May 2446 and stores its latest instead).
  timespec date_cache(timespec at) {
    // Both the access and modification times are set, and the value read back is st_mtim, which
    // the freshness check compares.
    const timespec times[2] = {at, at};
    EXPECT_EQ(::utimensat(AT_FDCWD, cache_path.c_str(), times, 0), 0);
    struct stat st {};
    EXPECT_EQ(::stat(cache_path.c_str(), &st), 0);
    return st.st_mtim;
  }

  test::LoopbackHost host;
  test_support::TempDir dir;
  fs::path cache_path = dir / "catalog" / "plugins.json";
};

// 21540 s is fresh and 21600 s, six hours, is still fresh. One second or one nanosecond more
// forces a fetch, so the bound is inclusive and compared at nanosecond precision. A date after now
// is never fresh.
TEST_F(CatalogCacheTest, AgeDecidesBetweenTheCacheAndAFetchWithoutForce) {
  struct Case {
    const char* what;
    std::chrono::nanoseconds age;
    bool fetches;
  };
  using std::chrono::seconds;
  const Case cases[] = {
      {"five hours fifty-nine minutes", seconds(21540), false},
      {"exactly six hours", seconds(21600), false},
      {"six hours and a second", seconds(21601), true},
      {"six hours and a nanosecond", seconds(21600) + std::chrono::nanoseconds(1), true},
      {"a minute in the future", seconds(-60), true},
  };
  // One `now` for every case, passed into load_catalog_cached, so each age is exact and not
  // blurred by the clock moving during the test.
  const auto now = CacheClock::now();
  for (const Case& c : cases) {
    write_cache(catalog_of({plugin_item("cached")}));
    age_cache(now, c.age);
    host.server.clear_requests();
    auto loaded = load_catalog_cached(source(), now);
    ASSERT_THAT(loaded, Succeeded()) << c.what;
    EXPECT_EQ(ids_of(*loaded), std::vector<std::string>{c.fetches ? "fetched" : "cached"}) << c.what;
    EXPECT_EQ(host.server.requests().size(), c.fetches ? 1u : 0u) << c.what;
  }
}

TEST_F(CatalogCacheTest, ACacheDatedAfterNowIsStaleHoweverFarAheadItLies) {
  using std::chrono::hours;
  const auto now = CacheClock::now();
  // floor keeps the nanosecond part non-negative for any time, matching timespec's rule that
  // tv_nsec lies in [0, 1e9).
  const auto split = [](CacheClock::time_point at) {
    const auto since_epoch = std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch());
    const auto seconds = std::chrono::floor<std::chrono::seconds>(since_epoch);
    return timespec{seconds.count(), (since_epoch - seconds).count()};
  };
  // 2^64 nanoseconds: a date this far after a fresh one is that fresh date again in a wrapped nanosecond count.
  const timespec an_hour_ago = split(now - hours(1));
  // 2^64 ns is 18446744073 s plus 709551616 ns. If tv_nsec is 500000000, the sum 1209551616 passes
  // a second, so carry is 1 and tv_nsec becomes 209551616.
  const std::int64_t carry = an_hour_ago.tv_nsec + 709551616 >= 1000000000 ? 1 : 0;
  const timespec wrapped_to_an_hour_ago = {an_hour_ago.tv_sec + 18446744073 + carry,
                                           an_hour_ago.tv_nsec + 709551616 - carry * 1000000000};
  struct Case {
    const char* what;
    timespec at;
  };
  // 2^63 ns is about 9223372036.85 s, so 9223372037 s lies past a signed 64-bit nanosecond count.
  // The wrapped case would look an hour old if the difference were taken in such a count, yet it
  // must still be refetched.
  const Case cases[] = {
      {"an hour ahead", split(now + hours(1))},
      {"a second after the nanosecond count's end in April 2262", {9223372037, 0}},
      {"the first day of 2300", {10413792000, 0}},
      {"2^64 nanoseconds after an hour ago, in 2611", wrapped_to_an_hour_ago},
  };
  for (const Case& c : cases) {
    write_cache(catalog_of({plugin_item("cached")}));
    const timespec kept = date_cache(c.at);
    // The kept time may differ from the one asked for, but it must still lie after now for the
    // case to test a future date.
    ASSERT_GT(kept.tv_sec, split(now).tv_sec) << c.what;
    host.server.clear_requests();
    auto loaded = load_catalog_cached(source(), now);
    ASSERT_THAT(loaded, Succeeded()) << c.what;
    EXPECT_EQ(ids_of(*loaded), std::vector<std::string>{"fetched"}) << c.what;
    EXPECT_EQ(host.server.requests().size(), 1u) << c.what;
  }
}

// Without force, a stale cache is not used when the fetch fails: the HTTP error comes back. A
// fresh but unreadable cache returns its parse error without any request.
TEST_F(CatalogCacheTest, WithoutForceAStaleCacheIsNoFallbackAndAFreshBrokenOneIsNotRefetched) {
  const auto now = CacheClock::now();
  write_cache(catalog_of({plugin_item("cached")}));
  age_cache(now, std::chrono::hours(7));
  auto stale = load_catalog_cached(source("/missing.json"), now);
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().kind(), core::CoreErrorKind::Http);

  // Truncated JSON inside a freshly written, hence fresh, cache.
  test_support::write_file(cache_path, "{\"schema_version\": 1, \"items\": [");
  host.server.clear_requests();
  auto broken = load_catalog_cached(source(), CacheClock::now());
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().kind(), core::CoreErrorKind::Json);
  EXPECT_TRUE(host.server.requests().empty());

  // Without a cache file the catalog is fetched and cached.
  fs::remove(cache_path);
  auto fetched = load_catalog_cached(source(), CacheClock::now());
  ASSERT_THAT(fetched, Succeeded());
  EXPECT_TRUE(fs::is_regular_file(cache_path));
}

// A forced load tries the fetch first. On failure it takes the cache however old it is, here 30
// days.
TEST_F(CatalogCacheTest, ForcedLoadFallsBackToTheCacheOfAnyAgeWhenTheFetchFails) {
  write_cache(catalog_of({plugin_item("cached")}));
  age_cache(CacheClock::now(), std::chrono::hours(24 * 30));
  auto old = load_catalog_forced(source("/missing.json"));
  ASSERT_THAT(old, Succeeded());
  EXPECT_EQ(ids_of(*old), std::vector<std::string>{"cached"});

  // A cache that cannot be read replaces the fetch error.
  test_support::write_file(cache_path, "{\"schema_version\": 1, \"items\": []} trailing");
  auto broken = load_catalog_forced(source("/missing.json"));
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().kind(), core::CoreErrorKind::Json);
  test_support::write_file(cache_path, "{\"schema_version\": 1, \"items\": [], \"x\": \"\xE9\"}");
  auto latin1 = load_catalog_forced(source("/missing.json"));
  ASSERT_FALSE(latin1);
  EXPECT_EQ(latin1.error().kind(), core::CoreErrorKind::Io);

  fs::remove(cache_path);
  auto none = load_catalog_forced(source("/missing.json"));
  ASSERT_FALSE(none);
  // With neither a fetch nor a cache, the forced load gives this fixed text, the same one whatever
  // catalog the source is for.
  EXPECT_THAT(none, FailedWithMessage("invalid catalog: 没有可用的素材目录缓存"));

  // A forced load that fetches ignores a fresh cache.
  write_cache(catalog_of({plugin_item("cached")}));
  auto fetched = load_catalog_forced(source());
  ASSERT_THAT(fetched, Succeeded());
  EXPECT_EQ(ids_of(*fetched), std::vector<std::string>{"fetched"});
}

TEST_F(CatalogCacheTest, ACacheLongerThanTheBoundIsRefusedLikeAnUnreadableOne) {
  // A cache of a gigabyte that is never written (a sparse file): refused from its size, before it is read.
  write_cache(catalog_of({plugin_item("cached")}));
  // Extends the file to 1 GiB without writing data, so the size alone triggers the refusal before
  // any read.
  fs::resize_file(cache_path, std::uintmax_t{1} << 30);
  // os error 27 is the system's file-too-large code; the message is the same for every path that
  // reads this cache.
  const auto too_large = FailedWithMessage("File too large (os error 27)");

  auto cached = read_catalog_cache(source());
  EXPECT_THAT(cached, too_large);
  // A forced load whose fetch fails reports it in place of the fetch error; without force a fresh one is not
  // refetched.
  auto forced = load_catalog_forced(source("/missing.json"));
  EXPECT_THAT(forced, too_large);
  host.server.clear_requests();
  // The resize just updated the modification time, so the cache counts as fresh and no request is
  // made.
  auto fresh = load_catalog_cached(source(), CacheClock::now());
  EXPECT_THAT(fresh, too_large);
  EXPECT_TRUE(host.server.requests().empty());
  // A fetch that succeeds replaces it.
  auto fetched = load_catalog_forced(source());
  ASSERT_THAT(fetched, Succeeded());
  // The successful forced load rewrites the cache with the fetched catalog in pretty form.
  EXPECT_EQ(test_support::read_file(cache_path), core::serialize_catalog_pretty(catalog_of({plugin_item("fetched")})));
}

TEST_F(CatalogCacheTest, RefreshWritesThePrettyCatalogInAFolderItCreatesAndLeavesNoPartFile) {
  // The catalog folder does not exist yet; the refresh creates it.
  auto fetched = refresh_catalog_cache(source());
  ASSERT_THAT(fetched, Succeeded());
  const std::string written = test_support::read_file(cache_path);
  EXPECT_EQ(written, core::serialize_catalog_pretty(catalog_of({plugin_item("fetched")})));
  // The pretty text writes absent releases as explicit nulls.
  EXPECT_NE(written.find("\"latest_release\": null"), std::string::npos);
  EXPECT_FALSE(fs::exists(catalog_cache_part_path(cache_path)));
  // The part file is the cache file's name with ".part" appended, in the same folder.
  EXPECT_EQ(catalog_cache_part_path(cache_path).filename(), "plugins.json.part");

  // A failed fetch leaves the cache as it was.
  auto failed = refresh_catalog_cache(source("/missing.json"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(test_support::read_file(cache_path), written);
}

// The new copy is on the storage device before it replaces the old one, and its name after: a power cut leaves the
// old copy or the new one. A copy that cannot be synced replaces nothing.
TEST_F(CatalogCacheTest, RefreshSyncsTheNewCopyBeforeItReplacesTheOldOne) {
  write_cache(catalog_of({plugin_item("cached")}));
  const std::string old_copy = test_support::read_file(cache_path);
  const fs::path part = catalog_cache_part_path(cache_path);
  {
    // Fails the first sync of the part file with EIO. The refresh then fails and the rename never
    // happens, so the old copy is intact.
    os::ScopedFault refused({.op = os::FsOp::Sync, .path = part, .error = EIO});
    ASSERT_FALSE(refresh_catalog_cache(source()));
    EXPECT_EQ(refused.fired(), 1u);
    EXPECT_EQ(test_support::read_file(cache_path), old_copy);
  }
  os::ScopedFsTrace trace;
  ASSERT_THAT(refresh_catalog_cache(source()), Succeeded());
  std::vector<std::string> order;
  for (const os::FsCall& call : trace.calls()) {
    if (call.op == os::FsOp::Sync && call.path == part) order.push_back("new copy synced");
    if (call.op == os::FsOp::Rename && call.path == part) order.push_back("renamed");
    if (call.op == os::FsOp::Sync && call.path == cache_path.parent_path()) order.push_back("folder synced");
  }
  // The new copy is synced, then renamed over the cache, then the parent folder is synced so the
  // new name itself is stored.
  EXPECT_EQ(order, (std::vector<std::string>{"new copy synced", "renamed", "folder synced"}));
  EXPECT_EQ(test_support::read_file(cache_path), core::serialize_catalog_pretty(catalog_of({plugin_item("fetched")})));
}

TEST_F(CatalogCacheTest, AFolderInPlaceOfTheCacheFailsEveryRefreshAfterThePartFile) {
  // A folder at the cache path makes the final rename fail after the part file has been written
  // and left behind.
  fs::create_directories(cache_path);
  auto refreshed = refresh_catalog_cache(source());
  ASSERT_FALSE(refreshed);
  EXPECT_EQ(refreshed.error().kind(), core::CoreErrorKind::Io);
  EXPECT_TRUE(fs::is_regular_file(catalog_cache_part_path(cache_path)));
  EXPECT_TRUE(fs::is_directory(cache_path));

  auto cached = read_catalog_cache(source());
  // A folder in place of the cache counts as no cache: a success holding an empty optional, not an
  // error.
  ASSERT_TRUE(cached);
  EXPECT_FALSE(cached->has_value());
  auto forced = load_catalog_forced(source());
  // The fetch works, but the refresh cannot replace the folder. The forced load then falls back to
  // the cache, finds none, and gives the no-cache text.
  ASSERT_FALSE(forced);
  EXPECT_THAT(forced, FailedWithMessage("invalid catalog: 没有可用的素材目录缓存"));
}

TEST(CatalogSourceLoad, TextsForAMissingDataFolderAndARefusedLocation) {
  // When the data folder cannot be found, each loader puts its own prefix before the shell's
  // reason text.
  const DataDirLookup no_folder = [] { return desktop::ShellResult<fs::path>(fail(desktop::ShellError{"unknown path"})); };
  auto plugins = load_plugin_catalog_source(no_folder, true, "https://dl.vorn.test/plugins.json", "plugins.json", {});
  EXPECT_THAT(plugins, FailedWithMessage("无法确定插件目录缓存位置：unknown path"));
  auto materials = load_materials_catalog_source(no_folder, true, "https://dl.vorn.test/materials.json", {});
  EXPECT_THAT(materials, FailedWithMessage("无法确定素材目录缓存位置：unknown path"));

  test_support::TempDir dir;
  const DataDirLookup folder = [&] { return desktop::ShellResult<fs::path>(dir.path()); };
  for (const char* location : {"Https://dl.vorn.test/a.json", "http://dl.vorn.test/a.json", " https://dl.vorn.test"}) {
    auto refused = load_plugin_catalog_source(folder, false, location, "plugins.json", {});
    EXPECT_THAT(refused, FailedWithMessage(std::string("unsupported URL: ") + location));
  }
  auto missing = load_plugin_catalog_source(folder, true, "https://", "plugins.json", {});
  EXPECT_THAT(missing, FailedWithMessage("invalid catalog: 没有可用的素材目录缓存"));
}

TEST(CatalogSourceLoad, CachesLieInTheCatalogFolderOfTheDataFolder) {
  test::LoopbackHost host;
  host.serve_catalog("/su.json", catalog_of({plugin_item("su")}));
  host.serve_catalog("/materials.json", catalog_of({test::asset_item("wood")}));
  test_support::TempDir dir;
  const DataDirLookup folder = [&] { return desktop::ShellResult<fs::path>(dir.path()); };
  // The plug-in cache takes the file name the caller gives, while the materials cache is always
  // materials.json. Both land in the catalog folder, which is created as needed.
  ASSERT_TRUE(load_plugin_catalog_source(folder, true, host.url("/su.json"), "photoshop-plugins.json", host.http()));
  ASSERT_TRUE(load_materials_catalog_source(folder, false, host.url("/materials.json"), host.http()));
  EXPECT_TRUE(fs::is_regular_file(dir / "catalog" / "photoshop-plugins.json"));
  EXPECT_TRUE(fs::is_regular_file(dir / "catalog" / "materials.json"));
}

}  // namespace
}  // namespace castwell::app
