// A Date source over the fake platform: the HEAD exchange, every Date and
// Age case, and the refusals, through GetGmtOffset itself, so that the
// cache, the rounding and `elapsed` are the body source's; and two or three
// Date sources asked until two agree. This program defines service_url()
// and service_urls() itself (it links no stamped field): each test says
// which URLs the library asks.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "gmt/gmt_offset.h"
#include "gmt/gmt_offset_testing.h"
#include "gmt/http_fetch.h"
#include "tests/deadline.h"
#include "tests/fake_platform.h"
#include "tests/utc_oracle.h"

namespace kestrune {
namespace {
ServiceUrl g_url = {true, 443, "www.example.com", "/", true};
// How many sources are stamped; sources 2 and 3 are these.
uint8_t g_count = 1;
const ServiceUrl MORE_URLS[] = {{true, 443, "b.example.com", "/", true},
                                {true, 443, "c.example.com", "/", true}};
}  // namespace
ServiceUrl service_url() noexcept { return g_url; }
ServiceUrls service_urls() noexcept {
  ServiceUrls urls;
  urls.source[0] = g_url;
  urls.source[1] = MORE_URLS[0];
  urls.source[2] = MORE_URLS[1];
  urls.count = g_count;
  return urls;
}
}  // namespace kestrune

namespace {

DEADLINE_FOR_EACH_TEST();

using kestrune::CivilTime;
using kestrune::DateFault;
using kestrune::DateQuery;
using kestrune::GmtOffsetCache;
using kestrune::fake::Exchange;
using kestrune::fake::FakePlatform;
using kestrune::fake::Op;
namespace gmt_testing = kestrune::gmt_testing;

constexpr int64_t HOUR = 3600;
// The site's clock: 15 June at noon, in the year after the DLL's build year
// (a Date before that year is refused), its seconds from the oracle.
constexpr uint16_t YEAR = kestrune::DATE_EARLIEST_YEAR + 1;
constexpr CivilTime DATE = {YEAR, 6, 15, 12, 0, 0};
const int64_t DATE_SECONDS = utc_seconds(YEAR, 6, 15, 12, 0, 0);
// A leap year from the build year on.
constexpr uint16_t LEAP = (kestrune::DATE_EARLIEST_YEAR + 3) / 4 * 4;
static_assert(LEAP % 100 != 0);

class DateSource : public testing::Test {
 protected:
  void SetUp() override {
    gmt_testing::reset_gmt_offset_cache();
    kestrune::g_url = {true, 443, "www.example.com", "/", true};
    kestrune::g_count = 1;
    fake.set_now(DATE_SECONDS + 3);  // this machine runs 3 s ahead
  }
  void TearDown() override { gmt_testing::reset_gmt_offset_cache(); }

  int32_t call(int64_t wall_time) {
    offset = -9999.0;
    return GetGmtOffset(static_cast<uint32_t>(wall_time), 1, &offset);
  }

  FakePlatform fake;
  double offset = 0.0;
};

Exchange dated(CivilTime civil = DATE, std::vector<std::u16string> ages = {},
               uint32_t status = 200) {
  Exchange e;
  e.date = DateQuery::READ;
  e.civil = civil;
  e.ages = std::move(ages);
  e.status = status;
  return e;
}

// HEAD, the no-cache header, over TLS to the scheme's own port; the body is
// never read, whatever Content-Length the head announces, so a HEAD answer
// is no body cut short.
TEST_F(DateSource, AsksWithHeadAndNoCacheAndReadsNoBody) {
  Exchange e = dated();
  e.content_length = 1234;
  e.chunks = {"not read"};
  fake.script({e});
  ASSERT_EQ(call(DATE_SECONDS + 5 * HOUR), GMT_FROM_SERVER);
  EXPECT_EQ(offset, 5.0);
  const std::vector<Op> want = {
      Op::http_open,          Op::http_set_secure_protocols,
      Op::http_set_timeouts,  Op::http_connect,
      Op::http_open_request,  Op::http_set_head_timeout,
      Op::http_set_no_client_cert,
      Op::http_send_request_headers, Op::http_receive_response,
      Op::http_query_head,    Op::http_query_date,
      Op::http_query_age,     Op::http_query_final_url,
      Op::http_close_handle,  Op::http_close_handle,
      Op::http_close_handle};
  std::vector<Op> http;
  for (Op op : fake.ops())
    if (op != Op::clock_now) http.push_back(op);
  EXPECT_EQ(http, want);
  for (const auto& c : fake.calls()) {
    if (c.op == Op::http_open_request) {
      EXPECT_EQ(c.text, u"HEAD");
      EXPECT_EQ(c.path.substr(0, 8), u"/?fresh=") << "the stamped path, then the query";
      EXPECT_TRUE(c.secure);
    }
    if (c.op == Op::http_connect) {
      EXPECT_EQ(c.port, 443) << "HTTPS's own, as its number";
    }
    if (c.op == Op::http_send_request_headers) {
      EXPECT_EQ(c.text, u"Cache-Control: no-cache\r\nPragma: no-cache\r\n");
    }
  }
  EXPECT_TRUE(fake.still_open().empty());
}

// Every request asks past the caches with a query of its own after the
// stamped path; two in the same millisecond differ by the counter. The
// stamped URL itself keeps no query.
TEST_F(DateSource, EachRequestAsksWithAQueryOfItsOwn) {
  struct Row {
    std::string_view stamped;
    std::u16string asked;  // what the path begins with
  };
  const Row rows[] = {{"/", u"/?fresh="},
                      {"", u"/?fresh="},
                      {"/time/now", u"/time/now?fresh="},
                      {"/t?x=1", u"/t?x=1&fresh="}};
  fake.stop_ticks(true);
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.stamped));
    kestrune::g_url.path = r.stamped;
    fake.reset();
    // No Date: nothing is cached, so the second call asks again.
    EXPECT_EQ(call(DATE_SECONDS), GMT_FROM_CLOCK);
    EXPECT_EQ(call(DATE_SECONDS), GMT_FROM_CLOCK);
    std::vector<std::u16string> paths;
    for (const auto& c : fake.calls())
      if (c.op == Op::http_open_request) paths.push_back(c.path);
    ASSERT_EQ(paths.size(), 2u);
    for (const std::u16string& path : paths) {
      ASSERT_EQ(path.substr(0, r.asked.size()), r.asked);
      const std::u16string token = path.substr(r.asked.size());
      EXPECT_EQ(token.find_first_not_of(u"0123456789abcdef."), std::u16string::npos);
      EXPECT_EQ(std::count(token.begin(), token.end(), u'.'), 1);
    }
    EXPECT_NE(paths[0], paths[1]);
    EXPECT_EQ(kestrune::service_url().path, r.stamped);
  }
}

