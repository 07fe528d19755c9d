// How to make a freshly unpacked package durable: writes N files of one size into folders of 100 on 4 threads, as
// the unpacking threads do, then makes them durable by each strategy, and prints the median time of each, writes
// and syncs together:
//   none        no sync (what the page cache alone costs)
//   per-file    fdatasync of each file on its writing thread as it is closed, then each folder
//   wait-4      write-back started as each file is closed, then the 4 writing threads wait for their own files
//   ours        write-back started as each file is closed, then os::sync_all (the waits spread over many threads)
//   syncfs      one syncfs of the file system at the end
// With a dirty size, that many MiB of another program's writes are left in the page cache of the same file system
// before each run: syncfs waits for them too, the per-file strategies do not.
//
//   bench_sync_strategies [folder] [files] [bytes per file] [rounds] [dirty MiB]
//   defaults:  /tmp/castwell-bench-sync  5000  8192  5  0
//
// Not run by the tests or CI.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.hpp"
#include "castwell/os/fs.hpp"

namespace fs = std::filesystem;
using namespace castwell;

namespace {

enum class Strategy { None, PerFile, Wait4, Ours, Syncfs };
constexpr const char* kNames[] = {"none", "per-file", "wait-4", "ours", "syncfs"};
constexpr unsigned kWriters = 4;

// Leaves `mib` MiB of another file's writes in the page cache.
void dirty(const fs::path& file, int mib) {
  if (mib <= 0) return;
  const std::string block(1 << 20, 'd');
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) bench::die("cannot write " + file.string());
  for (int i = 0; i < mib; ++i)
    if (::write(fd, block.data(), block.size()) != static_cast<ssize_t>(block.size())) bench::die("write failed");
  ::close(fd);
}

double run(Strategy strategy, const fs::path& root, int files, size_t size) {
  const std::string data = bench::text_like_content(7, size);
  std::vector<fs::path> folders{root};
  for (int d = 0; d < (files + 99) / 100; ++d) folders.push_back(root / ("dir" + std::to_string(d)));
  auto path_of = [&](size_t i) { return folders[1 + i / 100] / ("file" + std::to_string(i)); };
  const auto started = bench::Clock::now();
  for (size_t d = 1; d < folders.size(); ++d) fs::create_directory(folders[d]);
  std::atomic<size_t> next{0};
  auto write_share = [&] {
    std::vector<size_t> mine;
    for (size_t i; (i = next.fetch_add(1)) < static_cast<size_t>(files);) {
      auto file = os::open_write(path_of(i));
      if (!file || !file->write_all(data.data(), data.size())) bench::die("cannot write a file");
      if (strategy == Strategy::PerFile && !file->sync()) bench::die("sync failed");
      if (strategy == Strategy::Wait4 || strategy == Strategy::Ours) file->start_writeback();
      (void)file->close();
      mine.push_back(i);
    }
    if (strategy == Strategy::Wait4)
      for (size_t i : mine)
        if (!os::sync_file(path_of(i))) bench::die("sync failed");
  };
  std::vector<std::thread> writers;
  for (unsigned t = 0; t < kWriters; ++t) writers.emplace_back(write_share);
  for (auto& writer : writers) writer.join();
  if (strategy == Strategy::PerFile || strategy == Strategy::Wait4) {
    for (const fs::path& folder : folders)
      if (!os::sync_folder(folder)) bench::die("sync failed");
  } else if (strategy == Strategy::Ours) {
    const size_t count = static_cast<size_t>(files) + folders.size();
    std::vector<fs::path> paths;
    for (size_t i = 0; i < static_cast<size_t>(files); ++i) paths.push_back(path_of(i));
    if (!os::sync_all(count, [&](size_t i) {
          return i < paths.size() ? os::SyncTarget{paths[i].native(), {}, false}
                                  : os::SyncTarget{folders[i - paths.size()].native(), {}, true};
        }))
      bench::die("sync failed");
  } else if (strategy == Strategy::Syncfs) {
    const int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0 || ::syncfs(fd) != 0) bench::die("syncfs failed");
    ::close(fd);
  }
  return bench::seconds_since(started);
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path work = argc > 1 ? argv[1] : "/tmp/castwell-bench-sync";
  const int files = argc > 2 ? std::atoi(argv[2]) : 5000;
  const size_t size = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 8192;
  const int rounds = argc > 4 ? std::max(1, std::atoi(argv[4])) : 5;
  const int dirty_mib = argc > 5 ? std::atoi(argv[5]) : 0;
  std::printf("%d files of %zu bytes on %u threads, %d rounds, %d MiB of another program's writes left dirty; load "
              "average %s\n",
              files, size, kWriters, rounds, dirty_mib, bench::load_average().c_str());
  std::vector<std::vector<double>> times(std::size(kNames));
  for (int r = 0; r < rounds; ++r) {
    for (size_t s = 0; s < std::size(kNames); ++s) {
      const fs::path root = work / "tree";
      fs::remove_all(work);
      fs::create_directories(root);
      ::sync();
      dirty(work / "other-program.bin", dirty_mib);
      times[s].push_back(run(static_cast<Strategy>(s), root, files, size));
    }
  }
  for (size_t s = 0; s < std::size(kNames); ++s) {
    std::sort(times[s].begin(), times[s].end());
    std::printf("%-9s median %.3f s (min %.3f, max %.3f)\n", kNames[s], times[s][times[s].size() / 2],
                times[s].front(), times[s].back());
  }
  fs::remove_all(work);
  return 0;
}
