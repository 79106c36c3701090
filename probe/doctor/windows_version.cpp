/*
 * Reads this Windows' version through RtlGetVersion, looked up in ntdll at run time, and names it
 * from a table keyed by major and minor version and edition. It also asks a WinHTTP session of its
 * own which TLS version flags it accepts. windows_name works only from the fields
 * read_windows_version fills. session_tls_flags sends nothing; it only sets protocols on the
 * session it opened.
 */
#include "probe/doctor/windows_version.h"

#include <windows.h>
#include <winhttp.h>

#include "gmt/http_fetch.h"
#include "gmt/platform.h"
#include "probe/doctor/reply_as_sent.h"

namespace kestrune::probe {
namespace {

// One row per version and edition: the major and minor numbers and the server flag must all match.
struct NameRow {
  uint32_t major, minor;
  bool server;
  const char* name;
};

constexpr NameRow NAMES[] = {
    {6, 0, false, "Windows Vista"},       {6, 0, true, "Windows Server 2008"},
    {6, 1, false, "Windows 7"},           {6, 1, true, "Windows Server 2008 R2"},
    {6, 2, false, "Windows 8"},           {6, 2, true, "Windows Server 2012"},
    {6, 3, false, "Windows 8.1"},         {6, 3, true, "Windows Server 2012 R2"},
    {10, 0, false, "Windows 10 or 11"},   {10, 0, true, "Windows Server 2016 or later"},
};

}  // namespace

// On any failure the result stays all zeros, which no row of NAMES matches, so windows_name gives
// "Windows (0.0.0)".
WindowsVersion read_windows_version() {
  WindowsVersion v;
  using RtlGetVersionFn = LONG(WINAPI*)(OSVERSIONINFOEXW*);
  const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  const auto get = ntdll ? reinterpret_cast<RtlGetVersionFn>(reinterpret_cast<void*>(
                               GetProcAddress(ntdll, "RtlGetVersion")))
                         : nullptr;
  OSVERSIONINFOEXW info{};
  info.dwOSVersionInfoSize = sizeof info;
  // RtlGetVersion returns 0 on success; any other status leaves v at its zeros.
  if (!get || get(&info) != 0) return v;
  v.major = info.dwMajorVersion;
  v.minor = info.dwMinorVersion;
  v.build = info.dwBuildNumber;
  v.service_pack = info.wServicePackMajor;
  // Every product type other than workstation counts as a server edition.
  v.server = info.wProductType != VER_NT_WORKSTATION;
  return v;
}

std::string windows_name(const WindowsVersion& v) {
  std::string name = "Windows";
  // The loop keeps the last matching row; no two rows share a key, so at most one matches.
  // Example: 6.1, workstation, SP1, build 7601 gives "Windows 7 SP1 (6.1.7601)".
  for (const NameRow& r : NAMES)
    if (r.major == v.major && r.minor == v.minor && r.server == v.server) name = r.name;
  if (v.service_pack) name += " SP" + std::to_string(v.service_pack);
  return name + " (" + std::to_string(v.major) + "." + std::to_string(v.minor) + "." +
         std::to_string(v.build) + ")";
}

bool session_tls_flags(uint32_t& flags) {
  OwnHandles h;
  h.session = WinHttpOpen(L"Kestrune-doctor", WINHTTP_ACCESS_TYPE_DEFAULT_PROXY,
                          WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0);
  if (!h.session) return false;
  const PlatformOps& ops = production_platform();
  flags = 0;
  // The pair is tried before TLS 1.2 alone, and the first accepted is kept. If neither is
  // accepted, flags stays 0 and the function still returns true.
  for (const uint32_t asked : {TLS_1_2 | TLS_1_3, TLS_1_2}) {
    if (ops.http_set_secure_protocols(h.session, asked)) {
      flags = asked;
      break;
    }
  }
  return true;
}

}  // namespace kestrune::probe
