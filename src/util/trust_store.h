// The system's trusted root certificates for OpenSSL: OpenSSL's default file and folder on
// POSIX (trust_store_posix.cpp); on Windows, where those paths point into the build's own
// prefix, the certificates of the system's "ROOT" store (trust_store_win.cpp). Any thread.
#pragma once

typedef struct x509_store_st X509_STORE;

namespace vorel {

// Adds the system's trusted roots to store. Whether the system's store could be read (a root
// that OpenSSL cannot take is left out).
bool loadSystemRoots(X509_STORE* store);

}  // namespace vorel
