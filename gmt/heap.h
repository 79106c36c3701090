// Where the GMT subsystem's buffers get their memory: the C heap, behind a
// table that a test can swap for one that fails on demand. Nothing in the
// library allocates any other way.
#pragma once

#include <cstddef>

namespace kestrune {

struct HeapOps {
  // malloc: null when no memory can be had.
  void* (*allocate)(std::size_t size);
  // realloc: null when no memory can be had, and the block is left as it was.
  void* (*reallocate)(void* block, std::size_t size);
  // free; null is allowed.
  void (*release)(void* block);
};

// The table in force.
const HeapOps& heap() noexcept;
// Replaces the table in force (tests only); nullptr restores the C heap.
// Swap it only while no block from the old table is alive.
void set_heap(const HeapOps* ops) noexcept;

}  // namespace kestrune
