// The doctor's own socket, for what WinHTTP cannot tell (a proxy's answer
// to CONNECT, the TLS versions a server takes, the certificates it sends):
// Winsock started once per run, the DLL's time-outs (gmt/http_fetch.h), and
// the one way to a service, directly or through the proxy's tunnel, as
// WinHTTP takes it. The bytes it carries are tls_wire.h's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "probe/doctor/tls_wire.h"
#include "probe/stamp/service_url.h"

namespace kestrune::probe {

// Winsock, started on the first call and cleaned up at exit: 0, or
// WSAStartup's error.
int start_winsock();

class RawSocket {
 public:
  RawSocket() = default;
  RawSocket(const RawSocket&) = delete;
  RawSocket& operator=(const RawSocket&) = delete;
  ~RawSocket();

  // Connects to host:port (an IPv6 host with or without its brackets),
  // waiting no longer than the DLL's connect time-out; sends and receives
  // then wait no longer than the DLL's. False: failed_step() and error()
  // say where and why.
  bool open(std::string_view host, uint16_t port);

  bool send_all(std::string_view bytes);
  // Up to `most` bytes more onto `into`; false when the peer closed (error()
  // is 0) or the socket failed or went quiet.
  bool receive(std::string& into, size_t most);

  const char* failed_step() const { return step_; }
  int error() const { return error_; }

 private:
  bool fail(const char* step, int error);

  uintptr_t s_ = ~uintptr_t{0};  // a SOCKET; INVALID_SOCKET when closed
  const char* step_ = nullptr;
  int error_ = 0;
};

// Opens `s` to the URL's service: directly when `proxy` is empty, else to
// the proxy ("host:port", as WinHTTP's setting names it), which is asked
// for a tunnel with CONNECT. `t` gets the proxy's answer, or the step that
// failed. True when the socket reaches the service.
bool open_way(RawSocket& s, const std::string& proxy, const StampedUrl& url, TunnelLook& t);

}  // namespace kestrune::probe
