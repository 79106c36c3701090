// The Windows DLL's table: WinHTTP, called exactly as the fetch needs it, and
// the system clock.
#include <windows.h>
#include <winhttp.h>

#include "gmt/heap.h"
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

bool win_send_request_headers(HttpHandle request, const char16_t* headers) {
  return WinHttpSendRequest(request, wide(headers), static_cast<DWORD>(-1L),
                            WINHTTP_NO_REQUEST_DATA, 0, 0, 0) != FALSE;
}

// Whether the response has a second field of this header: asked by index 1
// with no buffer, a present one fails for want of room.
bool has_second(HINTERNET request, DWORD query) {
  DWORD size = 0, index = 1;
  WinHttpQueryHeaders(request, query, WINHTTP_HEADER_NAME_BY_INDEX,
                      WINHTTP_NO_OUTPUT_BUFFER, &size, &index);
  return GetLastError() == ERROR_INSUFFICIENT_BUFFER;
}

// 0 Sunday to 6 Saturday, for a Gregorian date with month 1-12 (Sakamoto's
// method: year >= 1, so every term stays positive in 32 bits).
WORD day_of_week(WORD year, WORD month, WORD day) {
  static constexpr uint8_t SHIFT[] = {0, 3, 2, 5, 0, 3, 5, 1, 4, 6, 2, 4};
  const uint32_t y = year - (month < 3);
  return static_cast<WORD>((y + y / 4 - y / 100 + y / 400 + SHIFT[month - 1] + day) % 7);
}

DateQuery win_query_date(HttpHandle request, CivilTime* date) {
  const auto r = static_cast<HINTERNET>(request);
  if (!has_header(r, WINHTTP_QUERY_DATE)) return DateQuery::ABSENT;
  // Two Date fields may name two times: neither is the answer.
  if (has_second(r, WINHTTP_QUERY_DATE)) return DateQuery::UNREADABLE;
  // Room for an HTTP date and then some; a longer value is none.
  wchar_t raw[64];
  DWORD raw_size = sizeof raw;
  SYSTEMTIME t{};
  DWORD size = sizeof t;
  if (!WinHttpQueryHeaders(r, WINHTTP_QUERY_DATE, WINHTTP_HEADER_NAME_BY_INDEX, raw, &raw_size,
                           WINHTTP_NO_HEADER_INDEX) ||
      !WinHttpQueryHeaders(r, WINHTTP_QUERY_DATE | WINHTTP_QUERY_FLAG_SYSTEMTIME,
                           WINHTTP_HEADER_NAME_BY_INDEX, &t, &size, WINHTTP_NO_HEADER_INDEX))
    return DateQuery::UNREADABLE;
  // WinHTTP's parser makes a time of almost any text: under Wine 8 "yesterday
  // at noon" read as this machine's clock, which would pass the machine's
  // clock off as the site's. So the Date must be exactly what WinHTTP writes
  // for the time it read: the IMF-fixdate form every HTTP server must send
  // ("Sun, 06 Nov 1994 08:49:37 GMT"). WinHTTP's writer, not a parser of ours.
  // The writer names the day of week from wDayOfWeek, which the parser is
  // not documented to fill: it is set from the date itself, so a Date whose
  // day of week is wrong is no Date either.
  if (t.wMonth < 1 || t.wMonth > 12) return DateQuery::UNREADABLE;
  t.wDayOfWeek = day_of_week(t.wYear, t.wMonth, t.wDay);
  wchar_t again[WINHTTP_TIME_FORMAT_BUFSIZE / sizeof(wchar_t)];
  if (!WinHttpTimeFromSystemTime(&t, again)) return DateQuery::UNREADABLE;
  const DWORD length = raw_size / sizeof(wchar_t);
  for (DWORD i = 0; i <= length; ++i) {
    const wchar_t c = i < length ? raw[i] : L'\0';
    if (c != again[i]) return DateQuery::UNREADABLE;
    if (c == L'\0') break;
  }
  // Whatever WinHTTP made of the text, the caller checks every field.
  *date = {t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute, t.wSecond};
  return DateQuery::READ;
}

void win_query_age(HttpHandle request, HeaderText* age) {
  const auto r = static_cast<HINTERNET>(request);
  *age = HeaderText{};
  if (!has_header(r, WINHTTP_QUERY_AGE)) return;
  age->fields = has_second(r, WINHTTP_QUERY_AGE) ? 2 : 1;
  DWORD size = sizeof age->text;
  if (WinHttpQueryHeaders(r, WINHTTP_QUERY_AGE, WINHTTP_HEADER_NAME_BY_INDEX, age->text,
                          &size, WINHTTP_NO_HEADER_INDEX))
    age->length = size / sizeof(char16_t);
  else
    age->whole = false;
}

// Asked into the record's own room first; a longer URL into room from the
// library's heap, of which the first units are kept.
void win_query_final_url(HttpHandle request, FinalUrl* url) {
  DWORD size = sizeof url->text;
  if (WinHttpQueryOption(request, WINHTTP_OPTION_URL, url->text, &size)) {
    url->known = true;
    url->length = size / sizeof(char16_t);
    return;
  }
  if (GetLastError() != ERROR_INSUFFICIENT_BUFFER) {
    size = sizeof url->text;
    if (WinHttpQueryHeaders(request, WINHTTP_QUERY_HOST | WINHTTP_QUERY_FLAG_REQUEST_HEADERS,
                            WINHTTP_HEADER_NAME_BY_INDEX, url->text, &size,
                            WINHTTP_NO_HEADER_INDEX)) {
      url->known = url->host_only = true;
      url->length = size / sizeof(char16_t);
    }
    return;
  }
  if (size <= sizeof url->text) return;
  void* room = heap().allocate(size);
  if (!room) return;
  if (WinHttpQueryOption(request, WINHTTP_OPTION_URL, room, &size)) {
    url->known = true;
    url->whole = false;
    url->length = FINAL_URL_CAPACITY;
    const auto* text = static_cast<const char16_t*>(room);
    for (uint32_t i = 0; i < FINAL_URL_CAPACITY; ++i) url->text[i] = text[i];
  }
  heap().release(room);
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
    win_send_request_headers, win_query_date, win_query_age,
    win_query_data_available, win_read_data,
    win_close_handle, utc_seconds,
    tick_count,
    win_set_no_client_cert, win_last_error,
    win_query_final_url,
};

}  // namespace

const PlatformOps& production_platform() { return WINHTTP_OPS; }

}  // namespace kestrune
