// The file calls on Windows: UTF-8 paths become UTF-16 at every call, through toLongPath, so
// that paths longer than 260 characters work and the Windows file API never sees the narrow
// code page.
#include <direct.h>
#include <io.h>
#include <windows.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "util/file_handles.h"
#include "util/log.h"
#include "util/paths.h"

namespace vorel {

namespace {

const wchar_t* wide(const std::u16string& s) { return reinterpret_cast<const wchar_t*>(s.c_str()); }

std::u16string fromWide(const wchar_t* s) {
  return std::u16string(reinterpret_cast<const char16_t*>(s));
}

// Windows file time (100 ns units since 1601) to seconds since 1970.
int64_t unixSeconds(const FILETIME& t) {
  const int64_t ticks =
      static_cast<int64_t>((static_cast<uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime);
  return (ticks - 116444736000000000LL) / 10000000;
}

// The 100-ns ticks below the second, as nanoseconds.
int32_t subSecondNs(const FILETIME& t) {
  const uint64_t ticks = (static_cast<uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
  return static_cast<int32_t>(ticks % 10000000) * 100;
}

// Nanoseconds since 1970 (the file time counts 100 ns).
int64_t unixNanoseconds(const FILETIME& t) {
  const int64_t ticks =
      static_cast<int64_t>((static_cast<uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime);
  return (ticks - 116444736000000000LL) * 100;
}

int errnoOf(DWORD error) {
  switch (error) {
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_SHARING_BUFFER_EXCEEDED:
      return EACCES;
    case ERROR_NOT_ENOUGH_MEMORY:
      return ENOMEM;
    case ERROR_BUFFER_OVERFLOW:
      return ENAMETOOLONG;
    default:
      return ENOENT;
  }
}

// errno for the file calls that the C library would make: the usual POSIX meanings.
int callErrnoOf(DWORD error) {
  switch (error) {
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return EEXIST;
    case ERROR_NOT_SAME_DEVICE:
      return EXDEV;
    case ERROR_DIR_NOT_EMPTY:
      return ENOTEMPTY;
    case ERROR_DIRECTORY:
      return ENOTDIR;
    default:
      return errnoOf(error);
  }
}

int statOnce(const std::string& path, PathStat* out) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!GetFileAttributesExW(wide(toLongPath(path)), GetFileExInfoStandard, &data)) {
    errno = errnoOf(GetLastError());
    return -1;
  }
  PathStat s;
  s.device = _getdrive() - 1;  // the current drive, as the C library's stat reports it
  s.hidden = (data.dwFileAttributes & FILE_ATTRIBUTE_HIDDEN) ? 1 : 0;
  s.mode =
      ((data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ? kModeFolder : kModeFile) | kModeRead;
  if (!(data.dwFileAttributes & FILE_ATTRIBUTE_READONLY)) s.mode |= kModeWrite;
  s.links = 1;
  s.rdevice = s.device;
  s.size = data.nFileSizeLow;
  s.atime = unixSeconds(data.ftLastAccessTime);
  s.mtime = unixSeconds(data.ftLastWriteTime);
  s.ctime = unixSeconds(data.ftCreationTime);
  s.mtimeNs = subSecondNs(data.ftLastWriteTime);
  *out = s;
  errno = 0;
  return 0;
}

}  // namespace

std::string toAnsi(std::u16string_view text) {
  if (text.empty()) return {};
  const auto* in = reinterpret_cast<const wchar_t*>(text.data());
  const int n = WideCharToMultiByte(CP_ACP, 0, in, static_cast<int>(text.size()), nullptr, 0,
                                    nullptr, nullptr);
  if (n <= 0) return {};
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_ACP, 0, in, static_cast<int>(text.size()), out.data(), n, nullptr,
                      nullptr);
  return out;
}

std::string toNarrowPath(const std::string& utf8) { return toAnsi(toWide(utf8)); }

int statPath(const std::string& path, PathStat* out) {
  if (statOnce(path, out) == 0) return 0;
  if (errno != ENOENT || path.empty() || path.back() != '/') return -1;
  // "C:\x/": the long-path form takes "/" literally, so the name is tried without them.
  size_t end = path.size();
  while (end > 0 && path[end - 1] == '/') --end;
  if (end < 1 || end > 259) {
    errno = ENOENT;
    return -1;
  }
  return statOnce(path.substr(0, end), out);
}

uint64_t fileSize(const std::string& path) {
  // Attributes only: such an open neither waits for nor blocks other programs' opens.
  HANDLE h = CreateFileW(wide(toLongPath(path)), FILE_READ_ATTRIBUTES, 0, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return 0;
  LARGE_INTEGER size;
  const bool ok = GetFileSizeEx(h, &size);
  CloseHandle(h);
  return ok ? static_cast<uint64_t>(size.QuadPart) : 0;
}

int64_t streamSize(FILE* stream) {
  if (stream == nullptr) return -1;
  const intptr_t os = _get_osfhandle(_fileno(stream));
  if (os == -1) return -1;
  LARGE_INTEGER size;
  if (!GetFileSizeEx(reinterpret_cast<HANDLE>(os), &size)) return -1;
  return static_cast<int64_t>(size.QuadPart);
}

// The programs the host starts must not inherit the handle (it would keep the file open, and
// the lock test would see it in use). The flag is cleared on the handle itself: not every C
// runtime knows fopen's "N".
FILE* notInherited(FILE* file) {
  if (file) {
    const auto h = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(file)));
    if (h != INVALID_HANDLE_VALUE) SetHandleInformation(h, HANDLE_FLAG_INHERIT, 0);
  }
  return file;
}

FILE* openFileUtf8(const std::string& path, const char* mode) {
  return notInherited(_wfopen(wide(toLongPath(path)), wide(toWide(mode ? mode : ""))));
}

FILE* openRegularFileUtf8(const std::string& path) {
  const std::u16string p = toLongPath(path);
  const DWORD attributes = GetFileAttributesW(wide(p));
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    errno = errnoOf(GetLastError());
    return nullptr;
  }
  if (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) {
    errno = EINVAL;
    return nullptr;
  }
  return notInherited(_wfopen(wide(p), L"rb"));
}

