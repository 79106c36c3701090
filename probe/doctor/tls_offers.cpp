/*
 * Learns which TLS versions a server takes by sending it hellos of the doctor's own. It offers TLS
 * 1.2 and then TLS 1.3, each over a fresh connection opened directly or through the proxy. It
 * reads only up to the ServerHello, judges each reply as taken, refused or unknown, and
 * show_tls_offers prints the pair.
 */
#include "probe/doctor/tls_offers.h"

#include <cstdio>

#include "probe/doctor/raw_socket.h"
#include "probe/doctor/tls_wire.h"

namespace kestrune::probe {
namespace {

Offer ask_offer(const std::string& proxy, const StampedUrl& url, TlsVersion version) {
  RawSocket s;
  TunnelLook way;
  // Any failure to open the way or send the hello leaves the answer unknown rather than refused.
  if (!open_way(s, proxy, url, way) || !s.send_all(client_hello(url.host, version)))
    return Offer::UNKNOWN;
  std::string wire;
  ServerFlight flight;
  // read_server_flight re-reads the whole buffer on each call, so the loop only adds bytes until
  // the flight ends.
  while (read_server_flight(wire, FlightWanted::SERVER_HELLO, flight) == FlightEnd::MORE) {
    // A server that closes without a word took nothing.
    if (!s.receive(wire, 4096)) return wire.empty() ? Offer::REFUSED : Offer::UNKNOWN;
  }
  switch (flight.end) {
    case FlightEnd::SERVER_HELLO:
      // Only one version was offered, so a ServerHello choosing any other version counts as a
      // refusal.
      return flight.version == static_cast<uint16_t>(version) ? Offer::TAKEN : Offer::REFUSED;
    case FlightEnd::ALERT: return Offer::REFUSED;
    default: return Offer::UNKNOWN;
  }
}

const char* offer_text(Offer o) {
  switch (o) {
    case Offer::TAKEN: return "taken";
    case Offer::REFUSED: return "refused";
    default: return "no answer that says";
  }
}

}  // namespace

// looked is set even when both asks fail, so show_tls_offers still prints the "no answer" lines.
TlsOffers look_at_tls_offers(const std::string& proxy, const StampedUrl& url) {
  TlsOffers o;
  o.looked = true;
  o.tls12 = ask_offer(proxy, url, TlsVersion::TLS_1_2);
  o.tls13 = ask_offer(proxy, url, TlsVersion::TLS_1_3);
  return o;
}

void show_tls_offers(const TlsOffers& o) {
  if (!o.looked) return;
  std::printf("\nThe TLS versions the server offers (the doctor's own hellos, each offering one"
              "\nversion: they explain, they never answer)\n");
  std::printf("  TLS 1.2 alone: %s\n  TLS 1.3 alone: %s\n", offer_text(o.tls12),
              offer_text(o.tls13));
}

}  // namespace kestrune::probe
