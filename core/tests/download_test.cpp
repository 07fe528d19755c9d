// Package download against the loopback HTTPS server and local files: fresh, resumed and reused transfers, every
// failure kind, what happens to the partial file, and the progress reports.
#include "castwell/core/download.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "castwell/os/fault.hpp"
#include "castwell/os/fs.hpp"
#include "castwell/testing/http_test_clock.hpp"
#include "castwell/testing/https_server.hpp"
#include "castwell/testing/temp_dir.hpp"

namespace castwell::core {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::HttpsFault;
using test_support::HttpsResponse;
using test_support::HttpsServer;
using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;
using Reports = std::vector<std::pair<uint64_t, uint64_t>>;

std::string sha256_hex(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr);
  std::string text;
  for (unsigned i = 0; i < length; ++i) {
    static constexpr char hex[] = "0123456789abcdef";
    text += hex[digest[i] >> 4];
    text += hex[digest[i] & 15];
  }
  return text;
}

std::string upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// A package of 150000 bytes (three pieces and a bit) served at /pkg.zip.
class DownloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    settings.trust = HttpTrust{server.ca_file(), {}};
    for (size_t i = 0; i < package.size(); ++i) package[i] = static_cast<char>((i * 7919) % 251);
    digest = sha256_hex(package);
    server.serve("/pkg.zip", HttpsResponse::bytes(package));
  }

  Result<DownloadOutcome> run(const DownloadRequest& request, std::chrono::milliseconds timeout = 10s) {
    reports.clear();
    auto client = HttpClient::build(timeout, settings);
    EXPECT_TRUE(client);
    return download_package(*client, request, [this](uint64_t done, uint64_t total) {
      reports.emplace_back(done, total);
      if (on_report) on_report(done);
    });
  }
  DownloadRequest request(std::string url = {}) {
    return new_download_request(url.empty() ? server.url("/pkg.zip") : url, dest, digest, package.size());
  }
  // Every report has the package size as its total and the counts never go down within one attempt's run.
  void expect_reports(uint64_t first) {
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.front().first, first);
    EXPECT_EQ(reports.back().first, package.size());
    for (const auto& [done, total] : reports) EXPECT_EQ(total, package.size());
    for (size_t i = 1; i < reports.size(); ++i) EXPECT_GT(reports[i].first, reports[i - 1].first);
  }

  // The first report is the starting total and the last the package's size (which expect_reports assumes is the
  // default package).
  void expect_first_and_last(uint64_t first, uint64_t size) {
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.front(), std::make_pair(first, size));
    EXPECT_EQ(reports.back(), std::make_pair(size, size));
  }

  HttpsServer server;
  HttpSettings settings;  // the server's authority; a test's clock once it sets one
  TempDir dir;
  fs::path dest = dir / "downloads/pkg-1.0.zip";
  fs::path part = dir / "downloads/pkg-1.0.zip.part";
  std::string package = std::string(150000, '\0');
  std::string digest;
  Reports reports;
  std::function<void(uint64_t done)> on_report;  // also told of each report, on the downloading thread
};

TEST_F(DownloadTest, FreshDownloadSendsNoRangeAndRenamesThePartialFile) {
  auto outcome = run(request());
  ASSERT_TRUE(outcome) << to_string(outcome.error());
  EXPECT_EQ(outcome->sha256, digest);
  EXPECT_EQ(outcome->path, dest);
  EXPECT_EQ(outcome->size, package.size());
  EXPECT_FALSE(outcome->resumed);
  EXPECT_EQ(read_file(dest), package);
  EXPECT_FALSE(fs::exists(part));
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_FALSE(server.requests()[0].range);
  expect_reports(0);
  EXPECT_GE(reports.size(), 3u);
}

TEST_F(DownloadTest, ResumesAPartialFileWith206) {
  write_file(part, package.substr(0, 1000));
  auto outcome = run(request());
  ASSERT_TRUE(outcome) << to_string(outcome.error());
  EXPECT_TRUE(outcome->resumed);
  EXPECT_EQ(read_file(dest), package);
  EXPECT_EQ(server.requests().at(0).range, "bytes=1000-");
  expect_reports(1000);
}

