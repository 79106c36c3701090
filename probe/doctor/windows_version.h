// This Windows: its version, as RtlGetVersion tells it (GetVersionEx lies
// to programs without a manifest), and the TLS versions its WinHTTP takes.
// Whether it speaks TLS 1.2 is not read from the version: the doctor asks
// WinHTTP itself (session_tls_flags), which a Windows 7 without KB3140245
// refuses.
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

// The TLS versions this machine's WinHTTP takes on a session, asked as the
// DLL asks them: TLS 1.2 and 1.3, else 1.2 alone; 0 when it refuses both
// (a Windows 7 without KB3140245 knows no TLS 1.2 flag). False when no
// session opens. Nothing is sent.
bool session_tls_flags(uint32_t& flags);


}  // namespace kestrune::probe
