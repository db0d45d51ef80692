#include "engine/task_executor.h"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "db/local_db.h"
#include "engine/engine_testing.h"
#include "engine/storage_handler.h"
#include "util/app_config.h"
#include "util/file_handles.h"
#include "util/paths.h"
#include "util/shell.h"
#include "util/test_support.h"

namespace vorel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::FakeFileRequests;
using testing::FakeHost;
using testing::readRows;
using testing::writeFile;

constexpr int32_t kSyncId = 6;
constexpr int64_t kRootId = 19;
constexpr int32_t kAll = ACT_VIEW | ACT_CREATE_FOLDER | ACT_UPLOAD | ACT_DELETE | ACT_RENAME |
                         ACT_DOWNLOAD | ACT_NEW_VERSION;
// Short enough that a refusal costs little, long enough for an answer from another thread.
constexpr std::chrono::milliseconds kWait = 400ms;

// What the task execution handed to the transfer driver.
class RecordingDriver : public TransferDriver {
 public:
  void addUpload(const FileRecord& rec) override { uploads.push_back(rec); }
  void addDownload(const FileRecord& rec) override { downloads.push_back(rec); }
  void scheduleDownloads() override { ++schedules; }
  void run() override { ++runs; }

  std::vector<FileRecord> uploads, downloads;
  int schedules = 0, runs = 0;
};

FakeFileRequests::Reply answer(const std::string& json) {
  FakeFileRequests::Reply reply;
  reply.json = json;
  reply.otherThread = true;  // as the session's network thread delivers it
  reply.delay = 5ms;
  return reply;
}
FakeFileRequests::Reply silence() {
  FakeFileRequests::Reply reply;
  reply.mode = FakeFileRequests::Reply::kNoAnswer;
  return reply;
}
FakeFileRequests::Reply held() {
  FakeFileRequests::Reply reply;
  reply.mode = FakeFileRequests::Reply::kHold;
  return reply;
}
std::string code(int32_t c) { return R"({"resultCode":)" + std::to_string(c) + "}"; }

// The engine is not started: the test thread stands in for its task thread and runs the
// database check and the queued tasks, posted answers included.
class ExecutorTest : public ::testing::Test {
 protected:
  ExecutorTest() {
    fs::create_directories(data + toBackslashes("/trash"));
    fs::create_directories(root);
    appConfig().dataFolder = data;
    appConfig().markerFileName = "folder.vsync";
    appConfig().accountId = 42;
    host = std::make_unique<FakeHost>(data);
    host->files.online = true;
    host->shared.syncSettings.replaceStrategy = 2;
    engine = makeEngine();
    engine->parseLocal(engine->eventsDb());  // the root row and its marker
    executor().setAnswerWaitForTesting(kWait);
    executor().setTransferDriver(&driver);
  }
  ~ExecutorTest() override {
    engine.reset();
    host->files.joinAnswers();
  }
  TaskExecutor& executor() { return engine->taskExecutor(); }
  // The engine ends and a new one starts on the same folder database, as after a restart.
  void restart() {
    engine.reset();
    host->files.joinAnswers();
    engine = makeEngine();
    executor().setAnswerWaitForTesting(kWait);
    executor().setTransferDriver(&driver);
  }
  std::unique_ptr<StorageHandler> makeEngine() {
    return std::make_unique<StorageHandler>(kSyncId, testing::rootRecord(kRootId, "Docs", kAll),
                                            root, std::vector<int64_t>{}, host->links(), -1, false,
                                            99);
  }
  // One round's database check and the execution of everything it queued.
  size_t round() {
    executor().checkLocal_DB();
    return engine->runQueuedTasks();
  }
  std::map<std::string, testing::Row> rows() { return readRows(data, kSyncId); }
  void sql(const std::string& text) { testing::execSql(data, kSyncId, text); }
  // Every local-only row gets a server id (row id + 1000) and SYNCED, and its parent's id.
  void accept() {
    sql("update vorel_files set fileId=id+1000, l_status=0 where fileId=-1;"
        "update vorel_files set parentId=(select p.fileId from vorel_files p where "
        "p.path=rtrim(rtrim(vorel_files.path, replace(vorel_files.path, '/', '')), '/')) "
        "where parentId=-1");
  }
  // A synchronised file at ./Docs/<name>, its row then set to state (and r_status).
  int64_t syncedFileIn(const std::string& name, int32_t state, int32_t rStatus = PRESENT) {
    writeFile(root + toBackslashes("/" + name), "content of " + name);
    engine->createAnItem(root + toBackslashes("/" + name));
    accept();
    sql("update vorel_files set l_status=" + std::to_string(state) +
        ", r_status=" + std::to_string(rStatus) + " where path='./Docs/" + name + "'");
    return rows()["./Docs/" + name].fileId;
  }
  // The unlock of the file at ./Docs/<name> (server id fileId) sent round after round,
  // refused twice, then confirmed: the row's lock goes with the confirmation. After each
  // round the row is set to 0, as its upload's end does.
  void expectUnlockUntilConfirmed(const std::string& name, int64_t fileId) {
    const std::string body = R"({"fileId":")" + std::to_string(fileId) + R"("})";
    for (const int32_t reply : {1, 1, 0}) {
      SCOPED_TRACE(reply);
      const size_t before = host->files.callCount();
      round();
      ASSERT_EQ(host->files.callCount(), before + 1);
      EXPECT_EQ(host->files.calls().back().route, file_routes::kUnLockFile);
      EXPECT_EQ(host->files.calls().back().body, body);
      ASSERT_TRUE(host->files.answerHeld(code(reply)));
      (void)engine->runPostedWork();
      EXPECT_EQ(rows()["./Docs/" + name].lockUser, reply == 0 ? 0 : 42);
      sql("update vorel_files set l_status=0 where path='./Docs/" + name + "'");
    }
  }
  std::vector<std::string> routes() {
    std::vector<std::string> out;
    for (const auto& call : host->files.calls()) out.push_back(call.route);
    return out;
  }
  void insertRow(FileRecord rec) {
    FolderDB db(data, kSyncId, engine.get(), nullptr);
    db.openDB();
    rec.syncId = kSyncId;
    db.insertFile(kSyncId, rec);
  }

  testing::TestFolder tmp;
  const std::string data = tmp.path() + toBackslashes("/data");
  const std::string root = tmp.path() + toBackslashes("/A/Docs");
  RecordingDriver driver;
  std::unique_ptr<FakeHost> host;
  std::unique_ptr<StorageHandler> engine;
};

