// Shell services: file-manager refreshes (logged only on this platform), the read-only
// mark, the lock test, and the error names sent to the script side.
// notifyExplorer_1 runs on the script thread; the rest on any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace vorel {

enum ShellError : int {
  CANT_CREATE_FOLDER = 0,
  CANT_UPLOAD = 1,
  CANT_DELETE = 2,
  CANT_RENAME = 3,
  CANT_NEWVERSION = 4,
};
// "CANT_CREATE_FOLDER" ... "CANT_NEWVERSION"; null outside 0 to 4.
const char* shellErrorName(int errNo);

// Logs "notifyExplorer_1:%s, %d, %lld\n"; an empty path stands for "refresh every window",
// any other is percent-decoded first. No file manager is told here.
void notifyExplorer_1(const std::string& escapedPath, int eventId, int64_t tag);
// The percent-decoding of notifyExplorer_1 (libcurl's URL unescaping); nullopt when libcurl
// gives no handle for it.
std::optional<std::string> decodeShellPath(const std::string& escapedPath);
// Tells the file manager that one item changed: logs "refreshShellItem:%s, %d\n" only here.
void refreshShellItem(const std::string& path, bool isFolder);
// Clears every write bit (readOnly) or sets the owner's (not readOnly); nothing else changes.
// Logs "文件%s的只读属性设置成功\n" on success, the errno on failure.
[[nodiscard]] bool setReadOnly(const std::string& path, bool readOnly);
// True when the file cannot be opened read-write (a missing file and a folder included), when
// another process holds it open for writing, or when another process holds an fcntl or flock
// lock on it. This process's own descriptors do not count. Never waits on a file system other
// than the file's own, and never drops a lock this process holds (util/shell_lock.h).
[[nodiscard]] bool isFileLocked(const std::string& path);

// Logs "errNo:%d\n", then hands the error name to the sender installed with setErrorSender;
// without one (or for a number outside 0 to 4) the report is only logged. Returns as soon as
// the sender returns, and never fails towards the caller.
void reportError(int errNo);
// Installs the sender of error names (the local notifier's error report). The sender runs on
// the reporting thread and must return at once: it hands the name to its own one-worker pool.
// May be called again to replace it (an empty function removes it).
void setErrorSender(std::function<void(const std::string&)> sender);

}  // namespace vorel
