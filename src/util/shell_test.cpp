#include "util/shell.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "util/paths.h"
#include "util/test_folder.h"

namespace vorel {
namespace {

using testutil::TestFolder;

TEST(ShellErrorNames, Table) {
  EXPECT_STREQ(shellErrorName(CANT_CREATE_FOLDER), "CANT_CREATE_FOLDER");
  EXPECT_STREQ(shellErrorName(CANT_UPLOAD), "CANT_UPLOAD");
  EXPECT_STREQ(shellErrorName(CANT_DELETE), "CANT_DELETE");
  EXPECT_STREQ(shellErrorName(CANT_RENAME), "CANT_RENAME");
  EXPECT_STREQ(shellErrorName(CANT_NEWVERSION), "CANT_NEWVERSION");
  EXPECT_EQ(shellErrorName(-1), nullptr);
  EXPECT_EQ(shellErrorName(5), nullptr);
}

TEST(NotifyExplorer, LogsThePathAsReceived) {
  ::testing::internal::CaptureStdout();
  notifyExplorer_1("C%3A%5Ca", 8192, 1234567890123LL);
  notifyExplorer_1("", 0, -1);
  refreshShellItem("/x/y.txt", false);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "notifyExplorer_1:C%3A%5Ca, 8192, 1234567890123\n"
            "notifyExplorer_1:, 0, -1\n"
            "refreshShellItem:/x/y.txt, 0\n");
}

TEST(NotifyExplorer, DecodesEscapedPaths) {
  struct Case {
    std::string in, out;
  } const cases[] = {
      {"C%3A%5Ca", "C:\\a"}, {"%2Fhome%2F%E4%B8%AD.txt", "/home/\xE4\xB8\xAD.txt"},
      {"plain", "plain"},    {"a+b%20c", "a+b c"},
      {"%zz%", "%zz%"},      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(decodeShellPath(c.in), c.out) << c.in;
}

// ---- read-only mark -------------------------------------------------------------------------

mode_t modeOf(const std::string& path) {
  struct stat st;
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  return st.st_mode & 07777;
}

TEST(SetReadOnly, ChangesOnlyTheWriteBits) {
  TestFolder dir;
  struct Case {
    mode_t before;
    bool readOnly;
    mode_t after;
  } const cases[] = {
      {0644, true, 0444},  {0666, true, 0444},  {0755, true, 0555}, {0444, false, 0644},
      {0400, false, 0600}, {0644, false, 0644}, {0444, true, 0444}, {04755, true, 04555},
  };
  for (const Case& c : cases) {
    const std::string p = dir.write("f");
    ASSERT_EQ(::chmod(p.c_str(), c.before), 0);
    ::testing::internal::CaptureStdout();
    EXPECT_TRUE(setReadOnly(p, c.readOnly));
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "文件" + p + "的只读属性设置成功\n");
    EXPECT_EQ(modeOf(p), c.after) << std::oct << c.before << " " << c.readOnly;
  }
}

TEST(SetReadOnly, HiddenReadOnlyFileBecomesWritableAndStaysHidden) {
  TestFolder dir;
  const std::string p = dir.write(".hidden");
  ASSERT_TRUE(setReadOnly(p, true));
  PathStat st;
  ASSERT_EQ(statPath(p, &st), 0);
  EXPECT_EQ(st.mode & kModeWrite, 0);
  ASSERT_TRUE(setReadOnly(p, false));
  ASSERT_EQ(statPath(p, &st), 0);
  EXPECT_EQ(st.mode & kModeWrite, kModeWrite);
  EXPECT_EQ(st.hidden, 1);
  // A folder takes the mark too.
  ASSERT_EQ(makeFolder(dir / "d"), 0);
  EXPECT_TRUE(setReadOnly(dir / "d", true));
  ASSERT_EQ(statPath(dir / "d", &st), 0);
  EXPECT_EQ(st.mode, kModeFolder | kModeRead);
}

TEST(SetReadOnly, MissingFileFailsWithItsErrno) {
  TestFolder dir;
  ::testing::internal::CaptureStdout();
  EXPECT_FALSE(setReadOnly(dir / "missing", true));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "setReadOnly " + (dir / "missing") + " failed, errno:2\n");
}

// ---- lock test ------------------------------------------------------------------------------

// A child process that opens the file, optionally locks it, and holds it until released.
class Holder {
 public:
  enum Lock { kNone, kFlockExclusive, kFlockShared, kFcntlRead };

