#include "util/shell.h"

#include <curl/curl.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include "util/log.h"

namespace vorel {

const char* shellErrorName(int errNo) {
  static const char* const kNames[] = {"CANT_CREATE_FOLDER", "CANT_UPLOAD", "CANT_DELETE",
                                       "CANT_RENAME", "CANT_NEWVERSION"};
  if (errNo < 0 || errNo >= static_cast<int>(sizeof kNames / sizeof kNames[0])) return nullptr;
  return kNames[errNo];
}

// ---- file-manager refreshes -----------------------------------------------------------------

std::optional<std::string> decodeShellPath(const std::string& escapedPath) {
  if (escapedPath.size() > static_cast<size_t>(INT_MAX)) return std::nullopt;
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return std::nullopt;
  int length = 0;
  char* decoded = curl_easy_unescape(curl.get(), escapedPath.data(),
                                     static_cast<int>(escapedPath.size()), &length);
  if (!decoded) return std::nullopt;
  std::string result(decoded, static_cast<size_t>(length));
  curl_free(decoded);
  return result;
}

void notifyExplorer_1(const std::string& escapedPath, int eventId, int64_t tag) {
  logPrint("notifyExplorer_1:%s, %d, %lld\n", escapedPath.c_str(), eventId,
           static_cast<long long>(tag));
  if (escapedPath.empty()) return;  // "refresh every window": there is no file manager to tell
  // The path is decoded as for the shell notification, which this platform has no receiver for.
  (void)decodeShellPath(escapedPath);
}

void refreshShellItem(const std::string& path, bool isFolder) {
  logPrint("refreshShellItem:%s, %d\n", path.c_str(), isFolder ? 1 : 0);
}

// ---- read-only mark -------------------------------------------------------------------------

bool setReadOnly(const std::string& path, bool readOnly) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    logPrint("setReadOnly %s failed, errno:%d\n", path.c_str(), errno);
    return false;
  }
  mode_t mode = st.st_mode & 07777;
  mode = readOnly ? (mode & ~static_cast<mode_t>(S_IWUSR | S_IWGRP | S_IWOTH)) : (mode | S_IWUSR);
  if (::chmod(path.c_str(), mode) != 0) {
    logPrint("setReadOnly %s failed, errno:%d\n", path.c_str(), errno);
    return false;
  }
  logPrint("文件%s的只读属性设置成功\n", path.c_str());
  return true;
}

// ---- lock test ------------------------------------------------------------------------------

namespace {

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};
using DirPtr = std::unique_ptr<DIR, DirCloser>;

bool allDigits(const char* s) {
  if (!*s) return false;
  for (; *s; ++s) {
    if (*s < '0' || *s > '9') return false;
  }
  return true;
}

// Whether the descriptor `fd` of process `pid` was opened with write access, from the "flags:"
// line (octal) of its /proc fdinfo entry.
bool openedForWriting(const char* pid, const char* fd) {
  const std::string info = std::string("/proc/") + pid + "/fdinfo/" + fd;
  const int f = ::open(info.c_str(), O_RDONLY | O_CLOEXEC);
  if (f < 0) return false;
  char buf[512];
  const ssize_t n = ::read(f, buf, sizeof buf - 1);
  ::close(f);
  if (n <= 0) return false;
  buf[n] = '\0';
  const char* flags = std::strstr(buf, "flags:");
  if (!flags) return false;
  const unsigned long value = std::strtoul(flags + 6, nullptr, 8);
  const unsigned long access = value & O_ACCMODE;
  return access == O_WRONLY || access == O_RDWR;
}

// Whether a process other than this one has the file (dev, ino) open with write access.
bool openForWritingElsewhere(dev_t dev, ino_t ino) {
  DirPtr proc(::opendir("/proc"));
  if (!proc) return false;
  const std::string self = std::to_string(::getpid());
  while (const dirent* p = ::readdir(proc.get())) {
    if (!allDigits(p->d_name) || self == p->d_name) continue;
    DirPtr fds(::opendir((std::string("/proc/") + p->d_name + "/fd").c_str()));
    if (!fds) continue;  // gone, or not ours to look at
    const int fdsFd = ::dirfd(fds.get());
    while (const dirent* f = ::readdir(fds.get())) {
      if (!allDigits(f->d_name)) continue;
      struct stat st;
      // Following the descriptor's link compares the file itself, whatever name it was opened
      // by (hard links, other mount points, a name since removed).
      if (::fstatat(fdsFd, f->d_name, &st, 0) != 0) continue;
      if (st.st_dev != dev || st.st_ino != ino) continue;
      if (openedForWriting(p->d_name, f->d_name)) return true;
    }
  }
  return false;
}

// Whether some process holds a lock that conflicts with writing: a record lock (fcntl, also
// open-file-description locks, which F_GETLK reports too) or a flock lock.
bool hasConflictingLock(int fd) {
  struct flock query;
  std::memset(&query, 0, sizeof query);
  query.l_type = F_WRLCK;
  query.l_whence = SEEK_SET;
  query.l_start = 0;
  query.l_len = 0;  // the whole file
  if (::fcntl(fd, F_GETLK, &query) == 0 && query.l_type != F_UNLCK) return true;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) return errno == EWOULDBLOCK;
  ::flock(fd, LOCK_UN);
  return false;
}

}  // namespace

bool isFileLocked(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return true;
  struct stat st;
  bool locked = ::fstat(fd, &st) != 0;
  if (!locked) locked = hasConflictingLock(fd) || openForWritingElsewhere(st.st_dev, st.st_ino);
  ::close(fd);
  return locked;
}

// ---- error reports --------------------------------------------------------------------------

namespace {

using Sender = std::function<void(const std::string&)>;

// Never destroyed: engine threads may report while the process exits.
std::mutex& senderMutex() {
  static std::mutex* const m = new std::mutex;
  return *m;
}
std::shared_ptr<const Sender>& senderSlot() {
  static auto* const slot = new std::shared_ptr<const Sender>;
  return *slot;
}

}  // namespace

void setErrorSender(Sender sender) {
  auto installed = sender ? std::make_shared<const Sender>(std::move(sender)) : nullptr;
  std::lock_guard<std::mutex> lock(senderMutex());
  senderSlot() = std::move(installed);
}

void reportError(int errNo) {
  logPrint("errNo:%d\n", errNo);
  const char* name = shellErrorName(errNo);
  if (!name) return;
  std::shared_ptr<const Sender> sender;
  {
    std::lock_guard<std::mutex> lock(senderMutex());
    sender = senderSlot();
  }
  if (!sender) return;
  try {
    (*sender)(name);
  } catch (...) {
    // A sender that cannot queue the report (a stopped pool) loses it; the caller goes on.
  }
}

}  // namespace vorel
