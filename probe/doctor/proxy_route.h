// Whether a request goes through the machine's WinHTTP proxy, and which one,
// decided as WinHTTP opened with WINHTTP_ACCESS_TYPE_DEFAULT_PROXY decides it
// (the DLL's own session): the proxy list, with its per-scheme entries, and
// the bypass list, with <local>. Every look of the doctor and every verdict
// takes the way from here, so none of them can name a proxy the DLL never
// used. Plain text in, plain text out: no Windows, so it is tested natively.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kestrune::probe {

struct ProxyRoute {
  // "host:port" of the proxy the request goes through; empty when direct.
  std::string proxy;
  // Direct because the bypass list names the host: the entry that does.
  std::string bypass_entry;
};

// The way to scheme://host (https when `https`), given WinHTTP's proxy list
// and bypass list as netsh winhttp shows them:
// - the list's entries are separated by ';' or white space, each
//   "[scheme=][scheme://]server[:port]"; a request takes the first entry
//   for its own scheme, else the first with no scheme, else goes direct; a
//   server without a port is on port 80;
// - the bypass list's entries are separated the same way: "<local>" names
//   every host without a dot, "*" stands for any run of characters, and the
//   match ignores letter case (an IPv6 host matches with or without its
//   brackets).
ProxyRoute proxy_route(std::string_view proxies, std::string_view bypass, bool https,
                       std::string_view host);

// "host:port" split; port 80 when none is written. An IPv6 host keeps its
// brackets. False when the host is empty or the port is not 1 to 65535.
bool split_host_port(std::string_view hostport, std::string& host, uint16_t& port);

}  // namespace kestrune::probe
