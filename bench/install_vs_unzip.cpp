// Installs a large zip asset package with install_package and unpacks the same archive with `unzip -q`, each into
// an empty folder, in one run, and prints the times and their ratios: install / unzip, and install / (unzip, then
// `sync -f` of its folder), since an install returns only once its files are on the storage device. The install
// includes what it must do beyond unpacking: the second size and SHA-256 check of the package, the write check, the
// syncs and the renames.
//
//   bench_install_vs_unzip [work folder] [files] [bytes per file] [rounds]
//   defaults:  /tmp/castwell-bench-install  5000  100000  3
//   the install phase's shapes of record: 5000 files of 8192 bytes, and of 81920
//
// The archive is made once in the work folder (deflate, level 6) and kept for later runs of the same shape.
// Not run by the tests or CI.

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "bench_support.hpp"
#include "castwell/core/install.hpp"
#include "castwell/core/sha256.hpp"

namespace fs = std::filesystem;
using namespace castwell::core;

namespace {

void make_archive(const fs::path& archive, const fs::path& scratch, int files, size_t bytes) {
  std::vector<castwell::bench::GeneratedEntry> entries;
  for (int i = 0; i < files; ++i) {
    entries.push_back({"pack/dir" + std::to_string(i / 100) + "/file" + std::to_string(i) + ".dat", true,
                       static_cast<uint64_t>(i), bytes});
  }
  castwell::bench::write_generated_zip(archive, scratch, entries);
}

// The seconds of `unzip -q` into an empty folder, and of the `sync -f` of that folder after it.
std::pair<double, double> run_unzip(const fs::path& archive, const fs::path& out) {
  fs::remove_all(out);
  fs::create_directories(out);
  ::sync();  // what an earlier step left is not this one's to write
  const auto run = castwell::bench::run_command({"unzip", "-q", archive.string(), "-d", out.string()});
  const auto synced = castwell::bench::run_command({"sync", "-f", out.string()});
  if (run.status != 0 || synced.status != 0) {
    std::fprintf(stderr, "unzip or sync failed\n");
    std::exit(1);
  }
  return {run.seconds, synced.seconds};
}

double run_install(const InstallRequest& request) {
  fs::remove_all(request.target_dir);
  ::sync();
  const auto start = castwell::bench::Clock::now();
  auto installed = install_package(request);
  const double took = castwell::bench::seconds_since(start);
  if (!installed) {
    std::fprintf(stderr, "install failed: %s\n", to_string(installed.error()).c_str());
    std::exit(1);
  }
  return took;
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path work = argc > 1 ? argv[1] : "/tmp/castwell-bench-install";
  const int files = argc > 2 ? std::atoi(argv[2]) : 5000;
  const size_t bytes = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 100000;
  const int rounds = argc > 4 ? std::atoi(argv[4]) : 3;
  fs::create_directories(work);
  const fs::path archive = work / ("package-" + std::to_string(files) + "x" + std::to_string(bytes) + ".zip");
  if (!fs::exists(archive)) {
    std::printf("making %s ...\n", archive.c_str());
    make_archive(archive, work / "sources", files, bytes);
  }

  InstallRequest request;
  request.item.id = "bench-assets";
  request.item.name = "Bench assets";
  request.item.kind = PackageKind::Asset;
  request.item.format = PackageFormat::ZipAsset;
  request.item.version = "1.0.0";
  request.item.download_url = "https://dl.vorn.test/bench.zip";
  request.item.install_name = "BenchAssets";
  request.item.size_bytes = fs::file_size(archive);
  request.item.sha256 = *sha256_file(archive);
  request.archive_path = archive;
  request.target_dir = work / "install-target";

  std::printf("archive: %d files, %.1f MB unpacked, %.1f MB packed\n", files,
              static_cast<double>(files) * static_cast<double>(bytes) / 1e6,
              static_cast<double>(request.item.size_bytes) / 1e6);
  double best_unzip = 1e9, best_durable_unzip = 1e9, best_install = 1e9;
  for (int round = 0; round < rounds; ++round) {
    const auto [u, synced] = run_unzip(archive, work / "unzip-out");
    const double i = run_install(request);
    std::printf("round %d: unzip -q %.3f s (then sync -f %.3f s), install_package %.3f s\n", round + 1, u, synced, i);
    best_unzip = std::min(best_unzip, u);
    best_durable_unzip = std::min(best_durable_unzip, u + synced);
    best_install = std::min(best_install, i);
  }
  std::printf("best: unzip -q %.3f s, unzip -q + sync -f %.3f s, install_package %.3f s, ratio install/unzip %.2f, "
              "install/(unzip + sync) %.2f\n",
              best_unzip, best_durable_unzip, best_install, best_install / best_unzip,
              best_install / best_durable_unzip);
  fs::remove_all(work / "unzip-out");
  fs::remove_all(request.target_dir);
  return 0;
}