int renameFileUtf8(const std::string& from, const std::string& to) {
  logPrint("RENAME:%s---->%s\n", from.c_str(), to.c_str());
  // Never replaces an existing item; a file may go to another volume (the engine's trash). A
  // folder cannot be copied by the move, so it is moved without that: on another volume that
  // fails with EXDEV, which tells the caller to copy the tree instead.
  const std::u16string source = toLongPath(from);
  const DWORD attributes = GetFileAttributesW(wide(source));
  const bool folder =
      attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
  const std::u16string target = toLongPath(to);
  const bool targetWasThere = GetFileAttributesW(wide(target)) != INVALID_FILE_ATTRIBUTES;
  if (MoveFileExW(wide(source), wide(target), folder ? 0 : MOVEFILE_COPY_ALLOWED)) return 0;
  DWORD error = GetLastError();
  // A read-only file that goes to another volume is copied, and its original cannot be
  // deleted: the copy left behind (if any) goes, the file moves without the attribute, and the
  // copy gets it back.
  if (!folder && !targetWasThere && attributes != INVALID_FILE_ATTRIBUTES &&
      (attributes & FILE_ATTRIBUTE_READONLY) && error == ERROR_ACCESS_DENIED) {
    if (GetFileAttributesW(wide(target)) != INVALID_FILE_ATTRIBUTES) {
      (void)SetFileAttributesW(wide(target), FILE_ATTRIBUTE_NORMAL);
      (void)DeleteFileW(wide(target));
    }
    if (GetFileAttributesW(wide(target)) == INVALID_FILE_ATTRIBUTES &&
        SetFileAttributesW(wide(source), attributes & ~FILE_ATTRIBUTE_READONLY)) {
      if (MoveFileExW(wide(source), wide(target), MOVEFILE_COPY_ALLOWED)) {
        (void)SetFileAttributesW(wide(target), attributes);
        return 0;
      }
      error = GetLastError();
      (void)SetFileAttributesW(wide(source), attributes);
    }
  }
  errno = callErrnoOf(error);
  return -1;
}

