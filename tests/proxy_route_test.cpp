// The way to a URL through WinHTTP's proxy setting, decided once for every
// look and verdict of the doctor: a proxy the DLL never used must never be
// named, nor one it used be missed.
#include "probe/doctor/proxy_route.h"

#include <gtest/gtest.h>

namespace kestrune::probe {
namespace {

struct RouteCase {
  const char* proxies;
  const char* bypass;
  bool https;
  const char* host;
  const char* proxy;         // expected "host:port", "" for direct
  const char* bypass_entry;  // expected entry that made it direct
};

TEST(ProxyRouteTest, DecidedAsWinHttpDecides) {
  const RouteCase cases[] = {
      // No proxy at all.
      {"", "", true, "time.example.test", "", ""},
      // One proxy for every scheme; a missing port is 80.
      {"127.0.0.1:3128", "", true, "time.example.test", "127.0.0.1:3128", ""},
      {"proxy.example.test", "", false, "time.example.test", "proxy.example.test:80", ""},
      {"http://proxy.example.test:8080/", "", true, "time.example.test",
       "proxy.example.test:8080", ""},
      // Per-scheme entries: the request's own scheme first, then an unnamed
      // entry, else direct; never another scheme's proxy.
      {"http=a.test:1;https=b.test:2", "", true, "time.example.test", "b.test:2", ""},
      {"http=a.test:1;https=b.test:2", "", false, "time.example.test", "a.test:1", ""},
      {"http=a.test:1", "", true, "time.example.test", "", ""},
      {"http=a.test:1 c.test:3", "", true, "time.example.test", "c.test:3", ""},
      {"HTTPS=https://b.test:2", "", true, "time.example.test", "b.test:2", ""},
      {"[::1]:3128", "", true, "time.example.test", "[::1]:3128", ""},
      // The bypass list: a name, <local>, wildcards, letter case.
      {"127.0.0.1:3128", "localhost;<local>", true, "localhost", "", "localhost"},
      {"127.0.0.1:3128", "<local>", true, "localhost", "", "<local>"},
      {"127.0.0.1:3128", "<local>", true, "time.example.test", "127.0.0.1:3128", ""},
      {"127.0.0.1:3128", "*.example.test", true, "time.example.test", "", "*.example.test"},
      {"127.0.0.1:3128", "*.example.test", true, "example.test", "127.0.0.1:3128", ""},
      {"127.0.0.1:3128", "TIME.Example.TEST", true, "time.example.test", "",
       "TIME.Example.TEST"},
      {"127.0.0.1:3128", "10.*; 127.0.0.1", true, "127.0.0.1", "", "127.0.0.1"},
      {"127.0.0.1:3128", "10.*", true, "100.1.2.3", "127.0.0.1:3128", ""},
      {"127.0.0.1:3128", "::1", true, "[::1]", "", "::1"},
      // A name that only begins or ends like an entry is not named by it.
      {"127.0.0.1:3128", "time.example", true, "time.example.test", "127.0.0.1:3128", ""},
      {"127.0.0.1:3128", "example.test", true, "time.example.test", "127.0.0.1:3128", ""},
      // The bypass list matters only where a proxy would be used.
      {"http=a.test:1", "time.example.test", true, "time.example.test", "", ""},
  };
  for (const RouteCase& c : cases) {
    SCOPED_TRACE(std::string(c.proxies) + " | " + c.bypass + " | " + (c.https ? "https://" : "http://") +
                 c.host);
    const ProxyRoute route = proxy_route(c.proxies, c.bypass, c.https, c.host);
    EXPECT_EQ(route.proxy, c.proxy);
    EXPECT_EQ(route.bypass_entry, c.bypass_entry);
  }
}

TEST(ProxyRouteTest, HostAndPortSplit) {
  struct Split {
    const char* text;
    bool ok;
    const char* host;
    uint16_t port;
  };
  const Split cases[] = {
      {"proxy.test:3128", true, "proxy.test", 3128}, {"proxy.test", true, "proxy.test", 80},
      {"[::1]:8080", true, "[::1]", 8080},          {"[::1]", true, "[::1]", 80},
      {"::1", true, "::1", 80},                     {"proxy.test:0", false, "proxy.test", 80},
      {"proxy.test:65536", false, "proxy.test", 80}, {"proxy.test:80x", false, "proxy.test", 80},
      {":3128", false, "", 3128},
  };
  for (const Split& c : cases) {
    SCOPED_TRACE(c.text);
    std::string host;
    uint16_t port = 0;
    EXPECT_EQ(split_host_port(c.text, host, port), c.ok);
    if (c.ok) {
      EXPECT_EQ(host, c.host);
      EXPECT_EQ(port, c.port);
    }
  }
}

}  // namespace
}  // namespace kestrune::probe
