#include "util/trust_store.h"

#include <gtest/gtest.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <filesystem>
#include <memory>

namespace vorel {
namespace {

// The system's roots arrive in the store: on Windows from its ROOT store (wine fills it from the
// host's roots), on POSIX from OpenSSL's default bundle when there is one.
TEST(TrustStore, SystemRootsAreLoaded) {
  std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)> store(X509_STORE_new(), X509_STORE_free);
  ASSERT_NE(store, nullptr);
  ASSERT_TRUE(loadSystemRoots(store.get()));
  const int objects = sk_X509_OBJECT_num(X509_STORE_get0_objects(store.get()));
#ifdef _WIN32
  EXPECT_GT(objects, 0);
#else
  std::error_code ec;
  if (std::filesystem::exists(X509_get_default_cert_file(), ec)) {
    EXPECT_GT(objects, 0);
  }
#endif
}

}  // namespace
}  // namespace vorel
