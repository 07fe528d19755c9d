// Installs a large zip asset package with install_package and unpacks the same archive with `unzip -q`, each into
// an empty folder, in one run, and prints the times and their ratio (install / unzip). The install includes what it
// must do beyond unpacking: the second size and SHA-256 check of the package, the write check and the renames.
//
//   bench_install_vs_unzip [work folder] [files] [bytes per file] [rounds]
//   defaults:  /tmp/castwell-bench-install  5000  100000  3
//
// The archive is made once in the work folder (deflate, level 6) and kept for later runs of the same shape.
// Not run by the tests or CI.

#include <spawn.h>
#include <sys/wait.h>
#include <zip.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "castwell/core/install.hpp"
#include "castwell/core/sha256.hpp"

extern char** environ;

namespace fs = std::filesystem;
using namespace castwell::core;

namespace {

// Text-like content that deflate shrinks to roughly a third, as source files and scene data do.
std::string make_content(uint64_t seed, size_t size) {
  static const char* words[] = {"vertex", "normal", "material", "texture", "0.125", "1.0", "-3.75", "scene",
                                "camera", "light", "render", "mesh", "uv", "index", "panorama", "{", "}", "=",
                                "true", "false", "name", "path", "width", "height"};
  std::string out;
  out.reserve(size + 16);
  uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  while (out.size() < size) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    out += words[x % (sizeof words / sizeof *words)];
    out += (x >> 20) % 9 == 0 ? '\n' : ' ';
    if ((x >> 8) % 5 == 0) out += std::to_string((x >> 24) % 100000);
  }
  out.resize(size);
  return out;
}

void make_archive(const fs::path& archive, const fs::path& sources, int files, size_t bytes) {
  fs::remove_all(sources);
  int code = 0;
  zip_t* zip = zip_open(archive.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
  if (!zip) {
    std::fprintf(stderr, "cannot create %s\n", archive.c_str());
    std::exit(1);
  }
  for (int i = 0; i < files; ++i) {
    const std::string name = "pack/dir" + std::to_string(i / 100) + "/file" + std::to_string(i) + ".dat";
    const fs::path source = sources / name;
    fs::create_directories(source.parent_path());
    std::ofstream(source, std::ios::binary) << make_content(static_cast<uint64_t>(i), bytes);
    zip_source_t* src = zip_source_file(zip, source.c_str(), 0, -1);
    const zip_int64_t index = zip_file_add(zip, name.c_str(), src, ZIP_FL_ENC_UTF_8);
    zip_set_file_compression(zip, static_cast<zip_uint64_t>(index), ZIP_CM_DEFLATE, 6);
  }
  if (zip_close(zip) != 0) {
    std::fprintf(stderr, "cannot write %s\n", archive.c_str());
    std::exit(1);
  }
  fs::remove_all(sources);
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double run_unzip(const fs::path& archive, const fs::path& out) {
  fs::remove_all(out);
  fs::create_directories(out);
  const std::string a = archive.string(), o = out.string();
  char* argv[] = {const_cast<char*>("unzip"), const_cast<char*>("-q"), const_cast<char*>(a.c_str()),
                  const_cast<char*>("-d"), const_cast<char*>(o.c_str()), nullptr};
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  if (posix_spawnp(&pid, "unzip", nullptr, nullptr, argv, environ) != 0) {
    std::fprintf(stderr, "cannot start unzip\n");
    std::exit(1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  const double took = seconds_since(start);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "unzip failed\n");
    std::exit(1);
  }
  return took;
}

double run_install(const InstallRequest& request) {
  fs::remove_all(request.target_dir);
  const auto start = std::chrono::steady_clock::now();
  auto installed = install_package(request);
  const double took = seconds_since(start);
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
  double best_unzip = 1e9, best_install = 1e9;
  for (int round = 0; round < rounds; ++round) {
    const double u = run_unzip(archive, work / "unzip-out");
    const double i = run_install(request);
    std::printf("round %d: unzip -q %.3f s, install_package %.3f s\n", round + 1, u, i);
    best_unzip = std::min(best_unzip, u);
    best_install = std::min(best_install, i);
  }
  std::printf("best: unzip -q %.3f s, install_package %.3f s, ratio install/unzip %.2f\n", best_unzip, best_install,
              best_install / best_unzip);
  fs::remove_all(work / "unzip-out");
  fs::remove_all(request.target_dir);
  return 0;
}