// ---- the result tables --------------------------------------------------------------------------

struct ResultCase {
  const char* route;
  int32_t taskState;  // the row's state before the round
  int32_t code;
  int32_t state;    // afterwards; -1: the row is gone
  int32_t rStatus;  // afterwards
};

TEST_F(ExecutorTest, EveryResultCodeOfRenameMoveAndDeleteWritesItsRow) {
  const ResultCase cases[] = {
      {file_routes::kRename, LOCAL_RENAMED, 0, SYNCED, PRESENT},
      {file_routes::kRename, LOCAL_RENAMED, 314, SYNCED, PRESENT},
      {file_routes::kRename, LOCAL_RENAMED, 12, RENAME_DENIED, PRESENT},
      {file_routes::kRename, LOCAL_RENAMED, 330, RENAME_REFUSED, PRESENT},
      {file_routes::kRename, LOCAL_RENAMED, 101, LOCAL_DELETED, REMOVED},
      {file_routes::kRename, LOCAL_RENAMED, 7, LOCAL_RENAMED, PRESENT},
      {file_routes::kRename, LOCAL_RENAMED, -2, LOCAL_RENAMED, PRESENT},
      {file_routes::kMove, LOCAL_MOVED, 0, SYNCED, PRESENT},
      {file_routes::kMove, LOCAL_MOVED, 335, SYNCED, PRESENT},
      {file_routes::kMove, LOCAL_MOVED, 12, MOVE_DENIED, PRESENT},
      {file_routes::kMove, LOCAL_MOVED, 330, MOVE_REFUSED, PRESENT},
      {file_routes::kMove, LOCAL_MOVED, 101, LOCAL_DELETED, REMOVED},
      {file_routes::kMove, LOCAL_MOVED, 314, LOCAL_MOVED, PRESENT},
      {file_routes::kDelete, LOCAL_DELETED, 0, -1, 0},
      {file_routes::kDelete, LOCAL_DELETED, 101, -1, 0},
      {file_routes::kDelete, LOCAL_DELETED, 12, DELETE_DENIED, REMOVED},
      {file_routes::kDelete, LOCAL_DELETED, 330, DELETE_REFUSED, REMOVED},
      {file_routes::kDelete, LOCAL_DELETED, 335, LOCAL_DELETED, REMOVED},
  };
  int n = 0;
  for (const ResultCase& c : cases) {
    SCOPED_TRACE(std::string(c.route) + " answered " + std::to_string(c.code));
    const std::string name = "f" + std::to_string(n++) + ".txt";
    const int32_t rStatus = c.taskState == LOCAL_DELETED ? REMOVED : PRESENT;
    const int64_t fileId = syncedFileIn(name, c.taskState, rStatus);
    host->files.script(c.route, answer(code(c.code)));
    const size_t callsBefore = host->files.callCount();
    const int64_t timedOutBefore = executor().waitsTimedOut();

    EXPECT_EQ(round(), 1u);

    const auto calls = host->files.calls();
    ASSERT_EQ(calls.size(), callsBefore + 1);
    EXPECT_EQ(calls.back().route, c.route);
    EXPECT_NE(calls.back().body.find("\"" + std::to_string(fileId) + "\""), std::string::npos)
        << calls.back().body;
    auto r = rows();
    if (c.state == -1) {
      EXPECT_EQ(r.count("./Docs/" + name), 0u);
    } else {
      ASSERT_EQ(r.count("./Docs/" + name), 1u);
      EXPECT_EQ(r["./Docs/" + name].l_status, c.state);
      EXPECT_EQ(r["./Docs/" + name].r_status, c.rStatus);
    }
    // Only an accepted operation (0) ends the wait early; every other answer waits it out.
    EXPECT_EQ(executor().waitsTimedOut() - timedOutBefore, c.code == 0 ? 0 : 1);
    // Settle the row so that the next case's round sees only its own.
    sql("update vorel_files set l_status=0, r_status=0 where path='./Docs/" + name + "'");
  }
}

// A file written while its rename or move waited to be sent: its event could not mark the row
// (a row in state 5 or 6 keeps that state), so the edit goes up once the server took the rename.
TEST_F(ExecutorTest, AnEditWhileARenameOrMoveWaitedGoesUpAfterIt) {
  const std::pair<const char*, int32_t> waiting[] = {{file_routes::kRename, LOCAL_RENAMED},
                                                     {file_routes::kMove, LOCAL_MOVED}};
  int n = 0;
  for (const auto& [route, state] : waiting) {
    SCOPED_TRACE(route);
    const std::string name = "e" + std::to_string(n++) + ".txt";
    (void)syncedFileIn(name, state);
    std::string update =
        "update vorel_files set digest='" + fileDigest(root + toBackslashes("/" + name));
    update.append("' where path='./Docs/").append(name).append("'");
    sql(update);
    writeFile(root + toBackslashes("/" + name), "edited while the rename waited");
    testing::setMTime(root + toBackslashes("/" + name), 9000);
    engine->newVersion(root + toBackslashes("/" + name));
    EXPECT_EQ(rows()["./Docs/" + name].l_status, state) << "the rename is still to be sent";
    host->files.script(route, answer(code(0)));
    EXPECT_EQ(round(), 1u);
    EXPECT_EQ(rows()["./Docs/" + name].l_status, LOCAL_MODIFIED);
    FileRecord row;
    ASSERT_TRUE(engine->eventsDb().getFileByPath("./Docs/" + name, -1, &row));
    EXPECT_EQ(std::string(row.digest), fileDigest(root + toBackslashes("/" + name)));
    sql("update vorel_files set l_status=0 where path='./Docs/" + name + "'");
  }
}

TEST_F(ExecutorTest, RenameRemovedOnTheServerIsDeletedThereNextRound) {
  syncedFileIn("a.txt", LOCAL_RENAMED);
  host->files.script(file_routes::kRename, answer(code(101)));
  round();
  EXPECT_EQ(rows()["./Docs/a.txt"].l_status, LOCAL_DELETED);
  host->files.script(file_routes::kDelete, answer(code(0)));
  round();
  EXPECT_EQ(rows().count("./Docs/a.txt"), 0u);
  EXPECT_EQ(routes(), (std::vector<std::string>{file_routes::kRename, file_routes::kDelete}));
  // The file is still on disk: the next round scans, records it as new, and it goes up.
  EXPECT_TRUE(engine->scanRequested());
  engine->parseLocal(engine->taskDb());
  EXPECT_EQ(rows()["./Docs/a.txt"].l_status, LOCAL_NEW);
  round();
  ASSERT_EQ(driver.uploads.size(), 1u);
  EXPECT_EQ(driver.uploads[0].path, "./Docs/a.txt");
}

