// clang-format off
#include <windows.h>
#include <wincrypt.h>
// clang-format on
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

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

}  // namespace vorel