TEST_F(DownloadTest, RangeAnsweredWith200StartsOverButCountsAsResumed) {
  server.serve("/pkg.zip", HttpsResponse::bytes(package, /*ranges=*/false));
  write_file(part, "stale bytes that are not the package's beginning");
  auto outcome = run(request());
  ASSERT_TRUE(outcome) << to_string(outcome.error());
  EXPECT_TRUE(outcome->resumed);
  EXPECT_EQ(read_file(dest), package);
  EXPECT_TRUE(server.requests().at(0).range);
  expect_reports(0);
}

TEST_F(DownloadTest, ReusesAVerifiedDestinationWithoutARequest) {
  write_file(dest, package);
  DownloadRequest r = request();
  r.sha256 = upper(digest);
  auto outcome = run(r);
  ASSERT_TRUE(outcome) << to_string(outcome.error());
  EXPECT_FALSE(outcome->resumed);
  EXPECT_EQ(outcome->sha256, digest);
  EXPECT_TRUE(server.requests().empty());
  EXPECT_EQ(reports, (Reports{{package.size(), package.size()}}));
}

TEST_F(DownloadTest, ReplacesADestinationOfTheRightSizeButAnotherDigest) {
  write_file(dest, std::string(package.size(), 'x'));
  auto outcome = run(request());
  ASSERT_TRUE(outcome) << to_string(outcome.error());
  EXPECT_EQ(read_file(dest), package);
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(DownloadTest, ADroppedConnectionIsResumedByTheNextAttempt) {
  HttpsResponse dropped = HttpsResponse::bytes(package);
  dropped.fault = HttpsFault::DropMidBody;
  dropped.fault_after = 70000;
  server.serve_sequence("/pkg.zip", {dropped, HttpsResponse::bytes(package)});
  auto outcome = run(request());
  ASSERT_TRUE(outcome) << to_string(outcome.error());
  EXPECT_FALSE(outcome->resumed);  // nothing was there when the call began
  EXPECT_EQ(read_file(dest), package);
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_FALSE(requests[0].range);
  EXPECT_EQ(requests[1].range, "bytes=70000-");
  // The second attempt starts its reports where the first one stopped.
  EXPECT_NE(std::find(reports.begin(), reports.end(), std::pair<uint64_t, uint64_t>{70000, package.size()}),
            reports.end());
}

TEST_F(DownloadTest, FailuresOfEveryAttemptAreWrapped) {
  const std::string http_url = "http://127.0.0.1:" + std::to_string(server.port()) + "/pkg.zip";
  const fs::path missing = dir / "missing.zip";
  server.serve("/gone.zip", HttpsResponse::status_only(404, "no such package"));
  server.serve("/broken.zip", HttpsResponse::status_only(500));
  struct Case {
    std::string url;
    std::string text;
    size_t requests;
  };
  const std::vector<Case> cases = {
      {server.url("/gone.zip"), "download failed: download failed: HTTP 404 Not Found from " + server.url("/gone.zip"),
       3},
      {server.url("/broken.zip"),
       "download failed: download failed: HTTP 500 Internal Server Error from " + server.url("/broken.zip"), 3},
      {http_url, "download failed: unsupported URL: " + http_url, 0},
      {missing.string(), "download failed: unsupported URL: " + missing.string(), 0},
      {"file://" + missing.string(), "download failed: not found: download source does not exist: " + missing.string(),
       0},
  };
  for (const auto& c : cases) {
    server.clear_requests();
    auto outcome = run(request(c.url));
    ASSERT_FALSE(outcome) << c.url;
    EXPECT_EQ(outcome.error().kind(), CoreErrorKind::DownloadFailed);
    EXPECT_EQ(to_string(outcome.error()), c.text);
    EXPECT_EQ(server.requests().size(), c.requests) << c.url;
    EXPECT_FALSE(fs::exists(dest));
  }
}

TEST_F(DownloadTest, RequestsThatCannotStartTouchNothing) {
  DownloadRequest zero = new_download_request(server.url("/pkg.zip"), {}, digest, 0);
  auto a = run(zero);
  ASSERT_FALSE(a);
  EXPECT_EQ(to_string(a.error()), "verification failed: expected package size must be greater than zero");
  DownloadRequest no_dest = new_download_request(server.url("/pkg.zip"), {}, digest, package.size());
  auto b = run(no_dest);
  ASSERT_FALSE(b);
  EXPECT_EQ(to_string(b.error()), "download failed: destination cannot be empty");
  EXPECT_TRUE(server.requests().empty());
  EXPECT_TRUE(reports.empty());
}

// Each attempt's stall runs out by the test's clock once the attempt has reported the bytes sent before it.
TEST_F(DownloadTest, AStallBeyondTheTimeoutFailsEachAttemptAndKeepsWhatArrived) {
  test_support::HttpTestClock clock;
  settings.clock = clock.clock();
  test_support::Tally attempts_taken;  // the attempts that reported their 20000 bytes
  uint64_t stalls = 0;            // the server's, one per attempt
  HttpsResponse stalled = HttpsResponse::bytes(package, /*ranges=*/false);
  stalled.fault = HttpsFault::StallMidBody;
  stalled.fault_after = 20000;
  stalled.at_stall = [&](uint64_t) {
    attempts_taken.wait_for(++stalls);
    clock.advance(300ms);
  };
  server.serve("/pkg.zip", stalled);
  on_report = [&](uint64_t done) {
    if (done == 20000) attempts_taken.add(1);
  };
  auto outcome = run(request(), 300ms);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().kind(), CoreErrorKind::DownloadFailed);
  EXPECT_NE(outcome.error().message().find("timed out"), std::string::npos) << to_string(outcome.error());
  EXPECT_EQ(server.requests().size(), 3u);
  EXPECT_EQ(fs::file_size(part), 20000u);
}

