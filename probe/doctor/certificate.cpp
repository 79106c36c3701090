#include "probe/doctor/certificate.h"

#include <wincrypt.h>
#include <winhttp.h>

#include <cstdio>
#include <cstring>

#include "probe/common/windows_errors.h"
#include "probe/doctor/reply_as_sent.h"
#include "probe/doctor/proxy.h"
#include "probe/doctor/text.h"
#include "probe/doctor/verdict.h"
#include "probe/doctor/wire_certificate.h"
#include "probe/stamp/service_url.h"

namespace kestrune::probe {
namespace {

constexpr DWORD ENCODING = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;

// The chain's bits that say the issuer is not one this machine trusts.
constexpr DWORD UNTRUSTED_CHAIN =
    CERT_TRUST_IS_UNTRUSTED_ROOT | CERT_TRUST_IS_PARTIAL_CHAIN | CERT_TRUST_IS_NOT_SIGNATURE_VALID;

// What the SSL policy says, and which of its checks to set aside to see the
// next: the policy stops at the first fault, and the name comes last.
struct PolicyRow {
  DWORD error;
  const char* name;
  const char* text;
  DWORD set_aside;  // SECURITY_FLAG_IGNORE_*; 0: none can be
};

constexpr PolicyRow POLICY_ROWS[] = {
    {0, "OK", "no fault", 0},
    {static_cast<DWORD>(CERT_E_UNTRUSTEDROOT), "CERT_E_UNTRUSTEDROOT",
     "its chain ends in a root this machine does not trust", SECURITY_FLAG_IGNORE_UNKNOWN_CA},
    {static_cast<DWORD>(CERT_E_UNTRUSTEDCA), "CERT_E_UNTRUSTEDCA",
     "an issuer in its chain is not trusted here", SECURITY_FLAG_IGNORE_UNKNOWN_CA},
    {static_cast<DWORD>(CERT_E_CHAINING), "CERT_E_CHAINING",
     "no chain leads from it to a root this machine trusts", 0},
    {static_cast<DWORD>(TRUST_E_CERT_SIGNATURE), "TRUST_E_CERT_SIGNATURE",
     "a signature in its chain does not verify", 0},
    {static_cast<DWORD>(CERT_E_EXPIRED), "CERT_E_EXPIRED",
     "it, or a certificate of its chain, is outside its dates", SECURITY_FLAG_IGNORE_CERT_DATE_INVALID},
    {static_cast<DWORD>(CERT_E_WRONG_USAGE), "CERT_E_WRONG_USAGE",
     "it is not for TLS servers", SECURITY_FLAG_IGNORE_CERT_WRONG_USAGE},
    {static_cast<DWORD>(CERT_E_CN_NO_MATCH), "CERT_E_CN_NO_MATCH",
     "it does not name the host", 0},
    {static_cast<DWORD>(CRYPT_E_REVOKED), "CRYPT_E_REVOKED", "its issuer revoked it", 0},
    {static_cast<DWORD>(TRUST_E_BASIC_CONSTRAINTS), "TRUST_E_BASIC_CONSTRAINTS",
     "a certificate in its chain signs others without being a CA", 0},
};

const PolicyRow* policy_row(DWORD error) {
  for (const PolicyRow& r : POLICY_ROWS)
    if (r.error == error) return &r;
  return nullptr;
}

std::string policy_text(DWORD error) {
  const PolicyRow* r = policy_row(error);
  char code[16];
  std::snprintf(code, sizeof code, "0x%08lX", static_cast<unsigned long>(error));
  if (!r) return std::string("error ") + code;
  if (error == 0) return r->text;
  return std::string(r->text) + " (" + r->name + " " + code + ")";
}

int64_t unix_seconds(const FILETIME& ft) {
  const int64_t ticks = static_cast<int64_t>(
      (static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime);
  return ticks / 10'000'000 - 11'644'473'600LL;
}

std::string name_text(const CERT_NAME_BLOB& name) {
  wchar_t text[512];
  const DWORD n = CertNameToStrW(X509_ASN_ENCODING, const_cast<CERT_NAME_BLOB*>(&name),
                                 CERT_X500_NAME_STR, text, ARRAYSIZE(text));
  return n > 1 ? narrow(text) : std::string();
}

std::string address_text(const CRYPT_DATA_BLOB& ip) {
  char text[64] = {};
  if (ip.cbData == 4) {
    std::snprintf(text, sizeof text, "%u.%u.%u.%u", ip.pbData[0], ip.pbData[1], ip.pbData[2],
                  ip.pbData[3]);
  } else if (ip.cbData == 16) {
    std::string out;
    for (int i = 0; i < 16; i += 2) {
      char group[8];
      std::snprintf(group, sizeof group, "%s%x", i ? ":" : "", ip.pbData[i] << 8 | ip.pbData[i + 1]);
      out += group;
    }
    return out;
  }
  return text;
}

// subjectAltName's DNS names and addresses; the subject's common name when
// the certificate has no such extension.
std::vector<std::string> certificate_names(PCCERT_CONTEXT cert) {
  std::vector<std::string> names;
  const CERT_INFO* info = cert->pCertInfo;
  const CERT_EXTENSION* ext =
      CertFindExtension(szOID_SUBJECT_ALT_NAME2, info->cExtension, info->rgExtension);
  CERT_ALT_NAME_INFO* alt = nullptr;
  DWORD size = 0;
  if (ext && CryptDecodeObjectEx(ENCODING, X509_ALTERNATE_NAME, ext->Value.pbData,
                                 ext->Value.cbData, CRYPT_DECODE_ALLOC_FLAG, nullptr, &alt,
                                 &size)) {
    for (DWORD i = 0; i < alt->cAltEntry; ++i) {
      const CERT_ALT_NAME_ENTRY& e = alt->rgAltEntry[i];
      if (e.dwAltNameChoice == CERT_ALT_NAME_DNS_NAME) names.push_back(narrow(e.pwszDNSName));
      if (e.dwAltNameChoice == CERT_ALT_NAME_IP_ADDRESS) names.push_back(address_text(e.IPAddress));
    }
    LocalFree(alt);
    return names;
  }
  wchar_t common[256];
  if (CertGetNameStringW(cert, CERT_NAME_ATTR_TYPE, 0, const_cast<char*>(szOID_COMMON_NAME),
                         common, ARRAYSIZE(common)) > 1)
    names.push_back(narrow(common));
  return names;
}

bool names_issuer_url(PCCERT_CONTEXT cert) {
  const CERT_INFO* info = cert->pCertInfo;
  const CERT_EXTENSION* ext =
      CertFindExtension(szOID_AUTHORITY_INFO_ACCESS, info->cExtension, info->rgExtension);
  CERT_AUTHORITY_INFO_ACCESS* access = nullptr;
  DWORD size = 0;
  if (!ext || !CryptDecodeObjectEx(ENCODING, X509_AUTHORITY_INFO_ACCESS, ext->Value.pbData,
                                   ext->Value.cbData, CRYPT_DECODE_ALLOC_FLAG, nullptr, &access,
                                   &size))
    return false;
  bool found = false;
  for (DWORD i = 0; i < access->cAccDescr; ++i)
    if (std::strcmp(access->rgAccDescr[i].pszAccessMethod, szOID_PKIX_CA_ISSUERS) == 0)
      found = true;
  LocalFree(access);
  return found;
}

// A DER item's contents: [start, end) of the item at `at`, false when it
// runs past `end`.
bool der_item(const unsigned char* der, size_t& at, size_t end, unsigned char& tag,
              size_t& start, size_t& stop) {
  if (at + 2 > end) return false;
  tag = der[at];
  size_t size = der[at + 1];
  at += 2;
  if (size & 0x80) {
    const size_t count = size & 0x7F;
    if (count == 0 || count > 4 || at + count > end) return false;
    size = 0;
    for (size_t i = 0; i < count; ++i) size = size << 8 | der[at + i];
    at += count;
  }
  if (size > end - at) return false;
  start = at;
  stop = at + size;
  return true;
}

int significant_bits(const unsigned char* v, size_t size) {
  size_t i = 0;
  while (i < size && v[i] == 0) ++i;
  if (i == size) return 0;
  int bits = static_cast<int>(size - i - 1) * 8;
  for (unsigned char top = v[i]; top; top >>= 1) ++bits;
  return bits;
}

// The curve of an EC public key, in bits; 0 when it is not one of these.
int curve_bits(const CERT_PUBLIC_KEY_INFO& key) {
  if (!key.Algorithm.pszObjId || std::string(key.Algorithm.pszObjId) != szOID_ECC_PUBLIC_KEY)
    return 0;
  const std::string params(reinterpret_cast<const char*>(key.Algorithm.Parameters.pbData),
                           key.Algorithm.Parameters.cbData);
  if (params == std::string("\x06\x08\x2A\x86\x48\xCE\x3D\x03\x01\x07", 10)) return 256;
  if (params == std::string("\x06\x05\x2B\x81\x04\x00\x22", 7)) return 384;
  if (params == std::string("\x06\x05\x2B\x81\x04\x00\x23", 7)) return 521;
  return 0;
}

// The first of `certs` (each signed by the next, the last by itself or by
// a certificate not at hand) whose ECDSA signature is short. Without its
// signer's key, the curve is the smallest that holds the longer of r and s.
ShortSignature find_short_signature(const std::vector<PCCERT_CONTEXT>& certs) {
  ShortSignature found;
  for (size_t i = 0; i < certs.size(); ++i) {
    int r = 0, s = 0;
    if (!ecdsa_signature_bits(certs[i]->pbCertEncoded, certs[i]->cbCertEncoded, r, s)) continue;
    const CERT_INFO* info = certs[i]->pCertInfo;
    const bool self_signed = CertCompareCertificateName(
        X509_ASN_ENCODING, const_cast<CERT_NAME_BLOB*>(&info->Subject),
        const_cast<CERT_NAME_BLOB*>(&info->Issuer)) != FALSE;
    const PCCERT_CONTEXT signer = i + 1 < certs.size() ? certs[i + 1] : self_signed ? certs[i] : nullptr;
    int curve = signer ? curve_bits(signer->pCertInfo->SubjectPublicKeyInfo) : 0;
    if (curve == 0) {
      const int longer = r > s ? r : s;
      curve = longer <= 256 ? 256 : longer <= 384 ? 384 : 521;
    }
    if (!signature_short(r, s)) continue;
    found.subject = name_text(info->Subject);
    found.signer = name_text(info->Issuer);
    found.r_bits = r;
    found.s_bits = s;
    found.curve_bits = curve;
    return found;
  }
  return found;
}

// What WinHTTP refused to hand over, read by hand the way the exchange went.
void look_by_hand_at(const std::string& url, const Proxies& proxies, CertificateFinding& c) {
  StampedUrl at;
  if (parse_service_url(url, at) != UrlProblem::OK) return;
  c.looked_by_hand = true;
  const WireCertificates hand = look_at_wire_certificates(
      route_to(proxies, at.host, at.scheme == Scheme::HTTPS).proxy, at);
  c.hand_error = hand.error;
  std::vector<PCCERT_CONTEXT> certs;
  for (const std::string& der : hand.certificates) {
    PCCERT_CONTEXT cert = CertCreateCertificateContext(
        ENCODING, reinterpret_cast<const BYTE*>(der.data()), static_cast<DWORD>(der.size()));
    if (!cert) break;
    certs.push_back(cert);
  }
  if (certs.empty() && c.hand_error.empty()) c.hand_error = "the server's certificate is malformed";
  if (!certs.empty()) {
    c.hand_subject = name_text(certs[0]->pCertInfo->Subject);
    c.hand_issuer = name_text(certs[0]->pCertInfo->Issuer);
    c.short_signature = find_short_signature(certs);
  }
  for (PCCERT_CONTEXT cert : certs) CertFreeCertificateContext(cert);
}

DWORD ssl_policy(PCCERT_CHAIN_CONTEXT chain, const std::wstring& host, DWORD set_aside) {
  SSL_EXTRA_CERT_CHAIN_POLICY_PARA ssl{};
  ssl.cbSize = sizeof ssl;
  ssl.dwAuthType = AUTHTYPE_SERVER;
  ssl.fdwChecks = set_aside;
  ssl.pwszServerName = const_cast<wchar_t*>(host.c_str());
  CERT_CHAIN_POLICY_PARA para{};
  para.cbSize = sizeof para;
  para.pvExtraPolicyPara = &ssl;
  CERT_CHAIN_POLICY_STATUS status{};
  status.cbSize = sizeof status;
  if (!CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain, &para, &status))
    return GetLastError();
  return status.dwError;
}

// The system's chain and its SSL policy for `host`: the first fault, then
// the name once the faults before it are set aside, as far as they can be.
void check_chain(PCCERT_CONTEXT cert, const std::string& host, CertificateFinding& c) {
  LPSTR usages[] = {const_cast<LPSTR>(szOID_PKIX_KP_SERVER_AUTH)};
  CERT_CHAIN_PARA para{};
  para.cbSize = sizeof para;
  para.RequestedUsage.dwType = USAGE_MATCH_TYPE_AND;
  para.RequestedUsage.Usage.cUsageIdentifier = 1;
  para.RequestedUsage.Usage.rgpszUsageIdentifier = usages;
  PCCERT_CHAIN_CONTEXT chain = nullptr;
  if (!CertGetCertificateChain(nullptr, cert, nullptr, cert->hCertStore, &para, 0, nullptr,
                               &chain)) {
    c.chain_error = GetLastError();
    return;
  }
  c.chain_checked = true;
  c.chain_errors = chain->TrustStatus.dwErrorStatus;
  // The chain's last element: a root when self-signed; else a CA
  // certificate whose issuer, the root, is missing here. When the chain
  // stops at the server's own certificate, its issuer may be a root or an
  // intermediate: no root is named then.
  if (chain->cChain > 0 && chain->rgpChain[0]->cElement > 0) {
    const CERT_SIMPLE_CHAIN* simple = chain->rgpChain[0];
    const CERT_INFO* last = simple->rgpElement[simple->cElement - 1]->pCertContext->pCertInfo;
    c.root_held = CertCompareCertificateName(X509_ASN_ENCODING,
                                             const_cast<CERT_NAME_BLOB*>(&last->Subject),
                                             const_cast<CERT_NAME_BLOB*>(&last->Issuer)) != FALSE;
    if (c.root_held || simple->cElement > 1)
      c.root = name_text(c.root_held ? last->Subject : last->Issuer);
    std::vector<PCCERT_CONTEXT> certs;
    for (DWORD i = 0; i < simple->cElement; ++i) certs.push_back(simple->rgpElement[i]->pCertContext);
    c.short_signature = find_short_signature(certs);
  }
  // The policy wants the bare name: an IPv6 address without its brackets.
  std::string bare = host;
  if (bare.size() > 2 && bare.front() == '[') bare = bare.substr(1, bare.size() - 2);
  const std::wstring wide(bare.begin(), bare.end());
  c.policy_error = ssl_policy(chain, wide, 0);
  DWORD set_aside = 0;
  for (DWORD error = c.policy_error;;) {
    if (error == 0 || error == static_cast<DWORD>(CERT_E_CN_NO_MATCH)) {
      c.name_checked = true;
      c.name_error = error;
      break;
    }
    const PolicyRow* r = policy_row(error);
    if (!r || !r->set_aside || (set_aside & r->set_aside)) break;
    set_aside |= r->set_aside;
    error = ssl_policy(chain, wide, set_aside);
  }
  CertFreeCertificateChain(chain);
}

}  // namespace

bool ecdsa_signature_bits(const unsigned char* der, size_t size, int& r_bits, int& s_bits) {
  // Certificate: SEQUENCE { tbsCertificate, signatureAlgorithm, signatureValue BIT STRING },
  // the BIT STRING holding SEQUENCE { r INTEGER, s INTEGER }.
  static constexpr unsigned char ECDSA_WITH[] = {0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x04};
  size_t at = 0, start = 0, stop = 0;
  unsigned char tag = 0;
  if (!der_item(der, at, size, tag, start, stop) || tag != 0x30) return false;
  at = start;
  const size_t end = stop;
  if (!der_item(der, at, end, tag, start, stop)) return false;  // tbsCertificate
  at = stop;
  if (!der_item(der, at, end, tag, start, stop) || tag != 0x30) return false;
  if (stop - start < sizeof ECDSA_WITH ||
      std::memcmp(der + start, ECDSA_WITH, sizeof ECDSA_WITH) != 0)
    return false;
  at = stop;
  if (!der_item(der, at, end, tag, start, stop) || tag != 0x03 || stop - start < 1) return false;
  at = start + 1;  // past the count of unused bits
  const size_t bits_end = stop;
  if (!der_item(der, at, bits_end, tag, start, stop) || tag != 0x30) return false;
  at = start;
  const size_t pair_end = stop;
  int* out[] = {&r_bits, &s_bits};
  for (int* bits : out) {
    if (!der_item(der, at, pair_end, tag, start, stop) || tag != 0x02) return false;
    *bits = significant_bits(der + start, stop - start);
    at = stop;
  }
  return true;
}

bool signature_short(int r_bits, int s_bits) { return (r_bits + 7) / 8 != (s_bits + 7) / 8; }

bool names_match(const std::vector<std::string>& names, const std::string& host) {
  std::string bare = host;
  if (bare.size() > 2 && bare.front() == '[') bare = bare.substr(1, bare.size() - 2);
  for (const std::string& name : names) {
    if (same_no_case(name, bare)) return true;
    // "*.example.com" stands for one label, never for none or two.
    const size_t dot = bare.find('.');
    if (name.size() > 2 && name.compare(0, 2, "*.") == 0 && dot != std::string::npos &&
        dot > 0 && same_no_case(name.substr(1), bare.substr(dot)))
      return true;
  }
  return false;
}

std::string names_text(const std::vector<std::string>& names) {
  if (names.empty()) return "(none)";
  std::string text;
  for (const std::string& n : names) text += (text.empty() ? "" : ", ") + n;
  return text;
}

CertificateFaults certificate_faults(const CertificateFinding& c, const std::string& host,
                                     int64_t now) {
  CertificateFaults f;
  if (!c.got) return f;
  const DWORD p = c.policy_error;
  // Under Wine, a short signature is why a signature in the chain fails:
  // that is no fault of the issuer's.
  f.short_signature = c.wine && c.short_signature.found();
  const DWORD untrusted_bits =
      f.short_signature ? UNTRUSTED_CHAIN & ~DWORD{CERT_TRUST_IS_NOT_SIGNATURE_VALID} : UNTRUSTED_CHAIN;
  const bool untrusted = (c.chain_errors & untrusted_bits) != 0 ||
                         p == static_cast<DWORD>(CERT_E_UNTRUSTEDROOT) ||
                         p == static_cast<DWORD>(CERT_E_UNTRUSTEDCA) ||
                         p == static_cast<DWORD>(CERT_E_CHAINING) ||
                         (p == static_cast<DWORD>(TRUST_E_CERT_SIGNATURE) && !f.short_signature);
  // Its own certificate alone, issued by another that names where its
  // issuer lies, and the chain ends short of a root: the intermediate the
  // server should send is missing. Without that name the missing issuer
  // may as well be a private root: an untrusted issuer, then.
  f.chain_sent_short =
      untrusted && c.sent == 1 && !c.self_signed && !c.root_held && c.names_issuer_url;
  f.untrusted_issuer = untrusted && !f.chain_sent_short;
  f.not_yet_valid = c.not_before > now;
  f.expired = c.not_after < now ||
              (!f.not_yet_valid && p == static_cast<DWORD>(CERT_E_EXPIRED));
  // The system's name check when it was reached; our own match of the
  // certificate's names otherwise.
  f.name_mismatch = c.name_checked ? c.name_error == static_cast<DWORD>(CERT_E_CN_NO_MATCH)
                                   : !names_match(c.names, host);
  return f;
}

std::string certificate_refusal(const CertificateFinding& c) {
  if (!c.chain_checked)
    return "this machine could not check it (CertGetCertificateChain: " +
           error_text(c.chain_error) + ")";
  if (c.policy_error != 0)
    return "this machine's SSL policy refused it: " + policy_text(c.policy_error);
  return {};
}

CertificateFinding look_at_certificate(const std::string& url, const std::string& host,
                                       const Proxies& proxies) {
  CertificateFinding c;
  c.url = url;
  c.wine = proxies.wine;
  OwnHandles h;
  const OwnReply r = reply_as_sent(url, L"HEAD", true, h);
  PCCERT_CONTEXT cert = nullptr;
  DWORD size = sizeof(PCCERT_CONTEXT);  // the option gives a pointer
  // Asked even after a failed receive: the handshake, and so the
  // certificate, came before it.
  const bool have = h.request && (!r.failed_step || std::string(r.failed_step) == "receive") &&
                    WinHttpQueryOption(h.request, WINHTTP_OPTION_SERVER_CERT_CONTEXT, &cert,
                                       &size) &&
                    cert;
  if (!have) {
    c.failed_step = r.failed_step ? r.failed_step : "certificate";
    c.error = r.failed_step ? r.error : GetLastError();
    // Refused in the TLS set-up with every certificate check set aside: a
    // look past WinHTTP tells a certificate it cannot verify (a short
    // signature, under Wine) from TLS that could not be agreed.
    if (c.error == ERROR_WINHTTP_SECURE_FAILURE || c.error == ERROR_WINHTTP_SECURE_CHANNEL_ERROR)
      look_by_hand_at(url, proxies, c);
    return c;
  }
  c.got = true;
  const CERT_INFO* info = cert->pCertInfo;
  c.subject = name_text(info->Subject);
  c.issuer = name_text(info->Issuer);
  c.names = certificate_names(cert);
  c.names_issuer_url = names_issuer_url(cert);
  c.not_before = unix_seconds(info->NotBefore);
  c.not_after = unix_seconds(info->NotAfter);
  c.self_signed = CertCompareCertificateName(X509_ASN_ENCODING,
                                             const_cast<CERT_NAME_BLOB*>(&info->Subject),
                                             const_cast<CERT_NAME_BLOB*>(&info->Issuer)) != FALSE;
  for (PCCERT_CONTEXT sent = nullptr;
       (sent = CertEnumCertificatesInStore(cert->hCertStore, sent)) != nullptr;)
    ++c.sent;
  check_chain(cert, host, c);
  CertFreeCertificateContext(cert);
  return c;
}

std::string certificate_check_text(const CertificateFinding& c, const CertificateFaults& f) {
  std::string text = certificate_faults_text(f);
  if (text.empty()) text = certificate_refusal(c);
  return text.empty() ? "trusted, in date, and it names the host" : text;
}

static void show_short_signature(const CertificateFinding& c) {
  const ShortSignature& s = c.short_signature;
  if (!s.found()) return;
  std::printf("  a short ECDSA signature: %s, signed by %s, has an r of %d bits and an s of %d"
              " bits,\n  on a curve of %d bits, one a byte shorter than the other%s\n",
              s.subject.c_str(), s.signer.c_str(), s.r_bits, s.s_bits, s.curve_bits,
              c.wine ? ": Wine refuses such a signature (Windows verifies it)" : "");
}

void show_certificate(const CertificateFinding& c, const std::string& host,
                      const CertificateFaults& faults, int64_t now) {
  if (c.url.empty()) return;
  std::printf("\nThe doctor's own look at the certificate (an exchange of its own that accepts any"
              "\ncertificate, then checks it with this machine's certificate store: it explains,"
              "\nit never answers)\n");
  std::printf("  %s\n", c.url.c_str());
  if (!c.got) {
    std::printf("  no certificate came: the %s step failed: %s\n", c.failed_step,
                error_text(c.error).c_str());
    if (c.looked_by_hand && c.hand_error.empty())
      std::printf("  read by hand off the wire (a TLS 1.2 hello of the doctor's own, no check):\n"
                  "    subject: %s\n    issuer:  %s\n",
                  c.hand_subject.c_str(), c.hand_issuer.c_str());
    else if (c.looked_by_hand)
      std::printf("  the doctor's look by hand off the wire got none either: %s\n",
                  c.hand_error.c_str());
    show_short_signature(c);
    return;
  }
  std::printf("  subject: %s%s\n", c.subject.c_str(), c.self_signed ? " (self-signed)" : "");
  std::printf("  issuer:  %s\n", c.issuer.c_str());
  if (c.sent > 0)
    std::printf("  sent:    %d certificate%s%s\n", c.sent, c.sent == 1 ? "" : "s",
                c.sent == 1 ? " (its own alone, no intermediate)" : " (its own and its chain)");
  if (!c.root.empty())
    std::printf("  root:    %s%s\n", c.root.c_str(),
                c.root_held ? "" : " (its certificate is neither sent nor held here)");
  std::printf("  names:   %s\n", names_text(c.names).c_str());
  std::printf("  valid:   from %s to %s (this machine's clock: %s)\n",
              utc_text(c.not_before).c_str(), utc_text(c.not_after).c_str(),
              utc_text(now).c_str());
  std::printf("  this machine's check for %s: %s\n", host.c_str(),
              certificate_check_text(c, faults).c_str());
  if (!c.chain_checked) return;
  char chain[16];
  std::snprintf(chain, sizeof chain, "0x%08lX", static_cast<unsigned long>(c.chain_errors));
  std::printf("    (the chain's error bits %s; the SSL policy: %s", chain,
              policy_text(c.policy_error).c_str());
  if (c.policy_error != 0 && c.name_checked)
    std::printf("; its name check: %s", policy_text(c.name_error).c_str());
  std::printf(")\n");
  show_short_signature(c);
}

}  // namespace kestrune::probe
