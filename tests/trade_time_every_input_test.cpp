// trade_time on every one of its 2^32 arguments, against a calendar kept by
// counting: minute by minute from 1970-01-01 00:00, a Thursday, with a table
// of month lengths, the Gregorian leap rule and a weekday counter. Nothing
// here turns a number of seconds into a date, so the library's closed-form
// arithmetic never checks itself. A minute covers 60 arguments, since the
// seconds are not looked at.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <ostream>

#include "rules/trading_window.h"
#include "tests/utc_oracle.h"
#include "tests/window_rules.h"

namespace {

constexpr int MONTH_DAYS[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};

bool leap_year(int y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

int days_in_month(int y, int m) { return MONTH_DAYS[m - 1] + (m == 2 && leap_year(y)); }

void next_minute(UtcFields& f) {
  if (++f.minute < 60) return;
  f.minute = 0;
  if (++f.hour < 24) return;
  f.hour = 0;
  f.weekday = (f.weekday + 1) % 7;
  if (++f.day <= days_in_month(f.year, f.month)) return;
  f.day = 1;
  if (++f.month <= 12) return;
  f.month = 1;
  ++f.year;
}

struct Fields {
  const UtcFields& f;
};

std::ostream& operator<<(std::ostream& os, Fields x) {
  static constexpr const char* WEEKDAYS[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                             "Thursday", "Friday", "Saturday"};
  const UtcFields& f = x.f;
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d, %s", f.year, f.month,
                f.day, f.hour, f.minute, f.second, WEEKDAYS[f.weekday]);
  return os << text;
}

bool same_day(const UtcFields& a, const UtcFields& b) {
  return a.year == b.year && a.month == b.month && a.day == b.day &&
         a.weekday == b.weekday;
}

TEST(TradeTimeEveryInput, AgreesWithACalendarKeptByCounting) {
  constexpr uint64_t LAST = UINT32_MAX;
  UtcFields f{1970, 1, 1, THU, 0, 0, 0};
  uint64_t minute = 0;  // the first argument of the minute f names
  for (;; minute += 60) {
    // The counted calendar agrees with the C library's at every midnight:
    // the two are written independently, and one of them is not under test.
    if (f.hour == 0 && f.minute == 0) {
      const UtcFields c_library = utc_fields(static_cast<uint32_t>(minute));
      ASSERT_TRUE(same_day(f, c_library))
          << "the counted calendar is wrong at " << minute << ": it says " << Fields{f}
          << ", the C library " << Fields{c_library};
    }
    const int32_t want = by_the_rules(f);
    const uint64_t end = minute + 59 < LAST ? minute + 59 : LAST;
    for (uint64_t t = minute; t <= end; ++t) {
      const int32_t got = trade_time(static_cast<uint32_t>(t));
      if (got != want) {
        f.second = static_cast<int>(t - minute);
        FAIL() << "first wrong argument: trade_time(" << t << ") = " << got << ", not "
               << want << ", at " << Fields{f} << " UTC";
      }
    }
    if (end == LAST) break;
    next_minute(f);
  }
  // The walk covered the whole range: 2^32 - 1 is 2106-02-07 06:28:15, a Sunday.
  f.second = 15;
  EXPECT_TRUE(f.year == 2106 && f.month == 2 && f.day == 7 && f.hour == 6 &&
              f.minute == 28 && f.weekday == SUN)
      << "the walk ended at " << Fields{f};
}

}  // namespace