// A head that never ends (here one that would end only after more than 10 s, a line every 10 ms) holds no attempt
// past the time limit, so that one such server cannot keep an install task waiting for ever.
TEST_F(DownloadTest, AnAnswerHeadThatNeverEndsFailsTheAttemptAtTheTimeLimit) {
  HttpsResponse trickle = HttpsResponse::bytes(package);
  trickle.fault = HttpsFault::TrickleHeaders;
  trickle.fault_after = 1000;
  trickle.stall = 10ms;
  server.serve("/pkg.zip", trickle);
  DownloadRequest once = request();
  once.retries = 0;
  auto outcome = run(once, 1s);
  ASSERT_FALSE(outcome);
  // A machine too loaded to carry even the status line within the limit ends the same way, with no answer at all.
  const std::string url = server.url("/pkg.zip");
  const std::string lead = "download failed: operation timed out (";
  EXPECT_THAT(to_string(outcome.error()),
              ::testing::AnyOf(lead + "no complete answer head within 1000 ms) for url (" + url + ")",
                               lead + "no answer within 1000 ms) for url (" + url + ")"));
  EXPECT_FALSE(fs::exists(part));
  EXPECT_TRUE(reports.empty());
}

TEST_F(DownloadTest, AShortTransferKeepsThePartialFileForTheNextCall) {
  server.serve("/pkg.zip", HttpsResponse::bytes(package.substr(0, 100000)));
  auto outcome = run(request());
  ASSERT_FALSE(outcome);
  EXPECT_EQ(to_string(outcome.error()), "verification failed: size mismatch: expected 150000, got 100000");
  EXPECT_EQ(fs::file_size(part), 100000u);
  EXPECT_FALSE(fs::exists(dest));
}

// The two cases below deliberately do not keep the partial file: a kept one would make every later call ask for a
// range at or past the package's end, which a server that honours ranges refuses with 416 each time.
TEST_F(DownloadTest, ALongerTransferDiscardsThePartialFile) {
  server.serve("/pkg.zip", HttpsResponse::bytes(package + "trailing"));
  auto outcome = run(request());
  ASSERT_FALSE(outcome);
  EXPECT_EQ(to_string(outcome.error()), "verification failed: size mismatch: expected 150000, got 150008");
  EXPECT_FALSE(fs::exists(part));

  server.serve("/pkg.zip", HttpsResponse::bytes(package));
  server.clear_requests();
  ASSERT_TRUE(run(request()));
  EXPECT_FALSE(server.requests().at(0).range);
}

TEST_F(DownloadTest, AFullDiskEndsTheDownloadAtOnceAndFreesThePartialFile) {
  const fs::path source = dir / "source.zip";
  write_file(source, package);
  for (const std::string& url : {server.url("/pkg.zip"), "file://" + source.string()}) {
    SCOPED_TRACE(url);
    server.clear_requests();
    write_file(part, package.substr(0, 1000));  // resumed: the first write appends to what is there
    os::ScopedFault full({.op = os::FsOp::Write, .path = part, .nth = 2, .error = ENOSPC});
    auto outcome = run(request(url));
    ASSERT_FALSE(outcome);
    EXPECT_EQ(to_string(outcome.error()), "download failed: cannot write the package in " +
                                              dest.parent_path().string() +
                                              ": No space left on device (os error 28)");
    EXPECT_FALSE(fs::exists(part));
    EXPECT_FALSE(fs::exists(dest));
    EXPECT_EQ(full.fired(), 1u);  // no second attempt fills the disk again
    EXPECT_LE(server.requests().size(), 1u);
  }
}

