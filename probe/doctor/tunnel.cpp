// winsock2.h before windows.h, which would otherwise pull in the old winsock.
#include <winsock2.h>
#include <ws2tcpip.h>

#include "probe/doctor/tunnel.h"

#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

#include "probe/common/windows_errors.h"
#include "probe/doctor/proxy_route.h"

namespace kestrune::probe {
namespace {

// Each look waits this long for a byte: it follows an exchange that got its
// answers, or that failed at once, never one that ran out of time.
constexpr DWORD LOOK_TIMEOUT_MS = 10'000;
// The most of a proxy's head read.
constexpr size_t MOST_HEAD = 8192;

class Socket {
 public:
  Socket() = default;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket() {
    if (s_ != INVALID_SOCKET) closesocket(s_);
  }
  SOCKET get() const { return s_; }

  // Connects to host:port; the failing step and its error otherwise.
  bool open(const std::string& host, const std::string& port, const char*& step, int& error) {
    WSADATA wsa;
    if ((error = WSAStartup(MAKEWORD(2, 2), &wsa)) != 0) {
      step = "start the network";
      return false;
    }
    std::string bare = host;
    if (bare.size() > 2 && bare.front() == '[') bare = bare.substr(1, bare.size() - 2);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if ((error = getaddrinfo(bare.c_str(), port.c_str(), &hints, &found)) != 0) {
      step = "resolve";
      return false;
    }
    step = "connect";
    for (addrinfo* a = found; a; a = a->ai_next) {
      s_ = socket(a->ai_family, a->ai_socktype, a->ai_protocol);
      if (s_ == INVALID_SOCKET) continue;
      DWORD ms = LOOK_TIMEOUT_MS;
      setsockopt(s_, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&ms), sizeof ms);
      setsockopt(s_, SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&ms), sizeof ms);
      if (connect(s_, a->ai_addr, static_cast<int>(a->ai_addrlen)) == 0) break;
      error = WSAGetLastError();
      closesocket(s_);
      s_ = INVALID_SOCKET;
    }
    freeaddrinfo(found);
    if (s_ == INVALID_SOCKET) return false;
    step = nullptr;
    return true;
  }

  bool send_all(const std::string& bytes) {
    size_t at = 0;
    while (at < bytes.size()) {
      const int n = send(s_, bytes.data() + at, static_cast<int>(bytes.size() - at), 0);
      if (n <= 0) return false;
      at += static_cast<size_t>(n);
    }
    return true;
  }

  // Exactly `count` bytes more onto `into`; false when the peer closed or
  // went quiet first.
  bool read(std::string& into, size_t count) {
    while (count > 0) {
      char buffer[4096];
      const int n = recv(s_, buffer, static_cast<int>(count < sizeof buffer ? count : sizeof buffer), 0);
      if (n <= 0) return false;
      into.append(buffer, static_cast<size_t>(n));
      count -= static_cast<size_t>(n);
    }
    return true;
  }

 private:
  SOCKET s_ = INVALID_SOCKET;
};

std::string target_of(const StampedUrl& url) {
  return url.host + ":" + std::to_string(url.port);
}

// Sends the CONNECT on `s` and reads the proxy's head, byte by byte to its
// blank line, so that nothing of the tunnel's own bytes is taken.
void ask_for_tunnel(Socket& s, TunnelLook& t) {
  const std::string request = "CONNECT " + t.target + " HTTP/1.1\r\nHost: " + t.target +
                              "\r\nProxy-Connection: keep-alive\r\n\r\n";
  if (!s.send_all(request)) {
    t.failed_step = "send the CONNECT";
    t.error = WSAGetLastError();
    return;
  }
  std::string head;
  while (head.size() < MOST_HEAD && head.find("\r\n\r\n") == std::string::npos) {
    if (!s.read(head, 1)) {
      t.failed_step = head.empty() ? "receive the proxy's answer" : "receive the proxy's head";
      t.error = WSAGetLastError();
      return;
    }
  }
  read_proxy_head(head, t);
}

