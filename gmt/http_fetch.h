// One HTTP POST with an empty body, over the platform seam; collects the
// whole response body.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string_view>

#include "gmt/buffer.h"
#include "gmt/platform.h"
#include "gmt/service_host.h"

namespace kestrune {

using FetchResult = int32_t;
inline constexpr FetchResult FETCH_OK = 0;               // body holds what could be read
inline constexpr FetchResult FETCH_OPEN_FAILED = 1;      // session, connection or request
inline constexpr FetchResult FETCH_EXCHANGE_FAILED = 2;  // send or receive
// The response began, then reading its body failed: the connection was reset
// or the body ended before its announced length. What was read is no answer.
inline constexpr FetchResult FETCH_BODY_FAILED = 3;

inline constexpr char USER_AGENT[] =
    "Mozilla/4.0 (compatible; MSIE 6.0; Windows NT 5.1; Q312461)";

inline constexpr std::size_t NO_LIMIT = std::numeric_limits<std::size_t>::max();

// The TLS versions asked for on every session, as WinHTTP's
// WINHTTP_FLAG_SECURE_PROTOCOL_* flags: 1.2 and 1.3; where the system
// refuses that, 1.2 alone; where it refuses both, its own defaults. Nothing
// older is ever asked for. On every session, plain HTTP too, since WinHTTP
// may follow a redirect to HTTPS.
inline constexpr uint32_t TLS_1_2 = 0x0800;
inline constexpr uint32_t TLS_1_3 = 0x2000;

// The time-outs of every exchange, in ms: Windows' documented WinHTTP
// defaults, set so that Wine keeps them too. 0 sets no limit of WinHTTP's
// own on resolving the name: the system resolver's apply.
inline constexpr int32_t RESOLVE_TIMEOUT_MS = 0;
inline constexpr int32_t CONNECT_TIMEOUT_MS = 60'000;
inline constexpr int32_t SEND_TIMEOUT_MS = 30'000;
inline constexpr int32_t RECEIVE_TIMEOUT_MS = 30'000;
// The longest wait for the response's head. Windows ends a wait on a server
// that accepts and never answers when one read of the head takes longer
// than the receive time-out, 30 s. Wine 8 applies no receive time-out there,
// only this one, which it leaves unlimited: such a server held a caller for
// as long as it kept the connection (147 s of a server's 150). Set to the
// receive time-out, it ends that wait under Wine where Windows does; on
// Windows it only shortens, from 90 s, the wait for a head that trickles in
// over more than 30 s.
inline constexpr uint32_t HEAD_TIMEOUT_MS = 30'000;

// ERROR_WINHTTP_CLIENT_AUTH_CERT_NEEDED: the server asked for a client
// certificate and Windows' WinHTTP would not go on without an answer. Every
// request says beforehand that it offers none, and says it again and sends
// once more when this comes anyway, as Microsoft's "SSL in WinHTTP" does. A
// server that only asks (nginx's ssl_verify_client optional, HAProxy's
// verify optional, IIS accepting client certificates) then answers; one
// that demands a certificate still fails the handshake. Wine 8 goes on
// without one and never reports this.
inline constexpr uint32_t CLIENT_CERT_NEEDED = 12044;

// A Date source's waits: each of WinHTTP's (connect, send, receive, the
// head) at most this long, so that a site that does not answer costs a call
// this much at most; a body source keeps the defaults above. Name lookups
// keep the resolver's own limits.
inline constexpr uint32_t DATE_WAIT_MS = 8'000;

// Sets on a new session the TLS versions and the time-outs above, as every
// exchange wants them; `wait_ms`, when not 0, shortens the connect, send and
// receive time-outs to it. A refusal stops nothing: the system's defaults
// then apply. Inline, so that the DLL, its one caller, keeps no second copy.
inline void set_session_options(const PlatformOps& ops, HttpHandle session,
                                uint32_t wait_ms = 0) noexcept {
  if (!ops.http_set_secure_protocols(session, TLS_1_2 | TLS_1_3))
    ops.http_set_secure_protocols(session, TLS_1_2);
  const auto at_most = [wait_ms](int32_t ms) {
    return wait_ms != 0 && wait_ms < static_cast<uint32_t>(ms) ? static_cast<int32_t>(wait_ms)
                                                               : ms;
  };
  ops.http_set_timeouts(session, RESOLVE_TIMEOUT_MS, at_most(CONNECT_TIMEOUT_MS),
                        at_most(SEND_TIMEOUT_MS), at_most(RECEIVE_TIMEOUT_MS));
}

// What a Date source's response says of the time, as the platform gave it:
// read into a time by date_gmt_time (gmt_offset.h).
struct DateHeaders {
  DateQuery date = DateQuery::ABSENT;
  CivilTime civil;
  HeaderText age;
  FinalUrl final_url;  // where the request ended, redirects followed
};

// The request headers of a Date source, for the caches that heed them (an
// HTTP/1.0 cache reads only Pragma). Many do not: the query that differs on
// every request (date_request_path, gmt_offset.h) is what gets past those.
inline constexpr char16_t DATE_REQUEST_HEADERS[] =
    u"Cache-Control: no-cache\r\nPragma: no-cache\r\n";

// POSTs to url: http(s)://host:port/path. A Date source's URL (url.date) is
// asked with HEAD and DATE_REQUEST_HEADERS instead: its response has no body
// to read, whatever Content-Length it announces, so none is read and none
// can be cut short; on FETCH_OK *date (when given) holds its Date, Age and
// final URL, and body is left as passed. Reports whether the exchange took
// place, not what the server thought of it: an error page is FETCH_OK with
// the page in body. On FETCH_OK, body is replaced by the response body, at
// most `limit` bytes of it: reading stops there. On FETCH_BODY_FAILED (the
// body failed, or ended short of its Content-Length below the limit) it
// holds the bytes read before that. On both, *status (when given) holds the
// final status code. On 1 or 2 body and *status are left as passed; a
// response whose status cannot be had is 2, and so is a failed TLS
// handshake or certificate check: WinHTTP checks every certificate, and
// nothing here asks it not to. A URL with no host is 1, with nothing opened.
// `wait_ms`, when not 0, bounds each of WinHTTP's waits (set_session_options
// and the head's). On 1 or 2, *error (when given) holds the platform's error
// code of the step that failed (0 when it gave none). Never throws.
FetchResult http_post(const ServiceUrl& url, ByteBuffer& body, std::size_t limit = NO_LIMIT,
                      uint32_t* status = nullptr, DateHeaders* date = nullptr,
                      uint32_t wait_ms = 0, uint32_t* error = nullptr) noexcept;

// Reads one Content-Length field value: decimal digits only, optional
// spaces or tabs around them, no overflow of 64 bits. A list of equal values
// ("10, 10", as a proxy joins repeated fields) is that value. False for
// anything else, which is no usable length: see the head query of the build's
// platform table for what that means for the body.
bool parse_content_length(std::u16string_view text, uint64_t& length) noexcept;

}  // namespace kestrune
