// Loads the built Kestrune.dll by name, finds each export by its plain name
// and checks its answers through a pointer typed as the public header
// declares it. Every test runs twice: with the DLL at its preferred base, as
// Wine loads it whenever it can, and moved elsewhere, as Windows loads it
// (DYNAMIC_BASE), so that its relocation table is put to work.
//
// On 32-bit x86 each export is also called with ESP at every residue modulo
// 16 that a caller keeping 4-byte alignment may leave, checking its answer
// and that it removes exactly its argument block (stdcall); x64 has one
// convention, in which the caller removes the arguments. On x64 each export
// must have unwind data, or an exception passing through it would end the
// terminal instead of reaching the terminal's handler.
#include <winsock2.h>
#include <windows.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <ostream>
#include <string>

#include "module/kestrune.h"
#include "probe/common/stack_probe.h"

namespace {

// The preferred base and size of the DLL file beside this program, from its
// PE header.
struct ImageSpan {
  uintptr_t base = 0;
  size_t size = 0;
};

ImageSpan read_image_span() {
  char path[MAX_PATH];
  if (!SearchPathA(nullptr, "Kestrune.dll", nullptr, sizeof path, path, nullptr)) return {};
  HANDLE f = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (f == INVALID_HANDLE_VALUE) return {};
  unsigned char head[4096] = {};
  DWORD got = 0;
  ReadFile(f, head, sizeof head, &got, nullptr);
  CloseHandle(f);
  IMAGE_DOS_HEADER dos;
  std::memcpy(&dos, head, sizeof dos);
  if (dos.e_magic != IMAGE_DOS_SIGNATURE || dos.e_lfanew < 0 ||
      static_cast<DWORD>(dos.e_lfanew) + sizeof(IMAGE_NT_HEADERS) > got)
    return {};
  IMAGE_NT_HEADERS nt;  // the headers of this program's own machine
  std::memcpy(&nt, head + dos.e_lfanew, sizeof nt);
  if (nt.Signature != IMAGE_NT_SIGNATURE ||
      nt.OptionalHeader.Magic != IMAGE_NT_OPTIONAL_HDR_MAGIC)
    return {};
  return {static_cast<uintptr_t>(nt.OptionalHeader.ImageBase),
          nt.OptionalHeader.SizeOfImage};
}

// WinHTTP under Wine takes its proxy from http_proxy. Pointed at a local
// port that is bound but not listening, a request to the time service is
// refused at once: no network is touched and no time-out is waited for.
class NoTimeService : public testing::Environment {
 public:
  void SetUp() override {
    WSADATA wsa;
    ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &wsa), 0);
    socket_ = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    ASSERT_NE(socket_, INVALID_SOCKET);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(socket_, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
    int size = sizeof at;
    ASSERT_EQ(getsockname(socket_, reinterpret_cast<sockaddr*>(&at), &size), 0);
    // Both the C runtime's copy of the environment and the process's own.
    static char setting[64];
    std::snprintf(setting, sizeof setting, "http_proxy=http://127.0.0.1:%u",
                  static_cast<unsigned>(ntohs(at.sin_port)));
    ASSERT_EQ(_putenv(setting), 0);
  }
  void TearDown() override {
    if (socket_ != INVALID_SOCKET) closesocket(socket_);
    WSACleanup();
  }

 private:
  SOCKET socket_ = INVALID_SOCKET;
};
const testing::Environment* const NO_TIME_SERVICE =
    testing::AddGlobalTestEnvironment(new NoTimeService);

enum class Placement { PREFERRED_BASE, RELOCATED };

void PrintTo(Placement p, std::ostream* os) {
  *os << (p == Placement::RELOCATED ? "moved from its preferred base" : "at its preferred base");
}

