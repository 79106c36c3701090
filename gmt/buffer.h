// A growable array of plain units (bytes, UTF-16 code units) over the heap
// seam. Every operation is noexcept: one that needs memory it cannot get says
// so and leaves the contents as they were.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <type_traits>

#include "gmt/heap.h"

namespace kestrune {

template <typename T>
class Buffer {
  static_assert(std::is_trivially_copyable_v<T>);

 public:
  Buffer() noexcept = default;
  ~Buffer() { heap().release(data_); }
  Buffer(Buffer&& other) noexcept
      : data_(other.data_), size_(other.size_), capacity_(other.capacity_) {
    other.data_ = nullptr;
    other.size_ = other.capacity_ = 0;
  }
  Buffer& operator=(Buffer&& other) noexcept {
    if (this != &other) {
      heap().release(data_);
      data_ = other.data_;
      size_ = other.size_;
      capacity_ = other.capacity_;
      other.data_ = nullptr;
      other.size_ = other.capacity_ = 0;
    }
    return *this;
  }
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;

  const T* data() const noexcept { return data_; }
  T* data() noexcept { return data_; }
  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  std::basic_string_view<T> view() const noexcept { return {data_, size_}; }

  // Keeps the memory for the next use.
  void clear() noexcept { size_ = 0; }

  // Appends count units; false, with nothing appended, when no memory.
  // The units may lie in this buffer itself.
  bool append(const T* units, std::size_t count) noexcept {
    if (count == 0) return true;
    if (count > capacity_ - size_) {
      const auto from = reinterpret_cast<std::uintptr_t>(units);
      const auto base = reinterpret_cast<std::uintptr_t>(data_);
      const bool own = data_ && from >= base && from < base + size_ * sizeof(T);
      const std::size_t at = own ? (from - base) / sizeof(T) : 0;
      if (!grow(count)) return false;
      if (own) units = data_ + at;  // the block may have moved
    }
    // Never null here: data_ is null only while capacity_ is 0, and then
    // grow() has just allocated. The analyser does not follow that far.
    // NOLINTNEXTLINE(clang-analyzer-unix.cstring.NullArg)
    std::memmove(data_ + size_, units, count * sizeof(T));
    size_ += count;
    return true;
  }
  bool append(std::basic_string_view<T> units) noexcept {
    return append(units.data(), units.size());
  }
  bool push_back(T unit) noexcept { return append(&unit, 1); }

  // Replaces the contents; false, with the contents unchanged, when no memory.
  bool assign(std::basic_string_view<T> units) noexcept {
    if (units.size() > capacity_ && !reserve(units.size())) return false;
    size_ = 0;
    return append(units);
  }

  // Room for at least count units in all; false when no memory.
  bool reserve(std::size_t count) noexcept {
    if (count <= capacity_) return true;
    if (count > MAX_UNITS) return false;
    void* block = heap().reallocate(data_, count * sizeof(T));
    if (!block) return false;
    data_ = static_cast<T*>(block);
    capacity_ = count;
    return true;
  }

 private:
  static constexpr std::size_t MAX_UNITS = SIZE_MAX / sizeof(T) / 2;

  // Room for `more` units beyond size_: at least double, so appending chunk
  // after chunk costs amortised linear time.
  bool grow(std::size_t more) noexcept {
    if (more > MAX_UNITS - size_) return false;
    const std::size_t need = size_ + more;
    std::size_t want = capacity_ < MAX_UNITS / 2 ? capacity_ * 2 : MAX_UNITS;
    if (want < need) want = need;
    if (want < 16) want = 16;
    return reserve(want) || reserve(need);
  }

  T* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

using ByteBuffer = Buffer<char>;
using WideBuffer = Buffer<char16_t>;

}  // namespace kestrune
