// The doctor's own walk through the redirects a service answers with: one
// exchange per hop, redirects disabled, each hop's status and Location
// shown. WinHTTP follows redirects inside the DLL's one exchange and says
// nothing of them on failure; the walk shows where a failing one led. It
// explains; the DLL's own answer stays the verdict.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

namespace kestrune::probe {

struct Hop {
  std::string url, method;
  const char* failed_step = nullptr;  // null: a response came
  DWORD error = 0;
  DWORD status = 0;
  std::string status_text, location;  // location as the server wrote it
};

struct RedirectWalk {
  std::vector<Hop> hops;  // empty: no walk was taken
};

// Whether a status sends the client elsewhere.
bool is_redirect(DWORD status);

// `location` read against the URL `base` it came from: an absolute URL as
// it is, "//host/..." with base's scheme, "/path" on base's origin, any
// other on base's folder.
std::string resolve_location(const std::string& base, const std::string& location);

// Whether the walk passed through a redirect.
bool walked_redirects(const RedirectWalk& w);

// The hop where a redirect led from https:// to http://, or null.
const Hop* https_to_http(const RedirectWalk& w);

// The URL the walk came to last: where the redirects led.
std::string final_url(const RedirectWalk& w);

// "http://a/x answered HTTP 301 Moved Permanently to https://a/x": the
// redirects in one phrase; empty when none.
std::string redirects_text(const RedirectWalk& w);

// Walks from `url`, asking as the DLL asks: POST, turned into GET by a
// 301, 302 or 303 as WinHTTP turns it; five hops at most, none twice.
// The method of the request a redirect leads to, as WinHTTP follows it:
// a POST turns into GET after 301, 302 and 303; any other method, and any
// method after 307 and 308, stays as it was.
std::string method_after(DWORD status, const std::string& method);

// A Date source's walk starts with HEAD, as the DLL asks it.
RedirectWalk walk_redirects(const std::string& url, const char* first_method = "POST");

void show_walk(const RedirectWalk& w);

}  // namespace kestrune::probe
