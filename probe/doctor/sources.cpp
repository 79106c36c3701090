/*
 * Asks each stamped Date source once, as the DLL would, and turns the results into the lines the
 * doctor prints and the phrases its verdict uses. look_at_sources does the network work and fills
 * one SourceLook per source, plus the DLL-style summary and, when the sources agree, the clock
 * distance. show_sources, sources_text, same_site_text, counted_answers and waits_text only read
 * that SourcesLook, so look_at_sources must run first. Indices into looks are the source numbers
 * less one, and every text helper numbers sources that way.
 */
#include "probe/doctor/sources.h"

#include <cmath>
#include <cstdio>

#include "gmt/gmt_offset.h"
#include "gmt/http_fetch.h"
#include "gmt/platform.h"
#include "probe/doctor/recording.h"
#include "probe/doctor/stopwatch.h"
#include "probe/doctor/text.h"
#include "probe/doctor/verdict.h"

namespace kestrune::probe {
namespace {

// Fills ServiceUrl by position, in the order it takes them: the secure flag from the scheme, then
// port, host, path and date.
ServiceUrl service_url_of(const StampedUrl& url) {
  return {url.scheme == Scheme::HTTPS, url.port, url.host, url.path, url.date};
}

// For example host b.example.com and port 443 give "b.example.com:443".
std::string site_text(const Site& site) {
  return std::string(site.host) + ":" + std::to_string(site.port);
}

// The scheme prefix is added only when host_only is set. Any code unit of 0x80 or above prints as
// '?'. A text that is not whole gets "..." after it, so a cut URL is visible as cut.
std::string final_url_text(const FinalUrl& url, bool secure) {
  std::string text = !url.host_only ? "" : secure ? "https://" : "http://";
  for (uint32_t i = 0; i < url.length; ++i)
    text += url.text[i] < 0x80 ? static_cast<char>(url.text[i]) : '?';
  return url.whole ? text : text + "...";
}

// ERROR_WINHTTP_* as the DLL's platform reports them.
constexpr uint32_t TIMEOUT = 12002;
// Named so that source_failure_text can word the common failures in plain terms. Any other code is
// shown by number only.
constexpr uint32_t NAME_NOT_RESOLVED = 12007;
constexpr uint32_t CANNOT_CONNECT = 12029;
// WSAETIMEDOUT: Wine 8's WinHTTP reports a response that never came so,
// not as ERROR_WINHTTP_TIMEOUT.
constexpr uint32_t SOCKET_TIMEOUT = 10060;

}  // namespace

std::string apart_text(double seconds, const char* ahead, const char* behind) {
  return std::to_string(std::llround(std::fabs(seconds))) + " s " +
         (seconds < 0 ? behind : ahead);
}

// The time-out test comes first, so a time-out reported under any code, such as a TLS or socket
// error, is worded as a time-out. Its code is named in brackets unless it is TIMEOUT itself. For
// example, 30000 ms gives "it waited 30 s". An error of 0 carries no number.
std::string source_failure_text(uint32_t error, bool timed_out, double ms) {
  const std::string number = "error " + std::to_string(error);
  if (timed_out)
    return "no answer in time: it waited " + std::to_string(std::llround(ms / 1000.0)) +
           " s (time-out" + (error == TIMEOUT ? ")" : ", reported as " + number + ")");
  if (error == NAME_NOT_RESOLVED) return "the name does not resolve (" + number + ")";
  if (error == CANNOT_CONNECT) return "nothing accepted a connection (refused, " + number + ")";
  if (tls_error(error)) return "the TLS connection or its certificate failed (" + number + ")";
  if (error == 0) return "the exchange failed";
  return "the exchange failed (" + number + ")";
}

// This is the moment every answer is carried to before the sources are compared. clock_distance is
// also measured from it.
SourcesLook look_at_sources(const StampedSources& sources, uint32_t wall_time,
                            bool first_timed_out) {
  SourcesLook s;
  const int64_t first = platform().clock_now();
  std::vector<SourceTime> times;
  std::vector<Site> sites;
  // This is the sum of the measured exchange times. A source that was not asked counts at its full
  // wait.
  double spent_ms = 0.0;  // as the DLL would have spent it, source by source
  for (const StampedUrl& url : sources) {
    SourceLook look;
    look.url = url;
    // A zero wait from date_source_wait for what the earlier sources spent marks this source as
    // one the DLL never reaches. It is still asked, so the doctor can show its time.
    look.past_deadline = date_source_wait(static_cast<uint64_t>(spent_ms)) == 0;
    // s.looks.empty() holds only for source 1. Charging it the full DATE_WAIT_MS keeps the later
    // deadlines as the DLL would meet them.
    if (first_timed_out && s.looks.empty()) {
      look.why = "no answer: its exchange above ran out of time";
      look.clock = platform().clock_now();
      look.timed_out = true;
      look.ms = DATE_WAIT_MS;
      spent_ms += look.ms;
      // Empty entries keep times and sites index-aligned with looks. The same-site loop below
      // indexes all three with one j.
      times.push_back({});
      sites.push_back({});
      s.looks.push_back(look);
      continue;
    }
    DateAsk ask;
    std::fflush(stdout);  // each may wait on the network
    const double start = now_ms();
    ask_date_source(service_url_of(url), DATE_WAIT_MS, ask);
    look.ms = now_ms() - start;
    spent_ms += look.ms;
    look.error = ask.error;
    look.site = site_text(ask.site);
    if (ask.redirected) look.ended_at = final_url_text(ask.headers.final_url, url.scheme == Scheme::HTTPS);
    if (ask.fetched != FETCH_OK) {
      // A failed exchange has no clock reading of its own, so the clock is read here, just after
      // it.
      look.clock = platform().clock_now();
      // Wine 8 reports a TLS set-up that ran out of time as a TLS failure.
      look.timed_out = ask.error == TIMEOUT || ask.error == SOCKET_TIMEOUT ||
                       (tls_error(ask.error) && look.ms >= DATE_WAIT_MS - 1000);
      look.why = "no answer: " + source_failure_text(ask.error, look.timed_out, look.ms);
    } else {
      look.clock = ask.clock_after;
      look.answered = ask.answered();
      look.gmt_time = ask.gmt_time;
      look.fault = ask.fault;
      look.status = ask.status;
    }
    // Only an answer within the DLL's time budget can vote.
    bool counted = look.answered && !look.past_deadline;
    // Compares only with earlier answers that were themselves counted, because times[j].answered
    // holds the counted flag. The loop stops at the first match, so same_site_as names the
    // earliest such source.
    for (std::size_t j = 0; counted && j < sites.size(); ++j) {
      if (times[j].answered && same_site(sites[j], ask.site)) {
        look.same_site_as = static_cast<int>(j);
        counted = false;
      }
    }
    // As the DLL carries each answer to its first clock reading.
    times.push_back({counted, time_diff(wall_time, look.gmt_time) + time_diff(look.clock, first)});
    sites.push_back(ask.site);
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
  // Each source is printed under its stamped number, i + 1. An unanswered source stops after its
  // reason, and a same-site repeat stops after naming its twin.
  for (std::size_t i = 0; i < s.looks.size(); ++i) {
    const SourceLook& l = s.looks[i];
    std::printf("  %zu. %s (%.1f ms)\n", i + 1, url_text(l.url).c_str(), l.ms);
    if (!l.ended_at.empty()) std::printf("     redirected: it ended at %s\n", l.ended_at.c_str());
    if (l.past_deadline)
      std::printf("     the DLL does not ask it: the sources before it spent its %u s\n",
                  DATE_ATTEMPT_MS / 1000);
    if (!l.answered) {
      std::printf("     no time: %s\n",
                  l.why.empty() ? date_fault_short(l.fault, l.status).c_str() : l.why.c_str());
      continue;
    }
    std::printf("     the site's time %s, %s this machine's clock\n", utc_text(l.gmt_time).c_str(),
                apart_text(static_cast<double>(l.gmt_time - l.clock), "ahead of", "behind")
                    .c_str());
    if (l.same_site_as >= 0) {
      std::printf("     the same site as source %d (%s): one clock, which the DLL counts once\n",
                  l.same_site_as + 1, l.site.c_str());
      continue;
    }
    // Compares with every earlier answered source that is not a same-site repeat, whether or not
    // it fell past the deadline.
    for (std::size_t j = 0; j < i; ++j) {
      const SourceLook& o = s.looks[j];
      if (!o.answered || o.same_site_as >= 0) continue;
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
  // asked is the number of sources the DLL reaches. When it is fewer than the looks, the line says
  // where the DLL stops.
  std::printf("  the DLL asks %s: %s\n",
              m.asked == s.looks.size() ? "every source"
                                        : ("sources 1 to " + std::to_string(m.asked) +
                                           " and stops there").c_str(),
              sources_text(s).c_str());
}

// "; sources 1 and 2 reached one site, b.example.com:443: ...", for each
// answer the DLL does not count for that reason.
std::string same_site_text(const SourcesLook& s) {
  // Each entry starts with "; " so the result can follow another sentence directly. It stays empty
  // when no source repeats a site.
  std::string text;
  for (std::size_t i = 0; i < s.looks.size(); ++i) {
    const SourceLook& l = s.looks[i];
    if (l.same_site_as < 0) continue;
    text += "; sources " + std::to_string(l.same_site_as + 1) + " and " + std::to_string(i + 1) +
            " reached one site, " + l.site +
            ": one clock, counted once (stamp another site in place of one of them)";
  }
  return text;
}

// Uses the same three tests that decided counted in look_at_sources, and only over the sources the
// DLL asks.
std::size_t counted_answers(const SourcesLook& s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.looks.size() && i < s.summary.asked; ++i)
    n += s.looks[i].answered && s.looks[i].same_site_as < 0 && !s.looks[i].past_deadline;
  return n;
}

std::string sources_text(const SourcesLook& s) {
  const SourcesSummary& m = s.summary;
  if (m.agreed.agreement == Agreement::AGREED) {
    char hours[16];
    // The words are swapped against apart_text's usual order because seconds is the wall time less
    // GMT: a positive value means GMT is behind.
    std::snprintf(hours, sizeof hours, "%.2f", round_quarter_hour(m.agreed.seconds));
    std::string text = std::string("the answer they give is offset_hours = ") + hours +
                       ", their GMT " + apart_text(m.agreed.seconds, "behind", "ahead of") +
                       " the wall time asked";
    if (!m.false_tickers.empty())
      text += "; source " + source_numbers(m.false_tickers) + " is a false ticker, outvoted";
    return text + same_site_text(s);
  }
  std::size_t answered = 0;
  // This counts every answer, counted or not. Without an agreement, no answer at all and a
  // same-site repeat get different advice.
  for (const SourceLook& l : s.looks) answered += l.answered;
  if (answered == 0) return "no source gave a time: the DLL answers from the clock (4)";
  if (!same_site_text(s).empty())
    return "no two sites agree within " + std::to_string(SOURCE_AGREEMENT_LIMIT) +
           " s: the DLL takes no guess and answers from the clock (4)" + same_site_text(s);
  return "no two sources agree within " + std::to_string(SOURCE_AGREEMENT_LIMIT) +
         " s: the DLL takes no guess and answers from the clock (4); compare each site's"
         " time, as the doctor lists it, with a clock you trust, and replace the one out of"
         " step";
}

std::string waits_text(const SourcesLook& s, const char* every) {
  std::string text;
  // Lists only the sources the DLL actually reaches and waits on. A source past the deadline cost
  // the DLL nothing.
  for (std::size_t i = 0; i < s.looks.size() && i < s.summary.asked; ++i) {
    const SourceLook& l = s.looks[i];
    if (l.past_deadline || l.ms <= SLOW_REPLY_MS) continue;
    char seconds[32];
    // For example, 12345.6 ms gives "12.3 s".
    std::snprintf(seconds, sizeof seconds, "%.1f s", l.ms / 1000.0);
    text += std::string(text.empty() ? "" : "; ") + "source " + std::to_string(i + 1) +
            " took " + seconds +
            (l.answered ? "" : l.timed_out ? " and gave no answer in time" : " and failed") +
            ": " + every + " waits for it";
  }
  return text;
}

// The advised command repeats the one stamped URL and adds a second site after it, so the existing
// source stays first.
std::string more_sources_text(const StampedUrl& only, const std::string& dll_named) {
  return "one site stamped: its clock alone decides, and when it is down every call answers 4."
         " Add one or two more sites you trust, e.g.\n    " +
         set_host_text("--date " + url_text(only) + " https://www.example.com", dll_named);
}

}  // namespace kestrune::probe