// A check that found every row synchronised leaves its passes out until something is written
// to the folder database; whichever connection writes, the next check finds the change.
TEST_F(ExecutorTest, ASettledFolderIsCheckedAgainAfterAWriteThroughAnyConnection) {
  syncedFileIn("a.txt", SYNCED);
  round();
  round();
  ASSERT_TRUE(driver.uploads.empty());
  const int reported = host->status.countsReported;
  round();
  EXPECT_EQ(host->status.countsReported, reported + 1);  // the counts go out every round

  const struct {
    const char* writer;
    std::function<void()> write;
    const char* path;  // the upload the next round hands on
  } cases[] = {
      {"the events connection",
       [this] {
         writeFile(root + toBackslashes("/b.txt"), "b");
         engine->createAnItem(root + toBackslashes("/b.txt"));
       },
       "./Docs/b.txt"},
      {"the task connection",
       [this] {
         writeFile(root + toBackslashes("/c.txt"), "c");
         engine->parseLocal(engine->taskDb());
       },
       "./Docs/c.txt"},
      {"a connection of another process",
       [this] { sql("update vorel_files set l_status=3 where path='./Docs/a.txt'"); },
       "./Docs/a.txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.writer);
    driver.uploads.clear();
    c.write();
    round();
    ASSERT_EQ(driver.uploads.size(), 1u);
    EXPECT_EQ(driver.uploads[0].path, c.path);
    accept();  // the upload's outcome
    sql("update vorel_files set l_status=0");
    round();
    round();  // settled again
    EXPECT_EQ(driver.uploads.size(), 1u);
  }
}

// An accepted operation whose row change cannot be written leaves the row in its state, says
// so, and the next round sends it again; the server's answer to the repeat settles it.
TEST_F(ExecutorTest, OutcomeThatCannotBeWrittenIsSentAgainNextRound) {
  const int64_t fileId = syncedFileIn("a.txt", LOCAL_RENAMED);
  sql("create trigger refuse before update of l_status on vorel_files "
      "begin select raise(abort, 'refused'); end");
  host->files.script(file_routes::kRename, answer(code(0)));
  {
    testing::LogCapture log;
    EXPECT_EQ(round(), 1u);
    EXPECT_NE(log.take().find("the outcome of rename for ./Docs/a.txt could not be written, the "
                              "next round asks again\n"),
              std::string::npos);
  }
  EXPECT_EQ(rows()["./Docs/a.txt"].l_status, LOCAL_RENAMED);
  sql("drop trigger refuse");
  host->files.script(file_routes::kRename, answer(code(0)));
  EXPECT_EQ(round(), 1u);
  EXPECT_EQ(rows()["./Docs/a.txt"].l_status, SYNCED);
  const auto calls = host->files.calls();
  ASSERT_EQ(routes(), (std::vector<std::string>{file_routes::kRename, file_routes::kRename}));
  EXPECT_NE(calls.back().body.find("\"" + std::to_string(fileId) + "\""), std::string::npos);
}

TEST_F(ExecutorTest, DeletionOfAnItemGoneFromDiskAsksForNoScan) {
  syncedFileIn("gone.txt", LOCAL_DELETED, REMOVED);
  fs::remove(root + toBackslashes("/gone.txt"));
  for (int32_t c : {0, 101}) {
    SCOPED_TRACE(c);
    sql("update vorel_files set l_status=4, r_status=1 where path='./Docs/gone.txt'");
    host->files.script(file_routes::kDelete, answer(code(c)));
    round();
    EXPECT_EQ(rows().count("./Docs/gone.txt"), 0u);
    EXPECT_FALSE(engine->scanRequested());
    if (c == 0) {
      // The row comes back for the second case.
      writeFile(root + toBackslashes("/gone.txt"), "again");
      engine->createAnItem(root + toBackslashes("/gone.txt"));
      accept();
      fs::remove(root + toBackslashes("/gone.txt"));
    }
  }
}

TEST_F(ExecutorTest, FolderCreationResults) {
  struct Case {
    FakeFileRequests::Reply reply;
    bool created;
  };
  const Case cases[] = {
      {answer(R"({"resultCode":0,"did":"5000","fileInfo":{"fileId":"5000","type":2}})"), true},
      {answer(R"({"resultCode":7,"did":"5001"})"), false},
      {answer(R"({"resultCode":0})"), false},  // accepted, but no id to record
      {answer("not json"), false},
      {silence(), false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(n);
    const std::string name = "d" + std::to_string(n++);
    fs::create_directories(root + toBackslashes("/" + name));
    engine->createAnItem(root + toBackslashes("/" + name));
    host->files.script(file_routes::kCreateDir, c.reply);
    round();
    auto r = rows()["./Docs/" + name];
    if (c.created) {
      EXPECT_EQ(r.l_status, SYNCED);
      EXPECT_EQ(r.fileId, 5000);
      EXPECT_EQ(r.parentId, kRootId);
    } else {
      EXPECT_EQ(r.l_status, LOCAL_NEW);
      EXPECT_EQ(r.fileId, kNoId);
    }
    // The marker named the row before the request went out, whatever the answer.
    FileRecord viaMarker;
    EXPECT_TRUE(engine->taskDb().getFileByAbsPath(root + toBackslashes("/" + name), &viaMarker));
    EXPECT_EQ(viaMarker.id, r.id);
    sql("update vorel_files set l_status=0, fileId=id+9000 where path='./Docs/" + name + "'");
  }
  const auto dirs = host->files.createdDirs();
  ASSERT_EQ(dirs.size(), 5u);
  EXPECT_EQ(dirs[0].fileName, "d0");
  EXPECT_EQ(dirs[0].parentId, kRootId);
}

// ---- locks --------------------------------------------------------------------------------------

// Holds a file open for writing in another process, as a program editing it would, until
// destroyed. On Windows the lock test counts every open for writing, this process's own too:
// this process holds it there.
class OpenElsewhere {
 public:
#ifdef _WIN32
  explicit OpenElsewhere(const std::string& file) : open_(openFileUtf8(file, "r+b")) {}
#else
  explicit OpenElsewhere(const std::string& file) {
    int release[2];
    if (::pipe(release) != 0) return;
    holder_ = ::fork();
    if (holder_ == 0) {  // holds the file until the pipe closes
      ::close(release[1]);
      const int fd = ::open(file.c_str(), O_WRONLY);
      char byte;
      (void)!::read(release[0], &byte, 1);
      if (fd >= 0) ::close(fd);
      ::_exit(0);
    }
    ::close(release[0]);
    release_ = release[1];
  }
  ~OpenElsewhere() {
    if (release_ >= 0) ::close(release_);
    int status = 0;
    if (holder_ > 0) ::waitpid(holder_, &status, 0);
  }
#endif
  OpenElsewhere(const OpenElsewhere&) = delete;
  OpenElsewhere& operator=(const OpenElsewhere&) = delete;

 private:
#ifdef _WIN32
  FilePtr open_;
#else
  pid_t holder_ = -1;
  int release_ = -1;
#endif
};

// A lock the engine took for a file open elsewhere is given back once the file is closed,
// round after round until the server confirms, also after the row's upload set it to 0; a
// lock the same user took on the server stays theirs.
TEST_F(ExecutorTest, ALockTheEngineTookIsReleasedUntilTheServerConfirms) {
  const int64_t mine = syncedFileIn("mine.txt", LOCAL_MODIFIED);
  syncedFileIn("theirs.txt", SYNCED);
  sql("update vorel_files set lockUser=42 where path='./Docs/theirs.txt'");
  const std::string file = root + toBackslashes("/mine.txt");
  {
    OpenElsewhere open(file);
    ASSERT_TRUE(testing::eventually([&] { return isFileLocked(file); }));
    host->files.setDefault(held());
    round();
    ASSERT_EQ(routes(), std::vector<std::string>{file_routes::kLockFile});
    ASSERT_TRUE(host->files.answerHeld(code(0)));
    (void)engine->runPostedWork();
    EXPECT_EQ(rows()["./Docs/mine.txt"].lockUser, 42);
  }
  expectUnlockUntilConfirmed("mine.txt", mine);
  EXPECT_EQ(driver.uploads.size(), 1u);
  const size_t sent = host->files.callCount();
  round();
  EXPECT_EQ(host->files.callCount(), sent);
  EXPECT_EQ(rows()["./Docs/theirs.txt"].lockUser, 42);
}

// The engine's own locks outlive the host. A lock taken for a file open elsewhere, the host
// ended before the unlock was confirmed: after the restart the unlock is sent round after
// round until the server confirms it, whether the row still waited for its upload or the
// upload had set it to 0 already. Once confirmed the lock is forgotten, also by the next
// start: a lock the same user takes elsewhere afterwards stays theirs.
TEST_F(ExecutorTest, ALockTakenBeforeARestartIsReleasedAfterIt) {
  host->files.setDefault(held());
  for (const int32_t state : {LOCAL_MODIFIED, SYNCED}) {
    SCOPED_TRACE(state);
    const std::string name = "open " + std::to_string(state) + ".txt";
    const int64_t id = syncedFileIn(name, LOCAL_MODIFIED);
    const std::string file = root + toBackslashes("/" + name);
    {
      OpenElsewhere open(file);
      ASSERT_TRUE(testing::eventually([&] { return isFileLocked(file); }));
      const size_t before = host->files.callCount();
      round();
      ASSERT_EQ(host->files.callCount(), before + 1);
      ASSERT_EQ(host->files.calls().back().route, file_routes::kLockFile);
      ASSERT_TRUE(host->files.answerHeld(code(0)));
      (void)engine->runPostedWork();
      ASSERT_EQ(rows()["./Docs/" + name].lockUser, 42);
    }
    sql("update vorel_files set l_status=" + std::to_string(state) + " where path='./Docs/" + name +
        "'");
    restart();

    expectUnlockUntilConfirmed(name, id);

    restart();
    sql("update vorel_files set lockUser=42 where path='./Docs/" + name + "'");
    const size_t sent = host->files.callCount();
    round();
    EXPECT_EQ(host->files.callCount(), sent);
  }
}

// A lock request the server refused is not the engine's lock: a lock the same user takes on
// the server afterwards stays theirs, also after a restart.
TEST_F(ExecutorTest, ARefusedLockIsNotGivenBackLater) {
  host->files.setDefault(held());
  syncedFileIn("refused.txt", LOCAL_MODIFIED);
  const std::string file = root + toBackslashes("/refused.txt");
  {
    OpenElsewhere open(file);
    ASSERT_TRUE(testing::eventually([&] { return isFileLocked(file); }));
    round();
    ASSERT_EQ(routes(), std::vector<std::string>{file_routes::kLockFile});
    ASSERT_TRUE(host->files.answerHeld(code(330)));
    (void)engine->runPostedWork();
    EXPECT_EQ(rows()["./Docs/refused.txt"].lockUser, 0);
  }
  sql("update vorel_files set l_status=0, lockUser=42 where path='./Docs/refused.txt'");
  for (const bool restarted : {false, true}) {
    SCOPED_TRACE(restarted);
    if (restarted) restart();
    const size_t sent = host->files.callCount();
    round();
    EXPECT_EQ(host->files.callCount(), sent);
  }
}

// ---- the edge cases of execution ----------------------------------------------------------------

TEST_F(ExecutorTest, NewFolderIsCreatedBeforeItsFileWhichUploadsIntoIt) {
  writeFile(root + toBackslashes("/dir/a.txt"), "a");
  engine->createAnItem(root + toBackslashes("/dir"));
  host->files.script(file_routes::kCreateDir,
                     answer(R"({"resultCode":0,"did":"700","fileInfo":{"fileId":"700"}})"));
  testing::LogCapture capture;
  round();
  const std::string log = capture.take();

  EXPECT_NE(log.find("parentId has been changed, fix it\n"), std::string::npos);
  ASSERT_EQ(host->files.createdDirs().size(), 1u);
  EXPECT_EQ(host->files.createdDirs()[0].fileName, "dir");
  ASSERT_EQ(driver.uploads.size(), 1u);
  EXPECT_EQ(driver.uploads[0].path, "./Docs/dir/a.txt");
  EXPECT_EQ(driver.uploads[0].parentId, 700);
  // Its batch is its own folder's: a batch token names the folder an upload lands in.
  EXPECT_EQ(driver.uploads[0].batchId, 700);
  auto r = rows();
  EXPECT_EQ(r["./Docs/dir"].fileId, 700);
  EXPECT_EQ(r["./Docs/dir/a.txt"].parentId, 700);
  EXPECT_EQ(r["./Docs/dir/a.txt"].l_status, LOCAL_NEW);  // until its upload ends
  EXPECT_EQ(executor().waitsTimedOut(), 0);
}

TEST_F(ExecutorTest, FileInFolderWhoseCreationWasRefusedIsNotUploaded) {
  writeFile(root + toBackslashes("/dir/a.txt"), "a");
  engine->createAnItem(root + toBackslashes("/dir"));
  host->files.setDefault(answer(R"({"resultCode":7})"));
  for (int i = 0; i < 2; ++i) {
    round();
    EXPECT_EQ(host->files.createdDirs().size(), static_cast<size_t>(i + 1));
    EXPECT_TRUE(driver.uploads.empty());
    EXPECT_EQ(rows()["./Docs/dir/a.txt"].l_status, LOCAL_NEW);
  }
  // The file's own task, whenever it runs, is dropped while the folder has no server id.
  FileRecord file;
  ASSERT_TRUE(engine->taskDb().getFileByPath("./Docs/dir/a.txt", kNoId, &file));
  engine->enqueue(file, TASK_CREATE);
  const size_t calls = host->files.callCount();
  engine->runQueuedTasks();
  EXPECT_TRUE(driver.uploads.empty());
  EXPECT_EQ(host->files.callCount(), calls);
  EXPECT_EQ(rows()["./Docs/dir/a.txt"].l_status, LOCAL_NEW);
}

TEST_F(ExecutorTest, ParentIdTakenFromTheParentRowByPath) {
  // A file row that never had its parent's id, under a folder the server knows.
  writeFile(root + toBackslashes("/dir/a.txt"), "a");
  engine->createAnItem(root + toBackslashes("/dir"));
  sql("update vorel_files set fileId=800, l_status=0 where path='./Docs/dir'");
  sql("update vorel_files set parentId=-1 where path='./Docs/dir/a.txt'");
  round();
  ASSERT_EQ(driver.uploads.size(), 1u);
  EXPECT_EQ(driver.uploads[0].parentId, 800);
}

TEST_F(ExecutorTest, VanishedNewItemLosesItsRowsAndNothingIsSent) {
  writeFile(root + toBackslashes("/gone.txt"), "g");
  writeFile(root + toBackslashes("/dir/x.txt"), "x");
  writeFile(root + toBackslashes("/kept.txt"), "k");
  engine->createAnItem(root + toBackslashes("/gone.txt"));
  engine->createAnItem(root + toBackslashes("/dir"));
  engine->createAnItem(root + toBackslashes("/kept.txt"));
  fs::remove(root + toBackslashes("/gone.txt"));
  fs::remove_all(root + toBackslashes("/dir"));
  round();
  auto r = rows();
  EXPECT_EQ(r.count("./Docs/gone.txt"), 0u);
  EXPECT_EQ(r.count("./Docs/dir"), 0u);
  EXPECT_EQ(r.count("./Docs/dir/x.txt"), 0u);
  EXPECT_TRUE(host->files.createdDirs().empty());
  ASSERT_EQ(driver.uploads.size(), 1u);  // the work that was there did run
  EXPECT_EQ(driver.uploads[0].path, "./Docs/kept.txt");
}

// ---- a local rename over pending content work ------------------------------------------------

// A local rename or move of a row that waits for content work (a server version to download,
// a local edit to upload) sends the rename first, and the work follows it: the rename's success
// used to call the row synchronised, so the server's version never came down (and the folder
// never settled) or the local edit never went up.
TEST_F(ExecutorTest, ContentWorkWaitingBehindALocalRenameOrMoveFollowsItsSuccess) {
  fs::create_directories(root + toBackslashes("/sub"));
  engine->createAnItem(root + toBackslashes("/sub"));
  accept();
  const struct {
    const char* what;
    int32_t before;  // the row's state when the local change comes
    bool move;       // into ./Docs/sub, else a rename in place
    int32_t after;   // once the server took the rename or move
  } cases[] = {
      {"a download, renamed", NOT_DOWNLOADED, false, NOT_DOWNLOADED},
      {"a download, moved", NOT_DOWNLOADED, true, NOT_DOWNLOADED},
      {"a download to finish, renamed", REPLACE_PENDING, false, NOT_DOWNLOADED},
      {"an edit, renamed", LOCAL_MODIFIED, false, LOCAL_MODIFIED},
      {"an edit, moved", LOCAL_MODIFIED, true, LOCAL_MODIFIED},
      {"nothing, renamed", SYNCED, false, SYNCED},
      {"nothing, moved", SYNCED, true, SYNCED},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = "w" + std::to_string(n++) + ".txt";
    const std::string to = c.move ? "sub/" + name : "r-" + name;
    syncedFileIn(name, c.before);
    fs::rename(root + toBackslashes("/" + name), root + toBackslashes("/" + to));
    engine->renameAnItem(root + toBackslashes("/" + name), root + toBackslashes("/" + to));
    EXPECT_EQ(rows()["./Docs/" + to].l_status, c.move ? LOCAL_MOVED : LOCAL_RENAMED);

    host->files.setDefault(answer(code(0)));
    driver.uploads.clear();
    round();
    EXPECT_EQ(routes().back(), c.move ? file_routes::kMove : file_routes::kRename);
    EXPECT_EQ(rows()["./Docs/" + to].l_status, c.after);
    // The next round does the work at the new place: a new version goes up, a download waits
    // in the rows the download scheduling reads.
    round();
    if (c.after == LOCAL_MODIFIED) {
      ASSERT_EQ(driver.uploads.size(), 1u);
      EXPECT_EQ(driver.uploads[0].path, "./Docs/" + to);
    } else {
      EXPECT_TRUE(driver.uploads.empty());
    }
    EXPECT_EQ(rows()["./Docs/" + to].l_status, c.after);
    sql("update vorel_files set l_status=0 where path='./Docs/" + to + "'");
  }
}

// A rename request carries only the name and a move only the folder: a file renamed and moved
// before either went up gets both, in the order they were made.
// A file moved into a folder made here too: the move waits until the folder has its server id
// (sent before, it had no destination, and the refusal made the file a new item).
TEST_F(ExecutorTest, AMoveIntoANewFolderWaitsForTheFoldersServerId) {
  const int64_t fileId = syncedFileIn("a.txt", SYNCED);
  fs::create_directories(root + toBackslashes("/new"));
  engine->createAnItem(root + toBackslashes("/new"));
  fs::rename(root + toBackslashes("/a.txt"), root + toBackslashes("/new/a.txt"));
  engine->renameAnItem(root + toBackslashes("/a.txt"), root + toBackslashes("/new/a.txt"));
  ASSERT_EQ(rows()["./Docs/new/a.txt"].l_status, LOCAL_MOVED);
  host->files.setDefault(held());
  round();
  EXPECT_EQ(routes(), std::vector<std::string>{file_routes::kCreateDir});  // the folder only
  accept();  // the folder's creation went through: its id, and its children's parent id
  const int64_t folder = rows()["./Docs/new"].fileId;
  host->files.setDefault(answer(code(0)));
  const size_t before = host->files.callCount();
  round();
  const auto calls = host->files.calls();
  ASSERT_EQ(calls.size(), before + 1);
  EXPECT_EQ(calls[before].route, file_routes::kMove);
  EXPECT_NE(calls[before].body.find("\"" + std::to_string(fileId) + "\""), std::string::npos);
  EXPECT_NE(calls[before].body.find("\"" + std::to_string(folder) + "\""), std::string::npos)
      << calls[before].body;
  EXPECT_EQ(rows()["./Docs/new/a.txt"].l_status, SYNCED);
}

// With content work waiting as well (a server version to download, a local edit to upload),
// both changes go up and the work follows the second: the second change used to take the
// place of the work, or the work that of the second change, and the next server report
// brought the local file back to the change the server never got.
TEST_F(ExecutorTest, ARenameAndAMoveOfOneFileBothReachTheServer) {
  fs::create_directories(root + toBackslashes("/sub"));
  engine->createAnItem(root + toBackslashes("/sub"));
  accept();
  const int64_t sub = rows()["./Docs/sub"].fileId;
  const struct {
    const char* what;
    std::vector<std::pair<std::string, std::string>> steps;
    std::vector<std::string> routes;
  } cases[] = {
      {"renamed, then moved",
       {{"a.txt", "b.txt"}, {"b.txt", "sub/b.txt"}},
       {file_routes::kRename, file_routes::kMove}},
      {"moved, then renamed",
       {{"c.txt", "sub/c.txt"}, {"sub/c.txt", "sub/d.txt"}},
       {file_routes::kMove, file_routes::kRename}},
      {"renamed and moved in one step",
       {{"e.txt", "sub/f.txt"}},
       {file_routes::kRename, file_routes::kMove}},
      {"renamed, moved, renamed again",
       {{"g.txt", "h.txt"}, {"h.txt", "sub/h.txt"}, {"sub/h.txt", "sub/i.txt"}},
       {file_routes::kRename, file_routes::kMove}},
  };
  // The content work waiting when the changes come, and the state it leaves once both are
  // through; the server's version may also come after the first change.
  const struct {
    const char* what;
    int32_t before;
    bool versionBetween;
    int32_t after;
  } works[] = {
      {"nothing waits", SYNCED, false, SYNCED},
      {"a download waits", NOT_DOWNLOADED, false, NOT_DOWNLOADED},
      {"a download to finish waits", REPLACE_PENDING, false, NOT_DOWNLOADED},
      {"an edit waits", LOCAL_MODIFIED, false, LOCAL_MODIFIED},
      {"a version comes between", SYNCED, true, NOT_DOWNLOADED},
  };
  host->files.setDefault(answer(code(0)));
  int n = 0;
  for (const auto& w : works) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(w.what) + ", " + c.what);
      // The names of each pass carry a prefix of their own, so that they never meet.
      const std::string prefix = std::to_string(n++) + "-";
      auto named = [&](const std::string& path) {
        const size_t slash = path.rfind('/');
        return slash == std::string::npos
                   ? prefix + path
                   : path.substr(0, slash + 1) + prefix + path.substr(slash + 1);
      };
      const int64_t fileId = syncedFileIn(named(c.steps.front().first), w.before);
      bool firstStep = true;
      for (const auto& [from, to] : c.steps) {
        const std::string a = root + toBackslashes("/" + named(from));
        const std::string b = root + toBackslashes("/" + named(to));
        fs::rename(a, b);
        engine->renameAnItem(a, b);
        if (firstStep && w.versionBetween) {
          FileRecord rec;
          ASSERT_TRUE(engine->taskDb().getFileByPath("./Docs/" + named(to), kNoId, &rec));
          rec.currentVersion += 1;
          ASSERT_TRUE(engine->taskDb().updateVersionForDownload(kSyncId, rec));
        }
        firstStep = false;
      }
      const std::string last = "./Docs/" + named(c.steps.back().second);
      const size_t before = host->files.callCount();
      round();
      round();
      const auto calls = host->files.calls();
      ASSERT_EQ(calls.size(), before + 2);
      const std::string id = "\"" + std::to_string(fileId) + "\"";
      for (size_t i = 0; i < 2; ++i) {
        const auto& call = calls[before + i];
        EXPECT_EQ(call.route, c.routes[i]);
        EXPECT_NE(call.body.find(id), std::string::npos) << call.body;
        const std::string want = call.route == file_routes::kMove
                                     ? "\"" + std::to_string(sub) + "\""
                                     : "\"" + last.substr(last.rfind('/') + 1) + "\"";
        EXPECT_NE(call.body.find(want), std::string::npos) << call.body;
      }
      EXPECT_EQ(rows()[last].l_status, w.after);
      sql("update vorel_files set l_status=0 where path='" + last + "'");
      driver.uploads.clear();
    }
  }
}

