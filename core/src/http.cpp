#include "castwell/core/http.hpp"

#include <curl/curl.h>

#include <memory>

#include "castwell/os/unicode_text.hpp"

namespace castwell::core {

namespace {

struct EasyFree {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct MultiFree {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
struct ListFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Easy = std::unique_ptr<CURL, EasyFree>;
using Multi = std::unique_ptr<CURLM, MultiFree>;
using List = std::unique_ptr<curl_slist, ListFree>;

using Clock = std::chrono::steady_clock;

// Why an answer was refused while its head arrived, said after "error sending request for url (...): ".
constexpr std::string_view kOtherTransferCoding = "the server sent its answer in a transfer coding other than chunked";
// libcurl answers a head or a line of it longer than it allows with its out-of-memory code.
constexpr std::string_view kAnswerTooLarge = "the server's answer is too large or malformed";

// True when `line` is a Transfer-Encoding header that names a coding other than chunked. libcurl would undo such
// a coding (gzip, deflate) although none was asked for, and the bytes a bound counts would then be the decoded
// ones, not the ones sent.
bool names_other_transfer_coding(std::string_view line) {
  constexpr std::string_view kName = "transfer-encoding:";
  if (line.size() < kName.size() || !os::ascii_equal_ignoring_case(line.substr(0, kName.size()), kName)) return false;
  std::string_view codings = line.substr(kName.size());
  for (;;) {
    const std::size_t comma = codings.find(',');
    std::string_view coding = codings.substr(0, std::min(comma, codings.find(';')));  // without its parameters
    const std::size_t first = coding.find_first_not_of(" \t\r\n");
    coding = first == std::string_view::npos ? std::string_view() : coding.substr(first);
    coding = coding.substr(0, coding.find_last_not_of(" \t\r\n") + 1);
    if (!coding.empty() && !os::ascii_equal_ignoring_case(coding, "chunked")) return true;
    if (comma == std::string_view::npos) return false;
    codings.remove_prefix(comma + 1);
  }
}

HttpError http_error(HttpError::Kind kind, std::string text) {
  HttpError e;
  e.kind = kind;
  e.text = std::move(text);
  return e;
}

// Everything the libcurl callbacks touch for one request. The callbacks never throw: every handler call is
// wrapped, and its failure is kept here for the caller.
struct Transfer {
  CURL* easy = nullptr;
  const AnswerHandler* on_answer = nullptr;
  const ChunkHandler* on_chunk = nullptr;
  const HttpClock* clock = nullptr;  // the client's: empty for the steady clock
  Clock::time_point last_activity;
  std::optional<Clock::time_point> answer_at;  // when the first header line of an answer arrived
  bool status_known = false;
  bool skipped = false;
  uint16_t status = 0;
  std::optional<CoreError> handler_error;
  std::optional<std::string_view> refused;  // why the answer was refused while its head arrived

  Clock::time_point now() const { return *clock ? (*clock)() : Clock::now(); }

  // Learns the final status and asks the caller what to do; false when the transfer must stop.
  bool decide() {
    status_known = true;
    long code = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
    status = static_cast<uint16_t>(code);
    HttpAnswer answer{status, std::nullopt};
    curl_off_t length = -1;
    if (curl_easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length >= 0)
      answer.content_length = static_cast<uint64_t>(length);
    try {
      auto choice = (*on_answer)(answer);
      if (!choice) {
        handler_error = std::move(choice).error();
        return false;
      }
      if (*choice == BodyChoice::Skip) {
        skipped = true;
        return false;
      }
      return true;
    } catch (...) {
      handler_error = CoreError(os::IoError::other("the answer's status handler failed"));
      return false;
    }
  }

  static size_t on_header(char* data, size_t size, size_t count, void* self) {
    auto* t = static_cast<Transfer*>(self);
    const size_t n = size * count;
    t->last_activity = t->now();
    if (!t->answer_at && n >= 5 && std::string_view(data, 5) == "HTTP/") t->answer_at = t->last_activity;
    const std::string_view line(data, n);
    if (!t->status_known && names_other_transfer_coding(line)) {
      t->refused = kOtherTransferCoding;
      return 0;
    }
    // The blank line ends an answer's headers. A success or an error answer is the final one, so its status is
    // known before any body byte arrives (a body that then stalls is a stalled body, not a missing answer); an
    // interim or redirect answer is left to the body's first byte or the end of the transfer, as libcurl may
    // follow it.
    if (!t->status_known && (line == "\r\n" || line == "\n")) {
      long code = 0;
      curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &code);
      if ((code >= 200 && code < 300) || code >= 400) {
        if (!t->decide()) return 0;
      }
    }
    return n;
  }

