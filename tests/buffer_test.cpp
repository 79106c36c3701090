// Buffer over a scripted heap: bytes survive growth, a refused allocation
// changes nothing, and no count, however large, wraps into a small request.
#include "gmt/buffer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <map>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "gmt/heap.h"

namespace {

using kestrune::ByteBuffer;
using kestrune::HeapOps;
using kestrune::WideBuffer;

// The heap the buffers meet: the C heap, except that requests above a size
// fail. Every request and every live block is recorded, so that a test sees
// what was asked for and a block released twice or never.
struct Script {
  std::size_t fail_above = SIZE_MAX;
  std::vector<std::size_t> requests;  // sizes asked for, in order
  std::map<void*, std::size_t> live;
  int bad_releases = 0;
};
Script* g_script = nullptr;

void* scripted_allocate(std::size_t size) {
  g_script->requests.push_back(size);
  if (size > g_script->fail_above) return nullptr;
  void* block = std::malloc(size ? size : 1);
  if (block) g_script->live[block] = size;
  return block;
}
void* scripted_reallocate(void* block, std::size_t size) {
  g_script->requests.push_back(size);
  if (size > g_script->fail_above) return nullptr;  // the block stays as it was
  if (block && !g_script->live.erase(block)) ++g_script->bad_releases;
  void* moved = std::realloc(block, size ? size : 1);
  if (moved) g_script->live[moved] = size;
  return moved;
}
void scripted_release(void* block) {
  if (!block) return;
  if (!g_script->live.erase(block)) ++g_script->bad_releases;
  std::free(block);
}
constexpr HeapOps SCRIPTED_HEAP = {scripted_allocate, scripted_reallocate,
                                   scripted_release};

// Installs the scripted heap for one test; afterwards every block must have
// been released exactly once, and the C heap is back.
class BufferTest : public testing::Test {
 protected:
  void SetUp() override {
    g_script = &script;
    kestrune::set_heap(&SCRIPTED_HEAP);
  }
  void TearDown() override {
    EXPECT_TRUE(script.live.empty()) << script.live.size() << " blocks never released";
    EXPECT_EQ(script.bad_releases, 0) << "blocks released twice or never handed out";
    kestrune::set_heap(nullptr);
    g_script = nullptr;
  }

  ByteBuffer holding(std::string_view bytes) {
    ByteBuffer b;
    EXPECT_TRUE(b.append(bytes));
    return b;
  }

  Script script;
};

// Bytes 0..255 over and over, so every size of append carries zero bytes and
// bytes above 0x7F.
std::string pattern(std::size_t from, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) out += static_cast<char>((from + i) * 7 % 256);
  return out;
}

struct GrowthCase {
  const char* name;
  std::vector<std::size_t> appends;  // sizes, in order
};

void PrintTo(const GrowthCase& c, std::ostream* out) { *out << c.name; }

class BufferGrowth : public BufferTest, public testing::WithParamInterface<GrowthCase> {};

