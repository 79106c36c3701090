// The doctor's own look at the certificate an HTTPS service shows: fetched
// in an exchange of the doctor's own that accepts any certificate, then
// checked by the system's chain engine and its SSL policy for the host the
// DLL asks. Windows names a certificate's fault in its errors, Wine 8 names
// none (12157 for every one), so this check, the same on both, is what
// tells an unknown issuer from a wrong name or an expired certificate. It
// explains a failure; the DLL's own answer stays the verdict.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

namespace kestrune::probe {

struct CertificateFinding {
  std::string url;  // the https URL looked at; empty: no look was taken
  // The doctor's exchange: the step that failed before any certificate
  // came, and its error. A TLS failure there, with every certificate fault
  // ignored, is TLS that could not be agreed.
  const char* failed_step = nullptr;
  DWORD error = 0;
  bool got = false;  // a certificate came
  std::string subject, issuer;
  std::vector<std::string> names;  // subjectAltName: DNS names, and IP addresses as text
  int64_t not_before = 0, not_after = 0;  // seconds since 1970, UTC
  bool self_signed = false;
  // How many certificates the server sent (its own first): the store of
  // the certificate WinHTTP hands out holds what came in the handshake.
  // 0: not known.
  int sent = 0;
  // The root the chain leads to: the subject of the chain's last element
  // when that is self-signed, else the issuer that a CA certificate at its
  // end names, which neither the server sent nor this machine holds. Empty
  // when the chain stops at the server's own certificate: its issuer may
  // be an intermediate. Never an intermediate.
  std::string root;
  bool root_held = false;  // the root's certificate is at hand (sent or in a store)
  // It says where its issuer's certificate lies (authorityInfoAccess,
  // caIssuers), as every public CA's certificate does and a private CA's
  // seldom: an issuer missing here is then an intermediate, not a root.
  bool names_issuer_url = false;
  // Whether the system built a chain for it (CertGetCertificateChain), and
  // its error when not: nothing below was checked then.
  bool chain_checked = false;
  DWORD chain_error = 0;
  DWORD chain_errors = 0;  // the chain's CERT_TRUST_* error bits
  // CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL) for the host:
  // its first error, and the name check once the faults before it were set
  // aside (0: the name matches; CERT_E_CN_NO_MATCH; or never reached).
  DWORD policy_error = 0;
  bool name_checked = false;
  DWORD name_error = 0;
};

// What is wrong with the certificate, from a finding, at `now`.
struct CertificateFaults {
  // The server sends only its own certificate, no intermediate, and no
  // chain could be built from it alone.
  bool chain_sent_short = false;
  bool untrusted_issuer = false;
  bool expired = false;
  bool not_yet_valid = false;
  bool name_mismatch = false;
  bool any() const {
    return chain_sent_short || untrusted_issuer || expired || not_yet_valid || name_mismatch;
  }
};
CertificateFaults certificate_faults(const CertificateFinding& c, const std::string& host,
                                     int64_t now);

// Why the system's check did not pass a certificate, where none of the
// faults above says: no chain could be built, or the SSL policy refused it
// for another reason. Empty when the check passed.
std::string certificate_refusal(const CertificateFinding& c);

// Whether `host` is one of `names` as TLS matches them: case aside, and a
// "*." name for exactly one label more.
bool names_match(const std::vector<std::string>& names, const std::string& host);

// "localhost, www.example.com", or "(none)".
std::string names_text(const std::vector<std::string>& names);

// Fetches and checks the certificate that `url` (https) shows; `host` is
// the name the DLL asks for.
CertificateFinding look_at_certificate(const std::string& url, const std::string& host);

void show_certificate(const CertificateFinding& c, const std::string& host, int64_t now);

}  // namespace kestrune::probe
