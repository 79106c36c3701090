/*
 * Asks one URL once, set up as the DLL sets up its session, and returns the status, reason text
 * and Location without following redirects. split_url breaks the URL into the parts that
 * WinHttpConnect and WinHttpOpenRequest take. reply_as_sent then opens the session, connection and
 * request into the caller's OwnHandles, so whichever handles were opened are closed by that object
 * however the function returns. Each failing call returns at once through failed(), which must run
 * before anything else can change GetLastError().
 */
#include "probe/doctor/reply_as_sent.h"

#include "gmt/http_fetch.h"
#include "probe/doctor/text.h"

namespace kestrune::probe {
namespace {

std::wstring widen(const std::string& text) {
  return std::wstring(text.begin(), text.end());
}

struct UrlParts {
  bool secure = false;
  std::string host;  // an IPv6 address keeps its brackets, as WinHttpConnect wants it
  INTERNET_PORT port = 0;
  std::string object = "/";  // the path and any query
};

// By hand: Wine's WinHttpCrackUrl takes "[" alone for the host of an IPv6
// URL.
bool split_url(const std::string& url, UrlParts& parts) {
  const size_t scheme_end = url.find("://");
  if (scheme_end == std::string::npos) return false;
  std::string scheme = url.substr(0, scheme_end);
  for (char& c : scheme) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  if (scheme != "http" && scheme != "https") return false;
  parts.secure = scheme == "https";
  const size_t start = scheme_end + 3;
  const size_t path_at = url.find_first_of("/?#", start);
  const std::string authority = url.substr(start, path_at - start);
  if (path_at != std::string::npos) {
    parts.object = url.substr(path_at, url.find('#', path_at) - path_at);
    // An object that starts with '?' gains a leading slash, and one that is only a fragment
    // becomes "/".
    if (parts.object.empty() || parts.object[0] != '/') parts.object = "/" + parts.object;
  }
  const size_t close = authority.rfind(']');
  const size_t colon = authority.rfind(':');
  std::string port;
  // A colon counts as the port's only when it comes after any ']', so "[::1]" keeps its whole text
  // as the host, while "[::1]:8080" splits at the last colon.
  if (colon != std::string::npos && (close == std::string::npos || colon > close)) {
    parts.host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  } else {
    parts.host = authority;
  }
  if (parts.host.empty()) return false;
  unsigned long number = 0;
  for (char c : port) {
    // Rejects any non-digit, and stops as soon as the running number passes 65535; an empty port
    // leaves the number at 0.
    if (c < '0' || c > '9' || (number = number * 10 + (c - '0')) > 65535) return false;
  }
  // None or 0: the scheme's own, passed as its number, as the DLL does.
  parts.port = static_cast<INTERNET_PORT>(number ? number
                                                 : parts.secure ? INTERNET_DEFAULT_HTTPS_PORT
                                                                : INTERNET_DEFAULT_HTTP_PORT);
  return true;
}

// Reads GetLastError() first, so it must be called right after the failing WinHTTP call.
OwnReply failed(const char* step) {
  OwnReply r;
  r.error = GetLastError();
  r.failed_step = step;
  return r;
}

}  // namespace

std::string header(HINTERNET request, DWORD query, const wchar_t* name) {
  DWORD size = 0;
  // This first query asks only for the size. A present header makes it fail with
  // ERROR_INSUFFICIENT_BUFFER and report the length in bytes; any other error, or a size of 0,
  // means the header is absent.
  WinHttpQueryHeaders(request, query, name, WINHTTP_NO_OUTPUT_BUFFER, &size,
                      WINHTTP_NO_HEADER_INDEX);
  if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || size == 0) return {};
  // Converts the byte count into wide characters, plus one for the terminator.
  std::wstring text(size / sizeof(wchar_t) + 1, L'\0');
  if (!WinHttpQueryHeaders(request, query, name, text.data(), &size, WINHTTP_NO_HEADER_INDEX))
    return {};
  return narrow(text.c_str());
}

