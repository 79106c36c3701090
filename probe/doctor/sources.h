// The doctor's look at every stamped Date source: each asked once, with the
// library's own request, its time shown beside this machine's clock and the
// others', and the answer the DLL's rule takes from them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "probe/doctor/agreement.h"
#include "probe/stamp/service_url.h"

namespace kestrune::probe {

struct SourceLook {
  StampedUrl url;
  bool answered = false;  // it gave a time (counted or not)
  int64_t gmt_time = 0;  // Date + Age
  int64_t clock = 0;     // this machine's clock just after the exchange
  double ms = 0.0;       // how long the exchange took
  std::string why;       // no answer: why; empty when one came
  DateFault fault = DateFault::NONE;  // an answer that gave no time: its fault
  uint32_t status = 0;
  uint32_t error = 0;      // the platform's error of a failed exchange
  bool timed_out = false;  // it failed because a wait ran out
  // Where the request ended, when a redirect took it to another site.
  std::string ended_at;
  std::string site;  // host:port the answer came from
  // An earlier source (from 0) whose answer came from the same site: this
  // one is that clock again, and the DLL does not count it. -1: none.
  int same_site_as = -1;
  // The DLL would not ask it: its DATE_ATTEMPT_MS were spent on the sources
  // before.
  bool past_deadline = false;
};

struct SourcesLook {
  std::vector<SourceLook> looks;
  SourcesSummary summary;
  // When they agree: their time less this machine's clock, in seconds.
  double clock_distance = 0.0;
};

// Asks each of `sources` once, in order, as GetGmtOffset asks one
// (ask_date_source, with DATE_WAIT_MS), and compares their answers for
// `wall_time` as the DLL does: an answer from a site an earlier answer came
// from is not counted, and a source the DLL would reach only past its
// DATE_ATTEMPT_MS is counted as failed. Source 1 is not
// asked again when its exchange above ran out of time (`first_timed_out`):
// it would wait as long again, and say nothing more.
SourcesLook look_at_sources(const StampedSources& sources, uint32_t wall_time,
                            bool first_timed_out);

void show_sources(const SourcesLook& s);

// For the verdict: the sources that agreed and the false ticker, or that no
// two agree.
std::string sources_text(const SourcesLook& s);

// Each source the DLL asks that made the call wait longer than
// SLOW_REPLY_MS, with how long and why; empty when none did.
// `every`: "every hourly call" or "every call", as the DLL's answer caches
// or not.
std::string waits_text(const SourcesLook& s, const char* every);

// How many of the DLL's votes answered: counted answers only.
std::size_t counted_answers(const SourcesLook& s);

// One failed source's cause, in the words of the single-source sections:
// "the name does not resolve (error 12007)".
std::string source_failure_text(uint32_t error, bool timed_out, double ms);

// Seconds, with what is ahead of what: "20 s ahead of" for 20, "20 s
// behind" for -20.
std::string apart_text(double seconds, const char* ahead, const char* behind);

// The advice for a DLL with one Date source: add one or two more sites,
// with the command that does it (naming dll_named, the DLL named to the
// doctor, if any).
std::string more_sources_text(const StampedUrl& only, const std::string& dll_named);

}  // namespace kestrune::probe
