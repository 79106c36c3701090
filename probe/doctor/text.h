// How the doctor writes what it found: Windows' UTF-16 as UTF-8, bytes as a
// quoted C string, seconds since 1970 as a calendar time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kestrune::probe {

// UTF-16 from Windows as UTF-8; empty for a null pointer.
std::string narrow(const wchar_t* text);

// The first `most` bytes as a quoted C string: printable ASCII as it is,
// the usual escapes, every other byte as \xHH.
std::string escaped(std::string_view bytes, size_t most);

// Seconds since 1970 as YYYY-MM-DDTHH:MM:SSZ, by Windows' own calendar;
// without the Z for a wall clock's reading, which is counted as if UTC.
std::string utc_text(int64_t seconds, bool utc = true);

// An advised set-host command with its arguments, followed by the DLL named
// to the doctor (quoted where cmd would split it), if any.
std::string set_host_text(std::string_view arguments, const std::string& dll_named);

bool ends_with_no_case(std::string_view text, std::string_view tail);
bool same_no_case(const std::string& a, const std::string& b);

}  // namespace kestrune::probe
