// Loads and unloads Kestrune.dll over and over, as a terminal does each time
// a script is attached, removed or recompiled, and checks that a cycle leaves
// nothing behind in the process:
//
//   dll_lifecycle [--dll PATH] [--mode clock|service] [--cycles N]
//                 [--warmup N] [--every N] [--memory-tolerance KIB]
//                 [--service-offset HOURS]
//
// One cycle: LoadLibrary, GetProcAddress of the four exports by their plain
// names, one call of each with known answers, FreeLibrary, and a check that
// the module is really gone (a DLL that pins itself would make every later
// load a no-op and hide its leaks). In "clock" mode GetGmtOffset uses the
// machine's clock only; in "service" mode it asks the time service, once per
// load since its cache dies with the module.
//
// After the warm-up cycles (which take out what the process makes once and
// keeps: stdio buffers, Wine's first-use set-ups) three figures are recorded
// every --every cycles and at the end:
//   handles      open process handles (GetProcessHandleCount, or probing
//                handle values where that answers 0, as under Wine 8);
//   private KiB  committed private memory, from a VirtualQuery walk;
//   next TLS     the index TlsAlloc gives next (taken and freed at once).
// Handles and the TLS index must not move at all; private memory must stay
// within --memory-tolerance of its first figure.
//
// Exit status: 0 when every answer was right and every figure stayed flat,
// 1 on a failure (load, export, answer, unload, or a figure that moved),
// 2 for bad arguments.
#include <windows.h>

#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#include "module/kestrune.h"
#include "tests/handle_probe.h"

