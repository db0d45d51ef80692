/*
 * Exercises the shell services on a scratch folder, with child processes and the machine's own
 * /proc table, and compares captured output wherever a log line is part of the result. Lock tests
 * get their second process from Holder, which forks a child that keeps the file open until told to
 * let go. InjectedTable appends made-up descriptors to those found in /proc and records what the
 * lock test asks about them. Forked children inherit this process's descriptors, so the order of
 * opening, forking and waiting matters in these tests. The error sender is shared by the whole
 * process, so the last test expects none at its start and removes its own at the end.
 */
#include "util/shell.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "util/file_handles.h"
#include "util/paths.h"
#include "util/shell_lock.h"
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
  // The two numbers just outside the five entries, 0 to 4, check both ends of the range test.
  EXPECT_EQ(shellErrorName(-1), nullptr);
  EXPECT_EQ(shellErrorName(5), nullptr);
}

TEST(NotifyExplorer, LogsThePathAsReceived) {
  ::testing::internal::CaptureStdout();
  // The expected line still holds the percent signs: the path is logged before decoding. The tag
  // needs more than 32 bits, so narrowing it on the way to the log would change the printed
  // number.
  notifyExplorer_1("C%3A%5Ca", 8192, 1234567890123LL);
  // An empty path is logged too; the early return for it comes after the log line.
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
  // An empty optional never equals a string, so a failed decode fails the case as well. The table
  // pins the edges: a plus sign stays a plus sign, malformed escapes such as "%zz%" pass through
  // unchanged, and empty input gives an empty string, not nullopt.
  for (const Case& c : cases) EXPECT_EQ(decodeShellPath(c.in), c.out) << c.in;
}

// ---- read-only mark -------------------------------------------------------------------------

mode_t modeOf(const std::string& path) {
  struct stat st;
  // EXPECT and not ASSERT, because ASSERT returns without a value and so only compiles in a void
  // function.
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  // Drops the file type but keeps the set-id and sticky bits, so that 04755 becoming 04555 can be
  // checked in full.
  return st.st_mode & 07777;
}

TEST(SetReadOnly, ChangesOnlyTheWriteBits) {
  TestFolder dir;
  // Marking clears all three write bits: 0666 without 0222 is 0444. Unmarking adds only the
  // owner's: 0400 becomes 0600, and 0444 becomes 0644, not 0666. The pairs that start in the
  // wanted state, 0644 and 0444, must succeed without a change.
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
  // Compared with the whole mask, so each bit in kModeWrite has to be back, not just one of them.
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
  // stat fails before any chmod is tried, so exactly one failure line is logged, with errno 2
  // (ENOENT).
  EXPECT_FALSE(setReadOnly(dir / "missing", true));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "setReadOnly " + (dir / "missing") + " failed, errno:2\n");
}

// ---- lock test ------------------------------------------------------------------------------

// A child process that opens the file, optionally locks it, and holds it until released.
class Holder {
 public:
  enum Lock { kNone, kFlockExclusive, kFlockShared, kFcntlRead };

