// A reply as the server sent it, for the doctor's own looks beside the
// DLL's exchange: the certificate a server shows, and each hop of the
// redirects a service answers with. Asked the DLL's way (WinHTTP's static
// proxy setting, TLS 1.2 or 1.3, the DLL's time-outs), but no redirect is
// followed, and for the certificate look any certificate is accepted. It
// explains; it never counts as an answer.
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
OwnReply reply_as_sent(const std::string& url, const wchar_t* method,
                      bool accept_any_certificate, OwnHandles& h);

}  // namespace kestrune::probe
