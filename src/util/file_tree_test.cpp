// The item test, the tree calls and the small system services on both platforms (the Windows
// build runs these under wine).
#include "util/file_tree.h"

#include <gtest/gtest.h>
#ifdef _WIN32
#include <windows.h>
#include <winioctl.h>
#else
#include <unistd.h>
#endif

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "util/paths.h"
#include "util/shell.h"
#include "util/system.h"
#include "util/test_folder.h"

namespace vorel {
namespace {

using testutil::TestFolder;

// Goes through u8string so that the bytes are read as UTF-8 on both platforms. A path built from a
// plain string would use the ANSI code page on Windows, and names such as kLongName could miss
// their files.
std::filesystem::path fsOf(const std::string& p) {
  return std::filesystem::path(std::u8string(p.begin(), p.end()));
}

// Binary mode keeps line ends as they are on disk. A file that cannot be opened gives an empty
// string, so comparing with non-empty text also proves that the file exists.
std::string contentOf(const std::string& p) {
  std::ifstream in(fsOf(p), std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A folder name that makes paths below the test folder longer than 260 characters.
const std::string kLongName = std::string(120, 'l') + "\xe4\xb8\xad";  // ... + "中"

TEST(ItemStat, KindSizeTimeAndWhyItFailed) {
  TestFolder dir;
  const std::string file = dir.write("f.txt", "12345");
  ASSERT_EQ(makeFolder(dir / "d"), 0);
  ASSERT_EQ(makeFolder(dir / kLongName), 0);
  ASSERT_EQ(makeFolder(dir / (kLongName + "/" + kLongName)), 0);
  const std::string deep = dir.write(kLongName + "/" + kLongName + "/x", "abc");
  // Guards the test's own premise: two names of 123 bytes with the separators and "x" make 250
  // bytes, so the test folder's path has to add at least 11 more.
  ASSERT_GT(deep.size(), 260u);
  struct Case {
    std::string path;
    int rc;
    int error;  // errno when rc is -1
    EntryKind kind;
    uint64_t size;
  } const cases[] = {
      {file, 0, 0, EntryKind::kFile, 5},
      {dir / "d", 0, 0, EntryKind::kFolder, 0},
      {deep, 0, 0, EntryKind::kFile, 3},
      {dir / "missing", -1, ENOENT, EntryKind::kFile, 0},
      {dir / "missing/below", -1, ENOENT, EntryKind::kFile, 0},
  };
  for (const Case& c : cases) {
    ItemStat st;
    // Cleared so that an ENOENT left by an earlier case cannot pass for the one this call must
    // set.
    errno = 0;
    const int rc = itemStat(c.path, &st);
    EXPECT_EQ(rc, c.rc) << c.path;
    if (rc != 0) {
      EXPECT_EQ(errno, c.error) << c.path;
      // The kind and size in a failing row only fill the struct and are not compared.
      continue;
    }
    EXPECT_EQ(st.kind, c.kind) << c.path;
    EXPECT_EQ(st.size, c.size) << c.path;
    // The items were made moments ago, so their time in seconds must be near now; two minutes
    // leave room for a slow run and coarse file times.
    EXPECT_LE(std::abs(st.mtime - static_cast<int64_t>(std::time(nullptr))), 120) << c.path;
  }
  // A name below a file is gone too (ENOTDIR on POSIX).
  ItemStat st;
  EXPECT_EQ(itemStat(file + TestFolder::kSeparator + "x", &st), -1);
  EXPECT_TRUE(errno == ENOENT || errno == ENOTDIR) << errno;
}

#ifndef _WIN32
// The link points to a folder, so the two modes must give different kinds: kLink for the link
// itself by default, kFolder once the third argument asks to follow it.
TEST(ItemStat, LinksAreToldApartUnlessFollowed) {
  TestFolder dir;
  ASSERT_EQ(makeFolder(dir / "d"), 0);
  ASSERT_EQ(::symlink((dir / "d").c_str(), (dir / "link").c_str()), 0);
  ItemStat st;
  ASSERT_EQ(itemStat(dir / "link", &st), 0);
  EXPECT_EQ(st.kind, EntryKind::kLink);
  ASSERT_EQ(itemStat(dir / "link", &st, true), 0);
  EXPECT_EQ(st.kind, EntryKind::kFolder);
}
#endif

// Hidden as statPath reports it, from the one call a scan makes: on Windows the attribute, on
// POSIX the name (a leading "." or the marker file).
TEST(ItemStat, HiddenAsStatPathSeesIt) {
  TestFolder dir;
  const std::string marked = dir.write("marked.txt", "m");
  ASSERT_TRUE(setHiddenSystem(marked));
  ASSERT_EQ(makeFolder(dir / "folder"), 0);
  for (const std::string& p :
       {dir.write("plain.txt", "p"), marked, dir.write(".dot", "d"), dir / "folder"}) {
    ItemStat st;
    PathStat ps;
    ASSERT_EQ(itemStat(p, &st), 0) << p;
    ASSERT_EQ(statPath(p, &ps), 0) << p;
    EXPECT_EQ(st.hidden, ps.hidden != 0) << p;
  }
  ItemStat st;
  ASSERT_EQ(itemStat(dir / "plain.txt", &st), 0);
  EXPECT_FALSE(st.hidden);
  ASSERT_EQ(itemStat(dir / ".dot", &st), 0);
  EXPECT_TRUE(st.hidden);  // POSIX by its name; wine also shows such names hidden
#ifdef _WIN32
  ASSERT_EQ(itemStat(marked, &st), 0);
  EXPECT_TRUE(st.hidden);
#endif
}

// Reading the files back after each refusal shows that the failed call removed nothing on its way.
TEST(RemoveFolder, OnlyAnEmptyFolder) {
  TestFolder dir;
  ASSERT_EQ(makeFolder(dir / "empty"), 0);
  ASSERT_EQ(makeFolder(dir / "full"), 0);
  dir.write("full/x", "x");
  const std::string file = dir.write("file", "x");
  EXPECT_EQ(removeFolder(dir / "empty"), 0);
  EXPECT_FALSE(std::filesystem::exists(fsOf(dir / "empty")));
  EXPECT_EQ(removeFolder(dir / "full"), -1);
  EXPECT_EQ(contentOf(dir / "full/x"), "x");
  EXPECT_EQ(removeFolder(file), -1);
  EXPECT_EQ(contentOf(file), "x");
}

TEST(TruncateStream, WhatFollowsIsTheWholeContent) {
  TestFolder dir;
  const std::string p = dir.write("part", "old content");
  FILE* f = openFileUtf8(p, "ab+");
  ASSERT_NE(f, nullptr);
  // This text may still sit in the stream's buffer when truncateStream runs. If it were written
  // out afterwards, the file would end up as " morenew" instead of "new".
  ASSERT_GE(std::fputs(" more", f), 0);
  EXPECT_EQ(truncateStream(f), 0);
  ASSERT_GE(std::fputs("new", f), 0);
  ASSERT_EQ(std::fclose(f), 0);
  EXPECT_EQ(contentOf(p), "new");
}

TEST(FolderTree, RemovesEverythingAndRefusesAFile) {
  TestFolder dir;
  const std::string top = dir / "top";
  ASSERT_EQ(makeFolder(top), 0);
  ASSERT_EQ(makeFolder(dir / "top/a"), 0);
  ASSERT_EQ(makeFolder(dir / ("top/" + kLongName)), 0);
  ASSERT_EQ(makeFolder(dir / ("top/" + kLongName + "/" + kLongName)), 0);
  dir.write("top/a/1", "1");
  const std::string readOnly = dir.write("top/a/ro", "r");
  // Windows refuses to delete a read-only file, so the walk has to clear the attribute first. On
  // POSIX the folder's permissions decide, and the file's own mode does not matter.
  ASSERT_TRUE(setReadOnly(readOnly, true));
  dir.write("top/" + kLongName + "/" + kLongName + "/deep", "d");
  const std::string file = dir.write("file", "f");
  EXPECT_FALSE(removeFolderTree(file));
  EXPECT_EQ(contentOf(file), "f");
  EXPECT_TRUE(removeFolderTree(top));
  ItemStat st;
  EXPECT_EQ(itemStat(top, &st), -1);
}

TEST(FolderTree, CopyKeepsContentNamesAndTimes) {
  TestFolder dir;
  ASSERT_EQ(makeFolder(dir / "from"), 0);
  ASSERT_EQ(makeFolder(dir / ("from/" + kLongName)), 0);
  const std::string name = "\xc3\xa9t\xc3\xa9.txt";  // "été.txt"
  dir.write("from/" + name, "summer");
  dir.write("from/" + kLongName + "/" + kLongName, std::string(100000, 'x'));
  const auto old = std::filesystem::file_time_type::clock::now() - std::chrono::hours(48);
  std::filesystem::last_write_time(fsOf(dir / ("from/" + name)), old);
  ItemStat before;
  ASSERT_EQ(itemStat(dir / ("from/" + name), &before), 0);

  ASSERT_TRUE(copyItemTree(dir / "from", dir / "to"));
  EXPECT_EQ(contentOf(dir / ("to/" + name)), "summer");
  EXPECT_EQ(contentOf(dir / ("to/" + kLongName + "/" + kLongName)), std::string(100000, 'x'));
  ItemStat after;
  ASSERT_EQ(itemStat(dir / ("to/" + name), &after), 0);
  EXPECT_EQ(after.mtime, before.mtime);
  // The source is untouched, and a single file copies too.
  EXPECT_EQ(contentOf(dir / ("from/" + name)), "summer");
  ASSERT_TRUE(copyItemTree(dir / ("from/" + name), dir / "single"));
  EXPECT_EQ(contentOf(dir / "single"), "summer");
  // An existing target is never replaced.
  EXPECT_FALSE(copyItemTree(dir / ("from/" + name), dir / "single"));
}

#ifdef _WIN32
// Makes link a junction to the folder target (an empty folder carrying the mount point's
// reparse data). The error of the system when the file system refuses it, else 0.
DWORD makeJunction(const std::string& link, const std::string& target) {
  const std::u16string l = toLongPath(link);
  const std::u16string substitute = u"\\??\\" + toWide(target);
  const std::u16string print = toWide(target);
  if (!CreateDirectoryW(reinterpret_cast<const wchar_t*>(l.c_str()), nullptr)) {
    return GetLastError();
  }
  // The mount point's reparse data: tag, length, reserved, then the substitute name's and the
  // print name's offsets and lengths in bytes, then both names, each ending in a zero.
  std::vector<char> data(MAXIMUM_REPARSE_DATA_BUFFER_SIZE);
  const auto put16 = [&](size_t at, size_t v) {
    const uint16_t x = static_cast<uint16_t>(v);
    std::memcpy(&data[at], &x, 2);
  };
  const size_t subBytes = substitute.size() * 2, printBytes = print.size() * 2;
  const uint32_t tag = IO_REPARSE_TAG_MOUNT_POINT;
  std::memcpy(&data[0], &tag, 4);
  put16(4, 8 + subBytes + 2 + printBytes + 2);
  put16(8, 0);
  put16(10, subBytes);
  put16(12, subBytes + 2);
  put16(14, printBytes);
  std::memcpy(&data[16], substitute.data(), subBytes);
  std::memcpy(&data[16 + subBytes + 2], print.data(), printBytes);
  const DWORD size = static_cast<DWORD>(16 + subBytes + 2 + printBytes + 2);
  HANDLE h = CreateFileW(reinterpret_cast<const wchar_t*>(l.c_str()), GENERIC_WRITE, 0, nullptr,
                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT,
                         nullptr);
  if (h == INVALID_HANDLE_VALUE) return GetLastError();
  DWORD unused = 0;
  const bool made =
      DeviceIoControl(h, FSCTL_SET_REPARSE_POINT, data.data(), size, nullptr, 0, &unused, nullptr);
  const DWORD error = made ? 0 : GetLastError();
  CloseHandle(h);
  if (!made) (void)RemoveDirectoryW(reinterpret_cast<const wchar_t*>(l.c_str()));
  return error;
}

// A junction inside a copied tree is copied as the junction or left out, never followed: what
// it points to (here a folder outside the tree) is neither copied nor touched, and removing
// the copy leaves it alone.
TEST(FolderTree, CopyNeverFollowsAJunction) {
  TestFolder dir;
  ASSERT_EQ(makeFolder(dir / "outside"), 0);
  dir.write("outside/secret.txt", "outside");
  ASSERT_EQ(makeFolder(dir / "from"), 0);
  dir.write("from/a.txt", "a");
  const DWORD error = makeJunction(dir / "from/j", dir / "outside");
  if (error == ERROR_NOT_SUPPORTED || error == ERROR_INVALID_FUNCTION) {
    GTEST_SKIP() << "this file system makes no junctions (wine makes none), error " << error;
  }
  ASSERT_EQ(error, 0u);
  ItemStat st;
  ASSERT_EQ(itemStat(dir / "from/j", &st), 0);
  ASSERT_EQ(st.kind, EntryKind::kLink);

  ASSERT_TRUE(copyItemTree(dir / "from", dir / "to"));
  EXPECT_EQ(contentOf(dir / "to/a.txt"), "a");
  if (itemStat(dir / "to/j", &st) == 0) {
    EXPECT_EQ(st.kind, EntryKind::kLink) << "the junction was followed";
  }
  EXPECT_TRUE(copyItemTree(dir / "from/j", dir / "alone"));
  if (itemStat(dir / "alone", &st) == 0) {
    EXPECT_EQ(st.kind, EntryKind::kLink);
  }
  EXPECT_FALSE(copyItemTree(dir / "from/j", dir / "to/a.txt")) << "an existing item is replaced";

  EXPECT_TRUE(removeFolderTree(dir / "to"));
  EXPECT_TRUE(removeFolderTree(dir / "from"));
  EXPECT_EQ(contentOf(dir / "outside/secret.txt"), "outside");
}
#endif

TEST(SystemServices, LocalTimeAndAddressLiterals) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  ASSERT_TRUE(localTime(now, &local));
  // mktime reads the fields as local time, so it gives back the same second only if localTime
  // filled them for the local zone, daylight saving flag included.
  EXPECT_EQ(std::mktime(&local), now);
  // The refused rows are near misses: three parts instead of four, a part above 255, an empty
  // host, and an IPv6 address still in the brackets that URLs put around it.
  struct Case {
    const char* host;
    bool literal;
  } const cases[] = {
      {"127.0.0.1", true}, {"::1", true},        {"fe80::1", true}, {"example.test", false},
      {"1.2.3", false},    {"256.1.1.1", false}, {"", false},       {"[::1]", false},
  };
  for (const Case& c : cases) EXPECT_EQ(isIpAddress(c.host), c.literal) << c.host;
  ignoreBrokenPipeSignal();  // harmless to call again
}

}  // namespace
}  // namespace vorel
