// dll-bench: times every export of Kestrune.dll, loaded by name from the
// program's folder as a terminal loads it, beside an empty function of the
// same signature and the obvious way of doing the same work, all in one run:
//
//   open_buy, open_sell      the short-circuit if-chain
//   trade_time               the same tests on msvcrt's _gmtime64, over
//                            random times and times inside the window
//   GetGmtOffset, cache hit  one bare clock reading (GetSystemTimeAsFileTime)
//   GetGmtOffset, use_server 0   the same
//
// Every function is called out of line through a pointer over the same
// inputs; each figure is the fastest of ROUNDS rounds, a row's functions
// taking turns within each round. The program also checks that the DLL
// answers as the obvious implementations do on every input.
//
// A cache hit needs one answer from the time service first: run it with
// http_proxy pointing at a local server that answers POST /access/gmt.php
// with the current Unix seconds (tools/bench.sh does). Built for both
// bitnesses from this one source; not a test. By hand,
//   cd build/win32 && ./wine-run.sh dll-bench.exe
//
// Exit status: 0 done and in agreement; 1 some answers differ; 2 the DLL did
// not load or lacks an export; 3 the time service was not reached, so there
// was no cache hit to time.
#include <windows.h>

#include <time.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "bench/baselines.h"
#include "module/kestrune.h"

