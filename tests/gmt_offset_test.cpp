#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "gmt/gmt_offset.h"
#include "gmt/gmt_offset_testing.h"
#include "gmt/service_host.h"
#include "tests/fake_platform.h"
#include "tests/deadline.h"

namespace {

DEADLINE_FOR_EACH_TEST();

using kestrune::fetch_gmt_time;
using kestrune::GMT_FROM_CLOCK;
using kestrune::GMT_FROM_SERVER;
using kestrune::GmtOffsetCache;
using kestrune::round_quarter_hour;
using kestrune::scan_gmt_body;
using kestrune::time_diff;
using kestrune::fake::escaped;
using kestrune::fake::FakePlatform;
using kestrune::fake::Op;
namespace gmt_testing = kestrune::gmt_testing;

// ---- The body, read as "%d" reads it -------------------------------------

// Each case is a test of its own, named by `name` (a test name: letters,
// digits, underscores); its body is shown escaped.
struct BodyCase {
  const char* name;
  std::string_view body;  // may hold zero bytes
  int32_t scanned;        // 1 number, 0 no match, -1 ended before a digit
  int32_t value;          // when scanned is 1
};

void PrintTo(const BodyCase& c, std::ostream* out) {
  *out << c.name << ": " << escaped(c.body);
}

using namespace std::string_view_literals;

const BodyCase BODY_CASES[] = {
    {"plain_seconds", "1718000000"sv, 1, 1718000000},
    {"nginx_msec_read_up_to_the_dot", "1718000000.123"sv, 1, 1718000000},
    {"trailing_line_feed", "1718000000\n"sv, 1, 1718000000},
    {"CR_LF_before_the_digits", "\r\n1718000000"sv, 1, 1718000000},
    {"every_white_space_byte", "\t\n\v\f\r 42"sv, 1, 42},
    {"two_spaces_42_letters", "  42abc"sv, 1, 42},
    {"leading_zeros", "007"sv, 1, 7},
    {"hex_prefix_reads_the_zero", "0x1A"sv, 1, 0},
    {"plus_sign", "+5"sv, 1, 5},
    {"minus_sign", "-5"sv, 1, -5},
    {"minus_zero", "-0"sv, 1, 0},
    {"space_then_sign", " -17"sv, 1, -17},
    {"largest_int32", "2147483647"sv, 1, 2147483647},
    {"two_to_31_wraps_negative", "2147483648"sv, 1, INT32_MIN},
    {"smallest_int32", "-2147483648"sv, 1, INT32_MIN},
    {"below_int32_wraps_positive", "-2147483649"sv, 1, INT32_MAX},
    {"two_to_32_wraps_to_zero", "4294967296"sv, 1, 0},
    {"two_to_32_plus_1", "4294967297"sv, 1, 1},
    {"eleven_digits_wrap", "99999999999"sv, 1, 1215752191},
    {"digits_stop_at_a_zero_byte", "12\0" "34"sv, 1, 12},
    // The text ends before a digit: -1.
    {"empty", ""sv, -1, 0},
    {"white_space_only", " \t\r\n"sv, -1, 0},
    {"plus_alone", "+"sv, -1, 0},
    {"minus_alone", "-"sv, -1, 0},
    {"space_and_sign", "  -"sv, -1, 0},
    {"first_byte_zero", "\0" "123"sv, -1, 0},
    {"zero_byte_after_spaces", "  \0" "123"sv, -1, 0},
    {"zero_byte_after_the_sign", "-\0" "5"sv, -1, 0},
    // Another byte where the sign or first digit should be: 0.
    {"a_letter", "abc"sv, 0, 0},
    {"an_HTML_page", "<html><body>502</body></html>"sv, 0, 0},
    {"sign_space_digits", "+ 5"sv, 0, 0},
    {"minus_tab_digits", "-\t5"sv, 0, 0},
    {"two_signs", "--5"sv, 0, 0},
    {"plus_then_minus", "+-5"sv, 0, 0},
    {"a_dot_first", ".5"sv, 0, 0},
    {"UTF8_byte_order_mark", "\xEF\xBB\xBF" "1718000000"sv, 0, 0},
    {"Latin1_no_break_space", "\xA0" "5"sv, 0, 0},
    {"NEL_is_no_space", "\x85" "5"sv, 0, 0},
    {"file_separator_is_no_space", "\x1C" "5"sv, 0, 0},
    {"fullwidth_digit_one", "\xEF\xBC\x91"sv, 0, 0},
    {"Arabic_Indic_digit_one", "\xD9\xA1"sv, 0, 0},
    {"Latin1_superscript_two", "\xB2"sv, 0, 0},
};

class BodyParse : public testing::TestWithParam<BodyCase> {};

TEST_P(BodyParse, ReadsAsPercentD) {
  const BodyCase& c = GetParam();
  int32_t value = 0x5A5A5A5A;
  EXPECT_EQ(scan_gmt_body(c.body, value), c.scanned) << "body " << escaped(c.body);
  EXPECT_EQ(value, c.scanned == 1 ? c.value : 0x5A5A5A5A)
      << "body " << escaped(c.body) << ": value is written only when a number was read";
}

INSTANTIATE_TEST_SUITE_P(Bodies, BodyParse, testing::ValuesIn(BODY_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Rounding to a quarter hour -------------------------------------------

struct RoundCase {
  double seconds;
  double hours;
};

const RoundCase ROUND_CASES[] = {
    {0, 0.0},
    {449, 0.0},
    {450, 0.25},       // halfway goes up
    {-450, 0.0},       // ... towards +infinity, also below zero
    {-451, -0.25},
    {1349, 0.25},
    {1350, 0.5},       // 22 min 30 s
    {-1350, -0.25},
    {-1351, -0.5},
    {18000, 5.0},
    {18449, 5.0},      // 5 h 7 min 29 s
    {18450, 5.25},     // 5 h 7 min 30 s
    {-7650, -2.0},     // -2 h 7 min 30 s
    {-7651, -2.25},    // -2 h 7 min 31 s
    {-36000, -10.0},
    {50400 + 2700, 14.75},
    {4294967295.0, 1193046.5},
    {-4294967295.0, -1193046.5},
};

TEST(RoundQuarterHour, Table) {
  for (const RoundCase& c : ROUND_CASES)
    EXPECT_EQ(round_quarter_hour(c.seconds), c.hours) << c.seconds << " s";
}

TEST(RoundQuarterHour, EveryHalfwayPointOfADayRoundsUp) {
  for (int q = -96; q < 96; ++q) {
    const double halfway = q * 900.0 + 450.0;
    EXPECT_EQ(round_quarter_hour(halfway), (q + 1) * 0.25) << halfway;
    EXPECT_EQ(round_quarter_hour(halfway - 1), q * 0.25) << halfway - 1;
  }
}

// ---- time_diff --------------------------------------------------------------

TEST(TimeDiff, Table) {
  struct {
    int64_t later, earlier;
    double diff;
  } cases[] = {
      {10, 3, 7.0},
      {3, 10, -7.0},
      {0, 0, 0.0},
      {-1, 5, 0.0},
      {5, -1, 0.0},
      {-5, -1, 0.0},
      {4294967295, 0, 4294967295.0},
      {0, 4294967295, -4294967295.0},
      {2147483648, 2147483647, 1.0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(time_diff(c.later, c.earlier), c.diff) << c.later << " - " << c.earlier;
}

// ---- The service URL field -------------------------------------------------

// A field as a writer may leave it, byte for byte; each part is cut to its
// room in the field, unterminated if it fills it.
struct FieldCase {
  const char* name;  // a test name: letters, digits, underscores
  std::string host;
  uint8_t kind;
  std::array<uint8_t, 2> port;  // as stored: low byte first
  std::string path;
  kestrune::ServiceUrl want;
};

void PrintTo(const FieldCase& c, std::ostream* out) {
  *out << c.name << ": kind " << int{c.kind} << ", port bytes " << int{c.port[0]} << " "
       << int{c.port[1]} << ", host " << escaped(c.host.substr(0, 40)) << ", path "
       << escaped(c.path.substr(0, 40));
}

const std::string LONGEST_HOST(kestrune::SERVICE_HOST_CAPACITY - 1, 'h');
const std::string LONGEST_PATH = "/" + std::string(kestrune::SERVICE_PATH_CAPACITY - 2, 'p');

constexpr uint8_t B = kestrune::KIND_HTTP_BODY;
constexpr uint8_t S = kestrune::KIND_HTTPS_BODY;
constexpr uint8_t D = kestrune::KIND_HTTPS_DATE;

const FieldCase FIELD_CASES[] = {
    {"as_built", "time.kestrune.invalid", B, {80, 0}, "/access/gmt.php",
     {false, 80, "time.kestrune.invalid", "/access/gmt.php"}},
    {"https_443", "time.example", S, {0xBB, 0x01}, "/t", {true, 443, "time.example", "/t"}},
    {"port_is_little_endian", "time.example", B, {0x90, 0x1F}, "/", {false, 8080, "time.example", "/"}},
    {"highest_port", "time.example", S, {0xFF, 0xFF}, "/", {true, 65535, "time.example", "/"}},
    {"port_0_is_http_s_own", "time.example", B, {0, 0}, "/", {false, 80, "time.example", "/"}},
    {"port_0_is_https_s_own", "time.example", S, {0, 0}, "/", {true, 443, "time.example", "/"}},
    {"ipv6_keeps_its_brackets", "[::1]", S, {0xFB, 0x20}, "/", {true, 8443, "[::1]", "/"}},
    {"ipv4", "192.0.2.10", B, {80, 0}, "/", {false, 80, "192.0.2.10", "/"}},
    {"empty_path_is_the_root", "time.example", B, {80, 0}, "", {false, 80, "time.example", "/"}},
    {"path_with_a_query", "h", B, {80, 0}, "/gmt?zone=utc&x=%20", {false, 80, "h", "/gmt?zone=utc&x=%20"}},
    // No terminating zero: the part stops at the field's last byte but one.
    {"host_without_terminator", LONGEST_HOST + "X", B, {80, 0}, "/", {false, 80, LONGEST_HOST, "/"}},
    {"path_without_terminator", "h", B, {80, 0}, LONGEST_PATH + "X", {false, 80, "h", LONGEST_PATH}},
    {"longest_host_and_path", LONGEST_HOST, S, {0xBB, 0x01}, LONGEST_PATH,
     {true, 443, LONGEST_HOST, LONGEST_PATH}},
    // A Date source: https, read from the Date header.
    {"date_source", "www.example.com", D, {0xBB, 0x01}, "/", {true, 443, "www.example.com", "/", true}},
    {"date_source_port_0", "h", D, {0, 0}, "", {true, 443, "h", "/", true}},
    // A kind byte that is none of the three: no host, no request, rather
    // than plain text where https may have been stamped, or a body read where
    // a Date was meant. The older layout's scheme bytes, 0 and 1, among them.
    {"older_layout_http_names_no_service", "time.example", 0, {80, 0}, "/", {}},
    {"older_layout_https_names_no_service", "time.example", 1, {0xBB, 0x01}, "/", {}},
    {"one_source_layout_http_names_no_service", "time.example", 0x20, {80, 0}, "/", {}},
    {"one_source_layout_https_names_no_service", "time.example", 0x21, {0xBB, 0x01}, "/", {}},
    {"one_source_layout_date_names_no_service", "time.example", 0x22, {0xBB, 0x01}, "/", {}},
    {"date_over_http_names_no_service", "time.example", 0x33, {80, 0}, "/", {}},
    {"scheme_2_names_no_service", "time.example", 2, {80, 0}, "/", {}},
    {"kind_ascii_4_names_no_service", "time.example", '4', {0xBB, 0x01}, "/", {}},
    {"scheme_255_names_no_service", "time.example", 0xFF, {80, 0}, "/", {}},
    {"empty_host", "", B, {80, 0}, "/access/gmt.php", {false, 80, "", "/access/gmt.php"}},
};

class ServiceUrlField : public testing::TestWithParam<FieldCase> {};

TEST_P(ServiceUrlField, ReadsAsTheDllAsksIt) {
  const FieldCase& c = GetParam();
  kestrune::ServiceUrlField field;
  std::memset(&field, 0, sizeof field);
  std::memcpy(field.marker, kestrune::SERVICE_HOST_MARKER, sizeof field.marker);
  kestrune::ServiceSourceField& source = field.sources[0];
  std::memcpy(source.host, c.host.data(), std::min(c.host.size(), sizeof source.host));
  source.kind = c.kind;
  source.port[0] = c.port[0];
  source.port[1] = c.port[1];
  std::memcpy(source.path, c.path.data(), std::min(c.path.size(), sizeof source.path));
  const kestrune::ServiceUrl url = kestrune::read_service_url(source);
  EXPECT_EQ(url.secure, c.want.secure);
  EXPECT_EQ(url.port, c.want.port);
  EXPECT_EQ(url.host, c.want.host);
  EXPECT_EQ(url.path, c.want.path);
  EXPECT_EQ(url.date, c.want.date);
  // The parts are views into the field itself.
  if (!url.host.empty()) {
    EXPECT_EQ(url.host.data(), source.host);
  }
}

INSTANTIATE_TEST_SUITE_P(Fields, ServiceUrlField, testing::ValuesIn(FIELD_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- GetGmtOffset over a fake clock and a fake service ----------------------

constexpr int64_t NOW = FakePlatform::DEFAULT_NOW;
constexpr int64_t HOUR = 3600;
// What the fake service answers: its GMT clock, a little behind ours.
constexpr int64_t GMT = NOW - 7;

std::u16string widen(std::string_view s) { return {s.begin(), s.end()}; }

// A fresh cache and a fake platform for every test; the service answers GMT
// unless the test says otherwise.
class GetGmtOffsetTest : public testing::Test {
 protected:
  void SetUp() override {
    gmt_testing::reset_gmt_offset_cache();
    fake.answer(std::to_string(GMT));
  }
  void TearDown() override { gmt_testing::reset_gmt_offset_cache(); }

  int32_t call(int64_t wall_time, int32_t use_server = 1) {
    offset = -9999.0;  // written on every path
    return GetGmtOffset(static_cast<uint32_t>(wall_time), use_server, &offset);
  }
  static GmtOffsetCache cache() { return gmt_testing::gmt_offset_cache(); }
  static double clock_answer(int64_t wall_time, int64_t now) {
    return round_quarter_hour(static_cast<double>(wall_time - now));
  }

  FakePlatform fake;
  double offset = 0.0;
};

TEST_F(GetGmtOffsetTest, FirstCallAsksTheServiceAndCachesItsAnswer) {
  EXPECT_EQ(call(GMT + 5 * HOUR), GMT_FROM_SERVER);
  EXPECT_EQ(offset, 5.0);
  EXPECT_EQ(fake.sends(), 1);
  EXPECT_TRUE(fake.still_open().empty());
  const GmtOffsetCache c = cache();
  EXPECT_EQ(c.last_attempt, NOW);
  EXPECT_EQ(c.cached_state, 1);
  EXPECT_EQ(c.cached_offset, 5.0);
}

TEST_F(GetGmtOffsetTest, TheRequestIsAPostToTheServicePath) {
  call(GMT + 5 * HOUR);
  int opened = 0;
  for (const auto& c : fake.calls()) {
    if (c.op == Op::http_open_request) {
      ++opened;
      EXPECT_EQ(c.text, u"POST");
      EXPECT_EQ(c.path, u"/access/gmt.php");
    }
  }
  EXPECT_EQ(opened, 1);
}

// The host is the one the build was configured with (KESTRUNE_SERVICE_HOST,
// handed to this program by tests/CMakeLists.txt), whatever it is; as built,
// the DLL asks it over plain HTTP on port 80.
TEST_F(GetGmtOffsetTest, AsksTheHostTheBuildWasConfiguredWithOverHttpOnPort80) {
  const std::string_view configured = CONFIGURED_SERVICE_HOST;
  call(GMT + 5 * HOUR);
  int connects = 0, requests = 0;
  for (const auto& c : fake.calls()) {
    if (c.op == Op::http_connect) {
      ++connects;
      EXPECT_EQ(c.text, widen(configured));
      EXPECT_EQ(c.port, 80) << "plain HTTP's own port, as its number";
    }
    if (c.op == Op::http_open_request) {
      ++requests;
      EXPECT_FALSE(c.secure);
    }
  }
  EXPECT_EQ(connects, 1);
  EXPECT_EQ(requests, 1);
  const kestrune::ServiceUrl url = kestrune::service_url();
  EXPECT_FALSE(url.secure);
  EXPECT_EQ(url.port, 80);
  EXPECT_EQ(url.host, configured);
  EXPECT_EQ(url.path, "/access/gmt.php");
}

TEST_F(GetGmtOffsetTest, CacheHitWithinTheHourTakesOneClockReadingAndNoRequest) {
  ASSERT_EQ(call(GMT + 5 * HOUR), GMT_FROM_SERVER);
  fake.advance(10 * 60);
  fake.reset();
  // Any wall_time, even 0: the cached offset stands.
  for (int64_t wall : {GMT + 5 * HOUR, GMT - 3 * HOUR, int64_t{0}}) {
    EXPECT_EQ(call(wall), GMT_FROM_SERVER);
    EXPECT_EQ(offset, 5.0);
  }
  EXPECT_EQ(fake.ops(), std::vector<Op>(3, Op::clock_now));
}

// The hour counts from the start of the request, not from its answer: here
// the exchange takes 20 s.
TEST_F(GetGmtOffsetTest, ExpiresExactly3600SecondsAfterTheAttemptBegan) {
  fake.take_seconds(20);
  ASSERT_EQ(call(GMT + 5 * HOUR), GMT_FROM_SERVER);
  fake.set_now(NOW + 3599);
  EXPECT_EQ(call(GMT + 5 * HOUR), GMT_FROM_SERVER);
  EXPECT_EQ(fake.sends(), 1);
  fake.set_now(NOW + 3600);
  EXPECT_EQ(call(GMT + 2 * HOUR), GMT_FROM_SERVER);
  EXPECT_EQ(fake.sends(), 2);
  EXPECT_EQ(cache().last_attempt, NOW + 3600);
}

TEST_F(GetGmtOffsetTest, ClockSetBackKeepsTheCacheUntilAnHourAfterTheAttempt) {
  ASSERT_EQ(call(GMT + 5 * HOUR), GMT_FROM_SERVER);
  for (int64_t back : {NOW - 1, NOW - 86400, int64_t{0}, NOW + 3599}) {
    fake.set_now(back);
    EXPECT_EQ(call(GMT + 1 * HOUR), GMT_FROM_SERVER) << back;
    EXPECT_EQ(offset, 5.0) << back;
  }
  EXPECT_EQ(fake.sends(), 1);
  fake.set_now(NOW + 3600);
  call(GMT + 5 * HOUR);
  EXPECT_EQ(fake.sends(), 2);
}

// A failed send or receive: the service is down, or (over https) its
// certificate or the TLS handshake failed, which WinHTTP reports at the same
// calls.
TEST_F(GetGmtOffsetTest, FailureAnswersFromTheClockAndTheNextCallAsksAgain) {
  for (Op failing : {Op::http_send_request, Op::http_receive_response}) {
    SCOPED_TRACE(testing::Message() << "failing " << failing);
    gmt_testing::reset_gmt_offset_cache();
    fake.reset();
    fake.fail(failing);
    EXPECT_EQ(call(NOW + 3 * HOUR), GMT_FROM_CLOCK);
    EXPECT_EQ(offset, 3.0);
    GmtOffsetCache c = cache();
    EXPECT_EQ(c.cached_state, 0);
    EXPECT_EQ(c.last_attempt, NOW);
    // Same second: still asks, since nothing is cached.
    fake.fail(std::nullopt);
    EXPECT_EQ(call(GMT + 5 * HOUR), GMT_FROM_SERVER);
    EXPECT_EQ(offset, 5.0);
    EXPECT_EQ(fake.sends(), 2);
  }
}

// A connection reset mid-body: "17000" is all that came of "1700000000".
// Read as a number it would be a GMT time in 1970, answered as the service's
// and kept for an hour; it is a failed exchange instead.
TEST_F(GetGmtOffsetTest, BodyCutShortIsAFailureNotAnAnswer) {
  for (Op failing : {Op::http_query_data_available, Op::http_read_data}) {
    SCOPED_TRACE(testing::Message() << "failing " << failing);
    gmt_testing::reset_gmt_offset_cache();
    fake.reset();
    fake.script({{.chunks = {"17000"}, .cut = true}});
    if (failing == Op::http_read_data) {
      // The read after the first chunk: open, two settings, connect,
      // request, its setting, send, receive, head, query, read, query, read.
      fake.script({{.chunks = {"17000", "00000"}}});
      fake.fail_call(13);
    }
    EXPECT_EQ(call(NOW + 3 * HOUR), GMT_FROM_CLOCK);
    EXPECT_EQ(offset, 3.0);
    if (failing == Op::http_read_data) {
      EXPECT_TRUE(fake.fault_fired());
      fake.fail_call(0);
    }
    EXPECT_EQ(cache().cached_state, 0);
    EXPECT_TRUE(fake.still_open().empty());
    // Nothing was cached: the next call asks again and takes the whole answer.
    fake.script({});
    EXPECT_EQ(call(GMT + 5 * HOUR), GMT_FROM_SERVER);
    EXPECT_EQ(offset, 5.0);
    EXPECT_EQ(fake.sends(), 2);
  }
}

TEST_F(GetGmtOffsetTest, FailureAfterExpiryEmptiesTheCache) {
  ASSERT_EQ(call(GMT + 5 * HOUR), GMT_FROM_SERVER);
  fake.set_now(NOW + 3600);
  fake.answer("<html>captive portal</html>");
  EXPECT_EQ(call(NOW + 3600 + 2 * HOUR), GMT_FROM_CLOCK);
  EXPECT_EQ(offset, 2.0);
  EXPECT_EQ(cache().cached_state, 0);
  EXPECT_EQ(cache().last_attempt, NOW + 3600);
  // No stale answer a minute later: the service is asked again.
  fake.advance(60);
  EXPECT_EQ(call(NOW + 3600 + 2 * HOUR), GMT_FROM_CLOCK);
  EXPECT_EQ(fake.sends(), 3);
}

// The failure is measured against the first clock reading, even when the
// failed exchange took a while.
TEST_F(GetGmtOffsetTest, ClockAnswerUsesTheReadingTakenBeforeTheAttempt) {
  fake.fail(Op::http_receive_response);
  fake.take_seconds(900);
  EXPECT_EQ(call(NOW + 1 * HOUR), GMT_FROM_CLOCK);
  EXPECT_EQ(offset, 1.0);
}

TEST_F(GetGmtOffsetTest, WallTimeZeroMakesAGoodAnswerUnusable) {
  ASSERT_EQ(call(GMT + 5 * HOUR), GMT_FROM_SERVER);
  fake.set_now(NOW + 3600);
  EXPECT_EQ(call(0), GMT_FROM_CLOCK);
  EXPECT_EQ(offset, clock_answer(0, NOW + 3600));
  EXPECT_EQ(fake.sends(), 2) << "the service is still asked";
  EXPECT_EQ(cache().cached_state, 0);
  EXPECT_EQ(call(GMT + 4 * HOUR), GMT_FROM_SERVER);
  EXPECT_EQ(offset, 4.0);
  EXPECT_EQ(fake.sends(), 3);
}

// A negative service time makes the difference 0: only the elapsed seconds
// remain, and the answer is cached like any other.
TEST_F(GetGmtOffsetTest, NegativeAnswerGivesTheRoundedElapsedTimeAndIsCached) {
  struct {
    const char* body;
    int64_t seconds;  // the exchange takes this long
    double hours;
  } cases[] = {
      {"-5", 0, 0.0},
      {"2147483648", 0, 0.0},  // wraps to -2^31
      {"-1", 449, 0.0},
      {"-1", 450, 0.25},
  };
  for (const auto& c : cases) {
    gmt_testing::reset_gmt_offset_cache();
    fake.set_now(NOW);
    fake.answer(c.body);
    fake.take_seconds(c.seconds);
    fake.reset();
    EXPECT_EQ(call(GMT + 5 * HOUR), GMT_FROM_SERVER) << c.body;
    EXPECT_EQ(offset, c.hours) << c.body << " " << c.seconds;
    EXPECT_EQ(cache().cached_state, 1);
    fake.advance(60);
    EXPECT_EQ(call(NOW), GMT_FROM_SERVER);
    EXPECT_EQ(offset, c.hours);
    EXPECT_EQ(fake.sends(), 1) << c.body;
  }
}

TEST_F(GetGmtOffsetTest, ElapsedSecondsOfTheExchangeAreAdded) {
  const int64_t wall = GMT + 5 * HOUR + 7 * 60 + 10;  // 5 h 7 min 10 s
  EXPECT_EQ(call(wall), GMT_FROM_SERVER);
  EXPECT_EQ(offset, 5.0);
  gmt_testing::reset_gmt_offset_cache();
  fake.take_seconds(20);
  EXPECT_EQ(call(wall), GMT_FROM_SERVER);
  EXPECT_EQ(offset, 5.25);
}

TEST_F(GetGmtOffsetTest, UseServerZeroNeitherReadsNorChangesTheCache) {
  ASSERT_EQ(call(GMT + 5 * HOUR), GMT_FROM_SERVER);
  fake.advance(60);
  fake.reset();
  const GmtOffsetCache before = cache();
  EXPECT_EQ(call(NOW + 60 + 2 * HOUR, 0), GMT_FROM_CLOCK);
  EXPECT_EQ(offset, 2.0);
  EXPECT_EQ(call(0, 0), GMT_FROM_CLOCK);
  EXPECT_EQ(offset, clock_answer(0, NOW + 60));
  EXPECT_EQ(fake.ops(), std::vector<Op>(2, Op::clock_now));
  const GmtOffsetCache after = cache();
  EXPECT_EQ(after.last_attempt, before.last_attempt);
  EXPECT_EQ(after.cached_state, before.cached_state);
  EXPECT_EQ(after.cached_offset, before.cached_offset);
}

// A null offset_hours is a script's mistake; it costs the answer, not the
// terminal. The call still behaves as it would otherwise.
TEST_F(GetGmtOffsetTest, NullOffsetPointerIsSurvivedAndTheCacheStillFills) {
  EXPECT_EQ(GetGmtOffset(static_cast<uint32_t>(NOW + 2 * HOUR), 0, nullptr),
            GMT_FROM_CLOCK);
  EXPECT_EQ(GetGmtOffset(static_cast<uint32_t>(GMT + 5 * HOUR), 1, nullptr),
            GMT_FROM_SERVER);
  EXPECT_EQ(fake.sends(), 1);
  EXPECT_EQ(call(0), GMT_FROM_SERVER);  // from the cache the null call filled
  EXPECT_EQ(offset, 5.0);
}

TEST_F(GetGmtOffsetTest, EveryNonzeroUseServerSelectsTheService) {
  for (int32_t use_server : {1, -1, 2, INT32_MIN, INT32_MAX}) {
    gmt_testing::reset_gmt_offset_cache();
    fake.reset();
    EXPECT_EQ(call(GMT + 5 * HOUR, use_server), GMT_FROM_SERVER) << use_server;
    EXPECT_EQ(fake.sends(), 1) << use_server;
  }
}

// 2^31 and more are times after January 2038, never negative.
TEST_F(GetGmtOffsetTest, WallTimesFrom2To31AreLate) {
  for (int64_t wall : {int64_t{1} << 31, int64_t{0xFFFFFFFF}}) {
    gmt_testing::reset_gmt_offset_cache();
    EXPECT_EQ(call(wall), GMT_FROM_SERVER);
    EXPECT_EQ(offset, round_quarter_hour(static_cast<double>(wall - GMT)));
    EXPECT_GT(offset, 100000.0);
    EXPECT_EQ(call(wall, 0), GMT_FROM_CLOCK);
    EXPECT_EQ(offset, clock_answer(wall, NOW));
    EXPECT_GT(offset, 100000.0);
  }
}

// ---- What the service's body makes of the answer ----------------------------

struct ServiceCase {
  const char* name;  // a test name: letters, digits, underscores
  std::vector<std::string> chunks;
  int32_t fetched;  // fetch_gmt_time's return
  int64_t gmt;      // when fetched is 1
};

std::string shown(const ServiceCase& c) {
  std::string out = "chunks {";
  for (std::size_t i = 0; i < c.chunks.size(); ++i)
    out += (i ? ", " : "") + escaped(c.chunks[i]);
  return out + "}";
}

void PrintTo(const ServiceCase& c, std::ostream* out) {
  *out << c.name << ": " << shown(c);
}

const ServiceCase SERVICE_CASES[] = {
    {"nginx_msec", {"1699999993.120"}, 1, GMT},
    {"digits_across_chunks", {"16999", "99993"}, 1, GMT},
    {"two_spaces_42_letters", {"  42abc"}, 1, 42},
    {"CR_LF_first", {"\r\n1699999993"}, 1, GMT},
    {"two_to_31_reads_negative", {"2147483648"}, 1, INT32_MIN},
    {"a_letter_first", {"x1699999993"}, 0, 0},
    {"an_error_page", {"<h1>404 Not Found</h1>"}, 0, 0},
    {"sign_space_digits", {"- 5"}, 0, 0},
    {"byte_order_mark", {"\xEF\xBB\xBF" "1699999993"}, 0, 0},
    {"empty", {}, -1, 0},
    {"white_space_only", {"  \r\n"}, -1, 0},
    {"sign_alone", {"+"}, -1, 0},
    {"first_byte_zero", {std::string("\0" "1699999993", 11)}, -1, 0},
};

class ServiceBody : public testing::TestWithParam<ServiceCase> {
 protected:
  void SetUp() override { gmt_testing::reset_gmt_offset_cache(); }
  void TearDown() override { gmt_testing::reset_gmt_offset_cache(); }
  FakePlatform fake;
};

TEST_P(ServiceBody, FetchAndResult) {
  const ServiceCase& c = GetParam();
  fake.answer_chunks(c.chunks);
  SCOPED_TRACE(shown(c));
  int64_t gmt = -42;
  EXPECT_EQ(fetch_gmt_time(gmt), c.fetched);
  EXPECT_EQ(gmt, c.fetched == 1 ? c.gmt : -42) << "written only on success";

  double offset = -9999.0;
  const int32_t r = GetGmtOffset(static_cast<uint32_t>(NOW + 2 * HOUR), 1, &offset);
  EXPECT_EQ(r, c.fetched == 1 ? GMT_FROM_SERVER : GMT_FROM_CLOCK);
  if (r == GMT_FROM_CLOCK) {
    EXPECT_EQ(offset, 2.0);
  }
  EXPECT_TRUE(fake.still_open().empty());
}

INSTANTIATE_TEST_SUITE_P(Bodies, ServiceBody, testing::ValuesIn(SERVICE_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- What the response's status and length make of the answer -------------

// The service's time as it sends it: ten bytes.
const std::string TIME_BODY = std::to_string(GMT);

struct ResponseCase {
  const char* name;  // a test name: letters, digits, underscores
  std::vector<std::string> chunks;
  uint32_t status = 200;
  std::optional<uint64_t> content_length = std::nullopt;
  int32_t result = GMT_FROM_SERVER;  // of both calls
};

void PrintTo(const ResponseCase& c, std::ostream* out) {
  *out << c.name << ": HTTP " << c.status << ", Content-Length "
       << (c.content_length ? std::to_string(*c.content_length) : "none");
}

// Bytes enough to carry the body past the 64 KiB that are read of it.
const std::string PAST_LIMIT(70'000, ' ');
// After TIME_BODY, what leaves the body one byte short of 64 KiB.
const std::string LIMIT_LESS_ONE(65'535 - 10, ' ');

const ResponseCase RESPONSE_CASES[] = {
    // Framed by a Content-Length.
    {"length_exact", {TIME_BODY}, 200, 10},
    {"length_exact_in_pieces", {"16999", "99993"}, 200, 10},
    // "169999999" would read as a time in 1975.
    {"one_byte_short", {TIME_BODY.substr(0, 9)}, 200, 10, GMT_FROM_CLOCK},
    {"half_the_bytes", {"17971"}, 200, 10, GMT_FROM_CLOCK},
    {"many_bytes_short", {TIME_BODY}, 200, 4096, GMT_FROM_CLOCK},
    {"nothing_of_its_length", {}, 200, 10, GMT_FROM_CLOCK},
    // Only 64 KiB are read, so a longer body is not cut by stopping there ...
    {"length_past_the_limit", {TIME_BODY, PAST_LIMIT}, 200, 10 + PAST_LIMIT.size()},
    // ... but one that ends below the limit is, by a single byte too.
    {"length_past_the_limit_ends_below_it", {TIME_BODY}, 200, 100'000, GMT_FROM_CLOCK},
    {"ends_a_byte_below_the_limit_length_at_it", {TIME_BODY, LIMIT_LESS_ONE}, 200,
     65'536, GMT_FROM_CLOCK},
    {"ends_a_byte_below_the_limit_length_past_it", {TIME_BODY, LIMIT_LESS_ONE}, 200,
     100'000, GMT_FROM_CLOCK},
    {"ends_a_byte_below_the_limit_as_its_length_says", {TIME_BODY, LIMIT_LESS_ONE}, 200,
     65'535},
    {"reaches_the_limit_length_past_it", {TIME_BODY, LIMIT_LESS_ONE, " "}, 200, 65'537},
    // No Content-Length: the body ends with the close, or with the last chunk.
    {"no_length_ended_by_close", {TIME_BODY}},
    {"chunked", {"169", "9999", "993"}},
    // The status: 2xx only, whatever the body says.
    {"status_201", {TIME_BODY}, 201},
    {"status_299", {TIME_BODY}, 299},
    {"status_204_no_body", {}, 204, 0, GMT_FROM_CLOCK},
    {"status_300", {TIME_BODY}, 300, std::nullopt, GMT_FROM_CLOCK},
    {"final_301", {"301 Moved Permanently"}, 301, std::nullopt, GMT_FROM_CLOCK},
    {"plain_text_404", {"404 page not found\n"}, 404, 19, GMT_FROM_CLOCK},
    {"plain_text_500", {"500 Internal Server Error"}, 500, std::nullopt, GMT_FROM_CLOCK},
    {"status_503_with_a_valid_time", {TIME_BODY}, 503, 10, GMT_FROM_CLOCK},
    {"status_199", {TIME_BODY}, 199, 10, GMT_FROM_CLOCK},
};

class ServiceResponse : public testing::TestWithParam<ResponseCase> {
 protected:
  void SetUp() override { gmt_testing::reset_gmt_offset_cache(); }
  void TearDown() override { gmt_testing::reset_gmt_offset_cache(); }
  FakePlatform fake;
};

// Two calls in the same second: an answer is cached and asked once; a
// failure caches nothing and the second call asks again.
TEST_P(ServiceResponse, AnswerAndCache) {
  const ResponseCase& c = GetParam();
  fake.answer_chunks(c.chunks);
  fake.status(c.status);
  fake.content_length(c.content_length);
  const int64_t wall = GMT + 5 * HOUR;
  const bool answered = c.result == GMT_FROM_SERVER;
  for (int n = 1; n <= 2; ++n) {
    SCOPED_TRACE(testing::Message() << "call " << n);
    double offset = -9999.0;
    EXPECT_EQ(GetGmtOffset(static_cast<uint32_t>(wall), 1, &offset), c.result);
    EXPECT_EQ(offset, answered ? 5.0 : round_quarter_hour(static_cast<double>(wall - NOW)));
    const GmtOffsetCache cached = gmt_testing::gmt_offset_cache();
    EXPECT_EQ(cached.cached_state, answered ? 1 : 0);
    if (answered) {
      EXPECT_EQ(cached.cached_offset, 5.0);
    }
    EXPECT_EQ(fake.sends(), answered ? 1 : n);
  }
  EXPECT_TRUE(fake.still_open().empty());
}

INSTANTIATE_TEST_SUITE_P(Responses, ServiceResponse, testing::ValuesIn(RESPONSE_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(FetchGmtTime, EveryFailedStepGivesMinusOneAndClosesWhatItOpened) {
  for (Op op : {Op::http_open, Op::http_connect, Op::http_open_request,
                Op::http_send_request, Op::http_receive_response, Op::http_query_head,
                Op::http_query_data_available, Op::http_read_data}) {
    FakePlatform fake;
    fake.answer("1699999993");
    fake.fail(op);
    int64_t gmt = -42;
    EXPECT_EQ(fetch_gmt_time(gmt), -1) << op;
    EXPECT_EQ(gmt, -42) << op;
    EXPECT_TRUE(fake.still_open().empty()) << op;
    EXPECT_EQ(fake.bad_closes(), 0) << op;
  }
}

// The time is in the first bytes; a service that sends without end (or a
// portal's huge page) is read no further than 64 KiB, and the handles are
// closed.
TEST(FetchGmtTime, ReadsAtMost64KiBOfAnEndlessBody) {
  FakePlatform fake;
  fake.answer_chunks({"1699999993 ", std::string(4000, 'x')});
  fake.endless(true);
  int64_t gmt = 0;
  EXPECT_EQ(fetch_gmt_time(gmt), 1);
  EXPECT_EQ(gmt, GMT);
  uint64_t delivered = 0;
  for (const auto& c : fake.calls())
    if (c.op == Op::http_read_data) delivered += c.count;
  EXPECT_EQ(delivered, 65536u);
  EXPECT_TRUE(fake.still_open().empty());
}

TEST(FetchGmtTime, NothingPast64KiBIsRead) {
  FakePlatform fake;
  // The digits start one byte past the bound: all that is read is spaces.
  fake.answer_chunks({std::string(65536, ' '), "1699999993"});
  int64_t gmt = -42;
  EXPECT_EQ(fetch_gmt_time(gmt), -1);
  fake.answer_chunks({std::string(65535, ' '), "1699999993"});
  EXPECT_EQ(fetch_gmt_time(gmt), 1);
  EXPECT_EQ(gmt, 1) << "only the first digit fits";
}

}  // namespace
