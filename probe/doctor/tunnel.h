// The doctor's own look at the way to an HTTPS service through a proxy,
// and at the TLS versions the service offers. WinHTTP shows neither: it
// asks a proxy for a tunnel (CONNECT) inside its send step, and under Wine
// names no refusal of it; and it cannot say which versions a server offers
// that it cannot speak. Both looks are a few bytes over a socket of the
// doctor's own: they explain, they never answer.
#pragma once

#include <cstdint>
#include <string>

#include "probe/stamp/service_url.h"

namespace kestrune::probe {

// The CONNECT that WinHTTP sends a proxy for an HTTPS URL, sent again by
// the doctor, and the proxy's answer to it.
struct TunnelLook {
  std::string proxy;   // host:port of the proxy asked; empty: no look was taken
  std::string target;  // host:port, as the CONNECT names it
  const char* failed_step = nullptr;  // no answer came: where it stopped
  int error = 0;                      // the socket's error there
  int status = 0;                     // the proxy's status (200: the tunnel is open)
  std::string status_line, server;
};

// The proxy's answer to CONNECT, its head up to the blank line: the status
// and its line, and the Server field; a head that is no HTTP status line
// sets failed_step.
void read_proxy_head(const std::string& head, TunnelLook& t);

// Whether a proxy's status opens the tunnel.
inline bool tunnel_open(const TunnelLook& t) { return t.status >= 200 && t.status <= 299; }

TunnelLook look_at_tunnel(const std::string& proxy, const StampedUrl& url);
void show_tunnel(const TunnelLook& t);

// What a server answered to a ClientHello that offers one TLS version only.
enum class Offer : uint8_t { UNKNOWN, TAKEN, REFUSED };

struct TlsOffers {
  bool looked = false;
  Offer tls12 = Offer::UNKNOWN, tls13 = Offer::UNKNOWN;
};

// Whether the server takes TLS 1.2 and TLS 1.3, each asked alone, directly
// or through the proxy's tunnel (proxy empty: directly).
TlsOffers look_at_tls_offers(const std::string& proxy, const StampedUrl& url);
void show_tls_offers(const TlsOffers& o);

// The server takes TLS 1.3 and refuses TLS 1.2.
inline bool tls13_only(const TlsOffers& o) {
  return o.tls13 == Offer::TAKEN && o.tls12 == Offer::REFUSED;
}

}  // namespace kestrune::probe