// The path as the doctor shows it: the token in hex, never cut, after a
// stamped path of any length the field holds.
TEST(DateRequestPath, StampedPathThenToken) {
  const std::string longest(kestrune::SERVICE_PATH_CAPACITY - 1, 'a');
  const std::string longer(400, 'b');
  struct Row {
    std::string path;
    uint64_t ticks;
    uint32_t counter;
    std::string want;
  };
  const Row rows[] = {
      {"/", 0, 0, "/?fresh=0.0"},
      {"", 0x1a2b, 7, "/?fresh=1a2b.7"},
      {"/p?q", 16, 255, "/p?q&fresh=10.ff"},
      {longest, UINT64_MAX, UINT32_MAX, longest + "?fresh=ffffffffffffffff.ffffffff"},
      {longer, UINT64_MAX, UINT32_MAX,
       longer.substr(0, kestrune::DATE_REQUEST_PATH_CAPACITY - 33) +
           "?fresh=ffffffffffffffff.ffffffff"},
  };
  for (const Row& r : rows) {
    char out[kestrune::DATE_REQUEST_PATH_CAPACITY];
    const std::size_t n = kestrune::date_request_path(r.path, r.ticks, r.counter, out);
    EXPECT_EQ(std::string(out, n), r.want);
    EXPECT_EQ(out[n], '\0');
  }
}

struct Case {
  const char* name;
  Exchange exchange;
  int64_t wall_time;  // the script's clock reading
  int32_t want;       // 1 with `hours`, or 4
  double hours;
  // This machine's clock when the call begins (it moves on by the
  // exchange's `seconds`), and, where the row is about it, the fault that
  // date_gmt_time names.
  int64_t clock = DATE_SECONDS + 3;
  std::optional<DateFault> fault = std::nullopt;
};

const CivilTime LATEST = {2106, 2, 7, 6, 28, 15};
constexpr int64_t LATEST_SECONDS = 4'294'967'295;

