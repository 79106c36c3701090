// Counts this process's open handles by asking about each handle value.
// GetProcessHandleCount answers 0 under Wine (8.0 at least), and the table of
// every process's handles (NtQuerySystemInformation) can bring Wine 8's
// wineserver down while other Wine processes start and stop.
#pragma once

#include <windows.h>

#include <cstdint>

// Handle values are multiples of 4 from 4 up. Wine hands out the lowest free
// one, so a process's handles lie packed from the bottom. The probe runs up to
// `floor` at least, and on past the highest open value found until `gap`
// values in a row are closed, so however many handles leak, all are counted.
// Each value costs a wineserver call.
inline long probed_handle_count(uintptr_t floor, uintptr_t gap = 0x400) {
  long count = 0;
  uintptr_t end = floor;
  for (uintptr_t value = 4; value < end; value += 4) {
    DWORD flags = 0;
    if (GetHandleInformation(reinterpret_cast<HANDLE>(value), &flags)) {
      ++count;
      if (value + gap > end) end = value + gap;
    }
  }
  return count;
}