// An answer for a name or place the row no longer has settles nothing: the newer rename is
// sent at the next round. Settling it left the server with the older name, and the next poll
// then moved the local file back to it.
TEST_F(ExecutorTest, RenameAnsweredAfterTheNextLocalRenameLeavesThatOneToSend) {
  syncedFileIn("a.txt", SYNCED);
  fs::rename(root + toBackslashes("/a.txt"), root + toBackslashes("/b.txt"));
  engine->renameAnItem(root + toBackslashes("/a.txt"), root + toBackslashes("/b.txt"));
  host->files.script(file_routes::kRename, held());
  executor().checkLocal_DB();
  ASSERT_EQ(engine->taskQueueSize(), 1u);
  engine->runQueuedTasks();  // sent; the answer is held, the wait runs out
  fs::rename(root + toBackslashes("/b.txt"), root + toBackslashes("/c.txt"));
  engine->renameAnItem(root + toBackslashes("/b.txt"), root + toBackslashes("/c.txt"));
  ASSERT_TRUE(host->files.answerHeld(code(0)));
  EXPECT_EQ(engine->runPostedWork(), 1u);  // the late answer's row change ran
  EXPECT_EQ(rows()["./Docs/c.txt"].l_status, LOCAL_RENAMED);
  host->files.script(file_routes::kRename, answer(code(0)));
  round();
  const auto calls = host->files.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_NE(calls.back().body.find("c.txt"), std::string::npos) << calls.back().body;
  EXPECT_EQ(rows()["./Docs/c.txt"].l_status, SYNCED);
}

