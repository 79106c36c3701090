// A Date source's answer (status, Date as WinHTTP parsed it, raw Age) read
// into a time, against a second, independent reading: the seconds counted
// day by day from 1970 rather than by the closed formula, the Age read with
// a 64-bit accumulator that never wraps.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "gmt/gmt_offset.h"

namespace {

using kestrune::CivilTime;
using kestrune::DateFault;
using kestrune::DateHeaders;
using kestrune::DateQuery;

bool leap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int64_t month_days(int64_t y, int m) {
  static constexpr int DAYS[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return DAYS[m - 1] + (m == 2 && leap(y));
}

// Days from 1970-01-01, year by year; only for years 1..9999.
int64_t days_from_1970(int64_t y, int m, int d) {
  int64_t days = 0;
  for (int64_t k = 1970; k < y; ++k) days += leap(k) ? 366 : 365;
  for (int64_t k = y; k < 1970; ++k) days -= leap(k) ? 366 : 365;
  for (int k = 1; k < m; ++k) days += month_days(y, k);
  return days + d - 1;
}

// The fault the rules give, and the time when there is none.
DateFault expected(uint32_t status, const DateHeaders& h, int64_t clock, int64_t& time) {
  if (status < 200 || status > 599 || status / 100 == 3 || status == 407) return DateFault::STATUS;
  if (h.date == DateQuery::ABSENT) return DateFault::NO_DATE;
  const CivilTime& t = h.civil;
  if (h.date != DateQuery::READ || t.month < 1 || t.month > 12 || t.day < 1 ||
      t.day > month_days(t.year, t.month) || t.hour > 23 || t.minute > 59 || t.second > 60)
    return DateFault::BAD_DATE;
  if (t.year < kestrune::DATE_EARLIEST_YEAR) return DateFault::TOO_EARLY;
  uint64_t age = 0;
  if (h.age.fields > 1 || (h.age.fields == 1 && !h.age.whole)) return DateFault::BAD_AGE;
  if (h.age.fields == 1) {
    uint32_t from = 0, to = h.age.length;
    while (from < to && (h.age.text[from] == u' ' || h.age.text[from] == u'\t')) ++from;
    while (to > from && (h.age.text[to - 1] == u' ' || h.age.text[to - 1] == u'\t')) --to;
    if (from == to) return DateFault::BAD_AGE;
    for (uint32_t i = from; i < to; ++i) {
      const char16_t c = h.age.text[i];
      if (c < u'0' || c > u'9') return DateFault::BAD_AGE;
      if (age > 10'000'000'000ULL) return DateFault::BAD_AGE;  // far past 2^32 already
      age = age * 10 + (c - u'0');
    }
    if (age > static_cast<uint64_t>(kestrune::DATE_LATEST)) return DateFault::BAD_AGE;
    if (age > 60) return DateFault::AGED;
  }
  const int64_t date = ((days_from_1970(t.year, t.month, t.day) * 24 + t.hour) * 60 + t.minute) * 60 +
                       t.second;
  if (date + static_cast<int64_t>(age) > kestrune::DATE_LATEST) return DateFault::TOO_LATE;
  const int64_t t_sum = date + static_cast<int64_t>(age);
  if ((t_sum > clock ? t_sum - clock : clock - t_sum) > 15 * 3600) return DateFault::FAR_FROM_CLOCK;
  time = t_sum;
  return DateFault::NONE;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 12) return 0;
  const uint32_t status = static_cast<uint32_t>(data[0] | data[1] << 8) % 700;
  DateHeaders h;
  h.date = static_cast<DateQuery>(data[2] % 3);
  // Years near the build year most of the time, any 16-bit year otherwise.
  const uint16_t raw_year = static_cast<uint16_t>(data[3] | data[4] << 8);
  h.civil.year = data[11] & 1 ? raw_year
                              : static_cast<uint16_t>(kestrune::DATE_EARLIEST_YEAR - 2 +
                                                      raw_year % 100);
  h.civil.month = data[5] % 14;
  h.civil.day = data[6] % 33;
  h.civil.hour = data[7] % 26;
  h.civil.minute = data[8] % 62;
  h.civil.second = data[9] % 63;
  h.age.fields = data[10] % 3;
  h.age.whole = (data[11] & 2) == 0;
  const size_t room = sizeof h.age.text / sizeof h.age.text[0];
  size_t n = 0;
  for (size_t i = 12; i < size && n < room; ++i) h.age.text[n++] = data[i];
  h.age.length = static_cast<uint32_t>(n);
  if (h.civil.year < 1 || h.civil.year > 9999) return 0;  // the day-by-day count's range

  // This machine's clock, from the input's last four bytes when it has
  // more than 12 (the Age's too; none: the Date itself): the Date itself,
  // within 18 hours of it, a second about either side of the 15-hour bound,
  // or any 32-bit time.
  uint8_t k[4] = {};
  if (size > 12)
    for (size_t i = 0; i < 4; ++i) k[i] = data[size - 4 + i < 12 ? 12 : size - 4 + i];
  const uint32_t raw = static_cast<uint32_t>(k[0] | k[1] << 8 | k[2] << 16) |
                       static_cast<uint32_t>(k[3]) << 24;
  int64_t clock = raw;
  if (k[3] % 4 != 3 && h.civil.month >= 1 && h.civil.month <= 12) {
    const CivilTime& t = h.civil;
    clock = ((days_from_1970(t.year, t.month, t.day) * 24 + t.hour) * 60 + t.minute) * 60 + t.second;
    if (k[3] % 4 == 1) clock += static_cast<int64_t>(raw % 130'001) - 65'000;
    if (k[3] % 4 == 2) clock += (k[0] & 1 ? 54'000 : -54'000) + k[1] % 3 - 1;
  }

  int64_t got = -1, want = -1;
  const DateFault fault = kestrune::date_gmt_time(status, h, clock, got);
  if (fault != expected(status, h, clock, want)) std::abort();
  if (fault == DateFault::NONE && got != want) std::abort();
  return 0;
}
