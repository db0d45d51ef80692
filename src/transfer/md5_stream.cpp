/*
 * Adds the leading bytes of a file to a running MD5 and turns the finished digest into hex text.
 * hex returns text only while ok_ is set and clears it in every case, so calling it again straight
 * away gives an empty string.
 */
#include "transfer/md5_stream.h"

#include <cstdio>
#include <vector>

#include "util/file_handles.h"
#include "util/paths.h"

namespace vorel {

bool Md5Stream::updateFromFile(const std::string& path, long long length) {
  FilePtr f(openRegularFileUtf8(path));
  if (!f) return false;
  std::vector<unsigned char> buf(1 << 20);
  long long left = length;
  while (left > 0) {
    const size_t want =
        left < static_cast<long long>(buf.size()) ? static_cast<size_t>(left) : buf.size();
    const size_t got = std::fread(buf.data(), 1, want, f.get());
    // A file shorter than length leaves left above 0, which makes the result false.
    if (got == 0) break;
    update(buf.data(), got);
    left -= static_cast<long long>(got);
  }
  return left == 0 && ok_;
}

std::string Md5Stream::hex() {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!ok_ || EVP_DigestFinal_ex(ctx_.get(), md, &len) != 1 || len != 16) {
    ok_ = false;
    return {};
  }
  ok_ = false;
  static const char* const kHex = "0123456789abcdef";
  std::string out(32, '0');
  for (size_t i = 0; i < 16; ++i) {
    // High half first: the byte 0xa7 becomes "a7".
    out[2 * i] = kHex[md[i] >> 4];
    out[2 * i + 1] = kHex[md[i] & 15];
  }
  return out;
}

}  // namespace vorel
