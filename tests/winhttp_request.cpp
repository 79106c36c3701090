// One WinHTTP request to any URL, made as the DLL makes its own (the
// machine's proxy setting, synchronous calls, no body, TLS 1.2 and 1.3 asked
// for), to show what WinHTTP does with a server's certificate, a redirect or
// a closed port:
//
//   winhttp_request URL [METHOD]          METHOD defaults to POST
//   URL = http[s]://HOST[:PORT][/PATH]     HOST a name, IPv4 or [IPv6] address
//
// Prints, one per line:
//   protocols 0xFLAGS ok|refused ERROR    what WINHTTP_OPTION_SECURE_PROTOCOLS
//                                         took (TLS 1.2 + 1.3, else 1.2 only)
//   secure-failure 0xFLAGS                if WinHTTP reported a certificate
//                                         fault (WINHTTP_CALLBACK_STATUS_FLAG_*)
//   error STEP ERROR                      the call that failed (open, connect,
//                                         request, send, receive), its error
//   status CODE, then body TEXT           the response, once it came
// Exit status 0 when a response came, 1 when a WinHTTP call failed, 2 for
// bad arguments.
#include <windows.h>
#include <winhttp.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

DWORD g_secure_failure = 0;  // flags of the last secure-failure report

void CALLBACK on_status(HINTERNET, DWORD_PTR, DWORD status, LPVOID info, DWORD) {
  if (status == WINHTTP_CALLBACK_STATUS_SECURE_FAILURE && info)
    g_secure_failure = *static_cast<DWORD*>(info);
}

std::wstring widen(const char* text) {
  const int n = MultiByteToWideChar(CP_UTF8, 0, text, -1, nullptr, 0);
  std::wstring out(n > 0 ? n - 1 : 0, L'\0');
  if (n > 1) MultiByteToWideChar(CP_UTF8, 0, text, -1, out.data(), n);
  return out;
}

int failed(const char* step) {
  const DWORD error = GetLastError();
  if (g_secure_failure) std::printf("secure-failure 0x%lx\n", g_secure_failure);
  std::printf("error %s %lu\n", step, error);
  return 1;
}

// TLS 1.2 and 1.3, as the DLL asks; a WinHTTP that does not know 1.3 gets
// 1.2 alone. The line says what was taken.
void ask_protocols(HINTERNET session) {
  const DWORD both = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2 | WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_3;
  DWORD flags = both;
  if (WinHttpSetOption(session, WINHTTP_OPTION_SECURE_PROTOCOLS, &flags, sizeof flags)) {
    std::printf("protocols 0x%lx ok\n", flags);
    return;
  }
  std::printf("protocols 0x%lx refused %lu\n", flags, GetLastError());
  flags = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2;
  if (WinHttpSetOption(session, WINHTTP_OPTION_SECURE_PROTOCOLS, &flags, sizeof flags))
    std::printf("protocols 0x%lx ok\n", flags);
  else
    std::printf("protocols 0x%lx refused %lu\n", flags, GetLastError());
}

void print_body(HINTERNET request) {
  std::string body;
  char chunk[1024];
  DWORD read = 0;
  while (body.size() < 4096 && WinHttpReadData(request, chunk, sizeof chunk, &read) && read)
    body.append(chunk, read);
  for (char& c : body)
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7e) c = '.';
  std::printf("body %s\n", body.c_str());
}

struct Url {
  bool secure = false;
  std::wstring host;  // an IPv6 address keeps its brackets: WinHttpConnect wants them
  INTERNET_PORT port = 0;
  std::wstring path;
};

// scheme://host[:port][/path], split here rather than by WinHttpCrackUrl,
// which in Wine 8 takes "[" alone for the host of an IPv6 address.
bool split_url(const std::wstring& url, Url& out) {
  size_t at;
  if (url.compare(0, 7, L"http://") == 0) {
    at = 7;
  } else if (url.compare(0, 8, L"https://") == 0) {
    out.secure = true;
    at = 8;
  } else {
    return false;
  }
  const size_t slash = url.find(L'/', at);
  const std::wstring authority = url.substr(at, slash == std::wstring::npos ? slash : slash - at);
  out.path = slash == std::wstring::npos ? L"/" : url.substr(slash);
  const size_t close = authority.find(L']');
  const size_t colon = authority.find(L':', close == std::wstring::npos ? 0 : close);
  out.host = authority.substr(0, colon);
  out.port = out.secure ? INTERNET_DEFAULT_HTTPS_PORT : INTERNET_DEFAULT_HTTP_PORT;
  if (colon != std::wstring::npos) {
    const unsigned long port = std::wcstoul(authority.c_str() + colon + 1, nullptr, 10);
    if (port == 0 || port > 65535) return false;
    out.port = static_cast<INTERNET_PORT>(port);
  }
  return !out.host.empty();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::printf("usage: winhttp_request URL [METHOD]\n");
    return 2;
  }
  const std::wstring url = widen(argv[1]);
  const std::wstring method = widen(argc == 3 ? argv[2] : "POST");

  Url parts;
  if (!split_url(url, parts)) {
    std::printf("not a URL: %s\n", argv[1]);
    return 2;
  }

  HINTERNET session = WinHttpOpen(L"Kestrune-test", WINHTTP_ACCESS_TYPE_DEFAULT_PROXY,
                                  WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0);
  if (!session) return failed("open");
  ask_protocols(session);
  WinHttpSetTimeouts(session, 5000, 5000, 10000, 10000);
  int status = 1;
  HINTERNET connection = WinHttpConnect(session, parts.host.c_str(), parts.port, 0);
  HINTERNET request = nullptr;
  if (!connection) {
    status = failed("connect");
  } else if (!(request = WinHttpOpenRequest(connection, method.c_str(), parts.path.c_str(), nullptr,
                                            WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                                            parts.secure ? WINHTTP_FLAG_SECURE : 0))) {
    status = failed("request");
  } else {
    WinHttpSetStatusCallback(request, on_status, WINHTTP_CALLBACK_FLAG_SECURE_FAILURE, 0);
    if (!WinHttpSendRequest(request, WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA,
                            0, 0, 0)) {
      status = failed("send");
    } else if (!WinHttpReceiveResponse(request, nullptr)) {
      status = failed("receive");
    } else {
      DWORD code = 0, size = sizeof code;
      WinHttpQueryHeaders(request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                          WINHTTP_HEADER_NAME_BY_INDEX, &code, &size, WINHTTP_NO_HEADER_INDEX);
      std::printf("status %lu\n", code);
      print_body(request);
      status = 0;
    }
  }
  if (request) WinHttpCloseHandle(request);
  if (connection) WinHttpCloseHandle(connection);
  WinHttpCloseHandle(session);
  return status;
}
