// The updater's check, download, verification and install against the loopback HTTPS server, with a release
// archive made by tar and signed by minisign at test time; and the error texts as the page reads them.
#include "castwell/shell/release_updater.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <random>
#include <thread>

#include "castwell/core/http.hpp"
#include "castwell/os/fs.hpp"
#include "castwell/testing/http_test_clock.hpp"
#include "castwell/testing/https_server.hpp"
#include "update_fixture.hpp"

namespace castwell::shell {
namespace {

using namespace fixture;
using namespace std::chrono_literals;
using test_support::HttpsFault;
using test_support::HttpsResponse;

constexpr const char* kTop = "castwell-0.1.7-linux-x86_64";

std::string random_bytes(std::size_t size) {
  std::mt19937 random(16);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(random());
  return bytes;
}

// What a download reported, in order: "start:<length or none>", "chunk:<n>", "finish"; `taken` counts the chunks'
// bytes for a thread that waits for them.
struct Recorded {
  std::vector<std::string> steps;
  std::uint64_t chunk_bytes = 0;
  test_support::Tally taken;
  desktop::UpdateProgress progress() {
    desktop::UpdateProgress p;
    p.start = [this](std::optional<std::uint64_t> length) {
      steps.push_back("start:" + (length ? std::to_string(*length) : std::string("none")));
    };
    p.chunk = [this](std::size_t n) {
      steps.push_back("chunk");
      chunk_bytes += n;
      taken.add(n);
    };
    p.finish = [this] { steps.push_back("finish"); };
    return p;
  }
};

class ReleaseUpdater : public ::testing::Test {
 protected:
  void SetUp() override {
    http.trust = core::HttpTrust{server.ca_file(), {}};
    ours = make_key(dir.path(), "ours");
    theirs = make_key(dir.path(), "theirs");
    make_installation(root, {{"share/applications/com.vorn.castwell.desktop", "old"}});
    make_installation(dir / "release" / kTop, {{"share/applications/com.vorn.castwell.desktop", "new"},
                                               {"share/castwell/data.bin", random_bytes(700000)}});
    make_release_archive(dir / "release", kTop, archive);
    old_tree = snapshot(root);
    new_tree = snapshot(dir / "release" / kTop);
    server.serve("/castwell-0.1.7.tar.gz", HttpsResponse::from_file(archive));
    serve_feed(feed_form(sign(ours, archive)));
    config = desktop::parse_updater_config(section(server.url("/latest.json"), ours.setting)).value();
  }
  static nlohmann::json section(const std::string& endpoint, const std::string& key) {
    return {{"endpoints", {endpoint}}, {"pubkey", key}, {"windows", {{"installMode", "passive"}}}};
  }
  std::string feed_text(const std::string& signature, const std::string& package = "/castwell-0.1.7.tar.gz") const {
    const nlohmann::json feed = {
        {"version", "0.1.7"},
        {"notes", "新版本说明"},
        {"pub_date", "2025-06-01T08:00:00Z"},
        {"platforms", {{"linux-x86_64", {{"url", server.url(package)}, {"signature", signature}}}}}};
    return feed.dump();
  }
  void serve_feed(const std::string& signature, const std::string& package = "/castwell-0.1.7.tar.gz") {
    server.serve("/latest.json", HttpsResponse::bytes(feed_text(signature, package)));
  }

  desktop::UpdaterBackend backend(std::chrono::milliseconds download_timeout = 5s) {
    return release_updater({root / "bin" / "castwell", download_timeout, kMaxReleasePackageBytes, kUpdateKeepFreeBytes,
                            http});
  }
  desktop::UpdateOffer offer() {
    auto offered = backend().check(config, "0.1.6", 5s);
    EXPECT_TRUE(offered) << offered.error();
    EXPECT_TRUE(offered && *offered);
    return offered && *offered ? **offered : desktop::UpdateOffer{};
  }
  // The text with the server's port left out: a port can hold "404" by chance.
  std::string without_port(std::string text) const {
    const std::string port = ":" + std::to_string(server.port());
    for (std::size_t at = text.find(port); at != std::string::npos; at = text.find(port, at)) text.erase(at, port.size());
    return text;
  }
  void expect_untouched() {
    EXPECT_EQ(snapshot(root), old_tree);
    EXPECT_EQ(staging_folders(root.parent_path()), std::vector<std::string>{});
  }

