// The shell services on POSIX: no file manager to tell, the read-only mark as the owner's
// write bit. The lock test is in shell_lock_posix.cpp.
#include <sys/stat.h>

#include <cerrno>

#include "util/log.h"
#include "util/shell.h"

namespace vorel {

// ---- file-manager refreshes -----------------------------------------------------------------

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

bool setHiddenSystem(const std::string&) { return true; }

}  // namespace vorel