// A finished download waits for no sync: a package is used again only when its size and digest match, so one that
// a power cut left empty, short or zeroed (its name reached the device, its data did not) is downloaded afresh.
TEST_F(DownloadTest, AFinishedDownloadWaitsForNoSyncAndAPackageAPowerCutDamagedIsDownloadedAgain) {
  {
    os::ScopedFsTrace trace;
    auto outcome = run(request());
    ASSERT_TRUE(outcome) << to_string(outcome.error());
    EXPECT_EQ(read_file(dest), package);
    for (const os::FsCall& call : trace.calls()) EXPECT_NE(call.op, os::FsOp::Sync) << call.path;
  }
  for (const std::string& damaged : {std::string(), package.substr(0, 1000), std::string(package.size(), '\0')}) {
    SCOPED_TRACE(damaged.size());
    write_file(dest, damaged);
    server.clear_requests();
    auto outcome = run(request());
    ASSERT_TRUE(outcome) << to_string(outcome.error());
    EXPECT_EQ(read_file(dest), package);
    EXPECT_EQ(server.requests().size(), 1u);
  }
}

TEST_F(DownloadTest, ABodyWithoutEndStopsAsSoonAsItPassesThePackageSize) {
  HttpsResponse endless = HttpsResponse::bytes(package, /*ranges=*/false);
  endless.fault = HttpsFault::Endless;
  server.serve("/pkg.zip", endless);
  const fs::path source = dir / "source.zip";
  write_file(source, package + package);
  for (const std::string& url : {server.url("/pkg.zip"), "file://" + source.string()}) {
    SCOPED_TRACE(url);
    server.clear_requests();
    auto outcome = run(request(url));
    ASSERT_FALSE(outcome);
    const std::string text = to_string(outcome.error());
    const std::string lead = "verification failed: size mismatch: expected 150000, got ";
    ASSERT_TRUE(text.starts_with(lead)) << text;
    const uint64_t got = std::stoull(text.substr(lead.size()));
    EXPECT_GT(got, package.size());
    EXPECT_LE(got, package.size() + 65536);  // one piece past the size at most
    EXPECT_FALSE(fs::exists(part));
    EXPECT_LE(server.requests().size(), 1u);
    ASSERT_FALSE(reports.empty());
    EXPECT_LE(reports.back().first, package.size());  // nothing past the size was written
  }
}

TEST_F(DownloadTest, ARefusedRangeDiscardsThePartialFileAndStartsOverInTheSameCall) {
  HttpsResponse refusing = HttpsResponse::bytes(package);
  refusing.fault = HttpsFault::RefuseRanges;
  server.serve("/pkg.zip", refusing);
  write_file(part, package.substr(0, 1000));
  auto outcome = run(request());
  ASSERT_TRUE(outcome) << to_string(outcome.error());
  EXPECT_TRUE(outcome->resumed);
  EXPECT_EQ(read_file(dest), package);
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].range, "bytes=1000-");
  EXPECT_FALSE(requests[1].range);
}

TEST_F(DownloadTest, ADigestMismatchDiscardsThePartialFileSoARetryStartsAfresh) {
  std::string corrupt = package;
  corrupt[1234] ^= 1;
  server.serve("/pkg.zip", HttpsResponse::bytes(corrupt));
  auto outcome = run(request());
  ASSERT_FALSE(outcome);
  EXPECT_EQ(to_string(outcome.error()),
            "verification failed: SHA-256 mismatch: expected " + digest + ", got " + sha256_hex(corrupt));
  EXPECT_FALSE(fs::exists(part));
  EXPECT_FALSE(fs::exists(dest));

  server.serve("/pkg.zip", HttpsResponse::bytes(package));
  server.clear_requests();
  auto retried = run(request());
  ASSERT_TRUE(retried) << to_string(retried.error());
  EXPECT_FALSE(server.requests().at(0).range);
}