namespace {

// The exports' own types, from the header: the calling convention follows
// the bitness (stdcall on 32-bit Windows).
using EntryRule = decltype(&open_buy);
using Predicate = decltype(&trade_time);
using GmtFunction = decltype(&GetGmtOffset);

using kestrune_bench::empty_get_gmt_offset;
using kestrune_bench::empty_predicate;
using kestrune_bench::empty_rule;
using kestrune_bench::EntryArgs;
using kestrune_bench::short_circuit_buy;
using kestrune_bench::short_circuit_sell;

constexpr size_t INPUTS = 1 << 12;  // a power of two
// Calls per timing: a few milliseconds each, short enough that some rounds
// miss the machine's bursts of other work. The fastest round counts.
constexpr int CALLS = 1 << 18;
constexpr int GMT_CALLS = 1 << 16;  // a clock reading costs tens of ns
constexpr int ROUNDS = 15;
constexpr uint32_t HOUR = 3600;

// ---- the comparison functions, with the exports' signatures ----------------

// The window and blackout days on top of the C runtime's UTC breakdown.
__attribute__((noinline)) int32_t KESTRUNE_CALL gmtime_trade_time(uint32_t utc_time) {
  const __time64_t t = utc_time;
  const struct tm* tm = _gmtime64(&t);
  if (!tm) return -1;
  return kestrune_bench::window_on(*tm);
}

// One bare reading of the system clock, called through a pointer like the
// rest. Its arguments are ignored; the time's low word is the answer.
__attribute__((noinline)) int32_t KESTRUNE_CALL clock_reading(uint32_t, int32_t,
                                                              double*) {
  FILETIME ft;
  GetSystemTimeAsFileTime(&ft);
  return static_cast<int32_t>(ft.dwLowDateTime);
}

// ---- the clock -------------------------------------------------------------

uint32_t unix_seconds() {
  FILETIME ft;
  GetSystemTimeAsFileTime(&ft);
  const uint64_t ticks = (uint64_t{ft.dwHighDateTime} << 32) | ft.dwLowDateTime;
  return static_cast<uint32_t>(ticks / 10'000'000 - 11'644'473'600ULL);
}

// ---- timing ------------------------------------------------------------------

double ns_per_tick() {
  LARGE_INTEGER f;
  QueryPerformanceFrequency(&f);
  return 1e9 / static_cast<double>(f.QuadPart);
}

// Nanoseconds per call of call(fn, i) for i in [0, calls). The function
// pointer is made opaque, so every call goes out of line through it; the sum
// of the answers keeps every call.
template <typename Fn, typename Call>
double time_calls(int calls, Fn fn, Call call, int64_t& sink) {
  asm volatile("" : "+r"(fn));
  LARGE_INTEGER a, b;
  int64_t sum = 0;
  QueryPerformanceCounter(&a);
  for (int i = 0; i < calls; ++i) sum += call(fn, i & (INPUTS - 1));
  QueryPerformanceCounter(&b);
  sink += sum;
  return static_cast<double>(b.QuadPart - a.QuadPart) * ns_per_tick() / calls;
}

// The fastest of ROUNDS rounds for each of the row's three functions, which
// take turns within a round, each round starting with the next one.
template <typename Fn, typename Call>
void time_row(const char* name, int calls, Fn kestrune, Fn empty, Fn obvious,
              Call call, int64_t& sink) {
  const Fn fns[3] = {kestrune, empty, obvious};
  double best[3] = {1e30, 1e30, 1e30};
  for (int r = 0; r < ROUNDS; ++r)
    for (int k = 0; k < 3; ++k) {
      const int j = (r + k) % 3;
      best[j] = std::min(best[j], time_calls(calls, fns[j], call, sink));
    }
  std::printf("%-26s kestrune %8.2f ns  empty %8.2f ns  obvious %8.2f ns"
              "  /empty %6.3f  /obvious %6.3f\n",
              name, best[0], best[1], best[2], best[0] / best[1], best[0] / best[2]);
  std::fflush(stdout);
}

template <typename T>
T find(HMODULE dll, const char* name) {
  return reinterpret_cast<T>(reinterpret_cast<void*>(GetProcAddress(dll, name)));
}

}  // namespace

int main() {
  HMODULE dll = LoadLibraryA("Kestrune.dll");
  if (!dll) {
    std::fprintf(stderr, "dll-bench: cannot load Kestrune.dll (error %lu)\n",
                 static_cast<unsigned long>(GetLastError()));
    return 2;
  }
  const auto buy = find<EntryRule>(dll, "open_buy");
  const auto sell = find<EntryRule>(dll, "open_sell");
  const auto window = find<Predicate>(dll, "trade_time");
  const auto gmt = find<GmtFunction>(dll, "GetGmtOffset");
  if (!buy || !sell || !window || !gmt) {
    std::fprintf(stderr, "dll-bench: Kestrune.dll lacks an export\n");
    return 2;
  }
  std::printf("dll-bench: %d-bit Kestrune.dll; fastest of %d rounds of %d calls"
              " (%d for GetGmtOffset)\n",
              static_cast<int>(sizeof(void*) * 8), ROUNDS, CALLS, GMT_CALLS);

  int status = 0;
  int64_t sink = 0;
  auto report_differences = [&](const char* name, size_t differ, size_t of,
                                const char* obvious) {
    if (!differ) return;
    std::printf("%s: %zu of %zu answers differ from %s\n", name, differ, of, obvious);
    status = 1;
  };

  // The entry rules.
  const std::vector<EntryArgs> entry = kestrune_bench::entry_inputs(INPUTS);
  auto call_rule = [&entry](EntryRule fn, size_t i) {
    const EntryArgs& a = entry[i];
    return fn(a.pa, a.pb, a.ms, a.ga, a.s, a.lv, a.d, a.u, a.gb);
  };
  const struct {
    const char* name;
    EntryRule rule, obvious;
  } rules[] = {{"open_buy", buy, short_circuit_buy},
               {"open_sell", sell, short_circuit_sell}};
  for (const auto& r : rules) {
    size_t differ = 0;
    for (size_t i = 0; i < INPUTS; ++i) differ += call_rule(r.rule, i) != call_rule(r.obvious, i);
    report_differences(r.name, differ, INPUTS, "the if-chain's");
    time_row(r.name, CALLS, r.rule, empty_rule, r.obvious, call_rule, sink);
  }

  // The trading window.
  const struct {
    const char* name;
    std::vector<uint32_t> times;
  } sets[] = {{"trade_time/random", kestrune_bench::random_times(INPUTS)},
              {"trade_time/in_window",
               kestrune_bench::in_window_times(INPUTS, gmtime_trade_time)}};
  for (const auto& s : sets) {
    size_t differ = 0;
    for (uint32_t t : s.times) differ += window(t) != gmtime_trade_time(t);
    report_differences(s.name, differ, s.times.size(), "gmtime's");
    const std::vector<uint32_t>& times = s.times;
    time_row(s.name, CALLS, window, empty_predicate, gmtime_trade_time,
             [&times](Predicate fn, size_t i) { return fn(times[i]); }, sink);
  }

  // The GMT offset: a wall clock five hours ahead of GMT. The first call
  // asks the service and fills the cache; every later one within the hour is
  // a hit.
  const uint32_t wall = unix_seconds() + 5 * HOUR;
  double offset = 0.0;
  const int32_t first = gmt(wall, 1, &offset);
  std::printf("GetGmtOffset first call: %d, offset %.2f h\n", first, offset);
  auto call_gmt = [wall, &offset](int32_t use_server) {
    return [wall, &offset, use_server](GmtFunction fn, size_t) {
      return fn(wall, use_server, &offset);
    };
  };
  if (first == 1 && offset == 5.0) {
    time_row("GetGmtOffset/cache_hit", GMT_CALLS, gmt, empty_get_gmt_offset, clock_reading,
             call_gmt(1), sink);
    const int32_t again = gmt(wall, 1, &offset);
    if (again != 1 || offset != 5.0) {
      std::printf("GetGmtOffset/cache_hit: the last hit answered %d, offset %.2f h\n",
                  again, offset);
      status = 1;
    }
  } else {
    std::printf("GetGmtOffset/cache_hit: the time service was not reached"
                " (want 1 and 5.00 h): no cache hit to time\n");
    if (!status) status = 3;
  }
  time_row("GetGmtOffset/use_server_0", GMT_CALLS, gmt, empty_get_gmt_offset, clock_reading,
           call_gmt(0), sink);

  std::printf("(checksum %lld)\n", static_cast<long long>(sink));
  FreeLibrary(dll);
  return status;
}
