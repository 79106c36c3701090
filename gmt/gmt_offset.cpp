#include "gmt/gmt_offset.h"

#include <atomic>
#include <cmath>

#include "gmt/cache_lock.h"
#include "gmt/gmt_offset_testing.h"
#include "gmt/http_fetch.h"
#include "gmt/platform.h"

namespace kestrune {

namespace {

// Everything here is guarded by the cache lock. Besides the cache itself it
// records the claim on a service attempt under way, so that callers who miss
// the cache meanwhile wait for that attempt instead of sending their own, and
// for no longer than the lease.
struct CacheRecord {
  GmtOffsetCache cache;
  bool attempt_under_way = false;
  // Counts claims. A claimer stores its outcome only while its claim is the
  // one under way: a stale claimer that returns late stores nothing.
  uint32_t claim = 0;
  uint64_t claimed_at = 0;  // platform().ticks_ms() when the claim was made
  uint32_t lease_ms = ATTEMPT_LEASE_MS;
  int32_t waiters = 0;
};
constinit CacheRecord record;

bool is_space(unsigned char c) { return c == 0x20 || (c >= 0x09 && c <= 0x0D); }
bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

bool within_limit(double a, double b) {
  return a - b <= SOURCE_AGREEMENT_LIMIT && b - a <= SOURCE_AGREEMENT_LIMIT;
}

double clock_offset(int64_t wall_time, int64_t now) {
  return round_quarter_hour(time_diff(wall_time, now));
}

struct Outcome {
  int32_t state;  // 1: offset is from the service; 0: the attempt failed
  double offset;
};

// Under the cache lock: the claim's lease runs from now, as long as the
// claim is still the one under way. A claimer renews it before each further
// source, so that a live attempt of several sources is judged by its latest
// exchange, and a killed one holds the others up for one lease after it.
void renew_claim(uint32_t claim) noexcept {
  cache_lock::Guard held;
  if (record.attempt_under_way && record.claim == claim)
    record.claimed_at = platform().ticks_ms();
}

// One attempt, made with no lock held: source 1, or the Date sources in the
// order stamped until two agree (agree_sources), within DATE_ATTEMPT_MS of
// the attempt's start. An answer from a site that an earlier answer came
// from (a redirect to it) is that site's clock again: it is not counted. An
// answer is unusable when wall_time is 0.
Outcome ask_service(int64_t wall_time, int64_t now, uint32_t claim) noexcept {
  const ServiceUrls urls = service_urls();
  const uint64_t start = platform().ticks_ms();
  SourceAnswer answers[SERVICE_SOURCE_COUNT];
  Site sites[SERVICE_SOURCE_COUNT];
  AgreedAnswer agreed = {Agreement::NONE, 0.0};
  for (std::size_t i = 0; i < urls.count; ++i) {
    if (i > 0) renew_claim(claim);
    const ServiceUrl& url = urls.source[i];
    // Whole seconds by which the clock advanced from the first reading to
    // the end of this exchange: the answer as of that reading, whichever
    // source gave it.
    if (!url.date) {
      int64_t gmt_time = 0, after = now;
      if (fetch_gmt_time(url, gmt_time, &after) == 1)
        answers[i] = {true, time_diff(wall_time, gmt_time) + time_diff(after, now)};
    } else if (const uint32_t wait = date_source_wait(platform().ticks_ms() - start)) {
      DateAsk ask;
      ask_date_source(url, wait, ask);
      bool counted = ask.answered();
      for (std::size_t j = 0; counted && j < i; ++j)
        counted = !(answers[j].answered && same_site(sites[j], ask.site));
      if (counted) {
        answers[i] = {true, time_diff(wall_time, ask.gmt_time) + time_diff(ask.clock_after, now)};
        sites[i] = ask.site;
      }
    }
    agreed = agree_sources(answers, i + 1, urls.count);
    if (agreed.agreement != Agreement::ASK_NEXT) break;
  }
  if (agreed.agreement != Agreement::AGREED || wall_time == 0) return {0, 0.0};
  return {1, round_quarter_hour(agreed.seconds)};
}

// Counts the Date requests of the process: two in the same millisecond
// still ask with different queries.
constinit std::atomic<uint32_t> date_requests{0};

// Appends `value` in lower-case hex, without leading zeros. Shifts only: a
// 64-bit division would pull a helper of the compiler's into the 32-bit DLL.
std::size_t put_hex(char* out, std::size_t at, uint64_t value) noexcept {
  int shift = 60;
  while (shift > 0 && (value >> shift) == 0) shift -= 4;
  for (; shift >= 0; shift -= 4) out[at++] = "0123456789abcdef"[(value >> shift) & 0xF];
  return at;
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool starts_with(std::u16string_view text, std::string_view part) {
  if (text.size() < part.size()) return false;
  for (std::size_t i = 0; i < part.size(); ++i)
    if (text[i] > 0x7F || lower(static_cast<char>(text[i])) != part[i]) return false;
  return true;
}

enum class Plan { ANSWERED, FROM_CLOCK, ASK_SERVICE };

// Under the cache lock, until the claim it was given is no longer the one
// under way: the attempt ended, or its lease ran out, in which case this
// caller declares it stale. A stale attempt counts as a failed one.
void wait_for_attempt(uint32_t claim) noexcept {
  ++record.waiters;
  while (record.attempt_under_way && record.claim == claim) {
    const uint64_t waited = platform().ticks_ms() - record.claimed_at;
    if (waited >= record.lease_ms) {
      // Its claimer was killed, or is stuck far beyond any default time-out.
      record.attempt_under_way = false;
      record.cache.cached_state = 0;
      cache_lock::wake_all();
      break;
    }
    cache_lock::wait_for(static_cast<uint32_t>(record.lease_ms - waited));
  }
  --record.waiters;
}

// Under the cache lock: answer from the cache, wait for another caller's
// attempt and take its outcome, or claim the attempt for this caller.
Plan consult_cache(int64_t now, double& offset_hours, uint32_t& claim) noexcept {
  cache_lock::Guard held;
  GmtOffsetCache& cache = record.cache;
  if (time_diff(now, cache.last_attempt) < CACHE_LIFETIME &&
      cache.cached_state > 0) {
    offset_hours = cache.cached_offset;
    return Plan::ANSWERED;
  }
  if (record.attempt_under_way) {
    wait_for_attempt(record.claim);
    if (cache.cached_state > 0) {
      offset_hours = cache.cached_offset;
      return Plan::ANSWERED;
    }
    return Plan::FROM_CLOCK;
  }
  // Noted before the service is asked, whatever the outcome.
  cache.last_attempt = now;
  record.attempt_under_way = true;
  claim = ++record.claim;
  record.claimed_at = platform().ticks_ms();
  return Plan::ASK_SERVICE;
}

void store_outcome(uint32_t claim, const Outcome& outcome) noexcept {
  {
    cache_lock::Guard held;
    // A stale claim: a newer attempt, or the clock, answers in its place.
    if (!record.attempt_under_way || record.claim != claim) return;
    record.cache.cached_state = outcome.state;
    if (outcome.state > 0) record.cache.cached_offset = outcome.offset;
    record.attempt_under_way = false;
  }
  cache_lock::wake_all();
}

int32_t gmt_offset(int64_t wall_time, int32_t use_server,
                   double& offset_hours) noexcept {
  const int64_t now = platform().clock_now();
  if (use_server != 0) {
    uint32_t claim = 0;
    switch (consult_cache(now, offset_hours, claim)) {
      case Plan::ANSWERED:
        return GMT_FROM_SERVER;
      case Plan::FROM_CLOCK:
        break;
      case Plan::ASK_SERVICE: {
        const Outcome outcome = ask_service(wall_time, now, claim);
        store_outcome(claim, outcome);
        if (outcome.state > 0) {
          offset_hours = outcome.offset;
          return GMT_FROM_SERVER;
        }
        break;
      }
    }
  }
  // The first clock reading, even after a failed attempt.
  offset_hours = clock_offset(wall_time, now);
  return GMT_FROM_CLOCK;
}

}  // namespace

int32_t scan_gmt_body(std::string_view body, int32_t& value) noexcept {
  const std::size_t zero = body.find('\0');
  if (zero != std::string_view::npos) body = body.substr(0, zero);
  std::size_t i = 0;
  const std::size_t n = body.size();
  while (i < n && is_space(static_cast<unsigned char>(body[i]))) ++i;
  if (i == n) return -1;
  const bool negative = body[i] == '-';
  if (body[i] == '-' || body[i] == '+') {
    if (++i == n) return -1;
  }
  if (!is_digit(static_cast<unsigned char>(body[i]))) return 0;
  // Unsigned, so that overflow wraps modulo 2^32 as "%d" does in practice.
  uint32_t v = 0;
  for (; i < n && is_digit(static_cast<unsigned char>(body[i])); ++i)
    v = v * 10u + static_cast<uint32_t>(body[i] - '0');
  if (negative) v = 0u - v;
  value = static_cast<int32_t>(v);
  return 1;
}

bool civil_seconds(const CivilTime& t, int64_t& seconds) noexcept {
  static constexpr uint8_t MONTH_DAYS[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const int32_t y = t.year;
  const bool leap = y % 4 == 0 && (y % 100 != 0 || y % 400 == 0);
  if (t.month < 1 || t.month > 12 || t.day < 1 ||
      t.day > MONTH_DAYS[t.month - 1] + (t.month == 2 && leap) || t.hour > 23 ||
      t.minute > 59 || t.second > 60)
    return false;
  // Hinnant's days_from_civil, for years from 0 on, in 32 bits: a year of
  // 16 bits keeps every term small, and 64-bit division would pull a helper
  // of the compiler's into the 32-bit DLL.
  const int32_t ym = y - (t.month <= 2);
  const int32_t era = ym / 400;
  const int32_t yoe = ym - era * 400;
  const int32_t doy = (153 * (t.month > 2 ? t.month - 3 : t.month + 9) + 2) / 5 + t.day - 1;
  const int32_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  const int64_t days = int64_t{era} * 146097 + doe - 719468;
  seconds = ((days * 24 + t.hour) * 60 + t.minute) * 60 + t.second;
  return true;
}

bool read_age(const HeaderText& age, int64_t& seconds) noexcept {
  if (age.fields == 0) {
    seconds = 0;
    return true;
  }
  if (age.fields > 1 || !age.whole || age.length > sizeof age.text / sizeof age.text[0])
    return false;
  std::size_t from = 0, to = age.length;
  while (from < to && (age.text[from] == u' ' || age.text[from] == u'\t')) ++from;
  while (to > from && (age.text[to - 1] == u' ' || age.text[to - 1] == u'\t')) --to;
  if (from == to) return false;
  int64_t value = 0;
  for (std::size_t i = from; i < to; ++i) {
    const char16_t c = age.text[i];
    if (c < u'0' || c > u'9') return false;
    value = value * 10 + (c - u'0');
    if (value > DATE_LATEST) return false;
  }
  seconds = value;
  return true;
}

DateFault date_gmt_time(uint32_t status, const DateHeaders& headers, int64_t clock_now,
                        int64_t& gmt_time) noexcept {
  if (status < 200 || status > 599 || (status >= 300 && status <= 399) || status == 407)
    return DateFault::STATUS;
  if (headers.date == DateQuery::ABSENT) return DateFault::NO_DATE;
  int64_t date = 0;
  if (headers.date != DateQuery::READ || !civil_seconds(headers.civil, date))
    return DateFault::BAD_DATE;
  if (headers.civil.year < DATE_EARLIEST_YEAR) return DateFault::TOO_EARLY;
  int64_t age = 0;
  if (!read_age(headers.age, age)) return DateFault::BAD_AGE;
  if (age > DATE_AGE_LIMIT) return DateFault::AGED;
  if (date + age > DATE_LATEST) return DateFault::TOO_LATE;
  const int64_t apart = date + age - clock_now;
  if (apart > DATE_CLOCK_LIMIT || apart < -DATE_CLOCK_LIMIT) return DateFault::FAR_FROM_CLOCK;
  gmt_time = date + age;
  return DateFault::NONE;
}

AgreedAnswer agree_sources(const SourceAnswer* answers, std::size_t asked,
                           std::size_t stamped) noexcept {
  double got[3];
  std::size_t n = 0;
  for (std::size_t i = 0; i < asked && n < 3; ++i)
    if (answers[i].answered) got[n++] = answers[i].seconds;
  const Agreement otherwise = asked < stamped ? Agreement::ASK_NEXT : Agreement::NONE;
  if (n == 0) return {otherwise, 0.0};
  // Alone: it stands only when no other source is left to ask.
  if (n == 1) return {asked < stamped ? Agreement::ASK_NEXT : Agreement::AGREED, got[0]};
  if (within_limit(got[0], got[1])) return {Agreement::AGREED, (got[0] + got[1]) / 2};
  if (n == 2) return {otherwise, 0.0};
  // The first two disagreed; the third settles it only by agreeing with one
  // of them. The median then lies between those two, so the false ticker
  // moves it by nothing.
  if (!within_limit(got[0], got[2]) && !within_limit(got[1], got[2]))
    return {Agreement::NONE, 0.0};
  const double low = got[0] < got[1] ? got[0] : got[1];
  const double high = got[0] < got[1] ? got[1] : got[0];
  return {Agreement::AGREED, got[2] < low ? low : got[2] > high ? high : got[2]};
}

std::size_t date_request_path(std::string_view path, uint64_t ticks, uint32_t counter,
                              char (&out)[DATE_REQUEST_PATH_CAPACITY]) noexcept {
  // "?fresh=" or "&fresh=", 16 and 8 hex digits, the dot and the zero.
  constexpr std::size_t TOKEN = 7 + 16 + 1 + 8 + 1;
  if (path.empty()) path = "/";
  std::size_t at = 0;
  bool query = false;
  for (; at < path.size() && at < DATE_REQUEST_PATH_CAPACITY - TOKEN; ++at) {
    out[at] = path[at];
    query = query || path[at] == '?';
  }
  out[at++] = query ? '&' : '?';
  for (const char c : std::string_view("fresh=")) out[at++] = c;
  at = put_hex(out, at, ticks);
  out[at++] = '.';
  at = put_hex(out, at, counter);
  out[at] = '\0';
  return at;
}

int32_t fetch_gmt_time(int64_t& gmt_time, int64_t* clock_after) noexcept {
  return fetch_gmt_time(service_url(), gmt_time, clock_after);
}

uint32_t date_source_wait(uint64_t elapsed) noexcept {
  if (elapsed >= DATE_ATTEMPT_MS) return 0;
  const uint64_t left = DATE_ATTEMPT_MS - elapsed;
  if (left < DATE_LEAST_WAIT_MS) return 0;
  return left < DATE_WAIT_MS ? static_cast<uint32_t>(left) : DATE_WAIT_MS;
}

bool site_of(std::u16string_view url, Site& site) noexcept {
  uint16_t port = 0;
  std::size_t at = 0;
  if (starts_with(url, "https://")) {
    port = HTTPS_PORT;
    at = 8;
  } else if (starts_with(url, "http://")) {
    port = HTTP_PORT;
    at = 7;
  } else {
    return false;
  }
  std::size_t end = at;
  while (end < url.size() && url[end] != u'/' && url[end] != u'?' && url[end] != u'#') ++end;
  // Past any user name and password.
  for (std::size_t i = at; i < end; ++i)
    if (url[i] == u'@') at = i + 1;
  std::size_t host_end = at;
  if (host_end < end && url[host_end] == u'[') {
    while (host_end < end && url[host_end] != u']') ++host_end;
    if (host_end == end) return false;
    ++host_end;
  } else {
    while (host_end < end && url[host_end] != u':') ++host_end;
  }
  if (host_end == at || host_end - at >= SERVICE_HOST_CAPACITY) return false;
  if (host_end < end) {
    if (url[host_end] != u':') return false;
    uint32_t value = 0;
    for (std::size_t i = host_end + 1; i < end; ++i) {
      if (url[i] < u'0' || url[i] > u'9') return false;
      value = value * 10 + (url[i] - u'0');
      if (value > 65535) return false;
    }
    // "host:" names the scheme's own port.
    if (host_end + 1 < end) port = static_cast<uint16_t>(value);
  }
  site = Site{};
  for (std::size_t i = at; i < host_end; ++i) {
    if (url[i] > 0x7F) return false;
    site.host[i - at] = lower(static_cast<char>(url[i]));
  }
  site.port = port;
  return true;
}

Site site_of(const ServiceUrl& url) noexcept {
  Site site;
  for (std::size_t i = 0; i < url.host.size() && i + 1 < SERVICE_HOST_CAPACITY; ++i)
    site.host[i] = lower(url.host[i]);
  site.port = url.port ? url.port : url.secure ? HTTPS_PORT : HTTP_PORT;
  return site;
}

bool site_of(const FinalUrl& url, bool secure, Site& site) noexcept {
  if (!url.known) return false;
  if (!url.host_only) return site_of(std::u16string_view(url.text, url.length), site);
  char16_t text[8 + FINAL_URL_CAPACITY];
  const std::u16string_view scheme = secure ? u"https://" : u"http://";
  std::size_t n = 0;
  for (const char16_t c : scheme) text[n++] = c;
  for (uint32_t i = 0; i < url.length && i < FINAL_URL_CAPACITY; ++i) text[n++] = url.text[i];
  return site_of(std::u16string_view(text, n), site);
}

bool same_site(const Site& a, const Site& b) noexcept {
  if (a.port != b.port) return false;
  for (std::size_t i = 0; i < SERVICE_HOST_CAPACITY; ++i) {
    if (a.host[i] != b.host[i]) return false;
    if (a.host[i] == '\0') return true;
  }
  return true;
}

void ask_date_source(const ServiceUrl& url, uint32_t wait_ms, DateAsk& ask) noexcept {
  const uint32_t counter = date_requests.fetch_add(1, std::memory_order_relaxed);
  const std::size_t length = date_request_path(url.path, platform().ticks_ms(), counter, ask.path);
  ServiceUrl asked = url;
  asked.path = std::string_view(ask.path, length);
  ByteBuffer body;
  ask.fetched = http_post(asked, body, GMT_BODY_LIMIT, &ask.status, &ask.headers, wait_ms,
                          &ask.error);
  const Site stamped = site_of(url);
  ask.site = stamped;
  if (ask.fetched != FETCH_OK) return;
  Site reached;
  if (site_of(ask.headers.final_url, url.secure, reached)) {
    ask.site = reached;
    ask.redirected = !same_site(reached, stamped);
  }
  ask.clock_after = platform().clock_now();
  ask.fault = date_gmt_time(ask.status, ask.headers, ask.clock_after, ask.gmt_time);
}

int32_t fetch_gmt_time(const ServiceUrl& url, int64_t& gmt_time, int64_t* clock_after) noexcept {
  if (url.date) {
    DateAsk ask;
    ask_date_source(url, DATE_WAIT_MS, ask);
    if (ask.fetched != FETCH_OK) return -1;
    if (clock_after) *clock_after = ask.clock_after;
    if (!ask.answered()) return -1;
    gmt_time = ask.gmt_time;
    return 1;
  }
  ByteBuffer body;
  uint32_t status = 0;
  if (http_post(url, body, GMT_BODY_LIMIT, &status) > FETCH_OK)
    return -1;
  // An error page is no answer, however it begins: "404 page not found" or
  // "503 Service Unavailable" would read as a time in 1970. A final 3xx is a
  // redirect WinHTTP would not follow.
  if (status < 200 || status > 299) return -1;
  int32_t value = 0;
  const int32_t scanned = scan_gmt_body(body.view(), value);
  if (scanned == 1) {
    gmt_time = value;
    if (clock_after) *clock_after = platform().clock_now();
  }
  return scanned;
}

double time_diff(int64_t later, int64_t earlier) noexcept {
  if (later < 0 || earlier < 0) return 0.0;
  return static_cast<double>(later - earlier);
}

double round_quarter_hour(double seconds) noexcept {
  return std::floor(seconds / 3600.0 * 4.0 + 0.5) * 0.25;
}

namespace gmt_testing {

void reset_gmt_offset_cache() noexcept {
  cache_lock::Guard held;
  record.cache = GmtOffsetCache{};
  record.attempt_under_way = false;
  ++record.claim;  // whatever claim is left is stale
  record.lease_ms = ATTEMPT_LEASE_MS;
  record.waiters = 0;
}

GmtOffsetCache gmt_offset_cache() noexcept {
  cache_lock::Guard held;
  return record.cache;
}

int32_t gmt_offset_waiters() noexcept {
  cache_lock::Guard held;
  return record.waiters;
}

void set_attempt_lease_ms(uint32_t ms) noexcept {
  cache_lock::Guard held;
  record.lease_ms = ms;
}

uint32_t attempt_lease_ms() noexcept {
  cache_lock::Guard held;
  return record.lease_ms;
}

void wake_waiters() noexcept { cache_lock::wake_all(); }

void end_attempt_unannounced() noexcept {
  cache_lock::Guard held;
  record.cache.cached_state = 0;
  record.attempt_under_way = false;
  ++record.claim;  // the claimer's outcome is stale
}

}  // namespace gmt_testing
}  // namespace kestrune

extern "C" int32_t KESTRUNE_CALL GetGmtOffset(uint32_t wall_time,
                                              int32_t use_server,
                                              double* offset_hours) {
  // A script that passes no place for the answer must not bring the terminal
  // down: the call still runs (and may fill the cache), the answer is dropped.
  double answer = 0.0;
  const int32_t result = kestrune::gmt_offset(wall_time, use_server, answer);
  if (offset_hours) *offset_hours = answer;
  return result;
}