// The digest of a resumed download covers the bytes already on disk, not only those of the last transfer.
TEST_F(DownloadTest, AResumedFileWithAWrongBeginningFailsItsDigestOverTheWholeFile) {
  const fs::path source = dir / "pkg.zip";
  write_file(source, package);
  for (const std::string& location : {server.url("/pkg.zip"), source.string()}) {
    SCOPED_TRACE(location);
    std::string wrong_start = package.substr(0, 3000);
    wrong_start[10] ^= 1;
    write_file(part, wrong_start);
    auto outcome = run(request(location));
    ASSERT_FALSE(outcome);
    EXPECT_EQ(to_string(outcome.error()), "verification failed: SHA-256 mismatch: expected " + digest + ", got " +
                                              sha256_hex(wrong_start + package.substr(3000)));
    EXPECT_FALSE(fs::exists(part));
    EXPECT_FALSE(fs::exists(dest));
  }
}

// A package of many pieces, where the digest is taken while the file is written: fresh and resumed at an offset that
// is no multiple of a piece, from the server and from a local file, the right file verifies and a wrong byte near
// its end fails with the digest of the file as written.
TEST_F(DownloadTest, ALargePackageIsVerifiedWhileItIsWrittenFreshOrResumed) {
  std::string large(5 * 1024 * 1024 + 777, '\0');
  for (size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>((i * 40503u) >> 7);
  std::string corrupt = large;
  corrupt[large.size() - 100] ^= 0x20;
  const fs::path source = dir / "large.zip";
  for (const bool wrong : {false, true}) {
    const std::string& served = wrong ? corrupt : large;
    server.serve("/large.zip", HttpsResponse::bytes(served));
    write_file(source, served);
    for (const std::string& location : {server.url("/large.zip"), source.string()}) {
      for (const size_t resumed_at : {size_t{0}, size_t{1234567}}) {
        SCOPED_TRACE(location + (wrong ? ", wrong byte" : "") + ", resumed at " + std::to_string(resumed_at));
        fs::remove(dest);
        if (resumed_at > 0) write_file(part, std::string_view(served).substr(0, resumed_at));
        auto outcome = run(new_download_request(location, dest, sha256_hex(large), large.size()));
        if (!wrong) {
          ASSERT_TRUE(outcome) << to_string(outcome.error());
          EXPECT_EQ(outcome->sha256, sha256_hex(large));
          EXPECT_EQ(read_file(dest), large);
        } else {
          ASSERT_FALSE(outcome);
          EXPECT_EQ(to_string(outcome.error()), "verification failed: SHA-256 mismatch: expected " +
                                                    sha256_hex(large) + ", got " + sha256_hex(corrupt));
          EXPECT_FALSE(fs::exists(part));
        }
        expect_first_and_last(resumed_at, large.size());
      }
    }
  }
}

// The thread that hashes the partial file while it is written cannot read it back: the transfer is not repeated,
// the finished file is hashed once more after it.
TEST_F(DownloadTest, APartialFileTheHashingThreadCannotReadIsHashedAgainNotDownloadedAgain) {
  const fs::path source = dir / "local.zip";
  write_file(source, package);
  for (const std::string& location : {server.url("/pkg.zip"), source.string()}) {
    SCOPED_TRACE(location);
    fs::remove(dest);
    server.clear_requests();
    os::ScopedFault unreadable({.op = os::FsOp::Read, .path = part, .error = EIO});
    auto outcome = run(new_download_request(location, dest, sha256_hex(package), package.size()));
    ASSERT_TRUE(outcome) << to_string(outcome.error());
    EXPECT_EQ(outcome->sha256, sha256_hex(package));
    EXPECT_GE(unreadable.fired(), 1u);
    EXPECT_LE(server.requests().size(), 1u);
  }
}

TEST_F(DownloadTest, AFolderAtTheDestinationFailsAfterVerificationAndTheVerifiedFileIsUsedLater) {
  fs::create_directories(dest);
  auto outcome = run(request());
  ASSERT_FALSE(outcome);
  EXPECT_EQ(to_string(outcome.error()), "download failed: destination is a directory: " + dest.string());
  EXPECT_EQ(read_file(part), package);

  // Once the folder is gone the verified partial file becomes the destination without another request (a request
  // for the range after its end could only be refused).
  fs::remove(dest);
  server.clear_requests();
  auto retried = run(request());
  ASSERT_TRUE(retried) << to_string(retried.error());
  EXPECT_TRUE(retried->resumed);
  EXPECT_EQ(read_file(dest), package);
  EXPECT_TRUE(server.requests().empty());
  EXPECT_EQ(reports, (Reports{{package.size(), package.size()}}));
}

TEST_F(DownloadTest, CopiesLocalSourcesAndResumesThem) {
  const fs::path source = dir / "source dir/pkg.zip";
  write_file(source, package);
  for (const std::string& location :
       {source.string(), "file://" + (dir / "source%20dir/pkg.zip").string(),
        "file://localhost" + (dir / "source dir/pkg.zip").string()}) {
    fs::remove(dest);
    write_file(part, package.substr(0, 2000));
    auto outcome = run(request(location));
    ASSERT_TRUE(outcome) << location << ": " << to_string(outcome.error());
    EXPECT_TRUE(outcome->resumed);
    EXPECT_EQ(read_file(dest), package);
    expect_reports(2000);
  }
  // A partial file longer than the source is emptied and the whole source copied.
  fs::remove(dest);
  write_file(part, package + package.substr(0, 10));
  auto outcome = run(request(source.string()));
  ASSERT_TRUE(outcome) << to_string(outcome.error());
  EXPECT_EQ(read_file(dest), package);
  expect_reports(0);
}

TEST_F(DownloadTest, AThrowingProgressCallbackDoesNotStopTheDownload) {
  auto client = HttpClient::build(10s, settings);
  ASSERT_TRUE(client);
  size_t calls = 0;
  auto outcome = download_package(*client, request(), [&](uint64_t, uint64_t) {
    ++calls;
    throw std::runtime_error("page gone");
  });
  ASSERT_TRUE(outcome) << to_string(outcome.error());
  EXPECT_GE(calls, 3u);
  EXPECT_EQ(read_file(dest), package);
}

// A download run on a thread of its own that stops in its progress report once bytes have reached the partial file,
// until it is let go: another download can then be started while it holds the partial file, without any clock.
class HeldDownload {
 public:
  HeldDownload(const HttpClient& client, DownloadRequest request)
      : thread_([this, &client, request = std::move(request)] {
          auto outcome = download_package(client, request, [this](uint64_t done, uint64_t) {
            if (done == 0) return;
            std::unique_lock lock(mutex_);
            if (held_at_) return;
            held_at_ = done;
            changed_.notify_all();
            changed_.wait(lock, [this] { return let_go_; });
          });
          std::lock_guard lock(mutex_);
          outcome_.emplace(std::move(outcome));
          changed_.notify_all();
        }) {}
  ~HeldDownload() {
    let_go();
    if (thread_.joinable()) thread_.join();
  }

  // The bytes on disk when it stopped.
  uint64_t wait_until_held() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return held_at_ || outcome_; });
    return held_at_.value_or(0);
  }
  void let_go() {
    std::lock_guard lock(mutex_);
    let_go_ = true;
    changed_.notify_all();
  }
  Result<DownloadOutcome> finish() {
    let_go();
    thread_.join();
    return std::move(*outcome_);
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<uint64_t> held_at_;
  bool let_go_ = false;
  std::optional<Result<DownloadOutcome>> outcome_;
  std::thread thread_;  // last: it starts once the rest is made
};