  // Hands a piece of the body to the caller; false (the failure kept) when the transfer must stop.
  bool hand_over(std::string_view piece) {
    try {
      auto written = (*on_chunk)(piece);
      if (written) return true;
      handler_error = std::move(written).error();
    } catch (...) {
      handler_error = CoreError(os::IoError::other("the answer's body handler failed"));
    }
    return false;
  }

  // The body bytes that arrived back to back are handed over together, up to kPieceBytes at a time: libcurl gives
  // one TLS record (at most 16 KiB) per call, and each piece handed over costs the caller a write and a progress
  // report. Whatever is gathered is handed over before the transfer waits for the network, so no byte that has
  // arrived is held back while nothing more comes.
  static constexpr size_t kPieceBytes = 65536;
  std::string gathered;

  bool flush() {
    if (gathered.empty() || handler_error || skipped) return !handler_error;
    const bool handed = hand_over(gathered);
    gathered.clear();
    return handed;
  }

  static size_t on_write(char* data, size_t size, size_t count, void* self) {
    auto* t = static_cast<Transfer*>(self);
    const size_t n = size * count;
    t->last_activity = t->now();
    if (!t->status_known && !t->decide()) return 0;
    if (t->skipped || t->handler_error) return 0;
    if (t->gathered.size() + n > kPieceBytes && !t->flush()) return 0;
    if (n >= kPieceBytes) return t->hand_over(std::string_view(data, n)) ? n : 0;
    if (t->gathered.capacity() < kPieceBytes) t->gathered.reserve(kPieceBytes);
    t->gathered.append(data, n);
    if (t->gathered.size() == kPieceBytes && !t->flush()) return 0;
    return n;
  }
};

HttpError::Kind kind_of(CURLcode code, bool redirected) {
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT: return HttpError::Kind::Timeout;
    case CURLE_TOO_MANY_REDIRECTS: return HttpError::Kind::Redirect;
    case CURLE_UNSUPPORTED_PROTOCOL: return redirected ? HttpError::Kind::Redirect : HttpError::Kind::Builder;
    case CURLE_URL_MALFORMAT: return HttpError::Kind::Builder;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY: return HttpError::Kind::Resolve;
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CERTPROBLEM: return HttpError::Kind::Connect;
    default: return HttpError::Kind::Request;
  }
}

}  // namespace

HttpRuntime::HttpRuntime() : ok_(curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK) {}
HttpRuntime::~HttpRuntime() {
  if (ok_) curl_global_cleanup();
}

Result<HttpClient> HttpClient::build(std::chrono::milliseconds timeout, HttpSettings settings) {
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  bool https = false;
  for (auto p = info ? info->protocols : nullptr; p && *p; ++p)
    if (std::string_view(*p) == "https") https = true;
  if (!https || !(info->features & CURL_VERSION_SSL))
    return fail(http_error(HttpError::Kind::Builder, "builder error: libcurl was built without HTTPS support"));
  HttpClient client;
  client.timeout_ = timeout;
  client.settings_ = std::move(settings);
  return client;
}

Result<uint16_t> HttpClient::stream(std::string_view url, const HttpHeaders& headers, const StatusHandler& on_status,
                                    const ChunkHandler& on_chunk) const {
  const AnswerHandler on_answer = [&](const HttpAnswer& answer) { return on_status(answer.status); };
  return perform(url, headers, Mode::Stream, on_answer, on_chunk);
}

Result<uint16_t> HttpClient::stream_answer(std::string_view url, const HttpHeaders& headers,
                                           const AnswerHandler& on_answer, const ChunkHandler& on_chunk) const {
  return perform(url, headers, Mode::Stream, on_answer, on_chunk);
}

Result<std::string> HttpClient::get_body(std::string_view url, std::optional<uint64_t> max_bytes) const {
  std::string body;
  const auto too_large = [&] {
    return fail(http_error(HttpError::Kind::TooLarge, "the body is larger than " + std::to_string(*max_bytes) +
                                                          " bytes for url (" + std::string(url) + ")"));
  };
  const AnswerHandler on_answer = [&](const HttpAnswer& answer) -> Result<BodyChoice> {
    const uint16_t status = answer.status;
    if (status >= 400 && status <= 599) {
      HttpError e = http_error(HttpError::Kind::Status, "HTTP status " +
                                                            std::string(status < 500 ? "client" : "server") +
                                                            " error (" + std::to_string(status) + " " +
                                                            std::string(http_reason_phrase(status)) + ") for url (" +
                                                            std::string(url) + ")");
      e.status = status;
      return fail(CoreError(std::move(e)));
    }
    if (max_bytes && answer.content_length && *answer.content_length > *max_bytes) return too_large();
    // A bounded body gets its buffer once, as long as its stated length or else as the bound: one that doubled as
    // it grew would hold its old and its new copy at once (up to twice the bound) and leave the old ones behind in
    // the allocator. Pages of the buffer that no byte reaches cost no memory.
    if (max_bytes) body.reserve(static_cast<std::size_t>(answer.content_length.value_or(*max_bytes)));
    return BodyChoice::Read;
  };
  const ChunkHandler on_chunk = [&](std::string_view piece) -> Result<void> {
    if (max_bytes && piece.size() > *max_bytes - body.size()) return too_large();
    body.append(piece);
    return {};
  };
  TRY(perform(url, {}, Mode::Fetch, on_answer, on_chunk));
  return body;
}

namespace {

// One request's libcurl handles and everything they point at. It stays where it was made: libcurl holds the
// addresses of its transfer, its lists and its error buffer.
struct Request {
  Easy easy{curl_easy_init()};
  Multi multi{curl_multi_init()};
  List header_list;
  List resolve_list;
  Transfer transfer;
  char errbuf[CURL_ERROR_SIZE] = {};

