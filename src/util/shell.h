// Shell services: file-manager refreshes (logged only on this platform), the read-only
// mark, the lock test, and the error names sent to the script side.
// notifyExplorer_1 runs on the script thread; the rest on any thread.
#pragma once

#include <cstdint>
#include <functional>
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
// Tells the file manager that one item changed: logged only here.
void refreshShellItem(const std::string& path, bool isFolder);
// Clears every write bit (readOnly) or sets the owner's (not readOnly); nothing else changes.
// Logs "文件%s的只读属性设置成功\n" on success, the errno on failure.
[[nodiscard]] bool setReadOnly(const std::string& path, bool readOnly);
// True when the file cannot be opened read-write (a missing file included), when another
// process holds it open for writing, or holds a conflicting fcntl/flock lock.
[[nodiscard]] bool isFileLocked(const std::string& path);

// Logs "errNo:%d\n", then hands the error name to the sender on a pool thread; returns at once.
void reportError(int errNo);
// Until the local notifier is installed, a report is only logged. The sender is called on a
// pool thread with the error name. REQUIRES: called once, at start-up, before engines run.
void setErrorSender(std::function<void(const std::string&)> sender);

}  // namespace vorel
