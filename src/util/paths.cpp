#include "util/paths.h"

#include <curl/curl.h>
#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>

#include "util/app_config.h"
#include "util/file_handles.h"
#include "util/log.h"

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

std::string toAnsi(std::u16string_view wide) { return toUtf8(wide); }

std::u16string toLongPath(std::string_view utf8) {
  if (utf8.size() >= 2 && utf8[0] == '\\' && utf8[1] == '\\') return toWide(utf8);
  return u"\\\\?\\" + toWide(utf8);
}

// ---- file test ------------------------------------------------------------------------------

namespace {

// The last component of path, trailing separators ignored.
std::string_view baseName(std::string_view path) {
  while (path.size() > 1 && path.back() == kSep) path.remove_suffix(1);
  const size_t slash = path.rfind(kSep);
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

bool isHiddenName(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  if (name.front() == '.') return true;
  const std::string& marker = appConfig().markerFileName;
  return !marker.empty() && name == marker;
}

int statOnce(const std::string& path, PathStat* out) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    switch (errno) {
      case EACCES:
      case EPERM:
        errno = EACCES;
        break;
      case ENOMEM:
      case ENAMETOOLONG:
        break;
      default:
        errno = ENOENT;
        break;
    }
    return -1;
  }
  PathStat s;
  s.device = 0;
  s.hidden = isHiddenName(baseName(path)) ? 1 : 0;
  s.mode = (S_ISDIR(st.st_mode) ? kModeFolder : kModeFile) | kModeRead;
  if (st.st_mode & S_IWUSR) s.mode |= kModeWrite;
  s.links = 1;
  s.uid = 0;
  s.gid = 0;
  s.rdevice = s.device;
  s.size = static_cast<uint32_t>(static_cast<uint64_t>(st.st_size));
  s.atime = st.st_atim.tv_sec;
  s.mtime = st.st_mtim.tv_sec;
  s.ctime = st.st_ctim.tv_sec;
  *out = s;
  errno = 0;
  return 0;
}

}  // namespace

int statPath(const std::string& path, PathStat* out) {
  if (statOnce(path, out) == 0) return 0;
  if (errno != ENOENT || path.empty() || path.back() != '/') return -1;
  // "file/" fails on POSIX (ENOTDIR, reported as ENOENT); the bare name is tried once more.
  size_t end = path.size();
  while (end > 0 && path[end - 1] == '/') --end;
  if (end < 1 || end > 259) {
    errno = ENOENT;
    return -1;
  }
  return statOnce(path.substr(0, end), out);
}

uint64_t fileSize(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
  return static_cast<uint64_t>(st.st_size);
}

// ---- file calls -----------------------------------------------------------------------------

FILE* openFileUtf8(const std::string& path, const char* mode) {
  // Close-on-exec: a child that the host starts must not inherit the handle (it would hold the
  // file open, and isFileLocked would see it as in use).
  std::string m = mode ? mode : "";
  if (m.find('e') == std::string::npos) m += 'e';
  return std::fopen(path.c_str(), m.c_str());
}

FILE* openRegularFileUtf8(const std::string& path) {
  // O_NONBLOCK only matters for the open itself: a FIFO would wait for a writer, and a
  // regular file ignores the flag.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return nullptr;
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    errno = EINVAL;
    return nullptr;
  }
  FILE* file = ::fdopen(fd, "rb");
  if (file == nullptr) ::close(fd);
  return file;
}

int renameFileUtf8(const std::string& from, const std::string& to) {
  logPrint("RENAME:%s---->%s\n", from.c_str(), to.c_str());
  // Callers rely on a rename never replacing an existing item (they remove the target first
  // when they mean to), as on the platform the engine was first written for.
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return -1;
  // The file system does not know RENAME_NOREPLACE: check, then rename.
  struct stat st;
  if (::lstat(to.c_str(), &st) == 0) {
    errno = EEXIST;
    return -1;
  }
  return std::rename(from.c_str(), to.c_str()) == 0 ? 0 : -1;
}

int removeFileUtf8(const std::string& path) {
  logPrint("REMOVE:%s\n", path.c_str());
  return std::remove(path.c_str()) == 0 ? 0 : -1;
}

int makeFolder(const std::string& path) { return ::mkdir(path.c_str(), 0755) == 0 ? 0 : -1; }

// ---- directory reader -----------------------------------------------------------------------

struct DirReader {
  DirPtr dir;
  DirEntry entry;
};

DirReaderPtr openDir(const std::string& path) {
  if (path.empty()) {
    errno = ENOENT;
    return nullptr;
  }
  DirPtr d(::opendir(path.c_str()));
  if (!d) {
    errno = ENOENT;
    return nullptr;
  }
  DirReaderPtr reader(new DirReader);
  reader->dir = std::move(d);
  return reader;
}

const DirEntry* readDir(DirReader* dir) {
  if (!dir || !dir->dir) return nullptr;
  errno = 0;
  const dirent* e = ::readdir(dir->dir.get());
  if (!e) {
    // The end: the stream is released now, as the search handle was at the end of a search.
    dir->dir.reset();
    return nullptr;
  }
  unsigned char type = e->d_type;
  if (type == DT_UNKNOWN) {
    struct stat st;
    if (::fstatat(::dirfd(dir->dir.get()), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
      if (S_ISDIR(st.st_mode))
        type = DT_DIR;
      else if (S_ISLNK(st.st_mode))
        type = DT_LNK;
      else if (S_ISREG(st.st_mode))
        type = DT_REG;
      else
        type = DT_CHR;
    } else {
      type = DT_REG;
    }
  }
  dir->entry.name = e->d_name;
  switch (type) {
    case DT_DIR:
      dir->entry.kind = EntryKind::kFolder;
      break;
    case DT_LNK:
      dir->entry.kind = EntryKind::kLink;
      break;
    case DT_REG:
      dir->entry.kind = EntryKind::kFile;
      break;
    default:  // character and block devices, FIFOs and sockets: nothing to read as content
      dir->entry.kind = EntryKind::kDevice;
      break;
  }
  return &dir->entry;
}

int closeDir(DirReader* dir) {
  if (!dir) {
    errno = EBADF;
    return -1;
  }
  delete dir;  // its DirPtr closes the stream if the end was not reached
  return 0;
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
