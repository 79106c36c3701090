/*
 * Reads the certificates a TLS server sends by writing a TLS 1.2 ClientHello over a plain Winsock
 * socket, tunnelled with an HTTP CONNECT when a proxy is given, then parsing the server's reply.
 * look_by_hand drives the path: it starts Winsock, connects, sends the CONNECT if needed, sends
 * client_hello, then calls recv in a loop. After each recv it re-parses every byte gathered so far
 * with read_server_flight, until that settles. read_server_flight strips the record headers and
 * joins the handshake bytes, and read_handshakes walks those messages to find the Certificate.
 */
#include "probe/doctor/hand_look.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <windows.h>

#include <algorithm>
#include <cstdlib>
#include <string_view>

#include "gmt/http_fetch.h"
#include "probe/doctor/proxy_route.h"

namespace kestrune::probe {
namespace {

// TLS record content types, the first byte of each record header.
constexpr unsigned char HANDSHAKE = 22, ALERT = 21;
// Handshake message types, the first byte of each handshake message.
constexpr unsigned char SERVER_HELLO = 2, CERTIFICATE = 11, SERVER_HELLO_DONE = 14;
// A first flight bigger than this is no server's (certificates of a few KiB).
constexpr size_t MOST = 256 * 1024;

// ECDHE with ECDSA and RSA keys, then RSA key exchange: what a TLS 1.2
// server of either key type takes; the last, 0x00FF, asks for secure
// renegotiation, as servers want.
constexpr uint16_t SUITES[] = {0xC02B, 0xC02C, 0xC02F, 0xC030, 0xCCA9, 0xCCA8, 0xC009, 0xC00A,
                               0xC013, 0xC014, 0x009C, 0x009D, 0x002F, 0x0035, 0x00FF};
// supported_groups: x25519, P-256, P-384, P-521.
constexpr uint16_t GROUPS[] = {0x001D, 0x0017, 0x0018, 0x0019};
// signature_algorithms: ECDSA, RSA-PSS, RSA PKCS#1, SHA-256 to SHA-512.
constexpr uint16_t SIGNATURES[] = {0x0403, 0x0503, 0x0603, 0x0804, 0x0805,
                                   0x0806, 0x0401, 0x0501, 0x0601};

// Writes the low 16 bits big-endian; higher bits are dropped, so lengths must fit.
void put16(std::string& out, size_t v) {
  out += static_cast<char>(v >> 8 & 0xFF);
  out += static_cast<char>(v & 0xFF);
}

// Big-endian 24-bit value, the width of handshake and certificate lengths.
void put24(std::string& out, size_t v) {
  out += static_cast<char>(v >> 16 & 0xFF);
  put16(out, v);
}

// Prefixes a 2-byte length, so "abc" becomes 00 03 'a' 'b' 'c'.
std::string with16(const std::string& body) {
  std::string out;
  put16(out, body.size());
  return out + body;
}

// One TLS extension: its 2-byte type, then its length-prefixed body.
std::string extension(uint16_t type, const std::string& body) {
  std::string out;
  put16(out, type);
  return out + with16(body);
}

// A length-prefixed list of 16-bit values; GROUPS, with 4 items, gives 00 08 followed by 8 bytes.
template <size_t N>
std::string list16(const uint16_t (&items)[N]) {
  std::string out;
  for (uint16_t v : items) put16(out, v);
  return with16(out);
}

// Big-endian read of `bytes` bytes at `at`, with no bounds check; each caller first checks that
// the bytes are there.
size_t get(std::string_view s, size_t at, int bytes) {
  size_t v = 0;
  for (int i = 0; i < bytes; ++i) v = v << 8 | static_cast<unsigned char>(s[at + i]);
  return v;
}

// Any colon means an IPv6 literal, and otherwise only digits and dots count as IPv4; an empty host
// also counts as an address, so it gets no SNI.
bool is_address(const std::string& host) {
  if (host.find(':') != std::string::npos) return true;
  for (char c : host)
    if ((c < '0' || c > '9') && c != '.') return false;
  return true;
}

// Reads the Certificate message out of the handshake bytes gathered.
bool read_handshakes(std::string_view hs, HandLook& out) {
  // Each handshake message is a 1-byte type and a 3-byte length; the walk stops at the first
  // message that settles the answer.
  for (size_t at = 0; at + 4 <= hs.size();) {
    const unsigned char type = static_cast<unsigned char>(hs[at]);
    const size_t size = get(hs, at + 1, 3);
    // A message not yet fully received means more bytes are needed, not an error.
    if (at + 4 + size > hs.size()) return false;
    const std::string_view body = hs.substr(at + 4, size);
    // The ServerHello body starts with the chosen version, which must be 0x0303 (TLS 1.2).
    if (type == SERVER_HELLO && (body.size() < 2 || get(body, 0, 2) != 0x0303)) {
      out.error = "the server did not answer in TLS 1.2";
      return true;
    }
    // ServerHelloDone arriving before any Certificate means the server sends none.
    if (type == SERVER_HELLO_DONE) {
      out.error = "the server sent no certificate";
      return true;
    }
    if (type == CERTIFICATE) {
      // The outer 3-byte list length must cover exactly the rest of the body.
      if (body.size() < 3 || get(body, 0, 3) != body.size() - 3) {
        out.error = "the server's Certificate message is malformed";
        return true;
      }
      for (size_t c = 3; c < body.size();) {
        // With fewer than 3 bytes left, n is set to the body size so the next check fails; for a
        // 5-byte body at c=3, 3+3+5 > 5 and the list is malformed.
        const size_t n = c + 3 <= body.size() ? get(body, c, 3) : body.size();
        if (c + 3 + n > body.size()) {
          // No partial list is kept when the message is malformed.
          out.certificates.clear();
          out.error = "the server's Certificate message is malformed";
          return true;
        }
        out.certificates.emplace_back(body.substr(c + 3, n));
        c += 3 + n;
      }
      if (out.certificates.empty()) out.error = "the server sent an empty certificate list";
      return true;
    }
    at += 4 + size;
  }
  return false;
}

// WSAGetLastError is per thread and overwritten by later calls, so this must run right after the
// failing call.
std::string wsa_text(const char* step) {
  return std::string(step) + " failed (Winsock error " + std::to_string(WSAGetLastError()) + ")";
}

// Closes the socket when it leaves scope unless ownership was handed on by resetting s.
struct Socket {
  SOCKET s = INVALID_SOCKET;
  ~Socket() {
    if (s != INVALID_SOCKET) closesocket(s);
  }
};

// Connects to host:port, waiting no longer than the DLL's connect time-out.
std::string connect_to(const std::string& host, uint16_t port, Socket& sock) {
  // Tries each resolved address in turn: a non-blocking connect bounded by select, then blocking
  // mode with send and receive time-outs.
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  if (getaddrinfo(host.c_str(), service.c_str(), &hints, &found) != 0 || !found)
    return "the name " + host + " did not resolve";
  std::string error = "nothing accepted a connection to " + host + " on port " + service;
  for (addrinfo* a = found; a; a = a->ai_next) {
    Socket s;
    s.s = socket(a->ai_family, a->ai_socktype, a->ai_protocol);
    if (s.s == INVALID_SOCKET) continue;
    u_long nonblocking = 1;
    ioctlsocket(s.s, FIONBIO, &nonblocking);
    if (connect(s.s, a->ai_addr, static_cast<int>(a->ai_addrlen)) != 0 &&
        WSAGetLastError() != WSAEWOULDBLOCK)
      continue;
    fd_set writable, failed;
    FD_ZERO(&writable);
    FD_ZERO(&failed);
    FD_SET(s.s, &writable);
    FD_SET(s.s, &failed);
    // Whole seconds only; any part of CONNECT_TIMEOUT_MS under a second is dropped.
    timeval wait{CONNECT_TIMEOUT_MS / 1000, 0};
    // A time-out returns 0 and moves on to the next address; a connection that is marked failed as
    // well as writable also fails this test.
    if (select(0, nullptr, &writable, &failed, &wait) != 1 || !FD_ISSET(s.s, &writable)) continue;
    nonblocking = 0;
    ioctlsocket(s.s, FIONBIO, &nonblocking);
    const DWORD send_ms = SEND_TIMEOUT_MS, receive_ms = RECEIVE_TIMEOUT_MS;
    setsockopt(s.s, SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&send_ms), sizeof send_ms);
    setsockopt(s.s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&receive_ms),
               sizeof receive_ms);
    // The handle moves to the caller's Socket, and resetting s keeps the local destructor from
    // closing it.
    sock.s = s.s;
    s.s = INVALID_SOCKET;
    // An empty error tells the caller the connection is up.
    error.clear();
    break;
  }
  freeaddrinfo(found);
  return error;
}

