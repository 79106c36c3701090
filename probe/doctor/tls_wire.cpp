/*
 * Builds and reads raw TLS and proxy bytes without a TLS library. client_hello writes a
 * ClientHello offering a single version. read_server_flight parses the server's first records from
 * the start of the buffer on every call, so the caller can keep appending received bytes and call
 * it again until it stops returning MORE. read_handshakes, chosen_version and read_certificates
 * pull the chosen version and any TLS 1.2 certificate chain out of those records. The proxy
 * helpers build a CONNECT request and read its reply.
 */
#include "probe/doctor/tls_wire.h"

#include <random>

namespace kestrune::probe {
namespace {

constexpr unsigned char CHANGE_CIPHER_SPEC = 20, ALERT = 21, HANDSHAKE = 22;
constexpr unsigned char CLIENT_HELLO = 1, SERVER_HELLO = 2, CERTIFICATE = 11,
                        SERVER_HELLO_DONE = 14;
constexpr uint16_t SERVER_NAME = 0x0000, SUPPORTED_GROUPS = 0x000A, POINT_FORMATS = 0x000B,
                   SIGNATURE_ALGORITHMS = 0x000D, EXTENDED_MASTER_SECRET = 0x0017,
                   SUPPORTED_VERSIONS = 0x002B, KEY_SHARE = 0x0033;
constexpr uint16_t X25519 = 0x001D;
// A first flight bigger than this is no server's (certificates of a few KiB).
constexpr size_t MOST_FLIGHT = 256 * 1024;

// ECDHE with ECDSA and RSA keys, then RSA key exchange: what a TLS 1.2
// server of either key type takes; the last, 0x00FF, asks for secure
// renegotiation, as servers want.
constexpr uint16_t TLS12_SUITES[] = {0xC02B, 0xC02C, 0xC02F, 0xC030, 0xCCA9,
                                     0xCCA8, 0xC009, 0xC00A, 0xC013, 0xC014,
                                     0x009C, 0x009D, 0x002F, 0x0035, 0x00FF};
constexpr uint16_t TLS13_SUITES[] = {0x1301, 0x1302, 0x1303};
// x25519, P-256, P-384, P-521.
constexpr uint16_t GROUPS[] = {X25519, 0x0017, 0x0018, 0x0019};
// ECDSA, RSA-PSS, RSA PKCS#1, SHA-256 to SHA-512.
constexpr uint16_t SIGNATURES[] = {0x0403, 0x0503, 0x0603, 0x0804, 0x0805,
                                   0x0806, 0x0401, 0x0501, 0x0601};

// Writes the value in network byte order, high byte first. Bits above 16 are dropped.
void put16(std::string& out, size_t v) {
  out += static_cast<char>(v >> 8 & 0xFF);
  out += static_cast<char>(v & 0xFF);
}

void put24(std::string& out, size_t v) {
  out += static_cast<char>(v >> 16 & 0xFF);
  put16(out, v);
}

// Prefixes a two-byte length, the form of most TLS vectors.
std::string with16(std::string_view body) {
  std::string out;
  put16(out, body.size());
  out += body;
  return out;
}

// Prefixes a single length byte, which holds only bodies under 256 bytes.
std::string with8(std::string_view body) {
  return static_cast<char>(body.size()) + std::string(body);
}

std::string extension(uint16_t type, std::string_view body) {
  std::string out;
  put16(out, type);
  return out + with16(body);
}

template <size_t N>
std::string list16(const uint16_t (&items)[N]) {
  std::string out;
  for (const uint16_t v : items) put16(out, v);
  return out;
}

// Fills the hello's random and the x25519 key share. The doctor reads no further than the server's
// first flight.
std::string random_bytes(size_t n) {
  std::random_device device;
  std::mt19937 random(device());
  std::string out;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) out += static_cast<char>(random() & 0xFF);
  return out;
}

// Reads `bytes` bytes big-endian at `at`. Callers must first check that they lie inside `s`.
size_t get(std::string_view s, size_t at, int bytes) {
  size_t v = 0;
  for (int i = 0; i < bytes; ++i) v = v << 8 | static_cast<unsigned char>(s[at + i]);
  return v;
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool starts_with_no_case(std::string_view text, std::string_view start) {
  if (text.size() < start.size()) return false;
  for (size_t i = 0; i < start.size(); ++i)
    if (lower(text[i]) != lower(start[i])) return false;
  return true;
}

// The version a ServerHello's body chose: supported_versions when it
// carries one, else its own field; 0 when the body cannot be read.
uint16_t chosen_version(std::string_view hello) {
  // version(2) random(32) session id(1+n) suite(2) compression(1) [extensions(2+n)]
  if (hello.size() < 35) return 0;
  auto version = static_cast<uint16_t>(get(hello, 0, 2));
  // Byte 34 is the session-id length. Past the session id come the suite (2 bytes) and compression
  // (1 byte), so `at` lands on the extensions length. For example, a 32-byte session id gives 70.
  size_t at = 35 + static_cast<unsigned char>(hello[34]) + 3;
  // No extensions: the version field is the choice.
  if (at + 2 > hello.size()) return version;
  const size_t end = at + 2 + get(hello, at, 2);
  if (end > hello.size()) return 0;
  for (at += 2; at + 4 <= end;) {
    const size_t type = get(hello, at, 2), size = get(hello, at + 2, 2);
    if (at + 4 + size > end) return 0;
    // A TLS 1.3 server keeps 1.2 in its own version field, so this extension overrides it.
    if (type == SUPPORTED_VERSIONS && size == 2) version = static_cast<uint16_t>(get(hello, at + 4, 2));
    at += 4 + size;
  }
  return version;
}

// The certificates of a Certificate message's body; false when malformed.
bool read_certificates(std::string_view body, std::vector<std::string>& out) {
  // The first three bytes give the length of the whole list and must match exactly what follows.
  // Each entry then has its own three-byte length.
  if (body.size() < 3 || get(body, 0, 3) != body.size() - 3) return false;
  for (size_t at = 3; at < body.size();) {
    if (at + 3 > body.size()) return false;
    const size_t size = get(body, at, 3);
    if (at + 3 + size > body.size()) return false;
    out.emplace_back(body.substr(at + 3, size));
    at += 3 + size;
  }
  return true;
}

// The handshake messages gathered so far, up to what is wanted.
FlightEnd read_handshakes(std::string_view hs, FlightWanted wanted, ServerFlight& out) {
  // Each message has a one-byte type and a 24-bit length. A message not yet complete asks for more
  // records.
  for (size_t at = 0; at + 4 <= hs.size();) {
    const auto type = static_cast<unsigned char>(hs[at]);
    const size_t size = get(hs, at + 1, 3);
    if (at + 4 + size > hs.size()) return FlightEnd::MORE;
    const std::string_view body = hs.substr(at + 4, size);
    at += 4 + size;
    if (type == SERVER_HELLO) {
      out.version = chosen_version(body);
      if (out.version == 0) return FlightEnd::MALFORMED;
      // TLS 1.3 sends its certificates encrypted: they will not be read.
      if (wanted == FlightWanted::SERVER_HELLO ||
          out.version != static_cast<uint16_t>(TlsVersion::TLS_1_2))
        return FlightEnd::SERVER_HELLO;
    } else if (type == CERTIFICATE) {
      if (!read_certificates(body, out.certificates)) {
        out.certificates.clear();
        return FlightEnd::MALFORMED;
      }
      return FlightEnd::CERTIFICATES;
    } else if (type == SERVER_HELLO_DONE) {
      // A ServerHelloDone before any Certificate means the server chose a suite without one.
      return FlightEnd::NO_CERTIFICATE;
    }
  }
  return FlightEnd::MORE;
}

}  // namespace

std::string tunnel_target(const StampedUrl& url) {
  return url.host + ":" + std::to_string(url.port);
}

std::string connect_request(std::string_view target) {
  const std::string t(target);
  return "CONNECT " + t + " HTTP/1.1\r\nHost: " + t + "\r\nProxy-Connection: keep-alive\r\n\r\n";
}

void read_proxy_head(const std::string& head, TunnelLook& t) {
  // Only the status line and any Server header are taken from the proxy's reply head.
  t.status_line = head.substr(0, head.find("\r\n"));
  // "HTTP/1.1 403 Forbidden": three digits after the first space.
  const size_t space = t.status_line.find(' ');
  // find_first_not_of also returns npos when only digits follow, which passes the check. This
  // ensures the three characters after the space are digits.
  const bool readable = t.status_line.compare(0, 5, "HTTP/") == 0 &&
                        space != std::string::npos && space + 4 <= t.status_line.size() &&
                        t.status_line.find_first_not_of("0123456789", space + 1) >= space + 4;
  if (!readable) {
    t.failed_step = "read the proxy's answer";
    return;
  }
  t.status = std::stoi(t.status_line.substr(space + 1, 3));
  // Server: names the proxy more often than not.
  for (size_t at = head.find("\r\n"); at != std::string::npos && at + 2 < head.size();) {
    const size_t end = head.find("\r\n", at + 2);
    const std::string_view line =
        std::string_view(head).substr(at + 2, end == std::string::npos ? end : end - at - 2);
    if (line.size() > 7 && starts_with_no_case(line, "server:")) {
      const size_t from = line.find_first_not_of(" \t", 7);
      t.server = from == std::string_view::npos ? "" : std::string(line.substr(from));
    }
    at = end;
  }
}

bool names_an_address(std::string_view host) {
  if (host.empty()) return false;
  // A bracket or a colon marks an IPv6 literal, and only digits and dots mark IPv4. server_name
  // may carry DNS names only, so an address gets no such extension.
  if (host.front() == '[' || host.find(':') != std::string_view::npos) return true;
  return host.find_first_not_of("0123456789.") == std::string_view::npos;
}

std::string client_hello(std::string_view host, TlsVersion version) {
  const bool tls13 = version == TlsVersion::TLS_1_3;
  std::string extensions;
  if (!host.empty() && !names_an_address(host)) {
    // One entry: type 0 (a DNS name), then the name.
    extensions += extension(SERVER_NAME, with16(std::string(1, '\0') + with16(host)));
  }
  extensions += extension(SUPPORTED_GROUPS, with16(list16(GROUPS)));
  extensions += extension(POINT_FORMATS, std::string("\x01\x00", 2));  // uncompressed
  extensions += extension(SIGNATURE_ALGORITHMS, with16(list16(SIGNATURES)));
  if (tls13) {
    extensions += extension(SUPPORTED_VERSIONS, with8("\x03\x04"));
    std::string share;
    put16(share, X25519);
    share += with16(random_bytes(32));
    extensions += extension(KEY_SHARE, with16(share));
  } else {
    // Only the 1.2 hello asks for the extended master secret. The 1.3 hello sends a key share in
    // its place.
    extensions += extension(EXTENDED_MASTER_SECRET, "");
  }
  std::string hello;
  // TLS 1.3 keeps 1.2 in the hello's own field and names itself in
  // supported_versions.
  put16(hello, static_cast<uint16_t>(TlsVersion::TLS_1_2));
  hello += random_bytes(32);
  hello += '\0';  // no session to resume
  // The offered suites are what pins the version, along with supported_versions for 1.3.
  hello += tls13 ? with16(list16(TLS13_SUITES)) : with16(list16(TLS12_SUITES));
  hello += std::string("\x01\x00", 2);  // no compression
  hello += with16(extensions);
  std::string handshake(1, static_cast<char>(CLIENT_HELLO));
  put24(handshake, hello.size());
  handshake += hello;
  // The record says TLS 1.0, as every client's first one does.
  return std::string("\x16\x03\x01", 3) + with16(handshake);
}

FlightEnd read_server_flight(std::string_view wire, FlightWanted wanted, ServerFlight& out) {
  out = ServerFlight{};
  std::string handshakes;
  // Each record has a 5-byte header: type, version, and a two-byte length.
  for (size_t at = 0; at + 5 <= wire.size();) {
    const auto type = static_cast<unsigned char>(wire[at]);
    const size_t size = get(wire, at + 3, 2);
    // TLS 1.3's middlebox disguise: a ChangeCipherSpec may follow its hello.
    if ((type != HANDSHAKE && type != ALERT && type != CHANGE_CIPHER_SPEC) || wire[at + 1] != 3)
      return out.end = FlightEnd::NOT_TLS;
    // A record that is not yet complete leaves the loop, so the result becomes MORE or TOO_LONG.
    if (at + 5 + size > wire.size()) break;
    if (type == ALERT) {
      // The second byte of an alert body is its description, and that is what certificates_problem
      // shows. -1 means the body is too short to hold one.
      out.alert = size >= 2 ? static_cast<unsigned char>(wire[at + 6]) : -1;
      return out.end = FlightEnd::ALERT;
    }
    if (type == HANDSHAKE) {
      handshakes.append(wire.substr(at + 5, size));
      // The handshake bytes are re-parsed from their start each time, because a message may span
      // records.
      out.end = read_handshakes(handshakes, wanted, out);
      if (out.end != FlightEnd::MORE) return out.end;
      // Clears anything gathered so far, so the next full re-parse does not add certificates a
      // second time.
      out.certificates.clear();
    }
    at += 5 + size;
  }
  // Once the bytes reach MOST_FLIGHT with no end in sight, reading stops instead of continuing to
  // wait.
  return out.end = wire.size() >= MOST_FLIGHT ? FlightEnd::TOO_LONG : FlightEnd::MORE;
}

std::string certificates_problem(const ServerFlight& flight) {
  switch (flight.end) {
    case FlightEnd::CERTIFICATES:
      // An empty string means usable certificates arrived.
      return flight.certificates.empty() ? "the server sent an empty certificate list" : "";
    case FlightEnd::SERVER_HELLO: return "the server did not answer in TLS 1.2";
    case FlightEnd::NO_CERTIFICATE: return "the server sent no certificate";
    case FlightEnd::ALERT:
      return "the server refused the hello with TLS alert " +
             (flight.alert >= 0 ? std::to_string(flight.alert) : std::string("?"));
    case FlightEnd::NOT_TLS: return "the server's answer is no TLS handshake";
    case FlightEnd::MALFORMED:
      // A version that is already set shows the ServerHello was read, so the fault lies in the
      // Certificate message.
      return flight.version ? "the server's Certificate message is malformed"
                            : "the server's ServerHello is malformed";
    case FlightEnd::TOO_LONG: return "the server's first flight is too long";
    case FlightEnd::MORE: break;
  }
  return "the server's first flight ended early";
}

}  // namespace kestrune::probe
