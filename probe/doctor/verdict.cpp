#include "probe/doctor/verdict.h"

#include <winhttp.h>

#include <cmath>
#include <cstdio>
#include <string_view>

#include "gmt/gmt_offset.h"
#include "gmt/http_fetch.h"
#include "probe/common/windows_errors.h"
#include "probe/doctor/doctor.h"
#include "probe/doctor/name.h"
#include "probe/doctor/text.h"

namespace kestrune::probe {
namespace {

// Header values and pages are ASCII where it matters here.
bool contains_no_case(std::string_view text, std::string_view part) {
  const auto lower = [](std::string_view s) {
    std::string out(s);
    for (char& c : out)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
  };
  return lower(text).find(lower(part)) != std::string::npos;
}

// nginx's own error page, which it serves when no location matched or, for
// a request whose Host matches no server_name, from its default server.
bool nginx_page(const Exchange& x) {
  return contains_no_case(x.server, "nginx") || x.body.find("<center>nginx") != std::string::npos;
}

std::string seconds_text(double ms) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f s", ms / 1000.0);
  return text;
}

// ---------------------------------------------------------------------------
// A refused Date, by how it is written. HTTP once let servers send two
// other forms; WinHTTP reads them but writes back only IMF-fixdate, so the
// DLL, which takes a Date only when WinHTTP writes back the same text,
// refuses them as it refuses text that is no date.

enum class DateForm { TWO_FIELDS, RFC850, ASCTIME, NO_MOMENT, NOT_A_DATE };

// Whether `text` has `shape`: 'a' a letter, '9' a digit, '_' a space or a
// digit, any other character itself.
bool shaped(std::string_view text, std::string_view shape) {
  if (text.size() != shape.size()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char t = text[i], want = shape[i];
    const bool letter = (t >= 'A' && t <= 'Z') || (t >= 'a' && t <= 'z');
    const bool digit = t >= '0' && t <= '9';
    if (want == 'a' ? !letter : want == '9' ? !digit : want == '_' ? !(digit || t == ' ') : t != want)
      return false;
  }
  return true;
}

DateForm date_form(const Exchange& x) {
  if (x.date_fields > 1) return DateForm::TWO_FIELDS;
  if (x.date.date == DateQuery::READ) return DateForm::NO_MOMENT;  // read, but no such day
  const std::string_view t = x.date_raw;
  // RFC 850: "Sunday, 06-Nov-94 08:49:37 GMT", the weekday written out.
  const size_t comma = t.find(", ");
  if (comma != std::string_view::npos && comma > 3 &&
      shaped(t.substr(0, comma), std::string(comma, 'a')) &&
      shaped(t.substr(comma + 2), "99-aaa-99 99:99:99 GMT"))
    return DateForm::RFC850;
  // asctime: "Sun Nov  6 08:49:37 1994".
  if (shaped(t, "aaa aaa _9 99:99:99 9999")) return DateForm::ASCTIME;
  return DateForm::NOT_A_DATE;
}

constexpr char ONLY_IMF_FIXDATE[] =
    ", which HTTP no longer lets a server send and WinHTTP never writes back: the DLL takes"
    " only the IMF-fixdate form (e.g. Sun, 06 Nov 1994 08:49:37 GMT), so that no Date is"
    " misread";

std::string refused_date_text(const Exchange& x) {
  switch (date_form(x)) {
    case DateForm::TWO_FIELDS:
      return std::to_string(x.date_fields) + " Date fields, each perhaps another clock's (a"
             " cache's, the site's): no one of them is the answer";
    case DateForm::RFC850: return std::string("the obsolete RFC 850 form") + ONLY_IMF_FIXDATE;
    case DateForm::ASCTIME: return std::string("the obsolete asctime form") + ONLY_IMF_FIXDATE;
    case DateForm::NO_MOMENT: return "a Date whose fields name no moment";
    case DateForm::NOT_A_DATE: break;
  }
  return "not an HTTP date WinHTTP reads and writes back the same, as every server must send"
         " it (e.g. Sun, 06 Nov 1994 08:49:37 GMT)";
}

// ---------------------------------------------------------------------------
// The body's bytes: what a 2xx body that gives no number is.

constexpr std::string_view BOM = "\xEF\xBB\xBF";

// The body from where "%d" looks for the number: past the white space it
// skips.
std::string_view from_number(std::string_view body) {
  const size_t at = body.find_first_not_of(" \t\n\v\f\r");
  return at == std::string_view::npos ? std::string_view() : body.substr(at);
}

bool has_php_tag(const Exchange& x) { return contains_no_case(x.body, "<?php"); }

bool is_html(const Exchange& x) {
  std::string_view rest = from_number(x.body);
  if (rest.substr(0, BOM.size()) == BOM) rest = from_number(rest.substr(BOM.size()));
  return !rest.empty() && rest.front() == '<' &&
         (contains_no_case(x.body, "<html") || contains_no_case(x.body, "<!doctype html") ||
          contains_no_case(x.content_type, "html"));
}

bool begins_with_bom(const Exchange& x) {
  return from_number(x.body).substr(0, BOM.size()) == BOM;
}

bool is_empty(const Exchange& x) { return x.body.empty(); }

bool is_white_space(const Exchange& x) { return from_number(x.body).empty(); }

bool anything(const Exchange&) { return true; }

// In order: the first that matches names the body. PHP source may be inside
// a page, and a page may carry a byte-order mark; each names the cause to
// mend first.
struct BodyRow {
  BodyKind kind;
  bool (*matches)(const Exchange& x);
  const char* what;
  bool names_server;  // an HTML page: say which server sent it
  const char* fix;
};

constexpr BodyRow BODY_ROWS[] = {
    {BodyKind::PHP_SOURCE, has_php_tag, "gmt.php's PHP source (\"<?php\"), sent as text", false,
     "this server does not run PHP for that path: enable PHP there (PHP-FPM), or serve the"
     " shipped nginx block (nginx-time-service.conf), which needs no PHP"},
    {BodyKind::HTML_PAGE, is_html, "an HTML page", true,
     "something other than the time service answers that path (a captive portal, a login"
     " page, another site): serve the time service there (nginx-time-service.conf)"},
    {BodyKind::BYTE_ORDER_MARK, begins_with_bom,
     "a body that begins with a UTF-8 byte-order mark (EF BB BF), which is no number", false,
     "save gmt.php as UTF-8 without BOM: the time must be the body's first bytes"},
    {BodyKind::EMPTY, is_empty, "an empty body", false,
     "the server answers that path but sends nothing: a script that printed nothing (a PHP"
     " error with display_errors off prints nothing), or a server answering a path it does"
     " not have; serve the shipped nginx block (nginx-time-service.conf)"},
    {BodyKind::WHITE_SPACE, is_white_space, "white space only", false,
     "its body must begin with the time in seconds since 1970"},
    {BodyKind::NO_NUMBER, anything, "no number", false,
     "its body must begin with the time in seconds since 1970"},
};

const BodyRow* body_row(BodyKind kind) {
  for (const BodyRow& r : BODY_ROWS)
    if (r.kind == kind) return &r;
  return nullptr;
}

// An error status's one wording, in the answer's section and the verdict.
constexpr char ERROR_STATUS[] = "an error status is no time, whatever the body says";

// ---------------------------------------------------------------------------
// Why Kestrune.dll answered from the clock: one row per cause, in order.

struct Facts {
  const Findings& f;
  const Exchange& x;
  const Proxies& p;
};

struct Cause {
  bool (*applies)(const Facts& c);
  std::string (*explain)(const Facts& c);
};

std::string http_status(const Exchange& x) {
  return "HTTP " + std::to_string(x.status) + (x.status_text.empty() ? "" : " " + x.status_text);
}

std::string through_proxy(const Proxies& p) {
  return proxy_in_use(p).empty() ? "" : " through the proxy " + proxy_in_use(p);
}

std::string with_proxy_fix(const std::string& why, const Proxies& p) {
  const std::string fix = proxy_fix(p);
  return fix.empty() ? why : why + "; " + fix;
}

// The URL as the verdict names it: the one asked.
std::string asked_text(const Facts& c) {
  StampedUrl url = c.f.url;
  url.host = c.f.host;
  return url_text(url);
}

std::string asked_path(const Facts& c) {
  return c.f.url.path.empty() ? std::string(SERVICE_PATH) : c.f.url.path;
}

// Where a failure happened: "HOST on port N" of the place the redirects
// led to, or of the URL asked.
std::string failing_place(const Facts& c) {
  StampedUrl at = c.f.url;
  at.host = c.f.host;
  if (walked_redirects(c.f.walk)) {
    StampedUrl last;
    if (parse_service_url(final_url(c.f.walk), last) == UrlProblem::OK) at = last;
  }
  return at.host + " on port " + std::to_string(at.port);
}

// "X answered HTTP 301 to Y; there, ": the way to a failure that came after
// a redirect. Empty when none came before it.
std::string after_redirects(const Facts& c) {
  const std::string hops = redirects_text(c.f.walk);
  return hops.empty() ? std::string() : hops + "; there, ";
}

// The DLL's exchange failed on TLS: before any response, or at the
// receive step once a redirect led to https.
bool failed_on_tls(const Facts& c) { return c.f.failed_on_tls; }

// An error's text without its closing full stop, to stand inside a sentence.
std::string error_phrase(DWORD error) {
  std::string text = error_text(error);
  while (!text.empty() && text.back() == '.') text.pop_back();
  return text;
}

std::string tls_error_note(const Facts& c) {
  std::string note = " (the DLL's exchange: " + error_phrase(c.x.error);
  if (c.x.secure_failure_flags) {
    char flags[16];
    std::snprintf(flags, sizeof flags, "0x%08lX", static_cast<unsigned long>(c.x.secure_failure_flags));
    note += std::string(" Windows' reason flags: ") + flags;
  }
  return note + ")";
}

std::string date_text(int64_t seconds) { return utc_text(seconds); }

// One row per fault of a certificate, its only wording: in short, as the
// certificate's section prints it, and in full, side by side with what was
// expected and what to do, as the verdict says it.
struct CertificateFaultRow {
  bool CertificateFaults::*fault;
  const char* in_short;
  std::string (*explain)(const Facts& c, const std::string& host);
};

// A Date source's site is seldom the user's own: the fix is another stamp.
std::string another_site(const Facts& c) {
  return "stamp another HTTPS site you trust, e.g. your broker's: " +
         set_host_text("--date https://www.your-broker.example", c.f.dll_named);
}
std::string pick_another_site(const Facts& c) { return "; " + another_site(c); }

// What a fault of a Date source's site calls for: never to mend the site,
// which is seldom the user's, but to stamp another.
std::string site_fix(const Facts& c) { return c.f.url.date ? pick_another_site(c) : ""; }

// The root a user must trust: the chain's last element, never the issuer
// of the server's certificate, which may be an intermediate.
std::string untrusted_issuer_text(const Facts& c, const std::string&) {
  const CertificateFinding& k = c.f.certificate;
  const std::string store =
      // update-ca-certificates skips, without a word, any file not ending .crt.
      c.p.wine ? "under Wine, the host's own (on Debian: copy it in PEM form to"
                 " /usr/local/share/ca-certificates/your-root.crt, the name ending .crt,"
                 " and run sudo update-ca-certificates)"
               : "Trusted Root Certification Authorities (certutil -addstore Root, or the"
                 " certificate import wizard)";
  std::string why = std::string("its issuer (") + k.issuer + ") is not one this machine trusts";
  const std::string root = k.self_signed ? k.subject : k.root;
  if (k.self_signed)
    why += ": it is self-signed";
  else if (root.empty())
    why += ": a private CA whose certificate this machine lacks, or an intermediate the server"
           " does not send (it sends only its own certificate)";
  else if (root != k.issuer)
    why += ": its chain leads to the root " + root + ", a private CA";
  else
    why += ": a private CA";
  if (c.f.url.date) return why;
  if (root.empty())
    return why + ". Get a certificate from a public CA, or, if " + k.issuer +
           " is your own CA's root, add its certificate to this machine's trust store: " + store;
  return why + ". Get a certificate from a public CA, or add the root's certificate (" + root +
         ", not an intermediate's) to this machine's trust store: " + store;
}

std::string chain_sent_short_text(const Facts& c, const std::string&) {
  if (c.f.url.date)
    return "the site sends only its own certificate (its issuer, " + c.f.certificate.issuer +
           ", is an intermediate that only the site can send)";
  return "the server sends only its own certificate; serve the full chain, e.g. certbot's"
         " fullchain.pem (its issuer, " + c.f.certificate.issuer +
         ", is an intermediate that only the server can send)";
}

std::string name_mismatch_text(const Facts& c, const std::string& host) {
  const std::string names = "its names do not include the host the DLL asks for: the"
                            " certificate names " + names_text(c.f.certificate.names) +
                            "; the DLL asks for " + host;
  if (c.f.url.date)
    return names + ". Stamp the site by a name its certificate carries (" +
           set_host_text("--date https://NAME", c.f.dll_named) + "), or " + another_site(c);
  return names + ". Get a certificate that names " + host +
         ", or stamp a name the certificate carries (" +
         set_host_text(c.f.dll_named.empty() ? "" : "URL", c.f.dll_named) + ")";
}

std::string expired_text(const Facts& c, const std::string&) {
  const std::string when = "it expired on " + date_text(c.f.certificate.not_after) +
                           " (this machine's clock says " + date_text(c.f.now) + "): ";
  if (c.f.url.date)
    return when + "if that date has not yet come, this machine's own date is wrong: correct it;"
                  " otherwise it is the site's to renew";
  return when + "renew it on the server; if that date has not yet come, this machine's own date"
                " is wrong: correct it";
}

std::string not_yet_valid_text(const Facts& c, const std::string&) {
  return "it is valid only from " + date_text(c.f.certificate.not_before) +
         " (this machine's clock says " + date_text(c.f.now) +
         "): if that date has passed, this machine's own date is wrong: correct it; otherwise"
         " the " + (c.f.url.date ? "site" : "server") + " serves a certificate issued for later";
}

// Wine's own fault, named first: the fix is the same for a certificate
// refused for nothing else.
std::string short_signature_text(const Facts& c, const std::string&) {
  const ShortSignature& s = c.f.certificate.short_signature;
  return "the ECDSA signature on " + s.subject + " (by " + s.signer + ") has an r of " +
         std::to_string(s.r_bits) + " bits and an s of " + std::to_string(s.s_bits) +
         " bits on its " + std::to_string(s.curve_bits) +
         "-bit curve, one a byte shorter than the other; Wine " + c.p.wine_version +
         " refuses such a signature, which Windows verifies (a fault of Wine's, about 1"
         " signature in 128)" +
         (c.f.url.date ? "" : ". Renew the certificate (a new signature), or serve an RSA one");
}

constexpr CertificateFaultRow CERTIFICATE_FAULTS[] = {
    {&CertificateFaults::short_signature, "its chain's short ECDSA signature fails Wine's check",
     short_signature_text},
    {&CertificateFaults::chain_sent_short,
     "the server sends only its own certificate, no chain to a root", chain_sent_short_text},
    {&CertificateFaults::untrusted_issuer, "its issuer is not trusted here", untrusted_issuer_text},
    {&CertificateFaults::expired, "expired", expired_text},
    {&CertificateFaults::not_yet_valid, "not yet valid", not_yet_valid_text},
    {&CertificateFaults::name_mismatch, "it does not name the host", name_mismatch_text},
};

bool certificate_fault(const Facts& c) { return failed_on_tls(c) && c.f.certificate_faults.any(); }

std::string explain_certificate_fault(const Facts& c) {
  const CertificateFaults& found = c.f.certificate_faults;
  const std::string& host = c.f.certificate_host;
  std::string why = after_redirects(c) + "the certificate of " + c.f.certificate.url + ": ";
  bool first = true;
  for (const CertificateFaultRow& row : CERTIFICATE_FAULTS) {
    if (!(found.*row.fault)) continue;
    why += (first ? "" : "; and ") + row.explain(c, host);
    first = false;
  }
  // A name mismatch at a Date source names its own way out.
  return why + (found.name_mismatch ? "" : site_fix(c)) + tls_error_note(c);
}

// The TLS set-up failed only when the time-out ran out: a server that
// accepted the connection and then said nothing. Windows reports that as
// a time-out; Wine 8 as a TLS failure (12157), which is not a disagreement.
bool tls_silent(const Facts& c) { return failed_on_tls(c) && c.f.timed_out; }

std::string explain_tls_silent(const Facts& c) {
  const std::string& proxy = proxy_in_use(c.p);
  return with_proxy_fix(after_redirects(c) + "no answer in time" +
                            (proxy.empty() ? " from " + failing_place(c)
                                           : " from the proxy " + proxy) +
                            " while TLS was being set up: it accepted the connection, then sent"
                            " nothing for " + std::to_string(c.x.receive_timeout_ms / 1000) +
                            " s: a firewall dropping the packets, or a service that hangs" +
                            tls_error_note(c),
                        c.p);
}

// Under Wine, not even the doctor's own exchange, which sets every
// certificate check aside, got through, and the look by hand found a short
// signature: Wine refused the certificate, not the TLS versions.
bool wine_short_signature(const Facts& c) {
  const CertificateFinding& k = c.f.certificate;
  return failed_on_tls(c) && !k.url.empty() && !k.got && k.wine && k.short_signature.found();
}

std::string explain_wine_short_signature(const Facts& c) {
  return after_redirects(c) + "the certificate of " + c.f.certificate.url +
         " (read by hand, since WinHTTP refused it even with every check set aside): " +
         short_signature_text(c, c.f.certificate_host) + site_fix(c) + tls_error_note(c);
}

// Not even the doctor's own exchange, which accepts any certificate, got
// one: the two ends share no TLS version or cipher.
bool tls_not_agreed(const Facts& c) {
  const CertificateFinding& k = c.f.certificate;
  return failed_on_tls(c) && !k.url.empty() && !k.got && tls_error(k.error);
}

std::string not_agreed_text(const Facts& c) {
  return after_redirects(c) + "no TLS could be agreed with " + failing_place(c) +
         ": not even the doctor's own exchange, which accepts any certificate, got one, so the"
         " server and this machine share no TLS version or cipher (the DLL asks for TLS 1.2 or"
         " 1.3)" + (tls13_only(c.f.offers) ? "; the server offers TLS 1.3 only" : "");
}

constexpr char OFFER_TLS12[] =
    "let the server offer TLS 1.2 as well (nginx: ssl_protocols TLSv1.2 TLSv1.3;)";

// A Date source's site is not the user's to set up: its way out is another.
std::string offer_tls12(const Facts& c) {
  return c.f.url.date ? "the site is not yours to set up: " + another_site(c)
                      : OFFER_TLS12;
}

// The server refused TLS 1.2 and 1.3 each asked alone: it speaks only an
// older TLS, which the DLL never asks for. No client setting helps, Wine's
// or Windows'.
bool tls_older_only(const Facts& c) {
  return tls_not_agreed(c) && c.f.offers.looked && c.f.offers.tls12 == Offer::REFUSED &&
         c.f.offers.tls13 == Offer::REFUSED;
}

std::string explain_tls_older_only(const Facts& c) {
  return not_agreed_text(c) + "; the server refuses TLS 1.2 and 1.3 alike, so it offers only an"
         " older TLS (1.0 or 1.1), which the DLL never asks for, being unsafe: " +
         offer_tls12(c) + tls_error_note(c);
}

// Under Wine: its TLS stops at 1.2 (Wine 8), whatever Windows it reports
// (a Windows 7 by default): no Windows update applies.
bool tls_beyond_wine(const Facts& c) {
  return tls_not_agreed(c) && c.p.wine &&
         (tls13_only(c.f.offers) || c.f.offers.tls12 != Offer::TAKEN);
}

std::string explain_tls_beyond_wine(const Facts& c) {
  return not_agreed_text(c) + ". This machine runs " + wine_tls_text(c.p) +
         " (Wine 8), whatever Windows it reports: " + offer_tls12(c) +
         tls_error_note(c);
}

// This Windows' WinHTTP took no TLS 1.2 flag: it lacks KB3140245.
bool tls12_missing(const Facts& c) {
  return tls_not_agreed(c) && !c.p.wine && c.f.session_tls_known &&
         !(c.f.session_tls & TLS_1_2);
}

std::string explain_tls12_missing(const Facts& c) {
  return not_agreed_text(c) + ". This machine runs " + windows_name(c.f.windows) +
         ", whose WinHTTP refused TLS 1.2: install KB3140245 and set Schannel's TLS 1.2"
         " client setting for WinHTTP, DefaultSecureProtocols = 0x00000A00 under"
         " HKLM\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\\WinHttp"
         " (and under HKLM\\SOFTWARE\\Wow6432Node\\... for a 32-bit terminal), then restart"
         " the terminal" + tls_error_note(c);
}

// A server of TLS 1.3 alone, and a Windows whose WinHTTP took no TLS 1.3.
bool tls13_beyond_windows(const Facts& c) {
  return tls_not_agreed(c) && !c.p.wine && tls13_only(c.f.offers) && c.f.session_tls_known &&
         !(c.f.session_tls & TLS_1_3);
}

std::string explain_tls13_beyond_windows(const Facts& c) {
  return not_agreed_text(c) + ". This machine runs " + windows_name(c.f.windows) +
         ", whose WinHTTP speaks no TLS 1.3 (Windows 11 and Server 2022 do): " + offer_tls12(c) +
         tls_error_note(c);
}

std::string explain_tls_not_agreed(const Facts& c) {
  const WindowsVersion& w = c.f.windows;
  std::string why = after_redirects(c) + "no TLS could be agreed with " + failing_place(c) +
                    ": not even the doctor's own exchange, which accepts any certificate, got"
                    " one, so the server and this machine share no TLS version or cipher (the"
                    " DLL asks for TLS 1.2 or 1.3). This machine runs " + windows_name(w);
  if (c.p.wine) why += " under Wine " + c.p.wine_version;
  why += c.f.url.date ? ": " + offer_tls12(c)
                      : ": let the server offer TLS 1.2 or 1.3 with common ciphers (nginx:"
                        " ssl_protocols TLSv1.2 TLSv1.3;)";
  return why + tls_error_note(c);
}

// The proxy answered the doctor's own CONNECT with a refusal: HTTPS never
// began, whatever WinHTTP named it (Wine names it no refusal at all).
bool tunnel_refused(const Facts& c) {
  const TunnelLook& t = c.f.tunnel;
  return !t.proxy.empty() && !t.failed_step && !tunnel_open(t) && !status_ok(c.x);
}

std::string explain_tunnel_refused(const Facts& c) {
  const TunnelLook& t = c.f.tunnel;
  const std::string port = std::to_string(c.f.url.port);
  std::string why = "the proxy " + t.proxy + (t.server.empty() ? "" : " (" + t.server + ")") +
                    " " + tunnel_refused_text(t) + ": this is the proxy's doing, not TLS's. ";
  if (t.status == 407)
    why += "It wants a login, which the DLL never sends: let the proxy pass " +
           std::string(c.f.host) + " without a login, or let the DLL connect directly";
  else
    why += "Allow CONNECT to " + std::string(c.f.host) + " on port " + port +
           " in the proxy's rules (squid: the port in its SSL_ports list), or let the DLL"
           " connect directly";
  return with_proxy_fix(why, c.p);
}

// A server that demands a client certificate, which the DLL never offers:
// Windows fails the exchange with 12044 even after the DLL's second try;
// under Wine, which sends none and says nothing, nginx answers 400 with its
// page for it.
bool client_cert_demanded(const Facts& c) {
  if (c.x.failed_step && !c.x.response) return c.x.error == CLIENT_CERT_NEEDED;
  return c.x.response && c.x.status == 400 &&
         c.x.body.find("No required SSL certificate was sent") != std::string::npos;
}

std::string explain_client_cert_demanded(const Facts& c) {
  const std::string how =
      c.x.response ? "it answered " + http_status(c.x) + " \"No required SSL certificate was sent\""
                   : error_phrase(c.x.error);
  const std::string demand = after_redirects(c) + failing_place(c) +
                             " demands a client certificate (" + how +
                             "), a login by certificate that the DLL never offers";
  if (c.f.url.date) return demand + pick_another_site(c);
  return demand + ": let the server only ask for one (nginx: ssl_verify_client optional;"
                  " HAProxy: verify optional), or serve the time service where none is asked for";
}

// WinHTTP never follows a redirect from https to plain http.
bool to_plain_http(const Facts& c) {
  return c.x.failed_step && !c.x.response &&
         (c.x.error == ERROR_WINHTTP_REDIRECT_FAILED || https_to_http(c.f.walk));
}

std::string explain_to_plain_http(const Facts& c) {
  const Hop* hop = https_to_http(c.f.walk);
  if (!hop)
    return "the service answered with a redirect WinHTTP would not follow (" +
           error_phrase(c.x.error) + "): serve POST " + asked_path(c) + " at " + asked_text(c) +
           " itself, without a redirect";
  return "the service redirects from HTTPS to plain HTTP: " + redirects_text(c.f.walk) +
         ". WinHTTP never follows a redirect from HTTPS to HTTP, which would drop the"
         " protection (" + error_phrase(c.x.error) + ")" +
         (c.f.url.date ? ". Stamp a URL of the site that answers over HTTPS itself, or " +
                             another_site(c)
                       : ". Serve POST " + asked_path(c) + " over HTTPS at " + hop->url +
                             " itself, without the redirect");
}

// Some other TLS failure: named by its error, with what the doctor's look
// found.
bool tls_failed(const Facts& c) { return failed_on_tls(c); }

std::string explain_tls_failed(const Facts& c) {
  std::string why = after_redirects(c) + "the TLS connection to " + failing_place(c) +
                    " failed" + tls_error_note(c);
  const CertificateFinding& k = c.f.certificate;
  const std::string refusal = k.got ? certificate_refusal(k) : std::string();
  if (k.got && refusal.empty())
    why += "; the doctor's own look found the certificate trusted, in date and naming the"
           " host: a proxy or security software that intercepts TLS here, or a revoked"
           " certificate, may be the cause";
  else if (k.got)
    why += "; the doctor's own look: " + refusal;
  else if (!k.url.empty())
    why += "; the doctor's own look got no certificate either (" + error_phrase(k.error) + ")";
  return why;
}

// The exchange ended before any response: the name, the connection, the time.
bool no_response(const Facts& c) { return c.x.failed_step && !c.x.response; }

std::string explain_no_response(const Facts& c) {
  const Exchange& x = c.x;
  const std::string step = x.failed_step;
  const std::string& proxy = proxy_in_use(c.p);
  const std::string host = c.f.host;
  std::string why;
  if (step != "send" && step != "receive")
    why = "the " + step + " step failed: " + error_text(x.error);
  else if (x.error == ERROR_WINHTTP_NAME_NOT_RESOLVED && !proxy.empty())
    why = "the proxy's name " + proxy + " does not resolve: correct the proxy setting";
  else if (x.error == ERROR_WINHTTP_NAME_NOT_RESOLVED && never_resolves(c.f.host))
    why = default_host_text(c.f.host, c.f.dll_named);
  else if (x.error == ERROR_WINHTTP_NAME_NOT_RESOLVED)
    why = host + " does not resolve here: check the name and this machine's DNS";
  else if (x.error == ERROR_WINHTTP_CANNOT_CONNECT)
    why = proxy.empty() ? after_redirects(c) + "nothing accepted a connection to " +
                              failing_place(c) +
                              ": start the service there, or let a firewall pass it"
                        : "the proxy " + proxy +
                              " refused the connection: start the proxy or correct the setting";
  else if (x.error == ERROR_WINHTTP_TIMEOUT)
    why = after_redirects(c) + "no answer in time" +
          (proxy.empty() ? " from " + failing_place(c) : " from the proxy " + proxy) +
          ": a firewall dropping the packets, or a service that hangs";
  else
    why = "the " + step + " step failed" + through_proxy(c.p) + ": " + error_text(x.error);
  return with_proxy_fix(why, c.p);
}

// A Date source's site that takes no connection is not the user's to start.
bool site_refuses(const Facts& c) {
  return c.f.url.date && no_response(c) && c.x.error == ERROR_WINHTTP_CANNOT_CONNECT &&
         proxy_in_use(c.p).empty();
}

std::string explain_site_refuses(const Facts& c) {
  return after_redirects(c) + "nothing accepted a connection to " + failing_place(c) +
         ": the site is down, or does not serve HTTPS on that port, or a firewall here stops it" +
         pick_another_site(c);
}

// An error status that the proxy made itself: the time service was never
// asked, so the fix is at the proxy.
bool proxy_login(const Facts& c) { return proxy_answered(c.x, c.p) && c.x.status == 407; }
bool proxy_refused(const Facts& c) { return proxy_answered(c.x, c.p) && c.x.status < 500; }
bool proxy_failed(const Facts& c) { return proxy_answered(c.x, c.p); }

std::string proxy_itself(const Facts& c) {
  return "the proxy " + proxy_in_use(c.p) + (c.x.server.empty() ? "" : " (" + c.x.server + ")") +
         " answered " + http_status(c.x) + " itself";
}

std::string explain_proxy_login(const Facts& c) {
  return with_proxy_fix(proxy_itself(c) +
                            ": it wants a login, which the DLL never sends, so the time service"
                            " was never asked. Let the proxy pass " +
                            std::string(c.f.host) +
                            " without a login, or let the DLL connect directly",
                        c.p);
}

std::string explain_proxy_refused(const Facts& c) {
  const std::string host = c.f.host;
  return with_proxy_fix(proxy_itself(c) + ": its rules refuse POST " + asked_text(c) +
                            ", so the time service was never asked. Allow it in"
                            " the proxy's rules, or let the DLL connect directly",
                        c.p);
}

std::string explain_proxy_failed(const Facts& c) {
  const std::string host = c.f.host;
  return with_proxy_fix(proxy_itself(c) + ": it could not resolve or reach " + host +
                            ", so the time service was never asked. Make " + host +
                            " resolve and port " + std::to_string(c.f.url.port) +
                            " reachable from the proxy's machine, or let"
                            " the DLL connect directly",
                        c.p);
}

bool nginx_not_found(const Facts& c) {
  return !c.f.url.date && c.x.status == 404 && nginx_page(c.x);
}

std::string explain_nginx_not_found(const Facts& c) {
  const std::string host = c.f.host;
  return "nginx answered " + http_status(c.x) + " with its own page: no server block of it"
         " serves POST " + asked_path(c) + " for " + host + ". Load the shipped block"
         " (nginx-time-service.conf, which answers every name) in the nginx on port 80, or give"
         " the time service's block server_name " + host + ", the host the DLL asks for";
}

bool redirect(const Facts& c) { return c.x.status >= 300 && c.x.status < 400; }

// The stamp of this URL that keeps the kind of source the DLL carries.
std::string set_host_command(const Facts& c, const std::string& url) {
  return set_host_text((c.f.url.date ? "--date " : "") + url, c.f.dll_named);
}

std::string explain_redirect(const Facts& c) {
  const RedirectWalk& w = c.f.walk;
  // What the DLL asks, and how to stamp another URL, by the kind of source.
  const std::string ask = std::string(c.f.url.date ? "answer HEAD " : "serve POST ") +
                          asked_path(c) + " at " + asked_text(c) + " itself";
  std::string why = "the service answered " + http_status(c.x) + through_proxy(c.p) +
                    ", a redirect WinHTTP did not follow";
  if (!walked_redirects(w)) return why + ": " + ask;
  const Hop& last = w.hops.back();
  why += " (" + redirects_text(w) + ")";
  // A Date source takes https only: a final URL over plain HTTP is no way out.
  const bool stampable = !c.f.url.date || last.url.compare(0, 8, "https://") == 0;
  if (!last.failed_step && last.status >= 200 && last.status <= 299 && stampable)
    return why + ": stamp the final URL, " + set_host_command(c, last.url) + ", or " + ask;
  return why + ": " + ask;
}

bool server_error(const Facts& c) { return !c.f.url.date && c.x.status >= 500; }

std::string explain_server_error(const Facts& c) {
  return "the service answered " + http_status(c.x) + through_proxy(c.p) +
         ": the server failed, whatever its body says; check the service's error log";
}

bool error_status(const Facts& c) { return !c.f.url.date && c.x.response && !status_ok(c.x); }

std::string explain_error_status(const Facts& c) {
  return "the service answered " + http_status(c.x) + through_proxy(c.p) + ": " + ERROR_STATUS +
         "; check the server serves POST " +
         asked_path(c) + " for " + std::string(c.f.host) + " (nginx-time-service.conf)";
}

// The response began, then a query or a read failed: a reset.
bool broke_off(const Facts& c) { return c.x.failed_step != nullptr; }

std::string explain_broke_off(const Facts& c) {
  return "the " + std::string(c.x.failed_step) + " step failed: " + error_text(c.x.error) +
         " The answer (HTTP " + std::to_string(c.x.status) +
         ") broke off: check the service and any proxy between";
}

bool was_cut_short(const Facts& c) { return !c.f.url.date && c.f.cut_short; }

std::string explain_cut_short(const Facts& c) {
  return cut_short_text(c.x) + ": the connection broke; check the service and any proxy between";
}

bool no_number(const Facts& c) { return !c.f.url.date && c.f.scanned < 1; }

// A Date source whose answer gives no time: one row per fault.
bool date_fault(const Facts& c, DateFault fault) {
  return c.f.url.date && c.f.date_read && c.f.date_fault == fault;
}
bool date_status(const Facts& c) {
  return date_fault(c, DateFault::STATUS) && !redirect(c);
}
bool no_date(const Facts& c) { return date_fault(c, DateFault::NO_DATE); }
bool two_dates(const Facts& c) {
  return date_fault(c, DateFault::BAD_DATE) && date_form(c.x) == DateForm::TWO_FIELDS;
}
bool obsolete_date(const Facts& c) {
  return date_fault(c, DateFault::BAD_DATE) &&
         (date_form(c.x) == DateForm::RFC850 || date_form(c.x) == DateForm::ASCTIME);
}
bool bad_date(const Facts& c) { return date_fault(c, DateFault::BAD_DATE); }
bool date_out_of_range(const Facts& c) {
  return date_fault(c, DateFault::TOO_EARLY) || date_fault(c, DateFault::TOO_LATE);
}
bool bad_age(const Facts& c) { return date_fault(c, DateFault::BAD_AGE); }
bool aged(const Facts& c) { return date_fault(c, DateFault::AGED); }
bool far_from_clock(const Facts& c) { return date_fault(c, DateFault::FAR_FROM_CLOCK); }

std::string explain_date_status(const Facts& c) {
  return asked_text(c) + " answered " + http_status(c.x) + through_proxy(c.p) +
         ": a Date source counts any final 2xx, 4xx or 5xx answer of the site, not this one" +
         pick_another_site(c);
}

std::string explain_no_date(const Facts& c) {
  return asked_text(c) + " answered " + http_status(c.x) + " with no Date header, so it tells"
         " no time" + pick_another_site(c);
}

std::string explain_bad_date(const Facts& c) {
  return asked_text(c) + "'s Date header, \"" + c.x.date_raw + "\", is " +
         date_fault_text(c.f, c.x) + pick_another_site(c);
}

std::string explain_date_out_of_range(const Facts& c) {
  return asked_text(c) + "'s clock is wrong: " + date_fault_text(c.f, c.x) + pick_another_site(c);
}

std::string explain_bad_age(const Facts& c) {
  return "a cache on the way to " + asked_text(c) + " sent " + date_fault_text(c.f, c.x) +
         ": the DLL takes no guess at how old the Date is. Stamp the site's own address (no"
         " cache in between)" + pick_another_site(c);
}

std::string explain_aged(const Facts& c) {
  return asked_text(c) + ": " + date_fault_text(c.f, c.x) +
         ", so the DLL takes no time from it. Stamp a page of this site that no cache holds,"
         " or " + another_site(c);
}

std::string explain_far_from_clock(const Facts& c) {
  return asked_text(c) + " answered with Date " + c.x.date_raw +
         (c.x.age_raw.empty() ? "" : ", Age " + c.x.age_raw) + ", and this machine's clock says " +
         utc_text(c.f.now) + ": " + date_fault_text(c.f, c.x);
}

std::string explain_no_number(const Facts& c) {
  const BodyKind kind = c.f.body_kind;
  return "the service answered (HTTP " + std::to_string(c.x.status) + ") with " +
         body_text(c.x, kind) + ": " + body_fix(kind);
}

bool wall_time_zero(const Facts& c) { return c.f.wall_time == 0; }

std::string explain_wall_time_zero(const Facts&) {
  return "the service answered, but a wall time of 0 makes any answer unusable: pass the"
         " script's clock reading";
}

// The recording got the service's answer, the DLL a moment later did not.
bool recording_answered(const Facts& c) { return c.f.result == GMT_FROM_SERVER; }

std::string explain_recording_answered(const Facts& c) {
  return "Kestrune.dll answered " + std::to_string(c.f.dll_result) +
         ", yet the same request made by this probe a moment before got the service's answer"
         " (HTTP " + std::to_string(c.x.status) + "): the service or a proxy failed the DLL's"
         " request, or this Kestrune.dll is not from this probe's ZIP (kestrune-probe --version"
         " names it); run the doctor again";
}

constexpr Cause CAUSES[] = {
    {tunnel_refused, explain_tunnel_refused},
    {to_plain_http, explain_to_plain_http},
    {client_cert_demanded, explain_client_cert_demanded},
    {certificate_fault, explain_certificate_fault},
    {tls_silent, explain_tls_silent},
    {wine_short_signature, explain_wine_short_signature},
    {tls_older_only, explain_tls_older_only},
    {tls_beyond_wine, explain_tls_beyond_wine},
    {tls12_missing, explain_tls12_missing},
    {tls13_beyond_windows, explain_tls13_beyond_windows},
    {tls_not_agreed, explain_tls_not_agreed},
    {tls_failed, explain_tls_failed},
    {site_refuses, explain_site_refuses},
    {no_response, explain_no_response},
    {proxy_login, explain_proxy_login},
    {proxy_refused, explain_proxy_refused},
    {proxy_failed, explain_proxy_failed},
    {date_status, explain_date_status},
    {no_date, explain_no_date},
    {two_dates, explain_bad_date},
    {obsolete_date, explain_bad_date},
    {bad_date, explain_bad_date},
    {date_out_of_range, explain_date_out_of_range},
    {bad_age, explain_bad_age},
    {aged, explain_aged},
    {far_from_clock, explain_far_from_clock},
    {nginx_not_found, explain_nginx_not_found},
    {redirect, explain_redirect},
    {server_error, explain_server_error},
    {error_status, explain_error_status},
    {broke_off, explain_broke_off},
    {was_cut_short, explain_cut_short},
    {no_number, explain_no_number},
    {wall_time_zero, explain_wall_time_zero},
    {recording_answered, explain_recording_answered},
};

std::string why_from_clock(const Facts& c) {
  for (const Cause& cause : CAUSES)
    if (cause.applies(c)) return cause.explain(c);
  return "the DLL answered from the clock";
}

// An answer that came only through a redirect: the final URL, stamped,
// saves the round trip, and a first hop over plain HTTP that anyone on the
// way could answer in the service's place.
std::string through_redirects(const Facts& c) {
  const RedirectWalk& w = c.f.walk;
  if (!walked_redirects(w)) return {};
  const bool plain_first = w.hops.front().url.compare(0, 7, "http://") == 0;
  const bool secure_last = final_url(w).compare(0, 8, "https://") == 0;
  return "; it answered only through a redirect (" + redirects_text(w) +
         "): stamp the final URL, " + set_host_command(c, final_url(w)) +
         ": that saves a round trip" +
         (plain_first && secure_last ? " and the unprotected first hop" : "");
}

// A Date source that gave a time: what it answered, and that the DLL took it.
bool date_answered(const Facts& c) {
  return c.f.url.date && c.f.date_read && c.f.date_fault == DateFault::NONE;
}

std::string date_answer_text(const Facts& c) {
  return asked_text(c) + " answered (HTTP " + std::to_string(c.x.status) + ")" +
         through_proxy(c.p) + " with Date " + c.x.date_raw +
         (c.x.age_raw.empty() ? "" : ", Age " + c.x.age_raw) +
         "; Kestrune.dll answers from the site's clock (1) here";
}

// Why the DLL's 1 is in doubt: one row per cause, in order. None: OK.
bool offsets_differ(const Facts& c) {
  return c.f.own_offset_known && c.f.own_offset != c.f.dll_offset;
}

std::string hours_text(double hours) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f", hours);
  return text;
}

