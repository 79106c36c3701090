/*
 * Turns the text a user gives into a StampedUrl in one spelling, and turns a list of them into the
 * DLL field's fixed bytes and back. parse_service_url first refuses whole-text character problems,
 * then splits off the scheme, authority and tail, checks host, port and path, and fills in the
 * default port and path. parse_date_url narrows that result to written https with "/" as the
 * default path. source_bytes and read_source mirror each other: read_source accepts only bytes
 * that source_bytes would write again, and read_field walks the field's entries with it, requiring
 * zeros after the last one. The *_text functions turn problems and URLs into the words set-host
 * prints.
 */
#include "probe/stamp/service_url.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "gmt/gmt_offset.h"

namespace kestrune::probe {
namespace {

constexpr std::size_t MAX_HOST = SERVICE_HOST_CAPACITY - 1;
// 63 is the longest label DNS allows, as url_problem_text tells the user.
constexpr std::size_t MAX_LABEL = 63;
constexpr std::size_t MAX_PATH_LENGTH = SERVICE_PATH_CAPACITY - 1;

// Where each part of a source lies, counted from the source's first byte.
constexpr std::size_t HOST_AT = SERVICE_SOURCE_HOST_OFFSET;
constexpr std::size_t KIND_AT = SERVICE_SOURCE_KIND_OFFSET;
constexpr std::size_t PORT_AT = SERVICE_SOURCE_PORT_OFFSET;
constexpr std::size_t PATH_AT = SERVICE_SOURCE_PATH_OFFSET;

// Where source `i` lies after the marker.
constexpr std::size_t source_at(std::size_t i) {
  // service_source_offset counts the marker too, while field_bytes and read_field work on the
  // bytes after it, so the marker's size is taken off.
  return service_source_offset(i) - SERVICE_HOST_MARKER_SIZE;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// ASCII-only folding is enough because parse_service_url refuses any byte of 0x80 or above before
// anything is lowered.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lower(c);
  return out;
}

uint16_t default_port(Scheme scheme) { return scheme == Scheme::HTTPS ? HTTPS_PORT : HTTP_PORT; }

// A dotted IPv4 address: four numbers 0 to 255 without leading zeros (which
// some resolvers read as octal).
bool is_ipv4(std::string_view host) {
  int labels = 0;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = host.find('.', start);
    // On the last label `dot` is npos, so `dot - start` wraps to a huge count and substr takes the
    // rest of the text.
    const std::string_view label = host.substr(start, dot - start);
    // "010" is refused here for its leading zero; "256" passes the length test and is caught by
    // the value test below.
    if (label.empty() || label.size() > 3 || (label.size() > 1 && label[0] == '0')) return false;
    int value = 0;
    for (char c : label) {
      if (!is_digit(c)) return false;
      value = value * 10 + (c - '0');
    }
    // Counting inside the loop stops "1.2.3.4.5" at its fifth label, and the final test refuses
    // "1.2.3" for having three.
    if (value > 255 || ++labels > 4) return false;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return labels == 4;
}

// An IPv6 address as RFC 4291 writes it: eight groups of 1 to 4 hex digits,
// one run of zero groups shortened to "::", the last two groups perhaps a
// dotted IPv4 address. No zone: a link-local zone means nothing to a server.
bool is_ipv6(std::string_view s) {
  int groups = 0;
  bool shortened = false;
  std::size_t at = 0;
  // A leading "::" is taken before the loop, since a single leading ':' would otherwise leave an
  // empty first group.
  if (s.substr(0, 2) == "::") {
    shortened = true;
    at = 2;
    // "::" alone is the all-zero address.
    if (at == s.size()) return true;
  }
  while (true) {
    const std::size_t colon = s.find(':', at);
    const std::string_view group = s.substr(at, colon - at);
    if (colon == std::string_view::npos && group.find('.') != std::string_view::npos) {
      if (!is_ipv4(group)) return false;
      groups += 2;
      break;
    }
    if (group.empty() || group.size() > 4) return false;
    for (char c : group)
      if (!is_hex(c)) return false;
    ++groups;
    if (colon == std::string_view::npos) break;
    at = colon + 1;
    // A colon right after a group's colon is the one "::" run. Tracing "1::2": group "1", then
    // "::" sets shortened, then group "2" ends it with 2 groups, which is fewer than 8.
    if (at < s.size() && s[at] == ':') {
      if (shortened) return false;
      shortened = true;
      // A trailing "::", as in "fe80::", ends the address there.
      if (++at == s.size()) break;
    } else if (at == s.size()) {
      // A lone trailing colon, as in "1:2:", would leave an empty last group.
      return false;
    }
  }
  // "::" stands for one zero group at least.
  return shortened ? groups < 8 : groups == 8;
}

// A scheme as RFC 3986 spells one: a letter, then letters, digits, + - .
bool is_scheme(std::string_view s) {
  if (s.empty() || !is_letter(s[0])) return false;
  for (char c : s)
    if (!is_letter(c) && !is_digit(c) && c != '+' && c != '-' && c != '.') return false;
  return true;
}

bool starts_with_lower(std::string_view s, std::string_view prefix) {
  // Only the prefix is lowered, so "HTTP:" and "Https:" match too.
  return s.size() >= prefix.size() && lower(s.substr(0, prefix.size())) == prefix;
}

// 1 to 65535 in decimal digits.
bool read_port(std::string_view text, uint16_t& port) {
  if (text.empty()) return false;
  uint32_t value = 0;
  for (char c : text) {
    if (!is_digit(c)) return false;
    value = value * 10 + static_cast<uint32_t>(c - '0');
    // Checking after each digit keeps a long run such as "99999999999" from overflowing; "0080" is
    // accepted as 80.
    if (value > 65535) return false;
  }
  if (value == 0) return false;
  port = static_cast<uint16_t>(value);
  return true;
}

// The characters RFC 3986 allows in a path as they are: unreserved,
// sub-delims, ':', '@' and '/'; anything else is written %XX.
bool is_path_character(char c) {
  // strchr finds the terminating zero of its own string when asked for '\0', so the NUL byte is
  // ruled out first.
  return is_letter(c) || is_digit(c) || (c != '\0' && std::strchr("-._~!$&'()*+,;=:@/", c) != nullptr);
}

UrlProblem check_path(std::string_view path) {
  // The length is that of the path as stored, each %XX counted as three characters.
  if (path.size() > MAX_PATH_LENGTH) return UrlProblem::PATH_TOO_LONG;
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (path[i] == '%') {
      // "%4" at the end is refused, while "%41" at the end passes (i + 2 is the last index).
      if (i + 2 >= path.size() || !is_hex(path[i + 1]) || !is_hex(path[i + 2]))
        return UrlProblem::PATH_CHARACTER;
      // Skipping both hex digits keeps an escape such as "%2F" from being read again as
      // characters.
      i += 2;
    } else if (!is_path_character(path[i])) {
      return UrlProblem::PATH_CHARACTER;
    }
  }
  return UrlProblem::OK;
}

}  // namespace