  // Returns once the child has opened and locked the file, or has failed to; ready() tells which.
  // Without this handshake a test could ask before the lock exists.
  Holder(const std::string& path, int flags, Lock lock) {
    // One byte travels through ready, from child to parent. Nothing is ever written to release:
    // its closing is the signal, which is why the child closes its own copy of the write end
    // first; otherwise its read would never end.
    int ready[2], release[2];
    if (::pipe(ready) != 0 || ::pipe(release) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    // The child leaves through _exit, so it neither runs destructors copied from the parent nor
    // goes on with the remaining tests.
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close(release[1]);
      const int fd = ::open(path.c_str(), flags);
      bool ok = fd >= 0;
      // flock works on a descriptor opened only for reading, so these cases show the lock being
      // noticed, not the access mode.
      if (ok && lock == kFlockExclusive) ok = ::flock(fd, LOCK_EX) == 0;
      if (ok && lock == kFlockShared) ok = ::flock(fd, LOCK_SH) == 0;
      if (ok && lock == kFcntlRead) {
        struct flock fl;
        // A zero start and a zero length, measured from SEEK_SET, cover the whole file.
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
    // A child forked while this end is open inherits a copy of it, and the waiting read returns
    // only when the last copy is closed. The tests therefore keep one Holder alive at a time.
    release_ = release[1];
    char c = '0';
    // A child that dies before reporting leaves the pipe at its end, so read returns 0 and the
    // holder counts as not ready. This relies on the parent having closed its own write end above.
    ready_ = ::read(ready[0], &c, 1) == 1 && c == '1';
    ::close(ready[0]);
  }
  ~Holder() { release(); }

  bool ready() const { return ready_; }
  // Waits for the child to end, so its descriptors and locks are gone on return. Setting pid_ to
  // -1 makes a second call, such as the destructor's, do nothing.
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
  FilePtr own(openFileUtf8(file, "ab"));
  ASSERT_NE(own, nullptr);
  // The append handle is found in the pass as this process's own, so its write mode is not
  // counted, and an access check replaces opening the file again.
  EXPECT_FALSE(isFileLocked(file));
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
  // The same answers whether or not this process holds the file open too: then the file is
  // not opened again, and the other processes' locks come from the lock table alone.
  for (const bool heldHere : {false, true}) {
    // Opened for reading only on purpose: each Holder child inherits this descriptor, and a
    // writable one would make every case look held for writing by another process.
    FilePtr own(heldHere ? openFileUtf8(file, "r") : nullptr);
    for (const Case& c : cases) {
      Holder holder(file, c.flags, c.lock);
      ASSERT_TRUE(holder.ready()) << c.what;
      EXPECT_EQ(isFileLocked(file), c.locked) << c.what << ", held here: " << heldHere;
      holder.release();
      // Shows that a true answer above came from the holder and not from the file itself.
      EXPECT_FALSE(isFileLocked(file)) << c.what << ", after the holder ended";
    }
  }
}

TEST(IsFileLocked, KeepsTheLocksOfThisProcess) {
  // Closing any descriptor of a file drops every fcntl lock the process holds on it: asking
  // about a database this process has locked must leave SQLite's locks in place.
  TestFolder dir;
  const std::string file = dir / "held.sqlite";
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr),
            SQLITE_OK);
  // CREATE TABLE commits on its own; BEGIN EXCLUSIVE then keeps SQLite's lock on the file until
  // the COMMIT at the end of the test.
  ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE t(x); BEGIN EXCLUSIVE; INSERT INTO t VALUES(1);",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  // Another process sees the write lock before and after the question.
  const auto seenElsewhere = [&file]() {
    // A child is needed because F_GETLK does not report the caller's own locks, and fork does not
    // pass fcntl locks on. The child does inherit SQLite's writable descriptor, so it must be
    // waited for before isFileLocked runs, or it would count as another writer.
    const pid_t child = ::fork();
    if (child == 0) {
      const int fd = ::open(file.c_str(), O_RDONLY);
      struct flock query;
      std::memset(&query, 0, sizeof query);
      // A write lock conflicts with read and write locks alike, and the zeroed range covers the
      // whole file, so the query need not know which bytes SQLite locks.
      query.l_type = F_WRLCK;
      query.l_whence = SEEK_SET;
      const bool locked = fd >= 0 && ::fcntl(fd, F_GETLK, &query) == 0 && query.l_type != F_UNLCK;
      ::_exit(locked ? 0 : 1);
    }
    // A status of -1 does not read as a normal exit, so a failed wait counts as "not locked" and
    // fails the test instead of passing it.
    int status = -1;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  };
  ASSERT_TRUE(seenElsewhere());
  EXPECT_FALSE(isFileLocked(file));  // this process's own lock does not count
  EXPECT_TRUE(seenElsewhere());
  EXPECT_EQ(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close_v2(db);
}

// The real table with made-up processes added after it, and a record of what was asked.
class InjectedTable : public DescriptorTable {
 public:
  struct Fake {
    DescriptorRef ref;
    std::string link, info;
    std::optional<FileIdentity> identity;  // nullopt: must never be asked
  };

  pid_t ownPid() override { return real_.ownPid(); }
  std::string mountInfo() override { return real_.mountInfo() + extraMounts; }
  std::optional<std::string> lockTable() override { return real_.lockTable(); }
  // Made-up descriptors come last, so reaching them shows that the pass went through the whole
  // table. The visitor's last answer is kept in more, since the inner pass returns nothing, and a
  // stop there must also skip the made-up ones.
  void forEachDescriptor(const std::function<bool(const DescriptorRef&)>& visit) override {
    ++passes;
    bool more = true;
    real_.forEachDescriptor([&](const DescriptorRef& d) {
      ++visits[{d.pid, d.fd}];
      more = visit(d);
      return more;
    });
    for (size_t i = 0; more && i < fakes.size(); ++i) {
      ++visits[{fakes[i].ref.pid, fakes[i].ref.fd}];
      more = visit(fakes[i].ref);
    }
  }
  bool linkText(const DescriptorRef& d, std::string* text) override {
    if (const Fake* f = fake(d)) return *text = f->link, true;
    return real_.linkText(d, text);
  }
  bool fdInfo(const DescriptorRef& d, std::string* text) override {
    // Cleared first, so that a failed read cannot leave the text of an earlier question under the
    // same process and descriptor number.
    lastInfo_[{d.pid, d.fd}] = "";
    const bool ok = fake(d) ? (*text = fake(d)->info, true) : real_.fdInfo(d, text);
    if (ok) lastInfo_[{d.pid, d.fd}] = *text;
    return ok;
  }
  bool identity(const DescriptorRef& d, FileIdentity* id) override {
    // Relies on the lock test reading a descriptor's fdinfo before asking for its identity; the
    // stored text then shows which mount the question went to.
    identityAsked.push_back(lastInfo_[{d.pid, d.fd}]);
    if (const Fake* f = fake(d)) {
      if (!f->identity) {
        // Records the failure without ending the test; the false below makes the lock test pass
        // over the descriptor.
        ADD_FAILURE() << "asked the file system of " << f->link;
        return false;
      }
      *id = *f->identity;
      return true;
    }
    return real_.identity(d, id);
  }

