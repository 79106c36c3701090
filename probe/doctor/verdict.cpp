#include "probe/doctor/verdict.h"

#include <winhttp.h>

#include <cstdio>
#include <string_view>

#include "gmt/gmt_offset.h"
#include "probe/common/windows_errors.h"
#include "probe/doctor/doctor.h"
#include "probe/doctor/name.h"

namespace kestrune::probe {
namespace {

// Header values and pages are ASCII where it matters here.
bool contains_no_case(std::string_view text, std::string_view part) {
  const auto lower = [](std::string_view s) {
    std::string out(s);
    for (char& c : out)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
  };
  return lower(text).find(lower(part)) != std::string::npos;
}

// nginx's own error page, which it serves when no location matched or, for
// a request whose Host matches no server_name, from its default server.
bool nginx_page(const Exchange& x) {
  return contains_no_case(x.server, "nginx") || x.body.find("<center>nginx") != std::string::npos;
}

std::string seconds_text(double ms) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f s", ms / 1000.0);
  return text;
}

// Why the send or the receive step failed: the name, the connection or
// the time.
std::string exchange_failure(const Findings& f, const Exchange& x, const Proxies& p) {
  const std::string& proxy = proxy_in_use(p);
  const std::string host = f.host;
  switch (x.error) {
    case ERROR_WINHTTP_NAME_NOT_RESOLVED:
      if (!proxy.empty())
        return "the proxy's name " + proxy + " does not resolve: correct the proxy setting";
      if (never_resolves(f.host))
        return host +
               " is the default host, which resolves only where it is mapped: point the DLL"
               " at your service with kestrune-probe set-host your.service.host, or add a"
               " hosts-file line for it (see The name above)";
      return host + " does not resolve here: check the name and this machine's DNS";
    case ERROR_WINHTTP_CANNOT_CONNECT:
      return proxy.empty() ? "nothing accepted a connection to " + host +
                                 " on port 80: start the service there, or let a firewall pass it"
                           : "the proxy " + proxy +
                                 " refused the connection: start the proxy or correct the setting";
    case ERROR_WINHTTP_TIMEOUT:
      return "no answer in time" + (proxy.empty() ? " from " + host : " from the proxy " + proxy) +
             ": a firewall dropping the packets, or a service that hangs";
    default:
      return "the " + std::string(x.failed_step) + " step failed" +
             (proxy.empty() ? "" : " through the proxy " + proxy) + ": " + error_text(x.error);
  }
}

// Why an answer with an error status is none, and what to do.
std::string error_status(const Findings& f, const Exchange& x, const Proxies& p) {
  const std::string host = f.host;
  const std::string status =
      "HTTP " + std::to_string(x.status) + (x.status_text.empty() ? "" : " " + x.status_text);
  if (proxy_answered(x, p)) {
    std::string who = x.server.empty() ? "" : " (" + x.server + ")";
    return "the proxy " + proxy_in_use(p) + who + " answered " + status +
           " itself: it could not resolve or reach " + host +
           ", so the time service was never asked. Make " + host +
           " resolve and port 80 reachable from the proxy's machine, or let the DLL connect"
           " directly";
  }
  if (x.status == 404 && nginx_page(x))
    return "nginx answered " + status + " with its own page: no server block of it serves POST " +
           SERVICE_PATH + " for " + host + ". Load the shipped block (nginx-time-service.conf,"
           " which answers every name) in the nginx on port 80, or give the time service's"
           " block server_name " + host + ", the host the DLL asks for";
  const std::string via =
      proxy_in_use(p).empty() ? "" : " through the proxy " + proxy_in_use(p);
  if (x.status >= 300 && x.status < 400)
    return "the service answered " + status + via +
           ", a redirect WinHTTP did not follow: serve POST " + SERVICE_PATH + " at " + host +
           " itself, over plain HTTP";
  if (x.status >= 500)
    return "the service answered " + status + via +
           ": the server failed, whatever its body says; check the service's error log";
  return "the service answered " + status + via +
         ": an error status is no time, whatever the body says; check the server serves POST " +
         SERVICE_PATH + " for " + host + " (nginx-time-service.conf)";
}

// Why the DLL answered from the clock, from what the doctor saw.
std::string failure(const Findings& f, const Exchange& x, const Proxies& p) {
  const std::string step = x.failed_step ? x.failed_step : "";
  const std::string fix = proxy_fix(p);
  if (x.failed_step && !x.response) {
    std::string why = step == "send" || step == "receive"
                          ? exchange_failure(f, x, p)
                          : "the " + step + " step failed: " + error_text(x.error);
    if (!fix.empty()) why += "; " + fix;
    return why;
  }
  if (x.response && !status_ok(x)) {
    std::string why = error_status(f, x, p);
    if (proxy_answered(x, p) && !fix.empty()) why += "; " + fix;
    return why;
  }
  const std::string status = x.response ? " (HTTP " + std::to_string(x.status) + ")" : "";
  if (x.failed_step)
    return "the " + step + " step failed: " + error_text(x.error) + " The answer" + status +
           " broke off: check the service and any proxy between";
  if (cut_short(x))
    return "the answer was cut short (" + std::to_string(x.body.size()) + " of " +
           std::to_string(x.content_length) +
           " bytes): the connection broke; check the service and any proxy between";
  if (f.scanned < 1)
    return "the service answered" + status +
           " with no number: its body must begin with the time in seconds since 1970";
  if (f.wall_time == 0)
    return "the service answered, but a wall time of 0 makes any answer unusable: pass the"
           " script's clock reading";
  return "the DLL answered from the clock";
}

}  // namespace

