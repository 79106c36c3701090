// One HTTP POST with an empty body, over the platform seam; collects the
// whole response body.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string_view>

#include "gmt/buffer.h"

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

// POSTs to http://host/path. Reports whether the exchange took place, not
// what the server thought of it: an error page is FETCH_OK with the page in
// body. On FETCH_OK, body is replaced by the response body, at most `limit`
// bytes of it: reading stops there. On FETCH_BODY_FAILED (the body failed, or
// ended short of its Content-Length below the limit) it holds the bytes read
// before that. On both, *status (when given) holds the final status code. On
// 1 or 2 body and *status are left as passed; a response whose status cannot
// be had is 2. Never throws.
FetchResult http_post(std::string_view host, std::string_view path,
                      ByteBuffer& body, std::size_t limit = NO_LIMIT,
                      uint32_t* status = nullptr) noexcept;

// Reads one Content-Length field value: decimal digits only, optional
// spaces or tabs around them, no overflow of 64 bits. A list of equal values
// ("10, 10", as a proxy joins repeated fields) is that value. False for
// anything else, which is no usable length: see the head query of the build's
// platform table for what that means for the body.
bool parse_content_length(std::u16string_view text, uint64_t& length) noexcept;

}  // namespace kestrune