std::string explain_offsets_differ(const Facts& c) {
  const double own = c.f.own_offset;
  const int64_t read = c.f.url.date ? c.f.date_time : c.f.value;
  return "Kestrune.dll answered 1 with offset_hours " + hours_text(c.f.dll_offset) +
         ", but the " + (c.f.url.date ? "site's Date" : "service's time") +
         " this probe read a moment before (" + utc_text(read) + ") gives " + hours_text(own) +
         " for the same clock reading: the two requests were answered with different times"
         " (a cache, or machines behind one name whose clocks disagree), or this Kestrune.dll"
         " is not from this probe's ZIP (kestrune-probe --version names it); run the doctor"
         " again";
}

bool far_from_site(const Facts& c) {
  if (!date_answered(c)) return false;
  const int64_t apart = c.f.date_time - c.f.now;
  return apart > DATE_DOUBT_SECONDS || -apart > DATE_DOUBT_SECONDS;
}

std::string explain_far_from_site(const Facts& c) {
  return date_answer_text(c) + ", but the site's time is " +
         clock_distance_text(c.f.date_time, c.f.now) +
         ", more than 2 minutes: either this machine's clock is off (set it; the answer is then"
         " right), or the site's clock, or a cache's in front of it, is (the answer is then off"
         " by as much: stamp another site). To tell which, compare with a second site you"
         " trust: stamp it (" +
         set_host_text("--date https://www.your-broker.example", c.f.dll_named) +
         ") and run the doctor again; if its time agrees with this machine's clock, this site's"
         " clock is off, and if it agrees with this site, this machine's is";
}

