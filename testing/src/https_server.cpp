/*
 * The test HTTPS server behind the header above. The constructor makes a throwaway certificate
 * authority and a server certificate it signs, writes the authority as a PEM file, builds one
 * OpenSSL server context and binds a loopback socket on a port the system picks, then starts the
 * accepting thread. accept_loop starts one handle thread per connection. handle does the
 * handshake, reads and records the request head, picks a response through response_for (routes
 * first, then the served folder), and writes it with range handling and the chosen fault. Routes,
 * counters, records, open sockets, workers and stopping_ all sit under mutex_, and the destructor
 * uses stopping_ to wind every thread down.
 */
#include "castwell/testing/https_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <stdexcept>

namespace castwell::test_support {

namespace {

// Only the first queued OpenSSL error is shown. The exception reaches whoever built the server, so
// a broken setup fails the test at construction.
[[noreturn]] void tls_failure(const char* what) {
  char text[256] = {};
  ERR_error_string_n(ERR_get_error(), text, sizeof text);
  throw std::runtime_error(std::string("test HTTPS server: ") + what + ": " + text);
}

struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* c) const { X509_free(c); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

// A P-256 key. A null result from the generator means failure.
Key make_key() {
  Key key(EVP_EC_gen("P-256"));
  if (!key) tls_failure("key generation");
  return key;
}

// The context names both issuer and subject so that values such as "hash" and "keyid" can be
// worked out from the right certificate's key.
void add_extension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (!ext) tls_failure("certificate extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// With no issuer the certificate signs itself, and issuer_key must then be its own key. Version
// value 2 is X.509 v3.
Cert make_cert(EVP_PKEY* key, const char* common_name, X509* issuer, EVP_PKEY* issuer_key, bool ca,
               const std::string& alt_names) {
  Cert cert(X509_new());
  if (!cert) tls_failure("certificate");
  X509_set_version(cert.get(), 2);
  // The counter is shared by every server in the process, and the pid keeps processes apart: pid
  // 4321 gives serials 4321001, 4321002, and so on.
  static std::atomic<long> serial{1};
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial++ + static_cast<long>(::getpid()) * 1000);
  // Valid from an hour ago to seven days on, so a client whose clock runs a little behind still
  // accepts it.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7L * 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name), -1, -1,
                             0);
  X509* signer = issuer ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  // The authority gets a subject key identifier so that the server certificate's authority key
  // identifier ("keyid") has something to refer to.
  if (ca) {
    add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    add_extension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    add_extension(cert.get(), signer, NID_subject_key_identifier, "hash");
  } else {
    add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
    add_extension(cert.get(), signer, NID_key_usage, "critical,digitalSignature");
    add_extension(cert.get(), signer, NID_ext_key_usage, "serverAuth");
    add_extension(cert.get(), signer, NID_subject_alt_name, alt_names);
    add_extension(cert.get(), signer, NID_authority_key_identifier, "keyid");
  }
  if (X509_sign(cert.get(), issuer_key, EVP_sha256()) == 0) tls_failure("signing");
  return cert;
}

// Only ASCII letters change. Header names are compared through this, so "Range" and "RANGE" both
// become "range".
std::string lower(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

// Spaces and tabs come off both ends, and a carriage return off the end: " bytes=0- \r" becomes
// "bytes=0-".
std::string trim(std::string_view text) {
  size_t b = 0, e = text.size();
  while (b < e && (text[b] == ' ' || text[b] == '\t')) ++b;
  while (e > b && (text[e - 1] == ' ' || text[e - 1] == '\t' || text[e - 1] == '\r')) --e;
  return std::string(text.substr(b, e - b));
}

// A code not listed here still gets a status line, for example "HTTP/1.1 418 Status".
const char* reason(uint16_t status) {
  switch (status) {
    case 200: return "OK";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 416: return "Range Not Satisfiable";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

// A body source: bytes in memory or a file read piece by piece.
class Body {
 public:
  // A file that cannot be opened, or whose size cannot be read, counts as size 0. When the open
  // fails, ok() is false and handle answers 404.
  explicit Body(const HttpsResponse& r) : response_(r) {
    if (r.file) {
      file_.open(*r.file, std::ios::binary);
      std::error_code ec;
      size_ = file_ ? std::filesystem::file_size(*r.file, ec) : 0;
      if (ec) size_ = 0;
    } else {
      size_ = r.body.size();
    }
  }
  uint64_t size() const { return size_; }
  bool ok() const { return !response_.file || static_cast<bool>(file_); }
  // Up to `max` bytes from `offset`.
  std::string_view read(uint64_t offset, size_t max, std::string& scratch) {
    // The caller must keep offset within size(). A memory body returns a view into the response's
    // own text. A file body returns a view of scratch, which stays valid until the next read, and
    // a short read yields fewer bytes.
    const size_t n = static_cast<size_t>(std::min<uint64_t>(max, size_ - offset));
    if (!response_.file) return std::string_view(response_.body).substr(static_cast<size_t>(offset), n);
    scratch.resize(n);
    file_.seekg(static_cast<std::streamoff>(offset));
    file_.read(scratch.data(), static_cast<std::streamsize>(n));
    scratch.resize(static_cast<size_t>(std::max<std::streamsize>(file_.gcount(), 0)));
    return scratch;
  }

 private:
  // A reference, so a Body must not outlive the response it was built from. In handle both are
  // locals of the same scope.
  const HttpsResponse& response_;
  std::ifstream file_;
  uint64_t size_ = 0;
};

// A test's hook; what it throws ends the test program.
void run_hook(const std::function<void()>& hook) noexcept { hook(); }

}  // namespace

// One context shared by every connection. It is freed only when the server object itself goes
// away, after every worker has been joined.
struct HttpsServer::Tls {
  SSL_CTX* ctx = nullptr;
  ~Tls() { SSL_CTX_free(ctx); }
};

HttpsResponse HttpsResponse::bytes(std::string body, bool ranges) {
  HttpsResponse r;
  r.body = std::move(body);
  r.ranges = ranges;
  return r;
}

HttpsResponse HttpsResponse::from_file(std::filesystem::path file, bool ranges) {
  HttpsResponse r;
  r.file = std::move(file);
  r.ranges = ranges;
  return r;
}

// Ranges are off, so a request with a Range header still gets this status in full rather than a
// 206.
HttpsResponse HttpsResponse::status_only(uint16_t status, std::string body) {
  HttpsResponse r;
  r.status = status;
  r.body = std::move(body);
  r.ranges = false;
  return r;
}

HttpsResponse HttpsResponse::redirect(std::string location, uint16_t status) {
  HttpsResponse r;
  r.status = status;
  r.ranges = false;
  r.headers.emplace_back("Location", std::move(location));
  return r;
}

HttpsServer::HttpsServer() : HttpsServer(HttpsServerOptions{}) {}

// A client closing early would otherwise raise SIGPIPE on the next write and end the test program.
HttpsServer::HttpsServer(HttpsServerOptions options) : tls_(std::make_unique<Tls>()) {
  // A write to a connection the client has closed must fail, not end the test program.
  ::signal(SIGPIPE, SIG_IGN);

  // The process id plus a random number keeps servers in parallel test processes, and several
  // servers in one process, out of each other's folders.
  std::random_device rd;
  dir_ = std::filesystem::temp_directory_path() /
         ("castwell-https-" + std::to_string(::getpid()) + "-" + std::to_string(rd()));
  std::filesystem::create_directories(dir_);
  ca_file_ = dir_ / "ca.pem";

  Key ca_key = make_key();
  Cert ca = make_cert(ca_key.get(), "castwell test CA", nullptr, ca_key.get(), true, {});
  std::string alt = "IP:127.0.0.1";
  for (const auto& host : options.host_names) alt += ",DNS:" + host;
  Key server_key = make_key();
  Cert server_cert = make_cert(server_key.get(), "castwell test server", ca.get(), ca_key.get(), false, alt);

  // The CA file is written before the server listens, so ca_file() can be used as soon as
  // construction returns.
  FILE* out = std::fopen(ca_file_.c_str(), "w");
  if (!out) throw std::runtime_error("test HTTPS server: cannot write the CA file");
  PEM_write_X509(out, ca.get());
  std::fclose(out);

  // The context takes its own references to the certificate, chain and key, so the local holders
  // may free theirs when the constructor ends. The authority goes in as a chain certificate, so
  // clients receive it during the handshake too.
  tls_->ctx = SSL_CTX_new(TLS_server_method());
  if (!tls_->ctx) tls_failure("context");
  SSL_CTX_set_min_proto_version(tls_->ctx, TLS1_2_VERSION);
  if (SSL_CTX_use_certificate(tls_->ctx, server_cert.get()) != 1) tls_failure("server certificate");
  if (SSL_CTX_add1_chain_cert(tls_->ctx, ca.get()) != 1) tls_failure("chain");
  if (SSL_CTX_use_PrivateKey(tls_->ctx, server_key.get()) != 1) tls_failure("server key");

  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) throw std::runtime_error("test HTTPS server: socket");
  int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system choose, and getsockname reads the chosen port back.
  addr.sin_port = 0;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 64) != 0)
    throw std::runtime_error("test HTTPS server: bind/listen");
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // The destructor writes a byte here to make accept_loop's poll return.
  if (::pipe2(wake_pipe_, O_CLOEXEC) != 0) throw std::runtime_error("test HTTPS server: pipe");

