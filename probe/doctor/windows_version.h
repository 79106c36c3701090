// This machine's Windows version, as RtlGetVersion tells it (GetVersionEx
// lies to programs without a manifest). Whether its WinHTTP speaks TLS 1.2
// is not read from the version: the doctor asks WinHTTP itself
// (session_tls_flags), which a Windows 7 without KB3140245 refuses.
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

}  // namespace kestrune::probe
