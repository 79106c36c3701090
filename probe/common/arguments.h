// Reading the command line: numbers and times. Whole-string values only:
// "1.3x", "" or "0x10" are rejected rather than read in part.
#pragma once

#include <cstdint>
#include <string>

namespace kestrune::probe {

bool parse_double(const char* text, double& out);
bool parse_int32(const char* text, int32_t& out);

// A time argument: seconds since 1970 as plain digits (0..4294967295), or
// YYYY-MM-DDTHH:MM:SS with an optional Z, read as UTC. No leap seconds.
bool parse_utc_time(const char* text, uint32_t& out);

// A script's clock reading: "now" (this machine's local wall clock counted
// as if it were UTC, as a script passes its own clock reading) or a time
// argument. WALL_TIME_KIND says what it takes, for a refusal.
inline constexpr char WALL_TIME_KIND[] =
    "\"now\", seconds 0..4294967295 or YYYY-MM-DDTHH:MM:SS[Z]";
bool parse_wall_time(const char* text, uint32_t& out);

// argv[index] as the UTF-16 command line gives it, so that a path in a
// folder of any name works; false when that cannot be read.
bool wide_argument(int argc, int index, std::wstring& out);

// The system clock as UTC seconds since 1970.
uint32_t utc_now();

}  // namespace kestrune::probe
