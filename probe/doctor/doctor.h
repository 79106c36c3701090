// kestrune-probe doctor: why GetGmtOffset answers 4 (GMT_FROM_CLOCK) here.
// It asks the time service with the library's own code, built into the probe
// from the same sources and configuration as Kestrune.dll, so it needs no
// Kestrune.dll to run: each WinHTTP call is shown with its time and error,
// then the proxy settings, the service's name, what the DLL makes of the
// answer, and one verdict line.
#pragma once

#include <cstdint>

namespace kestrune::probe {

// The doctor's exit status follows what the library's GetGmtOffset answered:
// 0 for 1 (from the service), EXIT_FROM_CLOCK for 4, and EXIT_ODD_ANSWER for
// anything else, which it never should answer.
inline constexpr int EXIT_FROM_CLOCK = 5;
inline constexpr int EXIT_ODD_ANSWER = 8;

// Runs the doctor for a script's clock reading `wall_time` (seconds since
// 1970 counted as UTC); `wall_text` is how it was given ("now" or as typed).
int doctor(uint32_t wall_time, const char* wall_text);

}  // namespace kestrune::probe
