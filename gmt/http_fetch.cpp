#include "gmt/http_fetch.h"

#include <array>

#include "gmt/heap.h"
#include "gmt/platform.h"

namespace kestrune {
namespace {

// The agent string as UTF-16, made at compile time from the one definition.
constexpr auto USER_AGENT_16 = [] {
  std::array<char16_t, sizeof(USER_AGENT)> wide{};
  // != rather than <: cppcheck reads "i <" to the cast's ">" as a template.
  for (std::size_t i = 0; i != wide.size(); ++i)
    wide[i] = static_cast<unsigned char>(USER_AGENT[i]);
  return wide;
}();

// One code unit per byte, of the byte's value, and a terminating zero. False
// when no memory can be had.
bool widen(std::string_view text, WideBuffer& wide) noexcept {
  if (!wide.reserve(text.size() + 1)) return false;
  for (const char c : text) wide.push_back(static_cast<unsigned char>(c));
  return wide.push_back(u'\0');
}

// A chunk buffer from the heap seam, released on the way out.
class Chunk {
 public:
  explicit Chunk(std::size_t size) noexcept
      : bytes_(static_cast<char*>(heap().allocate(size))) {}
  ~Chunk() { heap().release(bytes_); }
  Chunk(const Chunk&) = delete;
  Chunk& operator=(const Chunk&) = delete;
  char* get() const noexcept { return bytes_; }

 private:
  char* bytes_;
};

// The handles of one exchange. Closing them on the way out of every path, in
// the order request, connection, session, is this object's one job.
class Handles {
 public:
  explicit Handles(const PlatformOps& ops) : ops_(ops) {}
  Handles(const Handles&) = delete;
  Handles& operator=(const Handles&) = delete;
  ~Handles() {
    if (request) ops_.http_close_handle(request);
    if (connection) ops_.http_close_handle(connection);
    if (session) ops_.http_close_handle(session);
  }

  HttpHandle session = nullptr;
  HttpHandle connection = nullptr;
  HttpHandle request = nullptr;

