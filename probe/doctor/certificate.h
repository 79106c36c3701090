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

struct Proxies;

// A certificate whose ECDSA signature has an r and an s of different
// lengths in bytes, one a byte or more shorter than the other, as about 1
// signature in 128 has. Windows verifies it; Wine 8 does not, and refuses
// the certificate (TRUST_E_CERT_SIGNATURE in the chain, or the TLS set-up,
// even with every certificate check set aside). An r and an s both a byte
// short verify under Wine as under Windows.
struct ShortSignature {
  std::string subject, signer;  // the certificate so signed, and its issuer; empty: none
  int r_bits = 0, s_bits = 0;   // the significant bits of r and s
  int curve_bits = 0;           // the signer's curve: 256, 384 or 521
  bool found() const { return !subject.empty(); }
};

// The significant bits of r and s of a DER certificate's ECDSA signature
// (a sign pad byte is none of them); false when it is signed another way
// or is no certificate.
bool ecdsa_signature_bits(const unsigned char* der, size_t size, int& r_bits, int& s_bits);

// Whether r and s, of so many bits, differ in length in bytes: what Wine
// refuses, which a shorter r or s alone does not tell.
bool signature_short(int r_bits, int s_bits);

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
  bool wine = false;  // looked at under Wine
  // The first certificate, of the chain or as the server sent them, with a
  // short ECDSA signature.
  ShortSignature short_signature;
  // When WinHTTP handed over no certificate: the doctor's look by hand at
  // what the server sends (wire_certificate.h), what it read, or why it could not.
  bool looked_by_hand = false;
  std::string hand_error;
  std::string hand_subject, hand_issuer;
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
  bool short_signature = false;  // under Wine, and the reason its chain's signature fails
  bool any() const {
    return chain_sent_short || untrusted_issuer || expired || not_yet_valid || name_mismatch ||
           short_signature;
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
// the name the DLL asks for. When WinHTTP refuses the TLS set-up, looks by
// hand the way the DLL's exchange goes (`proxies`).
CertificateFinding look_at_certificate(const std::string& url, const std::string& host,
                                       const Proxies& proxies);

// The look's line on this machine's check: its faults, or the system's
// refusal, and "trusted, in date, and it names the host" only when the
// check passed it.
std::string certificate_check_text(const CertificateFinding& c, const CertificateFaults& f);

// The look, its faults as certificate_faults() found them for `host`.
void show_certificate(const CertificateFinding& c, const std::string& host,
                      const CertificateFaults& faults, int64_t now);

}  // namespace kestrune::probe
