// The doctor's verdict from recorded exchanges, without a network: one
// table of what the doctor saw (the exchange, the proxy, what the library's
// code in the probe and the DLL beside it answered, whether that DLL could be
// loaded) and what the verdict must then say, and the exit status with it.
// The end-to-end runs (tests/doctor_test.py) show what Wine's WinHTTP gives;
// this table pins the thresholds and the failures Wine cannot be made to
// show on demand.
#include "probe/doctor/verdict.h"

#include <gtest/gtest.h>
#include <winhttp.h>

#include <cctype>
#include <ostream>
#include <string>
#include <vector>

#include "gmt/gmt_offset.h"
#include "probe/doctor/sources.h"
#include "probe/doctor/tls_offers.h"
#include "probe/doctor/tunnel.h"

namespace kestrune::probe {
namespace {

// The machine's clock for every case that does not call dated(), which replaces f.now. Certificate
// validity and answer times are counted from it, so a case such as NOW + 86400 lands exactly on
// the one-day threshold the table pins.
constexpr int64_t NOW = 1797119785;  // the machine's clock in every case
constexpr uint32_t WALL = NOW + 2 * 3600;
constexpr const char* HOST = "time.example.test";
// The host a recording falls back to when the DLL beside the probe is unusable. The "default host
// does not resolve" case expects the verdict to recognise it and advise set-host or a hosts-file
// line.
constexpr const char* DEFAULT_HOST = "time.kestrune.invalid";
constexpr const char* PROXY = "127.0.0.1:3128";
constexpr const char* LOCALHOST = "localhost";
// The default for asks(), certificate() and no_certificate(). Its host and port reappear in the
// expected texts as "localhost on port 8443".
constexpr const char* SECURE_URL = "https://localhost:8443/access/gmt.php";
// The plain-HTTP twin of SECURE_URL, used as the first hop of redirect cases. Port 8080 also
// appears in expected redirect texts.
constexpr const char* PLAIN_URL = "http://localhost:8080/access/gmt.php";

// What the doctor saw: a clean 200 with the time, and both the library's
// code and the DLL answering 1, until a case changes it.
struct Seen {
  // The findings that derive() completes and judge() reads. Cases mutate it before derive runs in
  // judged().
  Findings f;
  // The recorded exchange. Cases reset it to Exchange{} when the failure came before any response,
  // so no status or body from the default 200 leaks in.
  Exchange x;
  // Proxy settings as read. Default-constructed means no proxy and not under Wine until a case
  // sets them.
  Proxies p;
  // Unless a case gives the DLL's offset, it is the one the doctor's own
  // reading gives.
  bool dll_offset_given = false;
  // Stamped with two Date sources that, asked again by the doctor, gave the
  // time source 1 gave: the verdict is then judged over them both.
  bool two_sources = false;
  // ... or both failed, as source 1's exchange did.
  bool two_failed = false;

  // Setting the flag is what keeps judged() from overwriting this value with the doctor's own
  // offset after derive(). Assigning f.dll_offset directly would be undone.
  void dll_offset(double hours) {
    f.dll_offset = hours;
    dll_offset_given = true;
  }

  // The default is a clean success. Both the library's code and the DLL answer GMT_FROM_SERVER,
  // and the body is NOW's ten digits plus a newline, 11 bytes. The cut-short case relies on that
  // length.
  Seen() {
    f.host = HOST;
    f.wall_time = WALL;
    f.now = NOW;
    f.result = f.dll_result = GMT_FROM_SERVER;
    f.url = default_service_url(HOST);
    answer(std::to_string(NOW) + "\n");
  }

  // A complete response with this status and body.
  void answer(const std::string& body, DWORD status = 200, const char* text = "OK") {
    // Each flag set here is one the verdict checks for completeness. Content-Length equals the
    // body size and the end is clean, so no default answer reads as cut short.
    x.response = true;
    x.status = status;
    x.status_text = text;
    x.body = body;
    x.has_length = true;
    // Cases that want a truncated body raise content_length afterwards. With the 11-byte default
    // body, content_length = 12 yields "11 of 12 bytes".
    x.content_length = body.size();
    x.clean_end = true;
  }

  // The DLL, and the library's code before it, answered from the clock.
  void from_clock() { f.result = f.dll_result = GMT_FROM_CLOCK; }

  // service_host ties the proxy to the host being asked. bypassed() and the HTTPS-only case then
  // decide whether WinHTTP would really use the proxy for it.
  void through_proxy() {
    p.static_read = true;
    p.static_proxy = PROXY;
    // Copied now, so cases must call asks() before through_proxy() if they want the proxy judged
    // against localhost rather than HOST.
    p.service_host = f.host;
  }

  // The proxy's bypass list names the service's host.
  void bypassed() { p.static_bypass = std::string("<local>;") + f.host; }

  // The exchange failed at `step`, before or after the response began.
  void failed(const char* step, DWORD error) {
    // failed() also switches both results to the clock. A failed exchange leaves the DLL answering
    // 4, and cases that need another DLL result assign it afterwards.
    x.failed_step = step;
    x.error = error;
    from_clock();
  }

  // The reply's head came `ms` after the request was sent.
  void reply_after(double ms) {
    // Fixes the send start at 100 ms and the REQUEST_SENT notice at 150 ms. The head then arrives
    // ms after that notice.
    x.send_began_ms = 100;
    x.notices = {{WINHTTP_CALLBACK_STATUS_REQUEST_SENT, 150}};
    // The "exactly at the slow mark" case expects no slow note, which holds only if the wait is
    // counted from the 150 ms notice rather than from send_began_ms. A reply_after(8000) then
    // shows "8.0 s".
    x.head_ms = 150 + ms;
  }

  // Kestrune.dll beside the probe could not be used; the recording asked
  // the default host, which does not resolve.
  void dll_unusable(DllProblem problem, uint16_t file_machine = 0) {
    // Every field any DLL message might quote is filled whatever the problem, so one helper serves
    // all DllProblem cases. For example, file_size 1000 becomes "its 1000 bytes".
    f.dll.problem = problem;
    f.dll.path = "C:\\terminal\\Kestrune.dll";
    // The probe's machine. The "64-bit DLL beside a 32-bit probe" case swaps this after the call.
    f.dll.probe_machine = 0x8664;
    f.dll.file_machine = file_machine;
    f.dll.file_size = 1000;
    f.dll.error = "error 193: not a valid Win32 application";
    f.dll.missing_export = "GetGmtOffset";
    // The recording then went to the default host and failed to resolve. The DLL cases check that
    // the verdict blames the DLL and never advises set-host because of this.
    f.host = DEFAULT_HOST;
    x = Exchange{};
    failed("send", ERROR_WINHTTP_NAME_NOT_RESOLVED);
    // The DLL never ran, so it gave no result. Zero is neither 1 nor 4.
    f.dll_result = 0;
  }

  // The DLL asks `url` (https://localhost:8443/... unless given).
  void asks(const char* url = SECURE_URL) {
    // Checked with EXPECT so a misspelt URL in a case fails loudly instead of leaving f.url
    // half-filled.
    EXPECT_EQ(parse_service_url(url, f.url), UrlProblem::OK) << url;
    // asks() always sets the host to localhost, even for other URLs. The wildcard cases reassign
    // f.host after calling it.
    f.host = LOCALHOST;
  }

  // The DLL's exchange failed on TLS before any response: as Wine 8 reports
  // every certificate fault, unless another error is given.
  void tls_failed(DWORD error = ERROR_WINHTTP_SECURE_CHANNEL_ERROR) {
    // Calls asks() first so the URL is HTTPS. The exchange is then emptied, because a TLS failure
    // comes before any response.
    asks();
    x = Exchange{};
    failed("send", error);
  }

  // The doctor's own look got a certificate for localhost from the test CA,
  // valid from a day ago for ten days, that the system's check passed.
  CertificateFinding& certificate(const char* url = SECURE_URL) {
    // Returns the finding by reference so a case can break one property. The defaults pass the
    // chain check and the name check and are in date around NOW.
    CertificateFinding& k = f.certificate;
    k.url = url;
    k.got = true;
    k.subject = "CN=localhost";
    k.issuer = "CN=Kestrune test CA";
    k.names = {LOCALHOST};
    // One day before NOW to ten days after, measured from the fixed NOW. A case calling dated()
    // moves f.now but not these bounds.
    k.not_before = NOW - 86400;
    k.not_after = NOW + 10 * 86400;
    k.chain_checked = true;
    k.name_checked = true;
    return k;
  }

  // The doctor's own look got no certificate: its exchange, which accepts
  // any, failed on TLS itself.
  void no_certificate(DWORD error) {
    // got stays false, so the finding records only that the doctor's own any-certificate exchange
    // failed at send with this error. The verdict uses this to tell "no TLS agreed" from a
    // certificate fault.
    f.certificate.url = SECURE_URL;
    f.certificate.failed_step = "send";
    f.certificate.error = error;
  }

  // A Date source (set-host --date) that answered with this Date and Age:
  // the site's clock is `ahead` seconds ahead of this machine's, in the year
  // after the DLL's build year (an earlier Date is refused).
  void dated(const char* date_raw, const char* age_raw = "", DWORD status = 200,
             DateQuery query = DateQuery::READ, int64_t ahead = 0) {
    EXPECT_EQ(parse_date_url("https://www.example.test", f.url), UrlProblem::OK);
    f.host = "www.example.test";
    // Any status other than 200 gets the text "Status", hence expected phrases such as "HTTP 101
    // Status". A Date source's time is taken whatever the page's status.
    answer("", status, status == 200 ? "OK" : "Status");
    x.has_length = false;
    // date_asked marks the exchange as a Date query. The query kind comes from the case: READ,
    // ABSENT or UNREADABLE.
    x.date_asked = true;
    x.date.date = query;
    // The parsed date sits one year after DATE_EARLIEST_YEAR, so it passes the earliest-year
    // check. SITE_DATE's text is only shown, and cases testing other years overwrite civil after
    // the call.
    x.date.civil = {static_cast<uint16_t>(DATE_EARLIEST_YEAR + 1), 6, 15, 12, 0, 0};
    x.date_raw = date_raw;
    // Zero fields only when the header is absent. The two-fields case raises it to 2 afterwards.
    x.date_fields = query == DateQuery::ABSENT ? 0 : 1;
    x.age_raw = age_raw;
    // With an Age, its characters are copied one by one into date.age.text, length counting them,
    // and one Age field is recorded. An empty age_raw leaves no Age at all.
    if (*age_raw) {
      x.date.age.fields = 1;
      for (const char* c = age_raw; *c; ++c) x.date.age.text[x.date.age.length++] = *c;
    }
    // The site's clock in seconds from the civil date. EXPECT_TRUE catches a civil date
    // civil_seconds refuses.
    int64_t site = 0;
    EXPECT_TRUE(civil_seconds(x.date.civil, site));
    // The machine's clock is placed ahead seconds behind the site. For example, ahead = 600 makes
    // the site 600 s ahead, which is the "10 minutes ahead" case.
    f.now = site - ahead;
    // The wall time stays two hours ahead of the machine's clock, as WALL is for NOW. The cases'
    // offsets follow from this: with ahead = 600, wall minus site is 6600 s.
    f.wall_time = static_cast<uint32_t>(f.now + 2 * 3600);
  }