// A socket to the service: directly, or through the proxy's tunnel. False
// when the way is not open.
bool open_way(Socket& s, const std::string& proxy, const StampedUrl& url) {
  const char* step = nullptr;
  int error = 0;
  std::string host;
  uint16_t port = 0;
  if (proxy.empty()) return s.open(url.host, std::to_string(url.port), step, error);
  if (!split_host_port(proxy, host, port) || !s.open(host, std::to_string(port), step, error))
    return false;
  TunnelLook t;
  t.target = target_of(url);
  ask_for_tunnel(s, t);
  return tunnel_open(t);
}

void put16(std::string& out, size_t v) {
  out += static_cast<char>((v >> 8) & 0xFF);
  out += static_cast<char>(v & 0xFF);
}

void put_bytes(std::string& out, std::initializer_list<int> bytes) {
  for (const int b : bytes) out += static_cast<char>(b);
}

// An extension: its type, then its data with a two-byte length.
void extension(std::string& out, int type, const std::string& data) {
  put16(out, static_cast<size_t>(type));
  put16(out, data.size());
  out += data;
}

bool is_address(const std::string& host) {
  return host.find_first_not_of("0123456789.") == std::string::npos ||
         host.find(':') != std::string::npos || host.front() == '[';
}

// A ClientHello that offers TLS 1.3 alone (supported_versions, an X25519
// key share, its three suites) or TLS 1.2 alone (no supported_versions,
// the common ECDHE, RSA and ChaCha suites), with the host's name.
std::string client_hello(const std::string& host, bool tls13) {
  std::mt19937 random(std::random_device{}());
  const auto random_bytes = [&](size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) out += static_cast<char>(random() & 0xFF);
    return out;
  };
  std::string extensions;
  if (!host.empty() && !is_address(host)) {
    std::string name;
    put16(name, host.size() + 3);
    name += '\0';
    put16(name, host.size());
    name += host;
    extension(extensions, 0x0000, name);
  }
  std::string groups;
  put_bytes(groups, {0x00, 0x06, 0x00, 0x1d, 0x00, 0x17, 0x00, 0x18});
  extension(extensions, 0x000a, groups);
  extension(extensions, 0x000b, std::string("\x01\x00", 2));
  std::string algorithms;
  put_bytes(algorithms, {0x00, 0x16, 0x04, 0x03, 0x05, 0x03, 0x06, 0x03, 0x08, 0x04, 0x08, 0x05,
                         0x08, 0x06, 0x04, 0x01, 0x05, 0x01, 0x06, 0x01, 0x02, 0x03, 0x02, 0x01});
  extension(extensions, 0x000d, algorithms);
  std::string suites;
  if (tls13) {
    put_bytes(suites, {0x13, 0x01, 0x13, 0x02, 0x13, 0x03});
    extension(extensions, 0x002b, std::string("\x02\x03\x04", 3));
    std::string share;
    put16(share, 36);
    put_bytes(share, {0x00, 0x1d, 0x00, 0x20});
    share += random_bytes(32);
    extension(extensions, 0x0033, share);
  } else {
    put_bytes(suites, {0xc0, 0x2b, 0xc0, 0x2f, 0xc0, 0x2c, 0xc0, 0x30, 0xcc, 0xa9, 0xcc, 0xa8,
                       0xc0, 0x09, 0xc0, 0x13, 0xc0, 0x0a, 0xc0, 0x14, 0x00, 0x9c, 0x00, 0x9d,
                       0x00, 0x2f, 0x00, 0x35});
  }
  std::string body;
  put_bytes(body, {0x03, 0x03});
  body += random_bytes(32);
  body += '\0';  // no session id
  put16(body, suites.size());
  body += suites;
  put_bytes(body, {0x01, 0x00});  // no compression
  put16(body, extensions.size());
  body += extensions;
  std::string handshake;
  handshake += '\x01';
  handshake += static_cast<char>((body.size() >> 16) & 0xFF);
  put16(handshake, body.size() & 0xFFFF);
  handshake += body;
  std::string record;
  put_bytes(record, {0x16, 0x03, 0x01});
  put16(record, handshake.size());
  return record + handshake;
}

size_t get16(const std::string& s, size_t at) {
  return (static_cast<unsigned char>(s[at]) << 8) | static_cast<unsigned char>(s[at + 1]);
}

