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

#include "gmt/gmt_offset.h"

namespace kestrune::probe {
namespace {

constexpr int64_t NOW = 1797119785;  // the machine's clock in every case
constexpr uint32_t WALL = NOW + 2 * 3600;
constexpr const char* HOST = "time.example.test";
constexpr const char* DEFAULT_HOST = "time.kestrune.invalid";
constexpr const char* PROXY = "127.0.0.1:3128";

// What the doctor saw: a clean 200 with the time, and both the library's
// code and the DLL answering 1, until a case changes it.
struct Seen {
  Findings f;
  Exchange x;
  Proxies p;

  Seen() {
    f.host = HOST;
    f.wall_time = WALL;
    f.now = NOW;
    f.result = f.dll_result = GMT_FROM_SERVER;
    answer(std::to_string(NOW) + "\n");
  }

  // A complete response with this status and body.
  void answer(const std::string& body, DWORD status = 200, const char* text = "OK") {
    x.response = true;
    x.status = status;
    x.status_text = text;
    x.body = body;
    x.has_length = true;
    x.content_length = body.size();
    x.clean_end = true;
  }

  // The DLL, and the library's code before it, answered from the clock.
  void from_clock() { f.result = f.dll_result = GMT_FROM_CLOCK; }

  void through_proxy() {
    p.static_read = true;
    p.static_proxy = PROXY;
  }

  // The exchange failed at `step`, before or after the response began.
  void failed(const char* step, DWORD error) {
    x.failed_step = step;
    x.error = error;
    from_clock();
  }

  // The reply's head came `ms` after the request was sent.
  void reply_after(double ms) {
    x.send_began_ms = 100;
    x.notices = {{WINHTTP_CALLBACK_STATUS_REQUEST_SENT, 150}};
    x.head_ms = 150 + ms;
  }

  // Kestrune.dll beside the probe could not be used; the recording asked
  // the default host, which does not resolve.
  void dll_unusable(DllProblem problem, uint16_t file_machine = 0) {
    f.dll.problem = problem;
    f.dll.path = "C:\\terminal\\Kestrune.dll";
    f.dll.probe_machine = 0x8664;
    f.dll.file_machine = file_machine;
    f.dll.file_size = 1000;
    f.dll.error = "error 193: not a valid Win32 application";
    f.dll.missing_export = "GetGmtOffset";
    f.host = DEFAULT_HOST;
    x = Exchange{};
    failed("send", ERROR_WINHTTP_NAME_NOT_RESOLVED);
    f.dll_result = 0;
  }
};

struct Case {
  const char* name;
  void (*make)(Seen& s);
  int exit_status;
  std::string says;         // a part the verdict must hold
  std::string never = "";   // a part it must not hold
};

const std::string ANSWERS = "Kestrune.dll answers from the service (1) here";
const std::string SLOW = "the reply took";
const std::string COPY_AGAIN = "copy Kestrune.dll from the ZIP again";

const Case CASES[] = {
    {"the service answers", [](Seen&) {}, 0, ANSWERS, "but"},
    {"through a proxy", [](Seen& s) { s.through_proxy(); }, 0,
     "the service answered (HTTP 200) through the proxy 127.0.0.1:3128; " + ANSWERS},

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
       const std::string number = std::to_string(NOW) + "\n";
       s.answer(number + std::string(GMT_BODY_LIMIT - number.size(), ' '));
       s.x.content_length = 100000;
       s.x.clean_end = false;
     },
     0, ANSWERS, "cut short"},
    {"a body one byte short of its length",
     [](Seen& s) {
       s.x.content_length = s.x.body.size() + 1;
       s.from_clock();
     },
     5, "the answer was cut short (11 of 12 bytes)"},

    // Error statuses: who made them decides what to do.
    {"a final 301", [](Seen& s) { s.answer("", 301, "Moved Permanently"); s.from_clock(); }, 5,
     "the service answered HTTP 301 Moved Permanently, a redirect WinHTTP did not follow"},
    {"a final 302 through a proxy",
     [](Seen& s) {
       s.through_proxy();
       s.answer("", 302, "Found");
       s.from_clock();
     },
     5, "the service answered HTTP 302 Found through the proxy 127.0.0.1:3128, a redirect"},
    {"a proxy that wants a login (407)",
     [](Seen& s) {
       s.through_proxy();
       s.answer("<html>login</html>", 407, "Proxy Authentication Required");
       s.x.server = "squid/5.7";
       s.from_clock();
     },
     5,
     "the proxy 127.0.0.1:3128 (squid/5.7) answered HTTP 407 Proxy Authentication Required"
     " itself: it wants a login, which the DLL never sends"},
    {"a proxy that refuses the host (403)",
     [](Seen& s) {
       s.through_proxy();
       s.answer("<html>denied</html>", 403, "Forbidden");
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
       s.x.server = "nginx/1.22.1";
       s.from_clock();
     },
     5, "the service answered HTTP 403 Forbidden through the proxy", "itself"},
    {"a proxy that cannot reach the host (500)",
     [](Seen& s) {
       s.through_proxy();
       s.answer("<html>Unable to connect</html>", 500, "Unable to connect");
       s.x.server = "tinyproxy/1.11.1";
       s.from_clock();
     },
     5, "answered HTTP 500 Unable to connect itself: it could not resolve or reach"},
    {"nginx's own 404",
     [](Seen& s) {
       s.answer("<center>nginx/1.22.1</center>", 404, "Not Found");
       s.x.server = "nginx/1.22.1";
       s.from_clock();
     },
     5, "nginx answered HTTP 404 Not Found with its own page"},
    {"a 503 whose body holds a time",
     [](Seen& s) {
       s.answer(std::to_string(NOW), 503, "Service Unavailable");
       s.from_clock();
     },
     5, "the server failed, whatever its body says"},

