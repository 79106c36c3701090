// The TLS versions a server takes, each offered alone in a ClientHello of
// the doctor's own (tls_wire.h), directly or through the proxy's tunnel.
// WinHTTP cannot say which versions a server offers that it cannot speak:
// under Wine 8 it speaks TLS 1.2 at most, so whether a server takes TLS 1.3
// only a hello of the doctor's own can tell. It explains, it never answers.
#pragma once

#include <cstdint>
#include <string>

#include "probe/stamp/service_url.h"

namespace kestrune::probe {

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
