// The whole road of one install, from the page's start_install call to the `completed` event the page receives,
// for a large asset package served over loopback HTTPS, against two command-line roads over the same package from
// the same server in the same run: the plain one, `curl -s -o`, then `sha256sum`, then `unzip -q`; and the durable
// one, which like ours is done only once what it wrote is on the storage device: `curl -s -o`, then
// `openssl dgst -sha256`, then `unzip -q`, then `sync -f` on the folder it unpacked into.
//
//   bench_start_install [cache folder] [files] [package MB] [rounds]
//   defaults:  /tmp/castwell-bench-start-install  5000  500  3
//
// Our road runs in a child process of its own, so that its peak resident memory (the child's VmHWM) is that of the
// road alone: a shell core with the program's dispatcher and one page listener, the start_install call, the worker
// thread with the download (the SHA-256 of the finished download) and the install (the package's size and SHA-256
// again, the unpacking into a staging folder, the renames) and the state store's rows, and every progress event
// delivered to the listener on the calling thread, as the window's main loop does. The package (mixed file sizes,
// text-like content deflated and incompressible content stored) is made once in the cache folder and kept for
// later runs of the same shape. Not run by the tests or CI.

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_support.hpp"
#include "castwell/app/dispatch.hpp"
#include "castwell/app/network_settings.hpp"
#include "castwell/core/catalog_json.hpp"
#include "castwell/core/http.hpp"
#include "castwell/core/sha256.hpp"
#include "castwell/desktop/fake_shell.hpp"
#include "castwell/desktop/shell_core.hpp"

namespace fs = std::filesystem;
using namespace castwell;
using bench::ChildRun;
using bench::Clock;

namespace {

// ---- the package

// 5,000 files of mixed sizes as an asset pack holds them: many small files (a few KB to 32 KB), fewer medium ones
// (to 256 KB) and a tenth large ones (to 2 MB); about 60% are text-like (scene, material and index files), the rest
// incompressible (images, audio). The sizes are scaled so that the archive comes out near `package_bytes`.
std::vector<bench::GeneratedEntry> package_entries(int files, uint64_t package_bytes) {
  std::vector<bench::GeneratedEntry> entries;
  uint64_t x = 0x2545F4914F6CDD1Dull;
  auto next = [&x] {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    return x;
  };
  auto log_uniform = [&](double low, double high) {
    const double t = static_cast<double>(next() % 1000000) / 1000000.0;
    return low * std::pow(high / low, t);
  };
  double estimate = 0;
  for (int i = 0; i < files; ++i) {
    const uint64_t pick = next() % 100;
    const double size = pick < 55 ? log_uniform(1e3, 32e3) : pick < 90 ? log_uniform(32e3, 256e3)
                                                                       : log_uniform(256e3, 2e6);
    const bool text = next() % 10 < 6;
    const char* folder = text ? "scenes" : "textures";
    const char* extension = text ? ".obj" : ".jpg";
    entries.push_back({"BenchAssets/" + std::string(folder) + "/set" + std::to_string(i / 100) + "/item" +
                           std::to_string(i) + extension,
                       text, static_cast<uint64_t>(i), static_cast<size_t>(size)});
    estimate += text ? size * 0.3 : size;  // deflate keeps about 30% of the text-like content
  }
  const double scale = static_cast<double>(package_bytes) / estimate;
  for (auto& entry : entries)
    entry.size = std::max<size_t>(1, static_cast<size_t>(static_cast<double>(entry.size) * scale));
  return entries;
}

// ---- our road

// What the page sees: the shell core's transport, delivering on the thread that runs `run_until_final`.
class BenchPage : public desktop::detail::Transport {
 public:
  void wake() override {
    std::lock_guard lock(mutex_);
    pending_ = true;
    changed_.notify_one();
  }
  void deliver_event(std::int64_t, std::string_view, std::int64_t, std::string_view payload) override {
    ++delivered;
    const bool downloading = payload.find("\"status\":\"downloading\"") != std::string_view::npos;
    if (downloading) {
      if (!first_progress) first_progress = Clock::now();
      return;
    }
    if (payload.find("\"status\":\"installing\"") != std::string_view::npos) installing = Clock::now();
    if (payload.find("\"status\":\"completed\"") != std::string_view::npos ||
        payload.find("\"status\":\"failed\"") != std::string_view::npos) {
      final_at = Clock::now();
      final_payload = std::string(payload);
    }
  }
  void exit(int) override {}
  void restart() override {}
  void observe_emit(const desktop::QueuedEvent&) override { sent.fetch_add(1, std::memory_order_relaxed); }

  // The main loop: waits to be woken, delivers every queued event, until the final event has been delivered.
  bool run_until_final(desktop::detail::ShellCore& core, std::chrono::seconds limit) {
    const auto deadline = Clock::now() + limit;
    while (!final_at) {
      {
        std::unique_lock lock(mutex_);
        if (!changed_.wait_until(lock, deadline, [this] { return pending_; })) return false;
        pending_ = false;
      }
      core.drain_events();
    }
    return true;
  }

