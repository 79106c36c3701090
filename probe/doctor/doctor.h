// kestrune-probe doctor: why GetGmtOffset answers 4 (GMT_FROM_CLOCK) here.
// It asks the time service with the library's own code, built into the probe
// from the same sources and configuration as Kestrune.dll, so it shows each
// step even when no Kestrune.dll can be loaded: each WinHTTP call with its
// time and error, then the proxy settings, the service's name and what the
// DLL makes of the answer. Then it calls the Kestrune.dll beside it once, and
// the verdict line follows that DLL's answer.
#pragma once

#include <cstdint>

namespace kestrune::probe {

// The doctor's exit status follows what the DLL beside it answered: 0 for 1
// (from the service) with the offset the doctor's own reading gives,
// EXIT_IN_DOUBT (verdict.h) for 1 with an offset it cannot vouch for,
// EXIT_FROM_CLOCK for 4, and EXIT_ODD_ANSWER for anything
// else, which it never should answer; a DLL that cannot be used gives the
// probe's EXIT_NO_DLL or EXIT_NO_EXPORT, as every command does.
inline constexpr int EXIT_FROM_CLOCK = 5;
inline constexpr int EXIT_ODD_ANSWER = 8;

// Runs the doctor for a script's clock reading `wall_time` (seconds since
// 1970 counted as UTC); `wall_text` is how it was given ("now" or as typed).
int doctor(uint32_t wall_time, const char* wall_text);

}  // namespace kestrune::probe
