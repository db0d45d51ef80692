// The file calls on POSIX.
#include <curl/curl.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "util/app_config.h"
#include "util/file_handles.h"
#include "util/paths.h"
#include "util/test_folder.h"

namespace vorel {
namespace {

using testutil::TestFolder;

// ---- file test ------------------------------------------------------------------------------

void setTimes(const std::string& path, time_t atime, time_t mtime) {
  // utimensat takes the access time first and the modification time second. ASSERT_EQ leaves only
  // this helper when it fails; the calling test then goes on with the times the file already had.
  const timespec times[2] = {{atime, 0}, {mtime, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// The narrow form of a path is its bytes, even those that are no UTF-8 (a name is any bytes).
TEST(NarrowPaths, BytesUnchanged) {
  // The second path would not survive a round trip through toWide, which turns \xE9 and \xFF into
  // one U+FFFD each. Equality here therefore shows that no conversion takes place.
  for (const char* p : {"/a/caf\xC3\xA9", "/a/\xE9\xFF", ""}) {
    EXPECT_EQ(toNarrowPath(p), p);
  }
}

TEST(StatPath, HiddenReadOnlyFile) {
  TestFolder dir;
  const std::string p = dir.write(".secret", "12345");
  // 0444 clears the owner's write bit, so statOnce leaves out kModeWrite and the mode is 0x8000 |
  // 0x100 = 0x8100.
  ASSERT_EQ(::chmod(p.c_str(), 0444), 0);
  setTimes(p, 1600000000, 1700000000);
  PathStat st;
  // A stale errno is planted first, so that the check for 0 below proves that statPath clears it
  // on success.
  errno = EIO;
  ASSERT_EQ(statPath(p, &st), 0);
  EXPECT_EQ(errno, 0);
  EXPECT_EQ(st.hidden, 1);
  EXPECT_EQ(st.mode, kModeFile | kModeRead);
  EXPECT_EQ(st.size, 5u);
  EXPECT_EQ(st.atime, 1600000000);
  EXPECT_EQ(st.mtime, 1700000000);
  // From here on the values are constants that statOnce fills in for every item, not what the
  // system reports: the link count is 1, and the device and owner fields are 0.
  EXPECT_EQ(st.links, 1);
  EXPECT_EQ(st.device, 0);
  EXPECT_EQ(st.rdevice, 0);
  EXPECT_EQ(st.uid, 0);
  EXPECT_EQ(st.gid, 0);
}

// Two saves within one second differ in the part below it.
TEST(StatPath, NanosecondsOfTheModificationTime) {
  TestFolder dir;
  const std::string p = dir.write("a.txt", "a");
  // The access time gets another fraction than the modification time, so reading the wrong one of
  // the two would show up in mtimeNs.
  const timespec times[2] = {{1700000000, 250000000}, {1700000000, 123456789}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
  PathStat st;
  ASSERT_EQ(statPath(p, &st), 0);
  EXPECT_EQ(st.mtime, 1700000000);
  EXPECT_EQ(st.mtimeNs, 123456789);
}

TEST(StatPath, ModesAndHiddenNames) {
  TestFolder dir;
  ASSERT_EQ(::mkdir((dir / "folder").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((dir / "locked").c_str(), 0555), 0);
  ASSERT_EQ(::mkdir((dir / ".hiddenfolder").c_str(), 0755), 0);
  dir.write("plain.txt");
  dir.write("group-writable-only");
  ASSERT_EQ(::chmod((dir / "group-writable-only").c_str(), 0464), 0);
  dir.write("marker.json");
  // isHiddenName reads the marker name from the shared configuration at each call. The earlier
  // value is put back at the end, so that later tests in this process do not see marker.json as
  // hidden.
  const std::string savedMarker = appConfig().markerFileName;
  appConfig().markerFileName = "marker.json";

  // The modes are sums of the kMode bits: 0x4180 is folder 0x4000 + read 0x100 + write 0x80, and
  // 0x8100 is a file without the write bit. The read bit is set without looking at the
  // permissions. "folder/." has the base name ".", which isHiddenName exempts from its leading dot
  // rule.
  struct Case {
    std::string path;
    uint16_t mode;
    int16_t hidden;
  } const cases[] = {
      {dir / "folder", 0x4180, 0},
      {dir / "locked", 0x4100, 0},
      {dir / ".hiddenfolder", 0x4180, 1},
      {dir / "plain.txt", 0x8180, 0},
      {dir / "group-writable-only", 0x8100, 0},  // only the owner's write bit counts
      {dir / "marker.json", 0x8180, 1},          // the marker file is hidden by its name
      {dir / "folder/.", 0x4180, 0},
  };
  for (const Case& c : cases) {
    PathStat st;
    ASSERT_EQ(statPath(c.path, &st), 0) << c.path;
    EXPECT_EQ(st.mode, c.mode) << c.path;
    EXPECT_EQ(st.hidden, c.hidden) << c.path;
  }
  appConfig().markerFileName = savedMarker;
}

TEST(StatPath, TrailingSlashes) {
  TestFolder dir;
  ASSERT_EQ(::mkdir((dir / "dir").c_str(), 0755), 0);
  dir.write("file", "abc");
  // "file/" fails as such on POSIX and succeeds through the retry without the slashes.
  for (const std::string& p : {dir / "dir/", dir / "dir//", dir / "file/", dir / "file///"}) {
    PathStat st;
    // For "file/" the first statOnce fails and leaves ENOENT behind; the retry has to replace it
    // with 0, not just return success.
    errno = EIO;
    EXPECT_EQ(statPath(p, &st), 0) << p;
    EXPECT_EQ(errno, 0) << p;
  }
  PathStat st;
  ASSERT_EQ(statPath(dir / "file/", &st), 0);
  EXPECT_EQ(st.mode & kModeFile, kModeFile);
  EXPECT_EQ(st.size, 3u);
  // The retry is limited to 259 bytes without the slashes. "//...//tmp/x/file" names the
  // same file at any length.
  for (const size_t length : {259u, 260u, 300u}) {
    std::string deep = dir / "file";
    while (deep.size() < length) deep.insert(0, "/");
    // Without a trailing slash the first look-up succeeds, so the 259 byte limit does not come
    // into play at any of these lengths.
    EXPECT_EQ(statPath(deep, &st), 0) << length;
    errno = 0;
    // The limit counts what is left after the slashes are stripped: 259 bytes plus "/" is still
    // retried, 260 plus "/" gives up with ENOENT although the file exists.
    EXPECT_EQ(statPath(deep + "/", &st), length <= 259 ? 0 : -1) << length;
    EXPECT_EQ(errno, length <= 259 ? 0 : ENOENT) << length;
  }
}

TEST(StatPath, ErrnoMapping) {
  TestFolder dir;
  dir.write("file");
  // statOnce passes ENAMETOOLONG on as it is, while ENOTDIR falls into its default branch and
  // becomes ENOENT. "missing/" goes through the retry and fails there again; the empty path
  // returns before any retry.
  struct Case {
    std::string path;
    int err;
  } const cases[] = {
      {dir / "missing", ENOENT},
      {dir / "missing/", ENOENT},
      {"", ENOENT},
      {dir / "file/below", ENOENT},  // ENOTDIR from the system
      {dir / std::string(300, 'n'), ENAMETOOLONG},
  };
  for (const Case& c : cases) {
    PathStat st;
    errno = 0;
    EXPECT_EQ(statPath(c.path, &st), -1) << c.path;
    EXPECT_EQ(errno, c.err) << c.path;
  }
}

TEST(StatPath, SparseFileOverFourGiB) {
  TestFolder dir;
  const std::string p = dir / "sparse.bin";
  const int fd = ::open(p.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  // ftruncate extends the file to 5 GiB without writing any content, so the test needs hardly any
  // disk space.
  ASSERT_EQ(::ftruncate(fd, 5368709120LL), 0);
  ::close(fd);
  PathStat st;
  ASSERT_EQ(statPath(p, &st), 0);
  // PathStat.size keeps the low 32 bits only: 5368709120 - 4294967296 = 1073741824. fileSize
  // returns the full value.
  EXPECT_EQ(st.size, 1073741824u);
  EXPECT_EQ(fileSize(p), 5368709120ULL);
}

TEST(FileSize, ZeroWhenNotAFile) {
  TestFolder dir;
  // 0 also stands for an existing empty file, so a caller cannot tell the cases apart by fileSize
  // alone.
  EXPECT_EQ(fileSize(dir / "missing"), 0u);
  EXPECT_EQ(fileSize(dir.path()), 0u);
  EXPECT_EQ(fileSize(dir.write("x", "1234")), 4u);
}

// ---- file calls -----------------------------------------------------------------------------

TEST(FileCalls, OpenIsCloseOnExec) {
  TestFolder dir;
  // The order matters: "wb" creates the file that "rb" and "r+be" need. "r+be" already carries the
  // "e", so openFileUtf8 adds no second one; the other modes get it appended, as in "wbe".
  for (const char* mode : {"wb", "a", "rb", "r+be"}) {
    FilePtr f(openFileUtf8(dir / "f", mode));
    ASSERT_NE(f, nullptr) << mode;
    EXPECT_TRUE(::fcntl(::fileno(f.get()), F_GETFD) & FD_CLOEXEC) << mode;
  }
  EXPECT_EQ(FilePtr(openFileUtf8(dir / "missing", "rb")), nullptr);
}

TEST(FileCalls, RenameLogsAndNeverReplaces) {
  TestFolder dir;
  const std::string a = dir.write("a", "A"), b = dir / "b", c = dir.write("c", "C");
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(renameFileUtf8(a, b), 0);
  errno = 0;
  // EEXIST is expected on either route through renameFileUtf8: from renameat2 with
  // RENAME_NOREPLACE, or from the lstat check where the file system lacks that flag.
  EXPECT_EQ(renameFileUtf8(b, c), -1);
  EXPECT_EQ(errno, EEXIST);
  EXPECT_EQ(renameFileUtf8(a, b), -1);  // a is gone
  // Two of the three renames failed, yet each has its line, because the log is written before the
  // system call.
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "RENAME:" + a + "---->" + b + "\n" +
                                                          "RENAME:" + b + "---->" + c + "\n" +
                                                          "RENAME:" + a + "---->" + b + "\n");
  EXPECT_EQ(fileSize(b), 1u);
  // The size would prove nothing here: the file at b is one byte long too, so only the content
  // shows that c was not replaced.
  EXPECT_EQ(fileDigest(c), "0d61f8370cad1d412f80b84d143e1257");  // "C" is untouched

  // An empty folder is not replaced either, and folders rename like files.
  ASSERT_EQ(makeFolder(dir / "d1"), 0);
  ASSERT_EQ(makeFolder(dir / "d2"), 0);
  ::testing::internal::CaptureStdout();
  // A plain rename would succeed here, since POSIX lets a folder replace an empty folder; the
  // refusal comes from renameFileUtf8's own rule.
  EXPECT_EQ(renameFileUtf8(dir / "d1", dir / "d2"), -1);
  EXPECT_EQ(renameFileUtf8(dir / "d1", dir / "d3"), 0);
  ::testing::internal::GetCapturedStdout();
}

// The replacing renames: neither name is missing at any moment, the content moves with them.
TEST(FileCalls, ExchangeSwapsAndReplaceReplaces) {
  TestFolder dir;
  const std::string a = dir.write("a", "A"), b = dir.write("b", "BB"), c = dir / "c";
  ::testing::internal::CaptureStdout();
  // The two contents differ in length, 1 and 2 bytes, so the sizes alone show which content is at
  // which name.
  ASSERT_EQ(exchangeFilesUtf8(a, b), 0);
  EXPECT_EQ(fileSize(a), 2u);
  EXPECT_EQ(fileSize(b), 1u);
  errno = 0;
  EXPECT_EQ(exchangeFilesUtf8(a, c), -1) << "nothing to swap with";
  EXPECT_EQ(errno, ENOENT);
  // After the swap a holds "BB", so b goes from 1 byte back to 2, and a disappears.
  EXPECT_EQ(replaceFileUtf8(a, b), 0);
  EXPECT_EQ(fileSize(b), 2u);
  EXPECT_EQ(fileSize(a), 0u) << "gone";
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "RENAME:" + a + "<--->" + b + "\n" +
                                                          "RENAME:" + a + "<--->" + c + "\n" +
                                                          "RENAME:" + a + "---->" + b + "\n");
}

TEST(FileCalls, RemoveLogsFirst) {
  TestFolder dir;
  const std::string f = dir.write("f"), d = dir / "d";
  ASSERT_EQ(makeFolder(d), 0);
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(removeFileUtf8(f), 0);
  EXPECT_EQ(removeFileUtf8(f), -1);
  // std::remove takes an empty folder as well as a file, so this call succeeds without
  // removeFolder, which would log nothing.
  EXPECT_EQ(removeFileUtf8(d), 0);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "REMOVE:" + f + "\n" + "REMOVE:" + f + "\n" + "REMOVE:" + d + "\n");
  PathStat st;
  EXPECT_EQ(statPath(f, &st), -1);
  EXPECT_EQ(statPath(d, &st), -1);
}

TEST(FileCalls, MakeFolderOneLevel) {
  TestFolder dir;
  // mkdir masks its mode with the process's umask. 022 takes nothing away from 0755, so the exact
  // check below does not depend on the environment; the old mask is restored afterwards.
  const mode_t saved = ::umask(022);
  EXPECT_EQ(makeFolder(dir / "one"), 0);
  // A folder that already exists counts as a failure, so callers that accept one have to check for
  // it themselves.
  EXPECT_EQ(makeFolder(dir / "one"), -1);
  EXPECT_EQ(makeFolder(dir / "two/three"), -1);
  ::umask(saved);
  struct stat st;
  ASSERT_EQ(::stat((dir / "one").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
}

// ---- directory reader -----------------------------------------------------------------------

TEST(DirReader, KindsOfEntries) {
  TestFolder dir;
  dir.write("file.txt");
  ASSERT_EQ(makeFolder(dir / "sub"), 0);
  ASSERT_EQ(::symlink("sub", (dir / "link-to-folder").c_str()), 0);
  ASSERT_EQ(::symlink("file.txt", (dir / "link-to-file").c_str()), 0);
  ASSERT_EQ(::symlink("nowhere", (dir / "dangling").c_str()), 0);
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0644), 0);
  dir.write("\xE4\xB8\xAD\xE6\x96\x87.txt");

  DirReaderPtr reader = openDir(dir.path());
  ASSERT_NE(reader, nullptr);
  // A map makes the comparison independent of the order in which the file system returns the
  // entries. The name is copied into the key, as the entry is overwritten by the next readDir.
  std::map<std::string, EntryKind> seen;
  while (const DirEntry* e = readDir(reader)) seen[e->name] = e->kind;
  // The first null already released the directory stream, so this call returns at readDir's
  // opening check and does not touch the closed stream.
  EXPECT_EQ(readDir(reader), nullptr);  // stays at the end
  // release() hands the reader over to closeDir, which deletes it; with get() the owner would
  // delete it a second time.
  EXPECT_EQ(closeDir(reader.release()), 0);

  const std::map<std::string, EntryKind> expected = {
      {".", EntryKind::kFolder},
      {"..", EntryKind::kFolder},
      {"file.txt", EntryKind::kFile},
      {"sub", EntryKind::kFolder},
      {"link-to-folder", EntryKind::kLink},
      {"link-to-file", EntryKind::kLink},
      {"dangling", EntryKind::kLink},
      {"fifo", EntryKind::kDevice},
      {"\xE4\xB8\xAD\xE6\x96\x87.txt", EntryKind::kFile},
  };
  EXPECT_EQ(seen, expected);
}

TEST(DirReader, Failures) {
  TestFolder dir;
  const std::string file = dir.write("file");
  // The system reports ENOTDIR for the plain file, but openDir reduces each failure to ENOENT.
  for (const std::string& p : {std::string(), dir / "missing", file}) {
    errno = 0;
    EXPECT_EQ(openDir(p), nullptr) << p;
    EXPECT_EQ(errno, ENOENT) << p;
  }
  errno = 0;
  EXPECT_EQ(closeDir(nullptr), -1);
  EXPECT_EQ(errno, EBADF);
  // Closing before the end releases the open stream as well (the sanitizer build checks it),
  // by hand and by the owner alike.
  DirReaderPtr reader = openDir(dir.path());
  ASSERT_NE(reader, nullptr);
  ASSERT_NE(readDir(reader), nullptr);
  EXPECT_EQ(closeDir(reader.release()), 0);
  DirReaderPtr owned = openDir(dir.path());
  ASSERT_NE(readDir(owned), nullptr);
}

// ---- path strings ---------------------------------------------------------------------------

TEST(PathStrings, Table) {
  // A name without a separator is its own parent, whereas "/top" has the empty string as parent,
  // not "/": the separator is at position 0 and substr(0, 0) is empty. A loop that climbs with
  // parentOf must allow for both ends.
  struct Case {
    std::string in, parent, parentSlash, slashes, backslashes;
  } const cases[] = {
      {"/a/b/c.txt", "/a/b", "/a/b", "/a/b/c.txt", "/a/b/c.txt"},
      {"name", "name", "name", "name", "name"},
      {"/top", "", "", "/top", "/top"},
      {"a\\b/c", "a\\b", "a\\b", "a\\b/c", "a\\b/c"},  // "\\" is part of a name here
      {"./Docs/x/y.txt", "./Docs/x", "./Docs/x", "./Docs/x/y.txt", "./Docs/x/y.txt"},
      {"", "", "", "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parentOf(c.in), c.parent) << c.in;
    EXPECT_EQ(parentOfSlash(c.in), c.parentSlash) << c.in;
    EXPECT_EQ(toSlashes(c.in), c.slashes) << c.in;
    EXPECT_EQ(toBackslashes(c.in), c.backslashes) << c.in;
  }
  EXPECT_EQ(joinPath("/data", "log"), "/data/log");
  // An empty first part still gets the separator, so the result is an absolute path.
  EXPECT_EQ(joinPath("", "x"), "/x");
}

// ---- digest ---------------------------------------------------------------------------------

TEST(FileDigest, EmptyWhenUnreadable) {
  TestFolder dir;
  char out[33];
  // The buffer starts filled with "x", so 33 zero bytes show that fileDigest clears all of it
  // before it tries to open the file.
  std::memset(out, 'x', sizeof out);
  fileDigest(dir / "missing", out);
  EXPECT_EQ(std::string(out, 33), std::string(33, '\0'));
  EXPECT_EQ(fileDigest(dir.path()), "");   // a folder opens for reading here, but has no content
  EXPECT_EQ(fileDigest("/dev/zero"), "");  // endless content: not a file
  // A FIFO without a writer: the open must not wait for one (a newVersion of such a path runs
  // on the host's script thread).
  const std::string fifo = dir / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  // A value that fileDigest cannot return, so that the last check also fails if the assignment was
  // never reached.
  std::string digest = "unset";
  EXPECT_TRUE(testutil::returnsWithoutAWriter(fifo, [&] { digest = fileDigest(fifo); }));
  EXPECT_EQ(digest, "");
}

}  // namespace
}  // namespace vorel