TEST_P(BufferGrowth, AppendsKeepEveryByte) {
  ByteBuffer buffer;
  std::string want;
  for (const std::size_t n : GetParam().appends) {
    const std::string piece = pattern(want.size(), n);
    ASSERT_TRUE(buffer.append(piece)) << "at " << want.size() << " bytes";
    want += piece;
    ASSERT_EQ(buffer.size(), want.size());
  }
  EXPECT_TRUE(buffer.view() == want) << "bytes lost or moved while growing";
  EXPECT_GT(script.requests.size(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Table, BufferGrowth,
    testing::Values(GrowthCase{"one_byte_at_a_time", std::vector<std::size_t>(1000, 1)},
                    GrowthCase{"uneven_pieces", {3, 0, 13, 1, 16, 100, 4096, 5, 70000}},
                    GrowthCase{"one_large_piece", {1 << 20}},
                    GrowthCase{"piece_exactly_filling_each_block", {16, 16, 32, 64}}),
    [](const testing::TestParamInfo<GrowthCase>& info) { return info.param.name; });

// A body dripped a byte at a time must not be copied whole on every byte:
// the block grows geometrically, so the heap is asked about log2(n) times.
// Growth by the amount appended would ask once per append.
TEST_F(BufferTest, ManySmallAppendsAskTheHeapLogarithmicallyOften) {
  constexpr std::size_t APPENDS = 100'000;
  ByteBuffer bytes;
  WideBuffer units;
  for (std::size_t i = 0; i < APPENDS; ++i) {
    const char b = static_cast<char>(i);
    ASSERT_TRUE(bytes.append(&b, 1)) << "at " << i;
    ASSERT_TRUE(units.push_back(static_cast<char16_t>(i))) << "at " << i;
  }
  ASSERT_EQ(bytes.size(), APPENDS);
  ASSERT_EQ(units.size(), APPENDS);
  // Doubling from 16 units takes 13 requests for each buffer.
  EXPECT_LE(script.requests.size(), 2u * 20u);
}

TEST_F(BufferTest, PushBackAndAssignKeepEveryByte) {
  ByteBuffer buffer;
  const std::string want = pattern(0, 600);
  for (const char c : want) ASSERT_TRUE(buffer.push_back(c));
  EXPECT_TRUE(buffer.view() == want);
  // Longer, then shorter: only the new contents are seen.
  const std::string longer = pattern(5, 2000), shorter = pattern(9, 10);
  ASSERT_TRUE(buffer.assign(longer));
  EXPECT_TRUE(buffer.view() == longer);
  ASSERT_TRUE(buffer.assign(shorter));
  EXPECT_TRUE(buffer.view() == shorter);
}

// A buffer fed from its own contents, as std::string allows: growing moves
// the block, and the source must move with it.
TEST_F(BufferTest, ItsOwnContentsCanBeAppendedAndAssigned) {
  const std::string start = pattern(0, 16);
  ByteBuffer buffer = holding(start);
  std::string want = start;
  for (int i = 0; i < 6; ++i) {  // doubles each time: every append grows
    ASSERT_TRUE(buffer.append(buffer.view()));
    want += want;
  }
  EXPECT_TRUE(buffer.view() == want);
  ASSERT_TRUE(buffer.assign(buffer.view().substr(5, 100)));
  EXPECT_TRUE(buffer.view() == want.substr(5, 100));
}

// Units wider than a byte: every size counts units, not bytes.
TEST_F(BufferTest, WideUnitsKeepEveryUnit) {
  WideBuffer wide;
  std::u16string want;
  for (std::size_t i = 0; i < 3000; ++i) {
    const auto unit = static_cast<char16_t>(i * 40503u);  // zero, 0xFF, 0xFFFF...
    ASSERT_TRUE(wide.push_back(unit));
    want.push_back(unit);
  }
  ASSERT_TRUE(wide.append(want));
  want += want.substr(0, 3000);
  EXPECT_TRUE(wide.view() == want);
}

// A request the heap refuses: false, and the contents, size and block are as
// they were. Each row fills the buffer, then makes the heap refuse requests
// above `fail_above` bytes.
enum class Step { append, push_back, assign, reserve };

struct RefusalCase {
  const char* name;
  std::size_t prefill;     // bytes appended first, with all the memory wanted
  std::size_t fail_above;  // then every larger request fails
  Step step;
  std::size_t count;       // bytes appended, assigned or reserved
  bool ok;                 // what the step returns
};

void PrintTo(const RefusalCase& c, std::ostream* out) { *out << c.name; }

class BufferRefusal : public BufferTest,
                      public testing::WithParamInterface<RefusalCase> {};

TEST_P(BufferRefusal, LeavesTheContentsAsTheyWere) {
  const RefusalCase& c = GetParam();
  const std::string before = pattern(0, c.prefill);
  ByteBuffer buffer = holding(before);
  const void* block = buffer.data();
  script.fail_above = c.fail_above;
  const std::string more = pattern(c.prefill, c.count);
  bool ok = false;
  std::string after;  // the contents when the step goes through
  switch (c.step) {
    case Step::append: ok = buffer.append(more), after = before + more; break;
    case Step::push_back: ok = buffer.push_back('\0'), after = before + '\0'; break;
    case Step::assign: ok = buffer.assign(more), after = more; break;
    case Step::reserve: ok = buffer.reserve(c.count), after = before; break;
  }
  EXPECT_EQ(ok, c.ok);
  if (ok) {
    EXPECT_TRUE(buffer.view() == after) << "contents not as the step left them";
  } else {
    EXPECT_EQ(buffer.size(), c.prefill);
    EXPECT_TRUE(buffer.view() == before) << "contents changed by a refused step";
    EXPECT_EQ(static_cast<const void*>(buffer.data()), block) << "the block moved or went";
  }
  // Either way the buffer still works once memory is back.
  script.fail_above = SIZE_MAX;
  const std::string held(buffer.view());
  ASSERT_TRUE(buffer.append("end"));
  EXPECT_TRUE(buffer.view() == held + "end");
}

INSTANTIATE_TEST_SUITE_P(
    Table, BufferRefusal,
    testing::Values(
        // Every request refused.
        RefusalCase{"first_block_refused", 0, 0, Step::append, 5, false},
        RefusalCase{"growth_refused", 10, 0, Step::append, 10, false},
        RefusalCase{"push_back_into_a_full_block_refused", 16, 0, Step::push_back, 1, false},
        RefusalCase{"assign_beyond_the_block_refused", 10, 0, Step::assign, 100, false},
        RefusalCase{"reserve_refused", 10, 0, Step::reserve, 1000, false},
        // What fits in the block needs no request: 16 bytes is the first block.
        RefusalCase{"append_filling_the_block_needs_no_memory", 10, 0, Step::append, 6, true},
        RefusalCase{"assign_within_the_block_needs_no_memory", 10, 0, Step::assign, 16, true},
        // Doubling refused, the exact size granted: the append goes through.
        RefusalCase{"doubling_refused_exact_size_granted", 100, 150, Step::append, 1, true},
        RefusalCase{"doubling_and_exact_size_refused", 100, 100, Step::append, 1, false}),
    [](const testing::TestParamInfo<RefusalCase>& info) { return info.param.name; });

// Counts no heap can serve are refused before any size is worked out, so no
// multiplication or sum wraps into a small request that then gets overrun.
TEST_F(BufferTest, HugeCountsAreRefusedWithoutARequest) {
  script.fail_above = 1 << 20;  // anything that does reach the heap is refused
  const char bytes[4] = {'a', 'b', 'c', 'd'};
  const char16_t units[4] = {u'a', u'b', u'c', u'd'};
  struct {
    const char* what;
    std::size_t count;
  } counts[] = {
      {"SIZE_MAX", SIZE_MAX},
      {"SIZE_MAX - 3: size held + count is SIZE_MAX", SIZE_MAX - 3},
      {"SIZE_MAX - 2: size held + count wraps to 0", SIZE_MAX - 2},
      {"SIZE_MAX / 2 + 1: as UTF-16 bytes, wraps to 0", SIZE_MAX / 2 + 1},
  };
  for (const auto& c : counts) {
    SCOPED_TRACE(c.what);
    ByteBuffer narrow = holding("abc");
    WideBuffer wide;
    ASSERT_TRUE(wide.append(units, 3));
    script.requests.clear();
    EXPECT_FALSE(narrow.append(bytes, c.count));
    EXPECT_FALSE(narrow.reserve(c.count));
    EXPECT_FALSE(wide.append(units, c.count));
    EXPECT_FALSE(wide.reserve(c.count));
    EXPECT_TRUE(script.requests.empty())
        << "asked the heap for " << script.requests.front() << " bytes";
    EXPECT_EQ(narrow.view(), "abc");
    EXPECT_TRUE(wide.view() == u"abc");
  }
}

// Large but representable: the heap is asked for the whole size, in bytes,
// and its refusal is passed on.
TEST_F(BufferTest, LargeCountsAskTheHeapForTheWholeSize) {
  script.fail_above = 1 << 20;
  WideBuffer wide;
  const std::size_t count = SIZE_MAX / 8;
  EXPECT_FALSE(wide.reserve(count));
  ASSERT_EQ(script.requests.size(), 1u);
  EXPECT_EQ(script.requests[0], count * 2);
  EXPECT_TRUE(wide.empty());
}

TEST_F(BufferTest, MoveLeavesTheSourceEmptyAndUsable) {
  ByteBuffer source = holding(pattern(0, 100));
  const void* block = source.data();

  ByteBuffer built(std::move(source));
  EXPECT_EQ(static_cast<const void*>(built.data()), block)
      << "the block is handed over, not copied";
  EXPECT_TRUE(built.view() == pattern(0, 100));
  EXPECT_TRUE(source.empty());
  EXPECT_EQ(source.size(), 0u);
  EXPECT_EQ(static_cast<const void*>(source.data()), nullptr);

  // Assigned over a buffer holding a block of its own: that block is released
  // (the fixture sees every block released once).
  ByteBuffer assigned = holding("old contents");
  assigned = std::move(built);
  EXPECT_EQ(static_cast<const void*>(assigned.data()), block);
  EXPECT_TRUE(assigned.view() == pattern(0, 100));
  EXPECT_TRUE(built.empty());
  EXPECT_EQ(static_cast<const void*>(built.data()), nullptr);

  // The emptied buffers take new contents and hold no stale ones.
  ASSERT_TRUE(source.append("new"));
  ASSERT_TRUE(built.append("again"));
  EXPECT_EQ(source.view(), "new");
  EXPECT_EQ(built.view(), "again");
}

TEST_F(BufferTest, ClearLeavesNothingVisibleAndKeepsTheBlock) {
  ByteBuffer buffer = holding(pattern(0, 300));
  const void* block = buffer.data();
  buffer.clear();
  EXPECT_TRUE(buffer.empty());
  EXPECT_EQ(buffer.size(), 0u);
  EXPECT_TRUE(buffer.view().empty());
  // Appending after a clear shows only what was appended, in the same block.
  const std::size_t requests = script.requests.size();
  ASSERT_TRUE(buffer.append("xyz"));
  EXPECT_EQ(buffer.view(), "xyz");
  ASSERT_TRUE(buffer.append(pattern(3, 297)));
  EXPECT_EQ(static_cast<const void*>(buffer.data()), block);
  EXPECT_EQ(script.requests.size(), requests) << "asked for memory it already had";
}

}  // namespace