int exchangeFilesUtf8(const std::string& a, const std::string& b) {
  logPrint("RENAME:%s<--->%s\n", a.c_str(), b.c_str());
  errno = ENOSYS;  // no single call swaps two names here
  return -1;
}

int replaceFileUtf8(const std::string& from, const std::string& to) {
  logPrint("RENAME:%s---->%s\n", from.c_str(), to.c_str());
  if (MoveFileExW(wide(toLongPath(from)), wide(toLongPath(to)), MOVEFILE_REPLACE_EXISTING))
    return 0;
  errno = callErrnoOf(GetLastError());
  return -1;
}

int removeFileUtf8(const std::string& path) {
  logPrint("REMOVE:%s\n", path.c_str());
  const std::u16string p = toLongPath(path);
  const DWORD attributes = GetFileAttributesW(wide(p));
  // A folder goes only when it is empty, as the C library's remove does elsewhere.
  const bool ok = attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)
                      ? RemoveDirectoryW(wide(p))
                      : DeleteFileW(wide(p));
  if (ok) return 0;
  errno = callErrnoOf(GetLastError());
  return -1;
}

int makeFolder(const std::string& path) {
  if (CreateDirectoryW(wide(toLongPath(path)), nullptr)) return 0;
  errno = callErrnoOf(GetLastError());
  return -1;
}

namespace {

// errno of an item test: gone (ENOENT, ENOTDIR) only when Windows says so; any other failure
// means the item may well be there.
int itemErrnoOf(DWORD error) {
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
      return ENOENT;
    case ERROR_DIRECTORY:
      return ENOTDIR;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
      return EACCES;
    case ERROR_NOT_ENOUGH_MEMORY:
      return ENOMEM;
    default:
      return EIO;
  }
}

bool isLinkTag(DWORD tag) {
  return tag == IO_REPARSE_TAG_SYMLINK || tag == IO_REPARSE_TAG_MOUNT_POINT;
}

}  // namespace

int itemStat(const std::string& path, ItemStat* out, bool followLink) {
  const std::u16string p = toLongPath(path);
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!GetFileAttributesExW(wide(p), GetFileExInfoStandard, &data)) {
    errno = itemErrnoOf(GetLastError());
    return -1;
  }
  DWORD attributes = data.dwFileAttributes;
  FILETIME written = data.ftLastWriteTime;
  uint64_t size = (static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
  ItemStat s;
  if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) {
    // The reparse tag tells a link (symbolic link, junction) from other reparse points.
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW(wide(p), &found);
    const bool link = search != INVALID_HANDLE_VALUE && isLinkTag(found.dwReserved0);
    if (search != INVALID_HANDLE_VALUE) FindClose(search);
    if (link && !followLink) {
      s.kind = EntryKind::kLink;
      s.mtime = unixSeconds(written);
      s.mtimeNs = unixNanoseconds(written);
      s.hidden = (attributes & FILE_ATTRIBUTE_HIDDEN) != 0;
      *out = s;
      return 0;
    }
    if (link) {
      HANDLE h = CreateFileW(wide(p), FILE_READ_ATTRIBUTES,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                             OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
      if (h == INVALID_HANDLE_VALUE) {
        errno = itemErrnoOf(GetLastError());
        return -1;
      }
      BY_HANDLE_FILE_INFORMATION info;
      const bool ok = GetFileInformationByHandle(h, &info);
      const DWORD error = GetLastError();
      CloseHandle(h);
      if (!ok) {
        errno = itemErrnoOf(error);
        return -1;
      }
      attributes = info.dwFileAttributes;
      written = info.ftLastWriteTime;
      size = (static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    }
  }
  if (attributes & FILE_ATTRIBUTE_DIRECTORY) {
    s.kind = EntryKind::kFolder;
  } else if (attributes & FILE_ATTRIBUTE_DEVICE) {
    s.kind = EntryKind::kDevice;
  } else {
    s.kind = EntryKind::kFile;
  }
  s.size = s.kind == EntryKind::kFolder ? 0 : size;
  s.mtime = unixSeconds(written);
  s.mtimeNs = unixNanoseconds(written);
  s.hidden = (attributes & FILE_ATTRIBUTE_HIDDEN) != 0;
  *out = s;
  return 0;
}

int truncateStream(FILE* file) {
  if (std::fflush(file) != 0) return -1;
  HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(file)));
  if (h == INVALID_HANDLE_VALUE) {
    errno = EBADF;
    return -1;
  }
  LARGE_INTEGER start{};
  if (!SetFilePointerEx(h, start, nullptr, FILE_BEGIN) || !SetEndOfFile(h)) {
    errno = callErrnoOf(GetLastError());
    return -1;
  }
  // The C runtime's own position follows the handle's (the stream writes from there on).
  return std::fseek(file, 0, SEEK_SET);
}