constexpr Cause DOUBTS[] = {
    {offsets_differ, explain_offsets_differ},
    {far_from_site, explain_far_from_site},
};

// The DLL answered 1. The recording says through what; when the recording
// itself failed, the service fails some requests.
std::string from_service(const Facts& c) {
  if (c.f.result != GMT_FROM_SERVER)
    return "Kestrune.dll answers from the service (1) here, but the same request made by this"
           " probe a moment before failed: " + why_from_clock(c) +
           " (the service or the way to it fails some requests)";
  std::string text = "the service answered (HTTP " + std::to_string(c.x.status) + ")" +
                     through_proxy(c.p) + "; Kestrune.dll answers from the service (1) here";
  if (date_answered(c)) {
    text = date_answer_text(c);
  } else if (c.f.scanned == 1) {
    const std::string distant = far_off_text(c.f.value, c.f.now);
    if (!distant.empty()) text += "; but " + distant;
  }
  return text + through_redirects(c);
}

// The offset the doctor's own reading of the service gives for the script's
// clock reading, as the DLL works it out; false when it read no time.
bool own_offset(const Findings& f, const Exchange& x, double& offset) {
  if (f.result != GMT_FROM_SERVER || f.wall_time == 0) return false;
  int64_t read = 0;
  if (f.url.date) {
    if (!f.date_read || f.date_fault != DateFault::NONE) return false;
    read = f.date_time;
  } else {
    if (f.scanned != 1 || !status_ok(x)) return false;
    read = f.value;
  }
  offset = round_quarter_hour(time_diff(f.wall_time, read));
  return true;
}