// A write to a file whose rename is pending changes nothing in its row (only a synchronised
// file becomes a new version); once the rename is through, the file is compared with its row.
TEST_F(ExecutorTest, EditWrittenWhileARenameWaitedGoesUpAfterIt) {
  syncedFileIn("a.txt", SYNCED);
  fs::rename(root + toBackslashes("/a.txt"), root + toBackslashes("/b.txt"));
  engine->renameAnItem(root + toBackslashes("/a.txt"), root + toBackslashes("/b.txt"));
  writeFile(root + toBackslashes("/b.txt"), "written after the rename");
  testing::setMTime(root + toBackslashes("/b.txt"), 2000000000);
  engine->newVersion(root + toBackslashes("/b.txt"));
  EXPECT_EQ(rows()["./Docs/b.txt"].l_status, LOCAL_RENAMED);
  host->files.setDefault(answer(code(0)));
  round();
  EXPECT_EQ(rows()["./Docs/b.txt"].l_status, LOCAL_MODIFIED);
  round();
  ASSERT_EQ(driver.uploads.size(), 1u);
  EXPECT_EQ(driver.uploads[0].path, "./Docs/b.txt");
}

TEST_F(ExecutorTest, TaskOfARowSynchronisedMeanwhileDoesNothing) {
  syncedFileIn("a.txt", LOCAL_RENAMED);
  syncedFileIn("b.txt", LOCAL_RENAMED);
  executor().checkLocal_DB();
  ASSERT_EQ(engine->taskQueueSize(), 2u);
  sql("update vorel_files set l_status=0 where path='./Docs/a.txt'");
  host->files.setDefault(answer(code(0)));
  engine->runQueuedTasks();
  const auto calls = host->files.calls();
  ASSERT_EQ(calls.size(), 1u);  // b's rename only
  EXPECT_EQ(calls[0].body.find("a.txt"), std::string::npos);
}