 private:
  const PlatformOps& ops_;
};

// Appends the response body to `body` chunk by chunk, each of the size the
// platform reports available, until the body ends, no chunk buffer can be
// had, `body` cannot grow, or `limit` bytes are held; what was read stays.
// False when the platform failed a query or a read on the way: a reset
// connection. The bytes before such a failure may be a number cut short,
// never the answer.
bool read_body(const PlatformOps& ops, HttpHandle request, ByteBuffer& body,
               std::size_t limit) noexcept {
  while (body.size() < limit) {
    uint32_t available = 0;
    if (!ops.http_query_data_available(request, &available)) return false;
    if (available == 0) return true;
    const std::size_t room = limit - body.size();
    const uint32_t want =
        available <= room ? available : static_cast<uint32_t>(room);
    const Chunk chunk(want);
    if (!chunk.get()) return true;
    uint32_t read = 0;
    if (!ops.http_read_data(request, chunk.get(), want, &read)) return false;
    if (read == 0) return true;
    // Never trust a count beyond the buffer: bytes past it are not ours.
    if (read > want) read = want;
    // By count: zero bytes are data. A body that cannot grow ends here.
    if (!body.append(chunk.get(), read)) return true;
  }
  return true;
}

}  // namespace

bool parse_content_length(std::u16string_view text, uint64_t& length) noexcept {
  // Indices only: the DLL links no C++ runtime, and substr() may throw.
  const auto blank = [&](std::size_t i) {
    return text[i] == u' ' || text[i] == u'\t';
  };
  bool seen = false;
  uint64_t first = 0;
  std::size_t at = 0;
  const std::size_t n = text.size();
  for (;;) {
    std::size_t end = at;
    while (end < n && text[end] != u',') ++end;
    std::size_t from = at, to = end;
    while (from < to && blank(from)) ++from;
    while (to > from && blank(to - 1)) --to;
    if (from == to) return false;
    uint64_t value = 0;
    for (std::size_t i = from; i < to; ++i) {
      const char16_t c = text[i];
      if (c < u'0' || c > u'9') return false;
      const uint64_t digit = c - u'0';
      if (value > (UINT64_MAX - digit) / 10) return false;
      value = value * 10 + digit;
    }
    if (seen && value != first) return false;
    seen = true;
    first = value;
    if (end == n) break;
    at = end + 1;
  }
  length = first;
  return true;
}

FetchResult http_post(const ServiceUrl& url, ByteBuffer& body, std::size_t limit,
                      uint32_t* status, DateHeaders* date, uint32_t wait_ms,
                      uint32_t* error) noexcept {
  if (url.host.empty()) return FETCH_OPEN_FAILED;
  const PlatformOps& ops = platform();
  // Read right after the step that failed: closing the handles may change it.
  const auto failed = [&](FetchResult result) {
    if (error) *error = ops.http_last_error();
    return result;
  };
  // Declared before the handles, so they outlive every handle they were
  // given: WinHTTP does not document that it copies them.
  WideBuffer host_16, path_16;
  Handles h(ops);

  h.session = ops.http_open(USER_AGENT_16.data());
  if (!h.session) return failed(FETCH_OPEN_FAILED);
  set_session_options(ops, h.session, wait_ms);

  // No memory for the names: the connection cannot be opened.
  if (!widen(url.host, host_16) || !widen(url.path, path_16)) {
    if (error) *error = 0;
    return FETCH_OPEN_FAILED;
  }

  // The port always as its number, the scheme's own too: given 0, Wine's
  // WinHTTP asks a proxy for a tunnel to "host:0", which squid refuses (400).
  // Host stays as servers expect it: Windows documents that WinHTTP leaves
  // the scheme's own port out of Host, and Wine 8, as its tests show, writes
  // "Host: host" for 443 and 80 alike and "CONNECT host:443". Only the
  // absolute URL a plain-HTTP proxy gets carries ":80" under Wine, which
  // names the same resource.
  h.connection = ops.http_connect(h.session, host_16.data(), url.port);
  if (!h.connection) return failed(FETCH_OPEN_FAILED);
  h.request =
      ops.http_open_request(h.connection, url.date ? u"HEAD" : u"POST", path_16.data(), url.secure);
  if (!h.request) return failed(FETCH_OPEN_FAILED);
  ops.http_set_head_timeout(h.request,
                            wait_ms != 0 && wait_ms < HEAD_TIMEOUT_MS ? wait_ms : HEAD_TIMEOUT_MS);

  // Resolving and connecting happen here, so their failures are exchange
  // failures, not open failures. An HTTPS request offers no client
  // certificate; Wine refuses the option on a plain one (12019), and a
  // refusal stops nothing. Windows may still ask, at the send or, when the
  // server asks only once the request is in, at the receive (a plain
  // request too, redirected to HTTPS): then the request says so again and
  // goes once more.
  if (url.secure) ops.http_set_no_client_cert(h.request);
  for (bool again = false;; again = true) {
    const bool sent = url.date ? ops.http_send_request_headers(h.request, DATE_REQUEST_HEADERS)
                               : ops.http_send_request(h.request);
    if (sent && ops.http_receive_response(h.request)) break;
    const uint32_t why = ops.http_last_error();
    if (again || why != CLIENT_CERT_NEEDED) {
      if (error) *error = why;
      return FETCH_EXCHANGE_FAILED;
    }
    ops.http_set_no_client_cert(h.request);
  }
  ResponseHead head;
  if (!ops.http_query_head(h.request, &head)) return failed(FETCH_EXCHANGE_FAILED);
  if (status) *status = head.status;
  if (url.date) {
    if (date) {
      date->date = ops.http_query_date(h.request, &date->civil);
      ops.http_query_age(h.request, &date->age);
      date->final_url = FinalUrl{};
      ops.http_query_final_url(h.request, &date->final_url);
    }
    return FETCH_OK;
  }

  body.clear();
  if (!read_body(ops, h.request, body, limit)) return FETCH_BODY_FAILED;
  // WinHTTP lets a body end short of its Content-Length without an error, on
  // Windows as under Wine: the count is ours to check. Short of the limit
  // only: a length beyond it was never going to be read whole.
  if (head.has_length && body.size() < limit && body.size() < head.content_length)
    return FETCH_BODY_FAILED;
  return FETCH_OK;
}

}  // namespace kestrune
