/*
 * Runs the doctor's own CONNECT to a proxy and prints what came back. look_at_tunnel hands a fresh
 * RawSocket and an empty TunnelLook to open_way, which fills the look. show_tunnel prints nothing
 * for a look whose proxy is empty.
 */
#include "probe/doctor/tunnel.h"

#include <windows.h>

#include <cstdio>

#include "probe/common/windows_errors.h"
#include "probe/doctor/raw_socket.h"

namespace kestrune::probe {

TunnelLook look_at_tunnel(const std::string& proxy, const StampedUrl& url) {
  TunnelLook t;
  RawSocket s;
  open_way(s, proxy, url, t);
  return t;
}

std::string tunnel_refused_text(const TunnelLook& t) {
  // Drops the status line's first word, e.g. "HTTP/1.1 403 Forbidden" gives "403 Forbidden"; a
  // line with no space gives npos + 1, which is 0, so the whole line stays.
  return "refused the tunnel HTTPS needs: it answered CONNECT " + t.target + " with " +
         t.status_line.substr(t.status_line.find(' ') + 1) +
         " itself, so neither TLS nor the time service was reached";
}

void show_tunnel(const TunnelLook& t) {
  if (t.proxy.empty()) return;
  std::printf("\nThe tunnel through the proxy (the doctor's own CONNECT, as WinHTTP sends it for"
              "\nHTTPS: it explains, it never answers)\n");
  std::printf("  CONNECT %s HTTP/1.1   to the proxy %s\n", t.target.c_str(), t.proxy.c_str());
  if (t.failed_step) {
    // The colon and error text appear only when the socket gave a nonzero error.
    std::printf("  no answer: the %s step failed%s%s\n", t.failed_step, t.error ? ": " : "",
                t.error ? error_text(static_cast<DWORD>(t.error)).c_str() : "");
    return;
  }
  std::printf("  the proxy answered: %s%s%s\n", t.status_line.c_str(),
              t.server.empty() ? "" : "   Server: ", t.server.c_str());
  // Any 2xx status counts as an open tunnel.
  std::printf("  %s\n", tunnel_open(t) ? "the tunnel is open: TLS goes on inside it"
                                       : ("the proxy " + tunnel_refused_text(t)).c_str());
}

}  // namespace kestrune::probe
