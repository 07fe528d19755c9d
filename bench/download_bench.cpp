// Download and verify a large package from the loopback HTTPS server: download_package against the curl
// command-line tool followed by sha256sum, in the same run. Prints the wall-time ratio and each side's peak memory.
//
//   castwell_download_bench [SIZE_MIB]   (default 1024)
//
// The server runs as a process of its own (castwell_https_serve), and each side runs in a child process, so that
// the peak resident memory reported for each side is that side's alone.

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "castwell/core/download.hpp"
#include "castwell/core/http.hpp"
#include "castwell/core/sha256.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

struct Run {
  double seconds = 0;
  long peak_kib = 0;
  int status = 0;
};

// Waits for the child and reports its wall time (from `started`) and peak resident memory.
Run wait_child(pid_t pid, Clock::time_point started) {
  int status = 0;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  Run run;
  run.seconds = std::chrono::duration<double>(Clock::now() - started).count();
  run.peak_kib = usage.ru_maxrss;
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128;
  return run;
}

Run run_command(std::vector<std::string> args) {
  const auto started = Clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execvp(argv[0], argv.data());
    std::_Exit(127);
  }
  return wait_child(pid, started);
}

Run run_download(const std::string& url, const fs::path& ca, const fs::path& dest, const std::string& digest,
                 uint64_t size) {
  const auto started = Clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    castwell::core::HttpRuntime runtime;
    castwell::core::set_http_test_trust(castwell::core::HttpTestTrust{ca, {}});
    auto client = castwell::core::http_client();
    if (!client) std::_Exit(2);
    auto outcome = castwell::core::download_package(
        *client, castwell::core::new_download_request(url, dest, digest, size), [](uint64_t, uint64_t) {});
    if (!outcome) {
      std::fprintf(stderr, "download_package: %s\n", castwell::core::to_string(outcome.error()).c_str());
      std::_Exit(1);
    }
    std::_Exit(0);
  }
  return wait_child(pid, started);
}

}  // namespace

int main(int argc, char** argv) {
  const uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
  const uint64_t size = mib << 20;
  const fs::path dir = fs::temp_directory_path() / ("castwell-download-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir / "site");
  const fs::path package = dir / "site/package.zip";
  {
    std::mt19937_64 random(42);
    std::vector<uint64_t> block((1 << 20) / sizeof(uint64_t));
    std::ofstream out(package, std::ios::binary);
    for (uint64_t i = 0; i < mib; ++i) {
      for (auto& word : block) word = random();
      out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size() * 8));
    }
  }
  const std::string digest = castwell::core::sha256_file(package).value_or("");

  // The server, talking to us through a pipe: it prints "PORT CA_FILE" and stops when its input closes.
  int to_server[2], from_server[2];
  if (::pipe(to_server) != 0 || ::pipe(from_server) != 0) return 1;
  const pid_t server = ::fork();
  if (server == 0) {
    ::dup2(to_server[0], 0);
    ::dup2(from_server[1], 1);
    ::close(to_server[1]);
    ::close(from_server[0]);
    const std::string root = (dir / "site").string();
    ::execl(CASTWELL_HTTPS_SERVE, CASTWELL_HTTPS_SERVE, root.c_str(), static_cast<char*>(nullptr));
    std::_Exit(127);
  }
  ::close(to_server[0]);
  ::close(from_server[1]);
  char line[4096] = {};
  FILE* server_out = ::fdopen(from_server[0], "r");
  if (!server_out || !std::fgets(line, sizeof line, server_out)) return 1;
  unsigned port = 0;
  char ca[4000] = {};
  if (std::sscanf(line, "%u %3999s", &port, ca) != 2) return 1;
  const std::string url = "https://127.0.0.1:" + std::to_string(port) + "/package.zip";

  const Run ours = run_download(url, ca, dir / "ours.zip", digest, size);
  const Run curl = run_command({"curl", "-s", "--cacert", ca, "-o", (dir / "curl.zip").string(), url});
  const Run sum = run_command({"sha256sum", (dir / "curl.zip").string()});

  ::close(to_server[1]);
  ::waitpid(server, nullptr, 0);
  fs::remove_all(dir);

  if (ours.status != 0 || curl.status != 0 || sum.status != 0) {
    std::fprintf(stderr, "a side failed: download_package %d, curl %d, sha256sum %d\n", ours.status, curl.status,
                 sum.status);
    return 1;
  }
  const double theirs = curl.seconds + sum.seconds;
  std::printf("package: %llu MiB over loopback HTTPS\n", static_cast<unsigned long long>(mib));
  std::printf("download_package:  %.3f s  peak %.1f MiB\n", ours.seconds, ours.peak_kib / 1024.0);
  std::printf("curl:              %.3f s  peak %.1f MiB\n", curl.seconds, curl.peak_kib / 1024.0);
  std::printf("sha256sum:         %.3f s  peak %.1f MiB\n", sum.seconds, sum.peak_kib / 1024.0);
  std::printf("ratio download_package / (curl + sha256sum): %.2f\n", ours.seconds / theirs);
  return 0;
}