// What the second call just after the first shows of the DLL's cache.
CacheKept cache_kept(const Findings& f) {
  const SecondCall& again = f.again;
  if (f.result == GMT_FROM_SERVER)
    return again.requests == 0 && again.result == GMT_FROM_SERVER && again.offset == f.offset
               ? CacheKept::KEPT
               : CacheKept::NOT_KEPT;
  return again.requests > 0 ? CacheKept::LEFT_EMPTY : CacheKept::KEPT_FAILURE;
}

// Several sources: the verdict judge() made of source 1's exchange, made
// that of every site. It still follows the DLL's answer: 1 is OK when the
// sites agree on the DLL's offset within DATE_DOUBT_SECONDS of this
// machine's clock, DOUBTFUL otherwise; 4 when no two agree says so.
void judge_sources_answer(const SourcesLook& s, const Findings& f, Verdict& v) {
  if (f.dll.problem != DllProblem::NONE) return;  // a DLL that cannot be used is the verdict
  const SourcesSummary& m = s.summary;
  const bool agreed = m.agreed.agreement == Agreement::AGREED;
  if (f.dll_result != GMT_FROM_SERVER) {
    bool any_answered = false;
    for (const SourceLook& l : s.looks) any_answered |= l.answered;
    // With no site answering, source 1's exchange, judged above step by
    // step, names a cause and its fix: a name that does not resolve, a
    // proxy, a firewall. It stays.
    if (!agreed && f.dll_result == GMT_FROM_CLOCK && !any_answered)
      v.text = sources_text(s) + "; source 1: " + v.text;
    else if (!agreed && f.dll_result == GMT_FROM_CLOCK)
      v.text = sources_text(s);
    else
      v.text += "; " + sources_text(s);
    return;
  }
  char hours[2][16];
  std::snprintf(hours[0], sizeof hours[0], "%.2f", f.dll_offset);
  std::snprintf(hours[1], sizeof hours[1], "%.2f", round_quarter_hour(m.agreed.seconds));
  v.from_service = false;
  v.in_doubt = true;
  v.exit_status = EXIT_IN_DOUBT;
  if (!agreed) {
    v.text = "Kestrune.dll answered 1 with offset_hours " + std::string(hours[0]) +
             ", but when this probe asked the sites a moment later, " + sources_text(s) +
             ": the sites' clocks, or the caches in front of them, disagree from one request to"
             " the next; run the doctor again";
  } else if (round_quarter_hour(m.agreed.seconds) != f.dll_offset) {
    v.text = "Kestrune.dll answered 1 with offset_hours " + std::string(hours[0]) +
             ", but the sites this probe asked a moment later agree on " + hours[1] +
             " for the same clock reading: the sites answered the two requests with different"
             " times, or this Kestrune.dll is not from this probe's ZIP (kestrune-probe"
             " --version names it); run the doctor again";
  } else if (std::fabs(s.clock_distance) > DATE_DOUBT_SECONDS) {
    v.text = "Kestrune.dll answers from the sites' clocks (1) here: " + sources_text(s) +
             "; but their time is " +
             apart_text(s.clock_distance, "ahead of", "behind") +
             " this machine's clock, more than 2 minutes: " +
             (m.agreeing.size() >= 2
                  ? "with sources " + source_numbers(m.agreeing) +
                        " agreeing, this machine's clock is most likely the one off (set it; the"
                        " answer is then right)"
                  : std::string("one site answered alone, the others failed: either this"
                                " machine's clock is off (set it), or that site's is (stamp"
                                " another)"));
  } else {
    v.from_service = true;
    v.in_doubt = false;
    v.exit_status = 0;
    v.text = "Kestrune.dll answers from the sites' clocks (1) here: " + sources_text(s);
    if (counted_answers(s) == 1)
      for (std::size_t i = 0; i < s.looks.size(); ++i)
        if (s.looks[i].answered && s.looks[i].same_site_as < 0 && !s.looks[i].past_deadline) {
          v.text += "; only source " + std::to_string(i + 1) +
                    " answered, the others failed: nothing checked its clock";
          break;
        }
  }
}