  Request() = default;
  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;
};

// How driving a transfer ended: libcurl's result when it finished, or the deadline that ran out first.
struct Ending {
  std::optional<CURLcode> done;
  bool timed_out = false;
};

Result<void> append_lines(List& list, const std::vector<std::string>& lines) {
  for (const std::string& line : lines) {
    curl_slist* next = curl_slist_append(list.get(), line.c_str());
    if (!next) return fail(http_error(HttpError::Kind::Builder, "builder error: out of memory"));
    list.release();
    list.reset(next);
  }
  return {};
}

// Step one: the handle with the request's options and callbacks (to the transfer, whose handlers and clock are
// set), added to its multi handle.
Result<void> set_up(Request& request, const std::string& url, const HttpHeaders& headers,
                    std::chrono::milliseconds timeout, const std::optional<HttpTrust>& trust) {
  if (!request.easy || !request.multi)
    return fail(http_error(HttpError::Kind::Builder, "builder error: cannot start a request"));
  request.transfer.easy = request.easy.get();
  std::vector<std::string> header_lines;
  for (const auto& [name, value] : headers) header_lines.push_back(name + ": " + value);
  TRY(append_lines(request.header_list, header_lines));
  if (trust) TRY(append_lines(request.resolve_list, trust->resolve));

  CURL* h = request.easy.get();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(h, CURLOPT_BUFFERSIZE, 65536L);
  // libcurl's own limit on the connection runs by the steady clock; under a test's clock the deadline of the
  // transfer bounds the connection as well, as it does the wait for the answer.
  if (!*request.transfer.clock) curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, request.errbuf);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &Transfer::on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &request.transfer);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Transfer::on_write);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &request.transfer);
  if (request.header_list) curl_easy_setopt(h, CURLOPT_HTTPHEADER, request.header_list.get());
  if (trust) {
    if (trust->ca_file) curl_easy_setopt(h, CURLOPT_CAINFO, trust->ca_file->c_str());
    if (request.resolve_list) curl_easy_setopt(h, CURLOPT_RESOLVE, request.resolve_list.get());
    curl_easy_setopt(h, CURLOPT_PROXY, "");  // tests talk to the loopback server directly
  }
  if (curl_multi_add_handle(request.multi.get(), h) != CURLM_OK)
    return fail(http_error(HttpError::Kind::Builder, "builder error: cannot start a request"));
  return {};
}

