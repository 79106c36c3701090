// Puts a CA certificate into the current user's "Root" store, or takes it out
// again, so that WinHTTP in this Wine prefix (or on this Windows account)
// trusts the certificates it signed:
//
//   trust_test_ca add FILE      FILE: the certificate, DER or PEM
//   trust_test_ca remove FILE
//
// Prints "added", "removed" or "absent" (remove of a certificate not in the
// store). Exit status 0 on success, 1 when a Windows call fails (the line
// names it and its error), 2 for bad arguments or an unreadable file.
// Windows asks the user to confirm an added root; Wine does not.
#include <windows.h>
#include <wincrypt.h>

#include <cstdio>
#include <cstring>
#include <vector>

namespace {

constexpr DWORD ENCODING = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;

bool read_file(const char* path, std::vector<BYTE>& out) {
  FILE* f = std::fopen(path, "rb");
  if (!f) return false;
  BYTE chunk[4096];
  size_t n;
  while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0)
    out.insert(out.end(), chunk, chunk + n);
  std::fclose(f);
  return !out.empty();
}

// PEM text to DER; DER passes through.
bool to_der(std::vector<BYTE>& data) {
  static const char BEGIN[] = "-----BEGIN";
  if (data.size() < sizeof BEGIN - 1 || std::memcmp(data.data(), BEGIN, sizeof BEGIN - 1) != 0)
    return true;
  data.push_back(0);
  const char* text = reinterpret_cast<const char*>(data.data());
  DWORD size = 0;
  if (!CryptStringToBinaryA(text, 0, CRYPT_STRING_BASE64HEADER, nullptr, &size, nullptr,
                            nullptr))
    return false;
  std::vector<BYTE> der(size);
  if (!CryptStringToBinaryA(text, 0, CRYPT_STRING_BASE64HEADER, der.data(), &size, nullptr,
                            nullptr))
    return false;
  der.resize(size);
  data.swap(der);
  return true;
}

// The store's copy of exactly this certificate, found by its SHA-1 hash:
// CERT_FIND_EXISTING matches issuer and serial number only, and so can take
// out another run's CA of the same name.
PCCERT_CONTEXT find_same(HCERTSTORE store, PCCERT_CONTEXT wanted) {
  BYTE hash[20];
  DWORD size = sizeof hash;
  if (!CertGetCertificateContextProperty(wanted, CERT_SHA1_HASH_PROP_ID, hash, &size))
    return nullptr;
  CRYPT_HASH_BLOB blob{size, hash};
  return CertFindCertificateInStore(store, ENCODING, 0, CERT_FIND_SHA1_HASH, &blob, nullptr);
}

int failed(const char* what) {
  std::printf("%s failed: error %lu\n", what, GetLastError());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  const bool add = argc == 3 && std::strcmp(argv[1], "add") == 0;
  if (argc != 3 || (!add && std::strcmp(argv[1], "remove") != 0)) {
    std::printf("usage: trust_test_ca add|remove CERTIFICATE-FILE\n");
    return 2;
  }
  std::vector<BYTE> der;
  if (!read_file(argv[2], der) || !to_der(der)) {
    std::printf("cannot read a certificate from %s\n", argv[2]);
    return 2;
  }
  HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0,
                                   CERT_SYSTEM_STORE_CURRENT_USER, L"Root");
  if (!store) return failed("CertOpenStore");
  int status = 0;
  if (add) {
    if (CertAddEncodedCertificateToStore(store, ENCODING, der.data(),
                                         static_cast<DWORD>(der.size()),
                                         CERT_STORE_ADD_REPLACE_EXISTING, nullptr))
      std::printf("added\n");
    else
      status = failed("CertAddEncodedCertificateToStore");
  } else {
    PCCERT_CONTEXT wanted = CertCreateCertificateContext(ENCODING, der.data(),
                                                         static_cast<DWORD>(der.size()));
    if (!wanted) {
      status = failed("CertCreateCertificateContext");
    } else {
      PCCERT_CONTEXT found = find_same(store, wanted);
      if (!found)
        std::printf("absent\n");
      else if (CertDeleteCertificateFromStore(found))  // frees found, even on failure
        std::printf("removed\n");
      else
        status = failed("CertDeleteCertificateFromStore");
      CertFreeCertificateContext(wanted);
    }
  }
  // Wine writes a deletion to the registry only when the store is committed.
  if (status == 0 && !CertControlStore(store, 0, CERT_STORE_CTRL_COMMIT, nullptr))
    status = failed("CertControlStore");
  CertCloseStore(store, 0);
  return status;
}
