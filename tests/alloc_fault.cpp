/*
 * Counts each allocation made through the global operator new forms and the library's heap table,
 * and fails the one whose count equals the armed number or any whose size exceeds the armed bound.
 * fail_nth and fail_above reset the count and the fired flag, then arm their own rule and clear
 * the other. disarm clears both rules but keeps the count and the flag, so a test can still read
 * them afterwards. All of this state sits in relaxed atomics that both allocation paths share.
 */
#include "tests/alloc_fault.h"

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>

#include "gmt/heap.h"

namespace alloc_fault {
namespace {

// Equal to SIZE_MAX, so no size can exceed it and the size rule stays off.
constexpr std::size_t NONE = static_cast<std::size_t>(-1);

std::atomic<long> g_count{0};
std::atomic<long> g_fail_at{0};        // 0: off
std::atomic<std::size_t> g_above{NONE};
std::atomic<bool> g_fired{false};

// Whether this allocation is to fail; counts it either way.
bool should_fail(std::size_t size) {
  // The count is 1-based. After fail_nth(3) the third call sees n == 3 and fails; later calls
  // pass, since n only grows until the next arming.
  const long n = g_count.fetch_add(1, std::memory_order_relaxed) + 1;
  const long at = g_fail_at.load(std::memory_order_relaxed);
  if ((at > 0 && n == at) || size > g_above.load(std::memory_order_relaxed)) {
    g_fired.store(true, std::memory_order_relaxed);
    return true;
  }
  return false;
}

void* raw(std::size_t size) noexcept {
  if (should_fail(size)) return nullptr;
  // A zero-byte request takes one byte, so operator new(0) still gets a non-null block.
  return std::malloc(size ? size : 1);
}

// Over-aligned blocks: the block malloc gave sits just before the aligned
// address, so any delete form can find it.
void* raw_aligned(std::size_t size, std::align_val_t al) noexcept {
  if (should_fail(size)) return nullptr;
  const std::size_t align = static_cast<std::size_t>(al);
  // The extra align + sizeof(void*) bytes leave room to round up and to store the base. For
  // example, with base 0x1000, align 64 and 8-byte pointers: at is 0x1008, rounded up to 0x1040,
  // and base is stored at 0x1038.
  void* base = std::malloc(size + align + sizeof(void*));
  if (!base) return nullptr;
  auto at = reinterpret_cast<std::uintptr_t>(base) + sizeof(void*);
  at = (at + align - 1) & ~(static_cast<std::uintptr_t>(align) - 1);
  reinterpret_cast<void**>(at)[-1] = base;
  return reinterpret_cast<void*>(at);
}

void release_aligned(void* p) noexcept {
  // Frees the malloc block that raw_aligned stored just below p.
  if (p) std::free(static_cast<void**>(p)[-1]);
}

// The library's heap seam, failing like operator new does.
void* heap_allocate(std::size_t size) { return should_fail(size) ? nullptr : std::malloc(size); }
void* heap_reallocate(void* block, std::size_t size) {
  return should_fail(size) ? nullptr : std::realloc(block, size);
}
void heap_release(void* block) { std::free(block); }
constexpr kestrune::HeapOps FAULTY_HEAP = {heap_allocate, heap_reallocate, heap_release};
// Installed before main, so no block of the library predates it.
const bool g_heap_installed = (kestrune::set_heap(&FAULTY_HEAP), true);

void* or_throw(void* p) {
  // Gives the throwing forms of operator new their std::bad_alloc; the nothrow forms return raw's
  // null unchanged.
  if (!p) throw std::bad_alloc();
  return p;
}

}  // namespace

void fail_nth(long n) {
  // Resets the count and the flag before the new rule is stored, so counting starts from this
  // call.
  g_above.store(NONE);
  g_fired.store(false);
  g_count.store(0);
  g_fail_at.store(n);
}

void fail_above(std::size_t bytes) {
  g_fail_at.store(0);
  g_fired.store(false);
  g_count.store(0);
  g_above.store(bytes);
}

void disarm() {
  // Leaves g_count and g_fired as they are, so allocations() and fired() still report the armed
  // run.
  g_fail_at.store(0);
  g_above.store(NONE);
}

long allocations() { return g_count.load(); }
bool fired() { return g_fired.load(); }

}  // namespace alloc_fault

using alloc_fault::or_throw;
using alloc_fault::raw;
using alloc_fault::raw_aligned;
using alloc_fault::release_aligned;

void* operator new(std::size_t n) { return or_throw(raw(n)); }
void* operator new[](std::size_t n) { return or_throw(raw(n)); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return raw(n); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return raw(n); }
void* operator new(std::size_t n, std::align_val_t a) { return or_throw(raw_aligned(n, a)); }
void* operator new[](std::size_t n, std::align_val_t a) { return or_throw(raw_aligned(n, a)); }
void* operator new(std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return raw_aligned(n, a);
}
void* operator new[](std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return raw_aligned(n, a);
}

// Plain blocks come straight from malloc and go back to free. The aligned forms below instead go
// through release_aligned, because the pointer they receive is not the malloc block.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { release_aligned(p); }
void operator delete[](void* p, std::align_val_t) noexcept { release_aligned(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { release_aligned(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { release_aligned(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept {
  release_aligned(p);
}
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept {
  release_aligned(p);
}