// Which source made the DLL's call wait, and how long: every call that asks
// waits as long again.
void judge_sources(const SourcesLook& s, const Findings& f, Verdict& v) {
  judge_sources_answer(s, f, v);
  if (f.dll.problem != DllProblem::NONE) return;
  const std::string waits =
      waits_text(s, f.dll_result == GMT_FROM_SERVER ? "every hourly call" : "every call");
  if (!waits.empty()) v.text += "; " + waits;
}

}  // namespace

void derive(Findings& f, const Exchange& x) {
  f.scanned = scan_gmt_body(x.body, f.value);
  f.date_read = x.date_asked;
  if (f.date_read) f.date_fault = date_gmt_time(x.status, x.date, f.now, f.date_time);
  f.cut_short = cut_short(x);
  f.body_kind = body_kind(x, f.scanned);
  f.failed_on_tls = failed_on_tls(x);
  f.timed_out = ran_out_of_time(x);
  StampedUrl looked;
  f.certificate_host = parse_service_url(f.certificate.url, looked) == UrlProblem::OK
                           ? looked.host
                           : std::string(f.host);
  f.certificate_faults = certificate_faults(f.certificate, f.certificate_host, f.now);
  f.own_offset_known = own_offset(f, x, f.own_offset);
  f.cache = cache_kept(f);
}

