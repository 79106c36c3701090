// The exports from the command line: open_buy, open_sell, trade_time and
// GetGmtOffset, one row each in COMMANDS, each called as a terminal calls it
// and its answer printed.
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "probe/commands/commands.h"
#include "probe/common/arguments.h"
#include "probe/common/dll.h"
#include "probe/common/exit_status.h"
#include "probe/common/options.h"

namespace kestrune::probe {
namespace {

// The moment as Windows' own calendar reads it, for the echo: a second
// opinion beside the DLL's answer.
void print_utc_time(const char* label, uint32_t utc_time) {
  static constexpr const char* WEEKDAYS[] = {"Sunday",   "Monday", "Tuesday",
                                             "Wednesday", "Thursday", "Friday",
                                             "Saturday"};
  const uint64_t ticks = (utc_time + 11644473600ull) * 10000000ull;  // since 1601
  FILETIME ft{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
  SYSTEMTIME st{};
  FileTimeToSystemTime(&ft, &st);
  std::printf("%s = %lu = %04u-%02u-%02uT%02u:%02u:%02uZ (%s)\n", label,
              static_cast<unsigned long>(utc_time), st.wYear, st.wMonth, st.wDay,
              st.wHour, st.wMinute, st.wSecond, WEEKDAYS[st.wDayOfWeek % 7]);
}

struct Args {
  int count;
  char** values;
  int calls;  // --calls N; 0 when not given
};

// --calls N: the same call made N times in one process. The DLL's cache
// lives as long as it is loaded, so only repeats in one process show it.
constexpr int MAX_CALLS = 100;

// Each command parses its arguments, then asks for the export, so that a bad
// command line is reported before the DLL is touched.
struct Command {
  const char* name;
  const char* synopsis;
  const char* help;
  int min_args;
  int max_args;
  bool takes_calls;  // accepts --calls N
  int (*run)(const Command&, Args);
};

int bad_arg(const Command& c, int index, const char* text, const char* kind) {
  std::fprintf(stderr, "kestrune-probe: %s: argument %d (\"%s\") is not %s\n",
               c.name, index + 1, text, kind);
  return EXIT_USAGE;
}

int run_entry_rule(const Command& c, Args a) {
  double d[5];
  int32_t n[4];
  static constexpr char KINDS[] = "ddiiddidi";  // the argument types in order
  int di = 0, ni = 0;
  for (int i = 0; i < 9; ++i) {
    if (KINDS[i] == 'd') {
      if (!parse_double(a.values[i], d[di++]))
        return bad_arg(c, i, a.values[i], "a number");
    } else if (!parse_int32(a.values[i], n[ni++])) {
      return bad_arg(c, i, a.values[i], "a 32-bit integer");
    }
  }
  int status = 0;
  auto fn = resolve_as<EntryRule>(c.name, status);
  if (!fn) return status;
  const int32_t r = fn(d[0], d[1], n[0], n[1], d[2], d[3], n[2], d[4], n[3]);
  std::printf("%s = %ld\n", c.name, static_cast<long>(r));
  return 0;
}

int run_trade_time(const Command& c, Args a) {
  uint32_t t;
  if (!parse_utc_time(a.values[0], t))
    return bad_arg(c, 0, a.values[0],
                   "seconds since 1970 (0..4294967295) or a UTC time from "
                   "1970-01-01T00:00:00Z to 2106-02-07T06:28:15Z");
  int status = 0;
  auto fn = resolve_as<TradeTime>(c.name, status);
  if (!fn) return status;
  const int32_t r = fn(t);
  print_utc_time("utc_time", t);
  std::printf("%s = %ld\n", c.name, static_cast<long>(r));
  return 0;
}

int run_gmt_offset(const Command& c, Args a) {
  uint32_t wall_time = 0;
  const char* wall = a.count > 0 ? a.values[0] : "now";
  if (!parse_wall_time(wall, wall_time)) return bad_arg(c, 0, wall, WALL_TIME_KIND);
  int32_t use_server = 1;
  if (a.count > 1 && !parse_int32(a.values[1], use_server))
    return bad_arg(c, 1, a.values[1], "a 32-bit integer");
  int status = 0;
  auto fn = resolve_as<GmtOffsetFn>(c.name, status);
  if (!fn) return status;
  const int calls = a.calls > 0 ? a.calls : 1;
  for (int i = 1; i <= calls; ++i) {
    double offset_hours = 0.0;
    const int32_t r = fn(wall_time, use_server, &offset_hours);
    if (a.calls > 0)
      std::printf("call %d of %d %-25s ", i, calls,
                  i == 1 ? "(first in this process):" : "(repeat in this process):");
    std::printf("%s = %ld (%s), offset_hours = %.2f\n", c.name,
                static_cast<long>(r), gmt_result_name(r), offset_hours);
    std::fflush(stdout);  // each answer as it comes: a call may wait on the network
  }
  return 0;
}

constexpr char ENTRY_ARGS[] =
    "price_a price_b max_spread gate_a signal level distance unit gate_b";

constexpr Command COMMANDS[] = {
    {"open_buy", ENTRY_ARGS,
     "1 when a buy may be opened: spread < max_spread*unit, gate_a, "
     "signal <= -0.12, price_b <= level - unit*distance, gate_b",
     9, 9, false, run_entry_rule},
    {"open_sell", ENTRY_ARGS,
     "1 when a sell may be opened: spread < max_spread*unit, gate_a, "
     "signal >= 0.12, price_a >= level - unit*distance, gate_b",
     9, 9, false, run_entry_rule},
    {"trade_time", "TIME",
     "1 inside the UTC window (Mon-Sat 22:00-22:24, Sun 22:30-22:59), "
     "outside 17 and 27 Oct, 1 and 23 Nov",
     1, 1, false, run_trade_time},
    {"GetGmtOffset", "[TIME|now] [use_server] [--calls N]",
     "hours from GMT in quarter-hour steps; 1 = from the time service, "
     "4 = from this machine's clock (use_server 0: clock only; default 1)\n"
     "      --calls N: the same call N times (1 to 100) in this one process, one\n"
     "      line each, marked first or repeat; the service's answer is cached for\n"
     "      as long as the DLL stays loaded, so repeats show the cache at work",
     0, 2, true, run_gmt_offset},
};

}  // namespace

int run_export(int argc, char** argv) {
  const std::string_view verb = argv[1];
  for (const Command& c : COMMANDS) {
    if (verb != c.name) continue;
    // --calls N may stand anywhere after the export's name; the other
    // arguments close up over it, in order. Any other option is refused as
    // one: -0.2 is a number, --x no argument.
    static constexpr OptionSpec CALLS[] = {{"--calls", true}};
    std::string usage = std::string(c.name) + " " + c.synopsis;
    ReadOptions read;
    if (!read_options(c.name, usage.c_str(), argc, argv, 2, CALLS, c.takes_calls ? 1 : 0,
                      read))
      return EXIT_USAGE;
    int calls = 0;
    if (read.given[0]) {
      const char* count = read.value[0];
      if (!parse_int32(count, calls) || calls < 1 || calls > MAX_CALLS) {
        std::fprintf(stderr, "kestrune-probe: %s: --calls takes a count from 1 to %d, got \"%s\"\n",
                     c.name, MAX_CALLS, count);
        return EXIT_USAGE;
      }
    }
    // The operands close up, in order, at the front of argv's tail.
    int n = 0;
    char** rest = argv + 2;
    for (int k = 0; k < read.operands; ++k) rest[n++] = argv[read.operand[k]];
    if (n < c.min_args || n > c.max_args) {
      if (c.min_args == c.max_args)
        std::fprintf(stderr, "kestrune-probe: %s takes %d argument%s, got %d: %s %s\n",
                     c.name, c.min_args, c.min_args == 1 ? "" : "s", n, c.name,
                     c.synopsis);
      else
        std::fprintf(stderr, "kestrune-probe: %s takes %d to %d arguments, got %d: %s %s\n",
                     c.name, c.min_args, c.max_args, n, c.name, c.synopsis);
      return EXIT_USAGE;
    }
    return c.run(c, Args{n, rest, calls});
  }
  std::fprintf(stderr, "kestrune-probe: unknown export \"%s\"; try --help\n", argv[1]);
  return EXIT_USAGE;
}

void print_exports_help(FILE* to) {
  for (const Command& c : COMMANDS)
    std::fprintf(to, "  %s %s\n      %s\n", c.name, c.synopsis, c.help);
}

}  // namespace kestrune::probe
