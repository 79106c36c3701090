// The GMT subsystem's one seam to the platform: WinHTTP's operations, the
// UTC clock and a tick count, as a table of plain function pointers. The build picks
// the production table (platform_win32.cpp over WinHTTP; natively a table with
// a real clock and no HTTP client). Tests swap in doubles with set_platform().
#pragma once

#include <cstdint>

namespace kestrune {

using HttpHandle = void*;

// What the status line and headers say about the response, asked once it began.
struct ResponseHead {
  uint32_t status = 0;          // the final status code (WinHTTP follows redirects itself)
  bool has_length = false;      // a Content-Length frames the body (absent when chunked)
  uint64_t content_length = 0;  // meaningful when has_length
};

// A Date source's answer (a HEAD request): the response's Date header as
// WinHTTP parsed it, and its Age header as raw text.
struct CivilTime {  // as SYSTEMTIME holds it, UTC; no day of week
  uint16_t year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
};
enum class DateQuery : uint8_t {
  READ,        // one Date field, parsed into the CivilTime
  ABSENT,      // no Date field
  UNREADABLE,  // WinHTTP could not parse it, it is not exactly the time
               // WinHTTP writes back for what it read (the IMF-fixdate
               // form), or there are several
};
// Where a request ended: WINHTTP_OPTION_URL once the response came, the
// URL of the last redirect WinHTTP followed (the URL asked when it followed
// none). The first units only when it is longer: scheme, host and port come
// first. Wine 8 has no WINHTTP_OPTION_URL (it fails with 87); the Host
// header of the request WinHTTP sent last, which it rewrites at each
// redirect, names the site there: host_only, its scheme the one asked
// (WinHTTP follows no redirect from HTTPS to plain HTTP).
inline constexpr uint32_t FINAL_URL_CAPACITY = 320;
struct FinalUrl {
  bool known = false;   // the platform told it
  bool host_only = false;  // text is "host[:port]", the request's Host
  bool whole = true;    // false when it was longer than text
  uint32_t length = 0;  // code units in text
  char16_t text[FINAL_URL_CAPACITY] = {};
};
struct HeaderText {
  uint32_t fields = 0;  // how many such fields: 0, 1, or 2 for two or more
  uint32_t length = 0;  // code units of the first field's value in text
  bool whole = true;    // false when the first value was longer than text
  char16_t text[24] = {};
};

struct PlatformOps {
  // WinHttpOpen(agent, default proxy, no proxy name, no bypass, flags 0).
  HttpHandle (*http_open)(const char16_t* agent);
  // WinHttpSetOption(session, WINHTTP_OPTION_SECURE_PROTOCOLS, flags): the
  // TLS versions the session may use. False when the system refuses them.
  bool (*http_set_secure_protocols)(HttpHandle session, uint32_t flags);
  // WinHttpSetTimeouts(session, resolve, connect, send, receive), in ms.
  bool (*http_set_timeouts)(HttpHandle session, int32_t resolve_ms, int32_t connect_ms,
                            int32_t send_ms, int32_t receive_ms);
  // WinHttpConnect(session, host, port, 0).
  HttpHandle (*http_connect)(HttpHandle session, const char16_t* host, uint16_t port);
  // WinHttpOpenRequest(connection, verb, path, default version, no referrer,
  // no accept types, flags WINHTTP_FLAG_SECURE when secure, else 0).
  HttpHandle (*http_open_request)(HttpHandle connection, const char16_t* verb,
                                  const char16_t* path, bool secure);
  // WinHttpSetOption(request, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, ms):
  // the longest wait for the response's head.
  bool (*http_set_head_timeout)(HttpHandle request, uint32_t ms);
  // WinHttpSendRequest(request, no headers, no data, 0, 0, 0).
  bool (*http_send_request)(HttpHandle request);
  // WinHttpReceiveResponse(request, nullptr).
  bool (*http_receive_response)(HttpHandle request);
  // WinHttpQueryHeaders: the status code, Transfer-Encoding and Content-Length.
  // False when not even the status can be had.
  bool (*http_query_head)(HttpHandle request, ResponseHead* head);
  // The Date source's three: WinHttpSendRequest(request, headers, -1, no
  // data, 0, 0, 0), headers as "Name: value\r\n" lines; WinHttpQueryHeaders
  // (WINHTTP_QUERY_DATE | WINHTTP_QUERY_FLAG_SYSTEMTIME), WinHTTP's own date
  // parser; WinHttpQueryHeaders(WINHTTP_QUERY_AGE) as raw text, every field.
  bool (*http_send_request_headers)(HttpHandle request, const char16_t* headers);
  DateQuery (*http_query_date)(HttpHandle request, CivilTime* date);
  void (*http_query_age)(HttpHandle request, HeaderText* age);
  // WinHttpQueryDataAvailable: bytes readable now, 0 at the end of the body.
  bool (*http_query_data_available)(HttpHandle request, uint32_t* available);
  // WinHttpReadData: reads up to size bytes, *read is 0 when it fails.
  bool (*http_read_data)(HttpHandle request, void* buffer, uint32_t size,
                         uint32_t* read);
  // WinHttpCloseHandle.
  bool (*http_close_handle)(HttpHandle handle);
  // The system clock as whole UTC seconds since 1970, fraction dropped.
  int64_t (*clock_now)();
  // Milliseconds on a clock that only moves forward (GetTickCount64 /
  // steady_clock): the measure of the lease. Moved here from cache_lock.
  uint64_t (*ticks_ms)();
  // WinHttpSetOption(request, WINHTTP_OPTION_CLIENT_CERT_CONTEXT,
  // WINHTTP_NO_CLIENT_CERT_CONTEXT, 0): the request offers no client
  // certificate, should the server ask for one.
  bool (*http_set_no_client_cert)(HttpHandle request);
  // GetLastError() right after an HTTP operation that failed.
  uint32_t (*http_last_error)();
  // WinHttpQueryOption(request, WINHTTP_OPTION_URL) after the response:
  // where the request ended; where that option is missing, WinHttpQueryHeaders
  // (WINHTTP_QUERY_HOST | WINHTTP_QUERY_FLAG_REQUEST_HEADERS). *url left
  // unknown when neither can be had.
  void (*http_query_final_url)(HttpHandle request, FinalUrl* url);
};

// The table in force.
const PlatformOps& platform();
// The build's own table.
const PlatformOps& production_platform();
// Replaces the table in force (tests only); nullptr restores the build's own.
void set_platform(const PlatformOps* ops);

}  // namespace kestrune
