#include "gmt/http_fetch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "tests/deadline.h"
#include "tests/fake_platform.h"

namespace {

DEADLINE_FOR_EACH_TEST();

using namespace std::string_literals;
using kestrune::ByteBuffer;
using kestrune::FETCH_BODY_FAILED;
using kestrune::FETCH_EXCHANGE_FAILED;
using kestrune::FETCH_OK;
using kestrune::FETCH_OPEN_FAILED;
using kestrune::FetchResult;
using kestrune::HttpHandle;
using kestrune::http_post;
using kestrune::NO_LIMIT;
using kestrune::ServiceUrl;
using kestrune::fake::Call;
using kestrune::fake::FakePlatform;
using kestrune::fake::escaped;
using kestrune::fake::Op;

const std::string SENTINEL = "left as the caller passed it";
const ServiceUrl SERVICE = {false, 80, "time.example", "/access/gmt.php"};

// A body buffer that starts out holding `bytes`.
ByteBuffer holding(std::string_view bytes) {
  ByteBuffer body;
  if (!body.assign(bytes)) ADD_FAILURE() << "no memory for the test's own buffer";
  return body;
}

std::u16string widened(const std::string& bytes) {
  std::u16string out;
  for (unsigned char b : bytes) out.push_back(b);
  return out;
}

class HttpPost : public testing::Test {
 protected:
  FetchResult post(ByteBuffer& body, std::size_t limit = NO_LIMIT) {
    return http_post(SERVICE, body, limit);
  }

  // Every handle opened was closed once, request first, then connection,
  // then session, and nothing else was closed.
  void expect_closed_in_reverse() {
    std::vector<HttpHandle> opened = fake.opened();
    std::reverse(opened.begin(), opened.end());
    EXPECT_EQ(fake.closed(), opened);
    EXPECT_TRUE(fake.still_open().empty());
    EXPECT_EQ(fake.bad_closes(), 0);
  }

