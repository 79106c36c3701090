// The proxy picture: WinHTTP's static setting (what the DLL uses), this
// user's Internet Options (what browsers use) and, under Wine, http_proxy,
// with the fix when they differ in a way that explains a failure.
#pragma once

#include <windows.h>

#include <string>

#include "probe/doctor/proxy_route.h"

namespace kestrune::probe {

struct Proxies {
  bool wine = false;
  std::string wine_version;
  // WinHTTP's static setting: what WinHttpOpen with the default proxy uses.
  bool static_read = false;
  DWORD static_error = 0;  // why it could not be read
  std::string static_proxy, static_bypass;  // empty proxy: direct
  // This user's Internet Options: what browsers use.
  bool ie_read = false;
  bool ie_auto_detect = false;
  std::string ie_auto_url, ie_proxy, ie_bypass;
  // Under Wine: the variable its WinHTTP follows.
  bool http_proxy_set = false;
  std::string http_proxy;
  // The service the DLL asks, whose way the picture decides.
  std::string service_host;
  bool service_https = false;
};

Proxies read_proxies(const std::string& service_host, bool service_https);

// The way WinHTTP takes to scheme://host with these settings (proxy_route).
ProxyRoute route_to(const Proxies& p, const std::string& host, bool https);

// The proxy the DLL's request to its service goes through; empty when it
// goes direct, the bypass list's doing too.
std::string proxy_in_use(const Proxies& p);

void show_proxies(const Proxies& p);

// For a failure on the way to the service: the fix when the browsers' proxy
// setting differs from the DLL's in a way that explains it. Empty when not.
std::string proxy_fix(const Proxies& p);

}  // namespace kestrune::probe
