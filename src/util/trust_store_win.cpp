// clang-format off
#include <windows.h>
#include <wincrypt.h>
// clang-format on
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <cstring>
#include <string>

#include "util/log.h"
#include "util/trust_store.h"

namespace vorel {

bool loadSystemRoots(X509_STORE* store) {
  HCERTSTORE system = CertOpenSystemStoreW(0, L"ROOT");
  if (system == nullptr) {
    logPrint("the ROOT certificate store cannot be opened, error:%lu\n", GetLastError());
    return false;
  }
  const CERT_CONTEXT* cert = nullptr;
  while ((cert = CertEnumCertificatesInStore(system, cert)) != nullptr) {
    const unsigned char* der = cert->pbCertEncoded;
    X509* x509 = d2i_X509(nullptr, &der, static_cast<long>(cert->cbCertEncoded));
    if (x509 == nullptr) continue;           // a form OpenSSL does not read
    (void)X509_STORE_add_cert(store, x509);  // a duplicate is no failure
    X509_free(x509);
  }
  CertCloseStore(system, 0);
  return true;
}

std::string systemRootsPem() {
  HCERTSTORE system = CertOpenSystemStoreW(0, L"ROOT");
  if (system == nullptr) {
    logPrint("the ROOT certificate store cannot be opened, error:%lu\n", GetLastError());
    return "";
  }
  std::string pem;
  const CERT_CONTEXT* cert = nullptr;
  while ((cert = CertEnumCertificatesInStore(system, cert)) != nullptr) {
    DWORD size = 0;
    if (!CryptBinaryToStringA(cert->pbCertEncoded, cert->cbCertEncoded, CRYPT_STRING_BASE64HEADER,
                              nullptr, &size)) {
      continue;
    }
    std::string one(size, '\0');
    if (!CryptBinaryToStringA(cert->pbCertEncoded, cert->cbCertEncoded, CRYPT_STRING_BASE64HEADER,
                              one.data(), &size)) {
      continue;
    }
    // Up to the closing NUL: the size given back may count more (wine's does for some sizes).
    one.resize(std::strlen(one.c_str()));
    pem += one;
  }
  CertCloseStore(system, 0);
  return pem;
}

}  // namespace vorel
