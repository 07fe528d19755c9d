#pragma once
// An HTTPS server on 127.0.0.1 for tests. It makes its own certificate authority and server certificate when it
// starts (the CA file is written so that clients can trust it), listens on a port the system picks, answers each
// connection on a thread of its own (one request per connection, then it closes), and records every request.
//
//   HttpsServer server;
//   server.serve("/pkg.zip", HttpsResponse::bytes(data));
//   client fetches server.url("/pkg.zip") trusting server.ca_file();
//   EXPECT_EQ(server.requests().at(0).range, "bytes=1000-");

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace castwell::test_support {

// What the server does to a response on purpose.
enum class HttpsFault {
  None,
  DropMidBody,       // sends the headers and `fault_after` bytes of the body, then closes the connection
  StallMidBody,      // sends the headers and `fault_after` bytes of the body, then sends nothing for `stall`
  StallBeforeAnswer, // reads the request, then sends nothing for `stall` before answering
  Trickle,           // sends the body in pieces of `fault_after` bytes with a pause of `stall` after each
  Endless,           // sends no Content-Length and the body again and again until the client goes away (64 MiB)
  EndlessChunked,    // the same in chunked transfer coding: the body again and again, one chunk each time
  RefuseRanges,      // answers every request that carries a Range header with 416, the others as usual
  TrickleHeaders,    // sends the status line, then `fault_after` header lines with a pause of `stall` after each,
                     // then the rest of the answer
  TrickleInterim,    // sends `fault_after` interim answers "100 Continue" with a pause of `stall` after each, then
                     // the answer
};

struct HttpsResponse {
  uint16_t status = 200;
  std::string body;                       // the body, unless `file` is set
  std::optional<std::filesystem::path> file;  // a file streamed from disk as the body (large bodies)
  bool ranges = true;                     // answer "Range: bytes=N-" / "bytes=N-M" with 206 (416 past the end)
  std::vector<std::pair<std::string, std::string>> headers;  // extra headers (Location, Content-Type, ...)
  HttpsFault fault = HttpsFault::None;
  uint64_t fault_after = 0;               // body bytes sent before the fault (the piece size for Trickle)
  std::chrono::milliseconds stall{std::chrono::minutes(10)};  // cut short when the server stops
  // Sent as the Transfer-Encoding header in place of a Content-Length: the body is sent as it is (the test gives it
  // in that coding), and the connection's close ends it.
  std::optional<std::string> transfer_coding;
  // Called on the connection's thread once the request is read and recorded, before anything is answered: a test
  // holds the answer back until something else has happened. Stopping the server does not end the hook's wait: a
  // hook that waits bounds its wait itself.
  std::function<void()> before_answer;
  // Called on the connection's thread once the whole answer has been written and the connection closed (not when
  // writing it failed, nor after a fault); it must not throw.
  std::function<void()> after_answer;
  // Called on the connection's thread each time the server is about to stall or pause on purpose (StallBeforeAnswer,
  // StallMidBody and each pause of Trickle), with the number of body bytes sent before it: a test whose time limits
  // follow a clock of its own moves that clock on here. Like before_answer, a hook that waits bounds its wait itself.
  std::function<void(uint64_t sent)> at_stall;
  // For Trickle: called on the connection's thread after each piece but the last, in place of the pause of `stall`,
  // so that a test lets each piece go when it is ready. The same bound as before_answer's applies to its wait.
  std::function<void()> between_pieces;

  static HttpsResponse bytes(std::string body, bool ranges = true);
  static HttpsResponse from_file(std::filesystem::path file, bool ranges = true);
  static HttpsResponse status_only(uint16_t status, std::string body = {});
  static HttpsResponse redirect(std::string location, uint16_t status = 302);
};

struct RecordedRequest {
  std::string method;
  std::string target;                // the request target as sent ("/pkg.zip?x=1")
  std::optional<std::string> range;  // the Range header's value, when sent
  std::map<std::string, std::string> headers;  // every header, names in lower case
};

struct HttpsServerOptions {
  // DNS names the server certificate is valid for, beside the address 127.0.0.1.
  std::vector<std::string> host_names{"localhost", "castwell.test"};
};

class HttpsServer {
 public:
  HttpsServer();
  explicit HttpsServer(HttpsServerOptions options);
  ~HttpsServer();  // stops listening, ends stalls and drops open connections, joins every thread
  HttpsServer(const HttpsServer&) = delete;
  HttpsServer& operator=(const HttpsServer&) = delete;

  uint16_t port() const noexcept { return port_; }
  // "https://127.0.0.1:PORT" followed by `target` (which begins with "/").
  std::string url(std::string_view target) const;
  // "https://HOST:PORT" followed by `target`: for a host name of the certificate resolved to 127.0.0.1.
  std::string url_for_host(std::string_view host, std::string_view target) const;
  // The PEM file of the certificate authority that signed the server certificate.
  const std::filesystem::path& ca_file() const noexcept { return ca_file_; }

  // Answers requests whose path (the target without its query) is `path` with `response`.
  void serve(std::string path, HttpsResponse response);
  // Answers the requests of `path` with the responses in turn; the last one answers every later request.
  void serve_sequence(std::string path, std::vector<HttpsResponse> responses);
  // Answers paths that have no response of their own with the files under `root` (ranges honoured); "..", and
  // names that leave the folder, are answered with 404.
  void serve_folder(std::filesystem::path root);

  // Every request received so far, in order of arrival.
  std::vector<RecordedRequest> requests() const;
  // The requests received for `path` (the target without its query).
  std::vector<RecordedRequest> requests_for(std::string_view path) const;
  void clear_requests();

 private:
  struct Tls;
  void accept_loop();
  void handle(int fd);
  std::optional<HttpsResponse> response_for(const std::string& path);
  void wait_stall(std::chrono::milliseconds stall);

  std::unique_ptr<Tls> tls_;
  std::filesystem::path dir_;
  std::filesystem::path ca_file_;
  int listen_fd_ = -1;
  int wake_pipe_[2] = {-1, -1};
  uint16_t port_ = 0;

  mutable std::mutex mutex_;
  std::condition_variable stop_cv_;
  bool stopping_ = false;
  std::map<std::string, std::vector<HttpsResponse>> routes_;
  std::map<std::string, size_t> served_count_;
  std::optional<std::filesystem::path> folder_;
  std::vector<RecordedRequest> requests_;
  std::vector<int> open_fds_;
  std::vector<std::thread> workers_;
  std::thread acceptor_;
};

}  // namespace castwell::test_support
