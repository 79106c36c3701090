// The GMT offset of a clock reading: asked of the time service at most once
// an hour while it answers, else taken from the machine's clock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "gmt/http_fetch.h"
#include "gmt/service_host.h"
#include "module/kestrune.h"

namespace kestrune {

// Results of GetGmtOffset: which source the offset rests on. The public
// header defines them; these are the same names, not a second definition.
using ::GMT_FROM_CLOCK;
using ::GMT_FROM_SERVER;

// A service answer is used for this many seconds, counted from the start of
// the request that brought it.
inline constexpr int64_t CACHE_LIFETIME = 3600;

// The longest a caller waits for a service attempt that another caller
// made. The attempt may never end: a terminal kills a script thread that
// overruns its deadline, in the middle of the exchange too. After the lease
// the claim is stale; the caller answers from the clock, and the next call
// asks the service itself. A minute is twice the wait for a silent server's
// response (HEAD_TIMEOUT_MS and RECEIVE_TIMEOUT_MS, 30 s, which every
// exchange sets, so that Wine keeps them too), so a live attempt has nearly
// always ended by then, and a killed one holds up the other callers for a
// minute at most. A refused connection fails at once; a host that drops the attempt
// to connect is given up by the system's TCP (about 21 s on Windows), at
// CONNECT_TIMEOUT_MS at the latest, which is the lease itself. What may
// outlast the lease is a body dripped for more than a minute: its waiters
// then answer from the clock, and its late outcome is stored nowhere, as
// for a killed caller.
// With several Date sources the lease is per exchange: the claimer renews it
// as it goes on to the next source. A Date source's exchange waits
// DATE_WAIT_MS at most, and the whole attempt ends by DATE_ATTEMPT_MS, well
// within one lease, so a live attempt is never declared stale, and a killed
// caller holds the others up for a minute after the exchange it died in
// began.
inline constexpr uint32_t ATTEMPT_LEASE_MS = 60'000;

// Only the first bytes of the body carry the time; reading stops here, so a
// broken or hostile service cannot make a 32-bit terminal run out of memory.
inline constexpr std::size_t GMT_BODY_LIMIT = 64 * 1024;

// The process-wide cache. Every field is read and written under the cache
// lock only: on i686 neither the 64-bit integer nor the double is stored in
// one atomic step.
struct GmtOffsetCache {
  int64_t last_attempt = 0;  // clock at the start of the latest service attempt
  int32_t cached_state = 0;  // 1 when cached_offset holds a service answer
  double cached_offset = 0.0;
};

// Reads one number from the start of a body the way "%d" does: up to the
// first zero byte, white space 0x09-0x0D and 0x20 skipped, one optional sign
// right before the digits, digits gathered modulo 2^32. Returns 1 and sets
// value when a number was read; -1 when the text ends before a digit; 0 when
// another byte stands where the sign or first digit should be.
int32_t scan_gmt_body(std::string_view body, int32_t& value) noexcept;

// A Date source's Date (plus Age) must name a moment from the start of the
// DLL's build year (a Date before the DLL was built is a server clock gone
// wrong, or one that was never set) to the last second a 32-bit wall_time
// names, 2106-02-07T06:28:15Z. The year comes from the build (gmt/CMakeLists.txt).
inline constexpr int32_t DATE_EARLIEST_YEAR = KESTRUNE_BUILD_YEAR;
inline constexpr int64_t DATE_LATEST = 4'294'967'295;

// Why a Date source's answer is no time; NONE when it is one.
enum class DateFault : uint8_t {
  NONE,
  STATUS,       // a final 1xx or 3xx (a redirect WinHTTP would not follow), or 407
  NO_DATE,      // the response has no Date
  BAD_DATE,     // WinHTTP cannot parse it, its fields are no date, or there are several
  TOO_EARLY,    // before DATE_EARLIEST_YEAR
  TOO_LATE,     // past DATE_LATEST
  BAD_AGE,      // an Age that is not one whole number of seconds
  AGED,         // an Age over DATE_AGE_LIMIT: a cache answered, its Date maybe its own clock
  FAR_FROM_CLOCK,  // Date + Age more than DATE_CLOCK_LIMIT from this machine's clock
};

// The most Age a Date source's answer may carry. Some caches keep the
// origin's Date (Date + Age is then the time), others write their own clock
// into Date and still send Age (adding it then counts the cache's time
// twice), and nothing in the answer tells which. Within a minute the error
// cannot pass a minute, whichever it was; beyond, the answer is no time.
inline constexpr int64_t DATE_AGE_LIMIT = 60;

// The farthest a Date source's time may lie from this machine's clock, in
// either direction: 15 hours, the default limit of Windows' own time service
// on a stand-alone machine. Farther, one of the two clocks is wrong and the
// answer cannot say which: no time.
inline constexpr int64_t DATE_CLOCK_LIMIT = 54'000;

// Seconds since 1970 of a UTC calendar time; false when its fields name no
// moment (month 13, 31 April, 24:00; a leap second's :60 is taken as the
// next second).
bool civil_seconds(const CivilTime& t, int64_t& seconds) noexcept;

// An Age header: one field, its value decimal digits only (optional blanks
// around them, as HTTP allows around any field value). Several Age fields,
// or a value longer than the platform's room, or over 2^32, are a failure:
// which cache's count is meant cannot be known, and a guess may be wrong
// by hours. No Age is 0.
bool read_age(const HeaderText& age, int64_t& seconds) noexcept;

// The GMT time a Date source's response gives: Date + Age, where Age is at
// most DATE_AGE_LIMIT and the sum lies within DATE_CLOCK_LIMIT of clock_now,
// this machine's clock read right after the exchange. Every final status
// but 1xx, 3xx and 407 counts: a 404 or 503 page is still the site's clock
// over the checked connection (a CDN's error page carries its edge's
// clock); a final 3xx is a redirect WinHTTP would not follow (to plain
// HTTP), and 407 is the proxy's own answer, not the site's. gmt_time is
// written only on NONE.
DateFault date_gmt_time(uint32_t status, const DateHeaders& headers, int64_t clock_now,
                        int64_t& gmt_time) noexcept;

// The longest path date_request_path writes, its terminating zero included.
inline constexpr std::size_t DATE_REQUEST_PATH_CAPACITY = SERVICE_PATH_CAPACITY + 32;

// The path a Date source is asked with: the stamped path and a query that
// no request has carried before, so that no cache on the way holds an
// answer for it. The token is `ticks` (platform().ticks_ms()) and `counter`
// (a count of the process's requests, so that two in the same millisecond
// differ) in hex: "/p?fresh=<ticks>.<counter>". A path that already has a query
// keeps it, the token appended with '&'. An empty path is "/". Writes a
// zero-terminated path into out and returns its length; a path too long for
// out is cut to leave room for the token, which is never cut.
std::size_t date_request_path(std::string_view path, uint64_t ticks, uint32_t counter,
                              char (&out)[DATE_REQUEST_PATH_CAPACITY]) noexcept;

// Several Date sources (two or three stamped) are asked one after another,
// in the order stamped, and compared. Each answer is carried to one moment,
// the call's first clock reading: the whole seconds the clock moved on
// during its exchange are added to its difference from wall_time, as for a
// single source. Two answers agree when those differences lie at most this
// many seconds apart.
inline constexpr int32_t SOURCE_AGREEMENT_LIMIT = 5;

// One source's outcome: failed (no connection, TLS, no Date, an Age it
// cannot read, out of bounds), or the seconds from its GMT at the first
// clock reading to wall_time.
struct SourceAnswer {
  bool answered = false;
  double seconds = 0.0;
};

enum class Agreement : uint8_t {
  ASK_NEXT,  // no answer yet: ask the next source
  AGREED,    // `seconds` is the answer
  NONE,      // no answer can be had: the clock answers, nothing is cached
};
struct AgreedAnswer {
  Agreement agreement;
  double seconds;
};

// The rule, over the first `asked` of `stamped` sources' outcomes, in the
// order asked. Two that agree: their mean. Two that disagree: the next is
// asked; when it agrees with either, the median of the three; else NONE. A
// failed source counts for nothing; one answer stands alone only when every
// other source failed. Asked after each answer, it stops at the first two
// that agree. One stamped source: its answer, or NONE.
AgreedAnswer agree_sources(const SourceAnswer* answers, std::size_t asked,
                           std::size_t stamped) noexcept;

// The longest a cache-missing call spends on its Date sources, from the
// start of the attempt: each is asked with WinHTTP's waits at
// min(DATE_WAIT_MS, what is left), and none is asked with less than
// DATE_LEAST_WAIT_MS left. One after another on the caller's thread: the
// library starts no threads, and leaves no exchange running past its call.
// 14 s, not 15: WinHTTP ends its last wait a little after the time-out and
// the handles close after that, and a call must end within 15 s. After one
// silent source 6 s are left for the two others: several exchanges on a
// slow machine or link.
inline constexpr uint32_t DATE_ATTEMPT_MS = 14'000;
inline constexpr uint32_t DATE_LEAST_WAIT_MS = 1'000;

// The wait a Date source is asked with when `elapsed` ms of the attempt
// are gone; 0 when too little is left to ask it at all.
uint32_t date_source_wait(uint64_t elapsed) noexcept;

// The site an answer came from: a URL's host, lower case, and its port, the
// scheme's own when it names none. Two answers from one site are one clock.
struct Site {
  char host[SERVICE_HOST_CAPACITY] = {};
  uint16_t port = 0;
};

// The site of an absolute http(s) URL ("https://User@Host:8443/p" is
// host:8443); false for anything else, or a host too long for Site.
bool site_of(std::u16string_view url, Site& site) noexcept;
// The site a URL the library asks names.
Site site_of(const ServiceUrl& url) noexcept;
// The site a request ended at, as the platform told it; `secure`: the
// scheme asked, for a Host header alone. False when it names none.
bool site_of(const FinalUrl& url, bool secure, Site& site) noexcept;
bool same_site(const Site& a, const Site& b) noexcept;

// One Date source asked once, exactly as GetGmtOffset asks it: the path
// with its own query (date_request_path, with the tick count and the
// process's request counter), the no-cache headers, HEAD, WinHTTP's waits
// at `wait_ms`. The doctor asks each source through this too.
struct DateAsk {
  char path[DATE_REQUEST_PATH_CAPACITY] = {};  // the path and query asked
  FetchResult fetched = FETCH_EXCHANGE_FAILED;
  uint32_t error = 0;     // the platform's error of a failed exchange (0: none given)
  uint32_t status = 0;    // on FETCH_OK
  DateHeaders headers;    // on FETCH_OK
  int64_t clock_after = 0;  // this machine's clock right after the exchange, on FETCH_OK
  DateFault fault = DateFault::NONE;  // on FETCH_OK: why the answer is no time
  int64_t gmt_time = 0;   // Date + Age, when the answer is a time
  // Where the answer came from: the final URL's site, else (the platform
  // could not say) the site asked.
  Site site;
  bool redirected = false;  // the final URL's site is not the one asked
  bool answered() const noexcept { return fetched == FETCH_OK && fault == DateFault::NONE; }
};
void ask_date_source(const ServiceUrl& url, uint32_t wait_ms, DateAsk& ask) noexcept;

// Asks the time service. 1: gmt_time holds its answer. -1: the exchange
// failed or the body ends before a digit (or a Date source's answer is no
// time, see date_gmt_time). 0: the body holds no number.
// gmt_time is written only on 1. clock_after (when given) receives this
// machine's clock, read right after the exchange, on 1, and for a Date
// source whenever the exchange took place (the bound is checked against
// it); otherwise it is left as passed. A Date source is asked with
// DATE_WAIT_MS.
int32_t fetch_gmt_time(int64_t& gmt_time, int64_t* clock_after = nullptr) noexcept;
// The same, of one source (source 1 is service_url()).
int32_t fetch_gmt_time(const ServiceUrl& url, int64_t& gmt_time,
                       int64_t* clock_after = nullptr) noexcept;

// later - earlier in seconds; 0 when either is negative.
double time_diff(int64_t later, int64_t earlier) noexcept;

// Seconds to hours in quarter-hour steps; halfway goes towards +infinity.
double round_quarter_hour(double seconds) noexcept;

}  // namespace kestrune
