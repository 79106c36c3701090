#include "probe/doctor/certificate.h"

#include <wincrypt.h>
#include <winhttp.h>

#include <cstdio>
#include <cstring>

#include "probe/common/windows_errors.h"
#include "probe/doctor/own_exchange.h"
#include "probe/doctor/text.h"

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
  const bool untrusted = (c.chain_errors & UNTRUSTED_CHAIN) != 0 ||
                         p == static_cast<DWORD>(CERT_E_UNTRUSTEDROOT) ||
                         p == static_cast<DWORD>(CERT_E_UNTRUSTEDCA) ||
                         p == static_cast<DWORD>(CERT_E_CHAINING) ||
                         p == static_cast<DWORD>(TRUST_E_CERT_SIGNATURE);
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

CertificateFinding look_at_certificate(const std::string& url, const std::string& host) {
  CertificateFinding c;
  c.url = url;
  OwnHandles h;
  const OwnReply r = own_exchange(url, L"HEAD", true, h);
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

void show_certificate(const CertificateFinding& c, const std::string& host, int64_t now) {
  if (c.url.empty()) return;
  std::printf("\nThe doctor's own look at the certificate (an exchange of its own that accepts any"
              "\ncertificate, then checks it with this machine's certificate store: it explains,"
              "\nit never answers)\n");
  std::printf("  %s\n", c.url.c_str());
  if (!c.got) {
    std::printf("  no certificate came: the %s step failed: %s\n", c.failed_step,
                error_text(c.error).c_str());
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
  const CertificateFaults f = certificate_faults(c, host, now);
  std::string verdict;
  const auto add = [&](bool fault, const char* text) {
    if (fault) verdict += (verdict.empty() ? "" : "; ") + std::string(text);
  };
  add(f.chain_sent_short, "the server sends only its own certificate, no chain to a root");
  add(f.untrusted_issuer, "its issuer is not trusted here");
  add(f.expired, "expired");
  add(f.not_yet_valid, "not yet valid");
  add(f.name_mismatch, "it does not name the host");
  if (verdict.empty()) verdict = certificate_refusal(c);
  std::printf("  this machine's check for %s: %s\n", host.c_str(),
              verdict.empty() ? "trusted, in date, and it names the host" : verdict.c_str());
  if (!c.chain_checked) return;
  char chain[16];
  std::snprintf(chain, sizeof chain, "0x%08lX", static_cast<unsigned long>(c.chain_errors));
  std::printf("    (the chain's error bits %s; the SSL policy: %s", chain,
              policy_text(c.policy_error).c_str());
  if (c.policy_error != 0 && c.name_checked)
    std::printf("; its name check: %s", policy_text(c.name_error).c_str());
  std::printf(")\n");
}

}  // namespace kestrune::probe
