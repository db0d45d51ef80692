#include "util/paths.h"

#include <curl/curl.h>
#include <openssl/evp.h>

#include <cstring>
#include <memory>
#include <mutex>

#include "util/file_handles.h"

// The platform's own file calls are in paths_posix.cpp and paths_win.cpp; what is the same on
// every platform is here.

namespace vorel {

// ---- encodings ----------------------------------------------------------------------------
// Neither glibc's iconv (it stops at the first bad byte) nor the project's libraries replace
// invalid input, so the two conversions are done here. An ill-formed UTF-8 sequence becomes
// one U+FFFD per maximal subpart (the practice the Unicode standard recommends and Windows'
// CP_UTF8 conversion follows); an unpaired surrogate becomes U+FFFD.

namespace {

constexpr char16_t kReplacement = 0xFFFD;

void appendUtf16(std::u16string& out, uint32_t cp) {
  if (cp < 0x10000) {
    out.push_back(static_cast<char16_t>(cp));
  } else {
    cp -= 0x10000;
    out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
    out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
  }
}

void appendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

}  // namespace

std::u16string toWide(std::string_view utf8) {
  std::u16string out;
  out.reserve(utf8.size());
  const size_t n = utf8.size();
  size_t i = 0;
  while (i < n) {
    const unsigned char c = static_cast<unsigned char>(utf8[i]);
    if (c < 0x80) {
      out.push_back(c);
      ++i;
      continue;
    }
    int need;
    uint32_t cp;
    // The allowed range of the first continuation byte excludes overlong forms, surrogates
    // (ED A0..BF) and code points above U+10FFFF.
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      need = 1;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      need = 2;
      cp = c & 0x0F;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      need = 3;
      cp = c & 0x07;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      out.push_back(kReplacement);
      ++i;
      continue;
    }
    size_t j = i + 1;
    bool complete = true;
    for (int k = 0; k < need; ++k, ++j) {
      const unsigned char b = j < n ? static_cast<unsigned char>(utf8[j]) : 0;
      if (j >= n || b < lo || b > hi) {
        complete = false;
        break;
      }
      cp = (cp << 6) | (b & 0x3F);
      lo = 0x80;
      hi = 0xBF;
    }
    if (complete) {
      appendUtf16(out, cp);
    } else {
      out.push_back(kReplacement);  // the valid prefix read so far is one maximal subpart
    }
    i = j;
  }
  return out;
}

std::string toUtf8(std::u16string_view wide) {
  std::string out;
  out.reserve(wide.size());
  const size_t n = wide.size();
  for (size_t i = 0; i < n; ++i) {
    const uint32_t u = wide[i];
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < n && wide[i + 1] >= 0xDC00 && wide[i + 1] <= 0xDFFF) {
      appendUtf8(out, 0x10000 + ((u - 0xD800) << 10) + (wide[i + 1] - 0xDC00));
      ++i;
    } else if (u >= 0xD800 && u <= 0xDFFF) {
      appendUtf8(out, kReplacement);
    } else {
      appendUtf8(out, u);
    }
  }
  return out;
}

std::u16string toLongPath(std::string_view utf8) {
  if (utf8.size() >= 2 && utf8[0] == '\\' && utf8[1] == '\\') return toWide(utf8);
  return u"\\\\?\\" + toWide(utf8);
}

// ---- path strings ---------------------------------------------------------------------------

std::string parentOf(const std::string& path) {
  const size_t pos = path.rfind(kSep);
  return pos == std::string::npos ? path : path.substr(0, pos);
}

std::string parentOfSlash(const std::string& path) {
  const size_t pos = path.rfind('/');
  return pos == std::string::npos ? path : path.substr(0, pos);
}

std::string joinPath(const std::string& a, const std::string& b) { return a + kSep + b; }

std::string toBackslashes(const std::string& path) {
  std::string out = path;
  for (char& c : out) {
    if (c == '/') c = kSep;
  }
  return out;
}

std::string toSlashes(const std::string& path) {
  std::string out = path;
  for (char& c : out) {
    if (c == kSep) c = '/';
  }
  return out;
}

bool isBelow(std::string_view path, std::string_view folder) {
  if (path.size() <= folder.size() + 1 || path[folder.size()] != '/') return false;
  for (size_t i = 0; i < folder.size(); ++i) {
    char a = path[i], b = folder[i];
    if (kPathsIgnoreCase) {
      if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
      if (b >= 'A' && b <= 'Z') b = static_cast<char>(b - 'A' + 'a');
    }
    if (a != b) return false;
  }
  return true;
}

// ---- digest ---------------------------------------------------------------------------------

namespace {

struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// The read size of fileDigest. The file is never held in memory beyond this buffer and the
// stream's own one.
constexpr size_t kDigestChunk = 1024;

}  // namespace

void fileDigest(const std::string& path, char out[33]) {
  std::memset(out, 0, 33);
  // Only regular files have a content to digest: a folder, a device or a FIFO gives none.
  FilePtr file(openRegularFileUtf8(path));
  if (!file) return;
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr) != 1) return;
  unsigned char buf[kDigestChunk];
  size_t got;
  while ((got = std::fread(buf, 1, sizeof buf, file.get())) > 0) {
    if (EVP_DigestUpdate(ctx.get(), buf, got) != 1) return;
  }
  // A read error must not pass for the digest of a shorter file.
  if (std::ferror(file.get())) return;
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx.get(), md, &len) != 1 || len != 16) return;
  static const char kHex[] = "0123456789abcdef";
  for (size_t i = 0; i < len; ++i) {
    out[2 * i] = kHex[md[i] >> 4];
    out[2 * i + 1] = kHex[md[i] & 0xF];
  }
  out[32] = '\0';
}

// ---- transfers ------------------------------------------------------------------------------

namespace {

// One mutex per kind of shared data. Allocated once and never freed: transfer threads may still
// use the share while the process exits.
std::mutex* shareLocks() {
  static std::mutex* const locks = new std::mutex[CURL_LOCK_DATA_LAST];
  return locks;
}

void lockShare(CURL*, curl_lock_data data, curl_lock_access, void*) {
  if (data >= 0 && data < CURL_LOCK_DATA_LAST) shareLocks()[data].lock();
}

void unlockShare(CURL*, curl_lock_data data, void*) {
  if (data >= 0 && data < CURL_LOCK_DATA_LAST) shareLocks()[data].unlock();
}

CURLSH* transferShare() {
  // The function-local static gives the once-per-process creation under a lock.
  static CURLSH* const share = [] {
    shareLocks();
    CURLSH* s = curl_share_init();
    if (s) {
      curl_share_setopt(s, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
      curl_share_setopt(s, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE);
      curl_share_setopt(s, CURLSHOPT_LOCKFUNC, lockShare);
      curl_share_setopt(s, CURLSHOPT_UNLOCKFUNC, unlockShare);
    }
    return s;
  }();
  return share;
}

}  // namespace

void shareTransferCache(CURL* handle) {
  if (!handle) return;
  if (CURLSH* share = transferShare()) curl_easy_setopt(handle, CURLOPT_SHARE, share);
  curl_easy_setopt(handle, CURLOPT_DNS_CACHE_TIMEOUT, 300L);
}

}  // namespace vorel
