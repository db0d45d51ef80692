#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string_view>
#include <utility>

#include "util/file_handles.h"
#include "util/shell.h"
#include "util/shell_lock.h"

namespace vorel {
namespace {

// Older C library headers lack the flag; the kernel has answered it since 5.8.
#ifdef STATX_MNT_ID
constexpr unsigned kStatxMountId = STATX_MNT_ID;
#else
constexpr unsigned kStatxMountId = 0x1000U;
#endif

struct FdCloser {
  int fd = -1;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

bool allDigits(const char* s) {
  if (!*s) return false;
  for (; *s; ++s) {
    if (*s < '0' || *s > '9') return false;
  }
  return true;
}

// Reads what the descriptor has, at most `limit` bytes; false when nothing could be read.
bool readAll(int fd, std::string* out, size_t limit) {
  out->clear();
  char buf[4096];
  while (out->size() < limit) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out->append(buf, static_cast<size_t>(n));
  }
  return !out->empty();
}

bool readProcFile(int dirFd, const char* name, std::string* out, size_t limit) {
  FdCloser f{::openat(dirFd, name, O_RDONLY | O_CLOEXEC)};
  return f.fd >= 0 && readAll(f.fd, out, limit);
}

// The value after "<key>:" at the start of a line of a /proc text, in the given base.
std::optional<uint64_t> field(std::string_view text, std::string_view key, int base) {
  size_t at = 0;
  while (at < text.size()) {
    const size_t end = std::min(text.find('\n', at), text.size());
    const std::string_view line = text.substr(at, end - at);
    if (line.size() > key.size() && line.substr(0, key.size()) == key && line[key.size()] == ':') {
      const std::string value(line.substr(key.size() + 1));
      char* stop = nullptr;
      const unsigned long long v = std::strtoull(value.c_str(), &stop, base);
      if (stop == value.c_str()) return std::nullopt;
      return v;
    }
    at = end + 1;
  }
  return std::nullopt;
}

struct Device {
  uint32_t major = 0;
  uint32_t minor = 0;
  bool operator==(const Device&) const = default;
};

// Mount id to the device of its file system, from mountinfo lines
// "<id> <parent id> <major>:<minor> <root> <mount point> ...".
std::map<uint64_t, Device> mountDevices(const std::string& mountInfo) {
  std::map<uint64_t, Device> devices;
  const char* p = mountInfo.c_str();
  while (*p) {
    unsigned long long id = 0, parent = 0;
    unsigned major = 0, minor = 0;
    if (std::sscanf(p, "%llu %llu %u:%u", &id, &parent, &major, &minor) == 4) {
      devices[id] = Device{major, minor};
    }
    const char* eol = std::strchr(p, '\n');
    if (!eol) break;
    p = eol + 1;
  }
  return devices;
}

// The mount id of path from the fdinfo of an O_PATH descriptor, for kernels whose statx does
// not report it. An O_PATH descriptor holds no locks, so closing it drops none.
std::optional<uint64_t> mountIdByPath(const std::string& path) {
  FdCloser f{::open(path.c_str(), O_PATH | O_CLOEXEC)};
  if (f.fd < 0) return std::nullopt;
  std::string info;
  const std::string name = "/proc/self/fdinfo/" + std::to_string(f.fd);
  FdCloser infoFd{::open(name.c_str(), O_RDONLY | O_CLOEXEC)};
  if (infoFd.fd < 0 || !readAll(infoFd.fd, &info, 4096)) return std::nullopt;
  return field(info, "mnt_id", 10);
}

// Whether /proc/locks holds a lock on the file (the device of its file system, its inode)
// that a process other than `own` took. Lines: "<n>: POSIX  ADVISORY  WRITE <pid>
// <major>:<minor>:<inode> <start> <end>", the device in hex; "<n>: -> ..." lines are waiters,
// not holders. Leases are not locks: an open for writing breaks them.
bool lockedElsewhere(const std::string& locks, Device dev, uint64_t ino, pid_t own) {
  const char* p = locks.c_str();
  while (*p) {
    char kind[16] = "", mode[16] = "", access[16] = "";
    long pid = 0;
    unsigned major = 0, minor = 0;
    unsigned long long inode = 0;
    if (std::sscanf(p, "%*d: %15s %15s %15s %ld %x:%x:%llu", kind, mode, access, &pid, &major,
                    &minor, &inode) == 7 &&
        (std::strcmp(kind, "POSIX") == 0 || std::strcmp(kind, "FLOCK") == 0 ||
         std::strcmp(kind, "OFDLCK") == 0) &&
        pid != own && Device{major, minor} == dev && inode == ino) {
      return true;
    }
    const char* eol = std::strchr(p, '\n');
    if (!eol) break;
    p = eol + 1;
  }
  return false;
}

// Whether another process holds an fcntl lock (a record or an open-file-description lock)
// that conflicts with writing. F_GETLK only asks; it changes no lock.
bool recordLockElsewhere(int fd) {
  struct flock query;
  std::memset(&query, 0, sizeof query);
  query.l_type = F_WRLCK;
  query.l_whence = SEEK_SET;
  query.l_start = 0;
  query.l_len = 0;  // the whole file
  return ::fcntl(fd, F_GETLK, &query) == 0 && query.l_type != F_UNLCK;
}

}  // namespace

// ---- the /proc table --------------------------------------------------------------------------

pid_t ProcDescriptorTable::ownPid() { return ::getpid(); }

std::string ProcDescriptorTable::mountInfo() {
  std::string text;
  (void)readProcFile(AT_FDCWD, "/proc/self/mountinfo", &text, 16u << 20);
  return text;
}

std::optional<std::string> ProcDescriptorTable::lockTable() {
  FdCloser f{::open("/proc/locks", O_RDONLY | O_CLOEXEC)};
  if (f.fd < 0) return std::nullopt;
  std::string text;
  (void)readAll(f.fd, &text, 64u << 20);  // empty: no locks at all
  return text;
}

void ProcDescriptorTable::forEachDescriptor(
    const std::function<bool(const DescriptorRef&)>& visit) {
  DirPtr proc(::opendir("/proc"));
  if (!proc) return;
  bool more = true;
  while (more) {
    const dirent* p = ::readdir(proc.get());
    if (!p) break;
    if (!allDigits(p->d_name)) continue;
    const std::string base = std::string("/proc/") + p->d_name;
    DirPtr fds(::opendir((base + "/fd").c_str()));
    if (!fds) continue;  // gone, or not ours to look at
    fdDir_ = ::dirfd(fds.get());
    pid_ = static_cast<pid_t>(std::atol(p->d_name));
    const pid_t pid = pid_;
    while (const dirent* f = ::readdir(fds.get())) {
      if (!allDigits(f->d_name)) continue;
      if (!visit(DescriptorRef{pid, std::atoi(f->d_name)})) {
        more = false;
        break;
      }
    }
    if (fdInfoDir_ >= 0) ::close(fdInfoDir_);
    fdDir_ = fdInfoDir_ = -1;
  }
}

bool ProcDescriptorTable::linkText(const DescriptorRef& d, std::string* text) {
  char buf[PATH_MAX];
  const ssize_t n = ::readlinkat(fdDir_, std::to_string(d.fd).c_str(), buf, sizeof buf);
  if (n <= 0) return false;
  text->assign(buf, static_cast<size_t>(n));
  return true;
}

bool ProcDescriptorTable::fdInfo(const DescriptorRef& d, std::string* text) {
  // Most processes have no descriptor with a path: their fdinfo folder is opened on demand.
  if (fdInfoDir_ < 0) {
    const std::string dir = "/proc/" + std::to_string(pid_) + "/fdinfo";
    fdInfoDir_ = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fdInfoDir_ < 0) return false;
  }
  // The fields wanted come first, in the first read; the lock lines after them do not matter.
  FdCloser f{::openat(fdInfoDir_, std::to_string(d.fd).c_str(), O_RDONLY | O_CLOEXEC)};
  if (f.fd < 0) return false;
  char buf[1024];
  const ssize_t n = ::read(f.fd, buf, sizeof buf);
  if (n <= 0) return false;
  text->assign(buf, static_cast<size_t>(n));
  return true;
}

