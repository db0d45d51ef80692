// The shell services on Windows: Explorer refreshes through SHChangeNotify and its windows'
// refresh command, the read-only attribute, and the lock test as an exclusive-write open.
#include <windows.h>
// After windows.h, which it needs.
#include <shlobj.h>

#include <string>

#include "util/log.h"
#include "util/paths.h"
#include "util/shell.h"

namespace vorel {

namespace {

const wchar_t* wide(const std::u16string& s) { return reinterpret_cast<const wchar_t*>(s.c_str()); }

// Explorer's own "refresh" menu command.
constexpr WPARAM kExplorerRefresh = 41504;

}  // namespace

// ---- file-manager refreshes -----------------------------------------------------------------

void notifyExplorer_1(const std::string& escapedPath, int eventId, int64_t tag) {
  logPrint("notifyExplorer_1:%s, %d, %lld\n", escapedPath.c_str(), eventId,
           static_cast<long long>(tag));
  if (escapedPath.empty()) {
    for (HWND window = FindWindowW(L"CabinetWClass", nullptr); window != nullptr;
         window = FindWindowExW(nullptr, window, L"CabinetWClass", nullptr)) {
      PostMessageW(window, WM_COMMAND, kExplorerRefresh, 0);
    }
    return;
  }
  const std::optional<std::string> decoded = decodeShellPath(escapedPath);
  if (!decoded) return;
  const std::u16string path = toWide(*decoded);
  SHChangeNotify(static_cast<LONG>(eventId), SHCNF_PATHW, wide(path), nullptr);
}

void refreshShellItem(const std::string& path, bool isFolder) {
  const std::u16string p = toWide(path);
  SHChangeNotify(isFolder ? SHCNE_UPDATEDIR : SHCNE_UPDATEITEM, SHCNF_PATHW, wide(p), nullptr);
}

// ---- read-only mark -------------------------------------------------------------------------

bool setReadOnly(const std::string& path, bool readOnly) {
  const std::u16string p = toLongPath(path);
  DWORD attributes = GetFileAttributesW(wide(p));
  if (attributes != INVALID_FILE_ATTRIBUTES) {
    attributes =
        readOnly ? (attributes | FILE_ATTRIBUTE_READONLY) : (attributes & ~FILE_ATTRIBUTE_READONLY);
    // FILE_ATTRIBUTE_NORMAL is only valid alone; an item with no other attribute left gets it.
    if (SetFileAttributesW(wide(p), attributes == 0 ? FILE_ATTRIBUTE_NORMAL : attributes)) {
      logPrint("文件%s的只读属性设置成功\n", path.c_str());
      return true;
    }
  }
  logPrint("setReadOnly %s failed, error:%lu\n", path.c_str(),
           static_cast<unsigned long>(GetLastError()));
  return false;
}

bool setHiddenSystem(const std::string& path) {
  return SetFileAttributesW(wide(toLongPath(path)), FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM);
}

// ---- lock test ------------------------------------------------------------------------------

bool isFileLocked(const std::string& path) {
  // Read and write access, others may only read: any other open for writing (or one that
  // does not share reading) makes it fail.
  HANDLE h = CreateFileW(wide(toLongPath(path)), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ,
                         nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return true;
  CloseHandle(h);
  return false;
}

}  // namespace vorel
