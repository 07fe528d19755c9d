// The HTTPS client against the loopback server: trust, redirects, status handling and the two timeout models.
#include "castwell/core/http.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <optional>
#include <thread>

#include "castwell/testing/https_server.hpp"
#include "castwell/testing/temp_dir.hpp"

namespace castwell::core {
namespace {

using namespace std::chrono_literals;
using testing::HttpsFault;
using testing::HttpsResponse;
using testing::HttpsServer;

class HttpClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    set_http_test_trust(HttpTestTrust{server.ca_file(), {"castwell.test:" + std::to_string(server.port()) + ":127.0.0.1"}});
  }
  void TearDown() override { set_http_test_trust(std::nullopt); }

  HttpClient client(std::chrono::milliseconds timeout = 5s) {
    auto c = HttpClient::build(timeout);
    EXPECT_TRUE(c);
    return *c;
  }

  // Streams `url` and returns the status and the body, or the failure.
  Result<std::pair<uint16_t, std::string>> stream(const HttpClient& c, const std::string& url, HttpHeaders headers = {}) {
    std::string body;
    auto status = c.stream(
        url, headers, [](uint16_t) -> Result<BodyChoice> { return BodyChoice::Read; },
        [&](std::string_view piece) -> Result<void> {
          body.append(piece);
          return {};
        });
    if (!status) return fail(std::move(status).error());
    return std::pair{*status, body};
  }

  HttpsServer server;
};

TEST_F(HttpClientTest, FetchesABodyAndSendsOnlyTheGivenHeaders) {
  const std::string data(200000, 'x');
  server.serve("/doc", HttpsResponse::bytes(data));
  auto body = client().get_body(server.url("/doc"));
  ASSERT_TRUE(body) << to_string(body.error());
  EXPECT_EQ(*body, data);

  auto streamed = stream(client(), server.url("/doc"), {{"Range", "bytes=199990-"}});
  ASSERT_TRUE(streamed);
  EXPECT_EQ(streamed->first, 206);
  EXPECT_EQ(streamed->second, std::string(10, 'x'));
  const auto requests = server.requests_for("/doc");
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_FALSE(requests[0].range);
  EXPECT_FALSE(requests[0].headers.contains("accept-encoding"));
  EXPECT_EQ(requests[1].range, "bytes=199990-");
}

TEST_F(HttpClientTest, ReachesAHostNameResolvedToLoopback) {
  server.serve("/doc", HttpsResponse::bytes("named"));
  auto body = client().get_body(server.url_for_host("castwell.test", "/doc"));
  ASSERT_TRUE(body) << to_string(body.error());
  EXPECT_EQ(*body, "named");
}

