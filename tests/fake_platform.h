// A scripted stand-in for the platform table, for tests: HTTP exchanges that
// answer what the test says and fail where it says, a clock the test sets,
// and a tick count that runs with real time from where the test puts it.
// Every call is recorded in order, and every handle is tracked from open to
// close.
//
//   kestrune::fake::FakePlatform fake;          // installed until destroyed
//   fake.answer("1700000000");                  // every exchange: this body
//   fake.take_seconds(20);                      // ... and the send takes 20 s
//   fake.fail(fake::Op::http_send_request);     // or: no service answers
//   fake.script({{.chunks = {"12", "34"}}, {.fail = fake::Op::http_open}});
//   fake.fail_call(5);                          // the 5th HTTP call fails
//   fake.refuse_protocols({0x2800});            // TLS 1.2 + 1.3 refused
//
// The operations themselves allocate no memory (records go to storage taken
// when the fake is made), so a test may fail allocations around them. They
// are safe to call from several threads at once. Only one FakePlatform may
// exist at a time.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gmt/platform.h"

namespace kestrune::fake {

// The table's operations, under the names of its fields.
enum class Op : uint8_t {
  http_open,
  http_set_secure_protocols,
  http_set_timeouts,
  http_connect,
  http_open_request,
  http_set_head_timeout,
  http_send_request,
  http_receive_response,
  http_query_head,
  http_send_request_headers,
  http_query_date,
  http_query_age,
  http_query_data_available,
  http_read_data,
  http_close_handle,
  clock_now,
  ticks_ms,  // never recorded: waits read it in loops
  http_set_no_client_cert,
  http_last_error,  // never recorded nor counted: a question about the last call
  http_query_final_url,
};
const char* op_name(Op op);
std::ostream& operator<<(std::ostream& out, Op op);

// Bytes for failure messages, quoted, every byte outside printable ASCII as
// \xHH: "ab\x00\xe9\n".
std::string escaped(std::string_view bytes);

// What one exchange (one http_open and whatever follows it) meets.
struct Exchange {
  // The body, in the pieces the service hands out: each is reported
  // available whole and read in one go. An empty piece reports 0, which ends
  // the body there, as a platform reporting 0 would.
  std::vector<std::string> chunks = {};
  // This operation fails every time the exchange calls it.
  std::optional<Op> fail = std::nullopt;
  // The fake clock moves on this many seconds during the send.
  int64_t seconds = 0;
  // The chunks repeat for ever: a body that never ends.
  bool endless = false;
  // After the chunks the connection is reset: the query for more fails, as
  // WinHTTP reports a reset.
  bool cut = false;
  // What the head query reports: the final status, and the Content-Length
  // that frames the body (none: ended by the close, or chunked).
  uint32_t status = 200;
  std::optional<uint64_t> content_length = std::nullopt;
  // The TLS version flags the system refuses; any others it takes.
  std::vector<uint32_t> refused_protocols = {};
  // A Date source's headers: what the Date query reports (and the time it
  // parsed), and the Age fields' raw values, in order.
  DateQuery date = DateQuery::ABSENT;
  CivilTime civil = {};
  std::vector<std::u16string> ages = {};
  // A server that asks for a client certificate, as Windows meets one: the
  // first `client_cert_asks` calls of `client_cert_step` (the send, or the
  // receive) fail with 12044, ERROR_WINHTTP_CLIENT_AUTH_CERT_NEEDED,
  // whatever the request said beforehand.
  int client_cert_asks = 0;
  Op client_cert_step = Op::http_send_request;
  // Where the request ended, as WINHTTP_OPTION_URL reports it: empty for
  // the URL asked ("https://host:port/path", as the connect and the request
  // named it), as when WinHTTP followed no redirect; std::nullopt when the
  // platform cannot say.
  std::optional<std::u16string> final_url = u"";
  // ... reported as Wine reports it: the request's Host, "host[:port]".
  bool final_host_only = false;
  // The error the failing operation (`fail`) reports.
  uint32_t error = 0;  // 0: SCRIPTED_ERROR
};

// What http_last_error reports after a call the script made fail, other
// than for a client certificate (ERROR_WINHTTP_CONNECTION_ERROR).
inline constexpr uint32_t SCRIPTED_ERROR = 12030;

// One recorded call.
struct Call {
  Op op;
  HttpHandle handle;   // the handle it was given; null for http_open, clock_now
  HttpHandle yielded;  // the handle an opening call yielded (null if it failed)
  uint32_t size;       // query: bytes reported; read: bytes asked for;
                       // head query: the status reported
  uint32_t count;      // read: bytes delivered
  bool ok;             // false when the call failed
  std::u16string text;  // http_open: agent; connect: host; open_request: verb;
                        // send_request_headers: the headers
  std::u16string path;  // open_request: path
  uint16_t port;        // connect
  bool secure;          // open_request; query_final_url: the URL was known
  uint32_t protocols;   // set_secure_protocols: the flags asked for
  // set_timeouts: resolve, connect, send, receive; set_head_timeout: [0]
  std::array<int32_t, 4> timeouts;
};

class FakePlatform {
 public:
  static constexpr int64_t DEFAULT_NOW = 1'700'000'000;  // 2023-11-14 22:13:20
  // Just below 2^32 ms, where a tick count held in 32 bits wraps (49.7 days
  // of uptime): every test that waits on the lease runs across that point.
  static constexpr uint64_t DEFAULT_TICKS = (uint64_t{1} << 32) - 2;

