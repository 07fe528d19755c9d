// Resident memory of catalogs without end: the peak of fetching one catalog that never ends (refused once it passes
// the 16 MiB bound of a catalog document), and of four at once on four threads, against the same fetch of a small
// catalog. Prints each peak and what it costs beyond the small catalog's.
//
//   bench_catalog_memory [PIECE_BYTES]   (default 16000)
//
// The endless catalog is sent PIECE_BYTES at a time, each piece a TLS record of its own: how a growing body buffer
// meets the bound depends on the size of the pieces it grows by. The server runs as a process of its own
// (castwell_https_serve), and each fetch runs in a child process, so that the peak resident memory reported is that
// of the fetch alone.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.hpp"
#include "castwell/core/http.hpp"
#include "castwell/core/remote.hpp"
#include "castwell/core/remote_documents.hpp"

namespace fs = std::filesystem;
using castwell::bench::ChildRun;

namespace {

// Fetches the catalog at `url` on `threads` threads at once; exit status 0 when every fetch ended as expected: the
// small catalog read, the endless one refused as longer than its bound.
ChildRun fetch_catalogs(const std::string& url, const fs::path& ca, int threads, bool endless) {
  return castwell::bench::run_in_child([&] {
    castwell::core::HttpRuntime runtime;
    const castwell::core::HttpSettings http{.trust = castwell::core::HttpTrust{ca, {}}, .clock = {}};
    std::vector<int> results(static_cast<size_t>(threads), 1);
    std::vector<std::thread> running;
    for (int i = 0; i < threads; ++i) {
      running.emplace_back([&, i] {
        auto source = castwell::core::remote_source(url, http, std::chrono::seconds(60));
        if (!source) return;
        auto catalog = castwell::core::fetch_catalog(*source);
        const castwell::core::HttpError* http = catalog ? nullptr : catalog.error().http();
        const bool refused = http && http->kind == castwell::core::HttpError::Kind::TooLarge;
        results[static_cast<size_t>(i)] = (endless ? refused : catalog.has_value()) ? 0 : 1;
        if (results[static_cast<size_t>(i)] != 0 && !catalog)
          std::fprintf(stderr, "fetch_catalog: %s\n", castwell::core::to_string(catalog.error()).c_str());
      });
    }
    for (auto& t : running) t.join();
    for (int r : results)
      if (r != 0) return 1;
    return 0;
  });
}

}  // namespace

int main(int argc, char** argv) {
  const size_t piece = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 16000;
  if (piece < 64) castwell::bench::die("a piece holds 64 bytes at least");
  const fs::path dir = fs::temp_directory_path() / ("castwell-catalog-memory-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir / "site");
  std::ofstream(dir / "site/small.json") << R"({"schema_version":1,"items":[]})";
  // Served again and again: a catalog's opening and white space.
  const std::string opening = R"({"schema_version":1,"items":[)";
  std::ofstream(dir / "site/endless.json") << opening << std::string(piece - opening.size(), ' ');

  auto server = std::make_unique<castwell::bench::HttpsServeProcess>(
      CASTWELL_HTTPS_SERVE, dir / "site", std::vector<std::string>{"--endless=/endless.json"});
  const fs::path ca = server->ca_file();

  const ChildRun small = fetch_catalogs(server->url("small.json"), ca, 1, false);
  const ChildRun small4 = fetch_catalogs(server->url("small.json"), ca, 4, false);
  const ChildRun one = fetch_catalogs(server->url("endless.json"), ca, 1, true);
  const ChildRun four = fetch_catalogs(server->url("endless.json"), ca, 4, true);

  server.reset();
  fs::remove_all(dir);
  if (small.status != 0 || small4.status != 0 || one.status != 0 || four.status != 0) {
    std::fprintf(stderr, "a fetch failed: small %d, small x4 %d, endless %d, endless x4 %d\n", small.status,
                 small4.status, one.status, four.status);
    return 1;
  }
  const auto mib = [](long kib) { return kib / 1024.0; };
  std::printf("bound of a catalog document: %.0f MiB\n", castwell::core::kMaxCatalogDocumentBytes / 1048576.0);
  std::printf("one small catalog:        peak %6.1f MiB\n", mib(small.peak_kib));
  std::printf("one endless catalog:      peak %6.1f MiB  (%.1f MiB beyond the small one)\n", mib(one.peak_kib),
              mib(one.peak_kib - small.peak_kib));
  std::printf("four small catalogs:      peak %6.1f MiB\n", mib(small4.peak_kib));
  std::printf("four endless at once:     peak %6.1f MiB  (%.1f MiB beyond four small ones)\n", mib(four.peak_kib),
              mib(four.peak_kib - small4.peak_kib));
  return 0;
}
