// The recording WinHTTP table: each entry calls the production entry, times
// it, takes GetLastError() right after a failing one, prints one line for
// it, and notes what the DLL does not ask (the status, the headers that say
// what the body should be, and the body's bytes).
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>

#include "gmt/platform.h"

namespace kestrune::probe {

// What one exchange showed, as far as it came.
struct Exchange {
  // The first failing call, and GetLastError() right after it.
  const char* failed_step = nullptr;
  DWORD error = 0;
  // The response, as far as it came.
  bool response = false;
  DWORD status = 0;
  std::string status_text, content_type;
  bool has_length = false;
  uint64_t content_length = 0;
  bool clean_end = false;  // a query answered 0 bytes: the body's end, as WinHTTP saw it
  std::string body;        // every byte the reads delivered
  int body_steps = 0;      // availability queries and reads made
  int hidden_steps = 0;    // ... of which not printed
};

// Empties the exchange and returns the table that records into it.
const PlatformOps& start_recording();
const Exchange& recorded_exchange();

// The production table, counting the sessions opened: for the second call,
// which must make no request when the DLL's cache holds the answer.
const PlatformOps& counting_platform();
int requests_counted();

}  // namespace kestrune::probe