    // Before any response.
    {"the default host does not resolve",
     [](Seen& s) {
       s.f.host = DEFAULT_HOST;
       s.x = Exchange{};
       s.failed("send", ERROR_WINHTTP_NAME_NOT_RESOLVED);
     },
     5, "is the default host, which resolves only where it is mapped: point the DLL at your"
        " service with kestrune-probe set-host"},
    {"a refusing proxy",
     [](Seen& s) {
       s.through_proxy();
       s.x = Exchange{};
       s.failed("send", ERROR_WINHTTP_CANNOT_CONNECT);
     },
     5, "the proxy 127.0.0.1:3128 refused the connection"},

    // After the response began: a reset, as Windows and as Wine report it.
    {"a read that fails mid-body (Windows)",
     [](Seen& s) {
       s.answer("17971");
       s.x.clean_end = false;
       s.failed("read", ERROR_WINHTTP_CONNECTION_ERROR);
     },
     5,
     "the read step failed: error 12030 ERROR_WINHTTP_CONNECTION_ERROR: the connection was reset"
     " or closed before the answer was complete. The answer (HTTP 200) broke off"},
    {"a query that fails mid-body (Wine)",
     [](Seen& s) {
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
       s.reply_after(8000);
     },
     5, "; the reply took 8.0 s"},

    // What a 2xx body without a number is, from its bytes.
    {"a byte-order mark before the time",
     [](Seen& s) {
       s.answer("\xEF\xBB\xBF" + std::to_string(NOW));
       s.from_clock();
     },
     5,
     "the service answered (HTTP 200) with a body that begins with a UTF-8 byte-order mark"
     " (EF BB BF), which is no number: save gmt.php as UTF-8 without BOM"},
    {"a byte-order mark after a line's end",
     [](Seen& s) {
       s.answer("\r\n\xEF\xBB\xBF" + std::to_string(NOW));
       s.from_clock();
     },
     5, "save gmt.php as UTF-8 without BOM"},
    {"an HTML page names its server",
     [](Seen& s) {
       s.answer("<!DOCTYPE html>\n<html><body>Welcome</body></html>");
       s.x.server = "Apache/2.4.57 (Debian)";
       s.from_clock();
     },
     5, "with an HTML page from Apache/2.4.57 (Debian): something other than the time service"},
    {"an HTML page with no Server header",
     [](Seen& s) {
       s.answer("<html><body>Sign in to the network</body></html>");
       s.from_clock();
     },
     5, "with an HTML page (no Server header names who sent it)"},
    {"an HTML page saved with a byte-order mark is a page",
     [](Seen& s) {
       s.answer("\xEF\xBB\xBF<html><body>x</body></html>");
       s.from_clock();
     },
     5, "with an HTML page", "BOM"},
    {"an empty 200",
     [](Seen& s) {
       s.answer("");
       s.from_clock();
     },
     5, "with an empty body: the server answers that path but sends nothing: a script that"
        " printed nothing"},
    {"white space only",
     [](Seen& s) {
       s.answer(" \r\n");
       s.from_clock();
     },
     5, "with white space only"},
    {"PHP source sent as text",
     [](Seen& s) {
       s.answer("<?php\necho time();\n");
       s.x.content_type = "application/x-httpd-php";
       s.from_clock();
     },
     5, "with gmt.php's PHP source (\"<?php\"), sent as text: this server does not run PHP"},
    {"PHP source inside a page is PHP source",
     [](Seen& s) {
       s.answer("<html><body><?php echo time(); ?></body></html>");
       s.from_clock();
     },
     5, "PHP source"},
    {"plain text without a number",
     [](Seen& s) {
       s.answer("time unknown\n");
       s.from_clock();
     },
     5, "the service answered (HTTP 200) with no number: its body must begin with the time"},
    {"a wall time of 0",
     [](Seen& s) {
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
       s.x.content_length = s.x.body.size() + 1;
       s.f.result = GMT_FROM_CLOCK;
     },
     0, ANSWERS + ", but the same request made by this probe a moment before failed: the answer"
                  " was cut short"},
    {"the DLL answers neither 1 nor 4",
     [](Seen& s) {
       s.answer("time unknown");
       s.f.result = GMT_FROM_CLOCK;
       s.f.dll_result = 7;
     },
     8, "(Kestrune.dll's GetGmtOffset answered 7, neither 1 nor 4)"},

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
       s.x = Seen().x;
       s.f.result = GMT_FROM_SERVER;
     },
     2, "(the service itself answered this probe's own request: only the DLL is wrong)", ANSWERS},
};

// A failing case is shown by its name.
void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

class VerdictTest : public testing::TestWithParam<Case> {};

TEST_P(VerdictTest, SaysWhatToDo) {
  const Case& c = GetParam();
  Seen s;
  c.make(s);
  s.f.scanned = scan_gmt_body(s.x.body, s.f.value);
  const Verdict v = judge(s.f, s.x, s.p);
  EXPECT_EQ(v.exit_status, c.exit_status) << v.text;
  EXPECT_EQ(v.from_service, c.exit_status == 0) << v.text;
  EXPECT_NE(v.text.find(c.says), std::string::npos) << "verdict: " << v.text;
  if (!c.never.empty()) {
    EXPECT_EQ(v.text.find(c.never), std::string::npos) << "verdict: " << v.text;
  }
}

std::string case_name(const testing::TestParamInfo<Case>& info) {
  std::string name;
  for (const char* p = info.param.name; *p; ++p)
    name += (std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_');
  return name;
}

INSTANTIATE_TEST_SUITE_P(Doctor, VerdictTest, testing::ValuesIn(CASES), case_name);

}  // namespace
}  // namespace kestrune::probe
