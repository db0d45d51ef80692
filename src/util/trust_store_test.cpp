#include "util/trust_store.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <filesystem>
#include <memory>
#include <set>
#include <string>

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

// The DER forms of a certificate.
std::string derOf(X509* cert) {
  unsigned char* der = nullptr;
  const int size = i2d_X509(cert, &der);
  std::string out(size > 0 ? reinterpret_cast<const char*>(der) : "", size > 0 ? size : 0);
  OPENSSL_free(der);
  return out;
}

// The roots as text are the roots the store gets, every one of them and no other.
TEST(TrustStore, TheRootsAsTextAreTheSystemsRoots) {
  std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)> store(X509_STORE_new(), X509_STORE_free);
  ASSERT_TRUE(loadSystemRoots(store.get()));
  std::set<std::string> loaded;
  STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(store.get());
  for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i) {
    X509* cert = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objects, i));
    if (cert != nullptr) loaded.insert(derOf(cert));
  }
  const std::string pem = systemRootsPem();
  std::unique_ptr<BIO, decltype(&BIO_free)> in(
      BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  std::set<std::string> fromText;
  while (X509* cert = PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr)) {
    fromText.insert(derOf(cert));
    X509_free(cert);
  }
  size_t missing = 0, extra = 0;
  for (const std::string& der : loaded) missing += fromText.count(der) == 0;
  for (const std::string& der : fromText) extra += loaded.count(der) == 0;
  EXPECT_EQ(missing, 0u) << "of the " << loaded.size() << " roots the store got";
  EXPECT_EQ(extra, 0u) << "of the " << fromText.size() << " roots of the text";
#ifdef _WIN32
  EXPECT_FALSE(fromText.empty());
#endif
}

}  // namespace
}  // namespace vorel
