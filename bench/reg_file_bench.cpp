// Reading a wine registry file of a lived-in prefix (a real system.reg holds tens of thousands of keys and several
// megabytes). Every detection reads the prefix's registry files afresh, so this is what a detection costs up front.
// Run: build/default/bench/bench_reg_file

#include <benchmark/benchmark.h>

#include <string>

#include "castwell/os/reg_file.hpp"

namespace {

std::string synthetic_system_reg(int keys) {
  std::string text = "WINE REGISTRY Version 2\n;; All keys relative to \\\\Machine\n\n#arch=win64\n\n";
  for (int i = 0; i < keys; ++i) {
    const std::string n = std::to_string(i);
    text += "[Software\\\\Classes\\\\CLSID\\\\{" + n + "-0000-0000-C000-000000000046}\\\\InprocServer32] 1700000000\n";
    text += "#time=1da2b3c4d5e6f70\n";
    text += "@=\"C:\\\\windows\\\\system32\\\\component" + n + ".dll\"\n";
    text += "\"ThreadingModel\"=\"Both\"\n";
    text += "\"Data\"=hex:01,02,03,04,05,06,07,08,09,0a,0b,0c,0d,0e,0f,10,11,12,13,14,15,16,17,18,19,1a,\\\n";
    text += "  1b,1c,1d,1e,1f,20\n\n";
  }
  return text;
}

void ParseSystemReg(benchmark::State& state) {
  const std::string text = synthetic_system_reg(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto file = castwell::os::parse_reg_file(text);
    benchmark::DoNotOptimize(file);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(ParseSystemReg)->Arg(1000)->Arg(20000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
