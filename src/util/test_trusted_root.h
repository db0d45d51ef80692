// Test support: a CA certificate (a PEM file) among the system's trusted roots while the object
// lives. On Windows in the local machine's "ROOT" store, which a process with the
// administrator's rights changes without asking anyone; elsewhere it is not made (the system's
// bundle is a file of the distribution), nor under wine, whose "ROOT" store does not show what
// is added: added() tells. Header-only, test-only; one object per test.
#pragma once

#ifdef _WIN32
// clang-format off
#include <windows.h>
#include <wincrypt.h>
// clang-format on

#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>
#endif

#include <string>

namespace vorel::testutil {

class TrustedRootForTest {
 public:
  explicit TrustedRootForTest(const std::string& pemFile) {
#ifdef _WIN32
    std::ifstream in(std::filesystem::path(std::u8string(pemFile.begin(), pemFile.end())),
                     std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    const std::string pem = text.str();
    DWORD size = 0;
    if (!CryptStringToBinaryA(pem.c_str(), static_cast<DWORD>(pem.size()),
                              CRYPT_STRING_BASE64HEADER, nullptr, &size, nullptr, nullptr)) {
      return;
    }
    std::vector<BYTE> der(size);
    if (!CryptStringToBinaryA(pem.c_str(), static_cast<DWORD>(pem.size()),
                              CRYPT_STRING_BASE64HEADER, der.data(), &size, nullptr, nullptr)) {
      return;
    }
    store_ =
        CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE, L"ROOT");
    if (store_ == nullptr) return;
    if (!CertAddEncodedCertificateToStore(store_, X509_ASN_ENCODING, der.data(), size,
                                          CERT_STORE_ADD_NEW, &added_)) {
      added_ = nullptr;
      return;
    }
    // Shown among the roots a program reads (the current user's "ROOT", which on Windows holds
    // the machine's too; wine's is made from the host's bundle and never shows it).
    HCERTSTORE roots = CertOpenSystemStoreW(0, L"ROOT");
    if (roots != nullptr) {
      const CERT_CONTEXT* found = CertFindCertificateInStore(roots, X509_ASN_ENCODING, 0,
                                                             CERT_FIND_EXISTING, added_, nullptr);
      shown_ = found != nullptr;
      if (found) CertFreeCertificateContext(found);
      CertCloseStore(roots, 0);
    }
#else
    (void)pemFile;
#endif
  }
  ~TrustedRootForTest() {
#ifdef _WIN32
    if (added_ != nullptr) (void)CertDeleteCertificateFromStore(added_);  // frees it as well
    if (store_ != nullptr) CertCloseStore(store_, 0);
#endif
  }
  TrustedRootForTest(const TrustedRootForTest&) = delete;
  TrustedRootForTest& operator=(const TrustedRootForTest&) = delete;

  // Whether the certificate is among the roots the system's "ROOT" store shows.
  bool added() const {
#ifdef _WIN32
    return shown_;
#else
    return false;
#endif
  }

#ifdef _WIN32

 private:
  HCERTSTORE store_ = nullptr;
  const CERT_CONTEXT* added_ = nullptr;
  bool shown_ = false;
#endif
};

}  // namespace vorel::testutil
