// The recording WinHTTP table: each entry calls the production entry, times
// it, takes GetLastError() right after a failing one, prints one line for
// it, and notes what the DLL does not ask (the status, the headers that say
// what the body should be, and the body's bytes).
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

#include "gmt/http_fetch.h"
#include "gmt/platform.h"

namespace kestrune::probe {

// A progress notice of WinHTTP's (resolving, connected, request sent, ...),
// with the time it came on the stopwatch.
struct Notice {
  DWORD status;
  double at_ms;
};

// One WinHTTP call of the exchange, as it went: kept, then shown in order.
struct Step {
  const char* step;  // "send", "receive", ...
  std::string call;  // the call and what it was given
  bool ok;
  bool quiet;  // a setting the DLL goes on without: its refusal is no failure
  DWORD error;  // GetLastError() right after it
  double ms;
  std::string note;  // what it gave: "HTTP 200 OK", "12 bytes", ...
};

// What one exchange showed, as far as it came.
struct Exchange {
  std::vector<Step> steps;
  // The first failing call, and GetLastError() right after it.
  const char* failed_step = nullptr;
  DWORD error = 0;
  // The response, as far as it came.
  bool response = false;
  DWORD status = 0;
  std::string status_text, content_type;
  // Who answered: a proxy that answers in the server's place names itself
  // in these more often than not.
  std::string server, via, proxy_status, squid_error;
  bool has_length = false;
  uint64_t content_length = 0;
  bool clean_end = false;  // a query answered 0 bytes: the body's end, as WinHTTP saw it
  std::string body;        // every byte the reads delivered
  int body_steps = 0;      // availability queries and reads made
  int hidden_steps = 0;    // ... of which not printed
  // When the steps began and ended on the stopwatch; negative when never.
  double send_began_ms = -1, send_ended_ms = -1, head_ms = -1, body_ended_ms = -1;
  std::vector<Notice> notices;
  // Where WinHTTP's redirect notices said it went, in order.
  std::vector<std::string> redirects;
  // Windows' reason for a TLS failure (WINHTTP_CALLBACK_STATUS_FLAG_*), from
  // its secure-failure notice; Wine sends none.
  DWORD secure_failure_flags = 0;
  // A Date source's answer: the Date and Age as the DLL read them, and
  // their raw text (every field, joined by ", ").
  bool date_asked = false;
  DateHeaders date;
  std::string date_raw, age_raw;
  int date_fields = 0;  // how many Date fields came
  // The receive time-out the exchange set on its session: a Date source's
  // is shorter than a body source's.
  int32_t receive_timeout_ms = RECEIVE_TIMEOUT_MS;
  // The path and query passed to WinHttpOpenRequest: the URL as asked.
  std::string request_path;
  // A send or receive failed with 12044, the server asking for a client
  // certificate, and the DLL sent again, as it does once: that failure is
  // among the steps, and did not end the exchange.
  bool client_cert_asked = false;
};

// Whether a WinHTTP error is one of TLS: a certificate WinHTTP refused
// (Windows names which, Wine 8 gives 12157 for all), or a handshake that
// failed.
bool tls_error(DWORD error);

// The exchange failed on TLS, before any response.
bool failed_on_tls(const Exchange& x);

// Whether the exchange ended because a time-out ran out: a service that
// accepted and said nothing. Windows says so (12002); Wine 8 names a TLS
// set-up that ran out of time a TLS failure (12157), told apart by how long
// the send took. The doctor's later looks, each of which would wait as long
// again, are not taken then.
bool ran_out_of_time(const Exchange& x);

// The notices' names, for the timeline ("request sent").
const char* notice_text(DWORD status);

// How long the reply's head took to come: from the request sent, when
// WinHTTP said when that was, else from the start of the send, which then
// includes the name and the connection. Negative when no head came.
struct ReplyWait {
  double ms = -1;
  bool from_request_sent = false;
};
ReplyWait reply_wait(const Exchange& x);

// Empties the exchange and returns the table that records into it;
// `default_port` is the port the URL's scheme stands for, shown where the
// DLL passes WinHTTP 0.
const PlatformOps& start_recording(uint16_t default_port);
const Exchange& recorded_exchange();

// The production table, but every session open is counted and refused: a
// second call learns whether the DLL would ask the service again, without
// asking it.
const PlatformOps& counting_platform();
int requests_counted();

// The library's second call, just after the first, over the counting
// table: whether it would ask the service again.
struct SecondCall {
  int32_t result = 0;
  double offset = 0.0;
  int requests = 0;
};

}  // namespace kestrune::probe