// The version a ServerHello chose: supported_versions when it carries one,
// else its own version field; 0 when it cannot be read.
size_t chosen_version(const std::string& hello) {
  // type(1) length(3) version(2) random(32) session id(1+n) suite(2) compression(1)
  if (hello.size() < 39 || hello[0] != '\x02') return 0;
  size_t at = 38;
  at += 1 + static_cast<unsigned char>(hello[at]);
  at += 3;
  size_t version = get16(hello, 4);
  if (at + 2 > hello.size()) return version;
  const size_t end = at + 2 + get16(hello, at);
  for (at += 2; at + 4 <= end && at + 4 <= hello.size();) {
    const size_t type = get16(hello, at), length = get16(hello, at + 2);
    if (type == 0x002b && length == 2 && at + 6 <= hello.size()) version = get16(hello, at + 4);
    at += 4 + length;
  }
  return version;
}

Offer ask_offer(const std::string& proxy, const StampedUrl& url, bool tls13) {
  Socket s;
  if (!open_way(s, proxy, url)) return Offer::UNKNOWN;
  if (!s.send_all(client_hello(url.host, tls13))) return Offer::UNKNOWN;
  std::string record;
  // A server that closes without a word took nothing.
  if (!s.read(record, 5)) return record.empty() ? Offer::REFUSED : Offer::UNKNOWN;
  if (record[0] == '\x15') return Offer::REFUSED;  // an alert
  if (record[0] != '\x16') return Offer::UNKNOWN;
  std::string hello;
  const size_t length = get16(record, 3);
  if (!s.read(hello, length < 4096 ? length : 4096)) return Offer::UNKNOWN;
  const size_t version = chosen_version(hello);
  if (version == 0) return Offer::UNKNOWN;
  return version == (tls13 ? 0x0304u : 0x0303u) ? Offer::TAKEN : Offer::REFUSED;
}

const char* offer_text(Offer o) {
  switch (o) {
    case Offer::TAKEN: return "taken";
    case Offer::REFUSED: return "refused";
    default: return "no answer that says";
  }
}

}  // namespace

void read_proxy_head(const std::string& head, TunnelLook& t) {
  t.status_line = head.substr(0, head.find("\r\n"));
  // "HTTP/1.1 403 Forbidden": three digits after the first space.
  const size_t space = t.status_line.find(' ');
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
    const std::string line = head.substr(at + 2, end - at - 2);
    if (line.size() > 7 && _strnicmp(line.c_str(), "server:", 7) == 0) {
      const size_t from = line.find_first_not_of(" \t", 7);
      t.server = from == std::string::npos ? "" : line.substr(from);
    }
    at = end;
  }
}

TunnelLook look_at_tunnel(const std::string& proxy, const StampedUrl& url) {
  TunnelLook t;
  t.proxy = proxy;
  t.target = target_of(url);
  std::string host;
  uint16_t port = 0;
  Socket s;
  const char* step = "read the proxy setting";
  if (!split_host_port(proxy, host, port) || !s.open(host, std::to_string(port), step, t.error)) {
    t.failed_step = step;
    return t;
  }
  ask_for_tunnel(s, t);
  return t;
}

void show_tunnel(const TunnelLook& t) {
  if (t.proxy.empty()) return;
  std::printf("\nThe tunnel through the proxy (the doctor's own CONNECT, as WinHTTP sends it for"
              "\nHTTPS: it explains, it never answers)\n");
  std::printf("  CONNECT %s HTTP/1.1   to the proxy %s\n", t.target.c_str(), t.proxy.c_str());
  if (t.failed_step) {
    std::printf("  no answer: the %s step failed%s%s\n", t.failed_step, t.error ? ": " : "",
                t.error ? error_text(static_cast<DWORD>(t.error)).c_str() : "");
    return;
  }
  std::printf("  the proxy answered: %s%s%s\n", t.status_line.c_str(),
              t.server.empty() ? "" : "   Server: ", t.server.c_str());
  std::printf("  %s\n", tunnel_open(t) ? "the tunnel is open: TLS goes on inside it"
                                       : "the proxy refuses the tunnel: TLS never begins");
}

TlsOffers look_at_tls_offers(const std::string& proxy, const StampedUrl& url) {
  TlsOffers o;
  o.looked = true;
  o.tls12 = ask_offer(proxy, url, false);
  o.tls13 = ask_offer(proxy, url, true);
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
