// trade_time against the same predicate written on gmtime_r (the obvious
// way) and an empty function of the same signature, all called out of line
// through a pointer over the same pre-filled inputs: random 32-bit times, and
// times that all fall inside the window.
//
// tools/bench.sh runs this beside the other benchmarks and counts each
// function's instructions per call with bench/callgrind_per_call.py.
#include <benchmark/benchmark.h>
#include <time.h>

#include <cstdint>
#include <vector>

#include "bench/baselines.h"
#include "rules/trading_window.h"

namespace {

using Predicate = int32_t (*)(uint32_t);
using kestrune_bench::empty_predicate;

// The window and blackout days on top of the C library's UTC breakdown.
__attribute__((noinline)) int32_t gmtime_trade_time(uint32_t utc_time) {
  const time_t t = static_cast<time_t>(utc_time);
  struct tm tm;
  gmtime_r(&t, &tm);
  return kestrune_bench::window_on(tm);
}

constexpr size_t INPUTS = 4096;  // a power of two

const std::vector<uint32_t>& random_set() {
  static const std::vector<uint32_t> v = kestrune_bench::random_times(INPUTS);
  return v;
}

const std::vector<uint32_t>& in_window_set() {
  static const std::vector<uint32_t> v =
      kestrune_bench::in_window_times(INPUTS, gmtime_trade_time);
  return v;
}

void run(benchmark::State& state, Predicate fn, const std::vector<uint32_t>& in) {
  benchmark::DoNotOptimize(fn);
  size_t i = 0;
  for (auto _ : state) {
    int32_t r = fn(in[i++ & (INPUTS - 1)]);
    benchmark::DoNotOptimize(r);
  }
}

void BM_empty(benchmark::State& s, const std::vector<uint32_t>& (*in)()) {
  run(s, empty_predicate, in());
}
void BM_trade_time(benchmark::State& s, const std::vector<uint32_t>& (*in)()) {
  run(s, trade_time, in());
}
void BM_gmtime_r(benchmark::State& s, const std::vector<uint32_t>& (*in)()) {
  run(s, gmtime_trade_time, in());
}

BENCHMARK_CAPTURE(BM_empty, random, random_set);
BENCHMARK_CAPTURE(BM_trade_time, random, random_set);
BENCHMARK_CAPTURE(BM_gmtime_r, random, random_set);
BENCHMARK_CAPTURE(BM_empty, in_window, in_window_set);
BENCHMARK_CAPTURE(BM_trade_time, in_window, in_window_set);
BENCHMARK_CAPTURE(BM_gmtime_r, in_window, in_window_set);

}  // namespace

BENCHMARK_MAIN();
