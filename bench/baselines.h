// What the exports are timed against, shared by the native benchmarks and
// by dll-bench (the built DLL under Wine), so both compare with the same
// yardsticks over the same inputs: empty functions of the exports'
// signatures, the obvious implementations, and the pre-filled inputs.
#pragma once

#include <time.h>

#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

#include "module/kestrune.h"
#include "rules/entry_rules.h"

namespace kestrune_bench {

struct EntryArgs {
  double pa, pb;
  int32_t ms, ga;
  double s, lv;
  int32_t d;
  double u;
  int32_t gb;
};

__attribute__((noinline)) inline int32_t KESTRUNE_CALL empty_rule(double, double, int32_t,
                                                                  int32_t, double, double,
                                                                  int32_t, double, int32_t) {
  return 0;
}

// The obvious entry rules: the five tests as an if-chain that stops at the
// first failure.
__attribute__((noinline)) inline int32_t KESTRUNE_CALL short_circuit_buy(
    double pa, double pb, int32_t ms, int32_t ga, double s, double lv, int32_t d,
    double u, int32_t gb) {
  if (!(pa - pb < static_cast<double>(ms) * u)) return 0;
  if (ga == 0) return 0;
  if (!(s <= -kestrune::SIGNAL_THRESHOLD)) return 0;
  if (!(pb <= lv - u * static_cast<double>(d))) return 0;
  if (gb == 0) return 0;
  return 1;
}

__attribute__((noinline)) inline int32_t KESTRUNE_CALL short_circuit_sell(
    double pa, double pb, int32_t ms, int32_t ga, double s, double lv, int32_t d,
    double u, int32_t gb) {
  if (!(pa - pb < static_cast<double>(ms) * u)) return 0;
  if (ga == 0) return 0;
  if (!(s >= kestrune::SIGNAL_THRESHOLD)) return 0;
  if (!(pa >= lv - u * static_cast<double>(d))) return 0;
  if (gb == 0) return 0;
  return 1;
}

__attribute__((noinline)) inline int32_t KESTRUNE_CALL empty_predicate(uint32_t) {
  return 0;
}

__attribute__((noinline)) inline int32_t KESTRUNE_CALL empty_get_gmt_offset(uint32_t, int32_t,
                                                                            double*) {
  return 0;
}

// The window and blackout days on a UTC breakdown made by the C library
// (each program has its own gmtime).
inline int32_t window_on(const struct tm& tm) {
  const bool window = tm.tm_wday == 0 ? tm.tm_hour == 22 && tm.tm_min >= 30
                                      : tm.tm_hour == 22 && tm.tm_min < 25;
  const bool blackout = (tm.tm_mon == 9 && (tm.tm_mday == 17 || tm.tm_mday == 27)) ||
                        (tm.tm_mon == 10 && (tm.tm_mday == 1 || tm.tm_mday == 23));
  return window && !blackout;
}

// Varied cases: each test fails first in about equal shares, so short-circuit
// code would mispredict.
inline std::vector<EntryArgs> entry_inputs(std::size_t count) {
  std::mt19937 rng(7);
  std::vector<EntryArgs> out(count);
  std::uniform_real_distribution<double> price(1.2990, 1.3010), sig(-0.3, 0.3);
  std::uniform_int_distribution<int> coin(0, 7);
  for (EntryArgs& a : out)
    a = {price(rng), price(rng), coin(rng) ? 4 : 0, coin(rng) ? 1 : 0,
         sig(rng), 1.3005, coin(rng) - 3, 0.0001, coin(rng) ? 1 : 0};
  return out;
}

inline std::vector<uint32_t> random_times(std::size_t count) {
  std::mt19937 rng(3);
  std::vector<uint32_t> out(count);
  for (uint32_t& t : out) t = static_cast<uint32_t>(rng());
  return out;
}

// Random days between 1970 and 2105, at a random second of that day's window;
// days whose window is closed (by `in_window`, the obvious predicate) are
// drawn again.
template <typename Predicate>
std::vector<uint32_t> in_window_times(std::size_t count, Predicate in_window) {
  std::mt19937 rng(4);
  std::uniform_int_distribution<uint32_t> day(0, 49709), second(0, 1499);
  std::vector<uint32_t> out;
  while (out.size() < count) {
    const uint32_t d = day(rng);
    const bool sunday = (d + 4) % 7 == 0;
    const uint32_t t = d * 86400 + (sunday ? 81000 : 79200) + second(rng);
    if (in_window(t) == 1) out.push_back(t);
  }
  return out;
}

}  // namespace kestrune_bench