UrlProblem check_host(std::string_view host) {
  if (host.empty()) return UrlProblem::EMPTY;
  // "[]" fails the size test; anything bracketed is judged as IPv6 only.
  if (host.front() == '[')
    return host.size() > 2 && host.back() == ']' && is_ipv6(host.substr(1, host.size() - 2))
               ? UrlProblem::OK
               : UrlProblem::BAD_IPV6;
  // Characters are checked before the length, so a long name holding '_' is reported as
  // BAD_CHARACTER.
  for (char c : host)
    if (!is_letter(c) && !is_digit(c) && c != '-' && c != '.') return UrlProblem::BAD_CHARACTER;
  if (host.size() > MAX_HOST) return UrlProblem::TOO_LONG;
  std::size_t start = 0;
  std::string_view last;
  while (true) {
    const std::size_t dot = host.find('.', start);
    last = host.substr(start, dot - start);
    if (last.empty()) return UrlProblem::EMPTY_LABEL;
    if (last.size() > MAX_LABEL) return UrlProblem::LABEL_TOO_LONG;
    if (last.front() == '-' || last.back() == '-') return UrlProblem::HYPHEN_AT_EDGE;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  // No top-level domain is all digits: such a name can only be an address.
  bool numeric = true;
  for (char c : last) numeric = numeric && is_digit(c);
  if (numeric && !is_ipv4(host)) return UrlProblem::BAD_ADDRESS;
  return UrlProblem::OK;
}

UrlProblem parse_service_url(std::string_view text, StampedUrl& url) {
  if (text.empty()) return UrlProblem::EMPTY;
  // NOT_ASCII is tested over the whole text before SPACE, so a text with both problems reports
  // NOT_ASCII.
  for (char c : text)
    if (static_cast<unsigned char>(c) >= 0x80) return UrlProblem::NOT_ASCII;
  for (char c : text)
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return UrlProblem::SPACE;

  // Working on a copy and assigning `url` only at the end leaves the caller's URL untouched on
  // every refusal.
  StampedUrl out;
  std::string_view rest = text;
  const std::size_t sep = text.find("://");
  if (sep != std::string_view::npos && is_scheme(text.substr(0, sep))) {
    const std::string scheme = lower(text.substr(0, sep));
    if (scheme != "http" && scheme != "https") return UrlProblem::SCHEME;
    out.scheme = scheme == "https" ? Scheme::HTTPS : Scheme::HTTP;
    rest = text.substr(sep + 3);
  } else if (starts_with_lower(text, "http:") || starts_with_lower(text, "https:")) {
    // Without this test, "http:/host" would be read as host "http" with a bad port, which is a
    // misleading message.
    return UrlProblem::SCHEME;  // a slash short: http:/host, http:host
  }

  // The tail keeps the character that ended the authority, so the path starts with '/' or the tail
  // starts with '?' or '#': "time.example.com?x" gives QUERY.
  const std::size_t authority_end = rest.find_first_of("/?#");
  const std::string_view authority = rest.substr(0, authority_end);
  const std::string_view tail =
      authority_end == std::string_view::npos ? std::string_view() : rest.substr(authority_end);
  if (authority.find('@') != std::string_view::npos) return UrlProblem::CREDENTIALS;
  // Whichever of '?' and '#' comes first decides the problem reported.
  const std::size_t query = tail.find_first_of("?#");
  if (query != std::string_view::npos)
    return tail[query] == '?' ? UrlProblem::QUERY : UrlProblem::FRAGMENT;

  std::string_view host = authority;
  std::string_view port;
  bool has_port = false;
  if (!authority.empty() && authority.front() == '[') {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return UrlProblem::BAD_IPV6;
    host = authority.substr(0, close + 1);
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      // "[::1]:8080" gives host "[::1]" and port "8080", while "[::1]x" is refused.
      if (after.front() != ':') return UrlProblem::BAD_IPV6;
      has_port = true;
      port = after.substr(1);
    }
  } else if (const std::size_t colon = authority.find(':'); colon != std::string_view::npos) {
    // When the whole authority is a bare IPv6 address, the message says so. Otherwise the first
    // colon splits it, and "a:1:2" gives port "1:2", then BAD_PORT.
    if (authority.find(':', colon + 1) != std::string_view::npos && is_ipv6(authority))
      return UrlProblem::IPV6_WITHOUT_BRACKETS;
    host = authority.substr(0, colon);
    has_port = true;
    port = authority.substr(colon + 1);
  }
  if (const UrlProblem p = check_host(host); p != UrlProblem::OK) return p;
  // The default port is set first because read_port writes only on success. "host:" has a port
  // that is empty, so it gets BAD_PORT.
  out.port = default_port(out.scheme);
  if (has_port && !read_port(port, out.port)) return UrlProblem::BAD_PORT;
  if (const UrlProblem p = check_path(tail); p != UrlProblem::OK) return p;
  // Only the host is lowered; the path keeps its case.
  out.host = lower(host);
  out.path = tail.empty() ? std::string(SERVICE_PATH) : std::string(tail);
  url = out;
  return UrlProblem::OK;
}

