// The verdict: one line that says whether Kestrune.dll answers from the
// service here and, when it does not, why and what to do. It follows what
// the DLL beside the probe answered when the doctor called it: OK only for
// 1 with the offset the doctor's own reading gives (and, from a site's Date,
// within 2 minutes of this machine's clock), DOUBTFUL for any other 1; a DLL
// that cannot be loaded is itself the verdict. What the doctor
// recorded with the library's code built into the probe explains a failure
// or warns, and never turns the DLL's answer over.
//
// Each explanation is one row of an ordered table in verdict.cpp, the first
// that applies wins: a new cause is a new row.
#pragma once

#include <cstdint>
#include <string>

#include "gmt/gmt_offset.h"
#include "probe/common/dll_trouble.h"
#include "probe/doctor/certificate.h"
#include "probe/doctor/name.h"
#include "probe/doctor/proxy.h"
#include "probe/doctor/recording.h"
#include "probe/doctor/redirects.h"
#include "probe/doctor/sources.h"
#include "probe/doctor/tls_offers.h"
#include "probe/doctor/tunnel.h"
#include "probe/doctor/windows_version.h"
#include "probe/stamp/service_url.h"

namespace kestrune::probe {

// A reply slower than this is named: the script waits as long at every call
// that asks the service. A reply of exactly this long is not.
inline constexpr double SLOW_REPLY_MS = 3000.0;

// A service time further than this from the machine's clock is flagged.
inline constexpr int64_t FAR_OFF_SECONDS = int64_t{24} * 3600;

// A Date source's time further than this from the machine's clock puts the
// answer in doubt: one of the two clocks is off, and the DLL cannot tell
// which. Two minutes pass any clock kept by a time service.
inline constexpr int64_t DATE_DOUBT_SECONDS = 120;

// The doctor's exit status when the DLL answered 1, but with an offset the
// doctor cannot vouch for.
inline constexpr int EXIT_IN_DOUBT = 9;

// What a complete 2xx body that gives no number is, as far as its bytes
// tell; NUMBER when it gives one, or when the exchange failed first.
enum class BodyKind {
  NUMBER,
  PHP_SOURCE,       // "<?php": a server that sends the script instead of running it
  HTML_PAGE,        // a web page: a portal, a login, another site
  BYTE_ORDER_MARK,  // EF BB BF before the number: an editor's UTF-8 mark
  EMPTY,            // nothing at all
  WHITE_SPACE,      // white space only
  NO_NUMBER,        // anything else
};

// What the DLL's cache did, as the library's second call just after the
// first shows it.
enum class CacheKept {
  KEPT,            // an answer of the service, kept: no request, the same answer
  NOT_KEPT,        // an answer of the service, not kept
  LEFT_EMPTY,      // a failure, not kept: the next call asks again
  KEPT_FAILURE,    // a failure, yet the next call asked nothing
};

// What the doctor learnt, beside the exchange and the proxy picture. Each
// look writes its own fields; derive() alone writes the ones below it.
struct Findings {
  const char* host = "";  // the service host asked
  // The DLL named on the command line, as typed; empty for the one beside
  // the probe. Every set-host the doctor advises names it, or it would
  // stamp the DLL beside the probe instead.
  std::string dll_named;
  int32_t result = 0;     // the library's GetGmtOffset in the probe, over the recording
  uint32_t wall_time = 0;
  int64_t now = 0;        // this machine's clock, as whole UTC seconds
  DllTrouble dll;         // problem NONE: the DLL beside the probe loaded, with GetGmtOffset
  int32_t dll_result = 0;  // what that DLL's own GetGmtOffset answered, called once
  double dll_offset = 0.0;  // ... and its offset_hours
  StampedUrl url;          // the URL asked: its scheme, port and path (its host is `host`)
  // The doctor's own exchanges, which explain and never answer: the
  // certificate looked at (url empty when none was), the redirects walked
  // (no hops when none were).
  CertificateFinding certificate;
  RedirectWalk walk;
  WindowsVersion windows;
  // The doctor's own looks at an HTTPS service: the proxy's answer to the
  // tunnel (proxy empty: none taken), and the TLS versions the server takes.
  TunnelLook tunnel;
  TlsOffers offers;
  // The TLS version flags this machine's WinHTTP took on a session
  // (WINHTTP_FLAG_SECURE_PROTOCOL_*); 0: it refused even TLS 1.2 alone.
  bool session_tls_known = false;
  uint32_t session_tls = 0;
  // The stamp in the DLL's file: the sources asked, or why none could be
  // read (the host built into the probe is asked then).
  StampedSources sources;
  std::string stamp_unread;
  double offset = 0.0;  // the library's offset_hours, over the recording
  SecondCall again;     // the library's second call just after
  Lookup name;          // the service host's name, looked up
  SourcesLook several;  // every source asked once more (several stamped)
  bool dll_called = false;  // the DLL could be called (dll_result, dll_offset)
  double dll_ms = 0.0;

