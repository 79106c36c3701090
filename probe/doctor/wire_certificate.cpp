/*
 * Reads a TLS server's certificates by hand. It opens a socket straight to the server or through a
 * proxy's CONNECT, sends a TLS 1.2 hello, and reads the server's first flight until the
 * certificates are in or reading fails. Every failure becomes one sentence in
 * WireCertificates.error. way_problem turns the TunnelLook left by open_way into that sentence,
 * matching on the step name where the way stopped.
 */
#include "probe/doctor/wire_certificate.h"

#include <cstring>
#include <utility>

#include "probe/doctor/proxy_route.h"
#include "probe/doctor/raw_socket.h"
#include "probe/doctor/tls_wire.h"

namespace kestrune::probe {
namespace {

// Why the way to the server did not open, in a few words.
std::string way_problem(const TunnelLook& t, const StampedUrl& url) {
  // Host and port start as the URL's and are replaced by the proxy's when one is set, so the
  // resolve and connect messages name what was dialled.
  std::string host = url.host;
  uint16_t port = url.port;
  if (!t.proxy.empty() && !split_host_port(t.proxy, host, port))
    return "the proxy setting " + t.proxy + " names no host and port";
  // A null step becomes empty so strcmp has a string; it then falls to the last line, where
  // CONNECT got an HTTP answer refusing it.
  const char* step = t.failed_step ? t.failed_step : "";
  if (std::strcmp(step, "start the network") == 0)
    return "Winsock did not start (error " + std::to_string(t.error) + ")";
  if (std::strcmp(step, "resolve") == 0) return "the name " + host + " did not resolve";
  if (std::strcmp(step, "connect") == 0)
    return "nothing accepted a connection to " + host + " on port " + std::to_string(port);
  if (std::strcmp(step, "send the CONNECT") == 0)
    return "sending CONNECT to the proxy failed (Winsock error " + std::to_string(t.error) + ")";
  // Comparing only the first 7 characters matches every step name that begins with "receive".
  if (std::strncmp(step, "receive", 7) == 0)
    return "the proxy " + t.proxy + " closed the connection or said nothing in time";
  // Any other named step means the proxy answered CONNECT without HTTP.
  if (t.failed_step) return "the proxy " + t.proxy + " gave no HTTP answer to CONNECT";
  return "the proxy " + t.proxy + " refused CONNECT " + t.target + ": " + t.status_line;
}

}  // namespace

WireCertificates look_at_wire_certificates(const std::string& proxy, const StampedUrl& url) {
  WireCertificates out;
  RawSocket s;
  TunnelLook way;
  if (!open_way(s, proxy, url, way)) {
    out.error = way_problem(way, url);
    return out;
  }
  if (!s.send_all(client_hello(url.host, TlsVersion::TLS_1_2))) {
    out.error = "sending the hello failed (Winsock error " + std::to_string(s.error()) + ")";
    return out;
  }
  std::string wire;
  ServerFlight flight;
  // Each pass parses all bytes gathered so far; MORE asks for another receive of up to 4096 bytes,
  // appended to wire. Any other end leaves the loop for certificates_problem to judge.
  while (read_server_flight(wire, FlightWanted::CERTIFICATES, flight) == FlightEnd::MORE) {
    if (!s.receive(wire, 4096)) {
      // A failed receive with Winsock error 0 is worded as the server closing the connection.
      out.error = s.error() == 0
                      ? "the server closed the connection before its certificate"
                      : "reading the server's answer failed (Winsock error " +
                            std::to_string(s.error()) + ")";
      return out;
    }
  }
  out.error = certificates_problem(flight);
  // Certificates are handed over only when no problem was found, so an empty error means they are
  // present.
  if (out.error.empty()) out.certificates = std::move(flight.certificates);
  return out;
}

}  // namespace kestrune::probe
