// Start-up on a silent network: the time bootstrap (the page's first command, whose answer ends its "检测中" wait)
// takes when the download host accepts every connection and never sends a byte. The host is a listener on
// 127.0.0.1 in this process that takes each connection and holds it open until the run ends, so every request of
// bootstrap (the built-in release's installer manifest, the three online plug-in catalogs and the materials catalog)
// waits for its own time limit. Each round is a forced refresh with an empty data folder, as the page's first
// start makes; the host detections answer at once with nothing, so the time is the network's alone. Prints each
// round's time, the connections the host took and the payload's source text.
//
//   bench_silent_host [rounds]
//   default: 2
//
// Not run by the tests or CI.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.hpp"
#include "castwell/app/catalog_commands.hpp"

namespace fs = std::filesystem;
using namespace castwell;
using bench::Clock;
using bench::die;

namespace {

// Accepts every connection and keeps it open, unanswered, until the process ends.
class SilentHost {
 public:
  SilentHost() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd_, 64) != 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
      die("cannot listen on 127.0.0.1");
    port_ = ntohs(address.sin_port);
    std::thread([this] {
      for (int connection; (connection = ::accept(fd_, nullptr, nullptr)) >= 0;) {
        std::lock_guard lock(mutex_);
        held_.push_back(connection);
      }
    }).detach();
  }

  unsigned port() const { return port_; }
  std::size_t taken() {
    std::lock_guard lock(mutex_);
    return held_.size();
  }

 private:
  int fd_ = -1;
  unsigned port_ = 0;
  std::mutex mutex_;
  std::vector<int> held_;
};

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 2;
  if (rounds < 1) die("usage: bench_silent_host [rounds >= 1]");
  SilentHost host;
  char folder_template[] = "/tmp/castwell-bench-silent-XXXXXX";
  if (::mkdtemp(folder_template) == nullptr) die("cannot make a temporary folder");
  const fs::path data = folder_template;

  app::BootstrapEnvironment env;
  env.data_dir = [data] { return desktop::ShellResult<fs::path>(data); };
  env.download_host = "127.0.0.1:" + std::to_string(host.port());
  env.detect = [](core::PluginHost) { return core::Result<core::InstallationList>(core::InstallationList{}); };

  std::printf("silent download host 127.0.0.1:%u\n", host.port());
  for (int round = 1; round <= rounds; ++round) {
    fs::remove_all(data / "catalog");
    const std::size_t before = host.taken();
    const auto started = Clock::now();
    auto payload = app::bootstrap(env, true);
    const double seconds = bench::seconds_since(started);
    if (!payload) die("bootstrap failed: " + core::to_string(payload.error()));
    std::printf("round %d: bootstrap answered after %.2f s, %zu connections held; source: %s\n", round, seconds,
                host.taken() - before, payload->source.c_str());
  }
  fs::remove_all(data);
  return 0;
}
