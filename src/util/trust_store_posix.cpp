/*
 * Registers OpenSSL's default lookup locations; true doesn't prove any root was found.
 */
#include <openssl/x509_vfy.h>

#include "util/trust_store.h"

namespace vorel {

bool loadSystemRoots(X509_STORE* store) { return X509_STORE_set_default_paths(store) == 1; }

}  // namespace vorel