namespace {

using EntryFn = int32_t(KESTRUNE_CALL*)(double, double, int32_t, int32_t, double,
                                        double, int32_t, double, int32_t);
using TradeTimeFn = int32_t(KESTRUNE_CALL*)(uint32_t);
using GmtOffsetFn = int32_t(KESTRUNE_CALL*)(uint32_t, int32_t, double*);

constexpr int32_t FROM_SERVICE = 1;
constexpr int32_t FROM_CLOCK = 4;
// The wall clock is taken to run 3 h ahead of UTC: the clock-only answer is
// then exactly 3.0, whole seconds spent in the call notwithstanding.
constexpr uint32_t WALL_AHEAD = 3 * 3600;

// Under Wine 8 this program holds about 20 handles after its warm-up, none
// above 0x60. Probing up to 0x1000 costs 6-130 ms, as busy as the machine
// is, so the figures are taken every --every cycles.
constexpr uintptr_t PROBE_FLOOR = 0x1000;

struct Options {
  const char* dll = "Kestrune.dll";
  bool service = false;
  long cycles = 1500;
  long warmup = 20;
  long every = 100;
  long memory_tolerance_kib = 256;
  bool check_service_offset = false;
  double service_offset = 0.0;
};

struct Figures {
  long handles = 0;
  long private_kib = 0;
  long next_tls = 0;  // -1: no index left
};

bool handles_by_count = false;  // GetProcessHandleCount works here
long loads = 0;                 // successful LoadLibrary calls

// Where the cycles are, for the last words of a process that dies in the
// DLL: a failed TlsAlloc in a static C runtime ends in abort().
volatile long current_cycle = 0;
const char* volatile current_step = "start";

// "cycle N: " or, for the warm-up's cycles (numbered -1, -2, ...),
// "warm-up cycle N: ".
void print_cycle(long cycle) {
  if (cycle < 0)
    std::printf("warm-up cycle %ld: ", -cycle);
  else
    std::printf("cycle %ld: ", cycle);
}

void say_where(const char* how) {
  print_cycle(current_cycle);
  std::printf("%s during %s\n", how, current_step);
  std::fflush(stdout);
}

void on_abort(int) { say_where("abort()"); }

LONG WINAPI on_crash(EXCEPTION_POINTERS* e) {
  char how[64];
  std::snprintf(how, sizeof how, "exception 0x%08lX",
                static_cast<unsigned long>(e->ExceptionRecord->ExceptionCode));
  say_where(how);
  return EXCEPTION_CONTINUE_SEARCH;
}

long handle_count() {
  if (handles_by_count) {
    DWORD count = 0;
    GetProcessHandleCount(GetCurrentProcess(), &count);
    return static_cast<long>(count);
  }
  return probed_handle_count(PROBE_FLOOR);
}

long private_kib() {
  SYSTEM_INFO si;
  GetSystemInfo(&si);
  uintptr_t address = reinterpret_cast<uintptr_t>(si.lpMinimumApplicationAddress);
  const uintptr_t top = reinterpret_cast<uintptr_t>(si.lpMaximumApplicationAddress);
  uint64_t bytes = 0;
  MEMORY_BASIC_INFORMATION mbi;
  while (address < top &&
         VirtualQuery(reinterpret_cast<void*>(address), &mbi, sizeof mbi) == sizeof mbi) {
    if (mbi.State == MEM_COMMIT && mbi.Type == MEM_PRIVATE) bytes += mbi.RegionSize;
    const uintptr_t next = reinterpret_cast<uintptr_t>(mbi.BaseAddress) + mbi.RegionSize;
    if (next <= address) break;
    address = next;
  }
  return static_cast<long>(bytes / 1024);
}

long next_tls_index() {
  const DWORD index = TlsAlloc();
  if (index == TLS_OUT_OF_INDEXES) return -1;
  TlsFree(index);
  return static_cast<long>(index);
}

Figures take_figures() {
  Figures f;
  f.handles = handle_count();
  f.private_kib = private_kib();
  f.next_tls = next_tls_index();
  return f;
}

const char* base_name(const char* path) {
  const char* name = path;
  for (const char* p = path; *p; ++p)
    if (*p == '\\' || *p == '/') name = p + 1;
  return name;
}

bool is_quarter_hour(double hours) {
  return std::isfinite(hours) && std::fabs(hours) <= 24.0 &&
         std::floor(hours * 4.0) == hours * 4.0;
}

// One load, four calls, one unload. Prints what went wrong and returns
// false on any fault.
bool run_cycle(const Options& o, long cycle) {
  current_cycle = cycle;
  current_step = "LoadLibrary";
  HMODULE dll = LoadLibraryA(o.dll);
  if (!dll) {
    const unsigned long error = GetLastError();
    print_cycle(cycle);
    std::printf("LoadLibrary(\"%s\") failed, GetLastError %lu\n", o.dll, error);
    return false;
  }
  ++loads;
  struct {
    const char* name;
    FARPROC fn;
  } exports[] = {{"open_buy", nullptr}, {"open_sell", nullptr},
                 {"trade_time", nullptr}, {"GetGmtOffset", nullptr}};
  current_step = "the calls";
  bool good = true;
  for (auto& e : exports) {
    e.fn = GetProcAddress(dll, e.name);
    if (!e.fn) {
      print_cycle(cycle);
      std::printf("no export %s\n", e.name);
      good = false;
    }
  }
  if (good) {
    // The worked example: a buy is allowed, a sell on the same figures not.
    const auto open_buy = reinterpret_cast<EntryFn>(reinterpret_cast<void*>(exports[0].fn));
    const auto open_sell = reinterpret_cast<EntryFn>(reinterpret_cast<void*>(exports[1].fn));
    const auto trade_time = reinterpret_cast<TradeTimeFn>(reinterpret_cast<void*>(exports[2].fn));
    const auto gmt_offset = reinterpret_cast<GmtOffsetFn>(reinterpret_cast<void*>(exports[3].fn));
    const int32_t buy = open_buy(1.3002, 1.3, 4, 1, -0.2, 1.3012, 10, 0.0001, 1);
    const int32_t sell = open_sell(1.3002, 1.3, 4, 1, -0.2, 1.3012, 10, 0.0001, 1);
    const int32_t window = trade_time(1704751800u);  // Monday 2024-01-08 22:10 UTC
    double offset = NAN;
    const uint32_t wall = static_cast<uint32_t>(std::time(nullptr)) + WALL_AHEAD;
    const int32_t source = gmt_offset(wall, o.service ? 1 : 0, &offset);
    if (buy != 1 || sell != 0 || window != 1) {
      print_cycle(cycle);
      std::printf("open_buy %ld (want 1), open_sell %ld (want 0), trade_time %ld (want 1)\n",
                  static_cast<long>(buy), static_cast<long>(sell), static_cast<long>(window));
      good = false;
    }
    bool offset_good;
    if (!o.service)
      offset_good = source == FROM_CLOCK && offset == WALL_AHEAD / 3600.0;
    else if (o.check_service_offset)
      offset_good = source == FROM_SERVICE && offset == o.service_offset;
    else
      offset_good = source == FROM_SERVICE && is_quarter_hour(offset);
    if (!offset_good) {
      print_cycle(cycle);
      std::printf("GetGmtOffset answered %ld with offset %.17g\n", static_cast<long>(source),
                  offset);
      good = false;
    }
  }
  current_step = "FreeLibrary";
  if (!FreeLibrary(dll)) {
    const unsigned long error = GetLastError();
    print_cycle(cycle);
    std::printf("FreeLibrary failed, GetLastError %lu\n", error);
    return false;
  }
  if (GetModuleHandleA(base_name(o.dll))) {
    print_cycle(cycle);
    std::printf("%s is still loaded after FreeLibrary\n", base_name(o.dll));
    return false;
  }
  current_step = "the figures";
  return good;
}

bool parse_long(const char* s, long low, long& out) {
  char* end = nullptr;
  const long v = std::strtol(s, &end, 10);
  if (end == s || *end || v < low) return false;
  out = v;
  return true;
}

bool parse_options(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    const char* name = argv[i];
    if (i + 1 >= argc) return false;
    const char* value = argv[++i];
    bool ok = true;
    if (!std::strcmp(name, "--dll")) {
      o.dll = value;
    } else if (!std::strcmp(name, "--mode")) {
      ok = !std::strcmp(value, "clock") || !std::strcmp(value, "service");
      o.service = !std::strcmp(value, "service");
    } else if (!std::strcmp(name, "--cycles")) {
      ok = parse_long(value, 1, o.cycles);
    } else if (!std::strcmp(name, "--warmup")) {
      ok = parse_long(value, 1, o.warmup);
    } else if (!std::strcmp(name, "--every")) {
      ok = parse_long(value, 1, o.every);
    } else if (!std::strcmp(name, "--memory-tolerance")) {
      ok = parse_long(value, 0, o.memory_tolerance_kib);
    } else if (!std::strcmp(name, "--service-offset")) {
      char* end = nullptr;
      o.service_offset = std::strtod(value, &end);
      ok = end != value && !*end;
      o.check_service_offset = true;
    } else {
      ok = false;
    }
    if (!ok) return false;
  }
  return true;
}