  std::string extraMounts;
  std::vector<Fake> fakes;
  int passes = 0;
  std::map<std::pair<pid_t, int>, int> visits;
  std::vector<std::string> identityAsked;  // the fdinfo text of each descriptor asked

 private:
  const Fake* fake(const DescriptorRef& d) const {
    for (const Fake& f : fakes) {
      if (f.ref.pid == d.pid && f.ref.fd == d.fd) return &f;
    }
    return nullptr;
  }
  ProcDescriptorTable real_;
  std::map<std::pair<pid_t, int>, std::string> lastInfo_;
};

struct TargetFile {
  FileIdentity id;
  uint64_t mountId = 0;
};

TargetFile targetOf(const std::string& path) {
  struct statx st;
  EXPECT_EQ(::statx(AT_FDCWD, path.c_str(), 0, STATX_INO | STATX_MNT_ID, &st), 0);
  return {{st.stx_dev_major, st.stx_dev_minor, st.stx_ino}, st.stx_mnt_id};
}

// The mount ids of mountinfo lines whose file system has the given device.
std::set<std::string> mountsOfDevice(const std::string& mountInfo, const FileIdentity& id) {
  std::set<std::string> mounts;
  // Decimal, as mountinfo writes it: major 8 and minor 1 give "8:1".
  const std::string device = std::to_string(id.devMajor) + ":" + std::to_string(id.devMinor);
  size_t at = 0;
  while (at < mountInfo.size()) {
    // A last line without a newline ends at the end of the text; at then moves one past the size
    // and the loop stops.
    const size_t end = std::min(mountInfo.find('\n', at), mountInfo.size());
    char idText[32], parent[32], dev[64];
    // The widths leave room for the terminating zero in each buffer. Ids stay text because
    // mountIdOf returns text as well.
    if (std::sscanf(mountInfo.substr(at, end - at).c_str(), "%31s %31s %63s", idText, parent,
                    dev) == 3 &&
        device == dev) {
      mounts.insert(idText);
    }
    at = end + 1;
  }
  return mounts;
}

// For "mnt_id:\t4000002\n" the result is "4000002"; 7 is the length of the key with its colon.
// Without such a line the result is empty, which matches no mount and so fails the check on it.
std::string mountIdOf(const std::string& info) {
  const size_t at = info.find("mnt_id:");
  if (at == std::string::npos) return "";
  size_t begin = info.find_first_not_of(" \t", at + 7);
  return info.substr(begin, info.find('\n', begin) - begin);
}

TEST(IsFileLocked, AsksOnlyTheFilesOwnFileSystemInOnePass) {
  TestFolder dir;
  const std::string file = dir.write("f", "x");
  const TargetFile target = targetOf(file);
  const pid_t stranger = 5'000'001;  // above the kernel's largest pid_max: no real process
  // Same device, next inode: it differs from the wanted file in the inode alone.
  const FileIdentity elsewhere{target.id.devMajor, target.id.devMinor, target.id.ino + 1};
  // The stale mount's descriptor carries this line too, so its inode number cannot rule it out;
  // only its mount id can.
  const std::string ino = "ino:\t" + std::to_string(target.id.ino) + "\n";

  InjectedTable table;
  // A hung network mount: its descriptors must be passed over without a question to it.
  table.extraMounts = "4000001 1 0:4000 / /mnt/stale rw - nfs server:/export rw\n";
  // Those with a path are open for reading and writing (flags 02), so mistaking one for the file
  // would turn the answer to true.
  table.fakes = {
      {{stranger, 3},
       "/mnt/stale/report.doc",
       "pos:\t0\nflags:\t02\nmnt_id:\t4000001\n" + ino,
       std::nullopt},
      {{stranger, 4}, "socket:[123]", "", std::nullopt},
      {{stranger, 5}, "anon_inode:[eventfd]", "", std::nullopt},
      // On the file's own mount but another inode: the fdinfo says so, no question needed.
      {{stranger, 6},
       "/elsewhere",
       "pos:\t0\nflags:\t02\nmnt_id:\t" + std::to_string(target.mountId) + "\nino:\t" +
           std::to_string(target.id.ino + 1) + "\n",
       std::nullopt},
      // Same mount and inode number, but another file (a btrfs subvolume has its own inodes).
      {{stranger, 7},
       "/same-ino",
       "pos:\t0\nflags:\t02\nmnt_id:\t" + std::to_string(target.mountId) + "\n" + ino,
       elsewhere},
  };
  EXPECT_FALSE(isFileLockedIn(file, table));
  EXPECT_EQ(table.passes, 1);
  for (const auto& [fd, count] : table.visits) {
    EXPECT_EQ(count, 1) << "pid " << fd.first << ", descriptor " << fd.second;
  }
  EXPECT_TRUE(table.visits.count({stranger, 7}));  // the pass reached the end of the table
  // Every descriptor whose file was asked about is on the file's own file system.
  const std::set<std::string> ownFs = mountsOfDevice(table.mountInfo(), target.id);
  // With nothing recorded, the loop below would pass without checking anything. Descriptor 7
  // matches in mount and inode number, so at least its identity has to be asked.
  ASSERT_FALSE(table.identityAsked.empty());
  for (const std::string& info : table.identityAsked) {
    EXPECT_TRUE(ownFs.count(mountIdOf(info))) << info;
  }

  // The file opened for writing through another mount of its file system (a bind mount) is
  // held; the pass stops there.
  table.extraMounts += "4000002 1 " + std::to_string(target.id.devMajor) + ":" +
                       std::to_string(target.id.devMinor) + " / /bound rw - ext4 /dev/x rw\n";
  // Mount 4000002 was given the file's own device above, so it joins the candidates. The flags are
  // octal: 0100001 masked with O_ACCMODE leaves 1, O_WRONLY, which ends the pass with "locked".
  table.fakes.push_back(
      {{stranger, 8}, "/bound/f", "pos:\t0\nflags:\t0100001\nmnt_id:\t4000002\n" + ino, target.id});
  // Placed after the match only to show that the pass does not go on to it.
  table.fakes.push_back({{stranger, 9}, "/after", "", std::nullopt});
  // The counters add up over calls, so they start again for the second question.
  table.passes = 0;
  table.visits.clear();
  EXPECT_TRUE(isFileLockedIn(file, table));
  EXPECT_EQ(table.passes, 1);
  EXPECT_FALSE(table.visits.count({stranger, 9}));
  // Opened for reading only, it is not.
  table.fakes[5].info = "pos:\t0\nflags:\t0100000\nmnt_id:\t4000002\n" + ino;
  // fakes[5] is descriptor 8, the first one added after the initial five. 0100000 masked with
  // O_ACCMODE leaves 0, O_RDONLY, so the pass now reaches descriptor 9, whose empty fdinfo names
  // no mount and which is passed over without an identity question.
  EXPECT_FALSE(isFileLockedIn(file, table));
}

TEST(IsFileLocked, HardLinkOpenedElsewhereCounts) {
  TestFolder dir;
  const std::string file = dir.write("f", "x");
  // Both names share one inode, but the holder's link text shows the other name, so comparing
  // paths would miss it.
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
  // The sender refers to the local vector, so it has to be replaced or removed before the test
  // ends.
  setErrorSender([&sent](const std::string& name) { sent.push_back(name); });
  // 9 has no name: it is logged but never reaches the sender, hence six log lines from this loop
  // but five names.
  for (int n : {4, 0, 1, 2, 3, 9}) reportError(n);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "errNo:4\nerrNo:4\nerrNo:0\nerrNo:1\nerrNo:2\nerrNo:3\nerrNo:9\n");
  EXPECT_EQ(sent, (std::vector<std::string>{"CANT_NEWVERSION", "CANT_CREATE_FOLDER", "CANT_UPLOAD",
                                            "CANT_DELETE", "CANT_RENAME"}));

  setErrorSender(
      [](const std::string&) { throw std::runtime_error("enqueue on stopped ThreadPool"); });
  ::testing::internal::CaptureStdout();
  // The exception stays inside reportError, and the log line was already written before the sender
  // ran.
  EXPECT_NO_THROW(reportError(CANT_DELETE));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "errNo:2\n");

  // A null function removes the sender, so later reports in this process are only logged.
  setErrorSender(nullptr);
  ::testing::internal::CaptureStdout();
  reportError(CANT_DELETE);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "errNo:2\n");
  // Still five: neither of the last two reports reached the first sender.
  EXPECT_EQ(sent.size(), 5u);
}

}  // namespace
}  // namespace vorel