UrlProblem parse_date_url(std::string_view text, StampedUrl& url) {
  StampedUrl out;
  const UrlProblem problem = parse_service_url(text, out);
  if (problem != UrlProblem::OK) return problem;
  if (out.scheme != Scheme::HTTPS || !starts_with_lower(text, "https://"))
    return UrlProblem::DATE_NOT_HTTPS;
  // parse_service_url gave the body's path to a URL without one.
  const std::size_t authority = text.find_first_of('/', 8);
  if (authority == std::string_view::npos) out.path = "/";
  out.date = true;
  url = out;
  return UrlProblem::OK;
}

const char* url_problem_text(UrlProblem problem) {
  switch (problem) {
    case UrlProblem::OK: return "a URL the DLL can ask";
    case UrlProblem::EMPTY:
      return "the host name is empty; give one, e.g. time.example.com or"
             " http://time.example.com:8080/access/gmt.php";
    case UrlProblem::NOT_ASCII:
      return "a URL is plain ASCII: write an international host name in its xn-- form and"
             " other characters of a path %-escaped; e.g. time.example.com";
    case UrlProblem::SPACE:
      return "a URL has no spaces or control characters: write a space in a path as %20,"
             " e.g. http://time.example.com/my%20time.php";
    case UrlProblem::SCHEME:
      return "the DLL asks http:// or https:// only, written with both slashes:"
             " e.g. https://time.example.com/access/gmt.php, or the host alone, time.example.com";
    case UrlProblem::CREDENTIALS:
      return "the DLL sends no user name or password: give the URL without user:password@,"
             " e.g. http://time.example.com/access/gmt.php";
    case UrlProblem::QUERY:
      return "the DLL asks a path without a query: leave out ?... and serve the time at the"
             " path itself, e.g. http://time.example.com/access/gmt.php";
    case UrlProblem::FRAGMENT:
      return "a URL for the DLL has no #fragment: leave out #..., e.g."
             " http://time.example.com/access/gmt.php";
    case UrlProblem::BAD_PORT:
      return "the port is a number from 1 to 65535, e.g. time.example.com:8080";
    case UrlProblem::IPV6_WITHOUT_BRACKETS:
      return "write an IPv6 address in brackets, e.g. [::1], and a port after them:"
             " [::1]:8080";
    case UrlProblem::BAD_IPV6:
      return "this is no IPv6 address: in brackets, eight groups of hex digits, one run of"
             " zero groups written ::, no zone (%); e.g. [2001:db8::10]";
    case UrlProblem::TOO_LONG:
      return "the host name is longer than 253 characters, the most a DNS name can have;"
             " e.g. time.example.com";
    case UrlProblem::BAD_CHARACTER:
      return "a host name holds only letters a-z, digits, hyphens and dots: e.g."
             " time.example.com";
    case UrlProblem::EMPTY_LABEL:
      return "the host name has an empty part: two dots in a row, or a dot at the start or"
             " the end; e.g. time.example.com";
    case UrlProblem::LABEL_TOO_LONG:
      return "a part of the host name between dots is longer than 63 characters, the most"
             " DNS allows; e.g. time.example.com";
    case UrlProblem::HYPHEN_AT_EDGE:
      return "a part of the host name starts or ends with a hyphen: e.g. my-time.example.com,"
             " not -time.example.com";
    case UrlProblem::BAD_ADDRESS:
      return "this is no IPv4 address: four numbers from 0 to 255 without leading zeros,"
             " e.g. 192.0.2.10";
    case UrlProblem::PATH_CHARACTER:
      return "a path holds letters, digits and -._~!$&'()*+,;=:@/ only, anything else"
             " %-escaped (a space as %20, a % as %25): e.g. /access/gmt.php";
    case UrlProblem::PATH_TOO_LONG:
      return "the path is longer than 255 characters, the most the DLL holds;"
             " e.g. /access/gmt.php";
    case UrlProblem::DATE_NOT_HTTPS:
      return "--date reads the time from a site's Date header, which anyone on the path"
             " could rewrite over plain HTTP: give an https:// URL, e.g."
             " set-host --date https://www.example.com";
  }
  // Reached only by a value that is not one of the enumerators.
  return "an unknown problem";
}