BodyKind body_kind(const Exchange& x, int32_t scanned) {
  if (scanned == 1 || !x.response || x.failed_step || !status_ok(x) || cut_short(x))
    return BodyKind::NUMBER;
  for (const BodyRow& r : BODY_ROWS)
    if (r.matches(x)) return r.kind;
  return BodyKind::NO_NUMBER;
}

std::string body_text(const Exchange& x, BodyKind kind) {
  const BodyRow* r = body_row(kind);
  if (!r) return {};
  std::string text = r->what;
  if (r->names_server)
    text += x.server.empty() ? " (no Server header names who sent it)" : " from " + x.server;
  return text;
}

std::string body_fix(BodyKind kind) {
  const BodyRow* r = body_row(kind);
  return r ? r->fix : "";
}

bool cut_short(const Exchange& x) {
  return x.clean_end && x.has_length && x.body.size() < x.content_length &&
         x.body.size() < GMT_BODY_LIMIT;
}

std::string certificate_faults_text(const CertificateFaults& found) {
  std::string text;
  for (const CertificateFaultRow& row : CERTIFICATE_FAULTS)
    if (found.*row.fault) text += (text.empty() ? "" : "; ") + std::string(row.in_short);
  return text;
}

std::string cut_short_text(const Exchange& x) {
  return "the answer was cut short (" + std::to_string(x.body.size()) + " of " +
         std::to_string(x.content_length) + " bytes)";
}

