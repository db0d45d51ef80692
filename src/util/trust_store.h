// The system's trusted root certificates, for OpenSSL and as PEM text: OpenSSL's default file
// and folder on POSIX (trust_store_posix.cpp); on Windows, where those paths point into the
// build's own prefix, the certificates of the system's "ROOT" store (trust_store_win.cpp).
// Any thread.
#pragma once

#include <string>

typedef struct x509_store_st X509_STORE;

namespace vorel {

// Adds the system's trusted roots to store. Whether the system's store could be read (a root
// that OpenSSL cannot take is left out).
bool loadSystemRoots(X509_STORE* store);

// The system's trusted roots as PEM text, one certificate after the other, for a library that
// takes a bundle in place of the system's store (libcurl with a CA file of its own on Windows,
// where that file is all it trusts): OpenSSL's default file on POSIX, the "ROOT" store's
// certificates on Windows. Empty when there are none or the store cannot be read.
std::string systemRootsPem();

}  // namespace vorel