std::string date_url_problem_text(std::string_view text, UrlProblem problem) {
  if (problem != UrlProblem::QUERY && problem != UrlProblem::FRAGMENT)
    return url_problem_text(problem);
  // Without it, the URL may still be refused: that reason is the one to give.
  StampedUrl without;
  const UrlProblem next = parse_date_url(text.substr(0, text.find_first_of("?#")), without);
  if (next != UrlProblem::OK) return url_problem_text(next);
  // The DLL puts a query of its own on every request; a stamped one would
  // be the same on every request, so a cache could answer it.
  return std::string(problem == UrlProblem::QUERY ? "a Date source is stamped without a query"
                                                  : "a Date source is stamped without a #fragment") +
         " (the DLL adds a query of its own, new on every request): give the same URL without"
         " it, set-host --date " + url_text(without);
}

std::string url_text(const StampedUrl& url) {
  std::string text = url.scheme == Scheme::HTTPS ? "https://" : "http://";
  text += url.host;
  if (url.port != default_port(url.scheme)) {
    text += ':';
    text += std::to_string(url.port);
  }
  text += url.path;
  return text;
}

const char* source_kind_text(const StampedUrl& url) {
  return url.date ? "Date source: HEAD, the time from the response's Date and Age headers"
                  : "body source: POST, the time in the response body";
}

