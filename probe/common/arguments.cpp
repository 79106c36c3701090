// See arguments.h. from_chars is locale-free and rounds correctly.
#include "probe/common/arguments.h"

#include <windows.h>
#include <shellapi.h>

#include <charconv>
#include <cstddef>
#include <cstring>
#include <string_view>

namespace kestrune::probe {
namespace {

// Days from 1970-01-01 to a proleptic Gregorian date (Hinnant's
// days_from_civil); the date must already be valid.
int64_t days_from_civil(int64_t y, int64_t m, int64_t d) {
  // Counting March as the year's first month puts the leap day last, so months before it need no
  // leap rule; 2000-02-29 is taken as year 1999.
  y -= m <= 2;
  // Floor division, so that a negative year still lands in the right 400-year era.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;                                    // [0, 399]
  // March gives 0 and January, at index 10, gives 306 days before it.
  const int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;  // [0, 365]
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;            // [0, 146096]
  // Traced for 1970-01-01: y 1969, era 4, yoe 369, doy 306, doe 135080, and 4*146097 + 135080 -
  // 719468 gives 0.
  return era * 146097 + doe - 719468;
}

bool leap_year(int64_t y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

// Exactly `width` ASCII digits.
bool digits(std::string_view s, size_t at, size_t width, int& out) {
  // No bounds check: callers first make sure `at + width` lies within `s`. A width of at most 4
  // keeps `out` far below int's limit.
  out = 0;
  for (size_t i = at; i < at + width; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

bool fits_uint32(int64_t seconds, uint32_t& out) {
  // Refuses times before 1970 and after 2106-02-07T06:28:15, the last second uint32 seconds can
  // hold.
  if (seconds < 0 || seconds > int64_t{UINT32_MAX}) return false;
  out = static_cast<uint32_t>(seconds);
  return true;
}

// "now" for GetGmtOffset: this machine's local wall clock counted as if it
// were UTC, as a script passes its own clock reading; with use_server 0 the
// answer is then the machine's own zone offset.
uint32_t local_wall_time() {
  SYSTEMTIME t;
  GetLocalTime(&t);
  uint32_t out = 0;
  // Out of range, the result is ignored and 0 is returned.
  fits_uint32(((days_from_civil(t.wYear, t.wMonth, t.wDay) * 24 + t.wHour) * 60 +
               t.wMinute) * 60 + t.wSecond,
              out);
  return out;
}

}  // namespace

bool parse_double(const char* text, double& out) {
  std::string_view s(text);
  // std::from_chars refuses a leading '+', so it is dropped here. A lone "+" is then empty and
  // refused.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return false;
  // "0x10" reads as 0 and stops at 'x'; the check on end then refuses the whole word.
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size();
}

bool parse_int32(const char* text, int32_t& out) {
  std::string_view s(text);
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return false;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size();
}

bool parse_utc_time(const char* text, uint32_t& out) {
  std::string_view s(text);
  if (s.empty()) return false;
  // A digits-only word is raw seconds; one past 4294967295 fails with result_out_of_range.
  if (s.find_first_not_of("0123456789") == std::string_view::npos) {
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    return ec == std::errc() && end == s.data() + s.size();
  }
  // Without the Z the word must be exactly 19 characters.
  if (s.back() == 'Z') s.remove_suffix(1);
  int y, mo, d, h, mi, sec;
  if (s.size() != 19 || s[4] != '-' || s[7] != '-' || s[10] != 'T' ||
      s[13] != ':' || s[16] != ':' || !digits(s, 0, 4, y) ||
      !digits(s, 5, 2, mo) || !digits(s, 8, 2, d) || !digits(s, 11, 2, h) ||
      !digits(s, 14, 2, mi) || !digits(s, 17, 2, sec))
    return false;
  static constexpr int MONTH_DAYS[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // February takes 29 only in a leap year: 2024-02-29 passes, 1900-02-29 does not.
  if (mo < 1 || mo > 12 || d < 1 ||
      d > MONTH_DAYS[mo - 1] + (mo == 2 && leap_year(y)) || h > 23 || mi > 59 ||
      sec > 59)
    return false;
  // A year before 1970 gives negative seconds, which fits_uint32 refuses.
  return fits_uint32(((days_from_civil(y, mo, d) * 24 + h) * 60 + mi) * 60 + sec,
                     out);
}

bool parse_wall_time(const char* text, uint32_t& out) {
  // Only the exact lowercase word "now" reads the clock.
  if (std::strcmp(text, "now") != 0) return parse_utc_time(text, out);
  out = local_wall_time();
  return true;
}

// The system clock as UTC seconds since 1970.
uint32_t utc_now() {
  FILETIME ft;
  GetSystemTimeAsFileTime(&ft);
  const uint64_t ticks = (uint64_t{ft.dwHighDateTime} << 32) | ft.dwLowDateTime;
  // FILETIME counts 100 ns ticks since 1601-01-01, and 11644473600 seconds lie between 1601 and
  // 1970.
  return static_cast<uint32_t>(ticks / 10000000ull - 11644473600ull);
}

bool wide_argument(int argc, int index, std::wstring& out) {
  int wide_count = 0;
  LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &wide_count);
  // A count unlike the CRT's argc means the two splits disagree, so index could point at another
  // word; it is refused rather than trusted.
  const bool ok = wide && wide_count == argc && index < argc;
  if (ok) out = wide[index];
  if (wide) LocalFree(wide);
  return ok;
}

}  // namespace kestrune::probe
