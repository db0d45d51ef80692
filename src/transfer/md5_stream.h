// Md5Stream: an MD5 digest fed piece by piece, for content that passes through a transfer.
// A plain value for one thread.
#pragma once

#include <openssl/evp.h>

#include <cstddef>
#include <memory>
#include <string>

namespace vorel {

class Md5Stream {
 public:
  Md5Stream() { reset(); }
  // Starts again from no data; false when the digest cannot be set up.
  bool reset() {
    ctx_.reset(EVP_MD_CTX_new());
    ok_ = ctx_ && EVP_DigestInit_ex(ctx_.get(), EVP_md5(), nullptr) == 1;
    return ok_;
  }
  void update(const void* data, size_t size) {
    if (ok_ && size > 0) ok_ = EVP_DigestUpdate(ctx_.get(), data, size) == 1;
  }
  // Adds the first `length` bytes of the file at path; false when they cannot be read.
  bool updateFromFile(const std::string& path, long long length);
  // The 32 lowercase hex digits; empty when a step failed. Ends the digest.
  std::string hex();

 private:
  struct Free {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
  };
  std::unique_ptr<EVP_MD_CTX, Free> ctx_;
  bool ok_ = false;
};

}  // namespace vorel
