// The file calls on Windows: long paths, the ANSI code page, attributes, renames, the reader.
#include <direct.h>
#include <io.h>
#include <windows.h>
// After windows.h, which it needs.
#include <gtest/gtest.h>
#include <winioctl.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "util/file_handles.h"
#include "util/paths.h"
#include "util/test_folder.h"

namespace vorel {
namespace {

using testutil::TestFolder;

// Runs the Windows path and file functions against real files and checks results, errno and the
// attributes Windows itself reports. Most tests build a TestFolder, fill it through writeFile,
// call one function and then look at the disk by another route, such as attributesOf, fileDigest
// or a raw Windows handle. Within a test the steps depend on each other: later checks rely on what
// earlier calls created, or on failed calls having left everything in place. Two tests skip
// themselves when the machine lacks what they need, a given code page or a second volume.
const wchar_t* wide(const std::u16string& s) { return reinterpret_cast<const wchar_t*>(s.c_str()); }

// Asks Windows directly, without statPath, so a test of a move or removal does not rest on another
// function under test. INVALID_FILE_ATTRIBUTES means the item could not be found or queried.
DWORD attributesOf(const std::string& path) { return GetFileAttributesW(wide(toLongPath(path))); }

bool writeFile(const std::string& path, const std::string& content) {
  FilePtr f(openFileUtf8(path, "wb"));
  // A null stream ends the chain before fwrite. Empty content counts as success (0 of 0 bytes
  // written) and leaves an empty file, which some tests use.
  return f && std::fwrite(content.data(), 1, content.size(), f.get()) == content.size() &&
         closeChecked(std::move(f));
}

// ---- path strings ---------------------------------------------------------------------------

TEST(PathStringsWin, BackslashIsTheSeparator) {
  // parentOf cuts at the last backslash and parentOfSlash at the last "/"; a path without that
  // separator comes back whole. So "C:\a/b" gives "C:" from the first and "C:\a" from the second.
  struct Case {
    std::string in, parent, parentSlash, slashes, backslashes;
  } const cases[] = {
      {"C:\\a\\b.txt", "C:\\a", "C:\\a\\b.txt", "C:/a/b.txt", "C:\\a\\b.txt"},
      {"./Docs/x/y.txt", "./Docs/x/y.txt", "./Docs/x", "./Docs/x/y.txt", ".\\Docs\\x\\y.txt"},
      {"C:\\a/b", "C:", "C:\\a", "C:/a/b", "C:\\a\\b"},
      {"name", "name", "name", "name", "name"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parentOf(c.in), c.parent) << c.in;
    EXPECT_EQ(parentOfSlash(c.in), c.parentSlash) << c.in;
    EXPECT_EQ(toSlashes(c.in), c.slashes) << c.in;
    EXPECT_EQ(toBackslashes(c.in), c.backslashes) << c.in;
  }
  EXPECT_EQ(joinPath("C:\\data", "log"), "C:\\data\\log");
}

// ---- long paths -----------------------------------------------------------------------------

// Every file call on a path far beyond the classic 260 characters, non-ASCII names included.
TEST(LongPaths, EveryFileCallWorksBeyond260Characters) {
  TestFolder dir;
  std::string deep = dir.path();
  const std::string part = std::string(60, 'd') + "\xE4\xB8\xAD";  // 61 characters
  for (int i = 0; i < 5; ++i) {
    deep = joinPath(deep, part + std::to_string(i));
    // makeFolder creates a single level, so each folder has to exist before the next one is made
    // inside it.
    ASSERT_EQ(makeFolder(deep), 0) << GetLastError();
  }
  const std::string file = joinPath(deep, "f\xC3\xA9.txt");
  // Each folder name is 62 UTF-16 units with its digit. Five of them with their separators make
  // 315, so the limit is passed whatever the length of the test folder's own path.
  ASSERT_GT(toWide(file).size(), 300u);
  ASSERT_TRUE(writeFile(file, "abc"));

  PathStat st;
  ASSERT_EQ(statPath(file, &st), 0);
  EXPECT_EQ(st.size, 3u);
  EXPECT_EQ(st.mode, kModeFile | kModeRead | kModeWrite);
  EXPECT_EQ(fileSize(file), 3u);
  EXPECT_EQ(fileDigest(file), "900150983cd24fb0d6963f7d28e17f72");

  std::vector<std::string> names;
  // The loop below must read to the end: readDir closes the search handle there, so the reader,
  // which lives until the test returns, does not hold the folder when it is removed.
  DirReaderPtr reader = openDir(deep);
  ASSERT_NE(reader, nullptr);
  while (const DirEntry* e = readDir(reader)) names.push_back(e->name);
  // The reader passes "." and ".." through, so callers that walk a tree have to skip them.
  EXPECT_EQ(names, (std::vector<std::string>{".", "..", "f\xC3\xA9.txt"}));

  const std::string moved = joinPath(deep, "g.txt");
  EXPECT_EQ(renameFileUtf8(file, moved), 0);
  EXPECT_EQ(statPath(file, &st), -1);
  EXPECT_EQ(removeFileUtf8(moved), 0);
  for (int i = 0; i < 5; ++i) {  // the folders, deepest first
    EXPECT_EQ(removeFileUtf8(deep), 0);
    // joinPath put a backslash before each name, so parentOf takes off exactly one level per
    // round.
    deep = parentOf(deep);
  }
}

// ---- the ANSI code page ---------------------------------------------------------------------

// toAnsi is the form a library that takes narrow paths opens (libcurl's cookie file): a name
// the code page can write opens through it, one it cannot is a "?" and does not.
TEST(AnsiNames, NarrowPathsOpenTheSameFile) {
  if (GetACP() != 1252)
    GTEST_SKIP() << "cases written for code page 1252, this one is " << GetACP();
  EXPECT_EQ(toAnsi(u"caf\u00E9"), "caf\xE9");
  EXPECT_EQ(toAnsi(u"\u4E2D.txt"), "?.txt");
  // Empty text returns before the conversion call, which treats a length of 0 as an error.
  EXPECT_EQ(toAnsi(u""), "");

  TestFolder dir;
  const std::string inCodePage = dir / "caf\xC3\xA9.txt";
  ASSERT_TRUE(writeFile(inCodePage, "x"));
  EXPECT_EQ(toNarrowPath(inCodePage), toAnsi(toWide(inCodePage)));
  // The plain fopen reads its name in the narrow code page, as a library taking narrow paths
  // would.
  FILE* f = std::fopen(toNarrowPath(inCodePage).c_str(), "rb");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(std::fgetc(f), 'x');
  std::fclose(f);

  const std::string outside = dir / "\xE4\xB8\xAD.txt";
  ASSERT_TRUE(writeFile(outside, "x"));
  // The file does exist under its real name, but the converted name holds "?", which Windows does
  // not allow in a file name, so the open fails.
  EXPECT_EQ(std::fopen(toAnsi(toWide(outside)).c_str(), "rb"), nullptr);
}

// ---- file test ------------------------------------------------------------------------------

FILETIME fileTimeOf(int64_t unixSeconds) {
  // The inverse of unixSeconds in paths_win.cpp: 1500000000 s becomes 15000000000000000 ticks,
  // plus the 1601 to 1970 offset gives 131444736000000000. The casts then split that into its low
  // and high 32 bits.
  const uint64_t ticks = static_cast<uint64_t>(unixSeconds) * 10000000ULL + 116444736000000000ULL;
  return FILETIME{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
}

TEST(StatPathWin, AttributesTimesAndDrive) {
  TestFolder dir;
  const std::string p = dir / "plain name";  // no "." in front: hidden is the attribute's
  ASSERT_TRUE(writeFile(p, "12345"));
  {
    HANDLE h = CreateFileW(wide(toLongPath(p)), FILE_WRITE_ATTRIBUTES, 0, nullptr, OPEN_EXISTING, 0,
                           nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    // Three different times, so that a mix-up of the fields shows. They are set after the content
    // is written, since writing would move the write time again.
    const FILETIME created = fileTimeOf(1500000000), accessed = fileTimeOf(1600000000),
                   written = fileTimeOf(1700000000);
    ASSERT_TRUE(SetFileTime(h, &created, &accessed, &written));
    CloseHandle(h);
  }
  // This call replaces the whole attribute set rather than adding to it. That is why passing only
  // the read-only flag further down also clears hidden.
  ASSERT_TRUE(
      SetFileAttributesW(wide(toLongPath(p)), FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_READONLY));
  PathStat st;
  ASSERT_EQ(statPath(p, &st), 0);
  // statPath sets errno to 0 on success, which C library calls normally do not do.
  EXPECT_EQ(errno, 0);
  EXPECT_EQ(st.hidden, 1);
  EXPECT_EQ(st.mode, kModeFile | kModeRead);
  EXPECT_EQ(st.size, 5u);
  // The creation time is the file system's birth time (wine gives the write time instead).
  EXPECT_GE(st.ctime, 1500000000);
  EXPECT_EQ(st.atime, 1600000000);
  EXPECT_EQ(st.mtime, 1700000000);
  // The device is the process's current drive, not the one in the path. _getdrive counts from 1
  // for A:, so C: is 3 there and 2 here.
  EXPECT_EQ(st.device, _getdrive() - 1);
  EXPECT_EQ(st.rdevice, st.device);
  EXPECT_EQ(st.links, 1);
  ASSERT_TRUE(SetFileAttributesW(wide(toLongPath(p)), FILE_ATTRIBUTE_READONLY));
  ASSERT_EQ(statPath(p, &st), 0);
  EXPECT_EQ(st.hidden, 0);
  EXPECT_EQ(st.mode, kModeFile | kModeRead);
  ASSERT_TRUE(SetFileAttributesW(wide(toLongPath(p)), FILE_ATTRIBUTE_NORMAL));
  ASSERT_EQ(statPath(p, &st), 0);
  EXPECT_EQ(st.mode, kModeFile | kModeRead | kModeWrite);

  ASSERT_EQ(statPath(dir.path(), &st), 0);
  EXPECT_EQ(st.mode, kModeFolder | kModeRead | kModeWrite);

  // "C:\x/": found by the retry without the trailing "/"s; a missing one is ENOENT.
  EXPECT_EQ(statPath(dir.path() + "//", &st), 0);
  EXPECT_EQ(st.mode & kModeFolder, kModeFolder);
  EXPECT_EQ(statPath(dir / "missing", &st), -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(statPath(dir / "missing/", &st), -1);
  EXPECT_EQ(errno, ENOENT);
}

// What an upload stamps its file with (size and write time to the tick): the UTF-8 path must
// reach the file whatever its characters, in the code page, outside it, beyond 16 bits, and
// below a long path; a narrow or second-precision view of it would see no file or no change.
TEST(ItemStatWin, NamesOutsideAsciiAndWriteTimesToTheTick) {
  TestFolder dir;
  const std::string part = std::string(60, 'd') + "\xC3\xA9";
  std::string deep = dir.path();
  for (int i = 0; i < 5; ++i) {
    deep = joinPath(deep, part + std::to_string(i));
    ASSERT_EQ(makeFolder(deep), 0) << GetLastError();
  }
  const std::string names[] = {
      "caf\xC3\xA9 cr\xC3\xA8me.txt",                           // in code page 1252
      "\xE4\xB8\xAD\xE6\x96\x87 \xE6\x96\x87\xE4\xBB\xB6.txt",  // outside it
      "emoji \xF0\x9F\x8E\x89.txt",                             // beyond 16 bits
      "A\xCC\x8A.txt",                                          // a combining mark, kept as it is
  };
  for (const std::string& base : {dir.path(), deep}) {
    for (const std::string& name : names) {
      const std::string p = joinPath(base, name);
      SCOPED_TRACE(p);
      ASSERT_TRUE(writeFile(p, "12345"));
      for (const bool follow : {false, true}) {
        ItemStat st;
        ASSERT_EQ(itemStat(p, &st, follow), 0) << errno;
        EXPECT_EQ(st.kind, EntryKind::kFile);
        EXPECT_EQ(st.size, 5u);
      }
      // Two write times one tick (100 ns) apart within the same second differ.
      const uint64_t tick = 17000000000000000ULL + 116444736000000000ULL + 1234567;
      int64_t seen[2] = {0, 0};
      for (int i = 0; i < 2; ++i) {
        HANDLE h = CreateFileW(wide(toLongPath(p)), FILE_WRITE_ATTRIBUTES, 0, nullptr,
                               OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
        const FILETIME t{static_cast<DWORD>(tick + i), static_cast<DWORD>((tick + i) >> 32)};
        ASSERT_TRUE(SetFileTime(h, nullptr, nullptr, &t));
        CloseHandle(h);
        ItemStat st;
        ASSERT_EQ(itemStat(p, &st, true), 0);
        seen[i] = st.mtimeNs;
        EXPECT_EQ(st.mtime, 1700000000);
      }
      EXPECT_EQ(seen[0], 1700000000LL * 1000000000LL + 123456700LL);
      EXPECT_EQ(seen[1] - seen[0], 100);
      ASSERT_EQ(removeFileUtf8(p), 0);
      ItemStat st;
      EXPECT_EQ(itemStat(p, &st), -1);
      EXPECT_EQ(errno, ENOENT);
    }
  }
}

TEST(StatPathWin, FileOverFourGiB) {
  TestFolder dir;
  const std::string p = dir / "big";
  HANDLE h = CreateFileW(wide(toLongPath(p)), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  // DeviceIoControl needs somewhere to put the byte count when no overlapped structure is given,
  // even if nobody reads it.
  DWORD ignored;
  // Marked sparse before it grows, so the 5 GiB need not take up disk space. The result is not
  // checked because the sizes below are the same either way.
  DeviceIoControl(h, FSCTL_SET_SPARSE, nullptr, 0, nullptr, 0, &ignored, nullptr);
  LARGE_INTEGER end;
  end.QuadPart = 5368709120LL;
  EXPECT_TRUE(SetFilePointerEx(h, end, nullptr, FILE_BEGIN) && SetEndOfFile(h));
  CloseHandle(h);
  PathStat st;
  ASSERT_EQ(statPath(p, &st), 0);
  // 5368709120 - 4294967296 = 1073741824: statPath fills size from the low half alone, so code
  // that needs the full length calls fileSize.
  EXPECT_EQ(st.size, 1073741824u);  // the low 32 bits
  EXPECT_EQ(fileSize(p), 5368709120u);
  // fileSize opens without the flag that folders require, so the open fails and gives 0. A result
  // of 0 therefore does not tell an empty file from a folder or a missing item.
  EXPECT_EQ(fileSize(dir.path()), 0u);  // a folder
  EXPECT_EQ(fileSize(dir / "missing"), 0u);
}

// ---- file calls -----------------------------------------------------------------------------

TEST(FileCallsWin, StreamsAreNotInherited) {
  TestFolder dir;
  // The order matters: "wb" creates the file that "rb", and openRegularFileUtf8 after the loop,
  // then open.
  for (const char* mode : {"wb", "rb", "a"}) {
    FilePtr f(openFileUtf8(dir / "f", mode));
    ASSERT_NE(f, nullptr) << mode;
    DWORD flags = 0;
    ASSERT_TRUE(
        GetHandleInformation(reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(f.get()))), &flags));
    EXPECT_EQ(flags & HANDLE_FLAG_INHERIT, 0u) << mode;
  }
  FilePtr r(openRegularFileUtf8(dir / "f"));
  EXPECT_NE(r, nullptr);
  EXPECT_EQ(openRegularFileUtf8(dir.path()), nullptr);
  EXPECT_EQ(errno, EINVAL);
  // The empty string marks a file that could not be read; an empty file still has a digest of 32
  // characters.
  EXPECT_EQ(fileDigest(dir.path()), "");
}

TEST(FileCallsWin, RenameNeverReplaces) {
  TestFolder dir;
  ASSERT_TRUE(writeFile(dir / "a", "A"));
  ASSERT_TRUE(writeFile(dir / "b", "B"));
  ASSERT_EQ(makeFolder(dir / "d"), 0);
  ASSERT_EQ(makeFolder(dir / "e"), 0);
  struct Case {
    std::string from, to;
    int result, error;
  } const cases[] = {
      {"a", "b", -1, EEXIST},  // an existing file stays
      {"d", "e", -1, EEXIST},  // an existing folder stays
      {"a", "d", -1, EEXIST},  // ... also for a file moved onto it
      {"missing", "x", -1, ENOENT}, {"a", "c", 0, 0}, {"d", "e/d", 0, 0},  // a folder into another
  };
  // The cases run in order on the same items: "a" and "d" can move in the last rows only because
  // the earlier attempts failed and left them there.
  for (const Case& c : cases) {
    errno = 0;
    EXPECT_EQ(renameFileUtf8(dir / c.from, dir / c.to), c.result) << c.from << " " << c.to;
    // renameFileUtf8 leaves errno alone on success, so it is compared for failures only.
    if (c.result != 0) {
      EXPECT_EQ(errno, c.error) << c.from << " " << c.to;
    }
  }
  FilePtr b(openFileUtf8(dir / "b", "rb"));
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(std::fgetc(b.get()), 'B');
}

// Into the engine's trash on another volume: VOREL_TEST_OTHER_VOLUME names a folder there
// (scripts/test-win.sh gives one on another file system).
TEST(FileCallsWin, RenameMovesFilesAcrossVolumes) {
  const char* other = std::getenv("VOREL_TEST_OTHER_VOLUME");
  if (!other || !*other) GTEST_SKIP() << "no folder on another volume";
  TestFolder dir;
  // The process id keeps runs that share the other volume apart.
  const std::string there = joinPath(other, "moved-" + std::to_string(GetCurrentProcessId()));
  ASSERT_EQ(makeFolder(there), 0);
  ASSERT_TRUE(writeFile(dir / "a", "A"));
  ASSERT_TRUE(writeFile(dir / "b", "B"));
  ASSERT_EQ(makeFolder(dir / "d"), 0);

  // For a file the move may fall back to copy and delete, so both the source's absence and the
  // content at the target are checked.
  EXPECT_EQ(renameFileUtf8(dir / "a", joinPath(there, "a")), 0);
  EXPECT_EQ(attributesOf(dir / "a"), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(fileDigest(joinPath(there, "a")), "7fc56270e7a70fa81a5935b72eacbe29");  // "A"
  errno = 0;
  EXPECT_EQ(renameFileUtf8(dir / "b", joinPath(there, "a")), -1);  // never replaces there either
  EXPECT_EQ(errno, EEXIST);
  EXPECT_EQ(fileDigest(joinPath(there, "a")), "7fc56270e7a70fa81a5935b72eacbe29");
  // A folder does not move between volumes: the caller copies it (EXDEV says so).
  EXPECT_EQ(renameFileUtf8(dir / "d", joinPath(there, "d")), -1);
  EXPECT_EQ(errno, EXDEV);

  EXPECT_EQ(removeFileUtf8(joinPath(there, "a")), 0);
  // Succeeds only if the folder is empty, so it also shows that the refused folder move left
  // nothing behind.
  EXPECT_EQ(removeFileUtf8(there), 0);
}

TEST(FileCallsWin, RemoveAndMakeFolder) {
  TestFolder dir;
  ASSERT_EQ(makeFolder(dir / "d"), 0);
  EXPECT_EQ(makeFolder(dir / "d"), -1);
  EXPECT_EQ(errno, EEXIST);
  EXPECT_EQ(makeFolder(dir / "x/y"), -1);  // one level only
  ASSERT_TRUE(writeFile(dir / "d/f", ""));
  EXPECT_EQ(removeFileUtf8(dir / "d"), -1);  // not empty
  EXPECT_EQ(errno, ENOTEMPTY);
  EXPECT_EQ(removeFileUtf8(dir / "d/f"), 0);
  EXPECT_EQ(removeFileUtf8(dir / "d"), 0);
  EXPECT_EQ(attributesOf(dir / "d"), INVALID_FILE_ATTRIBUTES);
  // With no attributes to read, removal takes the file branch, and DeleteFileW's "not found"
  // becomes ENOENT.
  EXPECT_EQ(removeFileUtf8(dir / "d"), -1);
  EXPECT_EQ(errno, ENOENT);
}

// ---- directory reader -----------------------------------------------------------------------

TEST(DirReaderWin, KindsAndNames) {
  TestFolder dir;
  ASSERT_EQ(makeFolder(dir / "sub"), 0);
  ASSERT_TRUE(writeFile(dir / "\xE6\x96\x87\xE4\xBB\xB6.txt", ""));
  std::vector<std::pair<std::string, EntryKind>> seen;
  for (const std::string& path : {dir.path(), dir.path() + "\\"}) {  // with a separator at the end
    // Only the second pass's entries reach the comparison below; the first pass checks that the
    // path opens and reads to its end.
    seen.clear();
    DirReaderPtr reader = openDir(path);
    ASSERT_NE(reader, nullptr) << path;
    while (const DirEntry* e = readDir(reader)) seen.emplace_back(e->name, e->kind);
    EXPECT_EQ(readDir(reader), nullptr);  // stays at the end
  }
  // The order of entries is up to the file system, so they are sorted by bytes: "." first, "sub"
  // next, and the name starting with 0xE6 last.
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, EntryKind>>{
                      {".", EntryKind::kFolder},
                      {"..", EntryKind::kFolder},
                      {"sub", EntryKind::kFolder},
                      {"\xE6\x96\x87\xE4\xBB\xB6.txt", EntryKind::kFile},
                  }));
  EXPECT_EQ(openDir(dir / "missing"), nullptr);
  EXPECT_EQ(errno, ENOENT);
  // Refused before any search, because the long form of an empty path is just the bare prefix.
  EXPECT_EQ(openDir(""), nullptr);
  EXPECT_EQ(closeDir(nullptr), -1);
  EXPECT_EQ(errno, EBADF);
}

}  // namespace
}  // namespace vorel
