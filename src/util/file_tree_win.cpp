// The tree calls on Windows: a walk with the directory reader (which reports symbolic links and
// junctions as links, never as folders), UTF-16 calls through toLongPath.
#include <windows.h>
#include <winioctl.h>

#include <cerrno>
#include <string>
#include <vector>

#include "util/file_tree.h"
#include "util/log.h"
#include "util/paths.h"

namespace vorel {

namespace {

const wchar_t* wide(const std::u16string& s) { return reinterpret_cast<const wchar_t*>(s.c_str()); }

void setErrnoFromLastError() {
  switch (GetLastError()) {
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      errno = EEXIST;
      break;
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
      errno = ENOENT;
      break;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
      errno = EACCES;
      break;
    case ERROR_DIR_NOT_EMPTY:
      errno = ENOTEMPTY;
      break;
    default:
      errno = EIO;
  }
}

// The entries of the folder, "." and ".." left out.
bool listFolder(const std::string& path, std::vector<DirEntry>* entries) {
  DirReaderPtr dir = openDir(path);
  if (!dir) return false;
  while (const DirEntry* entry = readDir(dir)) {
    if (entry->name != "." && entry->name != "..") entries->push_back(*entry);
  }
  return true;
}

// Removes a file or a link (a link to a folder is a folder entry of its own: the link goes,
// never what it points to). A read-only file loses the attribute first.
bool removeLeaf(const std::u16string& p) {
  const DWORD attributes = GetFileAttributesW(wide(p));
  if (attributes == INVALID_FILE_ATTRIBUTES) return false;
  if (attributes & FILE_ATTRIBUTE_READONLY) {
    (void)SetFileAttributesW(wide(p), attributes & ~FILE_ATTRIBUTE_READONLY);
  }
  if (attributes & FILE_ATTRIBUTE_DIRECTORY) return RemoveDirectoryW(wide(p)) != 0;
  return DeleteFileW(wide(p)) != 0;
}

bool emptyFolder(const std::string& path) {
  std::vector<DirEntry> entries;
  if (!listFolder(path, &entries)) return false;
  bool all = true;
  for (const DirEntry& entry : entries) {
    const std::string child = joinPath(path, entry.name);
    if (entry.kind == EntryKind::kFolder) {
      if (!removeFolderTree(child)) all = false;
    } else if (!removeLeaf(toLongPath(child))) {
      all = false;
    }
  }
  return all;
}

// The times of from given to the folder to.
void copyFolderTimes(const std::u16string& from, const std::u16string& to) {
  HANDLE in = CreateFileW(wide(from), FILE_READ_ATTRIBUTES,
                          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                          OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (in == INVALID_HANDLE_VALUE) return;
  FILETIME created, accessed, written;
  const bool got = GetFileTime(in, &created, &accessed, &written);
  CloseHandle(in);
  if (!got) return;
  HANDLE out = CreateFileW(wide(to), FILE_WRITE_ATTRIBUTES,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (out == INVALID_HANDLE_VALUE) return;
  (void)SetFileTime(out, &created, &accessed, &written);
  CloseHandle(out);
}

// A link to a folder (a junction or a folder's symbolic link) made again at to as the same link:
// a folder carrying the source's reparse data, pointing where the source points. Its target is
// never opened. False, with nothing left at to, when the link cannot be read or made (a
// symbolic link needs a privilege, a file system may have no reparse points).
bool copyFolderLink(const std::u16string& from, const std::u16string& to) {
  HANDLE in = CreateFileW(
      wide(from), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (in == INVALID_HANDLE_VALUE) return false;
  std::vector<char> data(MAXIMUM_REPARSE_DATA_BUFFER_SIZE);
  DWORD size = 0;
  const bool read = DeviceIoControl(in, FSCTL_GET_REPARSE_POINT, nullptr, 0, data.data(),
                                    static_cast<DWORD>(data.size()), &size, nullptr);
  CloseHandle(in);
  if (!read || !CreateDirectoryW(wide(to), nullptr)) return false;
  HANDLE out = CreateFileW(wide(to), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  bool made = false;
  if (out != INVALID_HANDLE_VALUE) {
    DWORD unused = 0;
    made = DeviceIoControl(out, FSCTL_SET_REPARSE_POINT, data.data(), size, nullptr, 0, &unused,
                           nullptr);
    CloseHandle(out);
  }
  if (!made) (void)RemoveDirectoryW(wide(to));
  return made;
}

}  // namespace

bool removeFolderTree(const std::string& path) {
  const std::u16string p = toLongPath(path);
  const DWORD attributes = GetFileAttributesW(wide(p));
  if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
    return false;
  }
  if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) {
    ItemStat st;
    if (itemStat(path, &st) != 0 || st.kind == EntryKind::kLink) return false;
  }
  const bool emptied = emptyFolder(path);
  if (attributes & FILE_ATTRIBUTE_READONLY) {
    (void)SetFileAttributesW(wide(p), attributes & ~FILE_ATTRIBUTE_READONLY);
  }
  if (emptied && RemoveDirectoryW(wide(p))) return true;
  setErrnoFromLastError();
  return false;
}

bool copyItemTree(const std::string& from, const std::string& to) {
  ItemStat st;
  if (itemStat(from, &st) != 0) return false;
  const std::u16string source = toLongPath(from);
  const std::u16string target = toLongPath(to);
  switch (st.kind) {
    case EntryKind::kDevice:
      logPrint("copyTree: %s is no file, folder or link, left out\n", from.c_str());
      return true;
    case EntryKind::kLink: {
      const DWORD attributes = GetFileAttributesW(wide(source));
      if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
        // A junction or a link to a folder: copied as the link, or left out when it cannot be
        // made; never followed into what it points to (another volume, a parent folder).
        if (GetFileAttributesW(wide(target)) != INVALID_FILE_ATTRIBUTES) {
          errno = EEXIST;
          return false;
        }
        if (!copyFolderLink(source, target)) {
          logPrint("copyTree: the link %s could not be copied, left out\n", from.c_str());
        }
        return true;
      }
    }
      [[fallthrough]];
    case EntryKind::kFile: {
      // CopyFileExW keeps the content, the attributes and the times; a symbolic link is copied
      // as the link.
      BOOL cancel = FALSE;
      const DWORD flags =
          COPY_FILE_FAIL_IF_EXISTS | (st.kind == EntryKind::kLink ? COPY_FILE_COPY_SYMLINK : 0);
      if (CopyFileExW(wide(source), wide(target), nullptr, nullptr, &cancel, flags)) return true;
      setErrnoFromLastError();
      return false;
    }
    case EntryKind::kFolder:
      break;
  }
  if (!CreateDirectoryW(wide(target), nullptr)) {
    setErrnoFromLastError();
    return false;
  }
  std::vector<DirEntry> entries;
  bool ok = listFolder(from, &entries);
  for (size_t i = 0; ok && i < entries.size(); ++i) {
    ok = copyItemTree(joinPath(from, entries[i].name), joinPath(to, entries[i].name));
  }
  if (ok) {
    copyFolderTimes(source, target);
    const DWORD attributes = GetFileAttributesW(wide(source));
    if (attributes != INVALID_FILE_ATTRIBUTES) {
      (void)SetFileAttributesW(
          wide(target),
          attributes & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM));
    }
  }
  return ok;
}

}  // namespace vorel
