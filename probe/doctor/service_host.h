// The host that the library's code built into kestrune-probe asks (doctor).
// It starts as the host the probe was built with; the doctor points it at the
// host stamped in the Kestrune.dll beside the probe, since that is the one a
// terminal's GetGmtOffset asks.
#pragma once

namespace kestrune::probe {

// The probe's own build-time host.
extern const char* const BUILT_IN_SERVICE_HOST;

// The host asked; never null, at most 253 bytes.
extern const char* service_host;

}  // namespace kestrune::probe