class KestruneDll : public testing::TestWithParam<Placement> {
 protected:
  void SetUp() override {
    ASSERT_EQ(GetModuleHandleA("Kestrune.dll"), nullptr)
        << "an earlier test left Kestrune.dll loaded";
    const ImageSpan image = read_image_span();
    ASSERT_NE(image.size, 0u) << "cannot read Kestrune.dll's PE header";
    if (GetParam() == Placement::RELOCATED) {
      // The preferred range taken first leaves the loader no choice but to
      // move the DLL and apply its relocations.
      reserved_ = VirtualAlloc(reinterpret_cast<void*>(image.base), image.size,
                               MEM_RESERVE, PAGE_NOACCESS);
      ASSERT_EQ(reserved_, reinterpret_cast<void*>(image.base))
          << "cannot reserve the preferred base 0x" << std::hex << image.base;
    }
    dll_ = LoadLibraryA("Kestrune.dll");
    ASSERT_NE(dll_, nullptr) << "Kestrune.dll did not load (error " << GetLastError() << ")";
    if (GetParam() == Placement::RELOCATED) {
      ASSERT_NE(reinterpret_cast<uintptr_t>(dll_), image.base)
          << "Kestrune.dll loaded at its preferred base after all";
    }
#ifdef KESTRUNE_STACK_PROBE
    report_faults_in_calls("FAILURE: Kestrune.dll ", 1);
#endif
  }
  void TearDown() override {
    if (dll_) FreeLibrary(dll_);
    if (reserved_) VirtualFree(reserved_, 0, MEM_RELEASE);
  }
  const void* find(const char* name) const {
    return reinterpret_cast<const void*>(GetProcAddress(dll_, name));
  }
  // The export as the header types it (stdcall on 32-bit x86); the
  // declarations are only read for their type, nothing links to them.
  template <class Fn>
  Fn find_as(const char* name) const {
    return reinterpret_cast<Fn>(const_cast<void*>(find(name)));
  }

  HMODULE dll_ = nullptr;
  void* reserved_ = nullptr;
};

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

TEST_P(KestruneDll, EntryRulesAnswer) {
  for (const EntryCase& r : ENTRY_RULES) {
    auto fn = find_as<EntryRule>(r.name);
    ASSERT_NE(fn, nullptr) << r.name;
    EXPECT_EQ(fn(1.30020, 1.30000, 4, 1, -0.2, 1.3012, 10, 0.0001, 1), r.answer) << r.name;
  }
}

TEST_P(KestruneDll, TradeTimeAnswers) {
  auto fn = find_as<TradeTime>("trade_time");
  ASSERT_NE(fn, nullptr);
  for (const WindowCase& c : TRADE_TIMES) EXPECT_EQ(fn(c.utc_time), c.answer) << c.what;
}

TEST_P(KestruneDll, GetGmtOffsetAnswersFromTheClock) {
  auto fn = find_as<GmtOffset>("GetGmtOffset");
  ASSERT_NE(fn, nullptr);
  double offset_hours = 12345.0;
  EXPECT_EQ(fn(three_hours_ahead(), 0, &offset_hours), 4);
  EXPECT_EQ(offset_hours, 3.0);
}

// The request path, with the service refused: the clock's answer with 4.
TEST_P(KestruneDll, GetGmtOffsetWithoutAServiceFallsBackToTheClock) {
  auto fn = find_as<GmtOffset>("GetGmtOffset");
  ASSERT_NE(fn, nullptr);
  double offset_hours = 12345.0;
  EXPECT_EQ(fn(three_hours_ahead(), 1, &offset_hours), 4);
  EXPECT_EQ(offset_hours, 3.0);
}

TEST_P(KestruneDll, DecoratedNamesAreNotExported) {
  for (const char* name : {"open_buy@56", "_open_buy@56", "open_sell@56",
                           "_open_sell@56", "trade_time@4", "_trade_time@4",
                           "GetGmtOffset@12", "_GetGmtOffset@12",
                           "DllMain", "DllMain@12"})
    EXPECT_EQ(find(name), nullptr) << name;
}

#ifdef KESTRUNE_STACK_PROBE
// The same calls through the trampoline, which places ESP and measures it
// around them. A fault ends the program with a line naming the call.

ArgBlock entry_args(double pa, double pb, int32_t ms, int32_t ga, double s,
                    double lv, int32_t d, double u, int32_t gb) {
  ArgBlock a;
  a.add(pa).add(pb).add(ms).add(ga).add(s).add(lv).add(d).add(u).add(gb);
  return a;
}