std::string error_status_text(const Exchange& x) {
  return "HTTP " + std::to_string(x.status) + ": " + ERROR_STATUS + "; the DLL does not read it";
}

std::string wine_tls_text(const Proxies& p) {
  return "Wine " + p.wine_version + ", whose TLS stops at 1.2";
}

std::string session_tls_text(uint32_t flags, const Proxies& p, const WindowsVersion& w) {
  const char* taken = flags & TLS_1_3   ? "TLS 1.2 and 1.3"
                      : flags & TLS_1_2 ? "TLS 1.2, not 1.3"
                                        : "neither TLS 1.2 nor 1.3";
  return std::string("WinHTTP takes ") + taken + " on a session, as the DLL asks (" +
         (p.wine ? wine_tls_text(p) + " whatever it takes, reporting " : std::string()) +
         windows_name(w) + ")";
}

bool status_ok(const Exchange& x) { return x.status >= 200 && x.status <= 299; }

bool proxy_answered(const Exchange& x, const Proxies& p) {
  if (proxy_in_use(p).empty() || x.status < 400) return false;
  return x.status == 407 || x.status == 502 || x.status == 504 || !x.proxy_status.empty() ||
         !x.squid_error.empty() || contains_no_case(x.server, "proxy") ||
         contains_no_case(x.server, "squid");
}

