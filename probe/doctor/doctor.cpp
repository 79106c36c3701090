// kestrune-probe doctor. The DLL is silent by design, so a script that always
// gets 4 cannot learn why; the doctor runs the very same request and says.
//
// What the doctor sees is what the DLL sees: GetGmtOffset, http_post and the
// production WinHTTP table are the library's own, linked in from the same
// sources and build configuration. The doctor only installs a table whose
// entries call the production ones, timing each and taking GetLastError()
// right after a failing one. Everything else it shows (the HTTP status, the
// body, the proxy settings, the name lookup) is asked after or beside the
// DLL's exchange, never instead of it.
//
// The recording explains; it does not judge. The verdict follows the
// Kestrune.dll beside the probe itself (or the DLL named), loaded as a terminal loads it and
// called once after the recording: a DLL that is missing, cut short or of
// the other bitness answers nothing, however well the service answers the
// probe.
//
// Two looks of the doctor's own explain what WinHTTP does not say, above
// all under Wine, whose errors name no certificate fault: the certificate of
// an HTTPS service, fetched without being checked and then checked here
// (certificate), and the redirects, walked hop by hop (redirects). They go
// beside the DLL's exchange, are labelled as the doctor's own, and never
// decide the verdict.
//
// This file runs the doctor and shows the response and the answer. The parts
// it asks sit beside it in probe/doctor/: recording (the recording WinHTTP
// table), proxy (the proxy picture), name (the name lookup), certificate and
// redirects (the doctor's own exchanges, over own_exchange), windows_version,
// verdict (the verdict) and text (how bytes and times are written); the
// Windows error table is probe/common/windows_errors, which set-host shares.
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
#include "probe/doctor/certificate.h"
#include "probe/doctor/name.h"
#include "probe/doctor/own_exchange.h"
#include "probe/doctor/proxy.h"
#include "probe/doctor/recording.h"
#include "probe/doctor/redirects.h"
#include "probe/doctor/service_host.h"
#include "probe/doctor/sources.h"
#include "probe/doctor/stopwatch.h"
#include "probe/doctor/text.h"
#include "probe/doctor/tunnel.h"
#include "probe/doctor/verdict.h"
#include "probe/stamp/set_host.h"