// One call at every residue: the trampoline placed ESP as asked, the callee
// removed `arg_bytes` and answered `answer`.
void expect_at_every_residue(const void* fn, const ArgBlock& args, uint32_t arg_bytes,
                             int32_t answer, const std::string& what,
                             double* hours = nullptr, double want_hours = 0) {
  ASSERT_EQ(args.size(), arg_bytes) << what;
  for (uint32_t residue : ESP_RESIDUES) {
    if (hours) *hours = 12345.0;
    const StackCall c = call_measuring_esp(fn, args, residue, what.c_str());
    const std::string where = what + ", ESP = " + std::to_string(residue) + " mod 16";
    ASSERT_EQ(c.esp % 16, residue) << where << ": the trampoline misplaced ESP";
    EXPECT_EQ(c.removed, arg_bytes) << where;
    EXPECT_EQ(static_cast<int32_t>(c.eax), answer) << where;
    if (hours) {
      EXPECT_EQ(*hours, want_hours) << where;
    }
  }
}

TEST_P(KestruneDll, EntryRulesRemove56BytesAtEveryAlignment) {
  for (const EntryCase& r : ENTRY_RULES) {
    const void* fn = find(r.name);
    ASSERT_NE(fn, nullptr) << r.name;
    expect_at_every_residue(
        fn, entry_args(1.30020, 1.30000, 4, 1, -0.2, 1.3012, 10, 0.0001, 1), 56, r.answer,
        r.name);
  }
}

TEST_P(KestruneDll, TradeTimeRemoves4BytesAtEveryAlignment) {
  const void* fn = find("trade_time");
  ASSERT_NE(fn, nullptr);
  for (const WindowCase& c : TRADE_TIMES) {
    ArgBlock args;
    args.add(c.utc_time);
    expect_at_every_residue(fn, args, 4, c.answer, std::string("trade_time, ") + c.what);
  }
}

TEST_P(KestruneDll, GetGmtOffsetRemoves12BytesAtEveryAlignment) {
  const void* fn = find("GetGmtOffset");
  ASSERT_NE(fn, nullptr);
  double offset_hours = 0;
  for (int32_t use_server : {0, 1}) {
    ArgBlock args;
    args.add(three_hours_ahead()).add(use_server).add(&offset_hours);
    expect_at_every_residue(fn, args, 12, 4,
                            "GetGmtOffset, use_server " + std::to_string(use_server),
                            &offset_hours, 3.0);
  }
}
#endif  // KESTRUNE_STACK_PROBE

#ifdef _WIN64
// Windows finds a function's unwind data through the DLL's .pdata; the
// static check (dll_tables) covers every function, this one what Windows
// itself looks up for each export.
TEST_P(KestruneDll, EveryExportHasUnwindData) {
  constexpr const char* EXPORTS[] = {"open_buy", "open_sell", "trade_time", "GetGmtOffset"};
  const auto base = reinterpret_cast<DWORD64>(dll_);
  for (const char* name : EXPORTS) {
    const auto pc = reinterpret_cast<DWORD64>(find(name));
    ASSERT_NE(pc, 0u) << name;
    DWORD64 found_base = 0;
    const RUNTIME_FUNCTION* f = RtlLookupFunctionEntry(pc, &found_base, nullptr);
    ASSERT_NE(f, nullptr) << name << " has no unwind data";
    EXPECT_EQ(found_base, base) << name;
    EXPECT_LE(f->BeginAddress, pc - base) << name;
    EXPECT_LT(pc - base, f->EndAddress) << name;
  }
}
#endif

INSTANTIATE_TEST_SUITE_P(Placements, KestruneDll,
                         testing::Values(Placement::PREFERRED_BASE, Placement::RELOCATED),
                         [](const testing::TestParamInfo<Placement>& info) {
                           return info.param == Placement::RELOCATED ? "Relocated"
                                                                     : "PreferredBase";
                         });

}  // namespace