// A file's access comes from its folder (the user's own data folder): no bits to take.
int keepToOwner(const std::string&) { return 0; }

int removeFolder(const std::string& path) {
  if (RemoveDirectoryW(wide(toLongPath(path)))) return 0;
  errno = callErrnoOf(GetLastError());
  return -1;
}

// ---- directory reader -----------------------------------------------------------------------

struct DirReader {
  HANDLE search = INVALID_HANDLE_VALUE;
  WIN32_FIND_DATAW found{};
  bool pending = false;  // found holds the first entry, not returned yet
  DirEntry entry;
};

DirReaderPtr openDir(const std::string& path) {
  if (path.empty()) {
    errno = ENOENT;
    return nullptr;
  }
  const std::u16string longPath = toLongPath(path);
  const DWORD n = GetFullPathNameW(wide(longPath), 0, nullptr, nullptr);
  if (n == 0) {
    errno = ENOENT;
    return nullptr;
  }
  std::wstring full(n, L'\0');
  const DWORD got = GetFullPathNameW(wide(longPath), n, full.data(), nullptr);
  full.resize(got);
  if (full.empty() || (full.back() != L'\\' && full.back() != L'/' && full.back() != L':'))
    full += L'\\';
  full += L'*';
  DirReaderPtr reader(new DirReader);
  reader->search = FindFirstFileW(full.c_str(), &reader->found);
  if (reader->search == INVALID_HANDLE_VALUE) {
    errno = ENOENT;
    return nullptr;
  }
  reader->pending = true;
  return reader;
}

const DirEntry* readDir(DirReader* dir) {
  if (!dir || dir->search == INVALID_HANDLE_VALUE) return nullptr;
  if (dir->pending) {
    dir->pending = false;
  } else if (!FindNextFileW(dir->search, &dir->found)) {
    FindClose(dir->search);
    dir->search = INVALID_HANDLE_VALUE;
    return nullptr;
  }
  const DWORD attributes = dir->found.dwFileAttributes;
  dir->entry.name = toUtf8(fromWide(dir->found.cFileName));
  // Symbolic links and junctions are links whatever they point to, so that a walk never leaves
  // the tree it started in (a junction to a parent folder would make it endless).
  const bool link = (attributes & FILE_ATTRIBUTE_REPARSE_POINT) &&
                    (dir->found.dwReserved0 == IO_REPARSE_TAG_SYMLINK ||
                     dir->found.dwReserved0 == IO_REPARSE_TAG_MOUNT_POINT);
  if (link) {
    dir->entry.kind = EntryKind::kLink;
  } else if (attributes & FILE_ATTRIBUTE_DIRECTORY) {
    dir->entry.kind = EntryKind::kFolder;
  } else if (attributes & FILE_ATTRIBUTE_DEVICE) {
    dir->entry.kind = EntryKind::kDevice;
  } else {
    dir->entry.kind = EntryKind::kFile;
  }
  return &dir->entry;
}

int closeDir(DirReader* dir) {
  if (!dir) {
    errno = EBADF;
    return -1;
  }
  if (dir->search != INVALID_HANDLE_VALUE) FindClose(dir->search);
  delete dir;
  return 0;
}

}  // namespace vorel