  // Started last, once every field that the loop reads has been set.
  acceptor_ = std::thread([this] { accept_loop(); });
}

HttpsServer::~HttpsServer() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    // shutdown, not close: blocked reads and writes in the workers return, while each worker still
    // owns its descriptor and closes it itself in finish.
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
  }
  // Wakes every wait_stall at once. Hooks that wait are not woken by this.
  stop_cv_.notify_all();
  char byte = 0;
  [[maybe_unused]] auto w = ::write(wake_pipe_[1], &byte, 1);
  // The acceptor is joined before workers_ is taken, so no thread can be added after the swap.
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mutex_);
    workers.swap(workers_);
  }
  for (auto& t : workers) t.join();
  ::close(listen_fd_);
  ::close(wake_pipe_[0]);
  ::close(wake_pipe_[1]);
  std::error_code ec;
  // The error code keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(dir_, ec);
}

std::string HttpsServer::url(std::string_view target) const {
  return "https://127.0.0.1:" + std::to_string(port_) + std::string(target);
}

std::string HttpsServer::url_for_host(std::string_view host, std::string_view target) const {
  return "https://" + std::string(host) + ":" + std::to_string(port_) + std::string(target);
}

void HttpsServer::serve(std::string path, HttpsResponse response) {
  serve_sequence(std::move(path), {std::move(response)});
}