  test_support::HttpsServer server;
  core::HttpSettings http;  // the server's authority; a test's clock once it sets one
  test_support::TempDir dir;
  fs::path root = dir / "home" / "castwell";
  fs::path archive = dir / "castwell-0.1.7-linux-x86_64.tar.gz";
  SigningKey ours;
  SigningKey theirs;
  Tree old_tree;
  Tree new_tree;
  desktop::UpdaterConfig config;
};

TEST_F(ReleaseUpdater, ACheckOffersOnlyANewerVersion) {
  const desktop::UpdateOffer offered = offer();
  EXPECT_EQ(offered.version, "0.1.7");
  EXPECT_EQ(offered.current_version, "0.1.6");
  EXPECT_EQ(offered.notes, "新版本说明");
  EXPECT_EQ(offered.pub_date, "2025-06-01T08:00:00Z");
  EXPECT_EQ(offered.url, server.url("/castwell-0.1.7.tar.gz"));
  for (const char* current : {"0.1.7", "0.2.0"}) {
    auto none = backend().check(config, current, 5s);
    ASSERT_TRUE(none) << none.error();
    EXPECT_FALSE(*none) << current;
  }
  // A check reads the feed and nothing else.
  EXPECT_TRUE(server.requests_for("/castwell-0.1.7.tar.gz").empty());
  expect_untouched();
}

// The checks' time limit follows the test's clock: it runs out only for the server that does not answer, once its
// request has come, however long the others take on a loaded machine.
TEST_F(ReleaseUpdater, EachFailureTextReadsOnThePageAsWhatHappened) {
  test_support::HttpTestClock clock;
  http.clock = clock.clock();
  HttpsResponse silent = HttpsResponse::bytes("{}");
  silent.fault = HttpsFault::StallBeforeAnswer;
  silent.at_stall = [&](std::uint64_t) { clock.advance(500ms); };
  server.serve("/silent.json", silent);
  server.serve("/broken.json", HttpsResponse::bytes("<html>not a feed</html>"));

  struct Case {
    const char* what;
    std::string endpoint;
    std::function<void()> prepare;
    const char* words;
    PageReading reading;
  } cases[] = {
      {"no feed is published", server.url("/missing.json"), [] {}, "404", PageReading::NotPublished},
      {"the server does not answer in time", server.url("/silent.json"), [] {}, "timed out", PageReading::Unreachable},
      {"the connection is refused", "https://127.0.0.1:1/latest.json", [] {}, "connect", PageReading::Unreachable},
      {"the name does not resolve", "https://castwell-nowhere.invalid/latest.json", [] {}, "dns",
       PageReading::Unreachable},
      {"the feed is not a feed", server.url("/broken.json"), [] {}, "the update feed cannot be read",
       PageReading::Failed},
      {"the offer is signed with another key", server.url("/latest.json"),
       [&] { serve_feed(feed_form(sign(theirs, archive))); }, "signed with a key other than the updater's", PageReading::Failed},
      {"the offer's signature is malformed", server.url("/latest.json"), [&] { serve_feed("bm90IGEgc2lnbmF0dXJl"); },
       "the signature is malformed", PageReading::Failed},
      {"the offer has no package for this platform", server.url("/latest.json"),
       [&] {
         server.serve("/latest.json", HttpsResponse::bytes(R"({"version": "0.1.7", "platforms": {}})"));
       },
       "no package for linux-x86_64", PageReading::Failed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.prepare();
    desktop::UpdaterConfig here = config;
    here.endpoints = {c.endpoint};
    const auto checked = backend().check(here, "0.1.6", 500ms);
    ASSERT_FALSE(checked);
    EXPECT_TRUE(checked.error().starts_with("update check failed: ")) << checked.error();
    EXPECT_NE(checked.error().find(c.words), std::string::npos) << checked.error();
    EXPECT_EQ(page_reading(without_port(checked.error())), c.reading) << checked.error();
  }
  expect_untouched();
}

TEST_F(ReleaseUpdater, AFeedLongerThanOneMebibyteIsRefusedWithoutBeingReadWhole) {
  // The served feed padded with white space after the document: still the same feed, only longer.
  const std::string feed = feed_text(feed_form(sign(ours, archive)));
  const auto padded = [&](std::size_t length) { return feed + std::string(length - feed.size(), ' '); };
  HttpsResponse fits = HttpsResponse::bytes(padded(1048576));
  // One byte more, whose length is stated and whose body never comes: only a refusal from the stated length ends
  // the check before its time-out.
  HttpsResponse stated = HttpsResponse::bytes(padded(1048577));
  stated.fault = HttpsFault::StallMidBody;
  stated.fault_after = 0;
  // No stated length and no end: the feed again and again, 64 MiB if the client never stops reading.
  HttpsResponse endless = HttpsResponse::bytes(feed);
  endless.fault = HttpsFault::Endless;

  struct Case {
    const char* what;
    HttpsResponse response;
    bool offered;
  } cases[] = {
      {"a feed of exactly 1 MiB", fits, true},
      {"a feed one byte longer, its length stated", stated, false},
      {"a feed without a stated length that never ends", endless, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    server.serve("/latest.json", c.response);
    const auto checked = backend().check(config, "0.1.6", 60s);
    if (c.offered) {
      ASSERT_TRUE(checked) << checked.error();
      ASSERT_TRUE(*checked);
      EXPECT_EQ((*checked)->version, "0.1.7");
      continue;
    }
    ASSERT_FALSE(checked);
    EXPECT_EQ(without_port(checked.error()), "update check failed: the update feed is larger than 1048576 bytes (" +
                                                 without_port(server.url("/latest.json")) + ")");
    EXPECT_EQ(page_reading(without_port(checked.error())), PageReading::Failed);
  }
  expect_untouched();
}

TEST_F(ReleaseUpdater, TheDownloadReportsItsProgressAndTheInstallationIsReplaced) {
  const desktop::UpdateOffer offered = offer();
  Recorded recorded;
  const auto installed = backend().download_and_install(config, offered, recorded.progress());
  ASSERT_TRUE(installed) << installed.error();

  const std::uint64_t size = fs::file_size(archive);
  ASSERT_GE(recorded.steps.size(), 4u);
  EXPECT_EQ(recorded.steps.front(), "start:" + std::to_string(size));
  EXPECT_EQ(recorded.steps.back(), "finish");
  for (std::size_t i = 1; i + 1 < recorded.steps.size(); ++i) EXPECT_EQ(recorded.steps[i], "chunk");
  EXPECT_EQ(recorded.chunk_bytes, size);
  EXPECT_EQ(snapshot(root), new_tree);
  EXPECT_EQ(staging_folders(root.parent_path()), std::vector<std::string>{});
}

// The downloads' time limit follows the test's clock: it runs out only for the download that stalls, once the
// bytes before its stall have been taken.
TEST_F(ReleaseUpdater, ARefusedOrFailedDownloadWritesNothing) {
  test_support::HttpTestClock clock;
  http.clock = clock.clock();
  const fs::path other = dir / "other.bin";
  test_support::write_file(other, "another file");
  HttpsResponse stalled = HttpsResponse::from_file(archive);
  stalled.fault = HttpsFault::StallMidBody;
  stalled.fault_after = 100000;
  HttpsResponse dropped = HttpsResponse::from_file(archive);
  dropped.fault = HttpsFault::DropMidBody;
  dropped.fault_after = 100000;
  server.serve("/dropped.tar.gz", dropped);

  struct Case {
    const char* what;
    std::function<void(desktop::UpdateOffer&)> change;
    const char* words;
    PageReading reading;
  } cases[] = {
      {"a signature over other bytes", [&](desktop::UpdateOffer& o) { o.signature = feed_form(sign(ours, other)); },
       "update refused: the package does not match its signature", PageReading::Failed},
      {"a legacy signature over other bytes",
       [&](desktop::UpdateOffer& o) { o.signature = feed_form(sign(ours, other, true)); },
       "update refused: the package does not match its signature", PageReading::Failed},
      {"a signature by another key", [&](desktop::UpdateOffer& o) { o.signature = feed_form(sign(theirs, archive)); },
       "update refused: the package is signed with a key other than the updater's", PageReading::Failed},
      {"no package at the address", [&](desktop::UpdateOffer& o) { o.url = server.url("/gone.tar.gz"); },
       "update download failed: the update server answered 404 Not Found", PageReading::NotPublished},
      {"a download that stalls", [&](desktop::UpdateOffer& o) { o.url = server.url("/stalled.tar.gz"); },
       "timed out", PageReading::Unreachable},
      {"a download that breaks off", [&](desktop::UpdateOffer& o) { o.url = server.url("/dropped.tar.gz"); },
       "update download failed: the connection to the update server failed", PageReading::Unreachable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    desktop::UpdateOffer changed = offer();
    c.change(changed);
    Recorded recorded;
    stalled.at_stall = clock.advance_once_taken(recorded.taken, 500ms);
    server.serve("/stalled.tar.gz", stalled);
    const auto installed = backend(500ms).download_and_install(config, changed, recorded.progress());
    ASSERT_FALSE(installed);
    EXPECT_NE(installed.error().find(c.words), std::string::npos) << installed.error();
    EXPECT_EQ(page_reading(without_port(installed.error())), c.reading) << installed.error();
    expect_untouched();
  }
  // A signature that cannot be accepted is refused before anything is downloaded.
  server.clear_requests();
  desktop::UpdateOffer theirs_offer = offer();
  theirs_offer.signature = feed_form(sign(theirs, archive));
  EXPECT_FALSE(backend().download_and_install(config, theirs_offer, Recorded().progress()));
  EXPECT_TRUE(server.requests_for("/castwell-0.1.7.tar.gz").empty());
}

TEST_F(ReleaseUpdater, ASignedReleaseThatStatesMoreThanTheFreeSpaceIsRefusedWithNothingWritten) {
  // The whole new tree, then a file whose header states more than the installation's file system has free.
  const std::uint64_t more_than_free = *os::available_space(root.parent_path()) + (std::uint64_t{1} << 40);
  const fs::path bomb = dir / "bomb.tar.gz";
  test_support::write_file(dir / "bomb.py", std::string(kTarfileHelpers) + "with tarfile.open(" + arg(bomb) +
                                           ", 'w:gz', format=tarfile.PAX_FORMAT) as t:\n"
                                           "    t.add(" + arg(dir / "release" / kTop) + ", arcname='" + kTop + "')\n"
                                           "    stated(t, '" + kTop + "/share/castwell/zeros.bin', " +
                                           std::to_string(more_than_free) + ")\n");
  ASSERT_TRUE(run("python3 " + arg(dir / "bomb.py")));
  server.serve("/bomb.tar.gz", HttpsResponse::from_file(bomb));
  serve_feed(feed_form(sign(ours, bomb)), "/bomb.tar.gz");

  const auto installed = backend().download_and_install(config, offer(), Recorded().progress());
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error(),
            "update not installed: not enough free space to unpack the release archive: its files need more than is "
            "free");
  EXPECT_EQ(page_reading(without_port(installed.error())), PageReading::Failed);
  expect_untouched();
}

// The package is bounded like every other download: by its size, and by the free space it leaves. A stated length
// is refused before a byte is written (here its body would never come, so nothing else would end the download
// before its time-out), a body without end as soon as it passes.
TEST_F(ReleaseUpdater, APackageOverItsBoundOrTheFreeSpaceIsRefusedAsSoonAsThatIsKnown) {
  const std::uint64_t size = fs::file_size(archive);
  HttpsResponse stated = HttpsResponse::from_file(archive);
  stated.fault = HttpsFault::StallMidBody;
  stated.fault_after = 0;
  server.serve("/stated.tar.gz", stated);
  // Chunk after chunk, 64 MiB if the client never stops reading.
  HttpsResponse endless = HttpsResponse::bytes(random_bytes(65536));
  endless.fault = HttpsFault::EndlessChunked;
  server.serve("/endless.tar.gz", endless);
  // More free space kept than the file system has: any package would leave too little.
  const std::uint64_t all_free = *os::available_space(root.parent_path()) + (std::uint64_t{1} << 40);
  const auto too_large = [&](std::uint64_t bound, const char* path) {
    return "update download failed: the update package is larger than " + std::to_string(bound) + " bytes (" +
           without_port(server.url(path)) + ")";
  };
  const std::string no_room =
      "update download failed: not enough free space to download the update package: it would leave the disk nearly "
      "full";

  struct Case {
    const char* what;
    const char* path;
    std::uint64_t max_bytes;
    std::uint64_t keep_free;
    std::string text;
    std::vector<std::string> steps;  // the progress reported, when nothing may be written
    std::uint64_t bound;             // what may be written: all but the last piece of at most 64 KiB before it
  } cases[] = {
      {"a stated length one byte over the bound", "/stated.tar.gz", size - 1, 0, too_large(size - 1, "/stated.tar.gz"),
       {}, 0},
      {"a body without end passing the bound", "/endless.tar.gz", 1000000, 0, too_large(1000000, "/endless.tar.gz"),
       {}, 1000000},
      {"a stated length that leaves too little free", "/stated.tar.gz", kMaxReleasePackageBytes, all_free, no_room, {},
       0},
      {"a body without end that leaves too little free", "/endless.tar.gz", kMaxReleasePackageBytes, all_free, no_room,
       {"start:none"}, 0},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    desktop::UpdateOffer bounded = offer();
    bounded.url = server.url(c.path);
    Recorded recorded;
    const auto installed = release_updater({root / "bin" / "castwell", 60s, c.max_bytes, c.keep_free, http})
                               .download_and_install(config, bounded, recorded.progress());
    ASSERT_FALSE(installed);
    EXPECT_EQ(without_port(installed.error()), c.text);
    EXPECT_EQ(page_reading(without_port(installed.error())), PageReading::Failed);
    EXPECT_LE(recorded.chunk_bytes, c.bound);
    EXPECT_GT(recorded.chunk_bytes + 65536, c.bound);
    if (c.bound == 0) {
      EXPECT_EQ(recorded.steps, c.steps);
    }
    expect_untouched();
  }

  // A package of exactly the bound is taken.
  const auto installed = release_updater({root / "bin" / "castwell", 60s, size, kUpdateKeepFreeBytes, http})
                             .download_and_install(config, offer(), Recorded().progress());
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_EQ(snapshot(root), new_tree);
}

TEST_F(ReleaseUpdater, AnUpdateRemovesWhatEarlierUpdatesLeftButNotWhatARunningOneHolds) {
  const fs::path parent = root.parent_path();
  const auto leave_behind = [&] {
    make_installation(parent / ".castwell-update-castwell-0123456789ab/unpacked" / kTop, {});
    test_support::write_file(parent / ".castwell-update-castwell-00000000cafe/package.tar.gz", "part of a package");
  };
  const auto sorted = [](std::vector<std::string> names) {
    std::sort(names.begin(), names.end());
    return names;
  };

  // An update that is running: stopped where its download begins, its folder made.
  std::mutex mutex;
  std::condition_variable changed;
  bool downloading = false;
  bool go_on = false;
  desktop::UpdateProgress stopped;
  stopped.start = [&](std::optional<std::uint64_t>) {
    std::unique_lock lock(mutex);
    downloading = true;
    changed.notify_all();
    changed.wait(lock, [&] { return go_on; });
  };
  const desktop::UpdateOffer offered = offer();
  std::optional<Expected<void, std::string>> first;
  const auto let_it_go_on = [&] {
    {
      std::lock_guard lock(mutex);
      go_on = true;
    }
    changed.notify_all();
  };
  std::thread running([&] { first = backend(60s).download_and_install(config, offered, stopped); });
  struct Joined {
    std::function<void()> go_on;
    std::thread& thread;
    ~Joined() {
      go_on();
      if (thread.joinable()) thread.join();
    }
  } joined{let_it_go_on, running};
  {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return downloading; });
  }
  const std::vector<std::string> held = staging_folders(parent);
  ASSERT_EQ(held.size(), 1u);

  // The next update removes the leftovers even when it fails, and leaves the running one's folder alone.
  leave_behind();
  desktop::UpdateOffer missing = offered;
  missing.url = server.url("/gone.tar.gz");
  const auto failed = backend().download_and_install(config, missing, Recorded().progress());
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().find("404"), std::string::npos) << failed.error();
  EXPECT_EQ(staging_folders(parent), held);
  let_it_go_on();
  running.join();
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(*first) << first->error();
  EXPECT_EQ(snapshot(root), new_tree);
  EXPECT_EQ(staging_folders(parent), std::vector<std::string>{});

  // And an update that succeeds removes them too.
  leave_behind();
  ASSERT_EQ(sorted(staging_folders(parent)),
            sorted({".castwell-update-castwell-0123456789ab", ".castwell-update-castwell-00000000cafe"}));
  const auto again = backend().download_and_install(config, offered, Recorded().progress());
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(staging_folders(parent), std::vector<std::string>{});
}

TEST_F(ReleaseUpdater, AnInstallationThatCannotBeUpdatedIsRefusedBeforeTheDownload) {
  test_support::write_file(root / "lib/libother.so", "another program's library");
  const Tree before = snapshot(root);
  const desktop::UpdateOffer offered = offer();
  server.clear_requests();
  const auto installed = backend().download_and_install(config, offered, Recorded().progress());
  ASSERT_FALSE(installed);
  EXPECT_TRUE(installed.error().starts_with("update not installed: cannot update the installation at ")) << installed.error();
  EXPECT_TRUE(server.requests().empty());
  EXPECT_EQ(snapshot(root), before);
}

}  // namespace
}  // namespace castwell::shell
