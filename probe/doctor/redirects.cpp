/*
 * Walks a service's redirects one hop at a time with the doctor's own exchanges, each asked
 * through reply_as_sent with redirects disabled, and turns the hops into a printed walk and a
 * one-phrase summary. walk_redirects builds the hops. Each hop's Location is resolved against that
 * hop's own URL, and the method is carried over as WinHTTP would carry it. The other functions
 * only read the finished RedirectWalk. The walk stops at a failure, a non-redirect, a redirect
 * without Location, a URL already asked, or after MOST_HOPS hops.
 */
#include "probe/doctor/redirects.h"

#include <cstdio>

#include "probe/common/windows_errors.h"
#include "probe/doctor/reply_as_sent.h"

namespace kestrune::probe {
namespace {

// WinHTTP follows up to ten; a service needs one at most.
constexpr size_t MOST_HOPS = 5;

bool starts_with(const std::string& text, const char* prefix) {
  return text.compare(0, std::char_traits<char>::length(prefix), prefix) == 0;
}

bool no_case_starts_with(const std::string& text, const char* prefix) {
  const size_t n = std::char_traits<char>::length(prefix);
  if (text.size() < n) return false;
  for (size_t i = 0; i < n; ++i) {
    const char c = text[i];
    if ((c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c) != prefix[i]) return false;
  }
  return true;
}

// Gives "HTTP 301 Moved Permanently", or just "HTTP 301" when the reason text is empty.
std::string describe(const Hop& h) {
  return "HTTP " + std::to_string(h.status) + (h.status_text.empty() ? "" : " " + h.status_text);
}

}  // namespace

bool is_redirect(DWORD status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::string resolve_location(const std::string& base, const std::string& location) {
  if (no_case_starts_with(location, "http://") || no_case_starts_with(location, "https://"))
    return location;
  const size_t scheme_end = base.find("://");
  // With no scheme in base there is no origin to build on, so the location is returned unchanged.
  if (scheme_end == std::string::npos) return location;
  if (starts_with(location, "//")) return base.substr(0, scheme_end + 1) + location;
  const size_t path_at = base.find('/', scheme_end + 3);
  const std::string origin = base.substr(0, path_at);
  if (starts_with(location, "/")) return origin + location;
  const std::string path = path_at == std::string::npos ? "/" : base.substr(path_at);
  return origin + path.substr(0, path.rfind('/') + 1) + location;
}

bool walked_redirects(const RedirectWalk& w) {
  return !w.hops.empty() && !w.hops.front().failed_step && is_redirect(w.hops.front().status);
}

// Returns the hop that was asked over https and led to http, not the http hop after it.
const Hop* https_to_http(const RedirectWalk& w) {
  for (size_t i = 0; i + 1 < w.hops.size(); ++i)
    if (no_case_starts_with(w.hops[i].url, "https://") &&
        no_case_starts_with(w.hops[i + 1].url, "http://"))
      return &w.hops[i];
  return nullptr;
}

std::string final_url(const RedirectWalk& w) {
  return w.hops.empty() ? std::string() : w.hops.back().url;
}

std::string redirects_text(const RedirectWalk& w) {
  std::string text;
  // Each hop but the last names where it led, and only the first also names its own URL, so three
  // hops read "u0 answered HTTP 301 to u1, which answered HTTP 302 to u2".
  for (size_t i = 0; i + 1 < w.hops.size(); ++i)
    text += (text.empty() ? "" : ", which ") + (i ? std::string() : w.hops[i].url + " ") +
            "answered " + describe(w.hops[i]) + " to " + w.hops[i + 1].url;
  return text;
}

std::string method_after(DWORD status, const std::string& method) {
  // A POST turns into GET there; a HEAD stays a HEAD, as does a GET.
  return (status == 301 || status == 302 || status == 303) && method == "POST" ? "GET" : method;
}

RedirectWalk walk_redirects(const std::string& url, const char* first_method) {
  RedirectWalk w;
  std::string next = url, method = first_method;
  while (w.hops.size() < MOST_HOPS) {
    // Checked before asking, so no URL is asked twice; the walk returns with the hops gathered so
    // far.
    for (const Hop& h : w.hops)
      if (h.url == next) return w;  // a loop: shown as far as it went
    Hop hop;
    hop.url = next;
    hop.method = method;
    {
      // Scoped so that each hop's handles close before the next hop opens its own.
      OwnHandles handles;
      // Widened byte by byte, which holds for the ASCII method names this walk uses.
      const std::wstring verb(method.begin(), method.end());
      const OwnReply r = reply_as_sent(next, verb.c_str(), false, handles);
      hop.failed_step = r.failed_step;
      hop.error = r.error;
      hop.status = r.status;
      hop.status_text = r.status_text;
      hop.location = r.location;
    }
    w.hops.push_back(hop);
    // A redirect without a Location ends the walk, as a failed hop or a final answer does.
    if (hop.failed_step || !is_redirect(hop.status) || hop.location.empty()) break;
    next = resolve_location(hop.url, hop.location);
    method = method_after(hop.status, method);
  }
  return w;
}

void show_walk(const RedirectWalk& w) {
  if (w.hops.empty()) return;
  std::printf("\nThe redirects, hop by hop (the doctor's own exchanges, redirects not followed:"
              "\nthey explain, they never answer)\n");
  for (const Hop& h : w.hops) {
    std::printf("  %-4s %s\n", h.method.c_str(), h.url.c_str());
    if (h.failed_step)
      std::printf("       FAIL at the %s step: %s\n", h.failed_step, error_text(h.error).c_str());
    else if (is_redirect(h.status))
      std::printf("       %s, Location: %s\n", describe(h).c_str(),
                  h.location.empty() ? "(none)" : h.location.c_str());
    else
      std::printf("       %s\n", describe(h).c_str());
  }
}

}  // namespace kestrune::probe