// The counter is reset, so serving a path again starts at its first response. An empty list falls
// through to the folder.
void HttpsServer::serve_sequence(std::string path, std::vector<HttpsResponse> responses) {
  std::lock_guard lock(mutex_);
  served_count_[path] = 0;
  routes_[std::move(path)] = std::move(responses);
}

void HttpsServer::serve_folder(std::filesystem::path root) {
  std::lock_guard lock(mutex_);
  // The root is made canonical so that response_for can compare resolved candidate paths against
  // it.
  folder_ = std::filesystem::weakly_canonical(root);
}

std::vector<RecordedRequest> HttpsServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::vector<RecordedRequest> HttpsServer::requests_for(std::string_view path) const {
  std::lock_guard lock(mutex_);
  std::vector<RecordedRequest> out;
  for (const auto& r : requests_)
    if (std::string_view(r.target).substr(0, r.target.find('?')) == path) out.push_back(r);
  return out;
}

void HttpsServer::clear_requests() {
  std::lock_guard lock(mutex_);
  requests_.clear();
}

void HttpsServer::accept_loop() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_pipe_[0], POLLIN, 0}};
    // No timeout. An interrupted poll is retried, and any other error ends accepting silently.
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Once the wake pipe is readable, the loop stops even if a connection is waiting.
    if (fds[1].revents) return;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard lock(mutex_);
    // The check sits under the same lock as the destructor's shutdown loop, so no socket can be
    // registered after that loop and miss its shutdown.
    if (stopping_) {
      ::close(fd);
      return;
    }
    open_fds_.push_back(fd);
    workers_.emplace_back([this, fd] { handle(fd); });
  }
}

