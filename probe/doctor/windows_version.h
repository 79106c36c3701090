// This machine's Windows version, as RtlGetVersion tells it (GetVersionEx
// lies to programs without a manifest), and whether its WinHTTP needs an
// update before it speaks TLS 1.2.
#pragma once

#include <cstdint>
#include <string>

namespace kestrune::probe {

struct WindowsVersion {
  uint32_t major = 0, minor = 0, build = 0;
  uint16_t service_pack = 0;  // major number
  bool server = false;        // a server edition
};

WindowsVersion read_windows_version();

// "Windows 7 SP1 (6.1.7601)", "Windows Server 2012 (6.2.9200)".
std::string windows_name(const WindowsVersion& v);

// Windows 7 SP1, Server 2008 R2 SP1 and Server 2012 ship a WinHTTP that
// offers TLS 1.0 only unless KB3140245 is installed and Schannel's
// DefaultSecureProtocols allows TLS 1.2.
bool needs_tls12_update(const WindowsVersion& v);

}  // namespace kestrune::probe
