// Loads the built Kestrune.dll by name, finds each export by its plain name
// and checks its answers through a pointer typed as the public header
// declares it. On 32-bit x86 it also checks that each callee removes exactly
// its argument block (stdcall); x64 has one convention, in which the caller
// does, so there is nothing to measure there.
#include <windows.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <ctime>

#include "module/kestrune.h"
#include "probe/stack_probe.h"

namespace {

class KestruneDll : public testing::Test {
 protected:
  static void SetUpTestSuite() { dll_ = LoadLibraryA("Kestrune.dll"); }
  static void TearDownTestSuite() {
    if (dll_) FreeLibrary(dll_);
    dll_ = nullptr;
  }
  void SetUp() override { ASSERT_NE(dll_, nullptr) << "Kestrune.dll did not load"; }
  static const void* find(const char* name) {
    return reinterpret_cast<const void*>(GetProcAddress(dll_, name));
  }
  // The export as the header types it (stdcall on 32-bit x86); the
  // declarations are only read for their type, nothing links to them.
  template <class Fn>
  static Fn find_as(const char* name) {
    return reinterpret_cast<Fn>(const_cast<void*>(find(name)));
  }
  static HMODULE dll_;
};
HMODULE KestruneDll::dll_ = nullptr;

using EntryRule = decltype(&open_buy);
using TradeTime = decltype(&trade_time);
using GmtOffset = decltype(&GetGmtOffset);

// The entry rules on the worked buy example.
struct EntryCase {
  const char* name;
  int32_t answer;
};
constexpr EntryCase ENTRY_RULES[] = {{"open_buy", 1}, {"open_sell", 0}};

struct WindowCase {
  const char* what;
  uint32_t utc_time;
  int32_t answer;
};
constexpr WindowCase TRADE_TIMES[] = {
    {"Monday 2024-01-08 22:10:00", 1704751800u, 1},
    {"Sunday 2024-01-07 22:29:59", 1704666599u, 0},
    {"Sunday 2024-01-07 22:30:00", 1704666600u, 1},
    {"blackout Tuesday 2023-10-17 22:10:00", 1697580600u, 0},
    {"Tuesday 2040-01-03 22:10:00, above 2^31", 2209241400u, 1},
    {"Monday 2100-03-01 22:10:00", 4107622200u, 1},
    {"2^32 - 1", 4294967295u, 0},
};

// Hours ahead of this machine's UTC clock, with minutes of margin; with
// use_server 0 only the clock is read, so no network is touched.
uint32_t three_hours_ahead() { return static_cast<uint32_t>(time(nullptr)) + 3 * 3600 + 300; }

TEST_F(KestruneDll, EntryRulesAnswer) {
  for (const EntryCase& r : ENTRY_RULES) {
    auto fn = find_as<EntryRule>(r.name);
    ASSERT_NE(fn, nullptr) << r.name;
    EXPECT_EQ(fn(1.30020, 1.30000, 4, 1, -0.2, 1.3012, 10, 0.0001, 1), r.answer) << r.name;
  }
}

TEST_F(KestruneDll, TradeTimeAnswers) {
  auto fn = find_as<TradeTime>("trade_time");
  ASSERT_NE(fn, nullptr);
  for (const WindowCase& c : TRADE_TIMES) EXPECT_EQ(fn(c.utc_time), c.answer) << c.what;
}

TEST_F(KestruneDll, GetGmtOffsetAnswersFromTheClock) {
  auto fn = find_as<GmtOffset>("GetGmtOffset");
  ASSERT_NE(fn, nullptr);
  double offset_hours = 12345.0;
  EXPECT_EQ(fn(three_hours_ahead(), 0, &offset_hours), 4);
  EXPECT_EQ(offset_hours, 3.0);
}

#ifdef KESTRUNE_STACK_PROBE
// The same calls through the trampoline, which measures ESP around them.

ArgBlock entry_args(double pa, double pb, int32_t ms, int32_t ga, double s,
                    double lv, int32_t d, double u, int32_t gb) {
  ArgBlock a;
  a.add(pa).add(pb).add(ms).add(ga).add(s).add(lv).add(d).add(u).add(gb);
  return a;
}

TEST_F(KestruneDll, EntryRulesRemove56Bytes) {
  for (const EntryCase& r : ENTRY_RULES) {
    const void* fn = find(r.name);
    ASSERT_NE(fn, nullptr) << r.name;
    ArgBlock args = entry_args(1.30020, 1.30000, 4, 1, -0.2, 1.3012, 10, 0.0001, 1);
    ASSERT_EQ(args.size(), 56u);
    StackCall c = call_measuring_esp(fn, args);
    EXPECT_EQ(c.removed, 56u) << r.name;
    EXPECT_EQ(static_cast<int32_t>(c.eax), r.answer) << r.name;
  }
}

TEST_F(KestruneDll, TradeTimeRemoves4Bytes) {
  const void* fn = find("trade_time");
  ASSERT_NE(fn, nullptr);
  for (const WindowCase& c : TRADE_TIMES) {
    ArgBlock args;
    args.add(c.utc_time);
    ASSERT_EQ(args.size(), 4u);
    StackCall r = call_measuring_esp(fn, args);
    EXPECT_EQ(r.removed, 4u) << c.what;
    EXPECT_EQ(static_cast<int32_t>(r.eax), c.answer) << c.what;
  }
}

TEST_F(KestruneDll, GetGmtOffsetRemoves12Bytes) {
  const void* fn = find("GetGmtOffset");
  ASSERT_NE(fn, nullptr);
  double offset_hours = 12345.0;
  ArgBlock args;
  args.add(three_hours_ahead()).add(int32_t{0}).add(&offset_hours);
  ASSERT_EQ(args.size(), 12u);
  StackCall c = call_measuring_esp(fn, args);
  EXPECT_EQ(c.removed, 12u);
  EXPECT_EQ(static_cast<int32_t>(c.eax), 4);
  EXPECT_EQ(offset_hours, 3.0);
}
#endif  // KESTRUNE_STACK_PROBE

TEST_F(KestruneDll, DecoratedNamesAreNotExported) {
  for (const char* name : {"open_buy@56", "_open_buy@56", "open_sell@56",
                           "_open_sell@56", "trade_time@4", "_trade_time@4",
                           "GetGmtOffset@12", "_GetGmtOffset@12",
                           "DllMain", "DllMain@12"})
    EXPECT_EQ(find(name), nullptr) << name;
}

}  // namespace