std::vector<Case> cases() {
  const int64_t w = DATE_SECONDS + 5 * HOUR;  // five hours ahead of the site
  auto no_date = [] {
    Exchange e;
    e.date = DateQuery::ABSENT;
    return e;
  }();
  auto unreadable = [] {
    Exchange e;
    e.date = DateQuery::UNREADABLE;
    return e;
  }();
  // The last clock reading before the quarter hour turns, with an Age of
  // `age` added: an Age read short, or left out, rounds up to 5.25.
  const auto edge = [](int64_t age) { return DATE_SECONDS + 5 * HOUR + 7 * 60 + 29 + age; };
  const int64_t build_year = utc_seconds(kestrune::DATE_EARLIEST_YEAR, 1, 1, 0, 0, 0);
  const int64_t leap_day = utc_seconds(LEAP, 2, 29, 0, 0, 0);
  constexpr int64_t BOUND = kestrune::DATE_CLOCK_LIMIT;
  auto slow = [](int64_t seconds) {
    Exchange e = dated();
    e.seconds = seconds;
    return e;
  };
  return {
      {"date_alone", dated(), w, 1, 5.0},
      // Age is added, up to a minute of it; more is a cache's answer whose
      // Date may be the cache's own clock.
      {"age_60_is_added", dated(DATE, {u"60"}), edge(60), 1, 5.0, DATE_SECONDS + 3, DateFault::NONE},
      {"age_61_is_no_time", dated(DATE, {u"61"}), w + 61, 4, 0, DATE_SECONDS + 3, DateFault::AGED},
      {"age_zero", dated(DATE, {u"0"}), w, 1, 5.0},
      // HTTP allows spaces and tabs around a value, nothing else.
      {"age_with_blanks_around", dated(DATE, {u" 60\t"}), edge(60), 1, 5.0},
      {"age_leading_tab", dated(DATE, {u"\t5"}), edge(5), 1, 5.0},
      {"age_leading_vertical_tab", dated(DATE, {u"\v5"}), w, 4, 0, DATE_SECONDS + 3, DateFault::BAD_AGE},
      {"age_leading_control_byte", dated(DATE, {u"\x01" u"5"}), w, 4, 0, DATE_SECONDS + 3, DateFault::BAD_AGE},
      {"age_zero_byte_inside", dated(DATE, {std::u16string{u'5', u'\0', u'5'}}), w, 4, 0},
      {"age_leading_zeros", dated(DATE, {u"00060"}), edge(60), 1, 5.0},
      // An Age that is no whole number of seconds: a failure, never a guess.
      {"two_age_fields", dated(DATE, {u"6", u"5"}), w + 6, 4, 0, DATE_SECONDS + 3, DateFault::BAD_AGE},
      {"age_list", dated(DATE, {u"6, 6"}), w + 6, 4, 0},
      {"age_colon", dated(DATE, {u"6:0"}), w, 4, 0, DATE_SECONDS + 3, DateFault::BAD_AGE},
      {"age_negative", dated(DATE, {u"-6"}), w, 4, 0},
      {"age_fraction", dated(DATE, {u"6.5"}), w + 6, 4, 0},
      {"age_exponent", dated(DATE, {u"6e1"}), w + 60, 4, 0},
      {"age_empty", dated(DATE, {u""}), w, 4, 0},
      {"age_blank", dated(DATE, {u"  "}), w, 4, 0},
      {"age_plus", dated(DATE, {u"+6"}), w + 6, 4, 0},
      {"age_arabic_indic_digits", dated(DATE, {u"\u0666"}), w + 6, 4, 0},
      // Too large to be read: no number, rather than one wrapped to 0.
      {"age_2_to_32_less_one", dated(DATE, {u"4294967295"}), w, 4, 0, DATE_SECONDS + 3, DateFault::AGED},
      {"age_past_2_to_32", dated(DATE, {u"4294967296"}), w, 4, 0, DATE_SECONDS + 3, DateFault::BAD_AGE},
      {"age_2_to_64", dated(DATE, {u"18446744073709551616"}), w, 4, 0, DATE_SECONDS + 3, DateFault::BAD_AGE},
      {"age_longer_than_its_room", dated(DATE, {std::u16string(40, u'0') + u"1"}), w, 4, 0},
      // Date + Age within 15 hours of this machine's clock, either way, read
      // right after the exchange.
      {"site_15_h_behind", dated(), w, 1, 5.0, DATE_SECONDS + BOUND, DateFault::NONE},
      {"site_15_h_1_s_behind", dated(), w, 4, 0, DATE_SECONDS + BOUND + 1, DateFault::FAR_FROM_CLOCK},
      {"site_15_h_ahead", dated(), w, 1, 5.0, DATE_SECONDS - BOUND, DateFault::NONE},
      {"site_15_h_1_s_ahead", dated(), w, 4, 0, DATE_SECONDS - BOUND - 1, DateFault::FAR_FROM_CLOCK},
      {"age_brings_it_within", dated(DATE, {u"30"}), w + 30, 1, 5.0, DATE_SECONDS + 30 + BOUND},
      {"age_takes_it_beyond", dated(DATE, {u"30"}), w + 30, 4, 0, DATE_SECONDS + 30 - BOUND - 1,
       DateFault::FAR_FROM_CLOCK},
      {"beyond_only_after_the_exchange", slow(20), w, 4, 0, DATE_SECONDS + BOUND - 10,
       DateFault::FAR_FROM_CLOCK},
      {"within_only_after_the_exchange", slow(20), w, 1, 5.0, DATE_SECONDS - BOUND - 10},
      // The Date itself.
      {"no_date", no_date, w, 4, 0, DATE_SECONDS + 3, DateFault::NO_DATE},
      {"date_winhttp_cannot_read", unreadable, w, 4, 0, DATE_SECONDS + 3, DateFault::BAD_DATE},
      {"zeroed_systemtime", dated({0, 0, 0, 0, 0, 0}), w, 4, 0},
      {"month_13", dated({YEAR, 13, 1, 0, 0, 0}), w, 4, 0},
      {"april_31", dated({YEAR, 4, 31, 0, 0, 0}), w, 4, 0},
      {"february_29_not_leap", dated({static_cast<uint16_t>(LEAP + 1), 2, 29, 0, 0, 0}), w, 4, 0},
      {"hour_24", dated({YEAR, 6, 15, 24, 0, 0}), w, 4, 0},
      {"minute_60", dated({YEAR, 6, 15, 12, 60, 0}), w, 4, 0},
      {"second_61", dated({YEAR, 6, 15, 12, 0, 61}), w, 4, 0},
      // A leap second's :60 is the next second: one second off at most.
      {"leap_second", dated({YEAR, 6, 15, 11, 59, 60}), w, 1, 5.0},
      {"february_29_leap", dated({LEAP, 2, 29, 0, 0, 0}), leap_day - 2 * HOUR, 1, -2.0, leap_day},
      // Before the DLL's build year: a clock gone wrong.
      {"year_1970", dated({1970, 1, 1, 0, 0, 0}), w, 4, 0, 3, DateFault::TOO_EARLY},
      {"last_second_before_build_year",
       dated({static_cast<uint16_t>(kestrune::DATE_EARLIEST_YEAR - 1), 12, 31, 23, 59, 59}),
       build_year, 4, 0, build_year, DateFault::TOO_EARLY},
      {"first_second_of_build_year",
       dated({static_cast<uint16_t>(kestrune::DATE_EARLIEST_YEAR), 1, 1, 0, 0, 0}),
       build_year + HOUR, 1, 1.0, build_year},
      // Up to 2106-02-07T06:28:15Z, Age included, and not a second past it.
      {"latest_second", dated(LATEST), LATEST_SECONDS, 1, 0.0, LATEST_SECONDS},
      {"latest_second_with_age", dated({2106, 2, 7, 6, 28, 0}, {u"15"}), LATEST_SECONDS, 1, 0.0,
       LATEST_SECONDS},
      {"past_2106", dated({2106, 2, 7, 6, 28, 16}), LATEST_SECONDS, 4, 0, LATEST_SECONDS,
       DateFault::TOO_LATE},
      {"past_2106_by_age", dated(LATEST, {u"1"}), LATEST_SECONDS, 4, 0, LATEST_SECONDS,
       DateFault::TOO_LATE},
      {"year_2107", dated({2107, 1, 1, 0, 0, 0}), LATEST_SECONDS, 4, 0, LATEST_SECONDS},
      // The status: an error page is still the site's clock over the checked
      // connection; a final redirect (one WinHTTP would not follow, as to
      // plain HTTP) and a proxy's 407 are not.
      {"status_204", dated(DATE, {}, 204), w, 1, 5.0},
      {"status_299", dated(DATE, {}, 299), w, 1, 5.0},
      {"status_400", dated(DATE, {}, 400), w, 1, 5.0},
      {"status_404", dated(DATE, {}, 404), w, 1, 5.0},
      {"status_503", dated(DATE, {}, 503), w, 1, 5.0},
      {"status_599", dated(DATE, {}, 599), w, 1, 5.0},
      {"status_300", dated(DATE, {}, 300), w, 4, 0, DATE_SECONDS + 3, DateFault::STATUS},
      {"status_301", dated(DATE, {}, 301), w, 4, 0},
      {"status_302", dated(DATE, {}, 302), w, 4, 0},
      {"status_304", dated(DATE, {}, 304), w, 4, 0},
      {"status_399", dated(DATE, {}, 399), w, 4, 0},
      {"status_407_a_proxys", dated(DATE, {}, 407), w, 4, 0},
      {"status_101", dated(DATE, {}, 101), w, 4, 0},
      {"status_199", dated(DATE, {}, 199), w, 4, 0},
      {"status_600", dated(DATE, {}, 600), w, 4, 0},
  };
}

