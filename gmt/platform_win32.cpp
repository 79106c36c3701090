// The Windows DLL's table: WinHTTP, called exactly as the fetch needs it, and
// the system clock.
#include <windows.h>
#include <winhttp.h>

#include "gmt/http_fetch.h"
#include "gmt/platform.h"

static_assert(ERROR_WINHTTP_CLIENT_AUTH_CERT_NEEDED == kestrune::CLIENT_CERT_NEEDED);

namespace kestrune {
namespace {

static_assert(sizeof(wchar_t) == sizeof(char16_t));

LPCWSTR wide(const char16_t* text) { return reinterpret_cast<LPCWSTR>(text); }

HttpHandle win_open(const char16_t* agent) {
  // The machine's static WinHTTP proxy setting, no discovery; flags 0 keeps
  // every later call synchronous.
  return WinHttpOpen(wide(agent), WINHTTP_ACCESS_TYPE_DEFAULT_PROXY,
                     WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0);
}

bool win_set_secure_protocols(HttpHandle session, uint32_t flags) {
  DWORD value = flags;
  return WinHttpSetOption(session, WINHTTP_OPTION_SECURE_PROTOCOLS, &value,
                          sizeof value) != FALSE;
}

bool win_set_timeouts(HttpHandle session, int32_t resolve_ms, int32_t connect_ms,
                      int32_t send_ms, int32_t receive_ms) {
  return WinHttpSetTimeouts(session, resolve_ms, connect_ms, send_ms, receive_ms) != FALSE;
}

HttpHandle win_connect(HttpHandle session, const char16_t* host, uint16_t port) {
  return WinHttpConnect(session, wide(host), port, 0);
}

HttpHandle win_open_request(HttpHandle connection, const char16_t* verb,
                            const char16_t* path, bool secure) {
  // A null list of media types: the request carries no Accept header. The
  // secure flag is the only one: certificates are always checked.
  return WinHttpOpenRequest(connection, wide(verb), wide(path), nullptr,
                            WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                            secure ? WINHTTP_FLAG_SECURE : 0);
}

bool win_set_head_timeout(HttpHandle request, uint32_t ms) {
  DWORD value = ms;
  return WinHttpSetOption(request, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &value,
                          sizeof value) != FALSE;
}

bool win_set_no_client_cert(HttpHandle request) {
  return WinHttpSetOption(request, WINHTTP_OPTION_CLIENT_CERT_CONTEXT,
                          WINHTTP_NO_CLIENT_CERT_CONTEXT, 0) != FALSE;
}

uint32_t win_last_error() { return GetLastError(); }

bool win_send_request(HttpHandle request) {
  return WinHttpSendRequest(request, WINHTTP_NO_ADDITIONAL_HEADERS, 0,
                            WINHTTP_NO_REQUEST_DATA, 0, 0, 0) != FALSE;
}

bool win_receive_response(HttpHandle request) {
  return WinHttpReceiveResponse(request, nullptr) != FALSE;
}

// Whether the response carries the header at all: asked with no buffer, a
// present header fails for want of room.
bool has_header(HINTERNET request, DWORD query) {
  DWORD size = 0;
  WinHttpQueryHeaders(request, query, WINHTTP_HEADER_NAME_BY_INDEX,
                      WINHTTP_NO_OUTPUT_BUFFER, &size, WINHTTP_NO_HEADER_INDEX);
  return GetLastError() == ERROR_INSUFFICIENT_BUFFER;
}

// Every Content-Length field of the response, which must agree. A value we
// cannot read, or two that disagree, is no usable length: the body is then
// taken as WinHTTP framed it, as with no Content-Length at all. The length
// is only our check on WinHTTP's framing; one that says nothing certain can
// prove no body short, and refusing the answer for it would turn a sloppy
// but whole reply into a failure. A reset still fails the read, and a body
// that holds no number still fails the query.
bool content_length(HINTERNET request, uint64_t& length) {
  bool seen = false;
  DWORD index = 0;
  for (;;) {
    // Far longer than any honest length; a longer value is unreadable.
    char16_t text[64];
    DWORD size = sizeof text;
    const DWORD asked = index;
    if (!WinHttpQueryHeaders(request, WINHTTP_QUERY_CONTENT_LENGTH,
                             WINHTTP_HEADER_NAME_BY_INDEX, text, &size,
                             &index))
      return seen && GetLastError() == ERROR_WINHTTP_HEADER_NOT_FOUND;
    uint64_t value = 0;
    if (!parse_content_length(
            std::u16string_view(text, size / sizeof(char16_t)), value))
      return false;
    if (seen && value != length) return false;
    seen = true;
    length = value;
    // Each success moves the index to the next field; guard against a
    // WinHTTP that does not.
    if (index <= asked) return true;
  }
}

bool win_query_head(HttpHandle request, ResponseHead* head) {
  const auto r = static_cast<HINTERNET>(request);
  DWORD status = 0, size = sizeof status;
  if (!WinHttpQueryHeaders(r, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                           WINHTTP_HEADER_NAME_BY_INDEX, &status, &size,
                           WINHTTP_NO_HEADER_INDEX))
    return false;
  head->status = status;
  // With a Transfer-Encoding the chunks frame the body, whatever a
  // Content-Length beside it says; WinHTTP checks that framing itself.
  uint64_t length = 0;
  head->has_length = !has_header(r, WINHTTP_QUERY_TRANSFER_ENCODING) &&
                     content_length(r, length);
  head->content_length = head->has_length ? length : 0;
  return true;
}

bool win_query_data_available(HttpHandle request, uint32_t* available) {
  DWORD count = 0;
  if (WinHttpQueryDataAvailable(request, &count)) {
    *available = count;
    return true;
  }
  *available = 0;
  // Wine fails the query of an empty chunked body with this error instead
  // of reporting 0 bytes. Nothing was lost: it is the body's clean end. A
  // reset connection or a short body fails with a WinHTTP error instead.
  return GetLastError() == ERROR_INSUFFICIENT_BUFFER;
}

bool win_read_data(HttpHandle request, void* buffer, uint32_t size,
                   uint32_t* read) {
  DWORD count = 0;
  const bool ok = WinHttpReadData(request, buffer, size, &count) != FALSE;
  *read = ok ? count : 0;
  return ok;
}

bool win_close_handle(HttpHandle handle) {
  return WinHttpCloseHandle(handle) != FALSE;
}

int64_t utc_seconds() {
  // 100-ns ticks since 1601-01-01 UTC; 1970 lies 11644473600 s later.
  constexpr int64_t TICKS_PER_SECOND = 10'000'000;
  constexpr int64_t EPOCH_1970 = 11'644'473'600LL * TICKS_PER_SECOND;
  FILETIME ft;
  GetSystemTimeAsFileTime(&ft);
  const int64_t ticks = static_cast<int64_t>(
      (static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime);
  const int64_t since = ticks - EPOCH_1970;
  // Floor division: the fraction is dropped toward the past, also before 1970.
  return since / TICKS_PER_SECOND - (since % TICKS_PER_SECOND < 0 ? 1 : 0);
}

// Does not wrap in practice (584 million years), unlike GetTickCount.
uint64_t tick_count() { return GetTickCount64(); }

constexpr PlatformOps WINHTTP_OPS = {
    win_open,         win_set_secure_protocols,
    win_set_timeouts, win_connect,
    win_open_request, win_set_head_timeout,
    win_send_request,
    win_receive_response, win_query_head,
    win_query_data_available, win_read_data,
    win_close_handle, utc_seconds,
    tick_count,
    win_set_no_client_cert, win_last_error,
};

}  // namespace

const PlatformOps& production_platform() { return WINHTTP_OPS; }

}  // namespace kestrune
