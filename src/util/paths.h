// Paths, encodings, file calls and the file digest. Every path inside the engine is a UTF-8
// byte string; on POSIX the file calls take it unchanged (paths_posix.cpp), on Windows it
// becomes UTF-16 at every call through toLongPath (paths_win.cpp). All functions may be called
// from any thread and keep no state of their own, except shareTransferCache's process-wide
// share.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

typedef void CURL;

namespace vorel {

// The separator between components of a local path.
#ifdef _WIN32
inline constexpr char kSep = '\\';
#else
inline constexpr char kSep = '/';
#endif

// ---- encodings (pure) -------------------------------------------------------------------
// UTF-8 to UTF-16; an invalid sequence becomes U+FFFD.
std::u16string toWide(std::string_view utf8);
// UTF-16 to UTF-8; an unpaired surrogate becomes U+FFFD.
std::string toUtf8(std::u16string_view wide);
// The narrow form a library wants for a path: the ANSI code page on Windows (a character it
// lacks becomes "?"), UTF-8 on POSIX.
std::string toAnsi(std::u16string_view wide);
// The path in the form a library's narrow file calls take: toAnsi(toWide(utf8)) on Windows (a
// character outside the code page becomes "?"), the bytes unchanged on POSIX.
std::string toNarrowPath(const std::string& utf8);
// "\\?\" + toWide(utf8), unless utf8 already begins with two backslashes.
std::u16string toLongPath(std::string_view utf8);

// ---- file test --------------------------------------------------------------------------
struct PathStat {
  int32_t device = 0;  // Windows: the current drive (0 = A:); POSIX: 0
  // Windows: the hidden attribute. POSIX: the name begins with "." or is the marker file.
  int16_t hidden = 0;
  uint16_t mode = 0;  // kModeFolder or kModeFile, | kModeRead, | kModeWrite unless read-only
  int16_t links = 0;
  int16_t uid = 0;
  int16_t gid = 0;
  int32_t rdevice = 0;
  uint32_t size = 0;  // low 32 bits of the size; use fileSize() for the real one
  int64_t atime = 0;
  int64_t mtime = 0;
  int64_t ctime = 0;
  // The part of the modification time below the second, in nanoseconds (the file system's
  // own precision: 100 ns on Windows). Two saves within one second differ here only.
  int32_t mtimeNs = 0;
};
inline constexpr uint16_t kModeFolder = 0x4000;
inline constexpr uint16_t kModeFile = 0x8000;
inline constexpr uint16_t kModeRead = 0x100;
inline constexpr uint16_t kModeWrite = 0x80;

// 0 and errno 0 on success; -1 with errno EACCES, ENOMEM, ENAMETOOLONG or ENOENT (every other
// failure, ENOTDIR and ELOOP included). A path that fails with ENOENT and ends in "/" is tried
// once more without its trailing "/"s when the rest is 1 to 259 bytes long. A symbolic link
// reports the item it points to (the directory reader is the place that tells links apart).
int statPath(const std::string& path, PathStat* out);
// The 64-bit size of a regular file; 0 when it is missing or not a regular file.
uint64_t fileSize(const std::string& path);
// The size of the file open in stream as the system holds it (what its buffer has not written
// yet is not counted), without a second look-up of its path; -1 on failure.
int64_t streamSize(FILE* stream);

// ---- file calls -------------------------------------------------------------------------
// fopen with the mode given; the stream is close-on-exec (not inherited on Windows).
FILE* openFileUtf8(const std::string& path, const char* mode);
// A close-on-exec stream for reading ("rb") when path is a regular file, else null (errno
// EINVAL for a folder, FIFO, socket or device). The open never waits for a FIFO's writer.
FILE* openRegularFileUtf8(const std::string& path);
// Logs "RENAME:%s---->%s\n" first, whatever the outcome. Never replaces an existing item:
// an existing target fails with EEXIST. On Windows a file may move to another volume; a folder
// there fails with EXDEV, as on POSIX. 0 or -1.
int renameFileUtf8(const std::string& from, const std::string& to);
// Logs "RENAME:%s<--->%s\n" first. Swaps the names of two files in one step, so that neither
// path is ever missing (Linux: renameat2 with RENAME_EXCHANGE). -1 with errno EINVAL or ENOSYS
// where the file system or the platform cannot swap (Windows): callers then replace the target
// in one rename (replaceFileUtf8). 0 or -1.
int exchangeFilesUtf8(const std::string& a, const std::string& b);
// Logs "RENAME:%s---->%s\n" first. Moves the file from over the file at to in one step (rename;
// MoveFileEx replacing an existing file on Windows, which refuses a read-only or open target).
// 0 or -1.
int replaceFileUtf8(const std::string& from, const std::string& to);
// Logs "REMOVE:%s\n" first. Removes a file or an empty folder. 0 or -1.
int removeFileUtf8(const std::string& path);
// One level, mode 0755 on POSIX. 0 or -1.
int makeFolder(const std::string& path);
// Removes an empty folder, never a file (rmdir). 0 or -1 (ENOTEMPTY when it holds something).
int removeFolder(const std::string& path);

// ---- directory reader -------------------------------------------------------------------
// A symbolic link (on Windows also a junction) is reported as kLink whatever it points to
// (never as a folder), so that a walk does not leave the tree it started in; FIFOs and sockets
// count as devices.
enum class EntryKind { kFile, kFolder, kDevice, kLink };
struct DirEntry {
  std::string name;  // UTF-8, as the file system gives it
  EntryKind kind = EntryKind::kFile;
};
struct DirReader;  // opaque
// 0; a null reader gives -1 with errno EBADF.
int closeDir(DirReader* dir);
struct DirReaderClose {
  void operator()(DirReader* dir) const { (void)closeDir(dir); }
};
// A reader closes when its owner goes.
using DirReaderPtr = std::unique_ptr<DirReader, DirReaderClose>;
// Null with errno ENOENT when the folder cannot be read (an empty path included).
DirReaderPtr openDir(const std::string& path);
// The next entry ("." and ".." included) or null at the end. The entry lives until the next
// readDir on the same reader or its close.
const DirEntry* readDir(DirReader* dir);
inline const DirEntry* readDir(const DirReaderPtr& dir) { return readDir(dir.get()); }

// ---- items, links told apart ------------------------------------------------------------
struct ItemStat {
  EntryKind kind = EntryKind::kFile;  // kLink only when links are not followed
  uint64_t size = 0;                  // the 64-bit size; 0 for a folder
  int64_t mtime = 0;                  // seconds since 1970
  int64_t mtimeNs = 0;  // the same time in nanoseconds, as fine as the system keeps it
  // Windows: the item's own hidden attribute (a link's, when it is not followed). POSIX: the
  // name begins with "." or is the marker file, the same rule as PathStat.hidden.
  bool hidden = false;
};
// One call per item, as a scan needs it: lstat (followLink false: a symbolic link, on Windows
// also a junction, is kLink) or stat. 0; or -1 with errno ENOENT or ENOTDIR when the item or a
// folder above it is not there, another errno (EACCES, EIO, ...) when it cannot be examined.
int itemStat(const std::string& path, ItemStat* out, bool followLink = false);
// Empties the file of a stream open for writing (its buffer flushed first). 0 or -1.
int truncateStream(FILE* file);
// Takes the group's and others' permission bits from the file at path (POSIX): 1 when it had
// some and now has none, 0 when there was nothing to take (a missing file included), -1 when
// they could not be taken. Windows: 0, a file's access comes from its folder's there.
int keepToOwner(const std::string& path);

// ---- path strings -----------------------------------------------------------------------
// Everything before the last kSep; the whole string when there is none.
std::string parentOf(const std::string& path);
// Everything before the last "/"; the whole string when there is none.
std::string parentOfSlash(const std::string& path);
// a + kSep + b.
std::string joinPath(const std::string& a, const std::string& b);
// Stored paths use "/", local paths kSep. On POSIX both are "/", so both are the identity: a
// "\\" is an ordinary character of a local file name there and must stay one (mapping it to "/"
// would make the stored path name another item). On Windows they swap "/" and "\\".
std::string toBackslashes(const std::string& path);  // every "/" becomes kSep
std::string toSlashes(const std::string& path);      // every kSep becomes "/"

// Whether the stored path lies below the stored path folder: it begins with folder and "/".
// On Windows ASCII letters compare without regard to case, as its file systems (and SQL's LIKE)
// do, every other character exactly; on POSIX, where names differ by case, bytes compare
// exactly (./A/x is never below ./a).
// VOREL_PATHS_IGNORE_CASE is the same choice for the preprocessor (texts of SQL built from it).
#ifdef _WIN32
#define VOREL_PATHS_IGNORE_CASE 1
#else
#define VOREL_PATHS_IGNORE_CASE 0
#endif
inline constexpr bool kPathsIgnoreCase = VOREL_PATHS_IGNORE_CASE != 0;
bool isBelow(std::string_view path, std::string_view folder);

// Whether the local file systems refuse the control characters (1 to 31) in names, as
// Windows' do; POSIX names may hold them.
inline constexpr bool kNamesRefuseControlChars =
#ifdef _WIN32
    true;
#else
    false;
#endif

// ---- digest -----------------------------------------------------------------------------
// MD5 of the content as 32 lowercase hex digits in out[33], read in chunks of 1024 bytes;
// out stays empty ("") when the file cannot be opened, is not a regular file, or a read fails.
void fileDigest(const std::string& path, char out[33]);
inline std::string fileDigest(const std::string& path) {
  char out[33];
  fileDigest(path, out);
  return out;
}

// ---- transfers --------------------------------------------------------------------------
// Joins a libcurl easy handle to the process-wide DNS and cookie share, DNS cache 300 s.
void shareTransferCache(CURL* handle);

}  // namespace vorel