namespace kestrune::probe {
namespace {

// ---------------------------------------------------------------------------
// Kestrune.dll beside the probe, or the DLL named: loaded first, so that a DLL that cannot be
// used is named at the top, and called once after the recording. The
// recording asks the host stamped in its file, since that is the one a
// terminal's GetGmtOffset asks. The library's code built into the probe asks
// whatever service_host names, so this is the one place that chooses, and
// says, the host asked.

// How the lines name the DLL checked: the one beside the probe, or the one
// named on the command line.
const char* dll_name = "Kestrune.dll beside this probe";

void show_dll(const LoadedDll& dll) {
  if (dll.trouble.problem == DllProblem::NONE) {
    std::printf("%s: loaded from %s\n", dll_name, dll.trouble.path.c_str());
    return;
  }
  std::printf("%s cannot be used: %s\n"
              "  (the steps below still ask the service, with the library's code built into"
              " this probe)\n",
              dll_name, dll_trouble_text(dll.trouble).c_str());
}

const char* follow_dll_beside(const LoadedDll& dll, const std::wstring& path) {
  StampedSources sources;
  std::string why;
  if (!read_dll_sources(path, sources, why)) {
    // A DLL that cannot be used was named above; its URL is no matter.
    if (dll.trouble.problem == DllProblem::NONE)
      std::printf("%s: %s;\n", dll_name, why.c_str());
    std::printf("the doctor asks the host built into this probe, %s\n", BUILT_IN_SERVICE_HOST);
    return service_host = BUILT_IN_SERVICE_HOST;
  }
  std::printf("%s asks %s", dll_name, url_text(sources.front()).c_str());
  for (std::size_t i = 1; i < sources.size(); ++i)
    std::printf("%s%s", i + 1 == sources.size() ? " and " : ", ", url_text(sources[i]).c_str());
  std::printf(sources.size() > 1 ? ", in this order, as the doctor does" : ", as the doctor does");
  if (sources.front().host != BUILT_IN_SERVICE_HOST)
    std::printf(" (this probe was built for %s)", BUILT_IN_SERVICE_HOST);
  std::printf("\n");
  return point_service_at(sources);
}

// ---------------------------------------------------------------------------
// The response and the answer, as far as they came.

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

void show_exchange_rest(const Exchange& x) {
  if (x.hidden_steps > 0)
    std::printf("  (%d more availability queries and reads not shown, all ok)\n",
                x.hidden_steps);
  show_timeline(x);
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

// The DLL's second call, just after the first, over a table that counts the
// sessions it opens and opens none: whether it would ask the service again.
struct SecondCall {
  int32_t result = 0;
  double offset = 0.0;
  int requests = 0;
};

SecondCall call_again(uint32_t wall_time) {
  SecondCall c;
  set_platform(&counting_platform());
  c.result = GetGmtOffset(wall_time, 1, &c.offset);
  c.requests = requests_counted();
  set_platform(nullptr);
  return c;
}

// A service answer is kept for an hour and a failure for nothing; the
// second call shows which the DLL did, so this line can report a fault.
void show_cache(const Findings& f, double offset, const SecondCall& again) {
  if (f.result == GMT_FROM_SERVER) {
    if (again.requests == 0 && again.result == GMT_FROM_SERVER && again.offset == offset)
      std::printf("  cache: a second call just now made no request and answered 1 with the same"
                  " offset:\n  the DLL keeps this answer for an hour while it stays loaded\n");
    else
      std::printf("  cache: a second call just now %s and answered %ld, %.2f: the DLL did not"
                  " keep this answer\n",
                  again.requests ? "asked the service again" : "made no request",
                  static_cast<long>(again.result), again.offset);
  } else if (again.requests > 0) {
    std::printf("  cache: left empty: a second call just now asked the service again, as every"
                " call\n  with use_server does until one gets an answer\n");
  } else {
    std::printf("  cache: a second call just now made no request and answered %ld: the DLL"
                " kept something\n  from an exchange that failed\n",
                static_cast<long>(again.result));
  }
}

void show_answer(const Findings& f, const Exchange& x, double offset, const char* wall_text,
                 const SecondCall& again) {
  std::printf("\nThe answer\n");
  if (f.date_read) {
    if (f.date_fault == DateFault::NONE) {
      std::printf("  Date + Age: the site's time %s (%s)\n", utc_text(f.date_time).c_str(),
                  clock_distance_text(f.date_time, f.now).c_str());
    } else {
      std::printf("  no time: %s\n", date_fault_text(f, x).c_str());
    }
  } else if (x.response && !status_ok(x) && f.result != GMT_FROM_SERVER) {
    std::printf("  HTTP %lu is an error status: the DLL takes the exchange for failed and does"
                " not read\n  the body\n",
                static_cast<unsigned long>(x.status));
  } else if (x.failed_step && x.response && !x.body.empty()) {
    std::printf("  the DLL drops the %zu bytes that came before the failure\n", x.body.size());
  } else if (!x.failed_step) {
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
    const BodyKind kind = body_kind(x, f.scanned);
    if (kind != BodyKind::NUMBER && kind != BodyKind::NO_NUMBER)
      std::printf("  what came: %s\n  what to do: %s\n", body_text(x, kind).c_str(),
                  body_fix(kind).c_str());
    if (cut_short(x))
      std::printf("  the body ended after %zu of the %llu bytes its Content-Length announced:\n"
                  "  the answer was cut short; it is not the service's answer.\n"
                  "  (WinHTTP reports such a cut as the body's end, on Windows as under Wine.)\n",
                  x.body.size(), static_cast<unsigned long long>(x.content_length));
  }
  std::printf("  recorded: GetGmtOffset(%lu, 1) = %ld (%s), offset_hours = %.2f   [wall time %s%s]\n",
              static_cast<unsigned long>(f.wall_time), static_cast<long>(f.result),
              gmt_result_name(f.result), offset,
              std::strcmp(wall_text, "now") == 0 ? "now, this machine's local clock, " : "",
              utc_text(f.wall_time, false).c_str());
  double own = 0.0;
  if (own_offset(f, x, own))
    std::printf("  the time read above gives offset_hours = %.2f for that clock reading\n", own);
  show_cache(f, offset, again);
}

// Kestrune.dll's own GetGmtOffset, called once as a terminal calls it, with
// the same wall time: its answer is the verdict's. It asks the service a
// second time: the DLL's cache is its own, not the probe's.
int32_t call_dll(GmtOffsetFn get_gmt_offset, const Findings& f, const Exchange& x,
                 double& offset) {
  if (!get_gmt_offset) {
    std::printf("  Kestrune.dll: not called: it cannot be used (see the verdict)\n");
    return 0;
  }
  // Its exchange would wait for the same silence with the same time-outs.
  if (ran_out_of_time(x)) {
    std::printf("  Kestrune.dll: not called: the same request ran out of time above, and the"
                " DLL, with the\n  same time-outs, would wait %d s more for it; it answers %ld"
                " (%s) there, as the recording did\n",
                RECEIVE_TIMEOUT_MS / 1000, static_cast<long>(f.result),
                gmt_result_name(f.result));
    return f.result;
  }
  std::fflush(stdout);  // the call may wait on the network
  const double start = now_ms();
  const int32_t r = get_gmt_offset(f.wall_time, 1, &offset);
  std::printf("  Kestrune.dll: GetGmtOffset(%lu, 1) = %ld (%s), offset_hours = %.2f, called once"
              " now (%.1f ms)\n",
              static_cast<unsigned long>(f.wall_time), static_cast<long>(r), gmt_result_name(r),
              offset, now_ms() - start);
  if (r != f.result)
    std::printf("  the two disagree: Kestrune.dll answered %ld, the recording %ld; the DLL's"
                " answer decides the verdict\n",
                static_cast<long>(r), static_cast<long>(f.result));
  return r;
}

// The redirects are walked when WinHTTP met one: it followed it, refused
// it, or handed it back as the answer. Otherwise the service was asked once
// more for nothing.
bool walk_wanted(const Exchange& x) {
  return !x.redirects.empty() || x.error == ERROR_WINHTTP_REDIRECT_FAILED ||
         (x.response && is_redirect(x.status));
}

// The https URL whose certificate explains the most: the last one the
// redirects came to, else the URL asked; empty when neither is https.
std::string certificate_url(const RedirectWalk& w, const std::string& asked) {
  for (auto hop = w.hops.rbegin(); hop != w.hops.rend(); ++hop)
    if (hop->url.compare(0, 8, "https://") == 0) return hop->url;
  return asked.compare(0, 8, "https://") == 0 ? asked : std::string();
}

std::string host_of(const std::string& url, const char* otherwise) {
  StampedUrl parsed;
  return parse_service_url(url, parsed) == UrlProblem::OK ? parsed.host : otherwise;
}

// The doctor's own exchanges: the redirects and the certificate. None
// after an exchange that ran out of time: each would wait as long again on
// a service that says nothing, and would say nothing more.
void look_further(const Exchange& x, const Proxies& proxies, Findings& f) {
  const std::string asked = url_text(asked_url());
  std::fflush(stdout);
  f.windows = read_windows_version();
  f.session_tls_known = session_tls_flags(f.session_tls);
  if (ran_out_of_time(x)) {
    std::printf("\nThe exchange ran out of time: the doctor takes no look of its own, which would"
                "\nwait as long again\n");
    return;
  }
  if (walk_wanted(x)) {
    f.walk = walk_redirects(asked, asked_url().date ? "HEAD" : "POST");
    show_walk(f.walk);
  }
  const std::string look = certificate_url(f.walk, asked);
  if (!look.empty()) {
    const std::string host = host_of(look, f.host);
    std::fflush(stdout);
    f.certificate = look_at_certificate(look, host, proxies);
    show_certificate(f.certificate, host, f.now);
  }
}

// For HTTPS through a proxy: the tunnel, as the proxy answers it; and when
// no TLS could be agreed, the versions the server takes. Not after an
// exchange that ran out of time.
void look_at_the_way(const Exchange& x, const Proxies& p, Findings& f) {
  if (f.url.scheme != Scheme::HTTPS) return;
  // What the session took, as the DLL asks it; Wine 8 takes the TLS 1.3
  // flag and still speaks 1.2 at most.
  if (f.session_tls_known)
    std::printf("\nTLS here: WinHTTP takes %s on a session, as the DLL asks (%s%s)\n",
                f.session_tls & TLS_1_3   ? "TLS 1.2 and 1.3"
                : f.session_tls & TLS_1_2 ? "TLS 1.2, not 1.3"
                                          : "neither TLS 1.2 nor 1.3: it lacks KB3140245",
                p.wine ? ("Wine " + p.wine_version +
                          ", whose TLS stops at 1.2 whatever it takes, reporting ").c_str()
                       : "",
                windows_name(f.windows).c_str());
  if (ran_out_of_time(x)) return;
  StampedUrl url = f.url;
  url.host = f.host;
  const std::string proxy = proxy_in_use(p);
  std::fflush(stdout);
  if (!proxy.empty()) {
    f.tunnel = look_at_tunnel(proxy, url);
    show_tunnel(f.tunnel);
    if (!tunnel_open(f.tunnel)) return;
  }
  const bool tls_failed = x.failed_step && !x.response && tls_error(x.error);
  if (tls_failed && !f.certificate.got) {
    std::fflush(stdout);
    f.offers = look_at_tls_offers(proxy, url);
    show_tls_offers(f.offers);
  }
}

}  // namespace

int doctor(uint32_t wall_time, const char* wall_text, const wchar_t* dll_path) {
  if (dll_path) dll_name = "the DLL named";
  std::printf("kestrune-probe doctor: asks the time service as Kestrune.dll does\n");
  std::printf("  (a %s probe: the library's own code, built into it, shows each step; then the\n"
              "  %s is called once, and its answer decides the verdict)\n",
              sizeof(void*) == 8 ? "64-bit" : "32-bit",
              dll_path ? "DLL named" : "Kestrune.dll beside it");
  LoadedDll dll = open_dll(dll_path);
  const auto get_gmt_offset = reinterpret_cast<GmtOffsetFn>(
      reinterpret_cast<void*>(find_export(dll, "GetGmtOffset")));
  show_dll(dll);
  const char* const host = follow_dll_beside(dll, dll_file(dll_path));
  const StampedSources sources = asked_sources();
  for (std::size_t i = 0; i < sources.size(); ++i)
    std::printf("%s%s %s\n", i ? "  then: " : "service: ", sources[i].date ? "HEAD" : "POST",
                url_text(sources[i]).c_str());
  std::printf("source: %s\n", source_kind_text(asked_url()));
  if (sources.size() > 1)
    std::printf("  %zu Date sources: the DLL asks them in this order and stops as soon as two"
                " agree within %d s\n",
                sources.size(), SOURCE_AGREEMENT_LIMIT);
  else if (sources.front().date)
    std::printf("  %s\n", more_sources_text(sources.front()).c_str());

  // With several sources, source 1's exchange is shown step by step; every
  // source is asked again below, and compared.
  ask_first_only(sources.size() > 1);
  std::printf(sources.size() > 1
                  ? "\nThe exchange with source 1, step by step, as the DLL makes it\n"
                  : "\nThe exchange, step by step, as the DLL makes it\n");
  std::fflush(stdout);
  set_platform(&start_recording(asked_url().port));
  double offset = 0.0;
  const int32_t result = GetGmtOffset(wall_time, 1, &offset);
  set_platform(nullptr);
  // The DLL's cache is one per process, so a second call in this one shows
  // what the first left in it.
  const SecondCall again = call_again(wall_time);
  const Exchange& x = recorded_exchange();
  show_exchange_rest(x);
  Findings f;
  f.host = host;
  f.url = asked_url();
  f.now = platform().clock_now();
  // Read first: the look at the certificate goes the way the DLL's went.
  const Proxies proxies = read_proxies(host, f.url.scheme == Scheme::HTTPS);
  look_further(x, proxies, f);

  show_proxies(proxies);
  look_at_the_way(x, proxies, f);
  // How to point the DLL elsewhere helps only a DLL that loads.
  show_name(host, look_up(host), proxies, get_gmt_offset && result != GMT_FROM_SERVER);

  f.result = result;
  f.wall_time = wall_time;
  f.scanned = scan_gmt_body(x.body, f.value);
  if (x.date_asked) {
    f.date_read = true;
    f.date_fault = date_gmt_time(x.status, x.date, f.now, f.date_time);
  }
  f.dll = dll.trouble;
  show_answer(f, x, offset, wall_text, again);
  SourcesLook several;
  if (sources.size() > 1) {
    several = look_at_sources(sources, wall_time, ran_out_of_time(x));
    show_sources(several);
  }
  ask_first_only(false);
  f.dll_result = call_dll(get_gmt_offset, f, x, f.dll_offset);

  Verdict v = judge(f, x, proxies);
  // Several sources: the verdict still follows the DLL's answer, judged by
  // what the sites agreed on rather than by source 1 alone.
  if (sources.size() > 1) judge_sources(several, f, v);
  std::printf("\nverdict: %s: %s\n", v.from_service ? "OK" : v.in_doubt ? "DOUBTFUL" : "FAILED",
              v.text.c_str());
  return v.exit_status;
}

}  // namespace kestrune::probe
