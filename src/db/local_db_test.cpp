#include "db/local_db.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "db/db_test_support.h"

namespace vorel {
namespace {

using dbtest::LogCapture;
using dbtest::logToStderr;
using dbtest::mustExec;
using dbtest::TestFolder;
using testing::ExitedWithCode;

TEST(LocalDBOpen, CreatesTheMissingFolderThenTheFile) {
  TestFolder dir;
  LocalDB db(dir / "data/x.sqlite");
  db.openDB();
  ASSERT_NE(db.handle(), nullptr);
  EXPECT_EQ(db.execute("create table t(a)"), SQLITE_OK);
  EXPECT_TRUE(std::filesystem::is_regular_file(dir / "data/x.sqlite"));
}

TEST(LocalDBOpen, MissingParentOfTheFolderEndsWithFive) {
  TestFolder dir;
  EXPECT_EXIT(
      {
        logToStderr();
        LocalDB db(dir / "a/b/x.sqlite");
        db.openDB();
      },
      ExitedWithCode(5), "openDB failed");
}

TEST(LocalDBOpen, FullMutexAndThirtySecondBusyTimeOut) {
  TestFolder dir;
  LocalDB db(dir / "x.sqlite");
  db.openDB();
  EXPECT_NE(sqlite3_db_mutex(db.handle()), nullptr);  // serialized: the full-mutex open
  int32_t timeout = 0;
  EXPECT_EQ(db.queryValue("PRAGMA busy_timeout", &timeout), SQLITE_OK);
  EXPECT_EQ(timeout, 30000);
}

// A lock that another connection holds past the busy time-out ends the process with the code
// of the waiting statement. Each child makes its own file and both connections (none may
// cross the fork) and shortens the wait so that the test does not take 30 s.
TEST(LocalDBBusy, LockHeldPastTheTimeOutEndsWithTheStatementsCode) {
  TestFolder dir;
  struct Case {
    const char* name;
    std::function<void(FolderDB*)> call;
    int code;
    const char* line;
  };
  const Case cases[] = {
      {"begin", [](FolderDB* db) { db->beginT(); }, 3, "beginT failed----5\n"},
      {"present",
       [](FolderDB* db) {
         FileRecord rec;
         (void)db->getPresentFileByFileId(1, 2, &rec);
       },
       30, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EXIT(
        {
          logToStderr();
          FolderDB waiter(dir / c.name, 1, nullptr, nullptr);
          waiter.openDB();
          waiter.prepareSchema();
          LocalDB holder(waiter.path());
          holder.openDB();
          holder.beginT();
          mustExec(holder.handle(), "insert into vorel_files(syncId, fileId) values(1, 2)");
          mustExec(waiter.handle(), "PRAGMA busy_timeout=100");
          c.call(&waiter);
        },
        ExitedWithCode(c.code), c.line)
        << c.name;
  }
}

TEST(LocalDBClose, NeverOpenedOnlyClearsThePath) {
  LocalDB db("/nonexistent/x.sqlite");
  LogCapture log;
  db.closeDB();
  EXPECT_EQ(log.take(), "");
  EXPECT_EQ(db.path(), "");
}

TEST(LocalDBClose, LogsTheHandleAndClears) {
  TestFolder dir;
  LocalDB db(dir / "x.sqlite");
  db.openDB();
  char expected[64];
  std::snprintf(expected, sizeof expected, "DB-connection %p is closed successfully\n",
                static_cast<void*>(db.handle()));
  LogCapture log;
  db.closeDB();
  EXPECT_EQ(log.take(), expected);
  EXPECT_EQ(db.handle(), nullptr);
  EXPECT_EQ(db.path(), "");
}

TEST(LocalDBTransaction, ScopeCommitsAlsoWhenLeftEarly) {
  TestFolder dir;
  LocalDB a(dir / "x.sqlite");
  a.openDB();
  mustExec(a.handle(), "create table t(v)");
  LogCapture log;
  auto body = [&a]() {
    TransactionScope scope(&a);
    mustExec(a.handle(), "insert into t values(1)");
    return;  // the scope ends here
  };
  body();
  EXPECT_EQ(log.take(), "beginT succeed...\nendT succeed...\n");
  LocalDB b(dir / "x.sqlite");
  b.openDB();
  int32_t count = -1;
  EXPECT_EQ(b.queryValue("select count(*) from t", &count), SQLITE_OK);
  EXPECT_EQ(count, 1);
}

// Two connections to one file with a table t, as the engine's threads have.
class TwoConnections : public testing::Test {
 protected:
  TwoConnections() {
    first_.openDB();
    second_.openDB();
    mustExec(first_.handle(), "create table t(v)");
  }
  TestFolder dir_;
  LocalDB first_{dir_ / "x.sqlite"};
  LocalDB second_{dir_ / "x.sqlite"};
};

// A begin that meets another connection's exclusive lock waits for it (the busy time-out)
// instead of failing at once.
TEST_F(TwoConnections, BeginWaitsForAnotherConnectionsLock) {
  LocalDB& holder = first_;
  LocalDB& waiter = second_;
  LogCapture log;
  holder.beginT();
  mustExec(holder.handle(), "insert into t values(1)");
  std::thread release([&holder]() {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    holder.endT();
  });
  const auto start = std::chrono::steady_clock::now();
  waiter.beginT();  // would end the process with 3 if it did not wait
  const auto waited = std::chrono::steady_clock::now() - start;
  mustExec(waiter.handle(), "insert into t values(2)");
  waiter.endT();
  release.join();
  EXPECT_GE(waited, std::chrono::milliseconds(250));
  int32_t count = 0;
  EXPECT_EQ(waiter.queryValue("select count(*) from t", &count), SQLITE_OK);
  EXPECT_EQ(count, 2);
}

TEST(LocalDBTransaction, SecondBeginEndsWithThree) {
  TestFolder dir;
  EXPECT_EXIT(
      {
        logToStderr();
        LocalDB db(dir / "x.sqlite");
        db.openDB();
        db.beginT();
        db.beginT();
      },
      ExitedWithCode(3), "beginT failed----1\n");
}

TEST(LocalDBTransaction, CommitWithoutTransactionEndsWithFour) {
  TestFolder dir;
  EXPECT_EXIT(
      {
        logToStderr();
        LocalDB db(dir / "x.sqlite");
        db.openDB();
        db.endT();
      },
      ExitedWithCode(4), "endT failed");
}

// A long piece of work in one transaction lets a connection that waits for the file in, at
// its next yield, instead of keeping it out until the end (or past the waiter's time-out).
TEST_F(TwoConnections, YieldLetsAWaitingConnectionInAndGoesOn) {
  LocalDB& worker = first_;
  LocalDB& other = second_;
  LogCapture log;
  EXPECT_EQ(worker.holdEpoch(), 0u);  // no transaction: what was read may change any time
  TransactionScope scope(&worker);
  const uint64_t epoch = worker.holdEpoch();
  EXPECT_NE(epoch, 0u);
  EXPECT_FALSE(worker.yieldToWaiters());  // nobody waits: the transaction stays
  EXPECT_EQ(sqlite3_get_autocommit(worker.handle()), 0);
  EXPECT_EQ(worker.holdEpoch(), epoch);

  std::atomic<bool> wrote{false};
  std::thread writer([&]() {
    TransactionScope theirs(&other);
    mustExec(other.handle(), "insert into t values(2)");
    wrote = true;
  });
  bool yielded = false;
  // Items of the long work; the limit is far above what a yield takes.
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!wrote && std::chrono::steady_clock::now() < limit) {
    mustExec(worker.handle(), "insert into t values(1)");
    yielded = worker.yieldToWaiters() || yielded;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  writer.join();
  EXPECT_TRUE(wrote);
  EXPECT_TRUE(yielded);
  EXPECT_EQ(sqlite3_get_autocommit(worker.handle()), 0);  // in a transaction again
  EXPECT_NE(worker.holdEpoch(), epoch);                   // another one: others wrote
  mustExec(worker.handle(), "insert into t values(3)");
}

TEST_F(TwoConnections, WorkOutsideTheTransactionCommitsFirstAndBeginsAgain) {
  LocalDB& worker = first_;
  LocalDB& other = second_;
  worker.beginT();
  mustExec(worker.handle(), "insert into t values(1)");
  int32_t seen = -1;
  worker.outsideTransaction([&]() {
    // What came before is committed, and the file is free for others meanwhile.
    EXPECT_EQ(other.queryValue("select count(*) from t", &seen), SQLITE_OK);
    other.beginT();
    other.endT();
  });
  EXPECT_EQ(seen, 1);
  EXPECT_EQ(sqlite3_get_autocommit(worker.handle()), 0);
  worker.endT();
  // Outside a transaction it only runs the work.
  bool ran = false;
  worker.outsideTransaction([&ran]() { ran = true; });
  EXPECT_TRUE(ran);
  EXPECT_NE(sqlite3_get_autocommit(worker.handle()), 0);
}

// A folder database belongs to one thread at a time: a statement from another thread ends
// the process and names both threads, unless the connection was handed over first. The
// account database takes calls from any thread.
TEST(LocalDBThreadCheck, AFolderDatabaseIsUsedByTheThreadThatOwnsIt) {
#if !VOREL_THREAD_CHECKS
  GTEST_SKIP() << "built without VOREL_THREAD_CHECKS";
#endif
  TestFolder dir;
  const auto onOtherThread = [](const std::function<void()>& work) { std::thread(work).join(); };
  EXPECT_DEATH(
      {
        logToStderr();
        FolderDB db(dir.path(), 3, nullptr, nullptr);
        db.openDB();
        (void)db.execute("create table t(v)");  // this thread owns the connection now
        onOtherThread([&db] { (void)db.execute("insert into t values(1)"); });
      },
      "THREAD CHECK: the connection of .*data3\\.sqlite is owned by thread .* and was used by "
      "thread .* for: insert into t values\\(1\\)");

  struct Case {
    const char* what;
    std::function<void(FolderDB&)> handOver;  // run on this thread before the other one's use
    std::function<void(FolderDB&)> takeOver;  // run on the other thread before its statement
  } const cases[] = {
      {"released", [](FolderDB& db) { db.releaseThread(); }, [](FolderDB&) {}},
      {"claimed", [](FolderDB&) {}, [](FolderDB& db) { db.claimThread(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FolderDB db(dir.path(), 4, nullptr, nullptr);
    db.openDB();
    ASSERT_EQ(db.execute("create table if not exists t(v)"), SQLITE_OK);
    c.handOver(db);
    int rc = -1;
    onOtherThread([&] {
      c.takeOver(db);
      rc = db.execute("insert into t values(1)");
    });
    EXPECT_EQ(rc, SQLITE_OK);
    db.releaseThread();  // the other thread has ended: this one closes the connection
  }

  AccountDB accounts(dir.path());
  accounts.openDB();
  ASSERT_EQ(accounts.execute("create table t(v)"), SQLITE_OK);
  int rc = -1;
  onOtherThread([&] { rc = accounts.execute("insert into t values(1)"); });
  EXPECT_EQ(rc, SQLITE_OK);
}

TEST(LocalDBQueryValue, ParsesTheFirstColumnAndKeepsTheTargetWithoutRow) {
  TestFolder dir;
  LocalDB db(dir / "x.sqlite");
  db.openDB();
  mustExec(db.handle(),
           "create table t(k, v); insert into t values('a', '12.5');"
           "insert into t values('b', '9000000000');");
  int32_t i = 0;
  int64_t l = 0;
  double d = 0;
  std::string s;
  EXPECT_EQ(db.queryValue("select v from t where k='a'", &i), SQLITE_OK);
  EXPECT_EQ(i, 12);  // decimal integer: the text up to the point
  EXPECT_EQ(db.queryValue("select v from t where k='b'", &l), SQLITE_OK);
  EXPECT_EQ(l, 9000000000);
  EXPECT_EQ(db.queryValue("select v from t where k='a'", &d), SQLITE_OK);
  EXPECT_DOUBLE_EQ(d, 12.5);
  EXPECT_EQ(db.queryValue("select v from t where k='b'", &s), SQLITE_OK);
  EXPECT_EQ(s, "9000000000");

  int32_t kept = -1;
  EXPECT_EQ(db.queryValue("select v from t where k='none'", &kept), SQLITE_OK);
  EXPECT_EQ(kept, -1);
  EXPECT_NE(db.queryValue("select v from missing", &kept), SQLITE_OK);
  EXPECT_EQ(kept, -1);
}

class StepTest : public testing::Test {
 protected:
  void SetUp() override {
    db_.openDB();
    mustExec(db_.handle(),
             "create table vorel_files(id, syncId, fileId, type, fileType, currentVersion, "
             "currentVersionSize, latestVersion, ownerId, creatorId, fileName, l_status, "
             "r_status, parentId, path, actions, fileSize, mTime, mark, digest, batchId, "
             "lockUser, lockUserName);"
             "insert into vorel_files values(7, 3, 70, 1, 0, 2, 100, 2, 5, 6, 'a', 0, 0, 1, "
             "'./a', 32, 100, 111, 1, '0123456789abcdef0123456789abcdef-extra', 0, 0, NULL);"
             "insert into vorel_files values(8, 3, 80, 1, 0, 2, 100, 2, 5, 6, 'b', 0, 0, 1, "
             "'./b', 32, 100, 111, 1, NULL, 0, 9, 'bob');");
  }
  StmtPtr prepare(const char* sql) {
    sqlite3_stmt* stmt = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db_.handle(), sql, -1, &stmt, nullptr), SQLITE_OK);
    return StmtPtr(stmt);
  }
  TestFolder dir_;
  LocalDB db_{dir_ / "x.sqlite"};
};

TEST_F(StepTest, StepOneTakesTheFirstOfTwoRowsAndLogsTheSecond) {
  StmtPtr stmt = prepare("select * from vorel_files order by id");
  FileRecord rec;
  LogCapture log;
  db_.stepOne(stmt.get(), &rec);
  EXPECT_EQ(log.take(), "0: two many result:100\n");
  EXPECT_EQ(rec.id, 7);
  EXPECT_EQ(rec.syncId, 3);
  EXPECT_EQ(rec.fileId, 70);
  EXPECT_EQ(rec.path, "./a");
  EXPECT_EQ(rec.currentVersionSize, 100);
  EXPECT_STREQ(rec.digest, "0123456789abcdef0123456789abcdef");  // at most 32 characters
  EXPECT_EQ(rec.lockUserName, "");
}

TEST_F(StepTest, StepOneWithoutRowLeavesTheRecord) {
  StmtPtr stmt = prepare("select * from vorel_files where id=99");
  FileRecord rec;
  rec.fileName = "kept";
  db_.stepOne(stmt.get(), &rec);
  EXPECT_EQ(rec.fileName, "kept");
  EXPECT_EQ(rec.id, -1);
}

TEST_F(StepTest, StepAllGivesFreshRecords) {
  StmtPtr stmt = prepare("select * from vorel_files order by id");
  std::vector<FileRecord> rows;
  db_.stepAll(stmt.get(), [&rows](const FileRecord& r) { rows.push_back(r); });
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1].lockUserName, "bob");
  EXPECT_STREQ(rows[1].digest, "");  // NULL digest of the second row: not the first row's
}

TEST_F(StepTest, StepErrorsEndWithTwenty) {
  // abs() of the smallest integer fails at step time, not at prepare time.
  const char* failing = "select abs(-9223372036854775807-1)";
  EXPECT_EXIT(
      {
        logToStderr();
        StmtPtr stmt = prepare(failing);
        FileRecord rec;
        db_.stepOne(stmt.get(), &rec);
      },
      ExitedWithCode(20), "1: can't get Data:1\n");
  EXPECT_EXIT(
      {
        logToStderr();
        StmtPtr stmt = prepare(failing);
        db_.stepAll(stmt.get(), [](const FileRecord&) {});
      },
      ExitedWithCode(20), "2: can't get Data:1\n");
}

}  // namespace
}  // namespace vorel