// send may write only part of the buffer, so it is called until all bytes are out or it fails.
bool send_all(SOCKET s, const std::string& bytes) {
  for (size_t at = 0; at < bytes.size();) {
    const int n = send(s, bytes.data() + at, static_cast<int>(bytes.size() - at), 0);
    if (n <= 0) return false;
    at += static_cast<size_t>(n);
  }
  return true;
}

std::string through_proxy(SOCKET s, const std::string& host, uint16_t port,
                          const std::string& proxy) {
  // IPv6 literals are bracketed in the authority, so ::1 on port 443 becomes [::1]:443.
  const bool v6 = host.find(':') != std::string::npos;
  const std::string target = (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
  if (!send_all(s, "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n"))
    return wsa_text("sending CONNECT to the proxy");
  std::string head;
  char buffer[1024];
  // Reads until the blank line ending the headers, giving up on the search after 16384 bytes.
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < 16384) {
    const int n = recv(s, buffer, sizeof buffer, 0);
    if (n <= 0) return "the proxy " + proxy + " closed the connection or said nothing in time";
    head.append(buffer, static_cast<size_t>(n));
  }
  const std::string status = head.substr(0, head.find("\r\n"));
  // In "HTTP/1.1 200 ...", the status code sits at offsets 9 to 11.
  if (status.size() < 12 || status.compare(9, 3, "200") != 0)
    return "the proxy " + proxy + " refused CONNECT " + target + ": " + status;
  return {};
}

}  // namespace