struct Sample {
  long cycle;
  Figures f;
};

// One verdict line for a figure that must not move (tolerance 0) or must not
// rise more than `tolerance` above its first value. True when it held.
bool verdict(const char* what, const char* unit, const std::vector<Sample>& samples,
             long Figures::*field, long tolerance) {
  const Sample& first = samples.front();
  const Sample& last = samples.back();
  const long base = first.f.*field;
  long low = base, high = base;
  const Sample* broke = nullptr;
  for (const Sample& s : samples) {
    const long v = s.f.*field;
    if (v < low) low = v;
    if (v > high) high = v;
    const bool out = tolerance == 0 ? v != base : (v < 0 || v - base > tolerance);
    if (out && !broke) broke = &s;
  }
  const long cycles = last.cycle - first.cycle;
  if (!broke) {
    if (tolerance == 0)
      std::printf("%-16s flat at %ld%s over %ld cycles\n", what, base, unit, cycles);
    else
      std::printf("%-16s flat: %ld%s, between %+ld and %+ld over %ld cycles "
                  "(tolerance +%ld%s)\n",
                  what, base, unit, low - base, high - base, cycles, tolerance, unit);
    return true;
  }
  const long change = last.f.*field - base;
  std::printf("%-16s FAIL: %ld%s after the warm-up, %ld%s at cycle %ld "
              "(first out of bounds at cycle %ld), %+.2f%s per cycle\n",
              what, base, unit, last.f.*field, unit, last.cycle, broke->cycle,
              cycles ? static_cast<double>(change) / cycles : 0.0, unit);
  return false;
}