  Holder(const std::string& path, int flags, Lock lock) {
    int ready[2], release[2];
    if (::pipe(ready) != 0 || ::pipe(release) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close(release[1]);
      const int fd = ::open(path.c_str(), flags);
      bool ok = fd >= 0;
      if (ok && lock == kFlockExclusive) ok = ::flock(fd, LOCK_EX) == 0;
      if (ok && lock == kFlockShared) ok = ::flock(fd, LOCK_SH) == 0;
      if (ok && lock == kFcntlRead) {
        struct flock fl;
        std::memset(&fl, 0, sizeof fl);
        fl.l_type = F_RDLCK;
        fl.l_whence = SEEK_SET;
        ok = ::fcntl(fd, F_SETLK, &fl) == 0;
      }
      const char c = ok ? '1' : '0';
      (void)!::write(ready[1], &c, 1);
      char ignored;
      (void)!::read(release[0], &ignored, 1);  // returns at the parent's close
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(release[0]);
    release_ = release[1];
    char c = '0';
    ready_ = ::read(ready[0], &c, 1) == 1 && c == '1';
    ::close(ready[0]);
  }
  ~Holder() { release(); }

  bool ready() const { return ready_; }
  void release() {
    if (pid_ <= 0) return;
    ::close(release_);
    int status;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int release_ = -1;
  bool ready_ = false;
};

TEST(IsFileLocked, WithoutOtherHolders) {
  TestFolder dir;
  const std::string file = dir.write("f", "x");
  EXPECT_TRUE(isFileLocked(dir / "missing"));
  EXPECT_TRUE(isFileLocked(dir.path()));  // a folder cannot be opened for writing
  EXPECT_FALSE(isFileLocked(file));
  // This process's own handles do not count: the engine writes its downloads itself.
  FILE* own = openFileUtf8(file, "ab");
  ASSERT_NE(own, nullptr);
  EXPECT_FALSE(isFileLocked(file));
  std::fclose(own);
}

TEST(IsFileLocked, OtherProcesses) {
  TestFolder dir;
  const std::string file = dir.write("f", "x");
  struct Case {
    const char* what;
    int flags;
    Holder::Lock lock;
    bool locked;
  } const cases[] = {
      {"open for writing", O_WRONLY, Holder::kNone, true},
      {"open for reading and writing", O_RDWR, Holder::kNone, true},
      {"open for appending", O_WRONLY | O_APPEND, Holder::kNone, true},
      {"open for reading only", O_RDONLY, Holder::kNone, false},
      {"flock exclusive on a read handle", O_RDONLY, Holder::kFlockExclusive, true},
      {"flock shared on a read handle", O_RDONLY, Holder::kFlockShared, true},
      {"fcntl read lock on a read handle", O_RDONLY, Holder::kFcntlRead, true},
  };
  for (const Case& c : cases) {
    Holder holder(file, c.flags, c.lock);
    ASSERT_TRUE(holder.ready()) << c.what;
    EXPECT_EQ(isFileLocked(file), c.locked) << c.what;
    holder.release();
    EXPECT_FALSE(isFileLocked(file)) << c.what << ", after the holder ended";
  }
}

TEST(IsFileLocked, HardLinkOpenedElsewhereCounts) {
  TestFolder dir;
  const std::string file = dir.write("f", "x");
  ASSERT_EQ(::link(file.c_str(), (dir / "other-name").c_str()), 0);
  Holder holder(dir / "other-name", O_WRONLY, Holder::kNone);
  ASSERT_TRUE(holder.ready());
  EXPECT_TRUE(isFileLocked(file));
}

// ---- error reports --------------------------------------------------------------------------

TEST(ReportError, LogsAndHandsTheNameToTheSender) {
  ::testing::internal::CaptureStdout();
  reportError(CANT_NEWVERSION);  // no sender yet: only logged
  std::vector<std::string> sent;
  setErrorSender([&sent](const std::string& name) { sent.push_back(name); });
  for (int n : {4, 0, 1, 2, 3, 9}) reportError(n);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "errNo:4\nerrNo:4\nerrNo:0\nerrNo:1\nerrNo:2\nerrNo:3\nerrNo:9\n");
  EXPECT_EQ(sent, (std::vector<std::string>{"CANT_NEWVERSION", "CANT_CREATE_FOLDER", "CANT_UPLOAD",
                                            "CANT_DELETE", "CANT_RENAME"}));

  setErrorSender(
      [](const std::string&) { throw std::runtime_error("enqueue on stopped ThreadPool"); });
  ::testing::internal::CaptureStdout();
  EXPECT_NO_THROW(reportError(CANT_DELETE));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "errNo:2\n");

  setErrorSender(nullptr);
  ::testing::internal::CaptureStdout();
  reportError(CANT_DELETE);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "errNo:2\n");
  EXPECT_EQ(sent.size(), 5u);
}

}  // namespace
}  // namespace vorel
