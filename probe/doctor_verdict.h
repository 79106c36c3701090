// The verdict: one line that says whether Kestrune.dll answers from the
// service here and, when it does not, why and what to do.
#pragma once

#include <cstdint>
#include <string>

#include "probe/doctor_proxy.h"
#include "probe/doctor_recording.h"

namespace kestrune::probe {

struct Verdict {
  bool from_service = false;
  std::string text;
};

// Whether the body ended before the length its headers announced, while
// WinHTTP reported a clean end (Wine does so for a connection cut short).
bool cut_short(const Exchange& x);

// `host` is the service host asked; `result` what GetGmtOffset answered and
// `scanned` what the "%d" reading made of the body.
Verdict judge(const char* host, const Exchange& x, int32_t result, int32_t scanned,
              uint32_t wall_time, const Proxies& p);

}  // namespace kestrune::probe
