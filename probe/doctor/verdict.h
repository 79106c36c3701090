// The verdict: one line that says whether Kestrune.dll answers from the
// service here and, when it does not, why and what to do. It follows what
// the library's GetGmtOffset answered: OK only for 1. What the doctor sees
// beside that explains a failure or warns, and never turns an answer over.
#pragma once

#include <cstdint>
#include <string>

#include "probe/doctor/proxy.h"
#include "probe/doctor/recording.h"

namespace kestrune::probe {

// A reply slower than this is named: the script waits as long at every call
// that asks the service.
inline constexpr double SLOW_REPLY_MS = 3000.0;

// A service time further than this from the machine's clock is flagged.
inline constexpr int64_t FAR_OFF_SECONDS = int64_t{24} * 3600;

// What the doctor learnt, beside the exchange and the proxy picture.
struct Findings {
  const char* host;   // the service host asked
  int32_t result;     // what GetGmtOffset answered
  uint32_t wall_time;
  int32_t scanned;    // what the "%d" reading made of the body (1: a number)
  int32_t value;      // the number, when scanned is 1
  int64_t now;        // this machine's clock, as whole UTC seconds
};

struct Verdict {
  bool from_service = false;
  std::string text;
};

// Whether the body ended before the length its headers announced, while
// WinHTTP reported a clean end (it does so for a connection cut short).
bool cut_short(const Exchange& x);

// A final status in 200-299: anything else is a failed exchange to the DLL.
bool status_ok(const Exchange& x);

// Whether the proxy, not the server, made the answer: an HTTP error that
// names the proxy, or a gateway error, while a proxy is in the way.
bool proxy_answered(const Exchange& x, const Proxies& p);

// "the service's time is 56 years from this machine's clock: is this the
// time service?", or empty when the two are within FAR_OFF_SECONDS.
std::string far_off_text(int64_t service_time, int64_t now);

Verdict judge(const Findings& f, const Exchange& x, const Proxies& p);

// The exit status for what GetGmtOffset answered: 0 for 1 only.
int exit_status(int32_t result);

}  // namespace kestrune::probe
