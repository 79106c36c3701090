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

// What one exchange showed, as far as it came.
struct Exchange {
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
  // The path and query passed to WinHttpOpenRequest: the URL as asked.
  std::string request_path;
  // A send or receive failed with 12044, the server asking for a client
  // certificate, and the DLL sent again, as it does once.
  bool client_cert_asked = false;
};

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

}  // namespace kestrune::probe