TEST_F(ExecutorTest, ReplaceStrategyDecidesWhetherANewVersionGoesUp) {
  struct Case {
    int32_t strategy;
    bool withParent;
    bool uploaded;
  };
  const Case cases[] = {
      {0, true, false}, {1, true, false}, {2, true, true}, {3, true, true}, {2, false, false}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(n);
    const std::string name = "v" + std::to_string(n++) + ".txt";
    syncedFileIn(name, LOCAL_MODIFIED);
    if (!c.withParent) sql("update vorel_files set parentId=-1 where path='./Docs/" + name + "'");
    host->shared.syncSettings.replaceStrategy = c.strategy;
    driver.uploads.clear();
    round();
    EXPECT_EQ(driver.uploads.size(), c.uploaded ? 1u : 0u);
    EXPECT_EQ(rows()["./Docs/" + name].l_status, LOCAL_MODIFIED);  // the upload settles it
    sql("update vorel_files set l_status=0 where path='./Docs/" + name + "'");
  }
  EXPECT_EQ(host->files.callCount(), 0u);  // no wait, no request
}

// A download that finds a local edit moves it aside as a conflict copy; the engine records
// the copy as a new file under its folder's row, so that it goes up like any new file.
TEST_F(ExecutorTest, ConflictCopyIsRecordedAsANewFileAndGoesUp) {
  fs::create_directories(root + toBackslashes("/known"));
  engine->createAnItem(root + toBackslashes("/known"));
  accept();
  fs::create_directories(root + toBackslashes("/unrecorded"));  // no row, no marker yet
  struct Case {
    std::string rel;
    bool recorded;
    int64_t parentId;  // of the new row
  };
  const int64_t knownId = rows()["./Docs/known"].fileId;
  const Case cases[] = {
      {"a (conflict).txt", true, kRootId},
      {"known/b (conflict).txt", true, knownId},
      {"unrecorded/c (conflict).txt", false, 0},  // left to the next scan
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rel);
    writeFile(root + toBackslashes("/" + c.rel), "the local edit");
    engine->recordNewLocalFile(root + toBackslashes("/" + c.rel));
    engine->recordNewLocalFile(root +
                               toBackslashes("/" + c.rel));  // a second report changes nothing
    auto r = rows();
    ASSERT_EQ(r.count("./Docs/" + c.rel), c.recorded ? 1u : 0u);
    if (!c.recorded) continue;
    EXPECT_EQ(r["./Docs/" + c.rel].l_status, LOCAL_NEW);
    EXPECT_EQ(r["./Docs/" + c.rel].fileId, kNoId);
    EXPECT_EQ(r["./Docs/" + c.rel].parentId, c.parentId);
  }
  round();
  ASSERT_EQ(driver.uploads.size(), 2u);
  EXPECT_EQ(driver.uploads[0].path, "./Docs/a (conflict).txt");
  EXPECT_EQ(driver.uploads[1].path, "./Docs/known/b (conflict).txt");
  EXPECT_EQ(driver.uploads[1].parentId, knownId);
}