TEST_F(HttpClientTest, RefusesTheServerWithoutTheTestAuthority) {
  server.serve("/doc", HttpsResponse::bytes("secret"));
  set_http_test_trust(std::nullopt);
  auto body = client().get_body(server.url("/doc"));
  ASSERT_FALSE(body);
  ASSERT_NE(body.error().http(), nullptr);
  EXPECT_EQ(body.error().http()->kind, HttpError::Kind::Connect);
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(HttpClientTest, RefusesAHostTheCertificateDoesNotName) {
  set_http_test_trust(HttpTestTrust{server.ca_file(), {"other.test:" + std::to_string(server.port()) + ":127.0.0.1"}});
  server.serve("/doc", HttpsResponse::bytes("x"));
  auto body = client().get_body(server.url_for_host("other.test", "/doc"));
  ASSERT_FALSE(body);
  EXPECT_EQ(body.error().http()->kind, HttpError::Kind::Connect);
}

TEST_F(HttpClientTest, FollowsRedirectsOnlyToHttps) {
  server.serve("/old", HttpsResponse::redirect(server.url("/new")));
  server.serve("/new", HttpsResponse::bytes("moved"));
  server.serve("/plain", HttpsResponse::redirect("http://127.0.0.1:" + std::to_string(server.port()) + "/new"));
  auto body = client().get_body(server.url("/old"));
  ASSERT_TRUE(body) << to_string(body.error());
  EXPECT_EQ(*body, "moved");

  server.clear_requests();
  auto refused = client().get_body(server.url("/plain"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().http()->kind, HttpError::Kind::Redirect) << to_string(refused.error());
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(HttpClientTest, RefusesPlainHttpLocations) {
  auto body = client().get_body("http://127.0.0.1:" + std::to_string(server.port()) + "/doc");
  ASSERT_FALSE(body);
  EXPECT_EQ(body.error().kind(), CoreErrorKind::Http);
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(HttpClientTest, ErrorStatusesFailFetchesWithTheirStatus) {
  for (uint16_t status : {404, 500}) {
    server.serve("/doc", HttpsResponse::status_only(status, "page"));
    auto body = client().get_body(server.url("/doc"));
    ASSERT_FALSE(body);
    ASSERT_NE(body.error().http(), nullptr);
    EXPECT_EQ(body.error().http()->kind, HttpError::Kind::Status);
    EXPECT_EQ(body.error().http()->status, status);
    EXPECT_NE(to_string(body.error()).find(std::to_string(status)), std::string::npos);
  }
  // Streams hand every status to the caller.
  auto streamed = stream(client(), server.url("/doc"));
  ASSERT_TRUE(streamed);
  EXPECT_EQ(streamed->first, 500);
}

TEST_F(HttpClientTest, ADroppedConnectionFailsTheBody) {
  HttpsResponse r = HttpsResponse::bytes(std::string(100000, 'd'));
  r.fault = HttpsFault::DropMidBody;
  r.fault_after = 30000;
  server.serve("/doc", r);
  auto streamed = stream(client(), server.url("/doc"));
  ASSERT_FALSE(streamed);
  EXPECT_EQ(streamed.error().http()->kind, HttpError::Kind::Body);
  EXPECT_FALSE(client().get_body(server.url("/doc")));
}

TEST_F(HttpClientTest, AFetchRefusesABodyLongerThanItsBound) {
  const auto refused_as_too_large = [](const Result<std::string>& body) {
    return !body && body.error().http() != nullptr && body.error().http()->kind == HttpError::Kind::Body &&
           to_string(body.error()).find("larger than 1000 bytes") != std::string::npos;
  };
  server.serve("/fits", HttpsResponse::bytes(std::string(1000, 'f')));
  auto fits = client().get_body(server.url("/fits"), 1000);
  ASSERT_TRUE(fits) << to_string(fits.error());
  EXPECT_EQ(fits->size(), 1000u);

  // A stated length over the bound is refused from the headers: the body behind them never comes, so waiting
  // for it would end as a timeout instead.
  HttpsResponse stated = HttpsResponse::bytes(std::string(1001, 's'));
  stated.fault = HttpsFault::StallMidBody;
  stated.fault_after = 0;
  server.serve("/stated", stated);
  EXPECT_TRUE(refused_as_too_large(client().get_body(server.url("/stated"), 1000)));

  // No stated length: the body is cut off once it passes the bound.
  HttpsResponse endless = HttpsResponse::bytes(std::string(4096, 'e'));
  endless.fault = HttpsFault::Endless;
  server.serve("/endless", endless);
  EXPECT_TRUE(refused_as_too_large(client().get_body(server.url("/endless"), 1000)));
}

TEST_F(HttpClientTest, FetchTimeoutBoundsTheAnswerAndTheWholeBody) {
  HttpsResponse silent = HttpsResponse::bytes("late");
  silent.fault = HttpsFault::StallBeforeAnswer;
  server.serve("/silent", silent);
  auto started = std::chrono::steady_clock::now();
  auto body = client(400ms).get_body(server.url("/silent"));
  ASSERT_FALSE(body);
  EXPECT_EQ(body.error().http()->kind, HttpError::Kind::Timeout);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);

  HttpsResponse stalled = HttpsResponse::bytes(std::string(5000, 's'));
  stalled.fault = HttpsFault::StallMidBody;
  stalled.fault_after = 100;
  server.serve("/stalled", stalled);
  EXPECT_FALSE(client(400ms).get_body(server.url("/stalled")));
}

TEST_F(HttpClientTest, StreamTimeoutBoundsEachStallNotTheTransfer) {
  // Five pieces with pauses of 250 ms: the whole body takes longer than the 700 ms timeout, each pause does not.
  HttpsResponse trickle = HttpsResponse::bytes(std::string(5000, 't'));
  trickle.fault = HttpsFault::Trickle;
  trickle.fault_after = 1000;
  trickle.stall = 250ms;
  server.serve("/trickle", trickle);
  auto streamed = stream(client(700ms), server.url("/trickle"));
  ASSERT_TRUE(streamed) << to_string(streamed.error());
  EXPECT_EQ(streamed->second, std::string(5000, 't'));
  // A fetch gives the whole body one timeout.
  EXPECT_FALSE(client(700ms).get_body(server.url("/trickle")));

  HttpsResponse stalled = HttpsResponse::bytes(std::string(3000, 'p'));
  stalled.fault = HttpsFault::StallMidBody;
  stalled.fault_after = 1000;
  stalled.stall = 2s;
  server.serve("/stalled", stalled);
  auto failed = stream(client(300ms), server.url("/stalled"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().http()->kind, HttpError::Kind::Body);
}

TEST_F(HttpClientTest, BodyPiecesAreAtMost64KiBAndNoneWaitsWhileTheBodyStalls) {
  // Records arriving back to back are handed over together, never more than 64 KiB at a time.
  std::string body(1 << 20, '\0');
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>((i * 131) >> 7);
  server.serve("/big", HttpsResponse::bytes(body));
  std::string joined;
  size_t largest = 0;
  auto streamed = client().stream(
      server.url("/big"), {}, [](uint16_t) -> Result<BodyChoice> { return BodyChoice::Read; },
      [&](std::string_view piece) -> Result<void> {
        largest = std::max(largest, piece.size());
        joined.append(piece);
        return {};
      });
  ASSERT_TRUE(streamed) << to_string(streamed.error());
  EXPECT_EQ(joined, body);
  EXPECT_LE(largest, 65536u);

  // The bytes sent before a stall reach the handler while the stall lasts (this server's stall ends only when it
  // goes away), not when the transfer ends.
  auto stalling = std::make_unique<HttpsServer>();
  set_http_test_trust(HttpTestTrust{stalling->ca_file(), {}});
  HttpsResponse stalled = HttpsResponse::bytes(std::string(5000, 'w'));
  stalled.fault = HttpsFault::StallMidBody;
  stalled.fault_after = 1000;
  stalling->serve("/stalled", stalled);
  std::atomic<size_t> handed{0};
  const HttpClient c = client(60s);
  std::optional<Result<uint16_t>> ended;
  std::thread reader([&] {
    ended = c.stream(
        stalling->url("/stalled"), {}, [](uint16_t) -> Result<BodyChoice> { return BodyChoice::Read; },
        [&](std::string_view piece) -> Result<void> {
          handed += piece.size();
          return {};
        });
  });
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (handed.load() < 1000 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  const size_t during_stall = handed.load();
  stalling.reset();  // ends the stall and drops the connection
  reader.join();
  EXPECT_EQ(during_stall, 1000u);
  ASSERT_TRUE(ended.has_value());
  EXPECT_FALSE(*ended);
}

TEST_F(HttpClientTest, AnAnswerWhoseBodyStallsBeforeItsFirstByteIsAStalledBody) {
  // The headers arrive, then nothing: the status is known before any body byte, and the stall is the body's.
  HttpsResponse silent_body = HttpsResponse::bytes(std::string(3000, 'q'));
  silent_body.fault = HttpsFault::StallMidBody;
  silent_body.fault_after = 0;
  silent_body.stall = 3s;
  server.serve("/silent-body", silent_body);
  std::optional<uint16_t> status;
  size_t bytes = 0;
  auto failed = client(300ms).stream(
      server.url("/silent-body"), {},
      [&](uint16_t s) -> Result<BodyChoice> {
        status = s;
        return BodyChoice::Read;
      },
      [&](std::string_view piece) -> Result<void> {
        bytes += piece.size();
        return {};
      });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().http()->kind, HttpError::Kind::Body) << to_string(failed.error());
  EXPECT_EQ(status, 200);
  EXPECT_EQ(bytes, 0u);
}

TEST_F(HttpClientTest, HandlerFailuresAndSkipsStopTheTransfer) {
  server.serve("/doc", HttpsResponse::bytes(std::string(300000, 'h')));
  auto c = client();
  size_t pieces = 0;
  auto skipped = c.stream(
      server.url("/doc"), {}, [](uint16_t) -> Result<BodyChoice> { return BodyChoice::Skip; },
      [&](std::string_view) -> Result<void> {
        ++pieces;
        return {};
      });
  ASSERT_TRUE(skipped);
  EXPECT_EQ(*skipped, 200);
  EXPECT_EQ(pieces, 0u);

  auto failed = c.stream(
      server.url("/doc"), {}, [](uint16_t) -> Result<BodyChoice> { return BodyChoice::Read; },
      [&](std::string_view) -> Result<void> { return fail(CoreError::state("stop")); });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), CoreError::state("stop"));

  auto thrown = c.stream(
      server.url("/doc"), {}, [](uint16_t) -> Result<BodyChoice> { throw std::runtime_error("boom"); },
      [&](std::string_view) -> Result<void> { return {}; });
  ASSERT_FALSE(thrown);
  EXPECT_EQ(thrown.error().kind(), CoreErrorKind::Io);
}

TEST_F(HttpClientTest, AStreamHandsOnTheAnswersLengthWithItsStatus) {
  server.serve("/doc", HttpsResponse::bytes(std::string(123456, 'l')));
  server.serve("/gone", HttpsResponse::status_only(404));
  std::vector<HttpAnswer> answers;
  size_t received = 0;
  for (const char* target : {"/doc", "/gone"}) {
    auto status = client().stream_answer(
        server.url(target), {},
        [&](const HttpAnswer& answer) -> Result<BodyChoice> {
          answers.push_back(answer);
          return BodyChoice::Read;
        },
        [&](std::string_view piece) -> Result<void> {
          received += piece.size();
          return {};
        });
    ASSERT_TRUE(status) << to_string(status.error());
  }
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[0].status, 200);
  EXPECT_EQ(answers[0].content_length, 123456u);
  EXPECT_EQ(answers[1].status, 404);
  EXPECT_EQ(received, 123456u);
}

TEST_F(HttpClientTest, AHostNameThatDoesNotResolveIsAResolveFailure) {
  auto body = client().get_body("https://castwell-nowhere.invalid/doc");
  ASSERT_FALSE(body);
  ASSERT_NE(body.error().http(), nullptr);
  EXPECT_EQ(body.error().http()->kind, HttpError::Kind::Resolve) << to_string(body.error());
  // Refused connections stay Connect failures.
  auto refused = client().get_body("https://127.0.0.1:1/doc");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().http()->kind, HttpError::Kind::Connect) << to_string(refused.error());
}

