// Serves a folder over HTTPS on 127.0.0.1 for tests that run whole programs (the real window, benchmarks).
//
//   castwell_https_serve ROOT [--paced=PATH | --endless=PATH]...
//
// Prints one line "PORT CA_FILE" once it listens (the CA file is removed when it stops), then serves the files
// under ROOT, ranges honoured, until it receives SIGTERM or SIGINT or its standard input reaches its end. Each
// --paced path (a file under ROOT, named from the root: "/big.zip") is sent in pieces of 64 KiB, each after the first
// only once the caller has let it go: a line on standard input holding a number N lets N more pieces go (of all the
// paced answers together), so that a client's progress stands still at a known point until the test moves it. Each
// --endless path is sent again and again without a stated length, until the client goes away (64 MiB at most).

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "castwell/testing/https_server.hpp"

namespace {

// The pieces of the paced answers that may go: let go by the lines on standard input, taken one by one by the
// connections' threads. Once the server stops, every piece may go.
class PieceGate {
 public:
  void let_go(long pieces) {
    std::lock_guard lock(mutex_);
    if (pieces > 0) free_ += pieces;
    changed_.notify_all();
  }
  void open_for_good() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  void take() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return open_ || free_ > 0; });
    if (!open_) --free_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  long free_ = 0;
  bool open_ = false;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s ROOT [--paced=PATH | --endless=PATH]...\n", argv[0]);
    return 2;
  }
  try {
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);  // before the server's threads start, so they inherit the mask

    // Made before the server, so that it outlives the connections that wait on it.
    static PieceGate gate;
    castwell::test_support::HttpsServer server;
    server.serve_folder(argv[1]);
    for (int i = 2; i < argc; ++i) {
      const std::string_view arg = argv[i];
      const bool paced = arg.starts_with("--paced=/");
      if (!paced && !arg.starts_with("--endless=/")) {
        std::fprintf(stderr, "castwell_https_serve: unknown argument %s\n", argv[i]);
        return 2;
      }
      const std::string path(arg.substr(arg.find('=') + 1));
      const std::filesystem::path file = std::filesystem::path(argv[1]) / path.substr(1);
      castwell::test_support::HttpsResponse response;
      if (paced) {
        response = castwell::test_support::HttpsResponse::from_file(file);
        response.fault = castwell::test_support::HttpsFault::Trickle;
        response.fault_after = 64 * 1024;
        response.between_pieces = [] { gate.take(); };
      } else {
        std::ifstream in(file, std::ios::binary);
        response = castwell::test_support::HttpsResponse::bytes(
            std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()), false);
        response.fault = castwell::test_support::HttpsFault::Endless;
      }
      server.serve(path, std::move(response));
    }
    std::printf("%u %s\n", static_cast<unsigned>(server.port()), server.ca_file().c_str());
    std::fflush(stdout);

    // Wait for a stop signal, or for the parent to close our standard input.
    int sfd_pipe[2];
    if (::pipe(sfd_pipe) != 0) return 1;
    std::thread([&stop, w = sfd_pipe[1]] {
      int sig = 0;
      sigwait(&stop, &sig);
      char b = 0;
      [[maybe_unused]] auto n = ::write(w, &b, 1);
    }).detach();
    std::string line;
    for (;;) {
      pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {sfd_pipe[0], POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) continue;
      if (fds[1].revents) break;
      if (fds[0].revents) {
        char buf[256];
        const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
        if (n <= 0) break;
        for (const char c : std::string_view(buf, static_cast<size_t>(n))) {
          if (c != '\n') {
            line += c;
            continue;
          }
          gate.let_go(std::strtol(line.c_str(), nullptr, 10));
          line.clear();
        }
      }
    }
    // The connections still waiting for a piece finish before the server stops.
    gate.open_for_good();
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "castwell_https_serve: %s\n", e.what());
    return 1;
  }
}
