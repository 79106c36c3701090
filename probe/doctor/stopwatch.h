// Milliseconds on the performance counter, for the times the doctor shows.
#pragma once

#include <windows.h>

namespace kestrune::probe {

inline double now_ms() {
  static const double TICKS_PER_MS = [] {
    LARGE_INTEGER f;
    QueryPerformanceFrequency(&f);
    return static_cast<double>(f.QuadPart) / 1000.0;
  }();
  LARGE_INTEGER t;
  QueryPerformanceCounter(&t);
  return static_cast<double>(t.QuadPart) / TICKS_PER_MS;
}

}  // namespace kestrune::probe