TEST_F(HttpClientTest, TestServerServesAFolderAndKeepsRequestsInsideIt) {
  testing::TempDir dir;
  testing::write_file(dir / "site/index.json", "{}");
  testing::write_file(dir / "secret.txt", "hidden");
  server.serve_folder(dir / "site");
  auto body = client().get_body(server.url("/index.json"));
  ASSERT_TRUE(body) << to_string(body.error());
  EXPECT_EQ(*body, "{}");
  for (const char* target : {"/../secret.txt", "/%2e%2e/secret.txt", "/..%2Fsecret.txt", "/missing.json"}) {
    auto refused = client().get_body(server.url(target));
    ASSERT_FALSE(refused) << target;
    EXPECT_EQ(refused.error().http()->status, 404) << target;
  }
}

TEST(HttpReasonPhrase, StandardAndUnknownStatuses) {
  EXPECT_EQ(http_reason_phrase(404), "Not Found");
  EXPECT_EQ(http_reason_phrase(206), "Partial Content");
  EXPECT_EQ(http_reason_phrase(599), "<unknown status code>");
}

}  // namespace
}  // namespace castwell::core

#include "castwell/core/remote.hpp"

namespace castwell::core {
namespace {

TEST(RemoteSourceTest, AcceptsOnlyLowerCaseHttpsLocations) {
  auto ok = remote_source("https://downloads.example/catalog.json", std::chrono::seconds(5));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->url, "https://downloads.example/catalog.json");
  EXPECT_EQ(ok->client.timeout(), std::chrono::seconds(5));
  EXPECT_EQ(remote_source("https://x")->client.timeout(), kRemoteSourceTimeout);
  for (const char* bad : {"http://downloads.example/c.json", "HTTPS://downloads.example/c.json", "https:/", ""}) {
    auto refused = remote_source(bad);
    ASSERT_FALSE(refused) << bad;
    EXPECT_EQ(refused.error(), CoreError::unsupported_url(bad));
  }
}

}  // namespace
}  // namespace castwell::core
