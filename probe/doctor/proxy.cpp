/*
 * Collects the proxy settings from the places that can matter into one Proxies value: whether this
 * is Wine, WinHTTP's static setting, this user's Internet Options, and the http_proxy variable.
 * Call read_proxies first; every other function only reads what it returned, and no state is
 * shared between them. The route the DLL takes comes from the static setting alone, through
 * proxy_route. show_proxies prints all the sources. proxy_fix compares the browsers' setting with
 * the static one to suggest a netsh or environment change.
 */
#include "probe/doctor/proxy.h"

#include <winhttp.h>

#include <cstdio>

#include "probe/common/windows_errors.h"
#include "probe/doctor/text.h"

namespace kestrune::probe {

Proxies read_proxies(const std::string& service_host, bool service_https) {
  Proxies p;
  p.service_host = service_host;
  p.service_https = service_https;
  using WineVersion = const char*(__cdecl*)();
  // A wine_get_version export in ntdll is taken as proof of running under Wine. On Windows,
  // GetProcAddress finds no such export and `version` stays null.
  HMODULE ntdll = GetModuleHandleA("ntdll.dll");
  const auto version = reinterpret_cast<WineVersion>(
      reinterpret_cast<void*>(ntdll ? GetProcAddress(ntdll, "wine_get_version") : nullptr));
  if (version) {
    p.wine = true;
    p.wine_version = version();
  }

  WINHTTP_PROXY_INFO info{};
  // Only a named-proxy access type copies the strings. Any other type leaves `static_proxy` empty,
  // which later means a direct connection. Strings WinHTTP returns are freed with GlobalFree
  // either way.
  if (WinHttpGetDefaultProxyConfiguration(&info)) {
    p.static_read = true;
    if (info.dwAccessType == WINHTTP_ACCESS_TYPE_NAMED_PROXY) {
      p.static_proxy = narrow(info.lpszProxy);
      p.static_bypass = narrow(info.lpszProxyBypass);
    }
    if (info.lpszProxy) GlobalFree(info.lpszProxy);
    if (info.lpszProxyBypass) GlobalFree(info.lpszProxyBypass);
  } else {
    // The error is recorded only when reading fails, so that show_proxies can explain why the
    // setting could not be read.
    p.static_error = GetLastError();
  }

  WINHTTP_CURRENT_USER_IE_PROXY_CONFIG ie{};
  // When this call fails, `ie_read` stays false: show_proxies then prints "none set", and
  // proxy_fix gives no advice outside Wine.
  if (WinHttpGetIEProxyConfigForCurrentUser(&ie)) {
    p.ie_read = true;
    p.ie_auto_detect = ie.fAutoDetect != FALSE;
    p.ie_auto_url = narrow(ie.lpszAutoConfigUrl);
    p.ie_proxy = narrow(ie.lpszProxy);
    p.ie_bypass = narrow(ie.lpszProxyBypass);
    for (LPWSTR s : {ie.lpszAutoConfigUrl, ie.lpszProxy, ie.lpszProxyBypass})
      if (s) GlobalFree(s);
  }

  char value[1024];
  const DWORD length = GetEnvironmentVariableA("http_proxy", value, sizeof value);
  // GetEnvironmentVariableA returns 0 when the variable is unset, and the needed size when the
  // buffer is too small. For example, a 2000-character value returns 2001, which is above 1024, so
  // the variable is treated as unset rather than cut short.
  if (length > 0 && length < sizeof value) {
    p.http_proxy_set = true;
    p.http_proxy = value;
  }
  return p;
}

// Only the static proxy and bypass lists decide the route. The Internet Options and http_proxy are
// shown for comparison but never change it.
ProxyRoute route_to(const Proxies& p, const std::string& host, bool https) {
  return proxy_route(p.static_proxy, p.static_bypass, https, host);
}

// This is the same route show_proxies prints for the service. An empty result means direct,
// whether because no proxy applies or because the bypass list names the host.
std::string proxy_in_use(const Proxies& p) {
  return route_to(p, p.service_host, p.service_https).proxy;
}

void show_proxies(const Proxies& p) {
  std::printf("\nThe proxy\n");
  if (!p.static_read)
    std::printf("  WinHTTP's static proxy (what the DLL uses): cannot be read (%s)\n",
                error_text(p.static_error).c_str());
  else if (p.static_proxy.empty())
    std::printf("  WinHTTP's static proxy (what the DLL uses): none, direct connections\n");
  else
    std::printf("  WinHTTP's static proxy (what the DLL uses): %s%s%s\n", p.static_proxy.c_str(),
                p.static_bypass.empty() ? "" : ", bypass ", p.static_bypass.c_str());
  // The route line appears only when a static proxy is set. It then has three outcomes: through
  // the proxy, direct because of a named bypass entry, or direct because no entry covers this
  // scheme.
  if (p.static_read && !p.static_proxy.empty()) {
    const ProxyRoute route = route_to(p, p.service_host, p.service_https);
    if (!route.proxy.empty())
      std::printf("    the DLL's request to %s goes through %s\n", p.service_host.c_str(),
                  route.proxy.c_str());
    else if (!route.bypass_entry.empty())
      std::printf("    the DLL's request to %s goes direct: the bypass list names it (%s)\n",
                  p.service_host.c_str(), route.bypass_entry.c_str());
    else
      std::printf("    the DLL's request to %s goes direct: the setting names no proxy for %s\n",
                  p.service_host.c_str(), p.service_https ? "https" : "http");
  }
  if (!p.ie_read) {
    std::printf("  Internet Options of this user (what browsers use): none set\n");
  } else {
    // The temporary string built for "proxy ..." lives until the end of the full expression, so
    // its c_str stays valid for the whole printf call.
    std::printf("  Internet Options of this user (what browsers use): %s%s%s\n",
                p.ie_proxy.empty() ? "no proxy" : ("proxy " + p.ie_proxy).c_str(),
                p.ie_bypass.empty() ? "" : ", bypass ", p.ie_bypass.c_str());
    if (p.ie_auto_detect || !p.ie_auto_url.empty())
      std::printf("    and automatic configuration: %s%s%s (the DLL never uses it)\n",
                  p.ie_auto_detect ? "detect settings" : "",
                  p.ie_auto_detect && !p.ie_auto_url.empty() ? ", script " : "",
                  p.ie_auto_url.empty() ? "" : p.ie_auto_url.c_str());
  }
  if (p.wine)
    std::printf("  Wine %s: its WinHTTP follows http_proxy, here %s\n", p.wine_version.c_str(),
                p.http_proxy_set ? ("\"" + p.http_proxy + "\"").c_str() : "not set");
}

// The checks run in order and the first match wins. Under Wine, only http_proxy matters, and
// advice is given only when it is set.
std::string proxy_fix(const Proxies& p) {
  if (p.wine)
    return p.http_proxy_set ? "Wine's WinHTTP takes that proxy from http_proxy: correct or"
                              " unset it where the terminal is started"
                            : "";
  if (!p.ie_read) return "";
  const bool ie_manual = !p.ie_proxy.empty();
  const bool ie_auto = p.ie_auto_detect || !p.ie_auto_url.empty();
  // The names are compared without regard to case. For example, browsers set to "gw:8080" while
  // the static setting is empty gives "browsers use the proxy gw:8080, the DLL connects directly:
  // run as administrator ...".
  if (ie_manual && !same_no_case(p.ie_proxy, p.static_proxy))
    return "browsers use the proxy " + p.ie_proxy + ", the DLL " +
           (p.static_proxy.empty() ? std::string("connects directly")
                                   : "uses " + p.static_proxy) +
           ": run as administrator  netsh winhttp import proxy source=ie";
  // Browsers that rely only on automatic configuration, while the DLL has no proxy, cannot be
  // copied by an import, so the advice is to set the proxy by hand.
  if (!ie_manual && ie_auto && p.static_proxy.empty())
    return "browsers find their proxy by automatic configuration, which the DLL does not"
           " use: run as administrator  netsh winhttp set proxy proxy-server=\"HOST:PORT\""
           " bypass-list=\"<local>\"  with the proxy your browser uses";
  // Here the DLL uses a proxy but browsers neither name one nor configure one automatically.
  if (!ie_manual && !ie_auto && !p.static_proxy.empty())
    return "the DLL goes through the proxy " + p.static_proxy +
           " but browsers connect directly: run as administrator  netsh winhttp import"
           " proxy source=ie";
  // No advice is given when the settings agree, or in any mix not covered above.
  return "";
}

}  // namespace kestrune::probe
