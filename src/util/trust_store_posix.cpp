/*
 * Leaves the store's filling to OpenSSL, but reads the bundle text itself.
 */
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "util/trust_store.h"

namespace vorel {

bool loadSystemRoots(X509_STORE* store) { return X509_STORE_set_default_paths(store) == 1; }

std::string systemRootsPem() {
  // OpenSSL's own default lookup honours this variable too, so both functions follow one override.
  const char* variable = X509_get_default_cert_file_env();
  const char* named = variable != nullptr ? std::getenv(variable) : nullptr;
  std::ifstream in(named != nullptr && *named != '\0' ? named : X509_get_default_cert_file(),
                   std::ios::binary);
  std::ostringstream text;
  // A file that cannot be opened adds nothing, giving the empty result.
  text << in.rdbuf();
  return text.str();
}

}  // namespace vorel