// Step two: runs the transfer until libcurl finishes it, a handler stops it or its deadline passes, then hands
// over the bytes that arrived, however it ended (a partial file resumes after them).
//
// Until the answer's head has ended the time limit runs from the request, however the head trickles (a line at a
// time, or interim answers one after another). After that a stream's limit bounds each stall of the body, and a
// fetch's the rest of the answer from its first line.
Ending drive(Request& request, bool streaming, std::chrono::milliseconds timeout) {
  Transfer& transfer = request.transfer;
  CURLM* multi = request.multi.get();
  const auto start = transfer.now();
  transfer.last_activity = start;
  Ending ending;
  for (;;) {
    int running = 0;
    if (curl_multi_perform(multi, &running) != CURLM_OK) {
      ending.done = CURLE_FAILED_INIT;
      break;
    }
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &queued))
      if (msg->msg == CURLMSG_DONE) ending.done = msg->data.result;
    if (ending.done || running == 0) break;
    // More bytes waiting already are gathered with these; otherwise these go before the wait.
    int ready = 0;
    if (!transfer.gathered.empty() && (curl_multi_poll(multi, nullptr, 0, 0, &ready) != CURLM_OK || ready == 0) &&
        !transfer.flush())
      break;

    const auto now = transfer.now();
    const auto deadline = streaming ? (transfer.status_known ? transfer.last_activity : start) + timeout
                          : transfer.answer_at ? *transfer.answer_at + timeout
                                               : start + timeout;
    if (now >= deadline) {
      ending.timed_out = true;
      break;
    }
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1;
    curl_multi_poll(multi, nullptr, 0, static_cast<int>(std::min<long long>(wait, 100)), nullptr);
  }
  curl_multi_remove_handle(multi, request.easy.get());
  transfer.flush();
  return ending;
}

// Step three, for a transfer that failed without a handler's error: the HttpError that says how.
HttpError failure_of(const Request& request, const Ending& ending, bool streaming, std::chrono::milliseconds timeout,
                     const std::string& url) {
  const Transfer& transfer = request.transfer;
  const std::string for_url = " for url (" + url + ")";
  const bool body_started = transfer.status_known;
  if (ending.timed_out) {
    const std::string what = !transfer.answer_at ? "no answer"
                             : !body_started     ? "no complete answer head"
                             : streaming         ? "the body stalled"
                                                 : "the body took too long";
    return http_error(body_started ? HttpError::Kind::Body : HttpError::Kind::Timeout,
                      "operation timed out (" + what + " within " + std::to_string(timeout.count()) + " ms)" + for_url);
  }
  if (transfer.refused) {
    const std::string why(*transfer.refused);
    return http_error(HttpError::Kind::Request, "error sending request" + for_url + ": " + why);
  }
  const CURLcode code = ending.done.value_or(CURLE_OK);
  std::string detail = code == CURLE_OUT_OF_MEMORY ? std::string(kAnswerTooLarge)
                       : request.errbuf[0]         ? request.errbuf
                                                   : curl_easy_strerror(code);
  while (!detail.empty() && detail.back() == '\n') detail.pop_back();
  if (body_started) return http_error(HttpError::Kind::Body, "error reading response body: " + detail + for_url);
  long redirects = 0;
  curl_easy_getinfo(request.easy.get(), CURLINFO_REDIRECT_COUNT, &redirects);
  const bool redirected = redirects > 0 || (code == CURLE_UNSUPPORTED_PROTOCOL && transfer.answer_at.has_value());
  const HttpError::Kind kind = kind_of(code, redirected);
  const char* lead = kind == HttpError::Kind::Redirect  ? "error following redirect"
                     : kind == HttpError::Kind::Builder ? "builder error"
                                                        : "error sending request";
  return http_error(kind, std::string(lead) + for_url + ": " + detail);
}

}  // namespace

Result<uint16_t> HttpClient::perform(std::string_view url_view, const HttpHeaders& headers, Mode mode,
                                     const AnswerHandler& on_answer, const ChunkHandler& on_chunk) const {
  const std::string url(url_view);
  Request request;
  request.transfer.on_answer = &on_answer;
  request.transfer.on_chunk = &on_chunk;
  request.transfer.clock = &settings_.clock;
  TRY(set_up(request, url, headers, timeout_, settings_.trust));
  const Ending ending = drive(request, mode == Mode::Stream, timeout_);

  Transfer& transfer = request.transfer;
  if (transfer.handler_error) return fail(std::move(*transfer.handler_error));
  if (transfer.skipped) return transfer.status;
  if (!ending.timed_out && !transfer.refused && ending.done.value_or(CURLE_OK) == CURLE_OK) {
    // A transfer without a body (or whose final answer only the end made known) is decided now.
    if (!transfer.status_known && !transfer.decide() && transfer.handler_error)
      return fail(std::move(*transfer.handler_error));
    return transfer.status;
  }
  return fail(failure_of(request, ending, mode == Mode::Stream, timeout_, url));
}

std::string_view http_reason_phrase(uint16_t status) noexcept {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Content Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Content";
    case 426: return "Upgrade Required";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    default: return "<unknown status code>";
  }
}

CoreError http_decode_error(std::string_view url, std::string_view reader_message) {
  return CoreError(http_error(HttpError::Kind::Decode, "error decoding response body: " + std::string(reader_message) +
                                                           " for url (" + std::string(url) + ")"));
}

}  // namespace castwell::core