// The response is returned as a copy, so its hooks can run after the lock is released. With three
// responses, requests one to four get indices 0, 1, 2, 2.
std::optional<HttpsResponse> HttpsServer::response_for(const std::string& path) {
  std::lock_guard lock(mutex_);
  if (auto it = routes_.find(path); it != routes_.end() && !it->second.empty()) {
    size_t& n = served_count_[path];
    const size_t index = std::min(n, it->second.size() - 1);
    ++n;
    return it->second[index];
  }
  if (!folder_) return std::nullopt;
  // Percent-decode the path, then keep it inside the folder.
  std::string decoded;
  // "%2e%2e" decodes to "..", which the check below then catches. A '%' without two hex digits
  // after it stays as it is.
  for (size_t i = 0; i < path.size(); ++i) {
    if (path[i] == '%' && i + 2 < path.size() && std::isxdigit(static_cast<unsigned char>(path[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(path[i + 2]))) {
      decoded.push_back(static_cast<char>(std::stoi(path.substr(i + 1, 2), nullptr, 16)));
      i += 2;
    } else {
      decoded.push_back(path[i]);
    }
  }
  // relative_path drops the leading "/" so the join stays below the root. weakly_canonical
  // resolves ".." and links, so "/a/../../x" comes out outside the root and its relative path
  // begins with "..".
  const auto candidate = std::filesystem::weakly_canonical(*folder_ / std::filesystem::path(decoded).relative_path());
  const auto rel = candidate.lexically_relative(*folder_);
  if (rel.empty() || *rel.begin() == "..") return std::nullopt;
  std::error_code ec;
  // Folders, including the root itself for "/", are not regular files and so get 404.
  if (!std::filesystem::is_regular_file(candidate, ec)) return std::nullopt;
  HttpsResponse r = HttpsResponse::from_file(candidate);
  const auto ext = candidate.extension().string();
  const char* type = ext == ".json" ? "application/json"
                     : ext == ".html" ? "text/html; charset=utf-8"
                     : ext == ".js"   ? "text/javascript"
                     : ext == ".css"  ? "text/css"
                     : ext == ".png"  ? "image/png"
                     : ext == ".svg"  ? "image/svg+xml"
                                      : "application/octet-stream";
  r.headers.emplace_back("Content-Type", type);
  return r;
}

// Returns when the time is up or when the destructor sets stopping_, whichever comes first.
void HttpsServer::wait_stall(std::chrono::milliseconds stall) {
  std::unique_lock lock(mutex_);
  stop_cv_.wait_for(lock, stall, [this] { return stopping_; });
}

void HttpsServer::handle(int fd) {
  SSL* ssl = SSL_new(tls_->ctx);
  // The descriptor is removed and closed under the lock, so the destructor never shuts down a
  // number that has already been closed and reused. When ssl has been set to null, no close-notify
  // is sent.
  auto finish = [&] {
    if (ssl) {
      SSL_shutdown(ssl);
      SSL_free(ssl);
    }
    std::lock_guard lock(mutex_);
    open_fds_.erase(std::remove(open_fds_.begin(), open_fds_.end(), fd), open_fds_.end());
    ::close(fd);
  };
  try {
    if (!ssl) return finish();
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    SSL_set_fd(ssl, fd);
    // A failed handshake ends the connection before anything is recorded.
    if (SSL_accept(ssl) != 1) return finish();

    // The request head: everything up to the blank line.
    std::string head;
    char buf[4096];
    // Reads until the blank line. Bytes after it are ignored. The size check comes before each
    // append, so a head can pass 64 KiB by one read.
    while (head.find("\r\n\r\n") == std::string::npos) {
      const int n = SSL_read(ssl, buf, sizeof buf);
      if (n <= 0 || head.size() > 65536) return finish();
      head.append(buf, static_cast<size_t>(n));
    }
    RecordedRequest request;
    {
      size_t line_end = head.find("\r\n");
      const std::string line = head.substr(0, line_end);
      // Split at the first and last space: "GET /pkg.zip HTTP/1.1" gives method "GET" and target
      // "/pkg.zip". A line with a single space is dropped.
      const size_t sp1 = line.find(' '), sp2 = line.rfind(' ');
      if (sp1 == std::string::npos || sp2 <= sp1) return finish();
      request.method = line.substr(0, sp1);
      request.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
      size_t pos = line_end + 2;
      // Stops at the blank line. Lines without a colon are skipped, and a repeated header keeps
      // its last value.
      while (pos < head.size()) {
        const size_t end = head.find("\r\n", pos);
        if (end == std::string::npos || end == pos) break;
        const std::string header = head.substr(pos, end - pos);
        const size_t colon = header.find(':');
        if (colon != std::string::npos)
          request.headers[lower(header.substr(0, colon))] = trim(std::string_view(header).substr(colon + 1));
        pos = end + 2;
      }
      if (auto it = request.headers.find("range"); it != request.headers.end()) request.range = it->second;
    }
    {
      // Recorded before the lookup and the hooks, so a test sees the request even when it is
      // answered 404 or stalled.
      std::lock_guard lock(mutex_);
      requests_.push_back(request);
    }
    const std::string path = request.target.substr(0, request.target.find('?'));
    std::optional<HttpsResponse> found = response_for(path);
    HttpsResponse response = found ? std::move(*found) : HttpsResponse::status_only(404, "not found");
    // Runs inside the try, so an exception from it ends only this connection.
    if (response.before_answer) response.before_answer();

    // at_stall gets 0 because no body bytes have gone out. The connection then closes without an
    // answer.
    if (response.fault == HttpsFault::StallBeforeAnswer) {
      if (response.at_stall) response.at_stall(0);
      wait_stall(response.stall);
      return finish();
    }

    // At most 1 MiB per SSL_write call, looping on partial writes. It returns false once the
    // client is gone.
    auto send_all = [&](std::string_view data) {
      while (!data.empty()) {
        const int n = SSL_write(ssl, data.data(), static_cast<int>(std::min<size_t>(data.size(), 1 << 20)));
        if (n <= 0) return false;
        data.remove_prefix(static_cast<size_t>(n));
      }
      return true;
    };

    Body body(response);
    uint16_t status = response.status;
    uint64_t begin = 0, end = body.size();  // the byte range of the body to send, end exclusive
    std::string extra;
    // A file body that could not be opened is answered 404 with an empty body.
    if (!body.ok()) status = 404;
    // Once the status is 416, the range block below is skipped.
    if (response.fault == HttpsFault::RefuseRanges && request.range) {
      status = 416;
      end = 0;
      extra += "Content-Range: bytes */" + std::to_string(body.size()) + "\r\n";
    }
    // For a 1000-byte body: "bytes=100-" gives 206 "bytes 100-999/1000"; "bytes=100-5000" clamps
    // last to 999; "bytes=1000-" gives 416. "bytes=-500", "bytes=500-100" and text that is not a
    // number leave the full 200.
    if (status == 200 && response.ranges) {
      extra += "Accept-Ranges: bytes\r\n";
      if (request.range && request.range->rfind("bytes=", 0) == 0) {
        const std::string spec = request.range->substr(6);
        const size_t dash = spec.find('-');
        // For an empty body last is 0, and any valid first is at least the size, so the answer is
        // 416.
        uint64_t first = 0, last = body.size() ? body.size() - 1 : 0;
        bool valid = dash != std::string::npos && dash > 0;
        try {
          if (valid) first = std::stoull(spec.substr(0, dash));
          if (valid && dash + 1 < spec.size()) last = std::min<uint64_t>(std::stoull(spec.substr(dash + 1)), last);
        } catch (...) {
          valid = false;
        }
        if (valid && first >= body.size()) {
          status = 416;
          begin = end = 0;
          extra += "Content-Range: bytes */" + std::to_string(body.size()) + "\r\n";
        } else if (valid && first <= last) {
          status = 206;
          begin = first;
          end = last + 1;
          extra += "Content-Range: bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" +
                   std::to_string(body.size()) + "\r\n";
        }
      }
    }
    const std::string status_line = "HTTP/1.1 " + std::to_string(status) + " " + reason(status) + "\r\n";
    const bool chunked = response.fault == HttpsFault::EndlessChunked;
    // A non-empty body is required, because an empty one would never advance the loop's count.
    const bool endless = (response.fault == HttpsFault::Endless || chunked) && !response.body.empty();
    std::string answer;
    // Chunked for EndlessChunked, the test's coding as given, otherwise the length of the chosen
    // range. Endless sends no length, so only the close ends its body.
    if (chunked) answer += "Transfer-Encoding: chunked\r\n";
    else if (response.transfer_coding) answer += "Transfer-Encoding: " + *response.transfer_coding + "\r\n";
    else if (!endless) answer += "Content-Length: " + std::to_string(end - begin) + "\r\n";
    answer += "Connection: close\r\n" + extra;
    for (const auto& [name, value] : response.headers) answer += name + ": " + value + "\r\n";
    answer += "\r\n";
    // finish() takes the lock itself: the server's state is read under it, and finish() called after.
    const auto stopping = [&] {
      std::lock_guard lock(mutex_);
      return stopping_;
    };
    // A head that trickles: header lines or interim answers, each followed by a pause, before the rest of it.
    const bool trickle_lines = response.fault == HttpsFault::TrickleHeaders;
    const bool trickle_interim = response.fault == HttpsFault::TrickleInterim;
    // TrickleHeaders sends the status line first, then the X-Trickle lines, then the rest of the
    // head. TrickleInterim sends whole "100 Continue" answers, then the full head.
    if (trickle_lines && !send_all(status_line)) return finish();
    for (uint64_t i = 0; (trickle_lines || trickle_interim) && i < response.fault_after; ++i) {
      const std::string piece = trickle_lines ? "X-Trickle-" + std::to_string(i) + ": waiting\r\n"
                                              : std::string("HTTP/1.1 100 Continue\r\n\r\n");
      if (!send_all(piece)) return finish();
      wait_stall(response.stall);
      if (stopping()) return finish();
    }
    // HEAD gets the head only, with the Content-Length that the body would have had.
    if (!send_all(trickle_lines ? answer : status_line + answer) || request.method == "HEAD") return finish();
    // Without end for any client that stops reading in time; a client that never stops gets 64 MiB, so that it
    // cannot fill the test machine's disk.
    char chunk_size[32];
    // The chunk size is written in hex: a 10-byte body gives "a\r\n".
    std::snprintf(chunk_size, sizeof chunk_size, "%zx\r\n", response.body.size());
    // Stops after 64 MiB (67108864 bytes): a 1 MiB body goes out 64 times. It also stops earlier
    // when a write fails or the server stops.
    for (uint64_t sent = 0; endless && sent < (64u << 20); sent += response.body.size()) {
      if (chunked && !send_all(chunk_size)) return finish();
      if (!send_all(response.body) || (chunked && !send_all("\r\n"))) return finish();
      if (stopping()) return finish();
    }
    // No zero-length last chunk is sent, so a chunked reader sees the body end without its
    // terminator.
    if (endless) return finish();

    const bool faulty = response.fault == HttpsFault::DropMidBody || response.fault == HttpsFault::StallMidBody;
    // For a 206 from byte 100 with fault_after 50, bytes 100 to 149 go out before the fault.
    const uint64_t stop_at = faulty ? std::min(end, begin + response.fault_after) : end;
    const bool trickle = response.fault == HttpsFault::Trickle && response.fault_after > 0;
    // Pieces are 64 KiB, or fault_after bytes for Trickle (capped at 64 KiB). Trickle with
    // fault_after 0 sends like an ordinary answer.
    const uint64_t piece_size = trickle ? std::min<uint64_t>(response.fault_after, 65536) : 65536;
    std::string scratch;
    for (uint64_t offset = begin; offset < stop_at;) {
      const std::string_view piece =
          body.read(offset, static_cast<size_t>(std::min<uint64_t>(piece_size, stop_at - offset)), scratch);
      if (piece.empty() || !send_all(piece)) return finish();
      offset += piece.size();
      // Only between pieces, never after the last one. at_stall gets the bytes sent since begin. A
      // between_pieces hook replaces the pause, and an exception from it ends the program.
      if (trickle && offset < stop_at) {
        if (response.at_stall) response.at_stall(offset - begin);
        if (response.between_pieces) {
          run_hook(response.between_pieces);
        } else {
          wait_stall(response.stall);
        }
        std::lock_guard lock(mutex_);
        if (stopping_) break;
      }
    }
    // The stall comes after the cut-off bytes have been written. The connection then closes with a
    // normal close-notify.
    if (response.fault == HttpsFault::StallMidBody) {
      if (response.at_stall) response.at_stall(stop_at - begin);
      wait_stall(response.stall);
    }
    // Freeing ssl without SSL_shutdown means finish only closes the socket.
    if (response.fault == HttpsFault::DropMidBody) {
      // Close without the TLS close-notify, as a broken connection would.
      SSL_free(ssl);
      ssl = nullptr;
    }
    finish();
    // Outside the catch below, which would end the connection a second time.
    if (response.fault == HttpsFault::None && response.after_answer) run_hook(response.after_answer);
    return;
  } catch (...) {
    // Also reached when before_answer or at_stall throws; the connection is closed there.
    finish();
  }
}

}  // namespace castwell::test_support