  FakePlatform fake;
};

TEST_F(HttpPost, CallsTheOperationsInOrderWithTheGivenArguments) {
  fake.answer_chunks({"12", "34"});
  ByteBuffer body = holding(SENTINEL);
  const std::string path = "/caf\xE9?x=1";  // a byte above 0x7F: one unit, unsigned
  ASSERT_EQ(http_post({false, 80, "host.example", path}, body), FETCH_OK);
  EXPECT_EQ(body.view(), "1234");

  const std::vector<Op> want = {
      Op::http_open,          Op::http_set_secure_protocols,
      Op::http_set_timeouts,  Op::http_connect,
      Op::http_open_request,  Op::http_set_head_timeout,
      Op::http_send_request,
      Op::http_receive_response, Op::http_query_head,
      Op::http_query_data_available, Op::http_read_data,
      Op::http_query_data_available, Op::http_read_data,
      Op::http_query_data_available,
      Op::http_close_handle,  Op::http_close_handle, Op::http_close_handle};
  EXPECT_EQ(fake.ops(), want);

  const std::vector<Call> c = fake.calls();
  ASSERT_EQ(c.size(), want.size());
  EXPECT_EQ(c[0].text, widened(kestrune::USER_AGENT));
  const HttpHandle session = c[0].yielded;
  EXPECT_EQ(c[1].handle, session);  // the settings on the session
  EXPECT_EQ(c[2].handle, session);
  EXPECT_EQ(c[3].handle, session);  // connect on the session
  EXPECT_EQ(c[3].text, u"host.example");
  EXPECT_EQ(c[4].handle, c[3].yielded);  // request on the connection
  EXPECT_EQ(c[4].text, u"POST");
  EXPECT_EQ(c[4].path, u"/caf\u00E9?x=1");
  const HttpHandle request = c[4].yielded;
  for (std::size_t i = 5; i < 14; ++i) EXPECT_EQ(c[i].handle, request) << i;
  // Each read asks for exactly what was just reported available.
  EXPECT_EQ(c[10].size, c[9].size);
  EXPECT_EQ(c[12].size, c[11].size);
  EXPECT_EQ(c[14].handle, request);
  EXPECT_EQ(c[15].handle, c[3].yielded);
  EXPECT_EQ(c[16].handle, session);
  expect_closed_in_reverse();
}

// The URL's parts go to WinHTTP as they are: the host (an IPv6 address with
// its brackets, which WinHTTP needs) and the port to the connection, the
// path and the secure flag to the request. The scheme's own port goes as
// its number too: given 0, Wine asks a proxy for a tunnel to "host:0".
TEST_F(HttpPost, HandsEachPartOfTheUrlToItsCall) {
  struct Case {
    ServiceUrl url;
    uint16_t port;  // as WinHttpConnect gets it
  };
  const Case table[] = {
      {{false, 80, "time.kestrune.invalid", "/access/gmt.php"}, 80},
      {{true, 443, "time.example", "/access/gmt.php"}, 443},
      {{false, 443, "time.example", "/"}, 443},
      {{true, 80, "time.example", "/"}, 80},
      {{false, 8080, "127.0.0.1", "/"}, 8080},
      {{true, 8443, "[::1]", "/time?zone=utc"}, 8443},
      {{true, 65535, "[2001:db8::1]", "/a/b"}, 65535},
      {{false, 1, "localhost", "/x"}, 1},
  };
  fake.answer("1700000000");
  for (const auto& [url, port] : table) {
    SCOPED_TRACE(testing::Message() << (url.secure ? "https://" : "http://") << url.host
                                    << ":" << url.port << url.path);
    fake.reset();
    ByteBuffer body;
    ASSERT_EQ(http_post(url, body), FETCH_OK);
    EXPECT_EQ(body.view(), "1700000000");
    int connects = 0, requests = 0;
    for (const Call& c : fake.calls()) {
      if (c.op == Op::http_connect) {
        ++connects;
        EXPECT_EQ(c.text, widened(std::string(url.host)));
        EXPECT_EQ(c.port, port);
      }
      if (c.op == Op::http_open_request) {
        ++requests;
        EXPECT_EQ(c.path, widened(std::string(url.path)));
        EXPECT_EQ(c.secure, url.secure);
      }
    }
    EXPECT_EQ(connects, 1);
    EXPECT_EQ(requests, 1);
    expect_closed_in_reverse();
  }
}

// A URL with no host (what a damaged field reads as) opens nothing at all.
TEST_F(HttpPost, NoHostOpensNothing) {
  ByteBuffer body = holding(SENTINEL);
  uint32_t status = 7;
  EXPECT_EQ(http_post({false, 80, "", "/access/gmt.php"}, body, NO_LIMIT, &status),
            FETCH_OPEN_FAILED);
  EXPECT_EQ(body.view(), SENTINEL);
  EXPECT_EQ(status, 7u);
  EXPECT_TRUE(fake.calls().empty());
}

// TLS 1.2 and 1.3, else 1.2 alone, else the system's defaults, asked for on
// the session right after it opens, for http too (a redirect may lead to
// https). Nothing older than TLS 1.2 is ever asked for, and no refusal stops
// the exchange.
TEST_F(HttpPost, AsksForTls12And13ThenTls12AloneThenGoesOn) {
  // WinHTTP's own values, written out: WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2
  // and _TLS1_3, never SSL 2, SSL 3, TLS 1.0 (0x80) or TLS 1.1 (0x200).
  constexpr uint32_t TLS_1_2 = 0x800, TLS_1_3 = 0x2000, OLDER = 0x8 | 0x20 | 0x80 | 0x200;
  struct Case {
    const char* what;
    kestrune::fake::Exchange exchange;
    std::vector<uint32_t> asked;
  };
  const std::vector<Case> table = {
      {"both taken", {}, {TLS_1_2 | TLS_1_3}},
      {"1.3 unknown to the system", {.refused_protocols = {TLS_1_2 | TLS_1_3}},
       {TLS_1_2 | TLS_1_3, TLS_1_2}},
      {"both refused", {.refused_protocols = {TLS_1_2 | TLS_1_3, TLS_1_2}},
       {TLS_1_2 | TLS_1_3, TLS_1_2}},
      {"the option itself refused", {.fail = Op::http_set_secure_protocols},
       {TLS_1_2 | TLS_1_3, TLS_1_2}},
  };
  for (const bool secure : {false, true}) {
    for (Case c : table) {
      SCOPED_TRACE(testing::Message() << c.what << (secure ? ", https" : ", http"));
      c.exchange.chunks = {"1700000000"};
      fake.script({c.exchange});
      fake.reset();
      ByteBuffer body;
      EXPECT_EQ(http_post({secure, 443, "time.example", "/"}, body), FETCH_OK);
      EXPECT_EQ(body.view(), "1700000000");
      const std::vector<Call> calls = fake.calls();
      std::vector<uint32_t> asked;
      for (std::size_t i = 1; i < calls.size() && calls[i].op == Op::http_set_secure_protocols;
           ++i) {
        EXPECT_EQ(calls[i].handle, calls[0].yielded) << "not on the session";
        EXPECT_EQ(calls[i].protocols & OLDER, 0u) << "a version below TLS 1.2";
        asked.push_back(calls[i].protocols);
      }
      EXPECT_EQ(asked, c.asked);
      EXPECT_EQ(fake.sends(), 1);
      expect_closed_in_reverse();
    }
  }
}

// Every exchange sets Windows' documented time-outs on its session, and the
// wait for the response's head on its request, before anything is sent;
// one the system refuses stops nothing.
TEST_F(HttpPost, SetsTheTimeOutsOnEveryExchangeBeforeSending) {
  fake.answer("1700000000");
  fake.script({{.chunks = {"1700000000"}},
               {.fail = Op::http_set_timeouts},
               {.fail = Op::http_set_head_timeout},
               {.fail = Op::http_receive_response},
               {.chunks = {"17"}, .cut = true}});
  const FetchResult results[] = {FETCH_OK, FETCH_OK, FETCH_OK, FETCH_EXCHANGE_FAILED,
                                 FETCH_BODY_FAILED};
  for (const FetchResult want : results) {
    ByteBuffer body;
    EXPECT_EQ(post(body), want);
  }
  const std::array<int32_t, 4> windows_defaults = {0, 60'000, 30'000, 30'000};
  int exchanges = 0;
  HttpHandle session = nullptr, request = nullptr;
  bool timeouts = false, head_timeout = false;
  for (const Call& c : fake.calls()) {
    switch (c.op) {
      case Op::http_open:
        ++exchanges;
        session = c.yielded;
        timeouts = head_timeout = false;
        break;
      case Op::http_set_timeouts:
        EXPECT_FALSE(timeouts) << "exchange " << exchanges << ": set twice";
        EXPECT_EQ(c.handle, session);
        EXPECT_EQ(c.timeouts, windows_defaults) << "exchange " << exchanges;
        timeouts = true;
        break;
      case Op::http_open_request:
        request = c.yielded;
        break;
      case Op::http_set_head_timeout:
        EXPECT_FALSE(head_timeout) << "exchange " << exchanges << ": set twice";
        EXPECT_EQ(c.handle, request);
        EXPECT_EQ(c.timeouts[0], 30'000) << "exchange " << exchanges;
        head_timeout = true;
        break;
      case Op::http_send_request:
        EXPECT_TRUE(timeouts && head_timeout) << "exchange " << exchanges
                                              << ": sent before its time-outs were set";
        break;
      default:
        break;
    }
  }
  EXPECT_EQ(exchanges, 5);
  EXPECT_EQ(fake.sends(), 5);
  EXPECT_TRUE(fake.still_open().empty());
}

// Fail the n-th platform call, for n = 1, 2, ... until no fault fires. Each
// row says what the n-th call is and what http_post must make of its failure.
struct FaultCase {
  Op failing;
  FetchResult result;
  std::string body;  // SENTINEL where the body must be left alone
  // A refused setting: the exchange goes on as a clean one would, but for
  // the fallback it asks for.
  bool goes_on = false;
};

TEST_F(HttpPost, FailingEachCallInTurn) {
  const std::vector<std::string> chunks = {"ab", "\0c"s, "def"};
  const std::string whole = "ab\0cdef"s;
  const std::vector<FaultCase> table = {
      {Op::http_open, FETCH_OPEN_FAILED, SENTINEL},
      // TLS 1.2 and 1.3 refused: TLS 1.2 alone is asked for next.
      {Op::http_set_secure_protocols, FETCH_OK, whole, true},
      {Op::http_set_timeouts, FETCH_OK, whole, true},
      {Op::http_connect, FETCH_OPEN_FAILED, SENTINEL},
      {Op::http_open_request, FETCH_OPEN_FAILED, SENTINEL},
      {Op::http_set_head_timeout, FETCH_OK, whole, true},
      // A failed TLS handshake or certificate check fails here too.
      {Op::http_send_request, FETCH_EXCHANGE_FAILED, SENTINEL},
      {Op::http_receive_response, FETCH_EXCHANGE_FAILED, SENTINEL},
      // No status, no answer.
      {Op::http_query_head, FETCH_EXCHANGE_FAILED, SENTINEL},
      // A failure while reading (a reset, a body shorter than announced)
      // fails the exchange; the body holds what was read until then.
      {Op::http_query_data_available, FETCH_BODY_FAILED, ""},
      {Op::http_read_data, FETCH_BODY_FAILED, ""},
      {Op::http_query_data_available, FETCH_BODY_FAILED, "ab"},
      {Op::http_read_data, FETCH_BODY_FAILED, "ab"},
      {Op::http_query_data_available, FETCH_BODY_FAILED, "ab\0c"s},
      {Op::http_read_data, FETCH_BODY_FAILED, "ab\0c"s},
      // The query that would have reported the clean end.
      {Op::http_query_data_available, FETCH_BODY_FAILED, whole},
      // A handle that fails to close changes nothing.
      {Op::http_close_handle, FETCH_OK, whole},
      {Op::http_close_handle, FETCH_OK, whole},
      {Op::http_close_handle, FETCH_OK, whole},
  };

  fake.answer_chunks(chunks);
  ByteBuffer clean_body;
  ASSERT_EQ(post(clean_body), FETCH_OK);
  const std::vector<Op> clean = fake.ops();

  std::size_t n = 1;
  for (;; ++n) {
    SCOPED_TRACE("failing call " + std::to_string(n));
    fake.reset();
    fake.fail_call(static_cast<int>(n));
    ByteBuffer body = holding(SENTINEL);
    const FetchResult result = post(body);
    if (!fake.fault_fired()) {
      EXPECT_EQ(result, FETCH_OK);
      EXPECT_EQ(body.view(), whole) << escaped(body.view());
      break;
    }
    ASSERT_LE(n, table.size()) << "more calls than the table knows";
    const FaultCase& want = table[n - 1];
    const std::vector<Op> ops = fake.ops();
    ASSERT_GE(ops.size(), n);
    EXPECT_EQ(ops[n - 1], want.failing);
    EXPECT_EQ(result, want.result);
    EXPECT_EQ(body.view(), want.body)
        << "got " << escaped(body.view()) << ", want " << escaped(want.body);
    if (want.goes_on) {
      std::vector<Op> went_on = clean;
      if (want.failing == Op::http_set_secure_protocols)
        went_on.insert(went_on.begin() + static_cast<std::ptrdiff_t>(n),
                       Op::http_set_secure_protocols);
      EXPECT_EQ(ops, went_on);
    } else {
      // Up to the failure the calls are those of a clean run; after it come
      // only the closes.
      EXPECT_TRUE(std::equal(ops.begin(), ops.begin() + n, clean.begin()));
      EXPECT_TRUE(std::all_of(ops.begin() + n, ops.end(),
                              [](Op op) { return op == Op::http_close_handle; }));
    }
    expect_closed_in_reverse();
  }
  EXPECT_EQ(n, table.size() + 1) << "the table lists calls that were never made";
}

// Bodies as the service may hand them out, and the limit.
struct BodyCase {
  const char* name;  // a test name: letters, digits, underscores
  std::vector<std::string> chunks;
  std::string want;
  std::size_t limit = NO_LIMIT;
  uint32_t read_cap = UINT32_MAX;  // most bytes one read delivers
  bool endless = false;
  uint32_t over_report = 0;  // reads claim this many bytes beyond the buffer
};

// What CTest and a failure show of a case, instead of its raw bytes.
void PrintTo(const BodyCase& c, std::ostream* out) {
  *out << c.name << ": chunks {";
  for (std::size_t i = 0; i < c.chunks.size(); ++i)
    *out << (i ? ", " : "") << escaped(c.chunks[i].substr(0, 40))
         << (c.chunks[i].size() > 40 ? "..." : "");
  *out << "}";
}

class HttpPostBody : public HttpPost,
                     public testing::WithParamInterface<BodyCase> {};

TEST_P(HttpPostBody, IsReturnedAsRead) {
  const BodyCase& c = GetParam();
  fake.answer_chunks(c.chunks);
  fake.deliver_at_most(c.read_cap);
  fake.endless(c.endless);
  fake.over_report_reads(c.over_report);
  ByteBuffer body = holding(SENTINEL);
  EXPECT_EQ(post(body, c.limit), FETCH_OK);
  EXPECT_TRUE(body.view() == c.want)
      << "got " << escaped(body.view().substr(0, 200)) << " (" << body.size()
      << " bytes), want " << escaped(std::string_view(c.want).substr(0, 200))
      << " (" << c.want.size() << " bytes)";
  // No read asks for more than the room left under the limit.
  std::size_t held = 0;
  for (const Call& call : fake.calls()) {
    if (call.op != Op::http_read_data) continue;
    EXPECT_LE(call.size, c.limit - held) << "asked beyond the limit";
    held += call.count;
  }
  expect_closed_in_reverse();
}

const std::string MIB(1 << 20, 'x');

std::string repeat(const std::string& piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

INSTANTIATE_TEST_SUITE_P(
    Table, HttpPostBody,
    testing::Values(
        BodyCase{"empty", {}, ""},
        BodyCase{"one_chunk", {"1700000000"}, "1700000000"},
        BodyCase{"several_chunks_in_order", {"a", "bc", "def", "ghij"}, "abcdefghij"},
        BodyCase{"zero_bytes_inside", {"\0"s, "x\0\0y"s, "\0"s}, "\0x\0\0y\0"s},
        BodyCase{"only_zero_bytes", {"\0\0\0"s}, "\0\0\0"s},
        BodyCase{"large_chunk", {MIB, "end"}, MIB + "end"},
        // Reads that deliver less than reported: appended by the count read.
        BodyCase{"short_reads", {"abcdef", "gh"}, "abcdefgh", NO_LIMIT, 4},
        BodyCase{"one_byte_reads", {"ab\0c"s}, "ab\0c"s, NO_LIMIT, 1},
        // The limit: never more than it, and reading stops when it is held.
        BodyCase{"limit_zero", {"abc"}, "", 0},
        BodyCase{"limit_inside_a_chunk", {"abc", "def"}, "abcd", 4},
        BodyCase{"limit_at_a_chunk_end", {"abc", "def"}, "abc", 3},
        BodyCase{"limit_equal_to_body", {"abc", "def"}, "abcdef", 6},
        BodyCase{"limit_above_body", {"abc", "def"}, "abcdef", 7},
        BodyCase{"limit_with_short_reads", {"abcdef"}, "abcde", 5, 2},
        BodyCase{"limit_ends_an_endless_body", {"0123456789"},
                 repeat("0123456789", 10), 100, UINT32_MAX, true},
        // A platform claiming more bytes than the buffer holds: only the
        // bytes asked for are the body's, whatever the count says.
        BodyCase{"read_count_beyond_the_buffer", {"abc", "\0ef"s}, "abc\0ef"s,
                 NO_LIMIT, UINT32_MAX, false, 16},
        BodyCase{"read_count_beyond_the_buffer_at_the_limit", {"abcdef"}, "abcd", 4,
                 UINT32_MAX, false, 4096}),
    [](const testing::TestParamInfo<BodyCase>& info) { return info.param.name; });

// A body framed by a Content-Length must come whole: WinHTTP lets one that
// ends early end without an error, so the count decides. The limit comes
// first: a body cut by reading no further than it is not short.
struct LengthCase {
  const char* name;  // a test name: letters, digits, underscores
  std::vector<std::string> chunks;
  uint64_t content_length;
  FetchResult result;
  std::size_t limit = NO_LIMIT;
  uint32_t read_cap = UINT32_MAX;
};

void PrintTo(const LengthCase& c, std::ostream* out) {
  *out << c.name << ": Content-Length " << c.content_length;
}

class HttpPostLength : public HttpPost,
                       public testing::WithParamInterface<LengthCase> {};

TEST_P(HttpPostLength, BodyAgainstItsLength) {
  const LengthCase& c = GetParam();
  fake.answer_chunks(c.chunks);
  fake.content_length(c.content_length);
  fake.deliver_at_most(c.read_cap);
  std::string whole;
  for (const std::string& piece : c.chunks) whole += piece;
  ByteBuffer body = holding(SENTINEL);
  EXPECT_EQ(post(body, c.limit), c.result);
  // Either way the body holds what was read.
  EXPECT_EQ(body.view(), std::string_view(whole).substr(0, c.limit));
  expect_closed_in_reverse();
}

INSTANTIATE_TEST_SUITE_P(
    Table, HttpPostLength,
    testing::Values(
        LengthCase{"exact", {"1700000000"}, 10, FETCH_OK},
        LengthCase{"exact_in_short_reads", {"17000", "00000"}, 10, FETCH_OK, NO_LIMIT, 3},
        LengthCase{"zero_and_empty", {}, 0, FETCH_OK},
        LengthCase{"one_byte_short", {"170000000"}, 10, FETCH_BODY_FAILED},
        LengthCase{"one_byte_short_in_short_reads", {"17000", "0000"}, 10,
                   FETCH_BODY_FAILED, NO_LIMIT, 2},
        LengthCase{"nothing_came", {}, 10, FETCH_BODY_FAILED},
        LengthCase{"far_short", {"1"}, 1u << 20, FETCH_BODY_FAILED},
        // The limit: a length past it is read up to it, and that is whole.
        LengthCase{"length_past_the_limit", {"abcdef"}, 100, FETCH_OK, 4},
        LengthCase{"length_at_the_limit", {"abcd"}, 4, FETCH_OK, 4},
        LengthCase{"ends_below_limit_and_length", {"ab"}, 100, FETCH_BODY_FAILED, 4},
        LengthCase{"huge_length", {"abc"}, UINT64_MAX, FETCH_BODY_FAILED},
        LengthCase{"huge_length_past_the_limit", {"abcdef"}, UINT64_MAX, FETCH_OK, 6}),
    [](const testing::TestParamInfo<LengthCase>& info) { return info.param.name; });

// The status goes to the caller whenever the response began, and only then;
// http_post itself judges none: an error page is a body like any other.
// A plain request sets no client-certificate option (Wine refuses it there)
// unless Windows asks for a certificate, as after a redirect to HTTPS.
TEST_F(HttpPost, PlainHttpSetsTheOptionOnlyWhenAsked) {
  for (const int asks : {0, 1}) {
    SCOPED_TRACE(asks);
    kestrune::fake::Exchange exchange{.chunks = {"1700000000"}};
    exchange.client_cert_asks = asks;
    fake.script({exchange});
    fake.reset();
    ByteBuffer body;
    EXPECT_EQ(http_post({false, 80, "time.example", "/access/gmt.php"}, body), FETCH_OK);
    const std::vector<Op> ops = fake.ops();
    EXPECT_EQ(std::count(ops.begin(), ops.end(), Op::http_set_no_client_cert), asks);
    EXPECT_EQ(fake.sends(), 1 + asks);
  }
}

// A server that asks for a client certificate, as Windows' WinHTTP meets
// one (Wine goes on without and never says 12044): every request offers none
// before its send; when Windows asks anyway, at the send or the receive, the
// request says so again and is sent once more, and no more than once.
TEST_F(HttpPost, OffersNoClientCertificateAndSendsOnceMoreWhenAsked) {
  struct Case {
    const char* what;
    int asks;         // sends or receives that fail with 12044
    Op step;          // which of the two
    std::optional<Op> other_failure;  // a failure of another kind instead
    FetchResult result;
    int sends;
  };
  const Case table[] = {
      {"no certificate asked for", 0, Op::http_send_request, std::nullopt, FETCH_OK, 1},
      {"asked at the send, once", 1, Op::http_send_request, std::nullopt, FETCH_OK, 2},
      {"asked at the receive, once", 1, Op::http_receive_response, std::nullopt, FETCH_OK, 2},
      {"demanded: asked again after the resend", 2, Op::http_send_request, std::nullopt,
       FETCH_EXCHANGE_FAILED, 2},
      {"demanded at the receive", 2, Op::http_receive_response, std::nullopt,
       FETCH_EXCHANGE_FAILED, 2},
      {"another send failure is not sent again", 0, Op::http_send_request,
       Op::http_send_request, FETCH_EXCHANGE_FAILED, 1},
      {"another receive failure is not sent again", 0, Op::http_send_request,
       Op::http_receive_response, FETCH_EXCHANGE_FAILED, 1},
  };
  for (const Case& c : table) {
    SCOPED_TRACE(c.what);
    kestrune::fake::Exchange exchange{.chunks = {"1700000000"}, .fail = c.other_failure};
    exchange.client_cert_asks = c.asks;
    exchange.client_cert_step = c.step;
    fake.script({exchange});
    fake.reset();
    ByteBuffer body = holding(SENTINEL);
    EXPECT_EQ(http_post({true, 443, "time.example", "/access/gmt.php"}, body), c.result);
    EXPECT_EQ(body.view(), c.result == FETCH_OK ? "1700000000" : SENTINEL);
    EXPECT_EQ(fake.sends(), c.sends);
    // Each send comes after the option was set on its request, the resend
    // after it was set again.
    const std::vector<Call> calls = fake.calls();
    int sends = 0, settings = 0;
    for (const Call& call : calls) {
      if (call.op == Op::http_set_no_client_cert) ++settings;
      if (call.op != Op::http_send_request) continue;
      ++sends;
      EXPECT_EQ(settings, sends);
    }
    EXPECT_EQ(sends, c.sends);
    expect_closed_in_reverse();
  }
}

TEST_F(HttpPost, ReportsTheFinalStatusWheneverTheResponseBegan) {
  struct Case {
    kestrune::fake::Exchange exchange;
    FetchResult result;
    uint32_t status;  // 7: left as passed
  };
  const std::vector<Case> table = {
      {{.chunks = {"1700000000"}}, FETCH_OK, 200},
      {{.chunks = {"404 page not found"}, .status = 404}, FETCH_OK, 404},
      {{.chunks = {"1700000000"}, .status = 503, .content_length = 10}, FETCH_OK, 503},
      {{.chunks = {"17"}, .status = 201, .content_length = 10}, FETCH_BODY_FAILED, 201},
      {{.chunks = {"17"}, .cut = true, .status = 500}, FETCH_BODY_FAILED, 500},
      {{.fail = Op::http_query_head}, FETCH_EXCHANGE_FAILED, 7},
      {{.fail = Op::http_receive_response}, FETCH_EXCHANGE_FAILED, 7},
      {{.fail = Op::http_send_request}, FETCH_EXCHANGE_FAILED, 7},
      {{.fail = Op::http_open}, FETCH_OPEN_FAILED, 7},
  };
  std::vector<kestrune::fake::Exchange> script;
  for (const Case& c : table) script.push_back(c.exchange);
  fake.script(script);
  for (std::size_t i = 0; i < table.size(); ++i) {
    SCOPED_TRACE(testing::Message() << "exchange " << i);
    ByteBuffer body;
    uint32_t status = 7;
    EXPECT_EQ(http_post({false, 80, "time.example", "/"}, body, NO_LIMIT, &status),
              table[i].result);
    EXPECT_EQ(status, table[i].status);
  }
  EXPECT_TRUE(fake.still_open().empty());
  EXPECT_EQ(fake.bad_closes(), 0);
}

// One Content-Length field value: digits only, within 64 bits; equal values
// joined by commas are that value; anything else is no usable length.
TEST(ParseContentLength, Table) {
  struct Case {
    std::u16string_view text;
    bool ok;
    uint64_t length;
  };
  const Case table[] = {
      {u"10", true, 10},
      {u"0", true, 0},
      {u"007", true, 7},
      {u" 10\t", true, 10},
      {u"18446744073709551615", true, UINT64_MAX},
      {u"10, 10", true, 10},
      {u"10,10,10", true, 10},
      {u"18446744073709551616", false, 0},  // one past 64 bits
      {u"99999999999999999999", false, 0},
      {u"184467440737095516150", false, 0},
      {u"", false, 0},
      {u"  ", false, 0},
      {u"-1", false, 0},
      {u"+10", false, 0},
      {u"1 0", false, 0},
      {u"10 bytes", false, 0},
      {u"0x10", false, 0},
      {u"1e3", false, 0},
      {u"10.0", false, 0},
      {u"10\r", false, 0},
      {u"10, 11", false, 0},  // which one frames the body?
      {u"10,", false, 0},
      {u",10", false, 0},
      {u"\uFF11\uFF10", false, 0},  // fullwidth digits
      {std::u16string_view(u"1\0", 2), false, 0},
  };
  for (const Case& c : table) {
    uint64_t length = 12345;
    EXPECT_EQ(kestrune::parse_content_length(c.text, length), c.ok)
        << std::string(c.text.begin(), c.text.end());
    EXPECT_EQ(length, c.ok ? c.length : 12345u)
        << std::string(c.text.begin(), c.text.end());
  }
}

TEST_F(HttpPost, StopsReadingOnceTheLimitIsHeld) {
  fake.answer_chunks({"abc", "def"});
  ByteBuffer body;
  ASSERT_EQ(post(body, 3), FETCH_OK);
  const std::vector<Op> ops = fake.ops();
  EXPECT_EQ(std::count(ops.begin(), ops.end(), Op::http_query_data_available), 1);
  EXPECT_EQ(std::count(ops.begin(), ops.end(), Op::http_read_data), 1);
}

// Data reported available, then a read that succeeds with nothing: the body
// ends there rather than asking for ever.
TEST_F(HttpPost, ReadThatDeliversNothingEndsTheBody) {
  fake.answer_chunks({"ab", "cd"});
  fake.deliver_at_most(0);
  ByteBuffer body = holding(SENTINEL);
  ASSERT_EQ(post(body), FETCH_OK);
  EXPECT_EQ(body.view(), "");
  const std::vector<Op> ops = fake.ops();
  EXPECT_EQ(std::count(ops.begin(), ops.end(), Op::http_read_data), 1);
  expect_closed_in_reverse();
}

TEST_F(HttpPost, EachCallUsesItsOwnHandles) {
  fake.answer("x");
  ByteBuffer first, second;
  ASSERT_EQ(post(first), FETCH_OK);
  ASSERT_EQ(post(second), FETCH_OK);
  EXPECT_EQ(second.view(), "x");
  EXPECT_EQ(fake.exchanges(), 2);
  const std::vector<HttpHandle> h = fake.opened();
  ASSERT_EQ(h.size(), 6u);
  EXPECT_EQ(fake.closed(),
            (std::vector<HttpHandle>{h[2], h[1], h[0], h[5], h[4], h[3]}));
  EXPECT_TRUE(fake.still_open().empty());
}

// The fake as other suites drive it: a script of exchanges taken in turn, the
// clock moving during each send, and a hook run in it.
TEST(FakePlatformScript, ExchangesInTurnThenTheDefault) {
  FakePlatform fake;
  fake.answer("default");
  fake.script({{.chunks = {"first"}, .seconds = 20},
               {.fail = Op::http_send_request, .seconds = 5}});
  std::vector<int> sends;
  fake.on_send([&](int exchange) { sends.push_back(exchange); });
  const kestrune::PlatformOps& ops = kestrune::platform();
  const int64_t start = ops.clock_now();
  EXPECT_EQ(start, FakePlatform::DEFAULT_NOW);

  ByteBuffer a, b = holding("kept"), c;
  const ServiceUrl url = {false, 80, "h", "/p"};
  EXPECT_EQ(http_post(url, a), FETCH_OK);
  EXPECT_EQ(a.view(), "first");
  EXPECT_EQ(ops.clock_now() - start, 20);
  EXPECT_EQ(http_post(url, b), FETCH_EXCHANGE_FAILED);
  EXPECT_EQ(b.view(), "kept");
  EXPECT_EQ(ops.clock_now() - start, 25);
  EXPECT_EQ(http_post(url, c), FETCH_OK);
  EXPECT_EQ(c.view(), "default");
  EXPECT_EQ(sends, (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(fake.exchanges(), 3);
  EXPECT_EQ(fake.sends(), 3);
  EXPECT_EQ(fake.clock_reads(), 3);
  EXPECT_FALSE(fake.overflowed());
}

// Calls share nothing: threads posting at once each get the whole body.
TEST_F(HttpPost, SeveralThreadsAtOnce) {
  fake.answer_chunks({"12", "\0"s, "34"});
  constexpr int THREADS = 4, CALLS = 50;
  std::vector<int> good(THREADS, 0);
  deadline::Crew crew;
  for (int t = 0; t < THREADS; ++t)
    crew.start([&, t] {
      for (int i = 0; i < CALLS; ++i) {
        ByteBuffer body;
        if (post(body) == FETCH_OK && body.view() == "12\0"s + "34") ++good[t];
      }
    });
  crew.join_within(deadline::WAIT, "threads posting at once");
  EXPECT_EQ(good, std::vector<int>(THREADS, CALLS));
  EXPECT_EQ(fake.opened().size(), 3u * THREADS * CALLS);
  EXPECT_TRUE(fake.still_open().empty());
  EXPECT_EQ(fake.bad_closes(), 0);
}

}  // namespace