TEST_F(ExecutorTest, LocalFoldersTheServerHasAreCreatedUnderExistingParentsOnly) {
  auto folder = [](const std::string& path, int64_t fileId, int32_t state) {
    FileRecord rec(ITEM_FOLDER, 1, path.substr(path.rfind('/') + 1), kRootId, path, 0);
    rec.fileId = fileId;
    rec.l_status = state;
    rec.actions = kAll;
    return rec;
  };
  insertRow(folder("./Docs/n", 600, NOT_DOWNLOADED));
  insertRow(folder("./Docs/n/m", 601, NOT_DOWNLOADED));       // below a folder made this round
  insertRow(folder("./Docs/hidden", 602, NO_ACCESS));         // not on disk
  insertRow(folder("./Docs/hidden/y", 603, NOT_DOWNLOADED));  // its parent is missing
  round();
  auto r = rows();
  EXPECT_TRUE(fs::is_directory(root + toBackslashes("/n/m")));
  EXPECT_EQ(r["./Docs/n"].l_status, SYNCED);
  EXPECT_EQ(r["./Docs/n/m"].l_status, SYNCED);
  FileRecord viaMarker;
  EXPECT_TRUE(engine->taskDb().getFileByAbsPath(root + toBackslashes("/n/m"), &viaMarker));
  EXPECT_EQ(viaMarker.fileId, 601);
  EXPECT_FALSE(fs::exists(root + toBackslashes("/hidden")));
  EXPECT_EQ(r["./Docs/hidden/y"].l_status, PARENT_MISSING);
  EXPECT_EQ(driver.schedules, 1);  // the download scheduling comes last
}

