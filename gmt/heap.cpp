#include "gmt/heap.h"

#include <atomic>
#include <cstdlib>

namespace kestrune {
namespace {

void* c_allocate(std::size_t size) { return std::malloc(size); }
void* c_reallocate(void* block, std::size_t size) {
  return std::realloc(block, size);
}
void c_release(void* block) { std::free(block); }

constexpr HeapOps C_HEAP = {c_allocate, c_reallocate, c_release};

// Null means the C heap. Constant-initialised, so nothing runs at load.
constinit std::atomic<const HeapOps*> g_installed{nullptr};

}  // namespace

const HeapOps& heap() noexcept {
  const HeapOps* ops = g_installed.load(std::memory_order_acquire);
  return ops ? *ops : C_HEAP;
}

void set_heap(const HeapOps* ops) noexcept {
  g_installed.store(ops, std::memory_order_release);
}

}  // namespace kestrune
