// The tree calls on POSIX: the openat family, so that a walk never leaves the folder it opened
// (a folder replaced by a link while the walk is inside is met as the link, O_NOFOLLOW).
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "util/file_handles.h"
#include "util/file_tree.h"
#include "util/log.h"
#include "util/paths.h"

namespace vorel {

namespace {

// Names in the folder open at fd, "." and ".." left out. fd stays open.
bool listAt(int fd, std::vector<std::string>* names) {
  const int copy = ::dup(fd);
  if (copy < 0) return false;
  DirPtr dir(::fdopendir(copy));  // owns copy from here on
  if (!dir) {
    ::close(copy);
    return false;
  }
  while (const dirent* entry = ::readdir(dir.get())) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names->push_back(name);
  }
  return true;
}

int openFolderAt(int parent, const char* name) {
  return ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// Empties the folder open at fd. A folder that is replaced by a link while the walk is
// inside is met as a link (O_NOFOLLOW) and only the link is removed.
bool emptyFolderAt(int fd) {
  struct stat st;
  if (::fstat(fd, &st) == 0 && (st.st_mode & S_IWUSR) == 0) {
    (void)::fchmod(fd, (st.st_mode & 07777) | S_IWUSR | S_IXUSR);
  }
  std::vector<std::string> names;
  if (!listAt(fd, &names)) return false;
  bool all = true;
  for (const std::string& name : names) {
    if (::unlinkat(fd, name.c_str(), 0) == 0) continue;
    if (errno != EISDIR && errno != EPERM) {
      all = false;
      continue;
    }
    const int child = openFolderAt(fd, name.c_str());
    if (child < 0) {
      all = false;
      continue;
    }
    const bool emptied = emptyFolderAt(child);
    ::close(child);
    if (!emptied || ::unlinkat(fd, name.c_str(), AT_REMOVEDIR) != 0) all = false;
  }
  return all;
}

bool copyFileAt(int fromParent, const char* name, int toParent, const char* toName,
                const struct stat& st) {
  const int in = ::openat(fromParent, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (in < 0) return false;
  const int out = ::openat(toParent, toName, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (out < 0) {
    ::close(in);
    return false;
  }
  bool ok = true;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(in, buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(out, buffer + done, static_cast<size_t>(n - done));
      if (w < 0) {
        if (errno == EINTR) continue;
        ok = false;
        break;
      }
      done += w;
    }
    if (!ok) break;
  }
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  if (ok) ok = ::futimens(out, times) == 0 && ::fchmod(out, st.st_mode & 07777) == 0;
  ::close(in);
  if (::close(out) != 0) ok = false;
  return ok;
}

// Copies the entry name of the folder fromParent as toName into the folder toParent.
bool copyEntryAt(int fromParent, const char* name, int toParent, const char* toName) {
  struct stat st;
  if (::fstatat(fromParent, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
  if (S_ISREG(st.st_mode)) return copyFileAt(fromParent, name, toParent, toName, st);
  if (S_ISLNK(st.st_mode)) {
    std::vector<char> target(static_cast<size_t>(st.st_size) + 1);
    const ssize_t n = ::readlinkat(fromParent, name, target.data(), target.size());
    if (n < 0 || static_cast<size_t>(n) >= target.size()) return false;
    target[static_cast<size_t>(n)] = '\0';
    return ::symlinkat(target.data(), toParent, toName) == 0;
  }
  if (!S_ISDIR(st.st_mode)) {
    logPrint("copyTree: %s is no file, folder or link, left out\n", name);
    return true;
  }
  const int from = openFolderAt(fromParent, name);
  if (from < 0) return false;
  if (::mkdirat(toParent, toName, 0700) != 0) {
    ::close(from);
    return false;
  }
  const int to = openFolderAt(toParent, toName);
  bool ok = to >= 0;
  std::vector<std::string> names;
  if (ok) ok = listAt(from, &names);
  for (size_t i = 0; ok && i < names.size(); ++i) {
    ok = copyEntryAt(from, names[i].c_str(), to, names[i].c_str());
  }
  if (to >= 0) {
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    if (ok) ok = ::futimens(to, times) == 0 && ::fchmod(to, st.st_mode & 07777) == 0;
    ::close(to);
  }
  ::close(from);
  return ok;
}

}  // namespace

bool removeFolderTree(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  const bool emptied = emptyFolderAt(fd);
  ::close(fd);
  return emptied && ::rmdir(path.c_str()) == 0;
}

bool copyItemTree(const std::string& from, const std::string& to) {
  const std::string fromParent = parentOf(from);
  const std::string toParent = parentOf(to);
  const std::string name = from.substr(fromParent.size() + 1);
  const std::string toName = to.substr(toParent.size() + 1);
  const int fp = ::open(fromParent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  const int tp = ::open(toParent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  const bool ok = fp >= 0 && tp >= 0 && copyEntryAt(fp, name.c_str(), tp, toName.c_str());
  const int saved = errno;
  if (fp >= 0) ::close(fp);
  if (tp >= 0) ::close(tp);
  errno = saved;
  return ok;
}

}  // namespace vorel