TEST_F(ExecutorTest, DownloadStartsOnlyWithTheRight) {
  FileRecord rec(ITEM_FILE, 1, "a.txt", kRootId, "./Docs/a.txt", 3);
  rec.actions = ACT_VIEW;
  EXPECT_FALSE(executor().startDownload(rec));
  rec.actions = ACT_DOWNLOAD;
  EXPECT_TRUE(executor().startDownload(rec));
  ASSERT_EQ(driver.downloads.size(), 1u);
  EXPECT_EQ(driver.downloads[0].path, "./Docs/a.txt");
}

// ---- the wait
// ---------------------------------------------------------------------------------------

TEST_F(ExecutorTest, UnansweredRequestClearsTheQueueAndTheNextRoundTriesAgain) {
  syncedFileIn("a.txt", LOCAL_RENAMED);
  syncedFileIn("b.txt", LOCAL_DELETED, REMOVED);
  host->files.setDefault(silence());
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(round(), 1u);  // the deletion waited out its time; the rename was dropped
  EXPECT_GE(std::chrono::steady_clock::now() - start, kWait);
  EXPECT_EQ(routes(), std::vector<std::string>{file_routes::kDelete});
  EXPECT_EQ(engine->taskQueueSize(), 0u);
  EXPECT_EQ(rows()["./Docs/a.txt"].l_status, LOCAL_RENAMED);
  EXPECT_EQ(rows()["./Docs/b.txt"].l_status, LOCAL_DELETED);

  host->files.setDefault(answer(code(0)));
  EXPECT_EQ(round(), 2u);
  EXPECT_EQ(routes(), (std::vector<std::string>{file_routes::kDelete, file_routes::kDelete,
                                                file_routes::kRename}));
  EXPECT_EQ(rows()["./Docs/a.txt"].l_status, SYNCED);
  EXPECT_EQ(rows().count("./Docs/b.txt"), 0u);
}

// The first creation is answered only after the next round sent it again: its late success
// gives the row its id, and the repeat's refusal (the name the first one took) changes nothing.
TEST_F(ExecutorTest, ARefusedRepeatOfALateFolderCreationKeepsTheCreatedFolder) {
  fs::create_directories(root + toBackslashes("/d"));
  engine->createAnItem(root + toBackslashes("/d"));
  host->files.setDefault(held());
  round();
  round();
  ASSERT_EQ(host->files.createdDirs().size(), 2u);
  ASSERT_EQ(host->files.heldCount(), 2u);
  ASSERT_TRUE(host->files.answerHeld(
      R"({"resultCode":0,"did":"5000","fileInfo":{"fileId":"5000","type":2}})"));
  ASSERT_TRUE(host->files.answerHeld(code(330)));
  EXPECT_EQ(engine->runPostedWork(), 2u);
  EXPECT_EQ(rows()["./Docs/d"].l_status, SYNCED);
  EXPECT_EQ(rows()["./Docs/d"].fileId, 5000);
  round();
  EXPECT_EQ(host->files.createdDirs().size(), 2u);
}

TEST_F(ExecutorTest, AnswerAfterTheWaitGaveUpIsStillApplied) {
  syncedFileIn("a.txt", LOCAL_RENAMED);
  host->files.script(file_routes::kRename, held());
  round();
  ASSERT_EQ(host->files.heldCount(), 1u);
  EXPECT_EQ(executor().waitsTimedOut(), 1);
  ASSERT_TRUE(host->files.answerHeld(code(0)));
  // The answer's work waits for the task thread; it was not done on the answering thread.
  EXPECT_EQ(rows()["./Docs/a.txt"].l_status, LOCAL_RENAMED);
  EXPECT_EQ(engine->runPostedWork(), 1u);
  EXPECT_EQ(rows()["./Docs/a.txt"].l_status, SYNCED);
}

TEST_F(ExecutorTest, QueueClearingAfterATimeOutKeepsPostedAnswers) {
  syncedFileIn("a.txt", LOCAL_RENAMED);
  executor().checkLocal_DB();
  engine->wake();
  bool ran = false;
  ASSERT_TRUE(engine->responseGuard()->post([&ran] { ran = true; }));
  ASSERT_EQ(engine->taskQueueSize(), 2u);
  engine->dropQueuedTasks();
  EXPECT_EQ(engine->taskQueueSize(), 0u);
  EXPECT_EQ(engine->runQueuedTasks(), 0u);  // no item task is left, the answer's work is
  EXPECT_TRUE(ran);
}

// ---- on the task thread -------------------------------------------------------------------------

TEST_F(ExecutorTest, RoundsOnTheTaskThreadCreateAFolderAndHandItsFileOver) {
  writeFile(root + toBackslashes("/dir/a.txt"), "a");
  engine->createAnItem(root + toBackslashes("/dir"));
  host->files.script(file_routes::kCreateDir,
                     answer(R"({"resultCode":0,"did":"900","fileInfo":{"fileId":"900"}})"));
  executor().setAnswerWaitForTesting(TaskExecutor::kAnswerWait);
  engine->start(false);
  ASSERT_TRUE(testing::eventually([&] { return rows()["./Docs/dir"].l_status == SYNCED; }));
  ASSERT_TRUE(testing::eventually([&] { return engine->taskQueueSize() == 0; }));
  engine->stop();  // the driver's calls are read once the task thread is gone
  // This driver never settles the file: each round hands it over again, always into 900.
  ASSERT_GE(driver.uploads.size(), 1u);
  for (const FileRecord& up : driver.uploads) {
    EXPECT_EQ(up.path, "./Docs/dir/a.txt");
    EXPECT_EQ(up.parentId, 900);
  }
  EXPECT_GE(driver.runs, 1);
  EXPECT_EQ(host->files.createdDirs().size(), 1u);
  EXPECT_EQ(executor().waitsTimedOut(), 0);
}

}  // namespace
}  // namespace vorel
