// Shell services: file-manager refreshes (Explorer on Windows, logged only on POSIX), the
// read-only mark, the lock test, and the error names sent to the script side. The platform's
// side is in shell_posix.cpp (with shell_lock_posix.cpp) and shell_win.cpp.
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

// Logs "notifyExplorer_1:%s, %d, %lld\n"; an empty path stands for "refresh every window"
// (Windows: Explorer's refresh command to each of its windows), any other is percent-decoded
// first (Windows: a shell change notification for it). No file manager is told on POSIX.
void notifyExplorer_1(const std::string& escapedPath, int eventId, int64_t tag);
// The percent-decoding of notifyExplorer_1 (libcurl's URL unescaping); nullopt when libcurl
// gives no handle for it.
std::optional<std::string> decodeShellPath(const std::string& escapedPath);
// Tells the file manager that one item changed: a shell notification on Windows; on POSIX
// only the line "refreshShellItem:%s, %d\n".
void refreshShellItem(const std::string& path, bool isFolder);
// POSIX: clears every write bit (readOnly) or sets the owner's (not readOnly). Windows: adds or
// removes the read-only attribute. Nothing else changes. Logs "文件%s的只读属性设置成功\n" on
// success, the errno (Windows: the system's error code) on failure.
[[nodiscard]] bool setReadOnly(const std::string& path, bool readOnly);
// Gives the hidden marker file of a sync folder exactly the hidden and system attributes on
// Windows; on POSIX its name already makes it hidden (statPath), and nothing changes. Whether
// it succeeded.
[[nodiscard]] bool setHiddenSystem(const std::string& path);
// True when the file cannot be opened read-write (a missing file and a folder included) or is
// held open for writing elsewhere. Windows: an open for reading and writing that shares only
// reading fails (so any other open for writing, this process's own included, or for reading
// without sharing writes, counts). POSIX: another process holds it open for writing or holds an
// fcntl or flock lock on it; this process's own descriptors do not count; never waits on a file
// system other than the file's own, and never drops a lock this process holds
// (util/shell_lock.h).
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
