#include "probe/doctor/sources.h"

#include <cmath>
#include <cstdio>

#include "gmt/gmt_offset.h"
#include "gmt/http_fetch.h"
#include "gmt/platform.h"
#include "probe/doctor/stopwatch.h"
#include "probe/doctor/text.h"
#include "probe/doctor/verdict.h"

namespace kestrune::probe {
namespace {

ServiceUrl service_url_of(const StampedUrl& url) {
  return {url.scheme == Scheme::HTTPS, url.port, url.host, url.path, url.date};
}

}  // namespace

std::string apart_text(double seconds, const char* ahead, const char* behind) {
  return std::to_string(std::llround(std::fabs(seconds))) + " s " +
         (seconds < 0 ? behind : ahead);
}

SourcesLook look_at_sources(const StampedSources& sources, uint32_t wall_time,
                            bool first_timed_out) {
  SourcesLook s;
  const int64_t first = platform().clock_now();
  std::vector<SourceTime> times;
  for (const StampedUrl& url : sources) {
    SourceLook look;
    look.url = url;
    if (first_timed_out && s.looks.empty()) {
      look.why = "no answer: its exchange above ran out of time";
      look.clock = platform().clock_now();
      times.push_back({});
      s.looks.push_back(look);
      continue;
    }
    ByteBuffer body;
    uint32_t status = 0;
    DateHeaders headers;
    std::fflush(stdout);  // each may wait on the network
    const double start = now_ms();
    const FetchResult fetched =
        http_post(service_url_of(url), body, GMT_BODY_LIMIT, &status, &headers);
    look.ms = now_ms() - start;
    look.clock = platform().clock_now();
    if (fetched != FETCH_OK) {
      look.why = "no answer: the exchange failed (connection, TLS or certificate)";
    } else {
      const DateFault fault = date_gmt_time(status, headers, look.clock, look.gmt_time);
      look.answered = fault == DateFault::NONE;
      look.fault = fault;
      look.status = status;
    }
    // As the DLL carries each answer to its first clock reading.
    times.push_back({look.answered, time_diff(wall_time, look.gmt_time) +
                                        time_diff(look.clock, first)});
    s.looks.push_back(look);
  }
  s.summary = summarize_sources(times);
  if (s.summary.agreed.agreement == Agreement::AGREED)
    s.clock_distance = static_cast<double>(wall_time) - s.summary.agreed.seconds -
                       static_cast<double>(first);
  return s;
}

void show_sources(const SourcesLook& s) {
  std::printf("\nThe %zu sources, each asked once more by the doctor, in the order stamped\n",
              s.looks.size());
  for (std::size_t i = 0; i < s.looks.size(); ++i) {
    const SourceLook& l = s.looks[i];
    std::printf("  %zu. %s (%.1f ms)\n", i + 1, url_text(l.url).c_str(), l.ms);
    if (!l.answered) {
      std::printf("     no time: %s\n",
                  l.why.empty() ? date_fault_short(l.fault, l.status).c_str() : l.why.c_str());
      continue;
    }
    std::printf("     the site's time %s, %s this machine's clock\n", utc_text(l.gmt_time).c_str(),
                apart_text(static_cast<double>(l.gmt_time - l.clock), "ahead of", "behind")
                    .c_str());
    for (std::size_t j = 0; j < i; ++j) {
      const SourceLook& o = s.looks[j];
      if (!o.answered) continue;
      // Both as of one moment on this machine's clock.
      const double apart = static_cast<double>((l.gmt_time - l.clock) - (o.gmt_time - o.clock));
      std::printf("     %s source %zu%s\n", apart_text(apart, "ahead of", "behind").c_str(), j + 1,
                  std::fabs(apart) <= SOURCE_AGREEMENT_LIMIT ? ": they agree" : "");
    }
  }
  const SourcesSummary& m = s.summary;
  if (!m.agreeing.empty())
    std::printf("  agreed within %d s: sources %s\n", SOURCE_AGREEMENT_LIMIT,
                source_numbers(m.agreeing).c_str());
  if (!m.false_tickers.empty())
    std::printf("  false ticker%s: source %s, out of step with the others\n",
                m.false_tickers.size() > 1 ? "s" : "", source_numbers(m.false_tickers).c_str());
  std::printf("  the DLL asks %s: %s\n",
              m.asked == s.looks.size() ? "every source"
                                        : ("sources 1 to " + std::to_string(m.asked) +
                                           " and stops there").c_str(),
              sources_text(s).c_str());
}

std::string sources_text(const SourcesLook& s) {
  const SourcesSummary& m = s.summary;
  if (m.agreed.agreement == Agreement::AGREED) {
    char hours[16];
    std::snprintf(hours, sizeof hours, "%.2f", round_quarter_hour(m.agreed.seconds));
    std::string text = std::string("the answer they give is offset_hours = ") + hours +
                       ", their GMT " + apart_text(m.agreed.seconds, "behind", "ahead of") +
                       " the wall time asked";
    if (!m.false_tickers.empty())
      text += "; source " + source_numbers(m.false_tickers) + " is a false ticker, outvoted";
    return text;
  }
  std::size_t answered = 0;
  for (const SourceLook& l : s.looks) answered += l.answered;
  if (answered == 0) return "no source gave a time: the DLL answers from the clock (4)";
  return "no two sources agree within " + std::to_string(SOURCE_AGREEMENT_LIMIT) +
         " s: the DLL takes no guess and answers from the clock (4); compare each site's"
         " time, as the doctor lists it, with a clock you trust, and replace the one out of"
         " step";
}

std::string more_sources_text(const StampedUrl& only, const std::string& dll_named) {
  return "one site stamped: its clock alone decides, and when it is down every call answers 4."
         " Add one or two more sites you trust, e.g.\n    " +
         set_host_text("--date " + url_text(only) + " https://www.example.com", dll_named);
}

}  // namespace kestrune::probe