std::string client_hello(const std::string& host) {
  std::string hello;
  // The client_version field of the hello body offers TLS 1.2.
  put16(hello, 0x0303);
  // The random need be no secret: the handshake never goes past the hello.
  LARGE_INTEGER tick{};
  QueryPerformanceCounter(&tick);
  // Seeds a xorshift64 with the performance counter; the | 1 keeps the state nonzero, since
  // xorshift stays at zero forever.
  uint64_t x = static_cast<uint64_t>(tick.QuadPart) | 1;
  for (int i = 0; i < 32; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    hello += static_cast<char>(x & 0xFF);
  }
  hello += '\0';  // no session to resume
  hello += list16(SUITES);
  hello += std::string("\x01\x00", 2);  // no compression
  std::string extensions;
  // server_name holds a list length, name type 0 (host_name) and a length-prefixed name; it is
  // sent only for names.
  if (!is_address(host)) {
    std::string name("\x00", 1);
    name += with16(host);
    extensions += extension(0x0000, with16(name));
  }
  extensions += extension(0x000A, list16(GROUPS));
  extensions += extension(0x000B, std::string("\x01\x00", 2));  // uncompressed points
  extensions += extension(0x000D, list16(SIGNATURES));
  extensions += extension(0x0017, "");  // extended master secret
  hello += with16(extensions);
  // Handshake type 1 (ClientHello) followed by a 24-bit length.
  std::string handshake(1, '\x01');
  put24(handshake, hello.size());
  handshake += hello;
  // Record type 22 (handshake) with record-layer version 0x0301.
  std::string record("\x16\x03\x01", 3);
  return record + with16(handshake);
}

bool read_server_flight(const std::string& wire, HandLook& out) {
  std::string handshakes;
  size_t at = 0;
  // Each call re-parses the whole wire from its start, stepping by each record's 2-byte length.
  for (; at + 5 <= wire.size(); at += 5 + get(wire, at + 3, 2)) {
    const unsigned char type = static_cast<unsigned char>(wire[at]);
    const size_t size = get(wire, at + 3, 2);
    // The content type is checked before completeness, so even a partial record of another type
    // settles the answer.
    if (type != HANDSHAKE && type != ALERT) {
      out.error = "the server's answer is no TLS handshake";
      return true;
    }
    // A partial record ends the walk; only complete records feed the handshake parse.
    if (at + 5 + size > wire.size()) break;
    if (type == ALERT) {
      out.error = "the server refused the hello with TLS alert " +
                  (size >= 2 ? std::to_string(get(wire, at + 6, 1)) : std::string("?"));
      return true;
    }
    handshakes.append(wire, at + 5, size);
  }
  if (read_handshakes(handshakes, out)) return true;
  // Unsettled after MOST bytes, the flight is given up on instead of read forever.
  if (wire.size() >= MOST) {
    out.error = "the server's first flight is too long";
    return true;
  }
  return false;
}

HandLook look_by_hand(const std::string& host, uint16_t port, const std::string& proxy) {
  HandLook out;
  WSADATA wsa;
  if (WSAStartup(MAKEWORD(2, 2), &wsa) != 0) {
    out.error = "Winsock did not start";
    return out;
  }
  std::string bare = host;
  // Strips brackets, so "[::1]" becomes "::1" for getaddrinfo and the CONNECT target.
  if (bare.size() > 2 && bare.front() == '[') bare = bare.substr(1, bare.size() - 2);
  {
    Socket s;
    std::string proxy_host;
    uint16_t proxy_port = 0;
    // The proxy's own host loses its brackets the same way before connecting.
    if (!proxy.empty() && !split_host_port(proxy, proxy_host, proxy_port))
      out.error = "the proxy setting " + proxy + " names no host and port";
    else if (!proxy.empty())
      out.error = connect_to(proxy_host.size() > 2 && proxy_host.front() == '['
                                 ? proxy_host.substr(1, proxy_host.size() - 2)
                                 : proxy_host,
                             proxy_port, s);
    else
      out.error = connect_to(bare, port, s);
    if (out.error.empty() && !proxy.empty()) out.error = through_proxy(s.s, bare, port, proxy);
    if (out.error.empty() && !send_all(s.s, client_hello(bare)))
      out.error = wsa_text("sending the hello");
    std::string wire;
    char buffer[4096];
    // Each recv appends to the wire, and the loop ends once read_server_flight settles or an error
    // is set.
    while (out.error.empty()) {
      const int n = recv(s.s, buffer, sizeof buffer, 0);
      if (n <= 0) {
        out.error = n == 0 ? "the server closed the connection before its certificate"
                           : wsa_text("reading the server's answer");
        break;
      }
      wire.append(buffer, static_cast<size_t>(n));
      if (read_server_flight(wire, out)) break;
    }
  }
  // The inner block has already closed the socket, so WSACleanup comes after it.
  WSACleanup();
  return out;
}

}  // namespace kestrune::probe