// What a download run in a child process came to: its display text ("" on success) and its progress reports.
std::pair<std::string, size_t> download_in_child(const HttpClient& client, const DownloadRequest& request) {
  int out[2];
  if (::pipe(out) != 0) return {"no pipe", 0};
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(out[0]);
    size_t reports = 0;
    auto outcome = download_package(client, request, [&](uint64_t, uint64_t) { ++reports; });
    const std::string text = (outcome ? std::string() : to_string(outcome.error())) + "\n" + std::to_string(reports);
    (void)!::write(out[1], text.data(), text.size());
    ::_exit(0);
  }
  ::close(out[1]);
  std::string text;
  char buffer[4096];
  for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<size_t>(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  const size_t line = text.rfind('\n');
  if (line == std::string::npos) return {"the child died: " + text, 0};
  return {text.substr(0, line), std::stoul(text.substr(line + 1))};
}

// A second download of a package while the first holds its partial file (a second running program that installs
// the same item, or a second task of this one) is refused at once and leaves the partial file alone; the first then
// completes, and a download of another package runs beside it as usual.
TEST_F(DownloadTest, ASecondDownloadOfThePackageIsRefusedWhileTheFirstRuns) {
  const fs::path other = dir / "downloads/other-2.0.zip";
  auto client = HttpClient::build(10s, settings);
  ASSERT_TRUE(client);
  const std::string refusal =
      "download failed: package is already being downloaded by another running instance: " + dest.string();
  for (const bool in_child : {false, true}) {
    SCOPED_TRACE(in_child ? "second download in another process" : "second download on another thread");
    fs::remove_all(dir / "downloads");
    server.clear_requests();
    HeldDownload first(*client, request());
    const uint64_t held_at = first.wait_until_held();
    ASSERT_GT(held_at, 0u);
    ASSERT_EQ(fs::file_size(part), held_at);

    std::string text;
    size_t second_reports = 0;
    if (in_child) {
      std::tie(text, second_reports) = download_in_child(*client, request());
    } else {
      auto second = run(request());
      ASSERT_FALSE(second);
      EXPECT_EQ(second.error().kind(), CoreErrorKind::DownloadFailed);
      text = to_string(second.error());
      second_reports = reports.size();
    }
    EXPECT_EQ(text, refusal);
    EXPECT_EQ(second_reports, 0u);
    EXPECT_EQ(server.requests().size(), 1u);  // the first's only
    std::error_code missing;
    EXPECT_EQ(fs::file_size(part, missing), held_at);
    EXPECT_FALSE(fs::exists(dest));

    auto beside = run(new_download_request(server.url("/pkg.zip"), other, digest, package.size()));
    ASSERT_TRUE(beside) << to_string(beside.error());
    EXPECT_EQ(read_file(other), package);

    auto outcome = first.finish();
    ASSERT_TRUE(outcome) << to_string(outcome.error());
    EXPECT_EQ(outcome->sha256, digest);
    EXPECT_EQ(read_file(dest), package);
    std::set<fs::path> left;
    for (const auto& entry : fs::directory_iterator(dir / "downloads")) left.insert(entry.path());
    EXPECT_EQ(left, (std::set<fs::path>{dest, other}));  // no partial or lock file stays

    // Once the first has ended, the package it left is used as it is.
    server.clear_requests();
    auto again = run(request());
    ASSERT_TRUE(again) << to_string(again.error());
    EXPECT_FALSE(again->resumed);
    EXPECT_TRUE(server.requests().empty());
  }
}