  std::atomic<uint64_t> sent{0};
  uint64_t delivered = 0;
  std::optional<Clock::time_point> first_progress, installing, final_at;
  std::string final_payload;

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool pending_ = false;
};

// What the child reports to the parent through a pipe.
struct RoadReport {
  bool ok = false;
  double total = 0;           // the call to the final event's delivery
  double to_progress = 0;     // the call to the first progress event
  double to_installing = 0;   // the call to the installing event
  uint64_t events_sent = 0;
  uint64_t events_delivered = 0;
  uint64_t installed_files = 0;
  char message[512] = {};
};

int our_road(const std::string& item_json, const fs::path& data_home, const fs::path& ca, int report_fd) {
  RoadReport report;
  ::setenv("XDG_DATA_HOME", data_home.c_str(), 1);
  core::HttpRuntime runtime;
  desktop::Context context = desktop::fake_context();
  app::NetworkSettings network;
  network.http.trust = core::HttpTrust{ca, {}};
  context.program = std::move(network);

  BenchPage page;
  auto shell = std::make_shared<desktop::detail::ShellCore>(desktop::Builder().invoke_handler(app::dispatch_command),
                                                            std::move(context));
  shell->attach(&page);
  shell->handle_call("shell:event|listen",
                     desktop::CallArgs::json({{"event", "install-task-updated"}, {"handler", 1}}),
                     desktop::Responder("shell:event|listen", [](desktop::Reply) {}));

  desktop::Reply answer;
  const auto started = Clock::now();
  shell->handle_call("start_install", desktop::CallArgs::json({{"item", nlohmann::json::parse(item_json)}}),
                     desktop::Responder("start_install", [&answer](desktop::Reply reply) { answer = reply; }));
  bool finished = false;
  if (answer.ok) finished = page.run_until_final(*shell, std::chrono::minutes(10));
  auto at = [&](const std::optional<Clock::time_point>& t) {
    return t ? std::chrono::duration<double>(*t - started).count() : 0.0;
  };
  report.total = at(page.final_at);
  report.to_progress = at(page.first_progress);
  report.to_installing = at(page.installing);
  report.events_sent = page.sent.load();
  report.events_delivered = page.delivered;
  report.ok = finished && page.final_payload.find("\"status\":\"completed\"") != std::string::npos;
  const std::string message = !answer.ok ? "start_install: " + answer.json
                              : !finished ? std::string("no final event within the time limit")
                                          : page.final_payload;
  std::snprintf(report.message, sizeof report.message, "%s", message.c_str());
  shell->detach();

  if (report.ok) {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(data_home / "com.vorn.castwell/assets/BenchAssets", ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (it->is_regular_file()) ++report.installed_files;
    }
  }
  [[maybe_unused]] auto n = ::write(report_fd, &report, sizeof report);
  return report.ok ? 0 : 1;
}

struct Round {
  ChildRun ours;
  RoadReport report;
  ChildRun curl, sum, unzip;                                    // the plain road
  ChildRun durable_curl, durable_sum, durable_unzip, durable_sync;  // the durable road
  double theirs() const { return curl.seconds + sum.seconds + unzip.seconds; }
  double durable() const {
    return durable_curl.seconds + durable_sum.seconds + durable_unzip.seconds + durable_sync.seconds;
  }
  bool theirs_ok() const {
    for (const ChildRun* run : {&curl, &sum, &unzip, &durable_curl, &durable_sum, &durable_unzip, &durable_sync})
      if (run->status != 0) return false;
    return true;
  }
};

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path cache = argc > 1 ? argv[1] : "/tmp/castwell-bench-start-install";
  const int files = argc > 2 ? std::atoi(argv[2]) : 5000;
  const uint64_t package_mb = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 500;
  const int rounds = argc > 4 ? std::max(1, std::atoi(argv[4])) : 3;

  const std::string name = "assets-" + std::to_string(files) + "-" + std::to_string(package_mb) + "mb.zip";
  const fs::path site = cache / "site";
  const fs::path package = site / name;
  fs::create_directories(site);
  if (!fs::exists(package)) {
    std::printf("making %s ...\n", package.c_str());
    bench::write_generated_zip(package, cache / "sources", package_entries(files, package_mb * 1000000));
  }
  const uint64_t size = fs::file_size(package);
  const std::string digest = *core::sha256_file(package);

  bench::HttpsServeProcess server(CASTWELL_HTTPS_SERVE, site);
  core::CatalogItem item;
  item.id = "bench-assets";
  item.name = "Bench assets";
  item.kind = core::PackageKind::Asset;
  item.format = core::PackageFormat::ZipAsset;
  item.version = "1.0.0";
  item.download_url = server.url(name);
  item.sha256 = digest;
  item.size_bytes = size;
  item.install_name = "BenchAssets";
  std::string item_json;
  core::serialize_catalog_item(item, item_json);

  const fs::path work = cache / "run";
  const fs::path data_home = work / "data";
  const fs::path cli = work / "cli";
  std::printf("package: %d files, %.1f MB, asset zip over loopback HTTPS; load average %s\n", files,
              static_cast<double>(size) / 1e6, bench::load_average().c_str());

