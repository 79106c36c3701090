// winsock2.h before windows.h, which would otherwise pull in the old winsock.
#include <winsock2.h>
#include <ws2tcpip.h>

#include "probe/doctor/name.h"

#include <cstdio>

#include "probe/common/windows_errors.h"
#include "probe/doctor/raw_socket.h"
#include "probe/doctor/stopwatch.h"
#include "probe/doctor/text.h"

namespace kestrune::probe {

// Starts Winsock first and, if that fails, returns with only `error` set, so `resolved` stays
// false and `ms` stays 0. Otherwise it times just the getaddrinfo call and keeps its return code
// as `error` on failure.
Lookup look_up(const char* host) {
  Lookup l;
  if (const int e = start_winsock()) {
    l.error = e;
    return l;
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const double start = now_ms();
  // Port 80 with a stream socket type asks for the same TCP addresses a plain HTTP connection
  // would use. With AF_UNSPEC, both IPv4 and IPv6 results come back.
  const int e = getaddrinfo(host, "80", &hints, &found);
  l.ms = now_ms() - start;
  if (e != 0) {
    l.error = e;
  } else {
    l.resolved = true;
    int shown = 0;
    // At most four addresses are listed. One that cannot be turned into numeric text, or whose
    // text is already in the list, is skipped and does not count toward the four. For example,
    // results a, b, a, c, d, e give "a, b, c, d".
    for (addrinfo* a = found; a && shown < 4; a = a->ai_next) {
      char text[NI_MAXHOST];
      if (getnameinfo(a->ai_addr, static_cast<socklen_t>(a->ai_addrlen), text, sizeof text,
                      nullptr, 0, NI_NUMERICHOST) != 0 ||
          l.addresses.find(text) != std::string::npos)
        continue;
      // Only the first address goes in without a leading ", ", because `shown` is still 0 when it
      // is tested.
      l.addresses += (shown++ ? ", " : "") + std::string(text);
    }
    // The list is freed only on this branch, since getaddrinfo fills `found` only when it
    // succeeds.
    freeaddrinfo(found);
  }
  return l;
}

// The suffix includes the dot, so a host such as "time.example.INVALID" counts, but a name that
// merely ends in "invalid" without the dot does not.
bool never_resolves(const char* host) { return ends_with_no_case(host, ".invalid"); }

namespace {

// Under Wine, the Windows path would point at the wrong file, so the text names the host system's
// file instead.
std::string hosts_file(const Proxies& p) {
  if (p.wine) return "/etc/hosts of the system Wine runs on (Wine resolves names through it)";
  // The buffer starts with a fallback path, and the result of GetSystemDirectoryA is not checked.
  char system[MAX_PATH] = "C:\\Windows\\System32";
  GetSystemDirectoryA(system, sizeof system);
  return std::string(system) + "\\drivers\\etc\\hosts (edit it as administrator)";
}

}  // namespace

std::string default_host_text(const char* host, const std::string& dll_named) {
  return std::string(host) +
         " is the default host, which resolves only where it is mapped: point the DLL at your"
         " service with " + set_host_text("your.service.host", dll_named) +
         ", or add a hosts-file line for it; with no server of your own, stamp an HTTPS site you"
         " trust instead, e.g. your broker's: " +
         set_host_text("--date https://www.your-broker.example", dll_named);
}

// How to map the name is shown only when the DLL answers from the clock and
// the name does not resolve here: a working setup needs no advice, and a
// name that resolves needs no hosts-file line.
void show_name(const char* host, const Lookup& l, const Proxies& p, bool advise,
               const std::string& dll_named) {
  std::printf("\nThe name\n");
  std::printf("  service host: %s\n", host);
  if (l.resolved)
    std::printf("  resolves here to %s (%.1f ms)\n", l.addresses.c_str(), l.ms);
  else
    std::printf("  does not resolve here (%.1f ms): %s\n", l.ms,
                error_text(static_cast<DWORD>(l.error)).c_str());
  if (!proxy_in_use(p).empty())
    std::printf("  with the proxy %s in the way, it is the proxy that resolves it, not this"
                " machine\n",
                proxy_in_use(p).c_str());
  // Hosts-file advice is printed only if all three hold: the caller asks for it, the lookup
  // failed, and the name is under .invalid. A real DNS name that fails to resolve gets no such
  // line.
  if (advise && !l.resolved && never_resolves(host)) {
    std::printf("  %s\n"
                "  the hosts-file line, for a server of your own:\n"
                "      192.0.2.10  %s\n"
                "  (your server's address in place of 192.0.2.10) in\n"
                "  %s\n"
                "  (names under .invalid are in no DNS; docs/time-service.md).\n",
                default_host_text(host, dll_named).c_str(), host, hosts_file(p).c_str());
    // A hosts-file entry changes only this machine's lookup. When a proxy sits in the route, the
    // proxy resolves the name itself, so the extra hint is shown.
    if (!proxy_in_use(p).empty())
      std::printf("  With the proxy in the way, the hosts file alone does not do: put the host\n"
                  "  on the proxy's bypass list too, or map the name on the proxy.\n");
  }
}

}  // namespace kestrune::probe