// A download that first finds no package, and then, once it holds the lock, finds the package another download has
// just put in place (the other renamed its partial file between the look and the lock), uses that package: it
// neither downloads it again nor renames anything over it while the other program installs it.
TEST_F(DownloadTest, APackageCompletedByAnotherDownloadMeanwhileIsUsedAsItIs) {
  ASSERT_TRUE(run(request()));
  const os::Metadata placed = *os::metadata(dest);
  server.clear_requests();
  os::ScopedFault first_look({.op = os::FsOp::Metadata, .path = dest, .nth = 1, .error = ENOENT});
  auto outcome = run(request());
  ASSERT_TRUE(outcome) << to_string(outcome.error());
  EXPECT_GE(first_look.fired(), 1u);
  EXPECT_FALSE(outcome->resumed);
  EXPECT_EQ(outcome->sha256, digest);
  EXPECT_TRUE(server.requests().empty());
  EXPECT_EQ(reports, (Reports{{package.size(), package.size()}}));
  EXPECT_TRUE(os::metadata(dest)->same_file(placed));
  EXPECT_FALSE(fs::exists(part));
}

TEST(ResolveLocalSource, FileLocationsAndPlainPaths) {
  TempDir dir;
  write_file(dir / "a b.zip", "x");
  const std::string abs = (dir / "a b.zip").string();
  EXPECT_EQ(resolve_local_source(abs), fs::path(abs));
  EXPECT_EQ(resolve_local_source("file:///tmp/a%20b/c.zip"), fs::path("/tmp/a b/c.zip"));
  EXPECT_EQ(resolve_local_source("file://localhost/tmp/c.zip?x=1#frag"), fs::path("/tmp/c.zip"));
  for (const char* none : {"file://server/share/c.zip", "file:///tmp/%FF.zip", "FILE:///tmp/c.zip", "file:/tmp/c.zip",
                           "/no/such/file.zip", "https://host/c.zip", ""})
    EXPECT_FALSE(resolve_local_source(none)) << none;
  EXPECT_EQ(part_path("/d/pkg-1.0.zip"), fs::path("/d/pkg-1.0.zip.part"));
}

}  // namespace
}  // namespace castwell::core