class DateCases : public DateSource, public testing::WithParamInterface<Case> {};

TEST_P(DateCases, TheRightOffsetOrFourAndNothingCached) {
  const Case& c = GetParam();
  fake.set_now(c.clock);
  fake.script({c.exchange, c.exchange});
  const int32_t got = call(c.wall_time);
  const GmtOffsetCache cache = gmt_testing::gmt_offset_cache();
  if (c.want == GMT_FROM_SERVER) {
    EXPECT_EQ(got, GMT_FROM_SERVER);
    EXPECT_EQ(offset, c.hours);
    EXPECT_EQ(cache.cached_state, 1);
  } else {
    EXPECT_EQ(got, GMT_FROM_CLOCK);
    // The clock's answer, from the first clock reading.
    EXPECT_EQ(offset, kestrune::round_quarter_hour(static_cast<double>(c.wall_time - c.clock)));
    EXPECT_EQ(cache.cached_state, 0);
  }
  if (c.fault) {
    // The same answer again, read as the doctor reads it.
    kestrune::ByteBuffer body;
    uint32_t status = 0;
    kestrune::DateHeaders headers;
    ASSERT_EQ(kestrune::http_post(kestrune::service_url(), body, 0, &status, &headers),
              kestrune::FETCH_OK);
    int64_t time = -1;
    EXPECT_EQ(static_cast<int>(kestrune::date_gmt_time(status, headers, fake.now(), time)),
              static_cast<int>(*c.fault));
  }
  EXPECT_TRUE(fake.still_open().empty());
}

