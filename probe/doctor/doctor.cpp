// kestrune-probe doctor. The DLL is silent by design, so a script that always
// gets 4 cannot learn why; the doctor runs the very same request and says.
//
// What the doctor sees is what the DLL sees: GetGmtOffset, http_post and the
// production WinHTTP table are the library's own, linked in from the same
// sources and build configuration. The doctor only installs a table whose
// entries call the production ones, timing each and taking GetLastError()
// right after a failing one.
//
// It runs in four stages, each only reading what the ones before it wrote:
//   looks   gather facts, from the table LOOKS below, in order: each says
//           when it is wanted, what it runs and which Findings fields it
//           alone writes;
//   derive  works out, once, what follows from them (verdict.h);
//   judge   one ordered table of causes gives the verdict (verdict.cpp);
//   print   the sections, in the table SECTIONS, print facts and judge
//           nothing; the verdict line comes last.
//
// The looks, one line each (docs/design.md has them too):
//   the DLL           Kestrune.dll beside the probe, or the DLL named, loaded as
//                     a terminal loads it (probe/common/dll)
//   the stamp         the sources stamped in its file, which the library's
//                     code built into the probe then asks (service_host)
//   the exchange      the library's GetGmtOffset over the recording WinHTTP
//                     table, every call timed (recording)
//   the DLL's answer  its own GetGmtOffset, called once: its answer is the
//                     verdict's, whatever the looks saw; it starts when the
//                     exchange ends, or beside it once that is slow
//   the cache         its second call, which opens no session (recording)
//   this machine      the Windows version and the TLS versions WinHTTP takes
//                     (windows_version)
//   the proxies       WinHTTP's setting and the one way it gives to the
//                     service (proxy, proxy_route)
//   the redirects     walked hop by hop, when WinHTTP met one (redirects)
//   the certificate   fetched unchecked, then checked here, or read off the
//                     wire when WinHTTP hands none (certificate,
//                     wire_certificate)
//   the tunnel        a proxy's answer to CONNECT, for HTTPS through one (tunnel)
//   the TLS offers    which TLS versions the server takes, when none could
//                     be agreed (tls_offers)
//   the name          the service host looked up (name)
//   every source      each stamped Date source asked once more, when several
//                     are (sources, agreement)
// The doctor's own looks explain what WinHTTP does not say, above all under
// Wine, whose errors name no certificate fault; none of them answers.
#include "probe/doctor/doctor.h"

#include <windows.h>
#include <winhttp.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "gmt/gmt_offset.h"
#include "gmt/http_fetch.h"
#include "gmt/platform.h"
#include "module/kestrune.h"
#include "probe/common/dll.h"
#include "probe/common/windows_errors.h"
#include "probe/doctor/certificate.h"
#include "probe/doctor/name.h"
#include "probe/doctor/reply_as_sent.h"
#include "probe/doctor/proxy.h"
#include "probe/doctor/recording.h"
#include "probe/doctor/redirects.h"
#include "probe/doctor/service_host.h"
#include "probe/doctor/sources.h"
#include "probe/doctor/stopwatch.h"
#include "probe/doctor/text.h"
#include "probe/doctor/tls_offers.h"
#include "probe/doctor/tunnel.h"
#include "probe/doctor/verdict.h"
#include "probe/stamp/set_host.h"

