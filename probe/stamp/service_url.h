// The time service's URL as `kestrune-probe set-host` takes it from a user
// and as the DLL's field holds it: read, checked, put in one spelling, and
// turned into the field's bytes and back. No Windows here: host_stamp_test
// builds it natively.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "gmt/service_host.h"

namespace kestrune::probe {

enum class Scheme : uint8_t { HTTP, HTTPS };

// A URL the DLL can ask, in its one spelling: scheme and host in lower case,
// the host as the URL writes it (an IPv6 address in brackets), the port
// always given, the path always there, '/' first.
struct StampedUrl {
  Scheme scheme = Scheme::HTTP;
  std::string host;
  uint16_t port = 80;
  std::string path;
  // A Date source (set-host --date): the DLL asks with HEAD and takes the
  // response's Date and Age headers as the time. https only.
  bool date = false;

  bool operator==(const StampedUrl&) const = default;
};

// Why a text is not a URL the DLL can ask; OK when it is.
enum class UrlProblem {
  OK,
  EMPTY,
  NOT_ASCII,
  SPACE,
  SCHEME,
  CREDENTIALS,
  QUERY,
  FRAGMENT,
  BAD_PORT,
  IPV6_WITHOUT_BRACKETS,
  BAD_IPV6,
  TOO_LONG,
  BAD_CHARACTER,
  EMPTY_LABEL,
  LABEL_TOO_LONG,
  HYPHEN_AT_EDGE,
  BAD_ADDRESS,
  PATH_CHARACTER,
  PATH_TOO_LONG,
  DATE_NOT_HTTPS,
};

// Reads what a user would paste: HOST, HOST:PORT, HOST[:PORT]/PATH, or any of
// these after http:// or https:// (the scheme in any case). HOST is a DNS
// name, a dotted IPv4 address or an IPv6 address in brackets. Without a
// port, the scheme's own (80, 443); without a path, /access/gmt.php; a lone
// "/" is the path "/". On OK, `url` holds it in its one spelling; otherwise
// `url` is left as it was.
UrlProblem parse_service_url(std::string_view text, StampedUrl& url);

// The same for set-host --date: the URL of any HTTPS site, whose Date header
// the DLL reads. The scheme must be written and must be https: a Date sent
// over plain HTTP could be rewritten by anyone on the path. Without a path,
// "/", the site's front page (a site has no /access/gmt.php).
UrlProblem parse_date_url(std::string_view text, StampedUrl& url);

// Whether `host` may stand in a URL as the service's host: a DNS name
// (letters, digits and hyphens in dot-separated labels of 1 to 63
// characters, none starting or ending with a hyphen, 253 characters at
// most), a dotted IPv4 address, or an IPv6 address in brackets. Any case.
UrlProblem check_host(std::string_view host);

// What is wrong, in one sentence with an example of what is right.
const char* url_problem_text(UrlProblem problem);

// The same for set-host --date's `text`: a query or #fragment is answered
// with the same https:// URL without it, when that URL is one to stamp.
std::string date_url_problem_text(std::string_view text, UrlProblem problem);

// The URL as set-host, --version, selftest and the doctor show it:
// scheme://host[:port]/path, the port only when it is not the scheme's own.
std::string url_text(const StampedUrl& url);

// Which kind of source the URL is, in a few words, for --version, selftest,
// set-host and the doctor.
const char* source_kind_text(const StampedUrl& url);

// The URL the DLL carries as shipped: http, port 80, /access/gmt.php.
StampedUrl default_service_url(std::string_view host);

// The sources a field holds, in the order stamped: one body source, or one
// to three Date sources (SERVICE_SOURCE_COUNT at most).
using StampedSources = std::vector<StampedUrl>;

// The bytes of the field after its marker: each source's host, kind, port
// and path, zero-padded, then all-zero entries for the sources not given;
// the same URLs always the same bytes. One URL is source 1 alone.
std::string field_bytes(const StampedSources& sources);
std::string field_bytes(const StampedUrl& url);

// The size of the field after its marker.
inline constexpr std::size_t FIELD_SIZE = sizeof(ServiceUrlField) - SERVICE_HOST_MARKER_SIZE;

// The sources the field's bytes (`bytes`, after the marker, at least
// FIELD_SIZE of them) hold. False when they are not exactly what field_bytes
// writes for sources the DLL can ask: a damaged field, one of another layout
// (a DLL older than its probe holds other kinds, or other data after the
// host), a further source after a body source, a further source that is not
// a Date source, or a gap before one. A port of 0 is read as the scheme's
// own, as the DLL reads it.
bool read_field(std::string_view bytes, StampedSources& sources);

// The same for a field that holds one source, `url`; false for more.
bool read_field(std::string_view bytes, StampedUrl& url);

// Why the list of Date sources `sources` (each read by parse_date_url) may
// not be stamped as it is, or null when it may: more than
// SERVICE_SOURCE_COUNT, or one site (host and port) twice. Two URLs of one
// site are one clock: they would always agree, and outvote a third that is
// right.
const char* sources_problem_text(const StampedSources& sources);

}  // namespace kestrune::probe
