// Reading a large catalog: parse_catalog_str straight into records, against nlohmann::json::parse and simdjson's
// DOM parser on the same bytes (both build a document tree only). Prints each throughput and the ratios.
//
//   build/default/bench/bench_catalog_json [--benchmark_repetitions=5]

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "castwell/core/catalog_json.hpp"

#ifdef CASTWELL_HAVE_SIMDJSON
#include <simdjson.h>
#endif

namespace {

using namespace castwell::core;

// A catalog of 10,000 items of about 1 KB each (compact form), with Chinese text, escapes, every field, and a
// latest release in every other item.
const std::string& generated_catalog() {
  // Built once, on the first call, by a static lambda, so every benchmark and the reporter read
  // the same bytes and the cost of building them stays outside the timed loops.
  static const std::string text = [] {
    Catalog c;
    c.schema_version = 1;
    for (int i = 0; i < 50; ++i)
      c.preview_urls["preview_" + std::to_string(i)] = "https://downloads.vorn.example/previews/" + std::to_string(i);
    for (int i = 0; i < 10'000; ++i) {
      const std::string n = std::to_string(i);
      CatalogItem item;
      item.id = "vorn-plugin-" + n;
      item.name = "Vorn 插件 " + n + " \"高级版\"";
      // Every fifth item (i = 0, 5, 10, ...) is a zip asset; the others are zip-directory
      // plug-ins.
      item.kind = i % 5 == 0 ? PackageKind::Asset : PackageKind::Plugin;
      item.format = i % 5 == 0 ? PackageFormat::ZipAsset : PackageFormat::ZipDirectory;
      item.host = static_cast<PluginHost>(i % 3);
      // The version varies with i: i = 20 gives "1." + 20 % 17 + "." + 20 % 9, which is "1.3.2".
      item.version = "1." + std::to_string(i % 17) + "." + std::to_string(i % 9);
      item.min_photoshop_year = 2025;
      item.max_photoshop_year = 2027;
      item.min_sketchup_year = 2021;
      item.min_3dsmax_year = 2024;
      item.download_url = "https://downloads.vorn.example/castwell/packages/" + item.id + "/" + item.version + ".zip";
      // A digest of 64 copies of one hex digit, picked by i % 16: i = 10 gives 64 'a' characters.
      item.sha256 = std::string(64, "0123456789abcdef"[i % 16]);
      // The size grows by 7919 per item: i = 2 gives 1,015,838.
      item.size_bytes = 1'000'000ull + static_cast<uint64_t>(i) * 7919;
      item.install_name = "VornPlugin" + n;
      item.legacy_install_name = "OldVorn" + n;
      item.description = "这是一个用于演示目录读取速度的插件描述，包含中文、ASCII 文本和转义字符：\\ / \t。";
      item.preview_url = "https://downloads.vorn.example/previews/" + item.id + ".png";
      item.latest_manifest_url = "https://downloads.vorn.example/castwell/" + item.id + "/installer.json";
      // Only even i get a latest release, built from the item's own fields, so half of the 10,000
      // items carry one.
      if (i % 2 == 0)
        item.latest_release = LatestRelease{*item.latest_manifest_url, item.version, item.download_url,
                                          item.preview_url, item.sha256, item.size_bytes};
      c.items.push_back(std::move(item));
    }
    return serialize_catalog(c);
  }();
  return text;
}

void BM_ParseCatalogStr(benchmark::State& state) {
  const std::string& text = generated_catalog();
  for (auto _ : state) {
    auto catalog = parse_catalog_str(text);
    // Checked on every pass, so that a reader that fails early cannot report a high throughput.
    if (!catalog || catalog->items.size() != 10'000) state.SkipWithError("catalog did not read");
    benchmark::DoNotOptimize(catalog);
  }
  // Counts the whole document once per iteration; the console table turns this into bytes per
  // second.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseCatalogStr)->Unit(benchmark::kMillisecond);

void BM_NlohmannParse(benchmark::State& state) {
  const std::string& text = generated_catalog();
  for (auto _ : state) {
    // No callback and no exceptions: a parse error yields a discarded value, which the next line
    // checks.
    auto doc = nlohmann::json::parse(text, nullptr, false);
    if (doc.is_discarded()) state.SkipWithError("nlohmann did not parse");
    benchmark::DoNotOptimize(doc);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_NlohmannParse)->Unit(benchmark::kMillisecond);

#ifdef CASTWELL_HAVE_SIMDJSON
void BM_SimdjsonDomParse(benchmark::State& state) {
  const std::string& text = generated_catalog();
  simdjson::dom::parser parser;
  // The padded copy and the parser are made once, outside the loop, so the copying is not timed
  // and the parser's buffers are reused across iterations.
  const simdjson::padded_string padded(text);
  for (auto _ : state) {
    simdjson::dom::element doc;
    if (parser.parse(padded).get(doc) != simdjson::SUCCESS) state.SkipWithError("simdjson did not parse");
    benchmark::DoNotOptimize(doc);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_SimdjsonDomParse)->Unit(benchmark::kMillisecond);
#endif

// Prints the usual table, then the throughput of each run and the ratios against our reader.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    // One time per benchmark: the run itself, or with repetitions the median (reported after the single runs).
    for (const Run& run : runs) {
      if (run.error_occurred || run.iterations == 0) continue;
      // With repetitions, only the median aggregate is kept. It arrives after the single runs and
      // overwrites their entry under the same function name.
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name != "median") continue;
      // The adjusted time is in the run's unit, milliseconds here, so 250 ms is stored as 0.25 s.
      seconds_[run.run_name.function_name] = run.GetAdjustedRealTime() / 1e3;
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    // Throughput is megabytes over seconds: a 10.5 MB document read in 0.25 s prints 42.0 MB/s.
    const double mb = static_cast<double>(generated_catalog().size()) / 1e6;
    std::printf("\ncatalog document: %.2f MB, 10000 items\n", mb);
    for (const auto& [name, s] : seconds_) std::printf("%-24s %8.1f MB/s\n", name.c_str(), mb / s);
    const auto ours = seconds_.find("BM_ParseCatalogStr");
    // If our reader's run was filtered out or failed, no ratios are printed.
    if (ours == seconds_.end()) return;
    for (const auto& [name, s] : seconds_)
      if (name != ours->first) std::printf("parse_catalog_str vs %-20s %.2fx\n", name.c_str(), s / ours->second);
  }

 private:
  // Keyed by benchmark function name, so the summary prints in name order.
  std::map<std::string, double> seconds_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  // This reporter replaces the default console one, so its Finalize prints the summary after all
  // runs.
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