StampedUrl default_service_url(std::string_view host) {
  // The host is taken as given, neither checked nor lowered.
  return {Scheme::HTTP, std::string(host), default_port(Scheme::HTTP), SERVICE_PATH};
}

namespace {

// One source's bytes: host, kind, port and path, each zero-padded.
std::string source_bytes(const StampedUrl& url) {
  std::string bytes(SERVICE_SOURCE_SIZE, '\0');
  // The count replaced equals the length put in, so the string keeps SERVICE_SOURCE_SIZE bytes; a
  // host longer than MAX_HOST is cut so its room's last byte stays zero.
  bytes.replace(HOST_AT, std::min(url.host.size(), MAX_HOST), url.host, 0, MAX_HOST);
  bytes[KIND_AT] = static_cast<char>(url.date                     ? KIND_HTTPS_DATE
                                     : url.scheme == Scheme::HTTPS ? KIND_HTTPS_BODY
                                                                   : KIND_HTTP_BODY);
  // The port is little-endian: 8080 (0x1F90) is written as 0x90, then 0x1F.
  bytes[PORT_AT] = static_cast<char>(url.port & 0xff);
  bytes[PORT_AT + 1] = static_cast<char>(url.port >> 8);
  bytes.replace(PATH_AT, std::min(url.path.size(), MAX_PATH_LENGTH), url.path, 0,
                MAX_PATH_LENGTH);
  return bytes;
}

// The URL one source's bytes hold, when they hold one as source_bytes writes
// it.
bool read_source(std::string_view bytes, StampedUrl& url) {
  const std::string_view host_bytes = bytes.substr(HOST_AT, SERVICE_HOST_CAPACITY);
  const std::string_view path_bytes = bytes.substr(PATH_AT, SERVICE_PATH_CAPACITY);
  const std::size_t host_end = host_bytes.find('\0');
  const std::size_t path_end = path_bytes.find('\0');
  const auto kind = static_cast<unsigned char>(bytes[KIND_AT]);
  StampedUrl read;
  // Any kind other than body-over-http reads as HTTPS here; unknown kinds are refused by the test
  // below.
  read.scheme = kind == KIND_HTTP_BODY ? Scheme::HTTP : Scheme::HTTPS;
  read.date = kind == KIND_HTTPS_DATE;
  read.host = std::string(host_bytes.substr(0, host_end));
  read.port = static_cast<uint16_t>(static_cast<unsigned char>(bytes[PORT_AT]) |
                                    static_cast<unsigned char>(bytes[PORT_AT + 1]) << 8);
  read.path = std::string(path_bytes.substr(0, path_end));
  // A zero must end the host and the path inside their room, the rest of
  // which is zeros too: source_bytes gives the same bytes back.
  if (host_end == std::string_view::npos || path_end == std::string_view::npos ||
      (kind != KIND_HTTP_BODY && kind != KIND_HTTPS_BODY && kind != KIND_HTTPS_DATE) ||
      check_host(read.host) != UrlProblem::OK || read.path.empty() || read.path[0] != '/' ||
      check_path(read.path) != UrlProblem::OK ||
      source_bytes(read) != bytes.substr(0, SERVICE_SOURCE_SIZE))
    return false;
  // A port of 0 stands for the scheme's own, as the DLL reads it.
  if (read.port == 0) read.port = default_port(read.scheme);
  url = read;
  return true;
}

}  // namespace