  FakePlatform();  // installs itself with set_platform()
  ~FakePlatform();  // restores the build's own table
  FakePlatform(const FakePlatform&) = delete;
  FakePlatform& operator=(const FakePlatform&) = delete;

  // The script. Set it before the calls it is for.
  void answer(std::string body);                 // every exchange: one chunk
  void answer_chunks(std::vector<std::string> chunks);
  void fail(std::optional<Op> op);               // every exchange
  void take_seconds(int64_t seconds);            // every exchange
  void endless(bool on);                         // every exchange
  void status(uint32_t code);                    // every exchange
  void content_length(std::optional<uint64_t> length);  // every exchange
  void refuse_protocols(std::vector<uint32_t> flags);   // every exchange
  // One Exchange for each exchange in turn; after them, the one the calls
  // above describe.
  void script(std::vector<Exchange> exchanges);
  // The n-th HTTP operation called (1-based, counted from the fake's making
  // or its last reset(), clock readings not counted) fails; 0 for none.
  void fail_call(int n);
  // The most bytes one read delivers, whatever it was asked for.
  void deliver_at_most(uint32_t bytes);
  // Each read that delivers bytes claims `extra` more than it was asked for,
  // as a broken platform might; it writes no more than asked. The records
  // keep the bytes truly delivered.
  void over_report_reads(uint32_t extra);
  // Run during each send, outside the fake's lock, with the exchange's
  // number (0-based): to sleep, or to wait until the test lets it go on.
  void on_send(std::function<void(int exchange)> hook);

  // The clock.
  void set_now(int64_t seconds);
  void advance(int64_t seconds);
  int64_t now() const;
  // The tick count reads `ms` now and runs on with real time from there;
  // advance_ticks() jumps it forward, as a long wait would. Stopped, it
  // moves only when the test moves it.
  void set_ticks(uint64_t ms);
  void advance_ticks(uint64_t ms);
  void stop_ticks(bool stopped);
  uint64_t ticks() const;

  // Clock readings take no lock and are not recorded (nor counted), so that
  // nothing in the fake orders the threads that read the clock: a race in
  // the code under test stays a race.
  void lockless_clock(bool on);

  // Forgets every record, handle and count (fault_fired too); keeps the
  // script, the clock and the fail_call target.
  void reset();

  // The records.
  std::vector<Call> calls() const;  // in order, clock readings included
  std::vector<Op> ops() const;      // the same, operations only
  std::vector<HttpHandle> opened() const;  // in the order opened
  std::vector<HttpHandle> closed() const;  // every close, in order
  std::vector<HttpHandle> still_open() const;
  int bad_closes() const;   // closes of a handle not open at the time
  int exchanges() const;    // http_open calls
  int sends() const;        // http_send_request calls
  int clock_reads() const;
  int http_calls() const;   // HTTP operations called, as fail_call counts
  bool fault_fired() const;  // a fail_call target was reached
  bool overflowed() const;   // more calls or handles than the records hold

  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace kestrune::fake
