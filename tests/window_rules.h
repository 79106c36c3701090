// The trading window's rules as they are stated, applied to calendar fields
// that come from somewhere other than the library's own arithmetic.
#pragma once
#include <cstdint>

#include "tests/utc_oracle.h"

enum Weekday { SUN, MON, TUE, WED, THU, FRI, SAT };

inline int32_t by_the_rules(const UtcFields& f) {
  const bool window = f.weekday == SUN ? f.hour == 22 && f.minute >= 30
                                       : f.hour == 22 && f.minute < 25;
  const bool blackout = (f.month == 10 && (f.day == 17 || f.day == 27)) ||
                        (f.month == 11 && (f.day == 1 || f.day == 23));
  return window && !blackout;
}
