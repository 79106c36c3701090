// kestrune-probe selftest: every export against known answers, and each
// export's argument block measured on the stack, before a user attaches the
// DLL to a terminal.
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>

#include "probe/commands/commands.h"
#include "probe/common/arguments.h"
#include "probe/common/console_fit.h"
#include "probe/common/dll.h"
#include "probe/common/exit_status.h"
#include "probe/common/options.h"
#include "probe/common/stack_probe.h"

namespace kestrune::probe {
namespace {

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

struct SelfTest {
  int passed = 0, failed = 0;
  bool failures_only = false;  // a pass adds to the count, unprinted
  void check(bool ok, const char* what, const char* detail = "") {
    if (!ok || !failures_only) std::printf("%s  %s%s\n", ok ? "pass" : "FAIL", what, detail);
    (ok ? passed : failed) += 1;
  }
};

struct Exports {
  EntryRule open_buy;
  EntryRule open_sell;
  TradeTime trade_time;
  GmtOffsetFn get_gmt_offset;
};

// What a case calls, and the start of its line.
enum Call { ENTRY_RULES, TRADE_TIME, GMT_OFFSET_FROM_CLOCK };
constexpr const char* CALL_NAMES[] = {"entry rules", "trade_time",
                                      "GetGmtOffset without the service"};

// One case: its arguments in the export's order and the answers wanted.
// Integers and times are held as doubles, which carry them exactly.
//   ENTRY_RULES: open_buy's and open_sell's nine arguments; want buy, sell.
//   TRADE_TIME: the time; want the answer.
//   GMT_OFFSET_FROM_CLOCK: seconds added to the machine's UTC clock and
//     use_server; want the result (4: from the clock) and the hours.
struct Case {
  Call call;
  const char* label;
  double args[9];
  double want[2];
};

constexpr Case CASES[] = {
    {ENTRY_RULES, "buy example", {1.3002, 1.3, 4, 1, -0.2, 1.3012, 10, 0.0001, 1}, {1, 0}},
    {ENTRY_RULES, "sell example", {1.3003, 1.3001, 4, 1, 0.2, 1.3012, 10, 0.0001, 1}, {0, 1}},
    {ENTRY_RULES, "spread equal to the limit", {1.5, 1.0, 2, 1, -0.2, 2.0, 0, 0.25, 1}, {0, 0}},
    {ENTRY_RULES, "computed spread just under 4 units",
     {1.3004, 1.3, 4, 1, 0.2, 1.0, 0, 0.0001, 1}, {0, 1}},
    {ENTRY_RULES, "signal exactly -0.12", {1.0, 1.0, 4, 1, -0.12, 2.0, 4, 0.25, 1}, {1, 0}},
    {ENTRY_RULES, "signal exactly 0.12", {1.0, 1.0, 4, 1, 0.12, 2.0, 4, 0.25, 1}, {0, 1}},
    {ENTRY_RULES, "price on the level bound", {1.0, 1.0, 4, 1, -0.2, 2.0, 4, 0.25, 1}, {1, 0}},
    {ENTRY_RULES, "gate_b zero", {1.0, 1.0, 4, 1, -0.2, 2.0, 4, 0.25, 0}, {0, 0}},
    {ENTRY_RULES, "NaN signal", {1.0, 1.0, 4, 1, NaN, 2.0, 4, 0.25, 1}, {0, 0}},
    {TRADE_TIME, "Monday 2024-01-08 21:59:59", {1704751199}, {0}},
    {TRADE_TIME, "Monday 2024-01-08 22:00:00", {1704751200}, {1}},
    {TRADE_TIME, "Monday 2024-01-08 22:24:59", {1704752699}, {1}},
    {TRADE_TIME, "Monday 2024-01-08 22:25:00", {1704752700}, {0}},
    {TRADE_TIME, "Sunday 2024-01-07 22:29:59", {1704666599}, {0}},
    {TRADE_TIME, "Sunday 2024-01-07 22:30:00", {1704666600}, {1}},
    {TRADE_TIME, "Sunday 2024-01-07 22:59:59", {1704668399}, {1}},
    {TRADE_TIME, "Saturday 2024-01-06 22:10:00", {1704579000}, {1}},
    {TRADE_TIME, "blackout Tuesday 2023-10-17 22:10:00", {1697580600}, {0}},
    {TRADE_TIME, "blackout Thursday 2023-11-23 22:10:00", {1700777400}, {0}},
    {TRADE_TIME, "leap day Thursday 2024-02-29 22:10:00", {1709244600}, {1}},
    {TRADE_TIME, "Tuesday 2040-01-03 22:10:00 (after 2038)", {2209241400}, {1}},
    {TRADE_TIME, "largest time, Sunday 2106-02-07 06:28:15", {4294967295}, {0}},
    {TRADE_TIME, "0, Thursday 1970-01-01 00:00:00", {0}, {0}},
    // The machine's clock only (use_server 0): no network. Offsets away from
    // a quarter-hour halfway point, so a second ticking over changes nothing.
    {GMT_OFFSET_FROM_CLOCK, "clock + 5 h", {5 * 3600, 0}, {4, 5.0}},
    {GMT_OFFSET_FROM_CLOCK, "clock - 3 h 30 min", {-(3 * 3600 + 30 * 60), 0}, {4, -3.5}},
    {GMT_OFFSET_FROM_CLOCK, "clock + 5 h 45 min 20 s", {5 * 3600 + 45 * 60 + 20, 0}, {4, 5.75}},
    {GMT_OFFSET_FROM_CLOCK, "clock", {0, 0}, {4, 0.0}},
};

int32_t i32(double v) { return static_cast<int32_t>(v); }

// Makes the case's call; true when it answered as wanted. `detail` says what
// it answered.
bool run_case(const Exports& x, const Case& c, char* detail, size_t size) {
  const double* a = c.args;
  switch (c.call) {
    case ENTRY_RULES: {
      const int32_t buy =
          x.open_buy(a[0], a[1], i32(a[2]), i32(a[3]), a[4], a[5], i32(a[6]), a[7], i32(a[8]));
      const int32_t sell =
          x.open_sell(a[0], a[1], i32(a[2]), i32(a[3]), a[4], a[5], i32(a[6]), a[7], i32(a[8]));
      std::snprintf(detail, size, ": open_buy %ld, open_sell %ld", static_cast<long>(buy),
                    static_cast<long>(sell));
      return buy == c.want[0] && sell == c.want[1];
    }
    case TRADE_TIME: {
      const int32_t r = x.trade_time(static_cast<uint32_t>(a[0]));
      std::snprintf(detail, size, ": %ld", static_cast<long>(r));
      return r == c.want[0];
    }
    case GMT_OFFSET_FROM_CLOCK: {
      double hours = NaN;
      const int32_t r = x.get_gmt_offset(utc_now() + i32(a[0]), i32(a[1]), &hours);
      std::snprintf(detail, size, ": %ld (%s), %.2f h", static_cast<long>(r),
                    gmt_result_name(r), hours);
      return r == c.want[0] && hours == c.want[1];
    }
  }
  return false;
}

// The calling convention: each export removes exactly its own arguments
// and answers right wherever the caller leaves ESP modulo 16 (a terminal
// built by MSVC keeps it only 4-byte aligned).
void check_stack(const Exports& x, SelfTest& t) {
#ifdef KESTRUNE_STACK_PROBE
  report_faults_in_calls("FAIL  ", EXIT_SELFTEST_FAILED, finish_console_fitting);
  ArgBlock entry;
  entry.add(1.3002).add(1.3).add(int32_t{4}).add(int32_t{1}).add(-0.2)
      .add(1.3012).add(int32_t{10}).add(0.0001).add(int32_t{1});
  ArgBlock window;
  window.add(uint32_t{1704751800});
  double offset = 0;
  ArgBlock gmt;
  gmt.add(utc_now() + 5 * 3600).add(int32_t{0}).add(&offset);
  struct StackCase {
    const char* name;
    const void* fn;
    const ArgBlock& args;
    int32_t answer;
    double* hours;  // GetGmtOffset's offset, written through its pointer
  } stack_cases[] = {
      {"open_buy", reinterpret_cast<const void*>(x.open_buy), entry, 1, nullptr},
      {"open_sell", reinterpret_cast<const void*>(x.open_sell), entry, 0, nullptr},
      {"trade_time", reinterpret_cast<const void*>(x.trade_time), window, 1, nullptr},
      {"GetGmtOffset", reinterpret_cast<const void*>(x.get_gmt_offset), gmt, 4, &offset},
  };
  for (const StackCase& c : stack_cases) {
    char what[128], detail[160] = "";
    bool ok = true;
    for (uint32_t residue : ESP_RESIDUES) {
      if (c.hours) *c.hours = NaN;
      const StackCall r = call_measuring_esp(c.fn, c.args, residue, c.name);
      if (r.removed == c.args.size() && static_cast<int32_t>(r.eax) == c.answer &&
          (!c.hours || *c.hours == 5.0))
        continue;
      ok = false;
      const size_t used = std::strlen(detail);
      std::snprintf(detail + used, sizeof detail - used,
                    "%s ESP = %lu mod 16: removed %lu bytes, answered %ld%s", used ? ";" : ":",
                    static_cast<unsigned long>(residue), static_cast<unsigned long>(r.removed),
                    static_cast<long>(static_cast<int32_t>(r.eax)),
                    c.hours && *c.hours != 5.0 ? ", offset not 5 h" : "");
    }
    std::snprintf(what, sizeof what,
                  "%s removes its %lu bytes of arguments (stdcall) and answers %ld%s"
                  " with ESP = 0, 4, 8 and 12 mod 16",
                  c.name, static_cast<unsigned long>(c.args.size()), static_cast<long>(c.answer),
                  c.hours ? " (clock + 5 h)" : "");
    t.check(ok, what, detail);
  }
#else
  (void)x;
  if (!t.failures_only)
    std::printf("n/a   argument blocks on the stack: x64 has one calling convention,"
              " in which the caller removes them\n");
#endif
}

}  // namespace

int run_selftest(int argc, char** argv) {
  ReadOptions read;
  if (!read_options(argv[1], "selftest", argc, argv, 2, nullptr, 0, read)) return EXIT_USAGE;
  if (read.operands > 0) {
    std::fprintf(stderr, "kestrune-probe: %s takes no arguments\n", argv[1]);
    return EXIT_USAGE;
  }
  return selftest(false);
}

int selftest(bool failures_only) {
  int status = 0;
  HMODULE dll = load_dll(status);
  if (!dll) return status;
  const char* names[] = {"open_buy", "open_sell", "trade_time", "GetGmtOffset"};
  for (const char* name : names)
    if (!resolve(name, status)) return status;
  const Exports x{resolve_as<EntryRule>("open_buy", status),
                  resolve_as<EntryRule>("open_sell", status),
                  resolve_as<TradeTime>("trade_time", status),
                  resolve_as<GmtOffsetFn>("GetGmtOffset", status)};
  SelfTest t;
  t.failures_only = failures_only;
  if (!failures_only) print_machine("Kestrune.dll: ", dll);
  check_stack(x, t);
  for (const Case& c : CASES) {
    char what[96], detail[96];
    std::snprintf(what, sizeof what, "%s, %s", CALL_NAMES[c.call], c.label);
    t.check(run_case(x, c, detail, sizeof detail), what, detail);
  }
  if (failures_only) {
    std::printf("self-test of Kestrune.dll: %d passed, %d failed%s\n", t.passed, t.failed,
                t.failed ? ": do not give this DLL to a terminal" : "");
  } else {
    print_dll_url("Kestrune.dll: ", dll);
    std::printf("%d passed, %d failed\n", t.passed, t.failed);
  }
  return t.failed ? EXIT_SELFTEST_FAILED : 0;
}

}  // namespace kestrune::probe