OwnHandles::~OwnHandles() {
  if (request) WinHttpCloseHandle(request);
  if (connection) WinHttpCloseHandle(connection);
  if (session) WinHttpCloseHandle(session);
}

OwnReply reply_as_sent(const std::string& url, const wchar_t* method,
                      bool accept_any_certificate, OwnHandles& h) {
  UrlParts parts;
  if (!split_url(url, parts)) {
    // Sets the error itself, so that failed() records a WinHTTP code for a URL that could not be
    // split.
    SetLastError(ERROR_WINHTTP_INVALID_URL);
    return failed("read the URL");
  }
  const std::wstring host = widen(parts.host), object = widen(parts.object);
  const bool secure = parts.secure;

  h.session = WinHttpOpen(L"Kestrune-doctor", WINHTTP_ACCESS_TYPE_DEFAULT_PROXY,
                          WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0);
  if (!h.session) return failed("open");
  // The DLL's TLS versions and time-outs, so that a server that never
  // answers ends this exchange when it ends the DLL's, under Wine too.
  const PlatformOps& ops = production_platform();
  set_session_options(ops, h.session);
  h.connection = WinHttpConnect(h.session, host.c_str(), parts.port, 0);
  if (!h.connection) return failed("connect");
  h.request = WinHttpOpenRequest(h.connection, method, object.c_str(), nullptr,
                                 WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                                 secure ? WINHTTP_FLAG_SECURE : 0);
  if (!h.request) return failed("open request");
  ops.http_set_head_timeout(h.request, HEAD_TIMEOUT_MS);
  // With redirects disabled, each hop's own status and Location come back instead of the final
  // hop's.
  DWORD no_redirects = WINHTTP_DISABLE_REDIRECTS;
  WinHttpSetOption(h.request, WINHTTP_OPTION_DISABLE_FEATURE, &no_redirects,
                   sizeof no_redirects);
  if (secure && accept_any_certificate) {
    DWORD ignore = SECURITY_FLAG_IGNORE_UNKNOWN_CA | SECURITY_FLAG_IGNORE_CERT_DATE_INVALID |
                   SECURITY_FLAG_IGNORE_CERT_CN_INVALID | SECURITY_FLAG_IGNORE_CERT_WRONG_USAGE;
    WinHttpSetOption(h.request, WINHTTP_OPTION_SECURITY_FLAGS, &ignore, sizeof ignore);
  }
  // As the DLL: no client certificate offered, and once more when Windows
  // asks for one all the same.
  if (secure) ops.http_set_no_client_cert(h.request);
  // Runs at most twice. The second pass happens only when the first send or receive failed with
  // ERROR_WINHTTP_CLIENT_AUTH_CERT_NEEDED; any other failure, or any failure on the second pass,
  // returns naming the step that failed.
  for (bool again = false;; again = true) {
    const bool sent = WinHttpSendRequest(h.request, WINHTTP_NO_ADDITIONAL_HEADERS, 0,
                                         WINHTTP_NO_REQUEST_DATA, 0, 0, 0) != FALSE;
    if (sent && WinHttpReceiveResponse(h.request, nullptr)) break;
    if (again || GetLastError() != ERROR_WINHTTP_CLIENT_AUTH_CERT_NEEDED)
      return failed(sent ? "receive" : "send");
    ops.http_set_no_client_cert(h.request);
  }
  OwnReply r;
  DWORD status = 0, size = sizeof status;
  // The status is queried as a number; if this query fails, the status stays 0.
  WinHttpQueryHeaders(h.request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                      WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX);
  r.status = status;
  r.status_text = header(h.request, WINHTTP_QUERY_STATUS_TEXT);
  // Empty when the reply carries no Location, which the walk reads as the end of the redirects.
  r.location = header(h.request, WINHTTP_QUERY_LOCATION);
  return r;
}

}  // namespace kestrune::probe
