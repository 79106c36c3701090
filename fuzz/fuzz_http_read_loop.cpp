// http_post's result codes, read loop and handle discipline, over a platform
// table whose failures, chunk sizes and bytes come from the fuzz input.
//
// Input: [fail][limit][head] then records [kind][length][bytes...]. fail % 8
// picks an opening or exchange operation that fails (5: the head query; 6 and
// 7: none). head: bits 0-1 the status (200, 201, 404, 503), bit 2 whether a
// Content-Length is sent, bits 3-7 that length less the body's true length,
// plus 16. Each record is
// one piece of body the platform reports available; kind % 4: 0 whole, 1 the
// availability query fails, 2 the read fails (either is a connection reset),
// 3 reads deliver at most half.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "gmt/http_fetch.h"
#include "gmt/platform.h"

namespace {

struct Piece {
  uint8_t kind;
  std::string bytes;
};

struct Script {
  int fail = 6;
  kestrune::ResponseHead head;
  std::vector<Piece> pieces;
  size_t piece = 0, offset = 0;
  // handles: 1 session, 2 connection, 3 request
  bool open[4] = {};
  std::vector<int> closes;
  std::string stream;  // what a reader that stops at the first failure gets
  bool ended = false;
} s;

int handle_of(kestrune::HttpHandle h) {
  return static_cast<int>(reinterpret_cast<uintptr_t>(h));
}
kestrune::HttpHandle make(int n) {
  s.open[n] = true;
  return reinterpret_cast<kestrune::HttpHandle>(static_cast<uintptr_t>(n));
}

kestrune::HttpHandle op_open(const char16_t*) { return s.fail == 0 ? nullptr : make(1); }
// The settings are asked for and may be refused; the fetch goes on either way.
bool op_protocols(kestrune::HttpHandle h, uint32_t) {
  if (handle_of(h) != 1 || !s.open[1]) std::abort();
  return true;
}
bool op_timeouts(kestrune::HttpHandle h, int32_t, int32_t, int32_t, int32_t) {
  if (handle_of(h) != 1 || !s.open[1]) std::abort();
  return true;
}
kestrune::HttpHandle op_connect(kestrune::HttpHandle h, const char16_t*, uint16_t) {
  if (handle_of(h) != 1 || !s.open[1]) std::abort();
  return s.fail == 1 ? nullptr : make(2);
}
kestrune::HttpHandle op_request(kestrune::HttpHandle h, const char16_t*, const char16_t*,
                                bool) {
  if (handle_of(h) != 2 || !s.open[2]) std::abort();
  return s.fail == 2 ? nullptr : make(3);
}
bool op_head_timeout(kestrune::HttpHandle h, uint32_t) {
  if (handle_of(h) != 3 || !s.open[3]) std::abort();
  return false;
}
bool op_send(kestrune::HttpHandle h) {
  if (handle_of(h) != 3 || !s.open[3]) std::abort();
  return s.fail != 3;
}
bool op_receive(kestrune::HttpHandle h) {
  if (handle_of(h) != 3) std::abort();
  return s.fail != 4;
}
bool op_head(kestrune::HttpHandle h, kestrune::ResponseHead* head) {
  if (handle_of(h) != 3) std::abort();
  if (s.fail == 5) return false;
  *head = s.head;
  return true;
}
bool op_query(kestrune::HttpHandle h, uint32_t* available) {
  if (handle_of(h) != 3) std::abort();
  if (s.piece >= s.pieces.size()) return *available = 0, true;
  const Piece& p = s.pieces[s.piece];
  if (p.kind == 1) return false;
  *available = static_cast<uint32_t>(p.bytes.size() - s.offset);
  return true;
}
bool op_read(kestrune::HttpHandle h, void* buffer, uint32_t size, uint32_t* read) {
  if (handle_of(h) != 3) std::abort();
  *read = 0;
  if (s.piece >= s.pieces.size()) return true;
  const Piece& p = s.pieces[s.piece];
  if (p.kind == 2) return false;
  size_t left = p.bytes.size() - s.offset;
  size_t n = size < left ? size : left;
  if (p.kind == 3 && n > 1) n /= 2;
  std::memcpy(buffer, p.bytes.data() + s.offset, n);
  s.offset += n;
  if (s.offset == p.bytes.size()) s.piece++, s.offset = 0;
  *read = static_cast<uint32_t>(n);
  return true;
}
bool op_close(kestrune::HttpHandle h) {
  const int n = handle_of(h);
  if (n < 1 || n > 3 || !s.open[n]) std::abort();  // unopened or twice
  s.open[n] = false;
  s.closes.push_back(n);
  return true;
}
int64_t op_clock() { return 0; }
uint64_t op_ticks() { return 0; }
bool op_no_client_cert(kestrune::HttpHandle h) {
  if (handle_of(h) != 3 || !s.open[3]) std::abort();
  return true;
}
uint32_t op_last_error() { return 0; }

// By name: the table grows, and an operation this target does not script
// (a Date source's) must stay null rather than take another's place.
const kestrune::PlatformOps OPS = {.http_open = op_open,
                                   .http_set_secure_protocols = op_protocols,
                                   .http_set_timeouts = op_timeouts,
                                   .http_connect = op_connect,
                                   .http_open_request = op_request,
                                   .http_set_head_timeout = op_head_timeout,
                                   .http_send_request = op_send,
                                   .http_receive_response = op_receive,
                                   .http_query_head = op_head,
                                   .http_send_request_headers = nullptr,
                                   .http_query_date = nullptr,
                                   .http_query_age = nullptr,
                                   .http_query_data_available = op_query,
                                   .http_read_data = op_read,
                                   .http_close_handle = op_close,
                                   .clock_now = op_clock,
                                   .ticks_ms = op_ticks,
                                   .http_set_no_client_cert = op_no_client_cert,
                                   .http_last_error = op_last_error};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  s = Script{};
  if (size < 3) return 0;
  s.fail = data[0] % 8;
  const size_t limit = data[1] == 0 ? kestrune::NO_LIMIT : data[1] * 3u;
  static constexpr uint32_t STATUSES[] = {200, 201, 404, 503};
  s.head.status = STATUSES[data[2] & 3];
  s.head.has_length = (data[2] & 4) != 0;
  const int length_delta = (data[2] >> 3) - 16;
  for (size_t at = 3; at + 2 <= size;) {
    Piece p{static_cast<uint8_t>(data[at] % 4), {}};
    size_t len = data[at + 1];
    at += 2;
    if (len > size - at) len = size - at;
    p.bytes.assign(reinterpret_cast<const char*>(data + at), len);
    at += len;
    if (p.bytes.empty()) break;  // reported as 0: the end of the body
    s.pieces.push_back(std::move(p));
  }
  // What a correct reader collects: every piece until one whose query or
  // read fails, which fails the exchange unless the limit was reached first;
  // so does a body that ends short of its Content-Length below the limit.
  std::string expect;
  bool cut = false;
  for (const Piece& p : s.pieces) {
    if (p.kind == 1 || p.kind == 2) {
      cut = true;
      break;
    }
    expect += p.bytes;
  }
  const int64_t length = static_cast<int64_t>(expect.size()) + length_delta;
  s.head.content_length = length < 0 ? 0 : static_cast<uint64_t>(length);
  if (s.head.has_length && expect.size() < s.head.content_length) cut = true;
  if (expect.size() >= limit) {
    expect.resize(limit);
    cut = false;
  }

  kestrune::set_platform(&OPS);
  kestrune::ByteBuffer body;
  if (!body.assign("untouched")) std::abort();
  uint32_t status = 7;
  const kestrune::FetchResult r =
      kestrune::http_post({false, 80, "example.invalid", "/p"}, body, limit, &status);
  kestrune::set_platform(nullptr);

  const int want = s.fail <= 2 ? kestrune::FETCH_OPEN_FAILED
                 : s.fail <= 5 ? kestrune::FETCH_EXCHANGE_FAILED
                 : cut         ? kestrune::FETCH_BODY_FAILED
                               : kestrune::FETCH_OK;
  if (r != want) std::abort();
  const bool read = r == kestrune::FETCH_OK || r == kestrune::FETCH_BODY_FAILED;
  if (!read && body.view() != "untouched") std::abort();
  if (status != (read ? s.head.status : 7u)) std::abort();
  if (read && body.view() != expect) std::abort();
  for (bool still_open : s.open)
    if (still_open) std::abort();
  // Request, then connection, then session: each handle that was opened.
  for (size_t i = 1; i < s.closes.size(); ++i)
    if (s.closes[i] > s.closes[i - 1]) std::abort();
  return 0;
}
