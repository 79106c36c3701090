/*
 * Turns one recorded exchange and GetGmtOffset's answer into a Verdict: whether the DLL answers
 * from the service and, if not, one line giving the cause and what to do. judge tries its cases in
 * order, and the first that applies returns. The order is: a send or receive failure explained by
 * its Windows error, any other failed step, a body cut short, a body with no number, an answer
 * other than GMT_FROM_SERVER, and finally success.
 */
#include "probe/doctor_verdict.h"

#include <winhttp.h>

#include "gmt/gmt_offset.h"
#include "probe/doctor_errors.h"
#include "probe/doctor_name.h"

namespace kestrune::probe {

// Example: Content-Length 12, 5 bytes read and a clean end means cut short. A body already at
// GMT_BODY_LIMIT never counts as short, whatever length was announced.
bool cut_short(const Exchange& x) {
  return x.clean_end && x.has_length && x.body.size() < x.content_length &&
         x.body.size() < GMT_BODY_LIMIT;
}

Verdict judge(const char* host, const Exchange& x, int32_t result, int32_t scanned,
              uint32_t wall_time, const Proxies& p) {
  // With no proxy in use, via and fix stay empty, so every line reads the same without them.
  const std::string& proxy = proxy_in_use(p);
  const std::string via = proxy.empty() ? "" : " through the proxy " + proxy;
  const std::string fix = proxy_fix(p);
  const std::string status = x.response ? " (HTTP " + std::to_string(x.status) + ")" : "";
  const std::string step = x.failed_step ? x.failed_step : "";
  // Only send and receive failures are explained by their error code; a failure at any other step
  // gets the generic line below.
  if (x.failed_step && (step == "send" || step == "receive")) {
    std::string why;
    switch (x.error) {
      case ERROR_WINHTTP_NAME_NOT_RESOLVED:
        // With a proxy in use, the unresolved name is worded as the proxy's. never_resolves
        // separates the default host from any other name.
        if (!proxy.empty())
          why = "the proxy's name " + proxy + " does not resolve: correct the proxy setting";
        else if (never_resolves(host))
          why = std::string(host) +
                " is the default host, which resolves only where it is mapped: add a"
                " hosts-file line for it or build with KESTRUNE_SERVICE_HOST (see The name"
                " above)";
        else
          why = std::string(host) +
                " does not resolve here: check the name and this machine's DNS";
        break;
      // The direct case always names port 80, the only port the message gives.
      case ERROR_WINHTTP_CANNOT_CONNECT:
        why = proxy.empty()
                  ? std::string("nothing accepted a connection to ") + host +
                        " on port 80: start the service there, or let a firewall pass it"
                  : "the proxy " + proxy +
                        " refused the connection: start the proxy or correct the setting";
        break;
      case ERROR_WINHTTP_TIMEOUT:
        why = std::string("no answer in time") + (proxy.empty() ? " from " + std::string(host)
                                                                 : " from the proxy " + proxy) +
              ": a firewall dropping the packets, or a service that hangs";
        break;
      default:
        why = "the " + step + " step failed" + via + ": " + error_text(x.error);
    }
    // The proxy's remedy is appended to every send or receive cause, named ones included.
    if (!fix.empty()) why += "; " + fix;
    return {false, why};
  }
  // Any other failed step: if a response had already arrived, the line adds that the answer with
  // its HTTP status broke off.
  if (x.failed_step)
    return {false, "the " + step + " step failed: " + error_text(x.error) +
                       (x.response ? " The answer" + status +
                                         " broke off: check the service and any proxy between"
                                   : "")};
  if (cut_short(x))
    return {false, "the answer was cut short (" + std::to_string(x.body.size()) + " of " +
                       std::to_string(x.content_length) +
                       " bytes): the connection broke; check the service and any proxy"
                       " between"};
  // scanned below 1 means the "%d" reading found no number. Any status other than 200, even
  // another 2xx, is worded as an error page.
  if (scanned < 1) {
    const bool error_page = x.status != 200;
    return {false, std::string("the service answered") + status + " with no number" +
                       (error_page ? ": this is an error page, not the time service; check the"
                                     " server serves POST /access/gmt.php (nginx-time-service.conf)"
                                   : ": its body must begin with the time in seconds since 1970")};
  }
  // A number was read but GetGmtOffset did not answer from the server. A wall time of 0 is named
  // as the cause; otherwise the clock answer is reported as it stands.
  if (result != GMT_FROM_SERVER)
    return {false, wall_time == 0 ? "the service answered, but a wall time of 0 makes any"
                                    " answer unusable: pass the script's clock reading"
                                  : "the DLL answered from the clock"};
  // Only this last case sets from_service, after every failure case above has been ruled out.
  return {true, std::string("the service answered") + status + via +
                    "; Kestrune.dll answers from the service (1) here"};
}

}  // namespace kestrune::probe