  // A hop of the doctor's walk: a status with a Location, or a failure.
  void hop(const char* url, DWORD status, const char* location = "") {
    Hop h;
    h.url = url;
    // The walk's first hop repeats the DLL's POST, and later hops use GET. The expected texts
    // speak of POST only for the first URL.
    h.method = f.walk.hops.empty() ? "POST" : "GET";
    h.status = status;
    // Only 301 and 308 get their own reason texts, since those are the ones the expected strings
    // quote.
    h.status_text = status == 301 ? "Moved Permanently" : status == 308 ? "Permanent Redirect"
                                                                         : "OK";
    h.location = location;
    f.walk.hops.push_back(h);
  }
  // A hop that failed before any status: status 0 with the failed step and error. The verdict
  // reports what went wrong "there", at that URL.
  void failed_hop(const char* url, DWORD error) {
    hop(url, 0);
    f.walk.hops.back().failed_step = "send";
    f.walk.hops.back().error = error;
  }
};

struct Case {
  const char* name;
  // Fills a default Seen with what the case saw. Captureless lambdas in the table convert to this
  // plain function pointer.
  void (*make)(Seen& s);
  // 0 means the DLL answered from the service, EXIT_IN_DOUBT means it answered but in doubt, and
  // the other values are the failures in the table (2, 3, 5, 8).
  int exit_status;
  // Searched as a substring. An empty string is found at position 0 and so always passes, which
  // lets cases test only `never`.
  std::string says;         // a part the verdict must hold
  std::string never = "";   // a part it must not hold
};

// Opens the verdict of every plain success. The success cases check that it appears and that "but"
// does not.
const std::string ANSWERS = "Kestrune.dll answers from the service (1) here";
const std::string SLOW = "the reply took";
// The advice ending the DLL cases where the file itself is wrong (not a DLL, cut short, foreign
// machine, no export).
const std::string COPY_AGAIN = "copy Kestrune.dll from the ZIP again";

// Only dated()'s civil date enters the arithmetic. This string is the raw header echoed back, so
// the expected texts quote it as written.
const std::string SITE_DATE = "Tue, 15 Jun 2027 12:00:00 GMT";  // as shown only

// Each row is built on a fresh Seen in judged(). Helper calls inside a row run in order, and a
// later one can overwrite an earlier one's fields.
const Case CASES[] = {
    {"the service answers", [](Seen&) {}, 0, ANSWERS, "but"},

    // A Date source: the site's clock, whatever the page's status; each
    // fault that leaves no time named, and what to do.
    {"a Date source answers", [](Seen& s) { s.dated(SITE_DATE.c_str()); }, 0,
     "https://www.example.test/ answered (HTTP 200) with Date " + SITE_DATE +
         "; Kestrune.dll answers from the site's clock (1) here",
     "but"},
    {"a Date source's 404 page is its clock", [](Seen& s) { s.dated(SITE_DATE.c_str(), "", 404); },
     0, "answered (HTTP 404) with Date"},
    {"a Date through a cache, with its Age", [](Seen& s) { s.dated(SITE_DATE.c_str(), "12"); }, 0,
     "with Date " + SITE_DATE + ", Age 12; Kestrune.dll answers from the site's clock (1) here"},
    {"a Date two days off: no time",
     [](Seen& s) {
       // 2*86400 + 3600 = 176400 s ahead, far past the 15-hour bound of 54000 s. The DLL answers
       // from the clock, so from_clock() follows.
       s.dated(SITE_DATE.c_str(), "", 200, DateQuery::READ, 2 * 86400 + 3600);
       s.from_clock();
     },
     5, "more than 15 hours from this machine's clock: this machine's clock is off (set it), or"
        " the site's is (stamp another site)"},
    // Age and the 15-hour bound at their edges: past either, the DLL
    // answers 4; within 15 h but past 2 minutes, its 1 is in doubt.
    {"an Age of 60 s counts",
     [](Seen& s) { s.dated(SITE_DATE.c_str(), "60"); }, 0,
     "with Date " + SITE_DATE + ", Age 60; Kestrune.dll answers from the site's clock (1) here"},
    {"an Age of 61 s: a cache's Date",
     [](Seen& s) {
       // One second past the 60 s Age the previous case accepts. A Date that old is taken as a
       // cache's clock and refused.
       s.dated(SITE_DATE.c_str(), "61");
       s.from_clock();
     },
     5, "https://www.example.test/: a cache in front of this site answered (Age 61 s); its Date"
        " may be its own clock, so the DLL takes no time from it. Stamp a page of this site that"
        " no cache holds, or stamp another HTTPS site you trust"},
    {"15 hours ahead: in doubt",
     [](Seen& s) { s.dated(SITE_DATE.c_str(), "", 200, DateQuery::READ, 54000); }, EXIT_IN_DOUBT,
     "54000 s ahead of this machine's clock, more than 2 minutes"},
    {"15 hours and a second ahead",
     [](Seen& s) {
       // 54001 s is one second past 15 hours. The expected text gives the machine's clock as the
       // site's Date minus 54001 s.
       s.dated(SITE_DATE.c_str(), "", 200, DateQuery::READ, 54001);
       s.from_clock();
     },
     5, "https://www.example.test/ answered with Date " + SITE_DATE + ", and this machine's clock"
        " says 2027-06-14T20:59:59Z: its Date plus Age lies more than 15 hours from this"
        " machine's clock"},
    {"15 hours and a second behind",
     [](Seen& s) {
       // The mirror case: the machine's clock 54001 s ahead of the site. The bound holds in both
       // directions.
       s.dated(SITE_DATE.c_str(), "", 200, DateQuery::READ, -54001);
       s.from_clock();
     },
     5, "lies more than 15 hours from this machine's clock: this machine's clock is off (set it),"
        " or the site's is (stamp another site)"},
    {"a Date source with no Date",
     [](Seen& s) {
       // No Date header, so dated() records zero Date fields and the verdict says the site tells
       // no time.
       s.dated("", "", 200, DateQuery::ABSENT);
       s.from_clock();
     },
     5, "https://www.example.test/ answered HTTP 200 OK with no Date header, so it tells no time;"
        " stamp another HTTPS site you trust"},
    {"a Date WinHTTP cannot read",
     [](Seen& s) {
       // A Date WinHTTP cannot parse. The verdict must not call it an obsolete form, since it is
       // no HTTP date at all.
       s.dated("yesterday", "", 200, DateQuery::UNREADABLE);
       s.from_clock();
     },
     5, "Date header, \"yesterday\", is not an HTTP date WinHTTP reads", "obsolete"},
    // A refused Date is named for its fault.
    {"two Date fields",
     [](Seen& s) {
       // Two dates joined in one header value. The count of 2 set just below, not the text, is
       // what names the fault.
       s.dated("Tue, 15 Jun 2027 12:00:00 GMT, Tue, 15 Jun 2027 11:00:00 GMT", "", 200,
               DateQuery::UNREADABLE);
       s.x.date_fields = 2;
       s.from_clock();
     },
     5, "is 2 Date fields, each perhaps another clock's (a cache's, the site's): no one of them"
        " is the answer; stamp another HTTPS site you trust"},
    {"a Date in the RFC 850 form",
     [](Seen& s) {
       // The two-digit-year form with a weekday name. The verdict must name it as the obsolete RFC
       // 850 form.
       s.dated("Tuesday, 15-Jun-27 12:00:00 GMT", "", 200, DateQuery::UNREADABLE);
       s.from_clock();
     },
     5, "is the obsolete RFC 850 form, which HTTP no longer lets a server send and WinHTTP never"
        " writes back: the DLL takes only the IMF-fixdate form"},
    {"a Date in the asctime form",
     [](Seen& s) {
       // The asctime form, whose day is padded with a space. The expected text quotes it with both
       // spaces kept.
       s.dated("Tue Jun  1 12:00:00 2027", "", 200, DateQuery::UNREADABLE);
       s.from_clock();
     },
     5, "\"Tue Jun  1 12:00:00 2027\", is the obsolete asctime form"},
    {"a Date without GMT is no date",
     [](Seen& s) {
       // A date without its zone is not treated as an obsolete form but as unreadable, so
       // "obsolete" must not appear.
       s.dated("Tue, 15 Jun 2027 12:00:00", "", 200, DateQuery::UNREADABLE);
       s.from_clock();
     },
     5, "is not an HTTP date WinHTTP reads", "obsolete"},
    // A Date source's site is not the user's to start or to re-certify.
    // Two sites stamped, neither answering: source 1's cause and fix stay.
    {"two Date sources, neither answering",
     [](Seen& s) {
       // dated("") gives the host and Date URL. The exchange is then emptied, since the failure
       // came before any response.
       s.dated("");
       s.x = Exchange{};
       s.failed("send", ERROR_WINHTTP_NAME_NOT_RESOLVED);
       // judged() then adds two failed source looks. The verdict must say no source gave a time
       // and still name source 1's cause and fix.
       s.two_failed = true;
     },
     5, "no source gave a time: the DLL answers from the clock (4); source 1: www.example.test"
        " does not resolve here: check the name and this machine's DNS"},
    {"a Date source's site refuses the connection",
     [](Seen& s) {
       // A refused connection at a Date source. The advice is to stamp another site, never to
       // start a service the user does not run.
       s.dated("");
       s.x = Exchange{};
       s.failed("send", ERROR_WINHTTP_CANNOT_CONNECT);
     },
     5, "nothing accepted a connection to www.example.test on port 443: the site is down, or"
        " does not serve HTTPS on that port, or a firewall here stops it; stamp another HTTPS"
        " site you trust",
     "start the service"},
    {"a Date source's certificate from an untrusted root",
     [](Seen& s) {
       // tls_failed() reparses SECURE_URL through asks(), which rewrites f.url. url.date must
       // therefore be set after it, or the source would read as a time service.
       s.tls_failed();
       s.f.url.date = true;
       CertificateFinding& k = s.certificate();
       k.chain_errors = CERT_TRUST_IS_UNTRUSTED_ROOT;
       // The root named at the chain's end. The verdict must name it as a private CA and not tell
       // the user to get a certificate.
       k.root = "CN=Private Root";
     },
     5, "its chain leads to the root CN=Private Root, a private CA; stamp another HTTPS site you"
        " trust",
     "Get a certificate"},
    {"a Date source's expired certificate",
     [](Seen& s) {
       // Expired a day before NOW, with the machine's clock at NOW. The advice leaves renewal to
       // the site and raises the machine's date.
       s.tls_failed();
       s.f.url.date = true;
       s.certificate().not_after = NOW - 86400;
     },
     5, "if that date has not yet come, this machine's own date is wrong: correct it; otherwise"
        " it is the site's to renew; stamp another HTTPS site you trust",
     "renew it on the server"},
    {"a Date source's site of an older TLS only",
     [](Seen& s) {
       s.tls_failed();
       s.f.url.date = true;
       s.no_certificate(ERROR_WINHTTP_SECURE_CHANNEL_ERROR);
       // The first field marks the offers as known. Both newer versions are refused, so the server
       // speaks only an older TLS.
       s.f.offers = {true, Offer::REFUSED, Offer::REFUSED};
     },
     5, "which the DLL never asks for, being unsafe: the site is not yours to set up: stamp"
        " another HTTPS site you trust",
     "ssl_protocols"},
    {"a Date source's site that demands a client certificate",
     [](Seen& s) {
       // A client-certificate demand at a site the user does not run. The advice must not name a
       // server setting.
       s.tls_failed(ERROR_WINHTTP_CLIENT_AUTH_CERT_NEEDED);
       s.f.url.date = true;
     },
     5, "a login by certificate that the DLL never offers; stamp another HTTPS site you trust",
     "ssl_verify_client"},
    // The DLL's 1 is OK only with the offset the doctor's own reading gives,
    // and a Date more than 2 minutes from this machine's clock is in doubt.
    {"a Date 2 minutes ahead: no doubt",
     [](Seen& s) { s.dated(SITE_DATE.c_str(), "", 200, DateQuery::READ, 120); }, 0,
     "answers from the site's clock (1) here", "2 minutes"},
    {"a Date 2 minutes and a second ahead",
     [](Seen& s) { s.dated(SITE_DATE.c_str(), "", 200, DateQuery::READ, 121); }, EXIT_IN_DOUBT,
     "answers from the site's clock (1) here, but the site's time is 121 s ahead of this"
     " machine's clock, more than 2 minutes: either this machine's clock is off (set it; the"
     " answer is then right), or the site's clock, or a cache's in front of it, is (the answer"
     " is then off by as much: stamp another site). To tell which, compare with a second site"},
    {"a Date 20 minutes behind",
     [](Seen& s) { s.dated(SITE_DATE.c_str(), "", 200, DateQuery::READ, -1200); }, EXIT_IN_DOUBT,
     "the site's time is 1200 s behind this machine's clock, more than 2 minutes"},
    // Two sources that agree, far from this machine's clock: which way
    // their time stands from it, and their GMT from the wall time asked.
    {"two sources agree 10 minutes ahead",
     [](Seen& s) {
       // The site is 600 s ahead, and wall minus site is 7200 - 600 = 6600 s, 1.83 h, which rounds
       // to the quarter 1.75. judged() makes both sources report those 6600 s.
       s.dated(SITE_DATE.c_str(), "", 200, DateQuery::READ, 600);
       s.two_sources = true;
     },
     EXIT_IN_DOUBT,
     "offset_hours = 1.75, their GMT 6600 s behind the wall time asked; but their time is 600 s"
     " ahead of this machine's clock, more than 2 minutes: with sources 1 and 2 agreeing"},
    {"two sources agree 10 minutes behind, GMT ahead of the wall time",
     [](Seen& s) {
       // With ahead = -600 the machine's clock is 600 s past the site.
       s.dated(SITE_DATE.c_str(), "", 200, DateQuery::READ, -600);
       // The wall time is 3 h behind the clock, so wall minus site is -10800 - 600 = -11400 s? No:
       // site is now - 600... Wall minus site is -10200 s, -2.83 h, rounding to -2.75 as expected.
       s.f.wall_time = static_cast<uint32_t>(s.f.now - 3 * 3600);
       s.two_sources = true;
     },
     EXIT_IN_DOUBT,
     "offset_hours = -2.75, their GMT 10200 s ahead of the wall time asked; but their time is"
     " 600 s behind this machine's clock"},
    {"the DLL's offset is not the doctor's reading",
     [](Seen& s) { s.dll_offset(2.25); }, EXIT_IN_DOUBT,
     "Kestrune.dll answered 1 with offset_hours 2.25, but the service's time this probe read a"
     " moment before (2026-12-12T23:56:25Z) gives 2.00 for the same clock reading"},
    {"the DLL's offset is not the doctor's reading of a Date",
     [](Seen& s) {
       // With ahead 0, wall minus site is 7200 s, so the doctor's own offset is 2.00.
       s.dated(SITE_DATE.c_str());
       // 1.75 differs from the 2.00 the doctor derived, so the DLL's 1 is in doubt.
       s.dll_offset(1.75);
     },
     EXIT_IN_DOUBT, "answered 1 with offset_hours 1.75, but the site's Date this probe read"},
    {"a Date before the build year",
     [](Seen& s) {
       // The raw text is shown in the verdict. The civil date set below is what falls before
       // DATE_EARLIEST_YEAR.
       s.dated("Thu, 01 Jan 1970 00:00:00 GMT");
       s.x.date.civil = {1970, 1, 1, 0, 0, 0};
       s.from_clock();
     },
     5, "clock is wrong: its Date, Thu, 01 Jan 1970 00:00:00 GMT, lies before " +
            std::to_string(DATE_EARLIEST_YEAR)},
    // Only the Age carries it past the last second a wall_time names: the
    // site's clock is named, not its Age.
    {"a Date plus Age past 2106",
     [](Seen& s) {
       // The Date itself is the last second the verdict names. The Age of 1 carries Date plus Age
       // one second past it, so the site's clock is blamed, not the Age's form.
       s.dated("Sun, 07 Feb 2106 06:28:15 GMT", "1");
       s.x.date.civil = {2106, 2, 7, 6, 28, 15};
       s.from_clock();
     },
     5, "https://www.example.test/'s clock is wrong: its Date plus Age lies past"
        " 2106-02-07T06:28:15Z, the last second a script's clock reading can name; stamp another"
        " HTTPS site you trust",
     "whole number"},
    {"an Age that is no whole number",
     [](Seen& s) {
       // Two comma-separated Age values are not one whole number, so the DLL takes no time from
       // the Date.
       s.dated(SITE_DATE.c_str(), "5, 7");
       s.from_clock();
     },
     5, "a cache on the way to https://www.example.test/ sent Age \"5, 7\""},
    {"a Date source's final redirect",
     [](Seen& s) {
       // A redirect as the final status. A Date source counts any final 2xx, 4xx or 5xx, so a 3xx
       // gives no time.
       s.dated(SITE_DATE.c_str(), "", 302);
       s.from_clock();
     },
     5, "answered HTTP 302 Status, a redirect WinHTTP did not follow: answer HEAD / at"
        " https://www.example.test/ itself"},
    {"a Date source's final redirect, walked to an answer",
     [](Seen& s) {
       s.dated(SITE_DATE.c_str(), "", 302);
       s.from_clock();
       // The doctor's own walk follows the redirect to an answering page. The advice becomes
       // stamping that final URL as a Date source.
       s.hop("https://www.example.test/", 302, "https://www.example.test/en/");
       s.hop("https://www.example.test/en/", 200);
     },
     5, "stamp the final URL, kestrune-probe set-host --date https://www.example.test/en/"},
    {"a Date source's final redirect to plain HTTP: no such URL to stamp",
     [](Seen& s) {
       s.dated(SITE_DATE.c_str(), "", 302);
       s.from_clock();
       s.hop("https://www.example.test/", 302, "http://www.example.test/");
       s.hop("http://www.example.test/", 200);
     },
     5, "", "set-host --date http://"},
    {"a Date source's 101", [](Seen& s) {
       // A 1xx as the final status is neither 2xx, 4xx nor 5xx, so it gives no time.
       s.dated(SITE_DATE.c_str(), "", 101);
       s.from_clock();
     },
     5, "answered HTTP 101 Status: a Date source counts any final 2xx, 4xx or 5xx"},
    {"through a proxy", [](Seen& s) { s.through_proxy(); }, 0,
     "the service answered (HTTP 200) through the proxy 127.0.0.1:3128; " + ANSWERS},

    // HTTPS through a proxy: the proxy's answer to the doctor's own CONNECT.
    // Wine 8 names a refusal a TLS failure (12157).
    {"a proxy that refuses the tunnel",
     [](Seen& s) {
       s.through_proxy();
       s.tls_failed();
       s.no_certificate(ERROR_WINHTTP_SECURE_CHANNEL_ERROR);
       // The fields are the proxy, the CONNECT target, the step that failed (none), its error, the
       // proxy's status, its status line and its Server header. A 403 here is the proxy refusing
       // the tunnel, so the certificate advice and the update advice must not appear.
       s.f.tunnel = {PROXY, "localhost:8443", nullptr, 0, 403, "HTTP/1.1 403 Forbidden",
                     "squid/5.7"};
     },
     5,
     "the proxy 127.0.0.1:3128 (squid/5.7) refused the tunnel HTTPS needs: it answered CONNECT"
     " localhost:8443 with 403 Forbidden itself, so neither TLS nor the time service was"
     " reached: this is the proxy's doing, not TLS's. Allow CONNECT to localhost on port 8443 in"
     " the proxy's rules",
     "KB3140245"},
    {"a proxy that wants a login for the tunnel",
     [](Seen& s) {
       s.through_proxy();
       s.tls_failed();
       // A 407 to CONNECT with no Server header. The verdict names the login the DLL never sends
       // instead of the "Allow CONNECT" advice.
       s.f.tunnel = {PROXY, "localhost:8443", nullptr, 0, 407,
                     "HTTP/1.1 407 Proxy Authentication Required", ""};
     },
     5, "with 407 Proxy Authentication Required itself, so neither TLS nor the time service was"
        " reached: this is the proxy's doing, not TLS's. It wants a login, which the DLL never"
        " sends",
     "Allow CONNECT"},
    {"a proxy that could not be reached is no refusal of the tunnel",
     [](Seen& s) {
       s.through_proxy();
       s.tls_failed();
       s.no_certificate(ERROR_WINHTTP_SECURE_CHANNEL_ERROR);
       // The CONNECT itself failed at connect with WSAECONNREFUSED and status 0. With no answer
       // from the proxy, nothing may be called a refusal of the tunnel.
       s.f.tunnel = {PROXY, "localhost:8443", "connect", WSAECONNREFUSED, 0, "", ""};
     },
     5, "", "refused the tunnel"},
    {"a proxy that opens the tunnel is not blamed",
     [](Seen& s) {
       s.through_proxy();
       s.tls_failed();
       s.certificate();
       // The tunnel opened (200), so the failure lies past the proxy and the verdict names the TLS
       // connection instead.
       s.f.tunnel = {PROXY, "localhost:8443", nullptr, 0, 200,
                     "HTTP/1.1 200 Connection established", ""};
     },
     5, "the TLS connection to localhost on port 8443 failed", "refused the tunnel"},
    // A client certificate: Windows asks again after the DLL's second try
    // when the server demands one; under Wine nginx answers 400 for it.
    {"a server that demands a client certificate, as Windows reports it",
     [](Seen& s) { s.tls_failed(ERROR_WINHTTP_CLIENT_AUTH_CERT_NEEDED); }, 5,
     "localhost on port 8443 demands a client certificate (error 12044"},
    {"a server that demands a client certificate, as nginx answers Wine",
     [](Seen& s) {
       s.asks();
       // Under Wine the demand reaches the DLL as an ordinary HTTP 400 page. The verdict
       // recognises the page's title and quotes the phrase from it.
       s.answer("<html>\r\n<head><title>400 No required SSL certificate was sent</title></head>",
                400, "Bad Request");
       s.from_clock();
     },
     5,
     "localhost on port 8443 demands a client certificate (it answered HTTP 400 Bad Request \"No"
     " required SSL certificate was sent\"), a login by certificate that the DLL never offers:"
     " let the server only ask for one (nginx: ssl_verify_client optional; HAProxy: verify"
     " optional)"},

    // A time far from the machine's clock is an answer still, with a
    // warning from more than a day away.
    {"23 h away: no warning", [](Seen& s) { s.answer(std::to_string(NOW - 23 * 3600)); }, 0,
     ANSWERS, "from this machine's clock"},
    {"exactly a day away: no warning", [](Seen& s) { s.answer(std::to_string(NOW + 86400)); },
     0, ANSWERS, "from this machine's clock"},
    {"a day and a second away: a warning",
     [](Seen& s) { s.answer(std::to_string(NOW + 86401)); }, 0,
     "but the service's time is 1 day from this machine's clock: is this the time service?"},
    {"about 2 days away: a warning",
     [](Seen& s) { s.answer(std::to_string(NOW - 2 * 86400 - 3600)); }, 0,
     "but the service's time is 2 days from this machine's clock"},
    {"56 years away: a warning in years", [](Seen& s) { s.answer("17971\n"); }, 0,
     "but the service's time is 56 years from this machine's clock"},

    // The DLL reads 64 KiB at most and stops there, without the body's end:
    // a longer answer is complete, not cut short.
    {"an answer longer than the 64 KiB read",
     [](Seen& s) {
       // The time and its newline first, then spaces filling the body to exactly GMT_BODY_LIMIT
       // bytes.
       const std::string number = std::to_string(NOW) + "\n";
       s.answer(number + std::string(GMT_BODY_LIMIT - number.size(), ' '));
       // The server announced 100000 bytes and did not end cleanly. The DLL stops at its limit, so
       // the verdict must not say "cut short".
       s.x.content_length = 100000;
       s.x.clean_end = false;
     },
     0, ANSWERS, "cut short"},
    {"a body one byte short of its length",
     [](Seen& s) {
       // One byte more than the 11-byte default body, which yields "11 of 12 bytes" and the DLL
       // answering 4.
       s.x.content_length = s.x.body.size() + 1;
       s.from_clock();
     },
     5, "the answer was cut short (11 of 12 bytes)"},

    // Error statuses: who made them decides what to do.
    {"a final 301", [](Seen& s) { s.answer("", 301, "Moved Permanently"); s.from_clock(); }, 5,
     "the service answered HTTP 301 Moved Permanently, a redirect WinHTTP did not follow"},
    {"a final 302 through a proxy",
     [](Seen& s) {
       // The status came through the proxy, with no sign it was the proxy's own, so the service is
       // named, "through the proxy".
       s.through_proxy();
       s.answer("", 302, "Found");
       s.from_clock();
     },
     5, "the service answered HTTP 302 Found through the proxy 127.0.0.1:3128, a redirect"},
    {"a proxy that wants a login (407)",
     [](Seen& s) {
       s.through_proxy();
       s.answer("<html>login</html>", 407, "Proxy Authentication Required");
       // The proxy's Server header is quoted in parentheses after its address.
       s.x.server = "squid/5.7";
       s.from_clock();
     },
     5,
     "the proxy 127.0.0.1:3128 (squid/5.7) answered HTTP 407 Proxy Authentication Required"
     " itself: it wants a login, which the DLL never sends"},
    // Only a proxy asks for its login: a 407 is the proxy's, whatever names it.
    {"a proxy's 407 with no header naming it",
     [](Seen& s) {
       s.through_proxy();
       // No header names the proxy, yet a 407 can only be the proxy's, so the verdict still says
       // "itself".
       s.answer("", 407, "Proxy Authentication Required");
       s.from_clock();
     },
     5,
     "the proxy 127.0.0.1:3128 answered HTTP 407 Proxy Authentication Required itself: it wants"
     " a login"},
    {"a proxy that refuses the host (403)",
     [](Seen& s) {
       s.through_proxy();
       s.answer("<html>denied</html>", 403, "Forbidden");
       // The proxy's own error header marks the 403 as the proxy's page. The verdict then names
       // the request its rules refused.
       s.x.squid_error = "ERR_ACCESS_DENIED 0";
       s.from_clock();
     },
     5,
     "the proxy 127.0.0.1:3128 answered HTTP 403 Forbidden itself: its rules refuse POST"
     " http://time.example.test/access/gmt.php"},
    {"a 403 from the service through a proxy",
     [](Seen& s) {
       s.through_proxy();
       s.answer("forbidden", 403, "Forbidden");
       // A Server header that is the web server's, not a proxy's, so the 403 is the service's and
       // "itself" must not appear.
       s.x.server = "nginx/1.22.1";
       s.from_clock();
     },
     5, "the service answered HTTP 403 Forbidden through the proxy", "itself"},
    {"a proxy that cannot reach the host (500)",
     [](Seen& s) {
       s.through_proxy();
       s.answer("<html>Unable to connect</html>", 500, "Unable to connect");
       // The 500 comes with a proxy's Server header, so the verdict blames the proxy for failing
       // to reach the host.
       s.x.server = "tinyproxy/1.11.1";
       s.from_clock();
     },
     5, "answered HTTP 500 Unable to connect itself: it could not resolve or reach"},
    {"nginx's own 404",
     [](Seen& s) {
       s.answer("<center>nginx/1.22.1</center>", 404, "Not Found");
       // The body carries the server's own version banner. The verdict then calls the 404 the web
       // server's own page rather than the script's.
       s.x.server = "nginx/1.22.1";
       s.from_clock();
     },
     5, "nginx answered HTTP 404 Not Found with its own page"},
    {"a 503 whose body holds a time",
     [](Seen& s) {
       // A valid time inside a 5xx body is never taken. The status decides.
       s.answer(std::to_string(NOW), 503, "Service Unavailable");
       s.from_clock();
     },
     5, "the server failed, whatever its body says"},

    // Before any response.
    {"the default host does not resolve",
     [](Seen& s) {
       // The host is DEFAULT_HOST, which resolves only where mapped. The advice covers set-host, a
       // hosts-file line and a Date source.
       s.f.host = DEFAULT_HOST;
       s.x = Exchange{};
       s.failed("send", ERROR_WINHTTP_NAME_NOT_RESOLVED);
     },
     5, "is the default host, which resolves only where it is mapped: point the DLL at your"
        " service with kestrune-probe set-host your.service.host, or add a hosts-file line for"
        " it; with no server of your own, stamp an HTTPS site you trust instead, e.g. your"
        " broker's: kestrune-probe set-host --date https://www.your-broker.example"},
    {"a refusing proxy",
     [](Seen& s) {
       s.through_proxy();
       // The proxy is configured and the connection is refused, so the refusal is the proxy's.
       s.x = Exchange{};
       s.failed("send", ERROR_WINHTTP_CANNOT_CONNECT);
     },
     5, "the proxy 127.0.0.1:3128 refused the connection"},
    // A bypass list naming the service's host: WinHTTP goes direct, and
    // no verdict may name the proxy.
    {"a bypassed proxy, the service refusing",
     [](Seen& s) {
       s.through_proxy();
       // With the host in the bypass list WinHTTP goes direct, and the verdict must not mention
       // the proxy at all.
       s.bypassed();
       s.x = Exchange{};
       s.failed("send", ERROR_WINHTTP_CANNOT_CONNECT);
     },
     5, "nothing accepted a connection to", "proxy"},
    {"a bypassed proxy, the service answering", [](Seen& s) {
       // The same bypass with a success. The answer is the service's direct one, with no proxy
       // named.
       s.through_proxy();
       s.bypassed();
     },
     0, "the service answered (HTTP 200); " + ANSWERS, "proxy"},
    {"a proxy for http only, an https service", [](Seen& s) {
       s.asks();
       s.through_proxy();
       // A proxy only for http= with an HTTPS service, so WinHTTP goes direct.
       s.p.static_proxy = "http=127.0.0.1:3128";
       // The service is HTTPS, which the http= proxy does not cover, so the refusal must be named
       // without the proxy.
       s.p.service_https = true;
       s.x = Exchange{};
       s.failed("send", ERROR_WINHTTP_CANNOT_CONNECT);
     },
     5, "nothing accepted a connection to", "proxy"},

    // After the response began: a reset, as Windows and as Wine report it.
    {"a read that fails mid-body (Windows)",
     [](Seen& s) {
       // A partial body that broke off during the read step, as Windows reports it.
       s.answer("17971");
       // The read error is reported with the status already received, "The answer (HTTP 200) broke
       // off".
       s.x.clean_end = false;
       s.failed("read", ERROR_WINHTTP_CONNECTION_ERROR);
     },
     5,
     "the read step failed: error 12030 ERROR_WINHTTP_CONNECTION_ERROR: the connection was reset"
     " or closed before the answer was complete. The answer (HTTP 200) broke off"},
    {"a query that fails mid-body (Wine)",
     [](Seen& s) {
       // Wine reports the same reset at the query-available step, as a socket error, 10054.
       s.answer("17971");
       s.x.clean_end = false;
       s.failed("query available", WSAECONNRESET);
     },
     5, "the query available step failed: error 10054 WSAECONNRESET: the connection was reset"},

    // Slow replies: named only above the threshold.
    {"a reply just below the slow mark", [](Seen& s) { s.reply_after(SLOW_REPLY_MS - 0.1); }, 0,
     ANSWERS, SLOW},
    {"a reply exactly at the slow mark", [](Seen& s) { s.reply_after(SLOW_REPLY_MS); }, 0, ANSWERS,
     SLOW},
    {"a reply just above the slow mark", [](Seen& s) { s.reply_after(SLOW_REPLY_MS + 0.1); }, 0,
     "; the reply took 3.0 s: the script waits that long at every call that asks the service"},
    {"a slow failure is named too",
     [](Seen& s) {
       s.answer("", 301, "Moved Permanently");
       s.from_clock();
       // A slow reply is named even when the exchange failed, here beside a final 301.
       s.reply_after(8000);
     },
     5, "; the reply took 8.0 s"},

    // What a 2xx body without a number is, from its bytes.
    {"a byte-order mark before the time",
     [](Seen& s) {
       // The three byte-order-mark bytes before the digits stop the number from being read. The
       // verdict names them in hex.
       s.answer("\xEF\xBB\xBF" + std::to_string(NOW));
       s.from_clock();
     },
     5,
     "the service answered (HTTP 200) with a body that begins with a UTF-8 byte-order mark"
     " (EF BB BF), which is no number: save gmt.php as UTF-8 without BOM"},
    {"a byte-order mark after a line's end",
     [](Seen& s) {
       // The mark after a line end is still found and named.
       s.answer("\r\n\xEF\xBB\xBF" + std::to_string(NOW));
       s.from_clock();
     },
     5, "save gmt.php as UTF-8 without BOM"},
    {"an HTML page names its server",
     [](Seen& s) {
       // An HTML page with a Server header. The verdict quotes the header as the page's sender.
       s.answer("<!DOCTYPE html>\n<html><body>Welcome</body></html>");
       s.x.server = "Apache/2.4.57 (Debian)";
       s.from_clock();
     },
     5, "with an HTML page from Apache/2.4.57 (Debian): something other than the time service"},
    {"an HTML page with no Server header",
     [](Seen& s) {
       // An HTML page with no Server header. The verdict says no header names who sent it.
       s.answer("<html><body>Sign in to the network</body></html>");
       s.from_clock();
     },
     5, "with an HTML page (no Server header names who sent it)"},
    {"an HTML page saved with a byte-order mark is a page",
     [](Seen& s) {
       // A byte-order mark before HTML is reported as a page. The BOM advice must not appear.
       s.answer("\xEF\xBB\xBF<html><body>x</body></html>");
       s.from_clock();
     },
     5, "with an HTML page", "BOM"},
    {"an empty 200",
     [](Seen& s) {
       // A 200 with no body: a script that printed nothing.
       s.answer("");
       s.from_clock();
     },
     5, "with an empty body: the server answers that path but sends nothing: a script that"
        " printed nothing"},
    {"white space only",
     [](Seen& s) {
       // Spaces and a line end only, which is reported apart from an empty body.
       s.answer(" \r\n");
       s.from_clock();
     },
     5, "with white space only"},
    {"PHP source sent as text",
     [](Seen& s) {
       // PHP source sent back as text. The content type helps mark it as a server that does not
       // run PHP.
       s.answer("<?php\necho time();\n");
       s.x.content_type = "application/x-httpd-php";
       s.from_clock();
     },
     5, "with gmt.php's PHP source (\"<?php\"), sent as text: this server does not run PHP"},
    {"PHP source inside a page is PHP source",
     [](Seen& s) {
       // PHP tags inside HTML are still reported as PHP source, not as a page.
       s.answer("<html><body><?php echo time(); ?></body></html>");
       s.from_clock();
     },
     5, "PHP source"},
    {"plain text without a number",
     [](Seen& s) {
       // Text with no leading number. The verdict says the body must begin with the time.
       s.answer("time unknown\n");
       s.from_clock();
     },
     5, "the service answered (HTTP 200) with no number: its body must begin with the time"},
    {"a wall time of 0",
     [](Seen& s) {
       // A wall time of 0 makes any answer unusable, even though the exchange itself succeeded.
       s.f.wall_time = 0;
       s.from_clock();
     },
     5, "a wall time of 0 makes any answer unusable"},

    // The DLL's own answer decides, whatever the recording got.
    {"the recording got 1, the DLL 4", [](Seen& s) { s.f.dll_result = GMT_FROM_CLOCK; }, 5,
     "Kestrune.dll answered 4, yet the same request made by this probe a moment before got the"
     " service's answer"},
    {"the recording was cut short, the DLL got 1",
     [](Seen& s) {
       // The recording was cut short (11 of 12 bytes) and the library's code answered 4.
       s.x.content_length = s.x.body.size() + 1;
       // The DLL still answered 1, so the exit is 0, with a note that the probe's own request
       // failed.
       s.f.result = GMT_FROM_CLOCK;
     },
     0, ANSWERS + ", but the same request made by this probe a moment before failed: the answer"
                  " was cut short"},
    {"the DLL answers neither 1 nor 4",
     [](Seen& s) {
       // An answer that is no time, while the DLL reported 7, which is neither 1 nor 4. The exit
       // status becomes 8.
       s.answer("time unknown");
       s.f.result = GMT_FROM_CLOCK;
       s.f.dll_result = 7;
     },
     8, "(Kestrune.dll's GetGmtOffset answered 7, neither 1 nor 4)"},

    // HTTPS. The DLL's error names no fault under Wine (12157 for all);
    // the doctor's own look at the certificate does, on both systems.
    {"an unknown issuer, as Wine reports it",
     [](Seen& s) {
       // Wine reports every certificate fault as 12157, so only the doctor's own look names the
       // fault.
       s.tls_failed();
       CertificateFinding& k = s.certificate();
       k.issuer = "CN=Private CA";
       k.chain_errors = CERT_TRUST_IS_PARTIAL_CHAIN;
       // With one certificate sent and no issuer URL, the fault reads two ways: a private root or
       // an intermediate the server withholds.
       k.sent = 1;  // no issuer URL: a private root as well as an intermediate
     },
     5,
     "the certificate of https://localhost:8443/access/gmt.php: its issuer (CN=Private CA) is"
     " not one this machine trusts: a private CA whose certificate this machine lacks, or an"
     " intermediate the server does not send (it sends only its own certificate). Get a"
     " certificate from a public CA, or, if CN=Private CA is your own CA's root, add its"
     " certificate to this machine's trust store: Trusted Root Certification Authorities"
     " (certutil -addstore Root, or the certificate import wizard) (the DLL's exchange: error"
     " 12157"},
    {"an unknown issuer, as Windows reports it",
     [](Seen& s) {
       // As Windows reports it: 12175 with the invalid-CA flag. The policy error names an
       // untrusted root.
       s.tls_failed(ERROR_WINHTTP_SECURE_FAILURE);
       s.x.secure_failure_flags = WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CA;
       s.certificate().policy_error = static_cast<DWORD>(CERT_E_UNTRUSTEDROOT);
       // The system's check stopped before the name, so the verdict must not claim the names are
       // wrong.
       s.f.certificate.name_checked = false;
     },
     5, "is not one this machine trusts", "names do not include"},
    {"a self-signed certificate",
     [](Seen& s) {
       s.tls_failed();
       CertificateFinding& k = s.certificate();
       // Issuer equals subject, and self_signed is set. The verdict adds "it is self-signed".
       k.issuer = k.subject;
       k.self_signed = true;
       k.chain_errors = CERT_TRUST_IS_UNTRUSTED_ROOT;
     },
     5, "its issuer (CN=localhost) is not one this machine trusts: it is self-signed. Get a"
        " certificate from a public CA"},
    // Chains: the certificates the server sent, and the root at the
    // chain's end.
    {"a chain sent short: a public CA's leaf alone",
     [](Seen& s) {
       s.tls_failed();
       CertificateFinding& k = s.certificate();
       k.issuer = "CN=R3, O=Let's Encrypt";
       k.chain_errors = CERT_TRUST_IS_PARTIAL_CHAIN;
       // Only the leaf sent, with an issuer URL, which means the intermediate is public. The
       // advice is to serve the full chain, not to add a trust-store entry.
       k.sent = 1;
       k.names_issuer_url = true;
     },
     5,
     "the certificate of https://localhost:8443/access/gmt.php: the server sends only its own"
     " certificate; serve the full chain, e.g. certbot's fullchain.pem (its issuer, CN=R3,"
     " O=Let's Encrypt, is an intermediate that only the server can send)",
     "trust store"},
    {"a private CA's chain sent whole: its root named, not the intermediate",
     [](Seen& s) {
       s.tls_failed();
       CertificateFinding& k = s.certificate();
       k.issuer = "CN=Caddy Local Authority - ECC Intermediate";
       k.chain_errors = CERT_TRUST_IS_PARTIAL_CHAIN;
       // Two certificates sent, so the chain is not short. The verdict names the root at the
       // chain's end, not the intermediate.
       k.sent = 2;
       k.names_issuer_url = true;
       k.root = "CN=Caddy Local Authority - 2024 ECC Root";
     },
     5,
     "its chain leads to the root CN=Caddy Local Authority - 2024 ECC Root, a private CA. Get a"
     " certificate from a public CA, or add the root's certificate (CN=Caddy Local Authority -"
     " 2024 ECC Root, not an intermediate's) to this machine's trust store",
     "sends only its own"},
    {"a private root this machine holds but does not trust",
     [](Seen& s) {
       s.tls_failed();
       CertificateFinding& k = s.certificate();
       k.issuer = "CN=Private Intermediate";
       k.chain_errors = CERT_TRUST_IS_UNTRUSTED_ROOT;
       k.sent = 3;
       k.root = "CN=Private Root";
       // The root is on this machine but not trusted. Under Wine the advice turns to the host's
       // own certificate store.
       k.root_held = true;
       s.p.wine = true;
     },
     5,
     "add the root's certificate (CN=Private Root, not an intermediate's) to this machine's trust"
     " store: under Wine, the host's own (on Debian: copy it in PEM form to"
     " /usr/local/share/ca-certificates/your-root.crt, the name ending .crt, and run sudo"
     " update-ca-certificates)",
     "CN=Private Intermediate, not"},
    {"Windows' reason flags are shown",
     [](Seen& s) {
       s.tls_failed(ERROR_WINHTTP_SECURE_FAILURE);
       // Windows' reason flags from the DLL's exchange are quoted beside its 12175.
       s.x.secure_failure_flags = WINHTTP_CALLBACK_STATUS_FLAG_CERT_CN_INVALID;
       s.certificate().names = {"wrong.test"};
       s.f.certificate.name_error = static_cast<DWORD>(CERT_E_CN_NO_MATCH);
     },
     5, "(the DLL's exchange: error 12175 ERROR_WINHTTP_SECURE_FAILURE"},
    {"a name mismatch: both names side by side",
     [](Seen& s) {
       s.tls_failed();
       // The certificate's names are listed side by side with the host asked. The verdict then
       // advises a matching certificate or a stamp by one of those names.
       s.certificate().names = {"wrong.test", "www.wrong.test"};
       s.f.certificate.policy_error = static_cast<DWORD>(CERT_E_CN_NO_MATCH);
       s.f.certificate.name_error = static_cast<DWORD>(CERT_E_CN_NO_MATCH);
     },
     5,
     "its names do not include the host the DLL asks for: the certificate names wrong.test,"
     " www.wrong.test; the DLL asks for localhost. Get a certificate that names localhost, or"
     " stamp a name the certificate carries (kestrune-probe set-host)",
     "issuer"},
    // A Date source's site is seldom the user's own: the advice is a stamp.
    {"a name mismatch at a Date source",
     [](Seen& s) {
       s.tls_failed();
       // At a Date source the same mismatch leads to advice to stamp a name the certificate
       // carries, never to get a certificate.
       s.f.url.date = true;
       s.certificate().names = {"wrong.test"};
       s.f.certificate.policy_error = static_cast<DWORD>(CERT_E_CN_NO_MATCH);
       s.f.certificate.name_error = static_cast<DWORD>(CERT_E_CN_NO_MATCH);
     },
     5,
     "the DLL asks for localhost. Stamp the site by a name its certificate carries"
     " (kestrune-probe set-host --date https://NAME), or stamp another HTTPS site you trust",
     "Get a certificate"},
    {"two faults: the name, where the system's check stopped at the chain",
     [](Seen& s) {
       s.tls_failed();
       CertificateFinding& k = s.certificate();
       k.names = {"wrong.test"};
       // Partial chain with one certificate sent, and the policy error stops at chaining. The name
       // was never checked by the system.
       k.chain_errors = CERT_TRUST_IS_PARTIAL_CHAIN;
       k.sent = 1;
       k.policy_error = static_cast<DWORD>(CERT_E_CHAINING);
       // The doctor's own name match then finds "wrong.test" fails for localhost, so both faults
       // are reported together, joined by "and".
       k.name_checked = false;
     },
     5, "is not one this machine trusts: a private CA whose certificate this machine lacks, or an"
        " intermediate the server does not send (it sends only its own certificate). Get a"
        " certificate from a public CA, or, if CN=Kestrune test CA is your own CA's root, add its"
        " certificate to this machine's trust store: Trusted Root Certification Authorities"
        " (certutil -addstore Root, or the certificate import wizard); and its names do not"
        " include the host"},
    {"an expired certificate: the machine's date suspected too",
     [](Seen& s) {
       s.tls_failed();
       CertificateFinding& k = s.certificate();
       k.not_before = 1577836800;  // 2020-01-01
       k.not_after = 1580515200;   // 2020-02-01
       // Both the chain error and the policy error say "not time valid". The verdict reads the
       // dates to tell expired from not yet valid.
       k.chain_errors = CERT_TRUST_IS_NOT_TIME_VALID;
       k.policy_error = static_cast<DWORD>(CERT_E_EXPIRED);
     },
     5,
     "the certificate of https://localhost:8443/access/gmt.php: it expired on 2020-02-01T00:00:00Z"
     " (this machine's clock says 2026-12-12T23:56:25Z): renew it on the server; if that date has"
     " not yet come, this machine's own date is wrong: correct it",
     "issuer"},
    {"a certificate not yet valid",
     [](Seen& s) {
       s.tls_failed();
       CertificateFinding& k = s.certificate();
       // Valid only from three days after NOW. The same policy error is reported as "not yet
       // valid", never "expired".
       k.not_before = NOW + 3 * 86400;
       k.policy_error = static_cast<DWORD>(CERT_E_EXPIRED);
     },
     5, "it is valid only from 2026-12-15T23:56:25Z (this machine's clock says"
        " 2026-12-12T23:56:25Z): if that date has passed, this machine's own date is wrong",
     "expired"},
    {"a wildcard name covers one label",
     [](Seen& s) {
       s.tls_failed();
       // asks() sets the host to localhost, so the next line restores HOST to match the URL.
       s.asks("https://time.example.test/access/gmt.php");
       s.f.host = HOST;
       // A wildcard that covers one label, as in time.example.test. With the system's name check
       // absent, the doctor's own match passes it.
       s.certificate("https://time.example.test/access/gmt.php").names = {"*.example.test"};
       s.f.certificate.name_checked = false;
     },
     5, "the doctor's own look found the certificate trusted, in date and naming the host",
     "names do not include"},
    {"a wildcard name covers no second label",
     [](Seen& s) {
       s.tls_failed();
       s.asks("https://a.time.example.test/access/gmt.php");
       s.f.host = "a.time.example.test";
       // The wildcard stops at one label, so a.time.example.test is not covered and both names are
       // shown.
       s.certificate("https://a.time.example.test/access/gmt.php").names = {"*.example.test"};
       s.f.certificate.name_checked = false;
     },
     5, "the certificate names *.example.test; the DLL asks for a.time.example.test"},
    // KB3140245 only where this machine's WinHTTP refused the TLS 1.2 flag:
    // a Windows 7 without the update does; one with it, and Wine, do not.
    {"TLS not agreed where WinHTTP refuses TLS 1.2: the update and the setting",
     [](Seen& s) {
       s.tls_failed(ERROR_WINHTTP_SECURE_FAILURE);
       s.no_certificate(ERROR_WINHTTP_SECURE_FAILURE);
       // Major 6, minor 1, build 7601, service pack 1. The expected text renders this as Windows 7
       // SP1 (6.1.7601).
       s.f.windows = {6, 1, 7601, 1, false};
       s.f.session_tls_known = true;
       // The session's TLS is known and zero: this WinHTTP refused the TLS 1.2 flag. Only then is
       // the update named.
       s.f.session_tls = 0;
     },
     5,
     "no TLS could be agreed with localhost on port 8443: not even the doctor's own exchange,"
     " which accepts any certificate, got one, so the server and this machine share no TLS"
     " version or cipher (the DLL asks for TLS 1.2 or 1.3). This machine runs Windows 7 SP1"
     " (6.1.7601), whose WinHTTP refused TLS 1.2: install KB3140245 and set Schannel's TLS"
     " 1.2 client setting for WinHTTP, DefaultSecureProtocols"},
    {"TLS not agreed on a Windows 7 whose session's TLS is not known: no update advised",
     [](Seen& s) {
       s.tls_failed(ERROR_WINHTTP_SECURE_FAILURE);
       s.no_certificate(ERROR_WINHTTP_SECURE_FAILURE);
       s.f.windows = {6, 1, 7601, 1, false};
       // The session's TLS is unknown, so no update is advised even on this Windows.
       s.f.session_tls_known = false;
       s.f.session_tls = 0;
     },
     5, "no TLS could be agreed with localhost on port 8443", "KB3140245"},
    {"TLS not agreed on a Windows 7 that takes TLS 1.2: no update advised",
     [](Seen& s) {
       s.tls_failed(ERROR_WINHTTP_SECURE_FAILURE);
       s.no_certificate(ERROR_WINHTTP_SECURE_FAILURE);
       s.f.windows = {6, 1, 7601, 1, false};
       s.f.session_tls_known = true;
       // A session that took TLS 1.2, as the case name says, so the advice is for the server to
       // offer 1.2 or 1.3.
       s.f.session_tls = 0x0800;
     },
     5, "This machine runs Windows 7 SP1 (6.1.7601): let the server offer TLS 1.2 or 1.3",
     "KB3140245"},
    {"a server of TLS 1.3 alone, and a Windows whose WinHTTP takes no TLS 1.3",
     [](Seen& s) {
       s.tls_failed(ERROR_WINHTTP_SECURE_FAILURE);
       s.no_certificate(ERROR_WINHTTP_SECURE_FAILURE);
       s.f.windows = {10, 0, 19045, 0, false};
       s.f.session_tls_known = true;
       s.f.session_tls = 0x0800;
       // 1.2 refused and 1.3 taken: the server speaks only 1.3, which this Windows 10 WinHTTP
       // lacks.
       s.f.offers = {true, Offer::REFUSED, Offer::TAKEN};
     },
     5,
     "the server offers TLS 1.3 only. This machine runs Windows 10 or 11 (10.0.19045), whose"
     " WinHTTP speaks no TLS 1.3 (Windows 11 and Server 2022 do): let the server offer TLS 1.2"
     " as well (nginx: ssl_protocols TLSv1.2 TLSv1.3;)",
     "KB3140245"},
    // A Wine prefix reports Windows 7 by default: Wine's own limit is named,
    // never a Windows update.
    {"a server of TLS 1.3 alone under Wine, which reports Windows 7",
     [](Seen& s) {
       s.tls_failed();
       s.no_certificate(ERROR_WINHTTP_SECURE_CHANNEL_ERROR);
       s.f.windows = {6, 1, 7601, 1, false};
       s.f.session_tls_known = true;
       s.f.session_tls = 0x2800;
       s.f.offers = {true, Offer::REFUSED, Offer::TAKEN};
       // Under Wine, Wine's own TLS limit is named whatever Windows version the prefix reports.
       s.p.wine = true;
       s.p.wine_version = "8.0";
     },
     5,
     "; the server offers TLS 1.3 only. This machine runs Wine 8.0, whose TLS stops at 1.2"
     " (Wine 8), whatever Windows it reports: let the server offer TLS 1.2 as well (nginx:"
     " ssl_protocols TLSv1.2 TLSv1.3;)",
     "KB3140245"},
    // Neither TLS 1.2 nor 1.3 taken: an older TLS only, on any system.
    {"a server of an older TLS only, under Wine",
     [](Seen& s) {
       s.tls_failed();
       s.no_certificate(ERROR_WINHTTP_SECURE_CHANNEL_ERROR);
       s.f.windows = {6, 1, 7601, 1, false};
       s.f.session_tls_known = true;
       s.f.session_tls = 0x2800;
       // Both refused under Wine: an older TLS only. The verdict must not blame Wine's limit.
       s.f.offers = {true, Offer::REFUSED, Offer::REFUSED};
       s.p.wine = true;
       s.p.wine_version = "8.0";
     },
     5,
     "; the server refuses TLS 1.2 and 1.3 alike, so it offers only an older TLS (1.0 or 1.1),"
     " which the DLL never asks for, being unsafe: let the server offer TLS 1.2 as well",
     "Wine 8.0, whose"},
    {"a server of an older TLS only, on a Windows that takes TLS 1.2",
     [](Seen& s) {
       s.tls_failed(ERROR_WINHTTP_SECURE_FAILURE);
       s.no_certificate(ERROR_WINHTTP_SECURE_FAILURE);
       s.f.windows = {10, 0, 19045, 0, false};
       s.f.session_tls_known = true;
       s.f.session_tls = 0x0800;
       // The same server on a Windows that takes TLS 1.2. It gets the same older-TLS verdict, and
       // no update is advised.
       s.f.offers = {true, Offer::REFUSED, Offer::REFUSED};
     },
     5, "offers only an older TLS (1.0 or 1.1)", "KB3140245"},
    {"TLS not agreed under Wine, versions not known",
     [](Seen& s) {
       s.tls_failed();
       s.no_certificate(ERROR_WINHTTP_SECURE_CHANNEL_ERROR);
       s.f.windows = {6, 1, 7601, 1, false};
       s.p.wine = true;
       // Under Wine with the offers unknown, Wine's TLS limit is still named.
       s.p.wine_version = "8.0";
     },
     5, "This machine runs Wine 8.0, whose TLS stops at 1.2 (Wine 8)", "KB3140245"},
    {"TLS not agreed under Wine with a server that takes TLS 1.2",
     [](Seen& s) {
       s.tls_failed();
       s.no_certificate(ERROR_WINHTTP_SECURE_CHANNEL_ERROR);
       s.f.windows = {10, 0, 19043, 0, false};
       // Under Wine, with a server that takes TLS 1.2, the verdict names both the reported Windows
       // and Wine.
       s.f.offers = {true, Offer::TAKEN, Offer::TAKEN};
       s.p.wine = true;
       s.p.wine_version = "8.0";
     },
     5, "This machine runs Windows 10 or 11 (10.0.19043) under Wine 8.0: let the server offer",
     "KB3140245"},
    // Wine refuses an ECDSA signature whose r is a byte shorter than its s,
    // or the other way round, which Windows verifies:
    // named as Wine's, whether the doctor's exchange got the certificate (a
    // fault set aside first) or only its look by hand did.
    {"a short signature under Wine, read by hand",
     [](Seen& s) {
       s.tls_failed();
       s.no_certificate(ERROR_WINHTTP_SECURE_CHANNEL_ERROR);
       s.p.wine = s.f.certificate.wine = true;
       s.p.wine_version = "8.0";
       // looked_by_hand marks a certificate read directly because WinHTTP refused it even with
       // checks set aside. The verdict says so.
       s.f.certificate.looked_by_hand = true;
       // The fields are subject, issuer, r bits, s bits and curve bits. 246 bits is a byte shorter
       // than 256, the form Wine refuses.
       s.f.certificate.short_signature = {"CN=localhost", "CN=Kestrune test CA", 246, 256, 256};
     },
     5,
     "the certificate of https://localhost:8443/access/gmt.php (read by hand, since WinHTTP"
     " refused it even with every check set aside): the ECDSA signature on CN=localhost (by"
     " CN=Kestrune test CA) has an r of 246 bits and an s of 256 bits on its 256-bit curve, one a"
     " byte shorter than the other; Wine 8.0 refuses such a signature, which Windows verifies (a"
     " fault of Wine's, about 1 signature in 128). Renew the certificate (a new signature), or serve an RSA one",
     "no TLS could be agreed"},
    {"a short signature in the chain under Wine, beside an expiry",
     [](Seen& s) {
       s.tls_failed();
       CertificateFinding& k = s.certificate();
       k.wine = s.p.wine = true;
       s.p.wine_version = "8.0";
       k.not_before = NOW - 400 * 86400;
       k.not_after = NOW - 300 * 86400;
       // The signature failure sits beside an expiry. The short signature is named first, and the
       // issuer must not be blamed.
       k.chain_errors = CERT_TRUST_IS_NOT_SIGNATURE_VALID | CERT_TRUST_IS_NOT_TIME_VALID;
       k.policy_error = static_cast<DWORD>(TRUST_E_CERT_SIGNATURE);
       k.short_signature = {"CN=localhost", "CN=Kestrune test CA", 256, 247, 256};
     },
     5,
     "the certificate of https://localhost:8443/access/gmt.php: the ECDSA signature on"
     " CN=localhost (by CN=Kestrune test CA) has an r of 256 bits and an s of 247 bits on its"
     " 256-bit curve, one a byte shorter than the other; Wine 8.0 refuses such a signature",
     "its issuer"},
    {"a short signature in the chain on Windows is not Wine's fault",
     [](Seen& s) {
       s.tls_failed(ERROR_WINHTTP_SECURE_FAILURE);
       CertificateFinding& k = s.certificate();
       k.chain_errors = CERT_TRUST_IS_NOT_SIGNATURE_VALID;
       k.policy_error = static_cast<DWORD>(TRUST_E_CERT_SIGNATURE);
       k.short_signature = {"CN=localhost", "CN=Kestrune test CA", 256, 247, 256};
       // The same short signature on Windows. Nothing about Wine may appear, and the empty `says`
       // always matches.
       s.f.windows = {10, 0, 19045, 0, false};
     },
     5, "", "Wine"},
    {"a signature that fails under Wine, not short: the issuer is named",
     [](Seen& s) {
       s.tls_failed();
       CertificateFinding& k = s.certificate();
       k.wine = s.p.wine = true;
       k.chain_errors = CERT_TRUST_IS_NOT_SIGNATURE_VALID;
       // A signature failure under Wine without a short r or s falls back to the untrusted-issuer
       // reading. ECDSA must not appear.
       k.policy_error = static_cast<DWORD>(TRUST_E_CERT_SIGNATURE);
     },
     5, "its issuer (CN=Kestrune test CA) is not one this machine trusts", "ECDSA"},
    {"a short signature on Windows is no fault: TLS not agreed is",
     [](Seen& s) {
       s.tls_failed(ERROR_WINHTTP_SECURE_FAILURE);
       s.no_certificate(ERROR_WINHTTP_SECURE_FAILURE);
       s.f.certificate.looked_by_hand = true;
       s.f.certificate.short_signature = {"CN=localhost", "CN=Kestrune test CA", 246, 256, 256};
       // A short signature seen by hand on Windows is no fault, so the verdict is "no TLS agreed"
       // without Wine.
       s.f.windows = {6, 3, 9600, 0, true};
     },
     5, "no TLS could be agreed with localhost on port 8443", "Wine"},
    {"a TLS failure the certificate does not explain",
     [](Seen& s) {
       s.tls_failed();
       // A certificate that passes every check while TLS failed. The verdict says only that the
       // TLS connection failed.
       s.certificate();
     },
     5, "the TLS connection to localhost on port 8443 failed (the DLL's exchange: error 12157"},
    // The doctor's look calls a certificate trusted only when the system's
    // check passed it.
    {"a certificate the SSL policy refuses for a reason not named above",
     [](Seen& s) {
       s.tls_failed();
       // A policy error with no dedicated case gets its own wording. The look must not call the
       // certificate trusted.
       s.certificate().policy_error = static_cast<DWORD>(TRUST_E_BASIC_CONSTRAINTS);
     },
     5,
     "the doctor's own look: this machine's SSL policy refused it: a certificate in its chain"
     " signs others without being a CA",
     "trusted"},
    {"a certificate the system could not check",
     [](Seen& s) {
       s.tls_failed();
       CertificateFinding& k = s.certificate();
       k.chain_checked = false;
       // The chain could not be built at all, so the look says the check could not be done and
       // quotes the failing call.
       k.chain_error = ERROR_NOT_ENOUGH_MEMORY;
     },
     5, "the doctor's own look: this machine could not check it (CertGetCertificateChain:",
     "trusted"},
    // A server that accepts and then says nothing: Wine 8 ends the TLS
    // set-up with 12157 at the time-out, the doctor's own look likewise.
    {"TLS silent until the time-out",
     [](Seen& s) {
       s.tls_failed();
       s.x.send_began_ms = 100;
       // The send ran 30010 ms, just past a 30 s time-out. The silence is named instead of "no TLS
       // agreed".
       s.x.send_ended_ms = 100 + 30'010;
       s.no_certificate(ERROR_WINHTTP_SECURE_CHANNEL_ERROR);
     },
     5,
     "no answer in time from localhost on port 8443 while TLS was being set up: it accepted the"
     " connection, then sent nothing for 30 s",
     "no TLS could be agreed"},
    {"a TLS failure well before the time-out is no silence",
     [](Seen& s) {
       s.tls_failed();
       s.x.send_began_ms = 100;
       // 28000 ms is well short of the time-out, so the same error reads as TLS not agreed.
       s.x.send_ended_ms = 100 + 28'000;
       s.no_certificate(ERROR_WINHTTP_SECURE_CHANNEL_ERROR);
     },
     5, "no TLS could be agreed with localhost on port 8443", "no answer in time"},
    {"a faulty certificate never overturns the DLL's 1",
     [](Seen& s) {
       s.asks();
       // A faulty certificate while the DLL still answered 1. The success stands, and
       // "certificate" must not appear.
       s.certificate().chain_errors = CERT_TRUST_IS_UNTRUSTED_ROOT;
     },
     0, ANSWERS, "certificate"},

    // Redirects, from the doctor's own walk.
    {"HTTPS that redirects to HTTP",
     [](Seen& s) {
       s.asks();
       s.x = Exchange{};
       // The DLL's own exchange failed on the redirect. The walk below supplies where it led.
       s.failed("receive", ERROR_WINHTTP_REDIRECT_FAILED);
       s.hop(SECURE_URL, 301, "http://localhost:8080/access/gmt.php");
       // The walk shows HTTPS moved to plain HTTP. The verdict explains that WinHTTP never follows
       // that direction.
       s.hop(PLAIN_URL, 200);
     },
     5,
     "the service redirects from HTTPS to plain HTTP: https://localhost:8443/access/gmt.php"
     " answered HTTP 301 Moved Permanently to http://localhost:8080/access/gmt.php. WinHTTP never"
     " follows a redirect from HTTPS to HTTP, which would drop the protection (error 12156"
     " ERROR_WINHTTP_REDIRECT_FAILED: a redirect could not be followed (too many, or to another"
     " scheme)). Serve POST /access/gmt.php over HTTPS at https://localhost:8443/access/gmt.php"
     " itself, without the redirect"},
    {"HTTPS that redirects to HTTP, at a Date source",
     [](Seen& s) {
       s.asks();
       s.x = Exchange{};
       // Set after asks(), which rewrote f.url. At a Date source the advice is a stamp, and POST
       // must not appear.
       s.f.url.date = true;
       s.failed("receive", ERROR_WINHTTP_REDIRECT_FAILED);
       s.hop(SECURE_URL, 301, "http://localhost:8080/access/gmt.php");
       s.hop(PLAIN_URL, 200);
     },
     5,
     "scheme)). Stamp a URL of the site that answers over HTTPS itself, or stamp another HTTPS"
     " site you trust, e.g. your broker's: kestrune-probe set-host --date",
     "POST"},
    {"a redirect refused, not walked",
     [](Seen& s) {
       s.asks();
       s.x = Exchange{};
       // With no walk recorded, the verdict can only say a redirect was refused.
       s.failed("receive", ERROR_WINHTTP_REDIRECT_FAILED);
     },
     5, "the service answered with a redirect WinHTTP would not follow (error 12156"},
    {"a redirect to a certificate that fails",
     [](Seen& s) {
       s.tls_failed();
       // asks(PLAIN_URL) runs after tls_failed(), so the stamped URL is the HTTP one and the TLS
       // failure belongs to the hop.
       s.asks(PLAIN_URL);
       s.hop(PLAIN_URL, 301, SECURE_URL);
       // The hop to HTTPS failed. The verdict describes the certificate "there", at the redirect's
       // target.
       s.failed_hop(SECURE_URL, ERROR_WINHTTP_SECURE_CHANNEL_ERROR);
       s.certificate().chain_errors = CERT_TRUST_IS_UNTRUSTED_ROOT;
     },
     5,
     "http://localhost:8080/access/gmt.php answered HTTP 301 Moved Permanently to"
     " https://localhost:8443/access/gmt.php; there, the certificate of"
     " https://localhost:8443/access/gmt.php: its issuer"},
    {"a redirect to a port where nothing listens",
     [](Seen& s) {
       s.asks(PLAIN_URL);
       s.x = Exchange{};
       s.failed("send", ERROR_WINHTTP_CANNOT_CONNECT);
       s.hop(PLAIN_URL, 301, "http://localhost:9999/access/gmt.php");
       // The redirect pointed to port 9999, where the connection was refused. The advice to start
       // the service names that port.
       s.failed_hop("http://localhost:9999/access/gmt.php", ERROR_WINHTTP_CANNOT_CONNECT);
     },
     5,
     "answered HTTP 301 Moved Permanently to http://localhost:9999/access/gmt.php; there, nothing"
     " accepted a connection to localhost on port 9999: start the service there"},
    {"nothing listens on the stamped port",
     [](Seen& s) {
       s.asks();
       s.x = Exchange{};
       // A refused connection on the stamped port. Since this is the user's own service, the
       // advice is to start it.
       s.failed("send", ERROR_WINHTTP_CANNOT_CONNECT);
     },
     5, "nothing accepted a connection to localhost on port 8443: start the service there"},
    {"an answer only through a redirect to HTTPS: stamp the final URL",
     [](Seen& s) {
       s.asks(PLAIN_URL);
       s.hop(PLAIN_URL, 301, SECURE_URL);
       // The DLL answered only through the walk's redirect from HTTP. The success also advises
       // stamping the final URL.
       s.hop(SECURE_URL, 200);
     },
     0,
     ANSWERS + "; it answered only through a redirect (http://localhost:8080/access/gmt.php"
               " answered HTTP 301 Moved Permanently to https://localhost:8443/access/gmt.php):"
               " stamp the final URL, kestrune-probe set-host"
               " https://localhost:8443/access/gmt.php: that saves a round trip and the"
               " unprotected first hop"},
    {"an answer through a redirect between HTTPS URLs",
     [](Seen& s) {
       s.asks();
       s.hop(SECURE_URL, 301, "/t/now.php");
       // HTTPS to HTTPS, so the advice mentions the round trip but not an unprotected hop.
       s.hop("https://localhost:8443/t/now.php", 200);
     },
     0, "stamp the final URL, kestrune-probe set-host https://localhost:8443/t/now.php: that"
        " saves a round trip",
     "unprotected"},
    // Stamped as the advice says, a Date source must stay one.
    {"an answer through a redirect between HTTPS URLs, at a Date source",
     [](Seen& s) {
       s.asks();
       // A Date source's stamp advice must keep --date, or following it would turn the source into
       // a time service.
       s.f.url.date = true;
       s.hop(SECURE_URL, 301, "/t/now.php");
       s.hop("https://localhost:8443/t/now.php", 200);
     },
     0, "stamp the final URL, kestrune-probe set-host --date https://localhost:8443/t/now.php:"
        " that saves a round trip"},
    {"a final 308 that leads to an answer",
     [](Seen& s) {
       s.asks(PLAIN_URL);
       // The recording ended at a 308, and the walk found the answer at the HTTPS URL.
       s.answer("", 308, "Permanent Redirect");
       s.from_clock();
       s.hop(PLAIN_URL, 308, SECURE_URL);
       s.hop(SECURE_URL, 200);
     },
     5,
     "the service answered HTTP 308 Permanent Redirect, a redirect WinHTTP did not follow"
     " (http://localhost:8080/access/gmt.php answered HTTP 308 Permanent Redirect to"
     " https://localhost:8443/access/gmt.php): stamp the final URL, kestrune-probe set-host"
     " https://localhost:8443/access/gmt.php"},

    // A DLL that cannot be used is the verdict: never the default host.
    {"no DLL beside the probe", [](Seen& s) { s.dll_unusable(DllProblem::MISSING); }, 2,
     "cannot load Kestrune.dll: there is none beside this probe (C:\\terminal\\Kestrune.dll):"
     " copy Kestrune.dll from the ZIP into this folder, beside kestrune-probe.exe",
     "set-host"},
    {"a 32-bit DLL beside a 64-bit probe",
     [](Seen& s) { s.dll_unusable(DllProblem::OTHER_MACHINE, 0x014c); }, 2,
     "Kestrune.dll here is a 32-bit DLL; this probe and your terminal must be 32-bit too (this"
     " kestrune-probe is 64-bit; Windows error 193): keep each ZIP's files together: use this"
     " DLL with the probe from the win32 ZIP, or put the win64 ZIP's Kestrune.dll beside this"
     " probe",
     "set-host"},
    {"a 64-bit DLL beside a 32-bit probe",
     [](Seen& s) {
       s.dll_unusable(DllProblem::OTHER_MACHINE, 0x8664);
       // The probe is swapped to 32-bit after dll_unusable(), so the advice points at the other
       // ZIP.
       s.f.dll.probe_machine = 0x014c;
     },
     2, "use this DLL with the probe from the win64 ZIP, or put the win32 ZIP's Kestrune.dll"},
    {"a DLL for a machine no terminal runs",
     [](Seen& s) { s.dll_unusable(DllProblem::FOREIGN_MACHINE, 0xaa64); }, 2,
     "built for machine 0xaa64, which no Windows terminal runs on: it is not Kestrune's DLL: " +
         COPY_AGAIN},
    {"a truncated DLL", [](Seen& s) { s.dll_unusable(DllProblem::TRUNCATED, 0x8664); }, 2,
     "Kestrune.dll here is cut short: its 1000 bytes end before the sections its own header"
     " lists (a copy or a download that stopped early): " + COPY_AGAIN,
     "set-host"},
    {"a text file named Kestrune.dll", [](Seen& s) { s.dll_unusable(DllProblem::NOT_A_DLL); }, 2,
     "Kestrune.dll here is not a DLL: its 1000 bytes hold no Windows program header (a text file"
     " or a web page saved under that name?): " + COPY_AGAIN,
     "set-host"},
    {"a DLL without GetGmtOffset", [](Seen& s) { s.dll_unusable(DllProblem::NO_EXPORT, 0x8664); },
     3, "Kestrune.dll here has no export named GetGmtOffset: it is not Kestrune's DLL, or an old"
        " or damaged copy: " + COPY_AGAIN,
     "set-host"},
    {"a DLL Windows refuses for another reason",
     [](Seen& s) { s.dll_unusable(DllProblem::NOT_LOADED, 0x8664); }, 2,
     "cannot load Kestrune.dll (error 193: not a valid Win32 application): " + COPY_AGAIN},
    {"no DLL, while the service answers the probe",
     [](Seen& s) {
       s.dll_unusable(DllProblem::MISSING);
       // Restores the default successful exchange. The probe's own request succeeded, so the
       // verdict blames only the DLL.
       s.x = Seen().x;
       // The library's code answered from the service while the DLL could not load. The exit
       // status stays 2, and ANSWERS must not appear.
       s.f.result = GMT_FROM_SERVER;
     },
     2, "(the service itself answered this probe's own request: only the DLL is wrong)", ANSWERS},
};

// A failing case is shown by its name.
void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

// Each CASES row runs through both tests below, named by case_name.
class VerdictTest : public testing::TestWithParam<Case> {};

// The verdict on what a case saw, judged as the doctor judges it, of the
// DLL beside the probe or of the one named.
Verdict judged(const Case& c, const std::string& dll_named = "") {
  // A fresh Seen per call, so a second call on the same case starts from the same defaults.
  Seen s;
  c.make(s);
  // Set before derive(), so whatever derive reads of the named DLL is in place.
  s.f.dll_named = dll_named;
  // Fills the derived findings, such as own_offset and date_time. The steps below read them, so
  // they must follow this call.
  derive(s.f, s.x);  // as the doctor does
  // Without a case-given offset the DLL is made to agree with the doctor's reading. Only
  // dll_offset() cases test a mismatch.
  if (!s.dll_offset_given && s.f.own_offset_known) s.f.dll_offset = s.f.own_offset;
  if (s.two_failed) {
    s.f.several.looks.resize(2);
    // Two failed sources summarise to no agreement, with no agreeing sources.
    s.f.several.summary = summarize_sources({{false, 0.0}, {false, 0.0}});
  }
  if (s.two_sources) {  // as if the doctor had asked each, both as source 1 answered
    SourcesLook& look = s.f.several;
    // Wall minus the Date's time, as each source would report. In the 10-minutes-ahead case: 6600
    // s.
    const double seconds = static_cast<double>(s.f.wall_time) - static_cast<double>(s.f.date_time);
    look.looks.resize(2);
    look.summary = summarize_sources({{true, seconds}, {true, seconds}});
    // The sources' distance from the machine's clock. With ahead = 600 it is 600 s, which the
    // verdict calls "600 s ahead".
    look.clock_distance = static_cast<double>(s.f.date_time - s.f.now);
  }
  return judge(s.f, s.x, s.p);
}

TEST_P(VerdictTest, SaysWhatToDo) {
  const Case& c = GetParam();
  const Verdict v = judged(c);
  // The text is printed on failure, so a wrong exit shows the whole verdict.
  EXPECT_EQ(v.exit_status, c.exit_status) << v.text;
  // A success is exactly exit 0, and in doubt is exactly EXIT_IN_DOUBT. The flags and the status
  // must not drift apart.
  EXPECT_EQ(v.from_service, c.exit_status == 0) << v.text;
  EXPECT_EQ(v.in_doubt, c.exit_status == EXIT_IN_DOUBT) << v.text;
  EXPECT_NE(v.text.find(c.says), std::string::npos) << "verdict: " << v.text;
  // Checked only when set. An empty `never` would otherwise always be "found" and fail.
  if (!c.never.empty()) {
    EXPECT_EQ(v.text.find(c.never), std::string::npos) << "verdict: " << v.text;
  }
}

std::string case_name(const testing::TestParamInfo<Case>& info) {
  // Every character that is not a letter or digit becomes an underscore, because a test name may
  // hold only those.
  std::string name;
  for (const char* p = info.param.name; *p; ++p)
    name += (std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_');
  return name;
}

// doctor path\to\Kestrune.dll: every set-host it advises stamps that DLL,
// named last, or the user following it word for word would stamp the one
// beside the probe. A path with a space is quoted, as cmd needs it.
TEST_P(VerdictTest, AdvisedStampsNameTheDllNamed) {
  const Case& c = GetParam();
  // A path with a space, which must be quoted so cmd keeps it as one argument.
  const std::string named = "C:\\Program Files\\Terminal\\Libraries\\Kestrune.dll";
  // What each advised set-host must carry: a space, then the quoted path.
  const std::string tail = " \"" + named + "\"";
  const std::string command = "kestrune-probe set-host";
  const Verdict beside = judged(c);
  const Verdict v = judged(c, named);
  // Naming a DLL changes only the advice text, never the exit status.
  EXPECT_EQ(v.exit_status, beside.exit_status);
  std::size_t at = v.text.find(command);
  // A set-host is advised with the named DLL exactly when it is advised without it.
  EXPECT_EQ(at == std::string::npos, beside.text.find(command) == std::string::npos) << v.text;
  // The verdict for the DLL beside the probe must never mention the named path.
  EXPECT_EQ(beside.text.find(named), std::string::npos) << beside.text;
  // Visits each occurrence of the command in turn.
  for (; at != std::string::npos; at = v.text.find(command, at + 1)) {
    const std::size_t next = v.text.find(command, at + 1);
    const std::size_t path = v.text.find(tail, at);
    // The tail must fall before the next set-host. For the last one next is npos, so this only
    // requires the tail to appear.
    EXPECT_LT(path, next) << "a set-host without the DLL named: " << v.text.substr(at);
  }
}

INSTANTIATE_TEST_SUITE_P(Doctor, VerdictTest, testing::ValuesIn(CASES), case_name);

// ---- Several sources ---------------------------------------------------------

// One source as the doctor asked it again.
struct Asked {
  bool answered;
  // Added to the machine's clock to give the source's time. F20_SITE uses 1200, twenty minutes.
  int64_t ahead = 0;  // its clock ahead of this machine's, in seconds
  // The source's wait in ms. The verdict quotes long waits, such as 10000 as "10.0 s".
  double ms = 50;
  uint32_t error = 0;
  bool timed_out = false;
  // An index of an earlier source that reached the same site, or -1. Repeats are excluded from the
  // vote.
  int same_site_as = -1;
};
const Asked RIGHT_SITE = {true};
const Asked F20_SITE = {true, 1200};
// A source that timed out after ms with WinHTTP's time-out error. The default 10 s is quoted in
// the expected texts.
Asked silent(double ms = 10'000) { return {false, 0, ms, ERROR_WINHTTP_TIMEOUT, true}; }
// A failure after 40 ms, too quick to count as a wait.
Asked failing(uint32_t error) { return {false, 0, 40, error}; }
// A source that landed on the same site as an earlier one, with that site's clock.
Asked again_of(int source, int64_t ahead) { return {true, ahead, 50, 0, false, source}; }

struct SeveralCase {
  const char* name;
  std::vector<Asked> sources;
  // Both the recording's result and the DLL's are set from this, so the verdict judges that
  // answer.
  int32_t dll_result;
  int exit_status;
  std::vector<std::string> says;
  std::vector<std::string> never;
};

void PrintTo(const SeveralCase& c, std::ostream* out) { *out << c.name; }

// Each row's first source also drives the recorded exchange through dated() in the test below.
const SeveralCase SEVERAL[] = {
    // a is redirected to b, 20 minutes ahead; c is right. b's clock is one
    // vote: no two sites agree, and c, the honest one, is no false ticker.
    {"a redirect to a stamped site",
     {F20_SITE, again_of(0, 1200), RIGHT_SITE},
     GMT_FROM_CLOCK,
     5,
     {"no two sites agree within 5 s",
      "sources 1 and 2 reached one site, b.example.test:443: one clock, counted once"},
     {"false ticker", "set it", "replace the one out of step"}},
    {"a silent source, then two that agree",
     {silent(), RIGHT_SITE, RIGHT_SITE},
     GMT_FROM_SERVER,
     0,
     {"answers from the sites' clocks (1) here",
      "source 1 took 10.0 s and gave no answer in time: every hourly call waits for it"},
     {"only source"}},
    {"two silent sources of three",
     {RIGHT_SITE, silent(), silent(5'000)},
     GMT_FROM_SERVER,
     0,
     {"only source 1 answered, the others failed: nothing checked its clock",
      "source 2 took 10.0 s and gave no answer in time: every hourly call waits for it; source 3"
      " took 5.0 s"},
     {}},
    {"every source silent",
     {silent(), silent(5'000)},
     GMT_FROM_CLOCK,
     5,
     {"no source gave a time", "source 2 took 5.0 s and gave no answer in time: every call waits"},
     {"hourly"}},
    {"one answer, the others refused and unresolved",
     {RIGHT_SITE, failing(ERROR_WINHTTP_CANNOT_CONNECT), failing(ERROR_WINHTTP_NAME_NOT_RESOLVED)},
     GMT_FROM_SERVER,
     0,
     {"only source 1 answered, the others failed: nothing checked its clock"},
     {"waits for it"}},
    {"two that agree: nothing to add",
     {RIGHT_SITE, RIGHT_SITE, silent()},
     GMT_FROM_SERVER,
     0,
     {"answers from the sites' clocks (1) here"},
     {"waits for it", "only source"}},
};

// Parameterised over SEVERAL.
class SeveralSources : public testing::TestWithParam<SeveralCase> {};

TEST_P(SeveralSources, TheVerdictNamesOneSiteWaitsAndALoneClock) {
  const SeveralCase& c = GetParam();
  Seen s;
  const Asked& first = c.sources.front();
  // The first source's offset sets the site's clock. If it did not answer, the offset is 0 and the
  // next line records the failure.
  s.dated(SITE_DATE.c_str(), "", 200, DateQuery::READ, first.answered ? first.ahead : 0);
  if (!first.answered) s.failed("send", first.error);
  s.f.result = s.f.dll_result = c.dll_result;
  // Derives before the looks are filled, since each look reads s.f.now and s.f.wall_time.
  derive(s.f, s.x);
  SourcesLook& look = s.f.several;
  std::vector<SourceTime> times;
  for (const Asked& a : c.sources) {
    SourceLook l;
    l.answered = a.answered;
    l.clock = s.f.now;
    // The source's time is the machine's clock plus its lead, for example 1200 s for F20_SITE.
    l.gmt_time = s.f.now + a.ahead;
    l.ms = a.ms;
    l.error = a.error;
    l.timed_out = a.timed_out;
    l.same_site_as = a.same_site_as;
    // Every look names the same site. Only same_site_as tells repeats apart.
    l.site = "b.example.test:443";
    look.looks.push_back(l);
    // A source votes only if it answered and is not a repeat of an earlier site's. In the redirect
    // row, sources 1 and 3 vote, with 6000 and 7200 s, which is no agreement.
    times.push_back({a.answered && a.same_site_as < 0,
                     static_cast<double>(s.f.wall_time) - static_cast<double>(l.gmt_time)});
  }
  look.summary = summarize_sources(times);
  if (look.summary.agreed.agreement == Agreement::AGREED) {
    // Wall minus the agreed offset minus the clock gives the sources' time against the machine's
    // clock. With RIGHT_SITE that is 0.
    look.clock_distance = static_cast<double>(s.f.wall_time) - look.summary.agreed.seconds -
                          static_cast<double>(s.f.now);
    // The DLL's offset is the agreed one rounded to a quarter hour. 7200 s gives 2.00.
    s.f.dll_offset = round_quarter_hour(look.summary.agreed.seconds);
  }
  const Verdict v = judge(s.f, s.x, s.p);
  EXPECT_EQ(v.exit_status, c.exit_status) << v.text;
  for (const std::string& part : c.says)
    EXPECT_NE(v.text.find(part), std::string::npos) << "verdict: " << v.text;
  for (const std::string& part : c.never)
    EXPECT_EQ(v.text.find(part), std::string::npos) << "verdict: " << v.text;
}

INSTANTIATE_TEST_SUITE_P(Doctor, SeveralSources, testing::ValuesIn(SEVERAL),
                         [](const testing::TestParamInfo<SeveralCase>& info) {
                           // The same renaming as case_name, so the generated names contain only
                           // letters, digits and underscores.
                           std::string name;
                           for (const char* p = info.param.name; *p; ++p)
                             name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                           return name;
                         });

// A failed source's cause, in the words the single-source sections use.
TEST(SourceFailureTest, NamesTheCause) {
  // Each row gives an error, whether it timed out, the wait, and the exact text expected.
  const struct {
    uint32_t error;
    bool timed_out;
    double ms;
    std::string says;
  } rows[] = {
      {ERROR_WINHTTP_NAME_NOT_RESOLVED, false, 20, "the name does not resolve (error 12007)"},
      {ERROR_WINHTTP_CANNOT_CONNECT, false, 20,
       "nothing accepted a connection (refused, error 12029)"},
      {ERROR_WINHTTP_TIMEOUT, true, 10'000, "no answer in time: it waited 10 s (time-out)"},
      // Wine 8 names a TLS set-up that ran out of time a TLS failure.
      {ERROR_WINHTTP_SECURE_FAILURE, true, 9'800,
       "no answer in time: it waited 10 s (time-out, reported as error 12175)"},
      {ERROR_WINHTTP_SECURE_FAILURE, false, 30,
       "the TLS connection or its certificate failed (error 12175)"},
      {ERROR_WINHTTP_CONNECTION_ERROR, false, 30, "the exchange failed (error 12030)"},
      {0, false, 0, "the exchange failed"},
  };
  // Compared whole, not as a substring, so the wording shared with the single-source verdict stays
  // exact.
  for (const auto& r : rows) EXPECT_EQ(source_failure_text(r.error, r.timed_out, r.ms), r.says);
}

// The sources' section's advice to add sites stamps the DLL named too; a
// path is quoted only where cmd would split it.
TEST(MoreSourcesTest, NamesTheDllNamed) {
  StampedUrl only;
  // A single Date source stamped, which the advice extends by adding a second site.
  ASSERT_EQ(parse_date_url("https://www.example.test", only), UrlProblem::OK);
  const std::string stamp = "kestrune-probe set-host --date https://www.example.test/"
                            " https://www.example.com";
  const struct {
    std::string named, tail;
  } cases[] = {
      {"", ""},
      {"terminal\\Kestrune.dll", " terminal\\Kestrune.dll"},
      {"C:\\Program Files\\T\\Kestrune.dll", " \"C:\\Program Files\\T\\Kestrune.dll\""},
      {"C:\\T&Co\\Kestrune.dll", " \"C:\\T&Co\\Kestrune.dll\""},
  };
  for (const auto& c : cases) {
    // The advice ends with the full stamp command, with the named DLL's path quoted only where cmd
    // would split it: at a space or an ampersand.
    const std::string text = more_sources_text(only, c.named);
    EXPECT_TRUE(text.ends_with("\n    " + stamp + c.tail)) << text;
  }
}

// An ECDSA signature's r and s, read from a certificate's DER: their
// significant bits (a sign pad byte is none of them), and whether one is a
// byte shorter than the other, as Wine refuses. Both a byte short, Wine
// verifies (seen in a run whose fixture drew such a signature).
TEST(CertificateTest, EcdsaSignatureBits) {
  // A certificate cut to its frame: an empty tbsCertificate, the algorithm,
  // then the signature BIT STRING holding SEQUENCE { r, s }.
  const auto certificate = [](const std::string& algorithm, const std::string& r,
                              const std::string& s) {
    // Builds one DER element: tag, length, body. A body of 128 bytes or more gets the one-byte
    // long form 0x81. Every body here stays well under 256 bytes.
    const auto item = [](char tag, const std::string& body) {
      std::string out(1, tag);
      if (body.size() >= 128) out += '\x81';
      return out + static_cast<char>(body.size()) + body;
    };
    // The signature's SEQUENCE of two INTEGERs, r and s.
    const std::string pair = item('\x30', item('\x02', r) + item('\x02', s));
    // A leading zero byte in the BIT STRING is its unused-bits count, before the SEQUENCE of r and
    // s.
    return item('\x30', item('\x30', "") + item('\x30', algorithm) +
                            item('\x03', std::string(1, '\0') + pair));
  };
  // Built with explicit lengths so the whole byte string is kept exactly.
  const std::string ECDSA_SHA256("\x06\x08\x2A\x86\x48\xCE\x3D\x04\x03\x02", 10);
  const std::string RSA_SHA256("\x06\x09\x2A\x86\x48\x86\xF7\x0D\x01\x01\x0B", 11);
  // Full is 32 bytes of 0x7F: 31×8 + 7 = 255 bits. Padded is a zero sign byte plus 32 bytes of
  // 0xFF: 256 bits, the pad not counted.
  const std::string full(32, '\x7F'), padded = std::string(1, '\0') + std::string(32, '\xFF');
  // 31 bytes of 0x7F give 247 bits. The 32 bytes starting 0x01 give 249 bits. The zeros are
  // appended as a std::string, so they are not lost as a terminator.
  const std::string short_by_byte(31, '\x7F'), top_bit_clear = "\x01" + std::string(31, '\0');
  const struct {
    const char* name;
    std::string der;
    bool ecdsa;
    int r_bits, s_bits;
    bool wine_refuses;
  } cases[] = {
      {"full, r without a pad", certificate(ECDSA_SHA256, full, padded), true, 255, 256, false},
      {"r a byte short", certificate(ECDSA_SHA256, short_by_byte, padded), true, 247, 256, true},
      {"s a byte short", certificate(ECDSA_SHA256, padded, short_by_byte), true, 256, 247, true},
      {"r and s both a byte short", certificate(ECDSA_SHA256, short_by_byte, short_by_byte), true,
       247, 247, false},
      {"r a byte short, s two", certificate(ECDSA_SHA256, short_by_byte, std::string(30, '\x7F')),
       true, 247, 239, true},
      {"r of 249 bits fills 32 bytes", certificate(ECDSA_SHA256, top_bit_clear, padded), true,
       249, 256, false},
      {"signed with RSA", certificate(RSA_SHA256, full, full), false, 0, 0, false},
      {"cut short", certificate(ECDSA_SHA256, full, full).substr(0, 30), false, 0, 0, false},
  };
  for (const auto& c : cases) {
    int r = 0, s = 0;
    // A false return means no ECDSA signature was read. That happens for an RSA signature and for
    // the DER cut to 30 bytes.
    const bool ecdsa = ecdsa_signature_bits(reinterpret_cast<const unsigned char*>(c.der.data()),
                                            c.der.size(), r, s);
    EXPECT_EQ(ecdsa, c.ecdsa) << c.name;
    // Bits are compared only where parsing gave any.
    if (!ecdsa) continue;
    EXPECT_EQ(r, c.r_bits) << c.name;
    EXPECT_EQ(s, c.s_bits) << c.name;
    // Short means one value is a byte longer than the other. 247 and 256, or 247 and 239, are
    // short. 247 and 247, 249 and 256, or 255 and 256 are not.
    EXPECT_EQ(signature_short(r, s), c.wine_refuses) << c.name;
  }
}

// The doctor's own name match, used where the system's check never reached
// the name: a host against a certificate's names as TLS matches them.
TEST(CertificateTest, NamesMatchAsTlsDoes) {
  const struct {
    std::vector<std::string> names;
    const char* host;
    bool match;
  } cases[] = {
      {{"localhost"}, "localhost", true},
      {{"Time.Example.Test"}, "time.example.TEST", true},
      {{"other.test", "time.example.test"}, "time.example.test", true},
      {{"*.example.test"}, "time.example.test", true},
      {{"*.example.test"}, "a.time.example.test", false},  // one label, never two
      {{"*.example.test"}, "example.test", false},         // nor none
      {{"time.example.test"}, "time.example.test.evil", false},
      {{"time.example.test.evil"}, "time.example.test", false},
      {{"time.example.test"}, "ime.example.test", false},
      {{"wrong.test"}, "localhost", false},
      {{}, "localhost", false},
      {{"::1"}, "[::1]", true},
      {{"::2"}, "[::1]", false},
  };
  // Names compare case-insensitively. A wildcard covers exactly one label. A bracketed host
  // matches a bare IPv6 name.
  for (const auto& c : cases)
    EXPECT_EQ(names_match(c.names, c.host), c.match) << c.host << " against " << names_text(c.names);
}

// The look's printed line calls a certificate trusted only when this
// machine's check passed it; any refusal is named instead.
TEST(CertificateTest, LookCallsTrustedOnlyWhatPassed) {
  // Starts from a certificate that passes every check. Each case breaks one thing.
  const auto passed = [] {
    CertificateFinding k;
    k.url = SECURE_URL;
    k.got = true;
    k.issuer = "CN=Kestrune test CA";
    k.names = {LOCALHOST};
    k.not_before = NOW - 86400;
    k.not_after = NOW + 86400;
    k.chain_checked = true;
    k.name_checked = true;
    return k;
  };
  const char* const TRUSTED = "trusted, in date, and it names the host";
  const struct {
    const char* what;
    void (*make)(CertificateFinding& k);
    const char* says;
  } cases[] = {
      {"passed", [](CertificateFinding&) {}, TRUSTED},
      {"an untrusted root", [](CertificateFinding& k) {
         k.chain_errors = CERT_TRUST_IS_UNTRUSTED_ROOT;
         k.policy_error = static_cast<DWORD>(CERT_E_UNTRUSTEDROOT);
       }, "its issuer is not trusted here"},
      {"expired", [](CertificateFinding& k) { k.not_after = NOW - 1; }, "expired"},
      {"not yet valid", [](CertificateFinding& k) { k.not_before = NOW + 1; }, "not yet valid"},
      {"a wrong name", [](CertificateFinding& k) { k.name_error = static_cast<DWORD>(CERT_E_CN_NO_MATCH); },
       "it does not name the host"},
      {"refused for another reason", [](CertificateFinding& k) {
         k.policy_error = static_cast<DWORD>(TRUST_E_BASIC_CONSTRAINTS);
       }, "this machine's SSL policy refused it"},
      {"refused as revoked", [](CertificateFinding& k) {
         k.policy_error = static_cast<DWORD>(CRYPT_E_REVOKED);
       }, "this machine's SSL policy refused it: its issuer revoked it"},
      {"no chain built", [](CertificateFinding& k) {
         k.chain_checked = false;
         k.chain_error = ERROR_NOT_ENOUGH_MEMORY;
       }, "this machine could not check it"},
  };
  for (const auto& c : cases) {
    CertificateFinding k = passed();
    c.make(k);
    // The faults are computed against localhost and NOW, then rendered as the look's line.
    const std::string line = certificate_check_text(k, certificate_faults(k, LOCALHOST, NOW));
    EXPECT_NE(line.find(c.says), std::string::npos) << c.what << ": " << line;
    // Searching for "trusted," with its comma avoids a false failure, since "its issuer is not
    // trusted here" contains "trusted" but must still count as a refusal.
    if (c.says != TRUSTED)
      EXPECT_EQ(line.find("trusted,"), std::string::npos) << c.what << ": " << line;
  }
}

// The method of the doctor's next hop, as WinHTTP follows each redirect.
TEST(RedirectsTest, MethodAfterEachRedirect) {
  const struct {
    DWORD status;
    const char* method;
    const char* next;
  } cases[] = {
      {301, "POST", "GET"}, {302, "POST", "GET"}, {303, "POST", "GET"},
      {307, "POST", "POST"}, {308, "POST", "POST"}, {301, "GET", "GET"}, {307, "GET", "GET"},
  };
  // After 301, 302 or 303 a POST becomes GET. After 307 or 308 the method is kept. A GET stays
  // GET.
  for (const auto& c : cases)
    EXPECT_EQ(method_after(c.status, c.method), c.next) << c.method << " then " << c.status;
}

// A Location read against the URL it came from, as a client reads it.
TEST(RedirectsTest, LocationReadAgainstItsUrl) {
  const struct {
    const char* base;
    const char* location;
    const char* want;
  } cases[] = {
      {"http://a.test/x/y.php", "https://b.test:8443/z", "https://b.test:8443/z"},
      {"http://a.test/x/y.php", "HTTPS://b.test/z", "HTTPS://b.test/z"},
      {"https://a.test:8443/x/y.php", "//b.test/z", "https://b.test/z"},
      {"http://a.test:8080/x/y.php", "/z.php", "http://a.test:8080/z.php"},
      {"http://a.test/x/y.php", "z.php", "http://a.test/x/z.php"},
      {"http://a.test", "z.php", "http://a.test/z.php"},
  };
  // Absolute locations pass through, their scheme's case kept. A scheme-relative location takes
  // the base's scheme. A path starting with / keeps the base's host and port. A relative path
  // replaces the base's last segment. A base with no path resolves from the root.
  for (const auto& c : cases)
    EXPECT_EQ(resolve_location(c.base, c.location), c.want) << c.base << " + " << c.location;
}

}  // namespace
}  // namespace kestrune::probe