void print_sample(const Sample& s, double ms_per_cycle) {
  std::printf("%7ld %8ld %12ld %9ld %9.2f\n", s.cycle, s.f.handles, s.f.private_kib,
              s.f.next_tls, ms_per_cycle);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!parse_options(argc, argv, o)) {
    std::fprintf(stderr,
                 "usage: dll_lifecycle [--dll PATH] [--mode clock|service] [--cycles N]\n"
                 "       [--warmup N] [--every N] [--memory-tolerance KIB]\n"
                 "       [--service-offset HOURS]\n");
    return 2;
  }
  std::signal(SIGABRT, on_abort);
  SetUnhandledExceptionFilter(on_crash);
  DWORD count = 0;
  handles_by_count = GetProcessHandleCount(GetCurrentProcess(), &count) && count > 0;

  std::printf("dll_lifecycle: %s, %s, %ld warm-up + %ld cycles, figures every %ld; "
              "handles %s\n",
              o.dll, o.service ? "service (use_server 1)" : "clock only (use_server 0)",
              o.warmup, o.cycles, o.every,
              handles_by_count ? "by GetProcessHandleCount" : "by probing handle values");
  std::fflush(stdout);

  LARGE_INTEGER frequency, started, mark;
  QueryPerformanceFrequency(&frequency);
  QueryPerformanceCounter(&started);
  for (long i = 1; i <= o.warmup; ++i)
    if (!run_cycle(o, -i)) {
      std::printf("FAIL in the warm-up\n");
      return 1;
    }

  std::vector<Sample> samples;
  samples.reserve(static_cast<size_t>(o.cycles / o.every + 2));
  std::printf("  cycle  handles  private_KiB  next_TLS  ms/cycle\n");
  samples.push_back({0, take_figures()});
  print_sample(samples.back(), 0.0);
  QueryPerformanceCounter(&mark);
  long mark_cycle = 0;

  bool answers_good = true;
  long done = 0;
  for (long cycle = 1; cycle <= o.cycles; ++cycle) {
    if (!run_cycle(o, cycle)) {
      answers_good = false;
      break;
    }
    done = cycle;
    if (cycle % o.every == 0 || cycle == o.cycles) {
      LARGE_INTEGER now;
      QueryPerformanceCounter(&now);
      const double ms = 1000.0 * static_cast<double>(now.QuadPart - mark.QuadPart) /
                        static_cast<double>(frequency.QuadPart) /
                        static_cast<double>(cycle - mark_cycle);
      samples.push_back({cycle, take_figures()});
      print_sample(samples.back(), ms);
      QueryPerformanceCounter(&mark);
      mark_cycle = cycle;
    }
  }
  if (!answers_good && samples.back().cycle != done && done > 0) {
    samples.push_back({done, take_figures()});  // how things stood when it broke
    print_sample(samples.back(), 0.0);
  }

  LARGE_INTEGER ended;
  QueryPerformanceCounter(&ended);
  const double seconds = static_cast<double>(ended.QuadPart - started.QuadPart) /
                         static_cast<double>(frequency.QuadPart);

  bool good = answers_good;
  good &= verdict("handles:", "", samples, &Figures::handles, 0);
  good &= verdict("private memory:", " KiB", samples, &Figures::private_kib,
                  o.memory_tolerance_kib);
  good &= verdict("next TLS index:", "", samples, &Figures::next_tls, 0);
  std::printf("loads %ld\n", loads);
  std::printf("%s: %ld of %ld cycles after %ld warm-up in %.1f s\n", good ? "PASS" : "FAIL",
              done, o.cycles, o.warmup, seconds);
  return good ? 0 : 1;
}
