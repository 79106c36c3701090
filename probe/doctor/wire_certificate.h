// The certificates a TLS server sends, read off the wire: a TLS 1.2
// ClientHello of the doctor's own (tls_wire.h) over its own socket
// (raw_socket.h), through the proxy's CONNECT when the DLL's exchange goes
// through one, and the server's Certificate message, which TLS 1.2 sends in
// the clear; the handshake is then dropped. No check of the system's comes
// in between, so it sees a certificate that WinHTTP refuses before handing
// it over (Wine 8 refuses a short ECDSA signature so, even with every
// certificate check set aside). It reads; it never trusts, and nothing is
// sent past the hello.
#pragma once

#include <string>
#include <vector>

#include "probe/stamp/service_url.h"

namespace kestrune::probe {

struct WireCertificates {
  std::string error;                      // why no certificate was read; empty when one was
  std::vector<std::string> certificates;  // DER, as sent: the server's own first
};

// The certificates the URL's server sends, directly when `proxy` is empty,
// else through the proxy ("host:port", as WinHTTP's setting names it).
// Waits no longer than the DLL's time-outs.
WireCertificates look_at_wire_certificates(const std::string& proxy, const StampedUrl& url);

}  // namespace kestrune::probe