std::string field_bytes(const StampedSources& sources) {
  std::string bytes;
  // Sources past SERVICE_SOURCE_COUNT are not written; in set-host, sources_problem_text refuses
  // such a list before stamping.
  for (std::size_t i = 0; i < sources.size() && i < SERVICE_SOURCE_COUNT; ++i)
    bytes += source_bytes(sources[i]);
  // Padding to FIELD_SIZE leaves every entry not given all zeros, as read_field expects.
  bytes.resize(FIELD_SIZE, '\0');
  return bytes;
}

std::string field_bytes(const StampedUrl& url) { return field_bytes(StampedSources{url}); }

bool read_field(std::string_view bytes, StampedSources& sources) {
  // Longer input is allowed; only the first FIELD_SIZE bytes are looked at.
  if (bytes.size() < FIELD_SIZE) return false;
  StampedSources read;
  for (std::size_t i = 0; i < SERVICE_SOURCE_COUNT; ++i) {
    const std::string_view entry = bytes.substr(source_at(i), SERVICE_SOURCE_SIZE);
    // No source; the check below finds any further one after the gap.
    if (i > 0 && entry.find_first_not_of('\0') == std::string_view::npos) break;
    StampedUrl url;
    // A second or third source must be a Date source, and so must the first, so a body source
    // always stands alone.
    if (!read_source(entry, url) || (i > 0 && !(url.date && read[0].date))) return false;
    read.push_back(url);
  }
  // Exactly the bytes field_bytes writes: zeros after the last source.
  if (bytes.substr(source_at(read.size()), FIELD_SIZE - source_at(read.size()))
          .find_first_not_of('\0') != std::string_view::npos)
    return false;
  sources = read;
  return true;
}

bool read_field(std::string_view bytes, StampedUrl& url) {
  StampedSources sources;
  // A field holding two or three Date sources is refused here, though the list form reads it.
  if (!read_field(bytes, sources) || sources.size() != 1) return false;
  url = sources[0];
  return true;
}

const char* sources_problem_text(const StampedSources& sources) {
  if (sources.size() > SERVICE_SOURCE_COUNT)
    return "the DLL holds three sites at most: give one, two or three";
  for (std::size_t i = 0; i < sources.size(); ++i)
    for (std::size_t j = 0; j < i; ++j)
      if (sources[i].host == sources[j].host && sources[i].port == sources[j].port)
        return "one site is given twice: its two answers would always agree and outvote"
               " a third that is right; give different sites, e.g. your broker's and"
               " https://www.example.com";
  return nullptr;
}

}  // namespace kestrune::probe
