// The doctor's look by hand at the certificates a TLS server sends: a TLS
// 1.2 ClientHello over a plain socket (through the proxy's CONNECT when the
// DLL's exchange goes through one), and the server's Certificate message,
// which TLS 1.2 sends in the clear, read off the wire; the handshake is then
// dropped. No check of the system's comes in between, so it sees a
// certificate that WinHTTP refuses before handing it over (Wine 8 refuses a
// short ECDSA signature so, even with every certificate check set aside).
// It reads; it never trusts, and nothing is sent past the hello.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kestrune::probe {

struct HandLook {
  std::string error;                      // why no certificate was read; empty when one was
  std::vector<std::string> certificates;  // DER, as sent: the server's own first
};

// The TLS record of a ClientHello for `host` (a name, sent as SNI, or an
// IP address, which is not): TLS 1.2, ECDHE and RSA suites, no session.
std::string client_hello(const std::string& host);

// Reads the server's first flight in `wire` (the bytes so far). True when
// it settled: certificates read, or `error` set (an alert, a TLS version
// other than 1.2, a malformed record); false when more bytes are needed.
bool read_server_flight(const std::string& wire, HandLook& out);

// Connects to host:port, directly when `proxy` is empty, else through the
// proxy ("host:port", as WinHTTP's setting names it) with CONNECT, and
// reads the certificates. Waits no longer than the DLL's time-outs.
HandLook look_by_hand(const std::string& host, uint16_t port, const std::string& proxy);

}  // namespace kestrune::probe
