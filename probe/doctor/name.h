// The service's name as this machine resolves it, and what to do when it
// does not resolve.
#pragma once

#include <string>

#include "probe/doctor/proxy.h"

namespace kestrune::probe {

struct Lookup {
  bool resolved = false;
  int error = 0;
  std::string addresses;
  double ms = 0;
};

// Resolves `host` for port 80 as WinHTTP would without a proxy, timing it.
Lookup look_up(const char* host);

// Names under .invalid are in no DNS and resolve only where a hosts file maps
// them. The default host is one, so that a DLL nobody configured never talks
// to a stranger's server.
bool never_resolves(const char* host);

// The default host's one wording: what it is, and the two ways out.
// A set-host it advises names dll_named, the DLL named to the doctor, if any.
std::string default_host_text(const char* host, const std::string& dll_named);

// The lookup of `host`, and, when `advise`, how to point the DLL at a service.
void show_name(const char* host, const Lookup& l, const Proxies& p, bool advise,
               const std::string& dll_named);

}  // namespace kestrune::probe
