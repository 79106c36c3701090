// winsock2.h before windows.h, which would otherwise pull in the old winsock.
#include <winsock2.h>
#include <ws2tcpip.h>

#include "probe/doctor/raw_socket.h"

#include "gmt/http_fetch.h"
#include "probe/doctor/proxy_route.h"

namespace kestrune::probe {
namespace {

// The header keeps the socket in a uintptr_t whose default is all ones, so INVALID_SOCKET has to
// have that same value.
static_assert(INVALID_SOCKET == ~uintptr_t{0}, "RawSocket keeps its SOCKET as a uintptr_t");

// This returns a std::string because getaddrinfo needs a null-terminated name.
std::string unbracketed(std::string_view host) {
  if (host.size() > 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  return std::string(host);
}

// Winsock takes these time-outs as a DWORD of milliseconds. The result of setsockopt is not
// checked.
void set_wait(SOCKET s, int option, DWORD ms) {
  setsockopt(s, SOL_SOCKET, option, reinterpret_cast<const char*>(&ms), sizeof ms);
}

// Connects `s` to `a`, waiting no longer than the DLL's connect time-out; 0
// or the error.
int connect_within(SOCKET s, const addrinfo& a) {
  // The connect runs non-blocking so that select can limit the wait. In this mode, a connect still
  // in progress reports WSAEWOULDBLOCK, which is not treated as a failure.
  u_long nonblocking = 1;
  ioctlsocket(s, FIONBIO, &nonblocking);
  if (connect(s, a.ai_addr, static_cast<int>(a.ai_addrlen)) != 0 &&
      WSAGetLastError() != WSAEWOULDBLOCK)
    return WSAGetLastError();
  fd_set writable, failed;
  FD_ZERO(&writable);
  FD_ZERO(&failed);
  FD_SET(s, &writable);
  FD_SET(s, &failed);
  // The milliseconds are split into seconds and microseconds. For example, 2500 ms would become
  // {2, 500000}.
  timeval wait{CONNECT_TIMEOUT_MS / 1000, CONNECT_TIMEOUT_MS % 1000 * 1000};
  const int ready = select(0, nullptr, &writable, &failed, &wait);
  if (ready == 0) return WSAETIMEDOUT;
  if (ready < 0) return WSAGetLastError();
  // If the socket is not writable, it was reported in the exception set, meaning the connect
  // failed. SO_ERROR gives the reason, and WSAECONNREFUSED stands in when that reads 0.
  if (!FD_ISSET(s, &writable)) {
    int error = 0;
    int size = sizeof error;
    getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &size);
    return error ? error : WSAECONNREFUSED;
  }
  // The socket goes back to blocking mode so that later send and recv calls are bounded by the
  // DLL's send and receive time-outs instead.
  nonblocking = 0;
  ioctlsocket(s, FIONBIO, &nonblocking);
  set_wait(s, SO_SNDTIMEO, static_cast<DWORD>(SEND_TIMEOUT_MS));
  set_wait(s, SO_RCVTIMEO, static_cast<DWORD>(RECEIVE_TIMEOUT_MS));
  return 0;
}

// Sends the CONNECT and reads the proxy's head, byte by byte to its blank
// line, so that nothing of the tunnel's own bytes is taken.
void ask_for_tunnel(RawSocket& s, TunnelLook& t) {
  if (!s.send_all(connect_request(t.target))) {
    t.failed_step = "send the CONNECT";
    t.error = s.error();
    return;
  }
  std::string head;
  // Reading one byte at a time stops right at the blank line or at MOST_PROXY_HEAD bytes. When the
  // cap is reached, read_proxy_head judges whatever head arrived.
  while (head.size() < MOST_PROXY_HEAD && head.find("\r\n\r\n") == std::string::npos) {
    if (!s.receive(head, 1)) {
      // The step named depends on whether any byte came back, which separates a silent proxy from
      // one that stopped mid-head.
      t.failed_step = head.empty() ? "receive the proxy's answer" : "receive the proxy's head";
      t.error = s.error();
      return;
    }
  }
  read_proxy_head(head, t);
}

}  // namespace

// The result is cached, so a failed WSAStartup is not retried and every later call returns the
// same error.
int start_winsock() {
  // A function's static: started by the first look, thread-safely, and
  // cleaned up as the probe exits.
  static const struct Winsock {
    int error;
    Winsock() {
      WSADATA wsa;
      error = WSAStartup(MAKEWORD(2, 2), &wsa);
    }
    Winsock(const Winsock&) = delete;
    Winsock& operator=(const Winsock&) = delete;
    ~Winsock() {
      // Cleanup runs only after a successful startup, which keeps WSAStartup and WSACleanup
      // paired.
      if (error == 0) WSACleanup();
    }
  } winsock;
  return winsock.error;
}

RawSocket::~RawSocket() {
  if (s_ != INVALID_SOCKET) closesocket(s_);
}

// This returns false so that a caller can record the failure and return in one statement.
bool RawSocket::fail(const char* step, int error) {
  step_ = step;
  error_ = error;
  return false;
}

bool RawSocket::open(std::string_view host, uint16_t port) {
  if (const int e = start_winsock()) return fail("start the network", e);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* found = nullptr;
  if (const int e = getaddrinfo(unbracketed(host).c_str(), std::to_string(port).c_str(), &hints,
                                &found))
    return fail("resolve", e);
  // Setting this before the loop means an empty address list still reports a failed connect. Each
  // address that fails then overwrites `error_`, so the last one tried gives the reported reason.
  fail("connect", WSAECONNREFUSED);
  // The loop stops at the first address that connects. Every socket that fails to connect is
  // closed right away.
  for (const addrinfo* a = found; a && s_ == INVALID_SOCKET; a = a->ai_next) {
    const SOCKET s = socket(a->ai_family, a->ai_socktype, a->ai_protocol);
    if (s == INVALID_SOCKET) {
      error_ = WSAGetLastError();
      continue;
    }
    error_ = connect_within(s, *a);
    if (error_ == 0)
      s_ = s;
    else
      closesocket(s);
  }
  freeaddrinfo(found);
  if (s_ == INVALID_SOCKET) return false;
  // The step is cleared only on success, so failed_step() is null exactly when open succeeded.
  step_ = nullptr;
  return true;
}

bool RawSocket::send_all(std::string_view bytes) {
  for (size_t at = 0; at < bytes.size();) {
    // send may take only part of the bytes, so the loop advances by what was sent until all are
    // gone.
    const int n = send(s_, bytes.data() + at, static_cast<int>(bytes.size() - at), 0);
    if (n <= 0) return fail("send", WSAGetLastError());
    at += static_cast<size_t>(n);
  }
  return true;
}

bool RawSocket::receive(std::string& into, size_t most) {
  char buffer[4096];
  // At most `most` bytes, and never more than the 4096-byte buffer, are read per call.
  const int n = recv(s_, buffer, static_cast<int>(most < sizeof buffer ? most : sizeof buffer), 0);
  // A return of 0 means the peer closed the connection in an orderly way. It is kept as error 0 so
  // that callers can tell it apart from a socket error.
  if (n == 0) return fail("receive", 0);
  if (n < 0) return fail("receive", WSAGetLastError());
  into.append(buffer, static_cast<size_t>(n));
  return true;
}

bool open_way(RawSocket& s, const std::string& proxy, const StampedUrl& url, TunnelLook& t) {
  // The proxy and the target are recorded first, so a failing tunnel look still reports what it
  // tried.
  t.proxy = proxy;
  t.target = tunnel_target(url);
  std::string host = url.host;
  uint16_t port = url.port;
  // A proxy setting that does not split into a host and a port stops the attempt before any
  // connection is made.
  if (!proxy.empty() && !split_host_port(proxy, host, port)) {
    t.failed_step = "read the proxy setting";
    return false;
  }
  if (!s.open(host, port)) {
    t.failed_step = s.failed_step();
    t.error = s.error();
    return false;
  }
  // For a direct connection, the socket already reaches the service. Only a proxy needs a CONNECT
  // first.
  if (proxy.empty()) return true;
  ask_for_tunnel(s, t);
  // Success requires both that every step worked and that tunnel_open accepts the proxy's answer.
  return !t.failed_step && tunnel_open(t);
}

}  // namespace kestrune::probe