  std::vector<Round> done;
  for (int r = 0; r < rounds; ++r) {
    Round round;
    auto run_ours = [&] {
      fs::remove_all(data_home);
      ::sync();  // the other side's writes are not left for this side to flush
      int report_pipe[2];
      if (::pipe(report_pipe) != 0) std::exit(1);
      round.ours = bench::run_in_child(
          [&] { return our_road(item_json, data_home, server.ca_file(), report_pipe[1]); });
      ::close(report_pipe[1]);
      if (::read(report_pipe[0], &round.report, sizeof round.report) != sizeof round.report) round.report = {};
      ::close(report_pipe[0]);
      fs::remove_all(data_home);
    };
    auto run_theirs = [&] {
      fs::remove_all(cli);
      fs::create_directories(cli);
      ::sync();
      const std::string zip = (cli / "package.zip").string();
      round.curl = bench::run_command({"curl", "-s", "--cacert", server.ca_file().string(), "-o", zip, server.url(name)});
      round.sum = bench::run_command({"sha256sum", zip}, true);
      round.unzip = bench::run_command({"unzip", "-q", zip, "-d", (cli / "out").string()});
      fs::remove_all(cli);
    };
    auto run_durable = [&] {
      fs::remove_all(cli);
      fs::create_directories(cli);
      ::sync();
      const std::string zip = (cli / "package.zip").string();
      const std::string out = (cli / "out").string();
      round.durable_curl =
          bench::run_command({"curl", "-s", "--cacert", server.ca_file().string(), "-o", zip, server.url(name)});
      round.durable_sum = bench::run_command({"openssl", "dgst", "-sha256", zip}, true);
      round.durable_unzip = bench::run_command({"unzip", "-q", zip, "-d", out});
      round.durable_sync = bench::run_command({"sync", "-f", out});
      fs::remove_all(cli);
    };
    // Rotate which road goes first, so none always meets a warmer or a busier machine.
    const std::function<void()> roads[] = {run_ours, run_theirs, run_durable};
    for (int k = 0; k < 3; ++k) roads[(r + k) % 3]();
    if (!round.report.ok || round.ours.status != 0) {
      std::fprintf(stderr, "our road failed: %s\n", round.report.message);
      return 1;
    }
    if (!round.theirs_ok()) {
      std::fprintf(stderr,
                   "a command-line road failed: curl %d, sha256sum %d, unzip %d; durable: curl %d, openssl %d, "
                   "unzip %d, sync %d\n",
                   round.curl.status, round.sum.status, round.unzip.status, round.durable_curl.status,
                   round.durable_sum.status, round.durable_unzip.status, round.durable_sync.status);
      return 1;
    }
    if (round.report.installed_files != static_cast<uint64_t>(files)) {
      std::fprintf(stderr, "installed %llu files of %d\n",
                   static_cast<unsigned long long>(round.report.installed_files), files);
      return 1;
    }
    const RoadReport& rep = round.report;
    std::printf(
        "round %d: ours %.3f s (first progress %.3f, installing %.3f, completed %.3f; %llu events sent, %llu "
        "delivered; peak %.1f MiB) | curl %.3f + sha256sum %.3f + unzip %.3f = %.3f s, ratio %.2f | durable: curl "
        "%.3f + openssl %.3f + unzip %.3f + sync -f %.3f = %.3f s, ratio %.2f\n",
        r + 1, rep.total, rep.to_progress, rep.to_installing, rep.total,
        static_cast<unsigned long long>(rep.events_sent), static_cast<unsigned long long>(rep.events_delivered),
        round.ours.peak_kib / 1024.0, round.curl.seconds, round.sum.seconds, round.unzip.seconds, round.theirs(),
        rep.total / round.theirs(), round.durable_curl.seconds, round.durable_sum.seconds,
        round.durable_unzip.seconds, round.durable_sync.seconds, round.durable(), rep.total / round.durable());
    done.push_back(round);
  }

  std::vector<double> ours, theirs, durable, peaks;
  for (const Round& round : done) {
    ours.push_back(round.report.total);
    theirs.push_back(round.theirs());
    durable.push_back(round.durable());
    peaks.push_back(round.ours.peak_kib / 1024.0);
  }
  const Round& last = done.back();
  std::printf("median of %d: ours %.3f s, command line %.3f s, ratio ours / command line %.2f (target at most 0.70)\n",
              rounds, median(ours), median(theirs), median(ours) / median(theirs));
  std::printf("median of %d: ours %.3f s, durable command line %.3f s, ratio ours / durable command line %.2f (target "
              "at most 0.35)\n",
              rounds, median(ours), median(durable), median(ours) / median(durable));
  std::printf("events sent per install: %llu; our peak resident memory (VmHWM of the child running only our road): "
              "%.1f MiB max; curl %.1f MiB, unzip %.1f MiB\n",
              static_cast<unsigned long long>(last.report.events_sent),
              *std::max_element(peaks.begin(), peaks.end()), last.curl.peak_kib / 1024.0,
              last.unzip.peak_kib / 1024.0);
  std::printf("load average at the end: %s\n", bench::load_average().c_str());
  fs::remove_all(work);
  return 0;
}