bool cut_short(const Exchange& x) {
  return x.clean_end && x.has_length && x.body.size() < x.content_length &&
         x.body.size() < GMT_BODY_LIMIT;
}

bool status_ok(const Exchange& x) { return x.status >= 200 && x.status <= 299; }

bool proxy_answered(const Exchange& x, const Proxies& p) {
  if (proxy_in_use(p).empty() || x.status < 500) return false;
  return x.status == 502 || x.status == 504 || !x.proxy_status.empty() ||
         !x.squid_error.empty() || contains_no_case(x.server, "proxy") ||
         contains_no_case(x.server, "squid");
}

std::string far_off_text(int64_t service_time, int64_t now) {
  const int64_t apart = service_time > now ? service_time - now : now - service_time;
  if (apart <= FAR_OFF_SECONDS) return {};
  constexpr int64_t YEAR = 31'557'600;  // 365.25 days
  const int64_t years = apart / YEAR, days = apart / 86'400;
  const std::string amount = years > 0 ? std::to_string(years) + (years == 1 ? " year" : " years")
                                       : std::to_string(days) + " days";
  return "the service's time is " + amount +
         " from this machine's clock: is this the time service?";
}

Verdict judge(const Findings& f, const Exchange& x, const Proxies& p) {
  Verdict v;
  v.from_service = f.result == GMT_FROM_SERVER;
  if (v.from_service) {
    const std::string& proxy = proxy_in_use(p);
    v.text = "the service answered (HTTP " + std::to_string(x.status) + ")" +
             (proxy.empty() ? "" : " through the proxy " + proxy) +
             "; Kestrune.dll answers from the service (1) here";
    if (f.scanned == 1) {
      const std::string distant = far_off_text(f.value, f.now);
      if (!distant.empty()) v.text += "; but " + distant;
    }
  } else {
    v.text = failure(f, x, p);
    if (f.result != GMT_FROM_CLOCK)
      v.text += " (GetGmtOffset answered " + std::to_string(f.result) + ", neither 1 nor 4)";
  }
  const ReplyWait w = reply_wait(x);
  if (w.ms > SLOW_REPLY_MS)
    v.text += "; the reply took " + seconds_text(w.ms) +
              ": the script waits that long at every call that asks the service";
  return v;
}

int exit_status(int32_t result) {
  if (result == GMT_FROM_SERVER) return 0;
  return result == GMT_FROM_CLOCK ? EXIT_FROM_CLOCK : EXIT_ODD_ANSWER;
}

}  // namespace kestrune::probe
