// The probe's exit statuses shared by its commands. The doctor's own
// (probe/doctor/doctor.h) and set-host's (probe/stamp/set_host.h) sit with
// them; probe/main.cpp lists them all.
#pragma once

namespace kestrune::probe {

inline constexpr int EXIT_USAGE = 1;
inline constexpr int EXIT_NO_DLL = 2;
inline constexpr int EXIT_NO_EXPORT = 3;
inline constexpr int EXIT_SELFTEST_FAILED = 4;

}  // namespace kestrune::probe
