// The bytes of the doctor's own looks at what WinHTTP cannot tell: the
// CONNECT a proxy is asked for a tunnel and the head of its answer, a TLS
// ClientHello offering one version, and the server's first flight read
// back (the version its ServerHello chose, an alert, its Certificate
// message). Bytes in, bytes out: no Windows and no socket here, so it is
// tested natively from recorded answers (tls_wire_test). raw_socket.h
// carries them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "probe/stamp/service_url.h"

namespace kestrune::probe {

// The proxy's answer to CONNECT, as the doctor's own socket got it.
struct TunnelLook {
  std::string proxy;   // host:port of the proxy asked; empty: no look was taken
  std::string target;  // host:port, as the CONNECT names it
  const char* failed_step = nullptr;  // no answer came: where it stopped
  int error = 0;                      // the socket's error there
  int status = 0;                     // the proxy's status (200: the tunnel is open)
  std::string status_line, server;
};

// The most of a proxy's head read before giving up on its blank line.
inline constexpr size_t MOST_PROXY_HEAD = 8192;

// host:port as a CONNECT names the URL's service (an IPv6 host in brackets).
std::string tunnel_target(const StampedUrl& url);

// The CONNECT that WinHTTP sends a proxy for a tunnel to `target`.
std::string connect_request(std::string_view target);

// The proxy's answer to CONNECT, its head up to the blank line: the status
// and its line, and the Server field; a head that is no HTTP status line
// sets failed_step.
void read_proxy_head(const std::string& head, TunnelLook& t);

// Whether a proxy's status opens the tunnel.
inline bool tunnel_open(const TunnelLook& t) { return t.status >= 200 && t.status <= 299; }

// The version a ClientHello offers, alone, as it goes on the wire.
enum class TlsVersion : uint16_t { TLS_1_2 = 0x0303, TLS_1_3 = 0x0304 };

// Whether `host` is an IP address (dotted IPv4, or IPv6 with or without
// brackets), which a hello does not name: SNI carries names only.
bool names_an_address(std::string_view host);

// The TLS record of a ClientHello that offers `version` alone, naming
// `host` by SNI unless it is an address. TLS 1.2: the ECDHE, RSA and ChaCha
// suites a server of either key type takes, no supported_versions. TLS 1.3:
// its three suites, supported_versions with 1.3 alone and an X25519 key
// share. No session; the random is fresh, and no secret: nothing is sent
// past the hello.
std::string client_hello(std::string_view host, TlsVersion version);

// What a look waits for in the server's first flight.
enum class FlightWanted : uint8_t {
  SERVER_HELLO,  // the version it chose
  CERTIFICATES,  // its certificates, which TLS 1.2 sends in the clear
};

// Where reading the first flight stopped.
enum class FlightEnd : uint8_t {
  MORE,            // more bytes are needed
  SERVER_HELLO,    // the ServerHello: `version` holds its choice (with
                   // CERTIFICATES wanted: a version that hides them)
  CERTIFICATES,    // the Certificate message: `certificates` (possibly none)
  NO_CERTIFICATE,  // ServerHelloDone with no Certificate before it
  ALERT,           // an alert: `alert` holds its description
  NOT_TLS,         // a record that is no handshake or alert
  MALFORMED,       // a handshake message that cannot be read
  TOO_LONG,        // more than any server's first flight
};

struct ServerFlight {
  FlightEnd end = FlightEnd::MORE;
  uint16_t version = 0;  // the ServerHello's choice: supported_versions, else its own field
  int alert = -1;        // the alert's description
  std::vector<std::string> certificates;  // DER, as sent: the server's own first
};

// Reads the server's first flight in `wire` (the bytes so far) up to what
// is `wanted`, or to what says it will not come. Returns (and sets) `end`.
FlightEnd read_server_flight(std::string_view wire, FlightWanted wanted, ServerFlight& out);

// Why a flight read with CERTIFICATES wanted gave none, in a few words for
// the doctor's report; empty when it gave certificates.
std::string certificates_problem(const ServerFlight& flight);

}  // namespace kestrune::probe
