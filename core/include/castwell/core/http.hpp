#pragma once
// The blocking HTTPS client. Each request gets its own libcurl easy handle; certificate and host checks are always
// on, only https locations are fetched, and redirects are followed only to https locations. Call
// `HttpRuntime` once in main (and in a test environment) before any request.
//
// Two timeout models, both measured with the client's timeout T:
//   - fetches (`get_body`): T for the answer, then T for reading the whole body (at most 2T in all);
//   - streams (`stream`, package downloads): T bounds the wait from the request to the end of the answer's head,
//     however the head trickles (one line or one interim answer after another), then each stall of the body,
//     never the whole transfer.
// The body handed over is the bytes the server sent: an answer in a transfer coding other than chunked (gzip,
// deflate), which libcurl would decode unasked, is refused from its head.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "castwell/core/error.hpp"

namespace castwell::core {

// Initialises libcurl for the process on construction and releases it on destruction. Make one in main, before any
// thread starts a request.
class HttpRuntime {
 public:
  HttpRuntime();
  ~HttpRuntime();
  HttpRuntime(const HttpRuntime&) = delete;
  HttpRuntime& operator=(const HttpRuntime&) = delete;
  bool ok() const noexcept { return ok_; }

 private:
  bool ok_ = false;
};

// Extra trust: a CA file to trust instead of the system's roots, and host names resolved to a fixed address. Only
// tests (and the test program) give one; verification itself is never turned off.
struct HttpTrust {
  std::optional<std::filesystem::path> ca_file;
  std::vector<std::string> resolve;  // curl resolve entries "HOST:PORT:ADDRESS"
};

// What the time limits of a client are measured by. Only tests give one of their own: a clock that moves only when
// the test moves it, so that a limit runs out when the exchange has reached the point the test is about, and a
// loaded machine's slow handshake or unscheduled thread uses none of it.
using HttpClock = std::function<std::chrono::steady_clock::time_point()>;

// What a client is built with besides its timeout. The defaults are the shipped program's: the system's roots,
// resolver and proxy settings, and the steady clock.
struct HttpSettings {
  std::optional<HttpTrust> trust;
  HttpClock clock;  // empty: the steady clock
};

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// What the caller does with an answer once its status is known.
enum class BodyChoice { Read, Skip };
// Called once with the final status (after redirects), before any body byte; may fail the request.
using StatusHandler = std::function<Result<BodyChoice>(uint16_t status)>;
// What is known of the final answer before its body: the status and, when the server sent one, the body's length.
struct HttpAnswer {
  uint16_t status = 0;
  std::optional<uint64_t> content_length;
};
// Called once with the final answer, like StatusHandler.
using AnswerHandler = std::function<Result<BodyChoice>(const HttpAnswer& answer)>;
// Called for each piece of the body, in order; may fail the request.
using ChunkHandler = std::function<Result<void>(std::string_view piece)>;

class HttpClient {
 public:
  // A client with this timeout and these settings; `Http` (Builder) when libcurl lacks HTTPS support.
  static Result<HttpClient> build(std::chrono::milliseconds timeout, HttpSettings settings);

  std::chrono::milliseconds timeout() const noexcept { return timeout_; }

  // GET `url` with `headers`, streaming the answer (stream timeout model). A failure before the status is known is
  // `Http` (Request, Resolve, Connect, Timeout or Redirect); a failure while reading the body is `Http` of kind Body; a
  // handler's failure is returned as it is. Returns the final status.
  Result<uint16_t> stream(std::string_view url, const HttpHeaders& headers, const StatusHandler& on_status,
                          const ChunkHandler& on_chunk) const;
  // The same, with the answer's body length handed to the caller along with its status.
  Result<uint16_t> stream_answer(std::string_view url, const HttpHeaders& headers, const AnswerHandler& on_answer,
                                 const ChunkHandler& on_chunk) const;

  // GET `url` and read its whole body (fetch timeout model). A status from 400 to 599 is `Http` (Status) without
  // the body being read. A body longer than `max_bytes` is `Http` (TooLarge): refused from its stated length before
  // a byte of it is read, else as soon as more than `max_bytes` have arrived, so no more than that is ever held.
  Result<std::string> get_body(std::string_view url, std::optional<uint64_t> max_bytes = std::nullopt) const;

 private:
  enum class Mode { Fetch, Stream };
  Result<uint16_t> perform(std::string_view url, const HttpHeaders& headers, Mode mode, const AnswerHandler& on_answer,
                           const ChunkHandler& on_chunk) const;

  std::chrono::milliseconds timeout_{0};
  HttpSettings settings_;
};

// The standard reason phrase of a status (RFC 9110), or "<unknown status code>".
std::string_view http_reason_phrase(uint16_t status) noexcept;

// A JSON document in an answer's body that cannot be read: `Http` of kind Decode carrying the reader's message.
CoreError http_decode_error(std::string_view url, std::string_view reader_message);

}  // namespace castwell::core
