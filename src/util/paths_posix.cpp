// The file calls on POSIX: the UTF-8 path goes to the C library and the kernel unchanged.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "util/app_config.h"
#include "util/file_handles.h"
#include "util/log.h"
#include "util/paths.h"

namespace vorel {

// The narrow form of a path is UTF-8 here.
std::string toAnsi(std::u16string_view wide) { return toUtf8(wide); }

std::string toNarrowPath(const std::string& utf8) { return utf8; }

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
  s.mtimeNs = static_cast<int32_t>(st.st_mtim.tv_nsec);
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

int64_t streamSize(FILE* stream) {
  struct stat st;
  if (stream == nullptr || ::fstat(::fileno(stream), &st) != 0) return -1;
  return static_cast<int64_t>(st.st_size);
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

int exchangeFilesUtf8(const std::string& a, const std::string& b) {
  logPrint("RENAME:%s<--->%s\n", a.c_str(), b.c_str());
  return ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0 ? 0 : -1;
}

int replaceFileUtf8(const std::string& from, const std::string& to) {
  logPrint("RENAME:%s---->%s\n", from.c_str(), to.c_str());
  return std::rename(from.c_str(), to.c_str()) == 0 ? 0 : -1;
}

int removeFileUtf8(const std::string& path) {
  logPrint("REMOVE:%s\n", path.c_str());
  return std::remove(path.c_str()) == 0 ? 0 : -1;
}

int makeFolder(const std::string& path) { return ::mkdir(path.c_str(), 0755) == 0 ? 0 : -1; }

int removeFolder(const std::string& path) { return ::rmdir(path.c_str()) == 0 ? 0 : -1; }

int itemStat(const std::string& path, ItemStat* out, bool followLink) {
  struct stat st;
  if ((followLink ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) != 0) return -1;
  ItemStat s;
  if (S_ISLNK(st.st_mode)) {
    s.kind = EntryKind::kLink;
  } else if (S_ISDIR(st.st_mode)) {
    s.kind = EntryKind::kFolder;
  } else if (S_ISREG(st.st_mode)) {
    s.kind = EntryKind::kFile;
  } else {
    s.kind = EntryKind::kDevice;
  }
  s.size = s.kind == EntryKind::kFolder ? 0 : static_cast<uint64_t>(st.st_size);
  s.mtime = st.st_mtim.tv_sec;
  s.mtimeNs = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  s.hidden = isHiddenName(baseName(path));
  *out = s;
  return 0;
}

int truncateStream(FILE* file) {
  if (std::fflush(file) != 0) return -1;
  return ::ftruncate(::fileno(file), 0);
}

int keepToOwner(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || (st.st_mode & 077) == 0) return 0;
  return ::chmod(path.c_str(), st.st_mode & 0700) == 0 ? 1 : -1;
}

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

}  // namespace vorel
