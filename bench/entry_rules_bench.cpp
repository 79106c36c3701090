// open_buy / open_sell against an empty function of the same signature and
// the obvious short-circuit if-chains, all called out of line through a
// pointer over the same pre-filled inputs.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "bench/baselines.h"
#include "rules/entry_rules.h"

namespace {

using kestrune_bench::empty_rule;
using kestrune_bench::EntryArgs;
using kestrune_bench::short_circuit_buy;
using kestrune_bench::short_circuit_sell;

using Rule = int32_t (*)(double, double, int32_t, int32_t, double, double,
                         int32_t, double, int32_t);

const std::vector<EntryArgs>& inputs() {
  static const std::vector<EntryArgs> v = kestrune_bench::entry_inputs(4096);
  return v;
}

void run(benchmark::State& state, Rule rule) {
  benchmark::DoNotOptimize(rule);
  const std::vector<EntryArgs>& in = inputs();
  size_t i = 0;
  for (auto _ : state) {
    const EntryArgs& a = in[i++ & (in.size() - 1)];
    int32_t r = rule(a.pa, a.pb, a.ms, a.ga, a.s, a.lv, a.d, a.u, a.gb);
    benchmark::DoNotOptimize(r);
  }
}

void BM_empty(benchmark::State& s) { run(s, empty_rule); }
void BM_open_buy(benchmark::State& s) { run(s, open_buy); }
void BM_open_sell(benchmark::State& s) { run(s, open_sell); }
void BM_short_circuit_buy(benchmark::State& s) { run(s, short_circuit_buy); }
void BM_short_circuit_sell(benchmark::State& s) { run(s, short_circuit_sell); }

BENCHMARK(BM_empty);
BENCHMARK(BM_open_buy);
BENCHMARK(BM_open_sell);
BENCHMARK(BM_short_circuit_buy);
BENCHMARK(BM_short_circuit_sell);

}  // namespace

BENCHMARK_MAIN();