namespace kestrune::probe {
namespace {

// Everything one run of the doctor learns: the looks write it, derive adds
// to it, and the sections read it.
struct Run {
  uint32_t wall_time = 0;
  const char* wall_text = "now";
  const wchar_t* dll_path = nullptr;  // null: the Kestrune.dll beside the probe
  LoadedDll dll;
  GmtOffsetFn get_gmt_offset = nullptr;
  Findings f;
  Exchange x;
  Proxies p;
  HANDLE exchange_done = nullptr;  // set when the exchange look has ended
  HANDLE dll_call = nullptr;       // the thread calling the DLL, until joined
};

// How the lines name the DLL checked: the one beside the probe, or the one
// named on the command line.
const char* dll_name(const Run& r) {
  return r.dll_path ? "the DLL named" : "Kestrune.dll beside this probe";
}

bool https(const Run& r) { return r.f.url.scheme == Scheme::HTTPS; }

// The doctor's own looks wait as long as the DLL's exchange: none after an
// exchange that ran out of time, which would wait as long again and say
// nothing more.
bool in_time(const Run& r) { return !ran_out_of_time(r.x); }

// ---------------------------------------------------------------------------
// The looks, in the order LOOKS runs them.

// The DLL is loaded first, so that one that cannot be used is named at the
// top; it is called last.
void look_at_dll(Run& r) {
  r.dll = open_dll(r.dll_path);
  // A DLL without the export is named as one that cannot be used.
  r.get_gmt_offset =
      reinterpret_cast<GmtOffsetFn>(reinterpret_cast<void*>(find_export(r.dll, "GetGmtOffset")));
  r.f.dll = r.dll.trouble;
}

// The library's code built into the probe asks whatever service_host names,
// so this is the one place that chooses the host asked: the one stamped in
// the DLL's file, since that is the one a terminal's GetGmtOffset asks.
void look_at_stamp(Run& r) {
  Findings& f = r.f;
  if (read_dll_sources(dll_file(r.dll_path), f.sources, f.stamp_unread)) {
    f.host = point_service_at(f.sources);
  } else {
    if (f.stamp_unread.empty()) f.stamp_unread = "no stamp could be read";
    f.host = service_host = BUILT_IN_SERVICE_HOST;
    f.sources = asked_sources();
  }
  f.url = asked_url();
}

// With several sources, source 1's exchange is recorded; every source is
// asked again by the look at every source.
void look_at_exchange(Run& r) {
  Findings& f = r.f;
  f.wall_time = r.wall_time;
  ask_first_only(f.sources.size() > 1);
  set_platform(&start_recording(f.url.port));
  f.result = GetGmtOffset(r.wall_time, 1, &f.offset);
  set_platform(nullptr);
  if (r.exchange_done) SetEvent(r.exchange_done);
  r.x = recorded_exchange();
  f.now = platform().clock_now();
}

// The library's cache is one per process, so a second call in this one
// shows what the first left in it; it opens no session.
void look_at_cache(Run& r) {
  set_platform(&counting_platform());
  r.f.again.result = GetGmtOffset(r.wall_time, 1, &r.f.again.offset);
  r.f.again.requests = requests_counted();
  set_platform(nullptr);
}

void look_at_machine(Run& r) {
  r.f.windows = read_windows_version();
  r.f.session_tls_known = session_tls_flags(r.f.session_tls);
}

// Read before the doctor's own exchanges, which go the way the DLL's went.
void look_at_proxies(Run& r) { r.p = read_proxies(r.f.host, https(r)); }

// The redirects are walked when WinHTTP met one: it followed it, refused
// it, or handed it back as the answer. Otherwise the service would be asked
// once more for nothing.
bool redirects_wanted(const Run& r) {
  const Exchange& x = r.x;
  return in_time(r) && (!x.redirects.empty() || x.error == ERROR_WINHTTP_REDIRECT_FAILED ||
                        (x.response && is_redirect(x.status)));
}

void look_at_redirects(Run& r) {
  r.f.walk = walk_redirects(url_text(asked_url()), r.f.url.date ? "HEAD" : "POST");
}

// The https URL whose certificate explains the most: the last one the
// redirects came to, else the URL asked; empty when neither is https.
std::string certificate_url(const Run& r) {
  for (auto hop = r.f.walk.hops.rbegin(); hop != r.f.walk.hops.rend(); ++hop)
    if (hop->url.compare(0, 8, "https://") == 0) return hop->url;
  const std::string asked = url_text(asked_url());
  return asked.compare(0, 8, "https://") == 0 ? asked : std::string();
}

bool certificate_wanted(const Run& r) { return in_time(r) && !certificate_url(r).empty(); }

void look_at_certificate_of(Run& r) {
  const std::string url = certificate_url(r);
  StampedUrl parsed;
  const std::string host =
      parse_service_url(url, parsed) == UrlProblem::OK ? parsed.host : std::string(r.f.host);
  r.f.certificate = look_at_certificate(url, host, r.p);
}

// The tunnel, as the proxy answers it, when HTTPS goes through one.
bool tunnel_wanted(const Run& r) { return https(r) && in_time(r) && !proxy_in_use(r.p).empty(); }

StampedUrl service_url(const Run& r) {
  StampedUrl url = r.f.url;
  url.host = r.f.host;
  return url;
}

void look_at_the_tunnel(Run& r) { r.f.tunnel = look_at_tunnel(proxy_in_use(r.p), service_url(r)); }

// The TLS versions the server takes, when no TLS could be agreed and not
// even the certificate look got one, and the way to the server is open:
// after the certificate and tunnel looks, whose facts it reads.
bool offers_wanted(const Run& r) {
  return https(r) && in_time(r) && failed_on_tls(r.x) && !r.f.certificate.got &&
         (r.f.tunnel.proxy.empty() || tunnel_open(r.f.tunnel));
}

void look_at_offers(Run& r) { r.f.offers = look_at_tls_offers(proxy_in_use(r.p), service_url(r)); }

void look_at_name(Run& r) { r.f.name = look_up(r.f.host); }

bool several_wanted(const Run& r) { return r.f.sources.size() > 1; }

void look_at_every_source(Run& r) {
  r.f.several = look_at_sources(r.f.sources, r.wall_time, ran_out_of_time(r.x));
  ask_first_only(false);
}

// Kestrune.dll's own GetGmtOffset, called once as a terminal calls it, with
// the same wall time: its answer is the verdict's, always. It asks the
// service again: the DLL's cache is its own, not the probe's.
void call_dll(Run& r) {
  Findings& f = r.f;
  const double start = now_ms();
  f.dll_result = r.get_gmt_offset(r.wall_time, 1, &f.dll_offset);
  f.dll_ms = now_ms() - start;
  f.dll_called = true;
}

// How long the DLL's call waits for the exchange to end. Within it, the
// service sees the probe's request and then the DLL's, in that order; past
// it, a slow or silent service keeps both waiting at once, so the doctor
// waits about as long as the DLL alone would, not twice as long.
constexpr DWORD DLL_CALL_HEAD_START_MS = 5'000;

// Windows starts a 32-bit thread with ESP only 4-byte aligned.
#if defined(__i386__)
__attribute__((force_align_arg_pointer))
#endif
DWORD WINAPI dll_call_thread(void* run) {
  Run& r = *static_cast<Run*>(run);
  WaitForSingleObject(r.exchange_done, DLL_CALL_HEAD_START_MS);
  call_dll(r);
  return 0;
}

bool dll_callable(const Run& r) { return r.get_gmt_offset != nullptr; }

// Started before the exchange; without a thread, the call is made when its
// answer is looked at, after the exchange.
void start_dll_call(Run& r) {
  now_ms();  // its frequency read here, before a second thread reads it
  r.exchange_done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (r.exchange_done) r.dll_call = CreateThread(nullptr, 0, dll_call_thread, &r, 0, nullptr);
}

// The DLL's answer, waited for before any further look asks the service, so
// the service sees the requests in the order of this table.
void look_at_dll_answer(Run& r) {
  if (r.dll_call) {
    WaitForSingleObject(r.dll_call, INFINITE);
    CloseHandle(r.dll_call);
    r.dll_call = nullptr;
  } else {
    call_dll(r);
  }
  if (r.exchange_done) CloseHandle(r.exchange_done);
  r.exchange_done = nullptr;
}

bool always(const Run&) { return true; }

struct Look {
  bool (*wanted)(const Run& r);
  void (*run)(Run& r);
};

// In order: a look reads only what the ones above it wrote. Beside each,
// what it alone writes.
constexpr Look LOOKS[] = {
    {always, look_at_dll},                   // dll, get_gmt_offset; f.dll
    {always, look_at_stamp},                 // f.sources, stamp_unread, host, url
    {dll_callable, start_dll_call},          // exchange_done, dll_call
    {always, look_at_exchange},              // x; f.wall_time, result, offset, now
    {dll_callable, look_at_dll_answer},      // f.dll_result, dll_offset, dll_ms, dll_called
    {always, look_at_cache},                 // f.again
    {always, look_at_machine},               // f.windows, session_tls_known, session_tls
    {always, look_at_proxies},               // p
    {redirects_wanted, look_at_redirects},   // f.walk
    {certificate_wanted, look_at_certificate_of},  // f.certificate
    {tunnel_wanted, look_at_the_tunnel},     // f.tunnel
    {offers_wanted, look_at_offers},         // f.offers
    {always, look_at_name},                  // f.name
    {several_wanted, look_at_every_source},  // f.several
};

// ---------------------------------------------------------------------------
// The sections, in the order SECTIONS prints them: facts, never judged here.

void show_dll(const Run& r) {
  if (r.dll.trouble.problem == DllProblem::NONE) {
    std::printf("%s: loaded from %s\n", dll_name(r), r.dll.trouble.path.c_str());
    return;
  }
  std::printf("%s cannot be used: %s\n"
              "  (the steps below still ask the service, with the library's code built into"
              " this probe)\n",
              dll_name(r), dll_trouble_text(r.dll.trouble).c_str());
}

void show_stamp(const Run& r) {
  const Findings& f = r.f;
  if (!f.stamp_unread.empty()) {
    // A DLL that cannot be used was named above; its URL is no matter.
    if (r.dll.trouble.problem == DllProblem::NONE)
      std::printf("%s: %s;\n", dll_name(r), f.stamp_unread.c_str());
    std::printf("the doctor asks the host built into this probe, %s\n", BUILT_IN_SERVICE_HOST);
  } else {
    const StampedSources& sources = f.sources;
    std::printf("%s asks %s", dll_name(r), url_text(sources.front()).c_str());
    for (std::size_t i = 1; i < sources.size(); ++i)
      std::printf("%s%s", i + 1 == sources.size() ? " and " : ", ",
                  url_text(sources[i]).c_str());
    std::printf(sources.size() > 1 ? ", in this order, as the doctor does" : ", as the doctor does");
    if (sources.front().host != BUILT_IN_SERVICE_HOST)
      std::printf(" (this probe was built for %s)", BUILT_IN_SERVICE_HOST);
    std::printf("\n");
  }
  for (std::size_t i = 0; i < f.sources.size(); ++i)
    std::printf("%s%s %s\n", i ? "  then: " : "service: ", f.sources[i].date ? "HEAD" : "POST",
                url_text(f.sources[i]).c_str());
  std::printf("source: %s\n", source_kind_text(f.url));
  if (f.sources.size() > 1)
    std::printf("  %zu Date sources: the DLL asks them in this order and stops as soon as two"
                " agree within %d s\n",
                f.sources.size(), SOURCE_AGREEMENT_LIMIT);
  else if (f.url.date)
    std::printf("  %s\n", more_sources_text(f.sources.front(), f.dll_named).c_str());
}

// The exchange's calls, one a line, as they went.
void show_steps(const Exchange& x) {
  for (const Step& s : x.steps) {
    const char* mark = s.ok ? "ok" : s.quiet ? "no" : "FAIL";
    const std::string note =
        s.quiet && !s.ok ? "  (refused; the DLL goes on)" : s.note.empty() ? "" : "  " + s.note;
    std::printf("  %-4s  %-17s %-46s %9.1f ms%s\n", mark, s.step, s.call.c_str(), s.ms,
                note.c_str());
    if (!s.ok) std::printf("        %s\n", error_text(s.error).c_str());
  }
  if (x.hidden_steps > 0)
    std::printf("  (%d more availability queries and reads not shown, all ok)\n",
                x.hidden_steps);
  if (x.client_cert_asked)
    std::printf("  the server asked for a client certificate (12044); the DLL sent again without"
                " one, as it does once\n");
}

// WinHTTP's sending step resolves, connects, sends and, under Wine, waits for
// the reply too; its notices show which part of it took the time.
void show_timeline(const Exchange& x) {
  if (x.send_began_ms < 0) return;
  std::printf("\nWhere the time went, from the start of the send\n");
  for (const Notice& n : x.notices)
    std::printf("  %10.1f ms  %s\n", n.at_ms - x.send_began_ms, notice_text(n.status));
  if (x.notices.empty())
    std::printf("  (WinHTTP gave no notice of its progress)\n");
  if (x.head_ms >= 0)
    std::printf("  %10.1f ms  the reply's head is in\n", x.head_ms - x.send_began_ms);
  if (x.body_ended_ms >= 0)
    std::printf("  %10.1f ms  the body's end\n", x.body_ended_ms - x.send_began_ms);
  const ReplyWait w = reply_wait(x);
  if (w.ms >= 0)
    std::printf("  the wait for the reply: %.1f ms, from %s\n", w.ms,
                w.from_request_sent ? "the request sent to the reply's head"
                                    : "the start of the send to the reply's head");
}

void show_response(const Exchange& x) {
  std::printf("\nThe response\n");
  if (!x.response) {
    std::printf("  no response: the exchange ended at the %s step\n",
                x.failed_step ? x.failed_step : "?");
    return;
  }
  std::printf("  HTTP status: %lu %s\n", static_cast<unsigned long>(x.status),
              x.status_text.c_str());
  if (!x.server.empty()) std::printf("  Server: %s\n", x.server.c_str());
  if (!x.via.empty()) std::printf("  Via: %s\n", x.via.c_str());
  if (!x.content_type.empty()) std::printf("  Content-Type: %s\n", x.content_type.c_str());
  if (x.has_length)
    std::printf("  Content-Length: %llu\n", static_cast<unsigned long long>(x.content_length));
  else
    std::printf("  Content-Length: none (chunked, or until the connection closes)\n");
  if (x.date_asked) {
    StampedUrl asked = asked_url();
    asked.path = x.request_path;
    std::printf("  asked: HEAD %s\n", url_text(asked).c_str());
    std::printf("  Date: %s\n", x.date_raw.empty() ? "none" : x.date_raw.c_str());
    std::printf("  Age: %s\n", x.age_raw.empty() ? "none (no cache said it held the answer)"
                                                 : x.age_raw.c_str());
    std::printf("  body: none read (HEAD: a Content-Length here announces the page GET would"
                " send)\n");
    return;
  }
  std::printf("  body, %zu bytes received: %s\n", x.body.size(), escaped(x.body, 80).c_str());
  if (x.body.size() >= GMT_BODY_LIMIT)
    std::printf("  (the DLL reads no more than the first %zu bytes of a body)\n",
                GMT_BODY_LIMIT);
}

void show_exchange(const Run& r) {
  std::printf(r.f.sources.size() > 1
                  ? "\nThe exchange with source 1, step by step, as the DLL makes it\n"
                  : "\nThe exchange, step by step, as the DLL makes it\n");
  show_steps(r.x);
  show_timeline(r.x);
  show_response(r.x);
}

void show_own_looks(const Run& r) {
  if (!in_time(r)) {
    std::printf("\nThe exchange ran out of time: the doctor takes no look of its own, which would"
                "\nwait as long again\n");
    return;
  }
  if (!r.f.walk.hops.empty()) show_walk(r.f.walk);
  if (!r.f.certificate.url.empty())
    show_certificate(r.f.certificate, r.f.certificate_host, r.f.certificate_faults, r.f.now);
}

// For HTTPS: what the session took, as the DLL asks it (Wine 8 takes the
// TLS 1.3 flag and still speaks 1.2 at most); the tunnel and the TLS
// versions, when they were looked at.
void show_the_way(const Run& r) {
  show_proxies(r.p);
  if (!https(r)) return;
  if (r.f.session_tls_known)
    std::printf("\nTLS here: %s\n", session_tls_text(r.f.session_tls, r.p, r.f.windows).c_str());
  if (!r.f.tunnel.proxy.empty()) show_tunnel(r.f.tunnel);
  if (r.f.offers.looked) show_tls_offers(r.f.offers);
}

// How to point the DLL elsewhere helps only a DLL that loads.
void show_the_name(const Run& r) {
  show_name(r.f.host, r.f.name, r.p, r.get_gmt_offset && r.f.result != GMT_FROM_SERVER,
            r.f.dll_named);
}

// A service answer is kept for an hour and a failure for nothing; the
// second call shows which the DLL did.
void show_cache(const Findings& f) {
  switch (f.cache) {
    case CacheKept::KEPT:
      std::printf("  cache: a second call just now made no request and answered 1 with the same"
                  " offset:\n  the DLL keeps this answer for an hour while it stays loaded\n");
      break;
    case CacheKept::NOT_KEPT:
      std::printf("  cache: a second call just now %s and answered %ld, %.2f: the DLL did not"
                  " keep this answer\n",
                  f.again.requests ? "asked the service again" : "made no request",
                  static_cast<long>(f.again.result), f.again.offset);
      break;
    case CacheKept::LEFT_EMPTY:
      std::printf("  cache: left empty: a second call just now asked the service again, as every"
                  " call\n  with use_server does until one gets an answer\n");
      break;
    case CacheKept::KEPT_FAILURE:
      std::printf("  cache: a second call just now made no request and answered %ld: the DLL"
                  " kept something\n  from an exchange that failed\n",
                  static_cast<long>(f.again.result));
      break;
  }
}

// What the time read was, as the verdict words each fact in short.
void show_reading(const Findings& f, const Exchange& x) {
  if (f.date_read) {
    if (f.date_fault == DateFault::NONE)
      std::printf("  Date + Age: the site's time %s (%s)\n", utc_text(f.date_time).c_str(),
                  clock_distance_text(f.date_time, f.now).c_str());
    else
      std::printf("  no time: %s\n", date_fault_text(f, x).c_str());
    return;
  }
  if (x.response && !status_ok(x) && f.result != GMT_FROM_SERVER) {
    std::printf("  %s\n", error_status_text(x).c_str());
    return;
  }
  if (x.failed_step && x.response && !x.body.empty()) {
    std::printf("  the DLL drops the %zu bytes that came before the failure\n", x.body.size());
    return;
  }
  if (x.failed_step) return;
  if (f.scanned == 1) {
    std::printf("  \"%%d\" reading of the body: %ld, the service's time %s (%s)\n",
                static_cast<long>(f.value), utc_text(f.value).c_str(),
                clock_distance_text(f.value, f.now).c_str());
    const std::string distant = far_off_text(f.value, f.now);
    if (!distant.empty()) std::printf("  warning: %s\n", distant.c_str());
  } else if (f.scanned == 0) {
    const std::string_view body(x.body);
    const size_t at = body.find_first_not_of(" \t\n\v\f\r");
    std::printf("  \"%%d\" reading of the body: no number; it begins with %s\n",
                escaped(body.substr(at == std::string_view::npos ? 0 : at), 12).c_str());
  } else {
    std::printf("  \"%%d\" reading of the body: no number; the body ends before any digit\n");
  }
  if (f.body_kind != BodyKind::NUMBER && f.body_kind != BodyKind::NO_NUMBER)
    std::printf("  what came: %s\n  what to do: %s\n", body_text(x, f.body_kind).c_str(),
                body_fix(f.body_kind).c_str());
  if (f.cut_short)
    std::printf("  %s: the body ended before its Content-Length;\n  it is not the service's"
                " answer. (WinHTTP reports such a cut as the body's end, on\n  Windows as under"
                " Wine.)\n",
                cut_short_text(x).c_str());
}

void show_answer(const Run& r) {
  const Findings& f = r.f;
  std::printf("\nThe answer\n");
  show_reading(f, r.x);
  std::printf("  recorded: GetGmtOffset(%lu, 1) = %ld (%s), offset_hours = %.2f   [wall time %s%s]\n",
              static_cast<unsigned long>(f.wall_time), static_cast<long>(f.result),
              gmt_result_name(f.result), f.offset,
              std::strcmp(r.wall_text, "now") == 0 ? "now, this machine's local clock, " : "",
              utc_text(f.wall_time, false).c_str());
  if (f.own_offset_known)
    std::printf("  the time read above gives offset_hours = %.2f for that clock reading\n",
                f.own_offset);
  show_cache(f);
}

void show_every_source(const Run& r) {
  if (!r.f.several.looks.empty()) show_sources(r.f.several);
}

void show_dll_answer(const Run& r) {
  const Findings& f = r.f;
  if (!f.dll_called) {
    std::printf("  Kestrune.dll: not called: it cannot be used (see the verdict)\n");
    return;
  }
  std::printf("  Kestrune.dll: GetGmtOffset(%lu, 1) = %ld (%s), offset_hours = %.2f, called once"
              " now (%.1f ms)\n",
              static_cast<unsigned long>(f.wall_time), static_cast<long>(f.dll_result),
              gmt_result_name(f.dll_result), f.dll_offset, f.dll_ms);
  if (f.dll_result != f.result)
    std::printf("  the two disagree: Kestrune.dll answered %ld, the recording %ld; the DLL's"
                " answer decides the verdict\n",
                static_cast<long>(f.dll_result), static_cast<long>(f.result));
}

constexpr void (*SECTIONS[])(const Run& r) = {
    show_dll,      show_stamp,        show_exchange,     show_own_looks, show_the_way,
    show_the_name, show_answer,       show_every_source, show_dll_answer,
};

}  // namespace

int doctor(uint32_t wall_time, const char* wall_text, const wchar_t* dll_path) {
  Run r;
  r.wall_time = wall_time;
  r.wall_text = wall_text;
  r.dll_path = dll_path;
  r.f.dll_named = narrow(dll_path);
  std::printf("kestrune-probe doctor: asks the time service as Kestrune.dll does\n");
  std::printf("  (a %s probe: the library's own code, built into it, shows each step; then the\n"
              "  %s is called once, and its answer decides the verdict)\n",
              sizeof(void*) == 8 ? "64-bit" : "32-bit",
              dll_path ? "DLL named" : "Kestrune.dll beside it");
  std::printf("  (it asks first and reports after: a service that says nothing keeps it waiting\n"
              "  until the DLL's time-outs run out)\n");
  std::fflush(stdout);  // the looks may wait on the network for a while

  for (const Look& look : LOOKS)
    if (look.wanted(r)) look.run(r);
  derive(r.f, r.x);
  const Verdict v = judge(r.f, r.x, r.p);
  for (const auto section : SECTIONS) section(r);
  std::printf("\nverdict: %s: %s\n", v.from_service ? "OK" : v.in_doubt ? "DOUBTFUL" : "FAILED",
              v.text.c_str());
  return v.exit_status;
}

}  // namespace kestrune::probe