  // What follows from the facts above; derive() alone writes these.
  int32_t scanned = 0;  // what the "%d" reading made of the body (1: a number)
  int32_t value = 0;    // the number, when scanned is 1
  // A Date source (url.date): what the recorded Date and Age gave, when the
  // exchange came as far as reading them (date_read).
  bool date_read = false;
  DateFault date_fault = DateFault::NONE;
  int64_t date_time = 0;  // Date + Age, when date_fault is NONE
  BodyKind body_kind = BodyKind::NUMBER;
  bool cut_short = false;      // the body ended short of its Content-Length
  bool failed_on_tls = false;  // the exchange failed on TLS, before any response
  bool timed_out = false;      // ... or because a time-out ran out
  std::string certificate_host;  // the host the certificate was looked at for
  CertificateFaults certificate_faults;
  bool own_offset_known = false;  // the time the doctor read gives own_offset
  double own_offset = 0.0;
  CacheKept cache = CacheKept::LEFT_EMPTY;
};

struct Verdict {
  bool from_service = false;  // OK: the DLL answered 1, an offset the doctor vouches for
  bool in_doubt = false;      // it answered 1, but the doctor cannot vouch for the offset
  int exit_status = 0;
  std::string text;
};

BodyKind body_kind(const Exchange& x, int32_t scanned);

// Works out, once, what follows from the looks' facts: the fields of
// Findings that derive() alone writes. The doctor and its tests call it
// alike.
void derive(Findings& f, const Exchange& x);

// The kind in words, naming the server of an HTML page ("an HTML page from
// nginx/1.22.1"), and what to do about it. Empty for NUMBER.
std::string body_text(const Exchange& x, BodyKind kind);
std::string body_fix(BodyKind kind);

// Whether the body ended before the length its headers announced, while
// WinHTTP reported a clean end (it does so for a connection cut short).
bool cut_short(const Exchange& x);

// The faults found, each in short, as the verdict's rows word them:
// "expired; it does not name the host". Empty when none.
std::string certificate_faults_text(const CertificateFaults& found);

// Each fact's one wording, which the sections print and the verdict's rows
// build on: "the answer was cut short (5 of 12 bytes)"; "HTTP 404: an error
// status is no time, ..."; "Wine 8.0, whose TLS stops at 1.2".
std::string cut_short_text(const Exchange& x);
std::string error_status_text(const Exchange& x);
std::string wine_tls_text(const Proxies& p);

// The TLS versions this machine's WinHTTP took on a session, and what
// stops them: "WinHTTP takes TLS 1.2, not 1.3, on a session, ...".
std::string session_tls_text(uint32_t flags, const Proxies& p, const WindowsVersion& w);

// A final status in 200-299: anything else is a failed exchange to the DLL.
bool status_ok(const Exchange& x);

// Whether the proxy, not the server, made the answer: a 407 (only a proxy
// asks for its login), a gateway error, or an error status whose headers
// name the proxy, while a proxy is in the way.
bool proxy_answered(const Exchange& x, const Proxies& p);

// A Date source's fault in words: in short, for the sources' section ("a
// Date past 2106-02-07T06:28:15Z"), and in full, with the values read, for
// the answer's section and the verdict. Empty for NONE.
std::string date_fault_short(DateFault fault, uint32_t status);
std::string date_fault_text(const Findings& f, const Exchange& x);

// "1200 s ahead of this machine's clock" (or "behind").
std::string clock_distance_text(int64_t service_time, int64_t now);

// "the service's time is 56 years from this machine's clock: is this the
// time service?", or empty when the two are within FAR_OFF_SECONDS.
std::string far_off_text(int64_t service_time, int64_t now);

// The verdict, from the facts and what derive() made of them. With several
// sources it still follows the DLL's answer, judged by what the sites
// agreed on rather than by source 1 alone.
Verdict judge(const Findings& f, const Exchange& x, const Proxies& p);

}  // namespace kestrune::probe
