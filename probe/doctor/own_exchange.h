// The doctor's own exchanges beside the DLL's: a look at the certificate a
// server shows, and a walk through the redirects a service answers with.
// They go the DLL's way (WinHTTP's static proxy setting, TLS 1.2 or 1.3, the
// DLL's time-outs) but never follow a redirect, and the certificate look
// accepts any certificate. They explain; they never count as an answer.
#pragma once

#include <windows.h>
#include <winhttp.h>

#include <cstdint>
#include <string>

namespace kestrune::probe {

// The handles of one exchange, closed in reverse order.
struct OwnHandles {
  HINTERNET session = nullptr, connection = nullptr, request = nullptr;
  OwnHandles() = default;
  OwnHandles(const OwnHandles&) = delete;
  OwnHandles& operator=(const OwnHandles&) = delete;
  ~OwnHandles();
};

struct OwnReply {
  const char* failed_step = nullptr;  // the first call that failed; null when none did
  DWORD error = 0;                    // GetLastError() right after it
  DWORD status = 0;
  std::string status_text, location;  // Location: empty when absent
};

// A response header's value as text, empty when absent; `name` only for
// WINHTTP_QUERY_CUSTOM.
std::string header(HINTERNET request, DWORD query,
                   const wchar_t* name = WINHTTP_HEADER_NAME_BY_INDEX);

// Asks `url` (http:// or https://, absolute) with `method` and no body,
// redirects not followed. With accept_any_certificate, WinHTTP is told to
// ignore every fault of the server's certificate, so that the doctor can
// fetch and check it itself.
OwnReply own_exchange(const std::string& url, const wchar_t* method,
                      bool accept_any_certificate, OwnHandles& h);

// The TLS versions this machine's WinHTTP takes on a session, asked as the
// DLL asks them: TLS 1.2 and 1.3, else 1.2 alone; 0 when it refuses both
// (a Windows 7 without KB3140245 knows no TLS 1.2 flag). False when no
// session opens. Nothing is sent.
bool session_tls_flags(uint32_t& flags);

}  // namespace kestrune::probe