INSTANTIATE_TEST_SUITE_P(Headers, DateCases, testing::ValuesIn(cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// What the body source does with the rest, the Date source does too: the
// exchange's time is added, and a failure caches nothing, so the next call
// asks again; a good answer is then cached for the hour.
TEST_F(DateSource, ElapsedCacheAndRetryAreTheBodySources) {
  Exchange slow = dated();
  slow.seconds = 20;  // the clock's reading moves 20 s during the exchange
  Exchange no_date;
  fake.script({no_date, slow});
  const int64_t w = DATE_SECONDS + 5 * HOUR + 7 * 60 + 10;  // 5 h 7 min 10 s
  EXPECT_EQ(call(w), GMT_FROM_CLOCK);
  EXPECT_EQ(call(w), GMT_FROM_SERVER);
  EXPECT_EQ(offset, 5.25) << "20 s of exchange added before rounding";
  EXPECT_EQ(call(w), GMT_FROM_SERVER);
  int heads = 0;
  for (Op op : fake.ops()) heads += op == Op::http_send_request_headers;
  EXPECT_EQ(heads, 2) << "the third call is answered from the cache";
}

// An exchange that fails is a failure whatever kind of source is asked.
TEST_F(DateSource, ExchangeFailuresGiveFour) {
  for (Op op : {Op::http_open, Op::http_connect, Op::http_open_request,
                Op::http_send_request_headers, Op::http_receive_response,
                Op::http_query_head}) {
    gmt_testing::reset_gmt_offset_cache();
    Exchange e = dated();
    e.fail = op;
    fake.script({e});
    fake.reset();
    EXPECT_EQ(call(DATE_SECONDS + 5 * HOUR), GMT_FROM_CLOCK) << op;
    EXPECT_TRUE(fake.still_open().empty()) << op;
  }
}

// ---- Several Date sources --------------------------------------------------

// One stamped source in the agreement table: its clock `skew` seconds from
// GMT, its exchange taking `seconds` of this machine's clock; or, when
// `failure` is set, that exchange instead.
struct Source {
  int64_t skew = 0;
  int64_t seconds = 0;
  std::optional<Exchange> failure = std::nullopt;
};
Source off(int64_t skew) { return {skew}; }
Source slow(int64_t seconds) { return {0, seconds}; }
Source fails(Exchange e) { return {0, 0, std::move(e)}; }
const Source RIGHT = {};

struct AgreementCase {
  const char* name;
  std::vector<Source> sources;  // in the order stamped
  int64_t wall_beyond;          // wall_time is GMT + 5 h + this
  int32_t want;                 // 1 with `hours`, or 4
  double hours;
  int asked;                    // sources asked, the first ones stamped
};

void PrintTo(const AgreementCase& c, std::ostream* out) { *out << c.name; }

// DATE plus `seconds`.
CivilTime at(int64_t seconds) {
  const UtcFields f = utc_fields(static_cast<uint32_t>(DATE_SECONDS + seconds));
  return {static_cast<uint16_t>(f.year),   static_cast<uint16_t>(f.month),
          static_cast<uint16_t>(f.day),    static_cast<uint16_t>(f.hour),
          static_cast<uint16_t>(f.minute), static_cast<uint16_t>(f.second)};
}

std::vector<AgreementCase> agreement_cases() {
  Exchange refused;  // WinHTTP connects at the send
  refused.fail = Op::http_send_request_headers;
  Exchange no_date;
  Exchange bad_age = dated(DATE, {u"6:0"});
  Exchange aged = dated(at(-61), {u"61"});  // a cache's answer, 61 s old
  Exchange far = dated(at(15 * HOUR + 10));  // past the 15 h bound
  const Source F20 = off(20 * 60);  // a false ticker, 20 minutes ahead
  return {
      {"first_two_agree_third_not_asked", {RIGHT, RIGHT, F20}, 0, 1, 5.0, 2},
      {"two_stamped_agree_within_5s", {RIGHT, off(5)}, 0, 1, 5.0, 2},
      {"two_stamped_6s_apart_disagree", {RIGHT, off(6)}, 0, 4, 0, 2},
      {"two_stamped_disagree", {RIGHT, F20}, 0, 4, 0, 2},
      // The mean: each row's boundary lies between the two answers, on
      // either side of the mean, so that neither answer alone passes.
      {"mean_not_the_first", {RIGHT, off(4)}, 451, 1, 5.0, 2},
      {"mean_not_the_second", {RIGHT, off(4)}, 453, 1, 5.25, 2},
      // A false ticker in each position: the third is asked, the median of
      // the three is the answer.
      {"false_ticker_first", {F20, RIGHT, RIGHT}, 0, 1, 5.0, 3},
      {"false_ticker_second", {RIGHT, off(-20 * 60), RIGHT}, 0, 1, 5.0, 3},
      {"false_ticker_far_off", {RIGHT, off(-5 * HOUR), off(3)}, 0, 1, 5.0, 3},
      // The median, not the mean of the two that agree (18450.5 s, 5.25).
      {"median_of_three", {RIGHT, F20, off(3)}, 452, 1, 5.0, 3},
      {"no_two_agree", {RIGHT, F20, off(-20 * 60)}, 0, 4, 0, 3},
      // Each answer is carried to the first clock reading by the seconds
      // its exchange ended after it: read as they came, the second site's
      // Date, 20 s later, would disagree with the first's.
      {"answers_carried_to_one_moment", {RIGHT, slow(20), F20}, 0, 1, 5.0, 2},
      {"slow_false_ticker", {slow(30), F20, slow(20)}, 452, 1, 5.25, 3},
      // A source that fails is skipped, in each position.
      {"refused_first", {fails(refused), RIGHT, RIGHT}, 0, 1, 5.0, 3},
      {"no_date_second", {RIGHT, fails(no_date), RIGHT}, 0, 1, 5.0, 3},
      {"bad_age_second_false_third", {RIGHT, fails(bad_age), F20}, 0, 4, 0, 3},
      {"aged_first", {fails(aged), RIGHT, RIGHT}, 0, 1, 5.0, 3},
      {"past_the_bound_first_of_two", {fails(far), RIGHT}, 0, 1, 5.0, 2},
      {"past_the_bound_third_after_disagreement", {RIGHT, F20, fails(far)}, 0, 4, 0, 3},
      {"refused_third_after_disagreement", {RIGHT, F20, fails(refused)}, 0, 4, 0, 3},
      // One answer stands alone only when every other source failed.
      {"lone_answer_first", {RIGHT, fails(refused), fails(no_date)}, 0, 1, 5.0, 3},
      {"lone_answer_last", {fails(no_date), fails(refused), RIGHT}, 0, 1, 5.0, 3},
      {"lone_answer_of_two", {fails(refused), RIGHT}, 0, 1, 5.0, 2},
      {"lone_false_ticker_stands", {F20, fails(refused), fails(refused)}, 0, 1, 4.75, 3},
      {"every_source_fails", {fails(refused), fails(no_date), fails(bad_age)}, 0, 4, 0, 3},
  };
}

class Agreement : public DateSource, public testing::WithParamInterface<AgreementCase> {};

TEST_P(Agreement, AskedInOrderUntilTwoAgree) {
  const AgreementCase& c = GetParam();
  kestrune::g_count = static_cast<uint8_t>(c.sources.size());
  // Each site's Date is its clock when its exchange ends.
  std::vector<Exchange> script;
  int64_t elapsed = 0;
  for (const Source& source : c.sources) {
    elapsed += source.seconds;
    Exchange e = source.failure ? *source.failure : dated(at(elapsed + source.skew));
    e.seconds = source.seconds;
    script.push_back(e);
  }
  fake.script(script);
  const int64_t wall = DATE_SECONDS + 5 * HOUR + c.wall_beyond;
  const int32_t got = call(wall);
  const GmtOffsetCache cache = gmt_testing::gmt_offset_cache();
  if (c.want == GMT_FROM_SERVER) {
    EXPECT_EQ(got, GMT_FROM_SERVER);
    EXPECT_EQ(offset, c.hours);
    EXPECT_EQ(cache.cached_state, 1);
    EXPECT_EQ(cache.cached_offset, c.hours);
  } else {
    EXPECT_EQ(got, GMT_FROM_CLOCK);
    EXPECT_EQ(offset, kestrune::round_quarter_hour(
                          static_cast<double>(wall - (DATE_SECONDS + 3))));
    EXPECT_EQ(cache.cached_state, 0);
  }
  std::vector<std::u16string> hosts;
  for (const auto& call : fake.calls())
    if (call.op == Op::http_connect) hosts.push_back(call.text);
  const std::vector<std::u16string> stamped = {u"www.example.com", u"b.example.com",
                                               u"c.example.com"};
  EXPECT_EQ(hosts, std::vector<std::u16string>(stamped.begin(), stamped.begin() + c.asked))
      << "asked in the order stamped, and no further than needed";
  EXPECT_TRUE(fake.still_open().empty());
}

INSTANTIATE_TEST_SUITE_P(Sources, Agreement, testing::ValuesIn(agreement_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// The agreed answer is cached as one: the next call within the hour asks no
// source at all.
TEST_F(DateSource, AnAgreedAnswerIsCachedForTheHour) {
  kestrune::g_count = 3;
  fake.script({dated(at(20 * 60)), dated(), dated()});
  ASSERT_EQ(call(DATE_SECONDS + 5 * HOUR), GMT_FROM_SERVER);
  fake.reset();
  fake.advance(HOUR - 10);
  EXPECT_EQ(call(0), GMT_FROM_SERVER);
  EXPECT_EQ(offset, 5.0);
  EXPECT_EQ(fake.exchanges(), 0);
}

// ---- One clock counts once -------------------------------------------------

// Where each stamped source's request ended, as WinHTTP tells it after the
// response: an answer from a site an earlier answer came from is that
// site's clock again, and is not counted.
struct RedirectCase {
  const char* name;
  std::vector<Source> sources;  // in the order stamped
  // Each source's final URL: "" for the URL asked (no redirect), nullopt
  // when the platform cannot say.
  std::vector<std::optional<std::u16string>> finals;
  int32_t want;
  double hours;
  int asked;
  // The final URLs as Wine tells them: the request's Host alone.
  bool host_only = false;
};
void PrintTo(const RedirectCase& c, std::ostream* out) { *out << c.name; }

std::vector<RedirectCase> redirect_cases() {
  Exchange refused;
  refused.fail = Op::http_send_request_headers;
  const Source F20 = off(20 * 60);
  const std::u16string TO_B = u"https://b.example.com:443/";
  return {
      // a is redirected to b, which runs 20 minutes ahead; c is right. b's
      // clock is one vote, and it disagrees with c's: no answer, where
      // counting b twice gave 1 with 4.75 and named c the false ticker.
      {"redirect_to_a_stamped_site_counts_once", {F20, F20, RIGHT}, {TO_B, u"", u""}, 4, 0, 3},
      {"the_second_vote_of_a_right_site_not_counted", {RIGHT, RIGHT, RIGHT},
       {TO_B, u"", u""}, 1, 5.0, 3},
      // Host compared without case, the scheme's own port resolved.
      {"host_case_and_default_port", {F20, F20, RIGHT},
       {u"https://B.Example.COM/time?x=1", u"", u""}, 4, 0, 3},
      {"redirect_into_the_third", {RIGHT, F20, F20},
       {u"", u"https://c.example.com/", u""}, 4, 0, 3},
      // Another port is another site; so is a site not otherwise stamped.
      {"another_port_is_another_site", {RIGHT, RIGHT},
       {u"https://b.example.com:8443/", u""}, 1, 5.0, 2},
      {"redirect_to_a_site_not_stamped_counts", {RIGHT, RIGHT, F20},
       {u"https://time.example.net/", u"", u""}, 1, 5.0, 2},
      // The platform cannot say: the site asked stands for it.
      {"final_url_unknown", {RIGHT, RIGHT}, {std::nullopt, std::nullopt}, 1, 5.0, 2},
      // Only answers count: a failed source's site takes no vote away.
      {"failed_source_takes_no_vote", {fails(refused), RIGHT, RIGHT},
       {TO_B, u"", u""}, 1, 5.0, 3},
      // Wine 8 tells no final URL, only the Host it sent last: the scheme is
      // the one asked, its own port left out of Host.
      {"host_header_alone", {F20, F20, RIGHT}, {u"B.example.com", u"b.example.com", u"c.example.com"},
       4, 0, 3, true},
      {"host_header_with_another_port", {RIGHT, RIGHT},
       {u"b.example.com:8443", u"b.example.com"}, 1, 5.0, 2, true},
  };
}

class Redirects : public DateSource, public testing::WithParamInterface<RedirectCase> {};

TEST_P(Redirects, OneSiteIsOneVote) {
  const RedirectCase& c = GetParam();
  kestrune::g_count = static_cast<uint8_t>(c.sources.size());
  std::vector<Exchange> script;
  for (std::size_t i = 0; i < c.sources.size(); ++i) {
    const Source& source = c.sources[i];
    Exchange e = source.failure ? *source.failure : dated(at(source.skew));
    e.final_url = c.finals[i];
    e.final_host_only = c.host_only;
    script.push_back(e);
  }
  fake.script(script);
  const int64_t wall = DATE_SECONDS + 5 * HOUR;
  const int32_t got = call(wall);
  EXPECT_EQ(got, c.want);
  if (c.want == GMT_FROM_SERVER) {
    EXPECT_EQ(offset, c.hours);
  }
  EXPECT_EQ(fake.exchanges(), c.asked);
  EXPECT_TRUE(fake.still_open().empty());
}

INSTANTIATE_TEST_SUITE_P(Sources, Redirects, testing::ValuesIn(redirect_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SiteOf, HostLowerCaseAndPortResolved) {
  struct Row {
    std::u16string url;
    bool ok;
    std::string host;
    uint16_t port;
  };
  const Row rows[] = {
      {u"https://b.example.com/", true, "b.example.com", 443},
      {u"HTTPS://B.Example.Com", true, "b.example.com", 443},
      {u"http://b.example.com/p?q#f", true, "b.example.com", 80},
      {u"https://b.example.com:8443/", true, "b.example.com", 8443},
      {u"https://b.example.com:/", true, "b.example.com", 443},
      {u"https://user:pw@b.example.com:444/x@y", true, "b.example.com", 444},
      {u"https://[::1]:8443/", true, "[::1]", 8443},
      {u"https://[::1]/", true, "[::1]", 443},
      {u"https://b.example.com?fresh=1", true, "b.example.com", 443},
      {u"https://b.example.com:65536/", false, "", 0},
      {u"https://b.example.com:44x/", false, "", 0},
      {u"https://[::1/", false, "", 0},
      {u"https:///", false, "", 0},
      {u"ftp://b.example.com/", false, "", 0},
      {u"https://b.\u00e9xample.com/", false, "", 0},
      {u"https://" + std::u16string(254, u'a') + u"/", false, "", 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.url.begin(), r.url.end()));
    kestrune::Site site;
    ASSERT_EQ(kestrune::site_of(r.url, site), r.ok);
    if (!r.ok) continue;
    EXPECT_EQ(std::string(site.host), r.host);
    EXPECT_EQ(site.port, r.port);
  }
  // A URL the library asks, its port 0 the scheme's own.
  const kestrune::Site asked = kestrune::site_of(kestrune::ServiceUrl{true, 0, "B.example.COM", "/", true});
  kestrune::Site reached;
  ASSERT_TRUE(kestrune::site_of(u"https://b.example.com:443/", reached));
  EXPECT_TRUE(kestrune::same_site(asked, reached));
}

// ---- Bounded waits ---------------------------------------------------------

// Each source either answers at once, or is silent: it uses up the wait it
// was given (the tick count jumps by it during the send) and then fails as
// WinHTTP's time-out does. Or it takes `ms` and then fails.
struct Wait {
  bool answers;
  uint32_t ms = 0;  // a failing source's time; 0: the whole wait it was given
};
const Wait ANSWERS = {true};
const Wait SILENT = {false};

struct DeadlineCase {
  const char* name;
  std::vector<Wait> sources;
  std::vector<int32_t> waits;  // the time-outs each source asked was given
  int32_t want;
};

void PrintTo(const DeadlineCase& c, std::ostream* out) { *out << c.name; }

constexpr uint32_t TIMED_OUT = 12002;  // ERROR_WINHTTP_TIMEOUT

std::vector<DeadlineCase> deadline_cases() {
  return {
      {"one_source", {ANSWERS}, {8000}, 1},
      {"one_silent_source", {SILENT}, {8000}, 4},
      // One silent of three, wherever it stands: still 1 from the others.
      {"silent_first", {SILENT, ANSWERS, ANSWERS}, {8000, 6000, 6000}, 1},
      {"silent_second", {ANSWERS, SILENT, ANSWERS}, {8000, 8000, 6000}, 1},
      {"silent_third_not_asked", {ANSWERS, ANSWERS, SILENT}, {8000, 8000}, 1},
      // Two or three silent: 14 s in all, the third not asked.
      {"two_silent_of_two", {SILENT, SILENT}, {8000, 6000}, 4},
      {"three_silent", {SILENT, SILENT, SILENT}, {8000, 6000}, 4},
      {"silent_silent_answers", {SILENT, SILENT, ANSWERS}, {8000, 6000}, 4},
      // What is left is the wait, down to a second; less, and none is asked.
      {"a_second_left", {{false, 13000}, ANSWERS, ANSWERS}, {8000, 1000, 1000}, 1},
      {"less_than_a_second_left", {{false, 13001}, ANSWERS, ANSWERS}, {8000}, 4},
  };
}

class Deadline : public DateSource, public testing::WithParamInterface<DeadlineCase> {};

TEST_P(Deadline, EachSourceWaitsWhatIsLeftOf14Seconds) {
  const DeadlineCase& c = GetParam();
  kestrune::g_count = static_cast<uint8_t>(c.sources.size());
  fake.stop_ticks(true);
  const uint64_t start = fake.ticks();
  std::vector<Exchange> script;
  for (const Wait& w : c.sources) {
    Exchange e = dated();
    if (!w.answers) {
      e.fail = Op::http_receive_response;
      e.error = TIMED_OUT;
    }
    script.push_back(e);
  }
  fake.script(script);
  // A silent source holds the send until its time-out: the tick count moves
  // on by the receive time-out just set, or by the row's own time.
  fake.on_send([&](int exchange) {
    const Wait& w = c.sources.at(static_cast<std::size_t>(exchange));
    if (w.answers) return;
    int32_t set = 0;
    for (const auto& call : fake.calls())
      if (call.op == Op::http_set_timeouts) set = call.timeouts[3];
    fake.advance_ticks(w.ms ? w.ms : static_cast<uint64_t>(set));
  });
  EXPECT_EQ(call(DATE_SECONDS + 5 * HOUR), c.want);
  std::vector<int32_t> waits;
  for (const auto& call : fake.calls()) {
    if (call.op == Op::http_set_timeouts) {
      EXPECT_EQ(call.timeouts[0], 0) << "the resolver keeps its own limits";
      EXPECT_EQ(call.timeouts[1], call.timeouts[3]) << "connect";
      EXPECT_EQ(call.timeouts[2], call.timeouts[3]) << "send";
      waits.push_back(call.timeouts[3]);
    }
    if (call.op == Op::http_set_head_timeout) {
      EXPECT_EQ(call.timeouts[0], waits.back()) << "head";
    }
  }
  EXPECT_EQ(waits, c.waits);
  EXPECT_LE(fake.ticks() - start, kestrune::DATE_ATTEMPT_MS);
  EXPECT_TRUE(fake.still_open().empty());
  fake.on_send(nullptr);
}

INSTANTIATE_TEST_SUITE_P(Sources, Deadline, testing::ValuesIn(deadline_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- The one asking of a Date source ----------------------------------------

// What ask_date_source, which the DLL and the doctor both call, makes of each
// kind of exchange.
TEST_F(DateSource, AskOneSourceTellsWhatCameAndWhy) {
  struct Row {
    const char* name;
    Exchange exchange;
    kestrune::FetchResult fetched;
    uint32_t error;
    std::optional<DateFault> fault;  // on FETCH_OK
    std::string site;
    bool redirected;
  };
  Exchange unresolved = dated();
  unresolved.fail = Op::http_send_request_headers;
  unresolved.error = 12007;  // ERROR_WINHTTP_NAME_NOT_RESOLVED
  Exchange refused = unresolved;
  refused.error = 12029;  // ERROR_WINHTTP_CANNOT_CONNECT
  Exchange silent = dated();
  silent.fail = Op::http_receive_response;
  silent.error = TIMED_OUT;
  Exchange no_session = dated();
  no_session.fail = Op::http_open;
  Exchange redirected = dated();
  redirected.final_url = u"https://Time.Example.NET:8443/now";
  Exchange unknown = dated();
  unknown.final_url = std::nullopt;
  Exchange by_host = dated();  // as Wine tells it
  by_host.final_url = u"time.example.net:8443";
  by_host.final_host_only = true;
  Exchange no_date = redirected;
  no_date.date = DateQuery::ABSENT;
  const Row rows[] = {
      {"answered", dated(), kestrune::FETCH_OK, 0, DateFault::NONE, "www.example.com", false},
      {"redirected", redirected, kestrune::FETCH_OK, 0, DateFault::NONE, "time.example.net",
       true},
      {"final_url_unknown", unknown, kestrune::FETCH_OK, 0, DateFault::NONE, "www.example.com",
       false},
      {"redirected_by_host", by_host, kestrune::FETCH_OK, 0, DateFault::NONE, "time.example.net",
       true},
      {"no_date_after_redirect", no_date, kestrune::FETCH_OK, 0, DateFault::NO_DATE,
       "time.example.net", true},
      {"name_does_not_resolve", unresolved, kestrune::FETCH_EXCHANGE_FAILED, 12007, {},
       "www.example.com", false},
      {"refused", refused, kestrune::FETCH_EXCHANGE_FAILED, 12029, {}, "www.example.com", false},
      {"time_out", silent, kestrune::FETCH_EXCHANGE_FAILED, TIMED_OUT, {}, "www.example.com",
       false},
      {"no_session", no_session, kestrune::FETCH_OPEN_FAILED, kestrune::fake::SCRIPTED_ERROR, {},
       "www.example.com", false},
  };
  // The tick count in the query: a path without it asks the same URL first
  // after every load, which a cache may hold.
  fake.stop_ticks(true);
  fake.set_ticks(0x1234abcd5);
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    fake.script({r.exchange});
    fake.reset();
    kestrune::DateAsk ask;
    kestrune::ask_date_source(kestrune::g_url, 7000, ask);
    EXPECT_EQ(ask.fetched, r.fetched);
    EXPECT_EQ(ask.error, r.error);
    EXPECT_EQ(std::string(ask.path).substr(0, 18), "/?fresh=1234abcd5.");
    EXPECT_EQ(std::string(ask.site.host), r.site);
    EXPECT_EQ(ask.redirected, r.redirected);
    if (r.fault) {
      EXPECT_EQ(static_cast<int>(ask.fault), static_cast<int>(*r.fault));
      EXPECT_EQ(ask.clock_after, DATE_SECONDS + 3);
      EXPECT_EQ(ask.answered(), *r.fault == DateFault::NONE);
      if (ask.answered()) {
        EXPECT_EQ(ask.gmt_time, DATE_SECONDS);
      }
    } else {
      EXPECT_FALSE(ask.answered());
    }
    for (const auto& call : fake.calls()) {
      if (call.op == Op::http_set_timeouts) {
        EXPECT_EQ(call.timeouts[3], 7000);
      }
    }
    EXPECT_TRUE(fake.still_open().empty());
  }
}

}  // namespace
