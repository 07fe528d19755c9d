// The HTTPS client against the loopback server: trust, redirects, status handling and the two timeout models.
#include "castwell/core/http.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <thread>

#include "castwell/testing/http_test_clock.hpp"
#include "castwell/testing/https_server.hpp"
#include "castwell/testing/temp_dir.hpp"

namespace castwell::core {
namespace {

using namespace std::chrono_literals;
using test_support::HttpsFault;
using test_support::HttpsResponse;
using test_support::HttpsServer;
using test_support::HttpTestClock;
using test_support::Tally;

// `data` in the gzip format.
std::string gzip(std::string_view data) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, 9, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
  std::string out(deflateBound(&z, data.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

class HttpClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    settings.trust = HttpTrust{server.ca_file(), {"castwell.test:" + std::to_string(server.port()) + ":127.0.0.1"}};
  }

  // A client with the test's settings (the server's authority; a test's clock once it sets one).
  HttpClient client(std::chrono::milliseconds timeout = 5s) {
    auto c = HttpClient::build(timeout, settings);
    EXPECT_TRUE(c);
    return *c;
  }

  // Streams `url` and returns the status and the body, or the failure; `taken`, when given, counts the body bytes
  // as they reach the handler.
  Result<std::pair<uint16_t, std::string>> stream(const HttpClient& c, const std::string& url, HttpHeaders headers = {},
                                                  Tally* taken = nullptr) {
    std::string body;
    auto status = c.stream(
        url, headers, [](uint16_t) -> Result<BodyChoice> { return BodyChoice::Read; },
        [&](std::string_view piece) -> Result<void> {
          body.append(piece);
          if (taken) taken->add(piece.size());
          return {};
        });
    if (!status) return fail(std::move(status).error());
    return std::pair{*status, body};
  }

  // What a stream handed to the caller: whether the status reached it, and how many body bytes.
  struct Seen {
    bool answered = false;
    size_t bytes = 0;
  };
  Result<uint16_t> stream_seen(const HttpClient& c, const std::string& url, Seen& seen) {
    return c.stream(
        url, {},
        [&](uint16_t) -> Result<BodyChoice> {
          seen.answered = true;
          return BodyChoice::Read;
        },
        [&](std::string_view piece) -> Result<void> {
          seen.bytes += piece.size();
          return {};
        });
  }

  HttpsServer server;
  HttpSettings settings;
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
  settings.trust.reset();
  auto body = client().get_body(server.url("/doc"));
  ASSERT_FALSE(body);
  ASSERT_NE(body.error().http(), nullptr);
  EXPECT_EQ(body.error().http()->kind, HttpError::Kind::Connect);
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(HttpClientTest, RefusesAHostTheCertificateDoesNotName) {
  settings.trust = HttpTrust{server.ca_file(), {"other.test:" + std::to_string(server.port()) + ":127.0.0.1"}};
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
    return !body && body.error().http() != nullptr && body.error().http()->kind == HttpError::Kind::TooLarge &&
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

  // No stated length: the body is cut off once it passes the bound, whether the connection's close would end it
  // or the chunked coding.
  HttpsResponse endless = HttpsResponse::bytes(std::string(4096, 'e'));
  endless.fault = HttpsFault::Endless;
  server.serve("/endless", endless);
  EXPECT_TRUE(refused_as_too_large(client().get_body(server.url("/endless"), 1000)));
  endless.fault = HttpsFault::EndlessChunked;
  server.serve("/endless-chunked", endless);
  EXPECT_TRUE(refused_as_too_large(client().get_body(server.url("/endless-chunked"), 1000)));
}

// The server's stalls here last until it goes away, after the test: only the client's time limit can end them.
TEST_F(HttpClientTest, FetchTimeoutBoundsTheAnswerAndTheWholeBody) {
  HttpsResponse silent = HttpsResponse::bytes("late");
  silent.fault = HttpsFault::StallBeforeAnswer;
  server.serve("/silent", silent);
  auto body = client(400ms).get_body(server.url("/silent"));
  ASSERT_FALSE(body);
  EXPECT_EQ(body.error().http()->kind, HttpError::Kind::Timeout);

  HttpsResponse stalled = HttpsResponse::bytes(std::string(5000, 's'));
  stalled.fault = HttpsFault::StallMidBody;
  stalled.fault_after = 100;
  server.serve("/stalled", stalled);
  EXPECT_FALSE(client(400ms).get_body(server.url("/stalled")));
}

// Five pieces with pauses of 250 ms: the whole body takes longer than the 700 ms limit, each pause does not.
TEST_F(HttpClientTest, StreamTimeoutBoundsEachStallNotTheTransfer) {
  HttpsResponse trickle = HttpsResponse::bytes(std::string(5000, 't'));
  trickle.fault = HttpsFault::Trickle;
  trickle.fault_after = 1000;
  trickle.stall = 250ms;
  server.serve("/trickle", trickle);
  // A fetch gives the whole body one limit: by the steady clock, the pauses alone outlast it.
  EXPECT_FALSE(client(700ms).get_body(server.url("/trickle")));

  // A stream's limit bounds each pause, here each 250 ms of the test's clock, however long the machine takes to
  // carry the pieces; and a stall of the whole limit fails the body.
  HttpTestClock clock;
  settings.clock = clock.clock();
  Tally trickle_taken;
  trickle.stall = 0ms;
  trickle.at_stall = clock.advance_once_taken(trickle_taken, 250ms);
  server.serve("/trickle", trickle);
  auto streamed = stream(client(700ms), server.url("/trickle"), {}, &trickle_taken);
  ASSERT_TRUE(streamed) << to_string(streamed.error());
  EXPECT_EQ(streamed->second, std::string(5000, 't'));

  Tally stalled_taken;
  HttpsResponse stalled = HttpsResponse::bytes(std::string(3000, 'p'));
  stalled.fault = HttpsFault::StallMidBody;
  stalled.fault_after = 1000;
  stalled.at_stall = clock.advance_once_taken(stalled_taken, 300ms);
  server.serve("/stalled", stalled);
  auto failed = stream(client(300ms), server.url("/stalled"), {}, &stalled_taken);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().http()->kind, HttpError::Kind::Body);
  EXPECT_EQ(stalled_taken.value(), 1000u);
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
  settings.trust = HttpTrust{stalling->ca_file(), {}};
  HttpsResponse stalled = HttpsResponse::bytes(std::string(5000, 'w'));
  stalled.fault = HttpsFault::StallMidBody;
  stalled.fault_after = 1000;
  stalling->serve("/stalled", stalled);
  Tally handed;
  const HttpClient c = client(60s);
  std::optional<Result<uint16_t>> ended;
  std::thread reader([&] {
    ended = c.stream(
        stalling->url("/stalled"), {}, [](uint16_t) -> Result<BodyChoice> { return BodyChoice::Read; },
        [&](std::string_view piece) -> Result<void> {
          handed.add(piece.size());
          return {};
        });
  });
  handed.wait_for(1000);
  const uint64_t during_stall = handed.value();
  stalling.reset();  // ends the stall and drops the connection
  reader.join();
  EXPECT_EQ(during_stall, 1000u);
  ASSERT_TRUE(ended.has_value());
  EXPECT_FALSE(*ended);
}

// The time limit bounds the wait from the request to the end of the answer's head as a whole. Each piece of this
// head comes 10 ms after the last, far within the limit, and the head would end only after more than 10 s: only
// the bound on the whole head can end the wait at the limit.
TEST_F(HttpClientTest, TheTimeLimitBoundsTheWholeAnswerHeadHoweverItTrickles) {
  const struct {
    const char* what;
    HttpsFault fault;
  } cases[] = {{"one header line after another", HttpsFault::TrickleHeaders},
               {"one interim answer after another", HttpsFault::TrickleInterim}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    HttpsResponse trickle = HttpsResponse::bytes("the body");
    trickle.fault = c.fault;
    trickle.fault_after = 1000;
    trickle.stall = 10ms;
    server.serve("/head", trickle);
    const std::string url = server.url("/head");
    // On a machine too loaded to carry even the status line within the limit, the same bound ends the wait with
    // no answer at all.
    const auto timed_out =
        ::testing::AnyOf("operation timed out (no complete answer head within 1000 ms) for url (" + url + ")",
                         "operation timed out (no answer within 1000 ms) for url (" + url + ")");
    Seen seen;
    auto streamed = stream_seen(client(1s), url, seen);
    ASSERT_FALSE(streamed);
    ASSERT_NE(streamed.error().http(), nullptr);
    EXPECT_EQ(streamed.error().http()->kind, HttpError::Kind::Timeout);
    EXPECT_THAT(to_string(streamed.error()), timed_out);
    EXPECT_FALSE(seen.answered);
    EXPECT_EQ(seen.bytes, 0u);
  }
  // A fetch, which bounds the answer's head the same way, says the same of it.
  auto fetched = client(1s).get_body(server.url("/head"));
  ASSERT_FALSE(fetched);
  const std::string url = server.url("/head");
  EXPECT_THAT(to_string(fetched.error()),
              ::testing::AnyOf("operation timed out (no complete answer head within 1000 ms) for url (" + url + ")",
                               "operation timed out (no answer within 1000 ms) for url (" + url + ")"));
}

// The bytes counted against a bound are the bytes the server sent: an answer in a transfer coding that was never
// asked for (4 MiB of zeros in a few kilobytes of gzip) is refused before any of its body is read.
TEST_F(HttpClientTest, AnAnswerInATransferCodingOtherThanChunkedIsRefusedUnread) {
  const std::string coded = gzip(std::string(4 << 20, '\0'));
  char size_line[32];
  std::snprintf(size_line, sizeof size_line, "%zx\r\n", coded.size());
  const struct {
    const char* coding;
    std::string body;  // as it goes over the connection
  } cases[] = {{"gzip", coded}, {"GZip, chunked", size_line + coded + "\r\n0\r\n\r\n"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.coding);
    HttpsResponse response = HttpsResponse::bytes(c.body);
    response.transfer_coding = c.coding;
    server.serve("/coded", response);
    const std::string url = server.url("/coded");
    const std::string refused = "error sending request for url (" + url +
                                "): the server sent its answer in a transfer coding other than chunked";
    Seen seen;
    auto streamed = stream_seen(client(), url, seen);
    ASSERT_FALSE(streamed);
    EXPECT_EQ(to_string(streamed.error()), refused);
    EXPECT_FALSE(seen.answered);
    EXPECT_EQ(seen.bytes, 0u);
    auto fetched = client().get_body(url, 1 << 20);
    ASSERT_FALSE(fetched);
    EXPECT_EQ(to_string(fetched.error()), refused);
  }
}

// libcurl refuses a header line longer than it allows with its out-of-memory code: the text says what happened.
TEST_F(HttpClientTest, AHeaderLineTooLargeForTheClientIsTheServersFault) {
  HttpsResponse response = HttpsResponse::bytes("body");
  response.headers.emplace_back("X-Large", std::string(1 << 20, 'h'));
  server.serve("/large-head", response);
  const std::string url = server.url("/large-head");
  const std::string refused =
      "error sending request for url (" + url + "): the server's answer is too large or malformed";
  auto streamed = stream(client(), url);
  ASSERT_FALSE(streamed);
  EXPECT_EQ(to_string(streamed.error()), refused);
  auto fetched = client().get_body(url);
  ASSERT_FALSE(fetched);
  EXPECT_EQ(to_string(fetched.error()), refused);
}

TEST_F(HttpClientTest, AnAnswerWhoseBodyStallsBeforeItsFirstByteIsAStalledBody) {
  // The headers arrive, then nothing: the status is known before any body byte, and the stall is the body's. The
  // limit runs out by the test's clock once the status has reached the caller.
  HttpTestClock clock;
  settings.clock = clock.clock();
  Tally answered;
  HttpsResponse silent_body = HttpsResponse::bytes(std::string(3000, 'q'));
  silent_body.fault = HttpsFault::StallMidBody;
  silent_body.fault_after = 0;
  silent_body.at_stall = [&](uint64_t) {
    answered.wait_for(1);
    clock.advance(300ms);
  };
  server.serve("/silent-body", silent_body);
  std::optional<uint16_t> status;
  size_t bytes = 0;
  auto failed = client(300ms).stream(
      server.url("/silent-body"), {},
      [&](uint16_t s) -> Result<BodyChoice> {
        status = s;
        answered.add(1);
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
  test_support::TempDir dir;
  test_support::write_file(dir / "site/index.json", "{}");
  test_support::write_file(dir / "secret.txt", "hidden");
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
  auto ok = remote_source("https://downloads.example/catalog.json", {}, std::chrono::seconds(5));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->url, "https://downloads.example/catalog.json");
  EXPECT_EQ(ok->client.timeout(), std::chrono::seconds(5));
  EXPECT_EQ(remote_source("https://x", {})->client.timeout(), kRemoteSourceTimeout);
  for (const char* bad : {"http://downloads.example/c.json", "HTTPS://downloads.example/c.json", "https:/", ""}) {
    auto refused = remote_source(bad, {});
    ASSERT_FALSE(refused) << bad;
    EXPECT_EQ(refused.error(), CoreError::unsupported_url(bad));
  }
}

}  // namespace
}  // namespace castwell::core
