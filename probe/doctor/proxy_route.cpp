/*
 * Works out the proxy route as plain string handling. `entries` splits a list, `matches` compares
 * a wildcard pattern with a name, and `bypass_names` adds the <local> rule and bracket-insensitive
 * IPv6 matching. proxy_route first picks the proxy entry for the request's scheme, falling back to
 * one with no scheme. It then checks the bypass list, and finally normalises the chosen entry to
 * "host:port" through split_host_port. Nothing is kept between calls.
 */
#include "probe/doctor/proxy_route.h"

#include <vector>

namespace kestrune::probe {
namespace {

// This lowers ASCII letters only and ignores the locale, so the result does not depend on the
// machine's settings.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The list's entries: separated by ';' or white space, empty ones dropped.
std::vector<std::string_view> entries(std::string_view list) {
  std::vector<std::string_view> out;
  size_t at = 0;
  // Each pass takes the text up to the next separator and then steps past it, so runs of
  // separators yield empty pieces that are dropped. For example, "a;; b\tc" gives "a", "b", "c".
  while (at < list.size()) {
    const size_t end = list.find_first_of("; \t\r\n", at);
    const std::string_view entry =
        list.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
    if (!entry.empty()) out.push_back(entry);
    at = end == std::string_view::npos ? list.size() : end + 1;
  }
  return out;
}

// `pattern`, where '*' stands for any run of characters, against all of
// `text`, letter case aside.
bool matches(std::string_view pattern, std::string_view text) {
  // This is a greedy match with backtracking. `star` remembers the last '*' and `resume` the text
  // position where it began. On a mismatch, that star takes one more character and matching
  // restarts just after it. For example, "*.corp" against "a.b.corp" retries until the star has
  // taken "a.b".
  size_t p = 0, t = 0, star = std::string_view::npos, resume = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = t;
    } else if (p < pattern.size() && lower(pattern[p]) == lower(text[t])) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

std::string_view unbracketed(std::string_view host) {
  // Brackets are removed only when both are there with something between them. "[]" and "[::1"
  // stay unchanged.
  return host.size() > 2 && host.front() == '[' && host.back() == ']'
             ? host.substr(1, host.size() - 2)
             : host;
}

bool bypass_names(std::string_view entry, std::string_view host) {
  // As WinHTTP documents it: every name without a period.
  if (entry == "<local>") return host.find('.') == std::string_view::npos;
  // Both the written forms and the unbracketed forms are tried, so an entry "[::1]" matches host
  // "::1" and an entry "::1" matches host "[::1]".
  return matches(entry, host) || matches(unbracketed(entry), unbracketed(host));
}

}  // namespace

bool split_host_port(std::string_view hostport, std::string& host, uint16_t& port) {
  const size_t close = hostport.rfind(']');
  const size_t colon = hostport.rfind(':');
  // A colon inside an IPv6 address written without brackets is no port.
  const bool has_port = colon != std::string_view::npos &&
                        (close != std::string_view::npos ? colon > close
                                                         : hostport.find(':') == colon);
  // `host` and `port` are written even when the function returns false, so callers must check the
  // return value before using them.
  host = std::string(has_port ? hostport.substr(0, colon) : hostport);
  port = 80;
  if (has_port) {
    const std::string_view digits = hostport.substr(colon + 1);
    uint32_t value = 0;
    // Allowing at most five digits keeps `value` within uint32_t. An empty port, as in "proxy:",
    // is refused.
    if (digits.empty() || digits.size() > 5) return false;
    for (const char c : digits) {
      if (c < '0' || c > '9') return false;
      value = value * 10 + static_cast<uint32_t>(c - '0');
    }
    if (value == 0 || value > 65535) return false;
    port = static_cast<uint16_t>(value);
  }
  // For example, ":8080" or "[]:8080" leaves no host and returns false.
  return !unbracketed(host).empty();
}

ProxyRoute proxy_route(std::string_view proxies, std::string_view bypass, bool https,
                       std::string_view host) {
  ProxyRoute route;
  const std::string_view own = https ? "https" : "http";
  std::string_view chosen, unnamed;
  for (std::string_view entry : entries(proxies)) {
    std::string_view scheme;
    // A "scheme=" prefix limits the entry to that scheme. For example, "https=gw:443" becomes
    // scheme "https" with server "gw:443".
    const size_t equals = entry.find('=');
    if (equals != std::string_view::npos) {
      scheme = entry.substr(0, equals);
      entry = entry.substr(equals + 1);
    }
    const size_t slashes = entry.find("://");
    if (slashes != std::string_view::npos) entry = entry.substr(slashes + 3);
    while (!entry.empty() && entry.back() == '/') entry.remove_suffix(1);
    if (entry.empty()) continue;
    // Equal lengths plus a wildcard-free pattern make this an exact, case-insensitive comparison.
    // Only the first entry for each kind is kept.
    if (scheme.size() == own.size() && matches(own, scheme) && chosen.empty()) chosen = entry;
    if (scheme.empty() && unnamed.empty()) unnamed = entry;
  }
  if (chosen.empty()) chosen = unnamed;
  // When no entry applies, both fields stay empty and the route is direct. The bypass list is
  // consulted only once a proxy has been chosen.
  if (chosen.empty()) return route;
  for (const std::string_view entry : entries(bypass))
    if (bypass_names(entry, host)) {
      route.bypass_entry = std::string(entry);
      return route;
    }
  std::string proxy_host;
  uint16_t proxy_port = 0;
  // An entry that names no host and port is shown as written, for the
  // looks to say they could not use it.
  route.proxy = split_host_port(chosen, proxy_host, proxy_port)
                    ? proxy_host + ":" + std::to_string(proxy_port)
                    : std::string(chosen);
  return route;
}

}  // namespace kestrune::probe