bool ProcDescriptorTable::identity(const DescriptorRef& d, FileIdentity* id) {
  struct statx st;
  // Following the descriptor's link compares the file itself, whatever name it was opened by
  // (hard links, other mount points, a name since removed).
  if (::statx(fdDir_, std::to_string(d.fd).c_str(), AT_STATX_DONT_SYNC, STATX_INO, &st) != 0) {
    return false;
  }
  *id = FileIdentity{st.stx_dev_major, st.stx_dev_minor, st.stx_ino};
  return true;
}

// ---- the test ---------------------------------------------------------------------------------

bool isFileLockedIn(const std::string& path, DescriptorTable& table) {
  struct statx target;
  if (::statx(AT_FDCWD, path.c_str(), AT_STATX_SYNC_AS_STAT, STATX_TYPE | STATX_INO | kStatxMountId,
              &target) != 0) {
    return true;  // a missing file counts as locked
  }
  if (S_ISDIR(target.stx_mode)) return true;  // a folder cannot be opened for writing
  const FileIdentity wanted{target.stx_dev_major, target.stx_dev_minor, target.stx_ino};
  const std::optional<uint64_t> mount = (target.stx_mask & kStatxMountId)
                                            ? std::optional<uint64_t>(target.stx_mnt_id)
                                            : mountIdByPath(path);

  // The file may be open through any mount of its file system (bind mounts): the candidates
  // are the descriptors on one of those. /proc/locks names the file system's device, which
  // is the one mountinfo shows (it may differ from what stat reports, as on btrfs).
  const std::map<uint64_t, Device> devices = mountDevices(table.mountInfo());
  Device fsDevice{wanted.devMajor, wanted.devMinor};
  std::set<uint64_t> sameFs;
  if (mount) {
    sameFs.insert(*mount);
    if (const auto it = devices.find(*mount); it != devices.end()) {
      fsDevice = it->second;
      for (const auto& [id, dev] : devices) {
        if (dev == fsDevice) sameFs.insert(id);
      }
    }
  }

  const pid_t own = table.ownPid();
  bool heldHere = false;
  bool writtenElsewhere = false;
  std::string link, info;
  table.forEachDescriptor([&](const DescriptorRef& d) {
    // Sockets, pipes and anonymous inodes have no path.
    if (!table.linkText(d, &link) || link.empty() || link[0] != '/') return true;
    if (!table.fdInfo(d, &info)) return true;
    const std::optional<uint64_t> mountId = field(info, "mnt_id", 10);
    if (mount && (!mountId || sameFs.count(*mountId) == 0)) return true;
    if (const std::optional<uint64_t> ino = field(info, "ino", 10); ino && *ino != wanted.ino) {
      return true;
    }
    FileIdentity id;
    if (!table.identity(d, &id) || !(id == wanted)) return true;
    if (d.pid == own) {
      heldHere = true;
      return true;
    }
    const uint64_t access = field(info, "flags", 8).value_or(0) & O_ACCMODE;
    if (access == O_WRONLY || access == O_RDWR) {
      writtenElsewhere = true;
      return false;
    }
    return true;
  });
  if (writtenElsewhere) return true;

  FdCloser probe;
  if (heldHere) {
    // Opening and closing the file here would drop this process's own fcntl locks on it (the
    // databases' locks): the access check stands in for the open.
    if (::faccessat(AT_FDCWD, path.c_str(), R_OK | W_OK, AT_EACCESS) != 0) return true;
  } else {
    probe.fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (probe.fd < 0) return true;
  }
  const std::optional<std::string> locks = table.lockTable();
  if (locks && lockedElsewhere(*locks, fsDevice, wanted.ino, own)) return true;
  // F_GETLK also sees record locks of processes that /proc/locks leaves out (another pid
  // namespace).
  return probe.fd >= 0 && recordLockElsewhere(probe.fd);
}

bool isFileLocked(const std::string& path) {
  ProcDescriptorTable table;
  return isFileLockedIn(path, table);
}

}  // namespace vorel