std::string date_fault_short(DateFault fault, uint32_t status) {
  switch (fault) {
    case DateFault::NONE: return {};
    case DateFault::STATUS:
      return "HTTP " + std::to_string(status) + ", which a Date source does not count";
    case DateFault::NO_DATE: return "no Date header";
    case DateFault::BAD_DATE: return "a Date the DLL cannot read";
    case DateFault::TOO_EARLY: return "a Date before the year this Kestrune.dll was built";
    case DateFault::TOO_LATE: return "a Date past 2106-02-07T06:28:15Z";
    case DateFault::BAD_AGE: return "an Age that is not one whole number of seconds";
    case DateFault::AGED: return "an Age over 60 s: a cache answered, its Date may be its own clock";
    case DateFault::FAR_FROM_CLOCK: return "a time more than 15 hours from this machine's clock";
  }
  return "an answer the DLL does not count";
}

std::string date_fault_text(const Findings& f, const Exchange& x) {
  switch (f.date_fault) {
    case DateFault::NONE:
    case DateFault::STATUS:
    case DateFault::NO_DATE: return date_fault_short(f.date_fault, x.status);
    case DateFault::BAD_DATE: return refused_date_text(x);
    case DateFault::TOO_EARLY:
      return "its Date, " + x.date_raw + ", lies before " + std::to_string(DATE_EARLIEST_YEAR) +
             ", the year this Kestrune.dll was built";
    case DateFault::TOO_LATE:
      return "its Date plus Age lies past 2106-02-07T06:28:15Z, the last second a script's"
             " clock reading can name";
    case DateFault::BAD_AGE:
      return "Age \"" + x.age_raw + "\", which is not one whole number of seconds";
    case DateFault::AGED:
      return "a cache in front of this site answered (Age " + x.age_raw +
             " s); its Date may be its own clock";
    case DateFault::FAR_FROM_CLOCK:
      return "its Date plus Age lies more than 15 hours from this machine's clock: this"
             " machine's clock is off (set it), or the site's is (stamp another site)";
  }
  return {};
}

std::string clock_distance_text(int64_t service_time, int64_t now) {
  const int64_t behind = now - service_time;
  return std::to_string(behind < 0 ? -behind : behind) + " s " +
         (behind < 0 ? "ahead of" : "behind") + " this machine's clock";
}

std::string far_off_text(int64_t service_time, int64_t now) {
  const int64_t apart = service_time > now ? service_time - now : now - service_time;
  if (apart <= FAR_OFF_SECONDS) return {};
  constexpr int64_t YEAR = 31'557'600;  // 365.25 days
  const int64_t years = apart / YEAR, days = apart / 86'400;
  const std::string amount = years > 0 ? std::to_string(years) + (years == 1 ? " year" : " years")
                                       : std::to_string(days) + (days == 1 ? " day" : " days");
  return "the service's time is " + amount +
         " from this machine's clock: is this the time service?";
}

Verdict judge(const Findings& f, const Exchange& x, const Proxies& p) {
  Verdict v;
  const Facts c{f, x, p};
  // A DLL that cannot be used answers nothing: that is the verdict, whatever
  // the service said to the probe.
  if (f.dll.problem != DllProblem::NONE) {
    v.exit_status = dll_trouble_exit_status(f.dll.problem);
    v.text = dll_trouble_text(f.dll) + ": " + dll_trouble_fix(f.dll);
    if (f.result == GMT_FROM_SERVER)
      v.text += " (the service itself answered this probe's own request: only the DLL is wrong)";
    return v;
  }
  if (f.dll_result == GMT_FROM_SERVER) {
    for (const Cause& doubt : DOUBTS) {
      if (!doubt.applies(c)) continue;
      v.in_doubt = true;
      v.exit_status = EXIT_IN_DOUBT;
      v.text = doubt.explain(c);
      break;
    }
    v.from_service = !v.in_doubt;
    if (v.from_service) v.text = from_service(c);
  } else {
    v.exit_status = f.dll_result == GMT_FROM_CLOCK ? EXIT_FROM_CLOCK : EXIT_ODD_ANSWER;
    v.text = why_from_clock(c);
    if (f.dll_result != GMT_FROM_CLOCK)
      v.text += " (Kestrune.dll's GetGmtOffset answered " + std::to_string(f.dll_result) +
                ", neither 1 nor 4)";
  }
  const ReplyWait w = reply_wait(x);
  if (w.ms > SLOW_REPLY_MS)
    v.text += "; the reply took " + seconds_text(w.ms) +
              ": the script waits that long at every call that asks the service";
  if (f.several.looks.size() > 1) judge_sources(f.several, f, v);
  return v;
}

}  // namespace kestrune::probe
