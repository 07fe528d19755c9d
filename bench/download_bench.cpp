// Download and verify a large package from the loopback HTTPS server: download_package against the curl
// command-line tool followed by sha256sum, in the same run. Prints the wall-time ratio and each side's peak memory.
//
//   bench_download [SIZE_MIB]   (default 1024)
//
// The server runs as a process of its own (castwell_https_serve), and each side runs in a child process, so that
// the peak resident memory reported for each side is that side's alone.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "castwell/core/download.hpp"
#include "castwell/core/http.hpp"
#include "castwell/core/sha256.hpp"

namespace fs = std::filesystem;
using castwell::bench::ChildRun;

namespace {

ChildRun run_download(const std::string& url, const fs::path& ca, const fs::path& dest, const std::string& digest,
                      uint64_t size) {
  return castwell::bench::run_in_child([&] {
    castwell::core::HttpRuntime runtime;
    auto client = castwell::core::http_client({.trust = castwell::core::HttpTrust{ca, {}}, .clock = {}});
    if (!client) return 2;
    auto outcome = castwell::core::download_package(
        *client, castwell::core::new_download_request(url, dest, digest, size), [](uint64_t, uint64_t) {});
    if (!outcome) {
      std::fprintf(stderr, "download_package: %s\n", castwell::core::to_string(outcome.error()).c_str());
      return 1;
    }
    return 0;
  });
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

  auto server = std::make_unique<castwell::bench::HttpsServeProcess>(CASTWELL_HTTPS_SERVE, dir / "site");
  const std::string url = server->url("package.zip");
  const fs::path ca = server->ca_file();

  const ChildRun ours = run_download(url, ca, dir / "ours.zip", digest, size);
  const ChildRun curl =
      castwell::bench::run_command({"curl", "-s", "--cacert", ca.string(), "-o", (dir / "curl.zip").string(), url});
  const ChildRun sum = castwell::bench::run_command({"sha256sum", (dir / "curl.zip").string()});

  server.reset();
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
