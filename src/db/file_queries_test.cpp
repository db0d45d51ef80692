/*
 * Drives the file queries of FolderDB against a SQLite database in a test folder and checks three
 * things after a call: the rows left in the tables, the events that reached the fake status sink,
 * and the lines logged. The fixture opens the database and creates its tables before each test;
 * tests then insert records through a helper that forgets the insert's own events, so later checks
 * see the tested call alone. Calls expected to end the process run under EXPECT_EXIT. A final test
 * without the fixture opens a database that has no tables at all.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#ifdef _WIN32
#include <windows.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "db/db_test_support.h"
#include "db/local_db.h"
#include "util/app_config.h"
#include "util/paths.h"

namespace vorel {
namespace {

using dbtest::FakeEngine;
using dbtest::FakeStatusSink;
using dbtest::LogCapture;
using dbtest::logToStderr;
using dbtest::mustExec;
using dbtest::StatusEvent;
using dbtest::TestFolder;
using testing::ElementsAre;
using testing::ExitedWithCode;
using testing::HasSubstr;
using testing::IsEmpty;
using testing::Not;

// The SQL texts and the expected log lines below spell this number out as 7, so changing it here
// means changing them as well.
constexpr int32_t kSync = 7;

// Builds a record from a path; fields not named here keep their FileRecord defaults. The file name
// is what follows the last slash: "./D/a" gives "a". Without a slash, rfind returns npos, npos + 1
// wraps to 0 and the whole path becomes the name.
FileRecord item(const std::string& path, int32_t type = ITEM_FILE, int32_t lStatus = SYNCED,
                int64_t fileId = kNoId) {
  FileRecord r;
  r.path = path;
  r.fileName = path.substr(path.rfind('/') + 1);
  r.type = type;
  r.l_status = lStatus;
  r.fileId = fileId;
  return r;
}

// GoogleTest builds a new fixture object for each test, so each test starts with its own folder,
// sink, engine and database and no rows carry over. Loops inside one test share them and have to
// clear the table or the events themselves.
class FileQueriesTest : public testing::Test {
 protected:
  void SetUp() override {
    // The marker tests look for a file of exactly this name inside the synchronised folders.
    appConfig().markerFileName = ".vorelmarker";
    appConfig().accountId = 42;
    db_.openDB();
    db_.prepareSchema();
  }

  // Inserts rec and returns its row id; the status events of the insert are dropped.
  int64_t add(const FileRecord& rec) {
    // The insert hands no id back here, so the row is looked up again with the same record. Rows
    // that a test marks as removed are found this way too, which is why this lookup is used and
    // not getFileByPath.
    db_.insertFile(kSync, rec);
    FileRecord found;
    // ASSERT_TRUE can't be used in a function that returns a value. When the lookup fails, the
    // test is marked as failed but goes on with the id of a default record.
    EXPECT_TRUE(db_.getFileByPathAndState(rec, &found)) << rec.path;
    // Without this, the event of an insert such as a LOCAL_NEW file would stand in front of the
    // events of the call under test, and the exact ElementsAre checks would fail.
    sink_.events.clear();
    return found.id;
  }

  // "path=l_status" of every row in path order.
  std::string rows(const std::string& what = "path") {
    // The parameter goes into the statement as SQL, so it may be any expression over the columns,
    // such as path||'='||l_status. The inner select puts the rows in path order before
    // group_concat joins them with spaces. There is no filter on syncId: rows of other sync
    // folders show up too.
    std::string text;
    db_.queryValue("select group_concat(" + what +
                       ", ' ') from (select * from vorel_files order "
                       "by path)",
                   &text);
    return text;
  }

  // The order of these members matters. The database is built from the folder's path and the
  // addresses of the sink and the engine, so it must come after them; being last, it is also
  // destroyed first, while all three still exist.
  TestFolder dir_;
  FakeStatusSink sink_;
  FakeEngine engine_;
  FolderDB db_{dir_.path(), kSync, &engine_, &sink_};
};

// ---- single-record reads ------------------------------------------------------------------

TEST_F(FileQueriesTest, GetFileByPathWithAndWithoutParent) {
  // The row has parent 10. A parent argument of -1 finds it whatever its parent is, 10 finds it
  // and 11 does not. A row with r_status REMOVED is not found by path even when the parent is left
  // open.
  FileRecord a = item("./D/a");
  a.parentId = 10;
  const int64_t id = add(a);
  FileRecord removed = item("./D/gone");
  removed.r_status = REMOVED;
  add(removed);

  FileRecord out;
  EXPECT_TRUE(db_.getFileByPath("./D/a", -1, &out));
  EXPECT_EQ(out.id, id);
  EXPECT_EQ(out.syncId, kSync);
  EXPECT_TRUE(db_.getFileByPath("./D/a", 10, &out));
  EXPECT_FALSE(db_.getFileByPath("./D/a", 11, &out));
  EXPECT_FALSE(db_.getFileByPath("./D/gone", -1, &out));
}

// Each reader is given a record that already holds a real row. If a reader returned false but left
// the record alone, the old id and path would still be there and could be taken for a result.
TEST_F(FileQueriesTest, ReadThatFindsNothingLeavesADefaultRecord) {
  add(item("./D/a"));
  FileRecord out;
  ASSERT_TRUE(db_.getFileByPath("./D/a", -1, &out));
  // The expected values come from a default record and not from literals, so the test stays right
  // if the defaults change.
  const FileRecord fresh;
  using Read = std::function<bool(FileRecord*)>;
  const std::vector<Read> reads = {
      [&](FileRecord* o) { return db_.getFileByPath("./D/none", -1, o); },
      [&](FileRecord* o) { return db_.getFileById(999, o); },
      [&](FileRecord* o) { return db_.getFileByFileId(kSync, 999, o); },
      [&](FileRecord* o) { return db_.getPresentFileByFileId(kSync, 999, o); },
      [&](FileRecord* o) { return db_.getFileByPathAndState(item("./D/none"), o); },
  };
  for (const Read& read : reads) {
    // A new copy for each reader, since the one before has already reset its own.
    FileRecord held = out;
    EXPECT_FALSE(read(&held));
    EXPECT_EQ(held.id, fresh.id);
    EXPECT_EQ(held.path, fresh.path);
    EXPECT_EQ(held.syncId, fresh.syncId);
  }
}

// Covers the two lookups by server id: one takes rows in any r_status, the other only rows that
// are present. Two rows share the server id 88, so the lookup has to settle on one of them.
TEST_F(FileQueriesTest, FileIdReads) {
  FileRecord gone = item("./D/gone", ITEM_FILE, SYNCED, 77);
  gone.r_status = REMOVED;
  add(gone);
  add(item("./D/one", ITEM_FILE, SYNCED, 88));
  add(item("./D/two", ITEM_FILE, LOCAL_MODIFIED, 88));

  FileRecord out;
  LogCapture log;
  EXPECT_TRUE(db_.getFileByFileId(kSync, 77, &out));  // any r_status
  // Taken right after the first read, so these two lines belong to getFileByFileId alone.
  EXPECT_EQ(log.take(), "0:--------------\n1:--------------\n");
  EXPECT_FALSE(db_.getPresentFileByFileId(kSync, 77, &out));
  // Several present rows: the last one read wins; the name reader leaves syncId at -1.
  EXPECT_TRUE(db_.getPresentFileByFileId(kSync, 88, &out));
  EXPECT_EQ(out.path, "./D/two");
  EXPECT_EQ(out.syncId, -1);
}

// ---- lists ----------------------------------------------------------------------------------

TEST_F(FileQueriesTest, ListsSelectByStateAndKeepPathOrder) {
  // The folder z is inserted before a, and the new file z before the new folder b. The sorted
  // lists expected below can therefore come only from the queries, not from the order of
  // insertion.
  add(item("./D/z-folder", ITEM_FOLDER, NOT_DOWNLOADED, 1));
  add(item("./D/a-folder", ITEM_FOLDER, NOT_DOWNLOADED, 2));
  add(item("./D/f1", ITEM_FILE, NOT_DOWNLOADED, 3));
  add(item("./D/f28", ITEM_FILE, REPLACE_PENDING, 4));
  add(item("./D/m-folder15", ITEM_FOLDER, PARENT_MISSING, 6));  // its parent may be back
  add(item("./D/f15", ITEM_FILE, PARENT_MISSING, 7));
  add(item("./D/z-new", ITEM_FILE, LOCAL_NEW));
  add(item("./D/b-new", ITEM_FOLDER, LOCAL_NEW));
  // This row separates the two lists of local changes: as a removed row it must be missing from
  // the uploads, but it still counts as unsynced. Ten rows are added here and one is SYNCED, which
  // leaves the nine expected below.
  FileRecord removedNew = item("./D/c-new-removed", ITEM_FILE, LOCAL_NEW);
  removedNew.r_status = REMOVED;
  add(removedNew);
  add(item("./D/synced", ITEM_FILE, SYNCED, 5));

  // The inner lambda copies the pointer, so it stays valid after collect has returned; the vector
  // it points to must outlive the query. Paths are appended, and earlier contents stay.
  auto collect = [](std::vector<std::string>* out) {
    return [out](const FileRecord& r) {
      out->push_back(r.path);
      EXPECT_EQ(r.syncId, -1);  // the column-name reader does not read syncId
    };
  };
  std::vector<std::string> folders, files, uploads, unsynced;
  db_.getFoldersToDownload(kSync, collect(&folders));
  db_.getFilesToDownload(kSync, collect(&files));
  db_.getItemsToUpload(kSync, collect(&uploads));
  db_.getUnsyncedItems(kSync, collect(&unsynced));
  EXPECT_THAT(folders, ElementsAre("./D/a-folder", "./D/m-folder15", "./D/z-folder"));
  // Compared without regard to order, unlike the folders and the uploads: no order of the files is
  // promised by this test.
  EXPECT_THAT(files, testing::UnorderedElementsAre("./D/f1", "./D/f15", "./D/f28"));
  EXPECT_THAT(uploads, ElementsAre("./D/b-new", "./D/z-new"));
  EXPECT_EQ(unsynced.size(), 9u);  // every state but 0, removed rows included
  // The vector still holds the three folders of the first call, so a size of three means that
  // nothing was added.
  db_.getFoldersToDownload(kSync + 1, collect(&folders));
  EXPECT_EQ(folders.size(), 3u);  // another sync folder has none

  // The lookup by relative path does return the removed row, which getFileByPath would not. Its
  // reader also fills syncId, unlike the reader behind the lists above.
  std::vector<FileRecord> byRel;
  db_.getFileByRelPath(kSync, "./D/c-new-removed",
                       [&](const FileRecord& r) { byRel.push_back(r); });
  ASSERT_EQ(byRel.size(), 1u);
  EXPECT_EQ(byRel[0].syncId, kSync);  // read by index
}

// Each count or sum must pick its rows by type, l_status and r_status together, so the table holds
// near misses for them. Downloads are the two present files, 100 + 20 = 120. Uploads are the new
// and the modified file, 3 + 4 = 7. Of the two LOCAL_DELETED files, just the present one counts.
TEST_F(FileQueriesTest, CountsAndSums) {
  struct Row {
    int32_t type, lStatus, rStatus;
    int64_t size;
  };
  // The sizes make a wrong row visible in the sum: with the removed file the download sum would be
  // 1120, and with the folder 127.
  const Row table[] = {
      {ITEM_FILE, NOT_DOWNLOADED, PRESENT, 100},  {ITEM_FILE, NOT_DOWNLOADED, PRESENT, 20},
      {ITEM_FILE, NOT_DOWNLOADED, REMOVED, 1000}, {ITEM_FOLDER, NOT_DOWNLOADED, PRESENT, 7},
      {ITEM_FILE, LOCAL_NEW, PRESENT, 3},         {ITEM_FILE, LOCAL_MODIFIED, PRESENT, 4},
      {ITEM_FOLDER, LOCAL_NEW, PRESENT, 0},       {ITEM_FOLDER, LOCAL_NEW, PRESENT, 0},
      {ITEM_FILE, LOCAL_DELETED, PRESENT, 0},     {ITEM_FILE, LOCAL_DELETED, REMOVED, 0},
      {ITEM_FILE, LOCAL_RENAMED, PRESENT, 0},
  };
  int n = 0;
  for (const Row& r : table) {
    // The counter gives each row its own path, from ./D/0 to ./D/10, so rows equal in type and
    // state stay apart and the lookup in add finds the right one.
    FileRecord rec = item("./D/" + std::to_string(n++), r.type, r.lStatus);
    rec.r_status = r.rStatus;
    rec.currentVersionSize = r.size;
    add(rec);
  }
  EXPECT_EQ(db_.countFilesToDownload(kSync), 2);
  EXPECT_EQ(db_.bytesToDownload(kSync), 120);
  EXPECT_EQ(db_.countFilesToUpload(kSync), 2);
  EXPECT_EQ(db_.bytesToUpload(kSync), 7);
  EXPECT_EQ(db_.countFoldersToUpload(kSync), 2);
  EXPECT_EQ(db_.countItemsToDeleteRemotely(kSync), 1);
  EXPECT_EQ(db_.countItemsToRenameRemotely(kSync), 1);
  EXPECT_EQ(db_.bytesToUpload(kSync + 1), 0);  // COALESCE: no rows sum to 0
}

// With an empty set nothing counts as marked, so every row comes back, folders included. The rows
// go in as b, a, E and must come out sorted by path.
TEST_F(FileQueriesTest, UnmarkedFilesWithEmptySetAreAllRowsInPathOrder) {
  add(item("./D/b"));
  add(item("./D/a"));
  add(item("./E", ITEM_FOLDER));
  std::vector<std::string> paths;
  LogCapture log;
  db_.getUnmarkedFiles(kSync, {}, [&](const FileRecord& r) { paths.push_back(r.path); });
#ifdef _WIN32
  // GoogleTest's own regular expressions there know no bracket expressions.
  EXPECT_THAT(log.take(), testing::MatchesRegex("getUnmarkedFiles finished, \\d+\\.\\d+ elapse\n"));
#else
  // MatchesRegex must match the whole text, so this also shows that nothing else was logged. The
  // elapsed time differs from run to run and is matched by its form alone.
  EXPECT_THAT(log.take(), testing::MatchesRegex("getUnmarkedFiles finished, [0-9.]+ elapse\n"));
#endif
  EXPECT_THAT(paths, ElementsAre("./D/a", "./D/b", "./E"));
}

// A set far past what fits into one statement text still gives exactly the rows not in it.
TEST_F(FileQueriesTest, UnmarkedFilesWithAHugeSet) {
  // The recursive select counts from 1 to 150000 and each number becomes the server id of one row.
  // %06d pads the paths to equal length, so sorting them as text gives the order of the numbers: 5
  // becomes ./D/000005 and sorts before ./D/149999.
  mustExec(db_.handle(),
           "with recursive c(i) as (select 1 union all select i+1 from c where i<150000) "
           "insert into vorel_files(syncId, fileId, type, path, l_status, r_status) "
           "select 7, i, 1, printf('./D/%06d', i), 0, 0 from c;"
           "insert into vorel_files(syncId, fileId, type, path, l_status, r_status) "
           "values (8, 1, 1, './other', 0, 0);");
  std::set<int64_t> marked;
  // Two ids are left out, one near each end, so a set that was cut short or lost one of its parts
  // would return more rows than these two.
  for (int64_t id = 1; id <= 150000; ++id) {
    if (id != 5 && id != 149999) marked.insert(id);
  }
  marked.insert(10'000'000);  // ids without a row do no harm
  std::vector<std::string> paths;
  db_.getUnmarkedFiles(kSync, marked, [&](const FileRecord& r) { paths.push_back(r.path); });
  EXPECT_THAT(paths, ElementsAre("./D/000005", "./D/149999"));
  // The marks of one call do not leak into the next.
  size_t count = 0;
  // 150000 rows less the two marked ones leave 149998. Marks left over from the large set above
  // would bring this down to almost nothing.
  db_.getUnmarkedFiles(kSync, {1, 2}, [&](const FileRecord&) { ++count; });
  EXPECT_EQ(count, 149998u);
  // Also inside a transaction of the caller.
  paths.clear();
  {
    // The transaction is open around the call, so the call has to work without relying on starting
    // a transaction at the outermost level. The inner block ends the scope before the results are
    // compared.
    TransactionScope scope(&db_);
    db_.getUnmarkedFiles(kSync, marked, [&](const FileRecord& r) { paths.push_back(r.path); });
  }
  EXPECT_THAT(paths, ElementsAre("./D/000005", "./D/149999"));
  // SQL text cannot supply the set: without it the test fails rather than call every row
  // unmarked.
  EXPECT_NE(
      sqlite3_exec(db_.handle(), "select count(*) from vorel_files where not vorel_marked(id, 5)",
                   nullptr, nullptr, nullptr),
      SQLITE_OK);
}

// ---- writes with numbers only --------------------------------------------------------------

TEST_F(FileQueriesTest, UpdateVersionForDownloadKeepsNoAccessAndStillCounts) {
  // The first value is the l_status in the record handed over, the second the one expected in the
  // row afterwards. NO_ACCESS is kept; the other two states tried here become NOT_DOWNLOADED.
  struct Case {
    int32_t held, written;
  };
  for (const Case c : {Case{NO_ACCESS, NO_ACCESS}, Case{LOCAL_NEW, NOT_DOWNLOADED},
                       Case{SYNCED, NOT_DOWNLOADED}}) {
    // Path and server id both contain the state, so the three rows of the loop do not collide in
    // the shared table.
    FileRecord rec = item("./D/f" + std::to_string(c.held), ITEM_FILE, SYNCED, 100 + c.held);
    rec.id = add(rec);
    // The row itself was stored as SYNCED in each case; the state is changed in the record alone.
    // A NO_ACCESS found in the row afterwards can therefore come only from the record, which is
    // what the method decides by.
    rec.l_status = c.held;
    rec.currentVersion = 3;
    rec.latestVersion = 4;
    rec.currentVersionSize = 555;
    EXPECT_TRUE(db_.updateVersionForDownload(kSync, rec));
    FileRecord out;
    ASSERT_TRUE(db_.getFileById(rec.id, &out));
    EXPECT_EQ(out.l_status, c.written);
    EXPECT_EQ(out.currentVersion, 3);
    EXPECT_EQ(out.latestVersion, 4);
    EXPECT_EQ(out.currentVersionSize, 555);
    // The download is announced with the new size in the NO_ACCESS case too, although that row
    // does not become NOT_DOWNLOADED.
    EXPECT_THAT(sink_.events, ElementsAre(StatusEvent{"addDownload", kSync, 555}));
    sink_.events.clear();
  }
}

// These writes need a record that was read from or added to the table. This one never was, and the
// process must end with the code of the statement instead of writing to no row and returning true.
TEST_F(FileQueriesTest, RecordsWithoutRowAreRefused) {
  const FileRecord none = item("./D/x");
  struct Case {
    std::function<void()> call;
    int code;
    const char* line;
  };
  // Code 37 is shared by setActionsAndMark and clearActionsBelow, so the logged name is needed to
  // tell which of them ended the process. The EXPECT_TRUE around each call is not reached, because
  // the exit comes first.
  const Case cases[] = {
      {[&] { EXPECT_TRUE(db_.updateVersionForDownload(kSync, none)); }, 36,
       "updateVersionForDownload"},
      {[&] { EXPECT_TRUE(db_.setActionsAndMark(kSync, none)); }, 37, "setActionsAndMark"},
      {[&] { EXPECT_TRUE(db_.clearActionsBelow(kSync, none)); }, 37, "clearActionsBelow"},
      {[&] { EXPECT_TRUE(db_.updateFromServer(kSync, none)); }, 38, "updateFromServer"},
  };
  for (const Case& c : cases) {
    // EXPECT_EXIT runs the block in a child process, so the test itself survives, and it matches
    // the text against the child's standard error. That is why the log is sent there before the
    // call.
    EXPECT_EXIT(
        {
          logToStderr();
          c.call();
        },
        ExitedWithCode(c.code), c.line);
  }
}

// Follows one file through a local change and its upload. The first call sets LOCAL_MODIFIED
// together with time, size and digest; the second puts the row back to SYNCED with the version and
// digest of the record.
TEST_F(FileQueriesTest, LocalNewVersionAndItsUpload) {
  FileRecord rec = item("./D/f", ITEM_FILE, SYNCED, 9);
  rec.id = add(rec);
  EXPECT_TRUE(db_.markLocalNewVersion(kSync, rec.id, 1700, 64, "0123456789abcdef0123456789abcdef"));
  FileRecord out;
  ASSERT_TRUE(db_.getFileById(rec.id, &out));
  EXPECT_EQ(out.l_status, LOCAL_MODIFIED);
  EXPECT_EQ(out.mTime, 1700);
  EXPECT_EQ(out.currentVersionSize, 64);
  EXPECT_STREQ(out.digest, "0123456789abcdef0123456789abcdef");

  // The record is the row as just read, so it carries the size 64 written by the first call. The
  // finishUpload event below takes its size from there and so balances the addUpload before it.
  out.currentVersion = 5;
  out.latestVersion = 5;
  out.setDigest("fedcba9876543210fedcba9876543210");
  LogCapture log;
  EXPECT_TRUE(db_.markNewVersionUploaded(kSync, out));
  EXPECT_THAT(log.take(), HasSubstr("tmpSQL:UPDATE vorel_files SET l_status=0,currentVersion=5,"
                                    "latestVersion=5, digest=\"fedcba9876543210fedcba9876543210\""
                                    " where id="));
  ASSERT_TRUE(db_.getFileById(rec.id, &out));
  EXPECT_EQ(out.l_status, SYNCED);
  EXPECT_EQ(out.currentVersion, 5);
  EXPECT_STREQ(out.digest, "fedcba9876543210fedcba9876543210");
  EXPECT_THAT(sink_.events, ElementsAre(StatusEvent{"addUpload", kSync, 64},
                                        StatusEvent{"finishUpload", kSync, 64}));
}

// Digests travel inside statement texts; anything but lowercase hex never reaches the SQL.
TEST_F(FileQueriesTest, DigestThatIsNotHexIsWrittenEmpty) {
  FileRecord rec = item("./D/f", ITEM_FILE, SYNCED, 9);
  rec.id = add(rec);
  EXPECT_TRUE(db_.setLStatusAndDigest(kSync, item("./D/f"), 0));  // id -1: no row changes
  // Pasted into the statement as it stands, the quote in this digest would close the string, and
  // the rest would become a second assignment to l_status. The row must show the state passed as
  // argument and an empty digest.
  rec.setDigest("abc\", l_status=\"99");
  EXPECT_TRUE(db_.setLStatusAndDigest(kSync, rec, LOCAL_MODIFIED));
  FileRecord out;
  ASSERT_TRUE(db_.getFileById(rec.id, &out));
  EXPECT_EQ(out.l_status, LOCAL_MODIFIED);
  EXPECT_STREQ(out.digest, "");
}

// Row a is addressed by its row id and row b by its server id, so each of the two ways to name a
// row is checked on a row of its own.
TEST_F(FileQueriesTest, SmallNumberWrites) {
  FileRecord a = item("./D/a", ITEM_FILE, SYNCED, 31);
  a.id = add(a);
  FileRecord b = item("./D/b", ITEM_FILE, SYNCED, 32);
  b.id = add(b);
  EXPECT_TRUE(db_.setMTime(kSync, a.id, 99));
  EXPECT_TRUE(db_.setLStatusById(kSync, a.id, UPLOAD_FAILED));
  EXPECT_TRUE(db_.setLStatusByFileId(kSync, 32, DOWNLOAD_FAILED));
  // The test sets the actions alone, yet the row must also end up with MARK_SERVER: one statement
  // writes both columns.
  a.actions = 0x123;
  EXPECT_TRUE(db_.setActionsAndMark(kSync, a));
  FileRecord out;
  ASSERT_TRUE(db_.getFileById(a.id, &out));
  EXPECT_EQ(out.mTime, 99);
  EXPECT_EQ(out.l_status, UPLOAD_FAILED);
  EXPECT_EQ(out.actions, 0x123);
  EXPECT_EQ(out.mark, MARK_SERVER);
  ASSERT_TRUE(db_.getFileById(b.id, &out));
  EXPECT_EQ(out.l_status, DOWNLOAD_FAILED);
  EXPECT_TRUE(db_.deleteByFileId(kSync, 32));
  EXPECT_FALSE(db_.getFileById(b.id, &out));
}

// ---- inserts --------------------------------------------------------------------------------

TEST_F(FileQueriesTest, InsertTellsTheStatusByStateAndType) {
  // An insert announces work to the status sink only for some pairs of type and state. Files that
  // wait for download or upload are announced with their size, a new folder with size 0 although
  // the record says 70, and the other pairs tried here not at all.
  struct Case {
    int32_t type, lStatus;
    std::vector<StatusEvent> events;
  };
  const Case cases[] = {
      {ITEM_FILE, NOT_DOWNLOADED, {{"addDownload", kSync, 70}}},
      {ITEM_FILE, LOCAL_NEW, {{"addUpload", kSync, 70}}},
      {ITEM_FOLDER, LOCAL_NEW, {{"addFolderUpload", kSync, 0}}},
      {ITEM_FOLDER, NOT_DOWNLOADED, {}},
      {ITEM_FILE, SYNCED, {}},
      {ITEM_FILE, NO_ACCESS, {}},
  };
  int n = 0;
  for (const Case& c : cases) {
    FileRecord rec = item("./D/" + std::to_string(n++), c.type, c.lStatus);
    rec.currentVersionSize = 70;
    // insertFile is called directly here, because the helper add would drop the very events under
    // test. Clearing before each insert keeps the cases apart.
    sink_.events.clear();
    db_.insertFile(kSync, rec);
    EXPECT_EQ(sink_.events, c.events) << "type " << c.type << " state " << c.lStatus;
  }
}

// Neighbouring columns get different values, such as 11 for the owner, 12 for the creator and 13
// for the parent, so two bindings that were swapped would show up in the record read back.
TEST_F(FileQueriesTest, InsertStoresEveryBoundColumn) {
  FileRecord rec;
  rec.fileId = 1234567890123;
  rec.type = ITEM_FILE;
  rec.fileType = 4;
  rec.currentVersion = 2;
  // This size and the fileSize below are larger than 32 bits can hold, so a binding or a read that
  // narrowed them would return another number.
  rec.currentVersionSize = 5'000'000'000;
  rec.latestVersion = 3;
  rec.ownerId = 11;
  rec.creatorId = 12;
  rec.fileName = "n";
  rec.l_status = NO_ACCESS;
  rec.parentId = 13;
  rec.path = "./D/n";
  rec.actions = 0x821;
  rec.fileSize = 6'000'000'000;
  rec.mTime = 1700000000;
  rec.mark = MARK_LOCAL;
  rec.batchId = 14;
  rec.lockUser = 15;
  rec.lockUserName = "lock";
  rec.setDigest("0123456789abcdef0123456789abcdef");  // not written by the insert
  db_.insertFile(kSync, rec);
  FileRecord out;
  ASSERT_TRUE(db_.getFileByPathAndState(rec, &out));
  EXPECT_EQ(out.syncId, kSync);
  EXPECT_EQ(out.fileId, rec.fileId);
  EXPECT_EQ(out.fileType, 4);
  EXPECT_EQ(out.currentVersion, 2);
  EXPECT_EQ(out.currentVersionSize, rec.currentVersionSize);
  EXPECT_EQ(out.latestVersion, 3);
  EXPECT_EQ(out.ownerId, 11);
  EXPECT_EQ(out.creatorId, 12);
  EXPECT_EQ(out.parentId, 13);
  EXPECT_EQ(out.actions, 0x821);
  EXPECT_EQ(out.fileSize, rec.fileSize);
  EXPECT_EQ(out.mTime, rec.mTime);
  EXPECT_EQ(out.mark, MARK_LOCAL);
  EXPECT_EQ(out.batchId, 14);
  EXPECT_EQ(out.lockUser, 15);
  EXPECT_EQ(out.lockUserName, "lock");
  EXPECT_STREQ(out.digest, "");
}

// The first insert must succeed in the test itself. The second one, with the same record, breaks
// the uniqueness of the path and ends the process with the code 41 and a line that names the path.
TEST_F(FileQueriesTest, DuplicateUniquePathEndsWithFortyOne) {
  const FileRecord rec = item("./D/dup", ITEM_FILE, SYNCED, 5);
  db_.insertFile(kSync, rec);
  EXPECT_EXIT(
      {
        logToStderr();
        db_.insertFile(kSync, rec);
      },
      ExitedWithCode(41), "insertFile failed:19-----./D/dup\n");
}

TEST_F(FileQueriesTest, InsertFileAndReloadTakesTheIdAndMarksFolders) {
  // The folder must exist on disk, since inserting a folder record also writes a marker file into
  // it.
  std::filesystem::create_directories(dir_ / "local/sub");
  FileRecord folder = item("./local/sub", ITEM_FOLDER, SYNCED, 5);
  db_.insertFileAndReload(kSync, dir_ / "local/sub", &folder);
  ASSERT_NE(folder.id, kNoId);
  // The marker holds the row id that the database has just given out, so it can't be written
  // before the insert. Root and unique id are those of the fake engine.
  EXPECT_EQ(dbtest::readFile(dir_ / "local/sub/.vorelmarker"),
            "{\"id\": \"" + std::to_string(folder.id) +
                "\", \"root\": \"500\", \"uSyncId\": \"42_7_1600000000\"}");
  FileRecord file = item("./local/sub/f", ITEM_FILE, SYNCED, 6);
  db_.insertFileAndReload(kSync, dir_ / "local/sub/f", &file);
  // The file takes the next row id, so the reload found the new row and not the folder inserted
  // before it.
  EXPECT_EQ(file.id, folder.id + 1);
}

// The id taken is the new row's, also when an older row (of another sync folder) has the same
// path, states and server id, and however many rows without a server id the table holds.
TEST_F(FileQueriesTest, InsertFileAndReloadTakesTheRowItInserted) {
  // These three rows take the ids 1 to 3, and the twin in the other sync folder takes 4. The row
  // inserted under test is therefore number 5; a lookup by path and state alone could return 4
  // instead.
  for (int i = 0; i < 3; ++i) db_.insertFile(kSync, item("./local/n" + std::to_string(i)));
  db_.insertFile(kSync + 1, item("./local/twin", ITEM_FILE, LOCAL_NEW));
  FileRecord twin = item("./local/twin", ITEM_FILE, LOCAL_NEW);
  LogCapture log;
  db_.insertFileAndReload(kSync, dir_ / "local/twin", &twin);
  EXPECT_EQ(twin.id, 5);
  EXPECT_THAT(log.take(), Not(HasSubstr("two many")));
}

// ---- names and paths are data, never SQL or patterns -----------------------------------------

TEST_F(FileQueriesTest, QuotesPercentAndUnderscoreAreLiteral) {
  // Each name holds characters with a meaning in SQL text or in a LIKE pattern. They are used as
  // file name, as lock user name and as part of a path, for reading as well as for writing.
  const std::vector<std::string> names = {"say \"hi\"", "it's", "100%", "a_b",
                                          "x';drop table vorel_files;--"};
  for (const std::string& name : names) {
    FileRecord rec = item("./D/" + name, ITEM_FOLDER, SYNCED);
    rec.fileName = name;
    rec.lockUserName = name;
    rec.id = add(rec);
    add(item("./D/" + name + "/child"));
  }
  // These two rows would match if the names were used as patterns: a_b matches axb, and 100%
  // matches 1000.
  add(item("./D/axb/child"));
  add(item("./D/1000/child"));
  for (const std::string& name : names) {
    FileRecord out;
    ASSERT_TRUE(db_.getFileByPath("./D/" + name, -1, &out)) << name;
    EXPECT_EQ(out.fileName, name);
    EXPECT_EQ(out.lockUserName, name);
    // The set below the item holds its own child and nothing else.
    EXPECT_TRUE(db_.setLStatusBelow(kSync, out, LOCAL_RENAMED));
    // Two rows are the item itself and its child. With a decoy pulled in, the count would be
    // three. The item is set back to SYNCED afterwards, so that the next name starts from zero
    // again.
    EXPECT_EQ(db_.countItemsToRenameRemotely(kSync), 2) << name;
    EXPECT_TRUE(db_.setLStatusBelow(kSync, out, SYNCED));
  }
  FileRecord out;
  // Read as a pattern, ./D/a% would match ./D/a_b, which is in the table.
  EXPECT_FALSE(db_.getFileByPath("./D/a%", -1, &out));
  EXPECT_FALSE(db_.getFileByPath("./D/a_", -1, &out));
}

TEST_F(FileQueriesTest, BelowComparesBytesExactly) {
  // a_b must not reach axb (no pattern), ./D/ab not ./D/a (a prefix without the separator);
  // ./D/A is not below ./D/a on POSIX, where names differ by case, and is on Windows, where
  // they do not.
  FileRecord target = item("./D/a_b", ITEM_FOLDER, SYNCED, 1);
  target.id = add(target);
  add(item("./D/a_b/x", ITEM_FILE, SYNCED, 2));
  add(item("./D/axb/x", ITEM_FILE, SYNCED, 3));
  FileRecord lower = item("./D/a", ITEM_FOLDER, SYNCED, 4);
  lower.id = add(lower);
  add(item("./D/a/x", ITEM_FILE, SYNCED, 5));
  add(item("./D/A/x", ITEM_FILE, SYNCED, 6));
  add(item("./D/ab/x", ITEM_FILE, SYNCED, 7));
  // Nothing follows the separator here, and the row still counts as below ./D/a.
  add(item("./D/a/", ITEM_FILE, SYNCED, 8));

  EXPECT_TRUE(db_.setLStatusBelow(kSync, target, NO_ACCESS));
  EXPECT_TRUE(db_.setLStatusBelow(kSync, lower, LOCAL_MOVED));
  // The item itself is changed along with the rows below it, so ./D/a and ./D/a_b carry the new
  // states as well. Paths sort by byte value: A comes before a, and the slash before the
  // underscore and the letters.
  EXPECT_EQ(rows("path||'='||l_status"),
            std::string(kPathsIgnoreCase ? "./D/A/x=6" : "./D/A/x=0") +
                " ./D/a=6 ./D/a/=6 ./D/a/x=6 ./D/a_b=10 ./D/a_b/x=10 ./D/ab/x=0 ./D/axb/x=0");

  target.actions = 0;
  // All rows get the same nonzero value first, so that each cleared row stands out. In path order
  // the fifth and sixth rows are ./D/a_b and ./D/a_b/x, and these two alone become 0.
  mustExec(db_.handle(), "update vorel_files set actions=1");
  EXPECT_TRUE(db_.clearActionsBelow(kSync, target));
  EXPECT_EQ(rows("actions"), "1 1 1 1 0 0 1 1");
}

// Every operation on an item and the rows below it takes the item's path literally: rows whose
// path would match it as a pattern, or as a prefix without the separator, keep everything, and
// so does one that differs in case on POSIX (on Windows it is the same item).
TEST_F(FileQueriesTest, SubtreeOperationsTakeThePathLiterally) {
  const std::string otherCase = "'./D/A_b/x'";
  const std::string decoys = "path in ('./D/axb/x', './D/a_bc/x', './D/a%b/x', './D/a_b_/x'" +
                             (kPathsIgnoreCase ? "" : ", " + otherCase) + ")";
  // The child is looked for under its old and its new path, since renamePath moves it to ./D/n/x
  // while the other operations leave the path alone or delete the row.
  const std::string child =
      "path in ('./D/a_b/x', './D/n/x'" + (kPathsIgnoreCase ? ", " + otherCase : "") + ")";
  // Joins the columns that the operations below may change into one text per selection, so a
  // single comparison covers them all. A deleted row drops out of the text and so counts as a
  // change.
  auto snapshot = [&](const std::string& where) {
    std::string text;
    db_.queryValue(
        "select group_concat(path||'='||l_status||'/'||r_status||'/'||actions||'/'||"
        "parentId||'/'||batchId, ' ') from (select * from vorel_files where " +
            where + " order by path)",
        &text);
    return text;
  };
  struct Case {
    const char* name;
    std::function<void(const FileRecord&)> call;
  };
  // Each operation changes the child in its own way: a new path, deletion, another l_status,
  // cleared actions, or, for markUploaded, the folder's server id as parentId.
  const Case cases[] = {
      {"renamePath",
       [&](const FileRecord&) { EXPECT_TRUE(db_.renamePath(kSync, "./D/a_b", "./D/n")); }},
      {"removeItem without server id",
       [&](const FileRecord& r) {
         // The same item without its server id takes the other way through removeItem, which
         // deletes the item's row instead of marking it.
         FileRecord local = r;
         local.fileId = kNoId;
         EXPECT_TRUE(db_.removeItem(kSync, local));
       }},
      {"removeItem", [&](const FileRecord& r) { EXPECT_TRUE(db_.removeItem(kSync, r)); }},
      {"setLStatusBelow",
       [&](const FileRecord& r) { EXPECT_TRUE(db_.setLStatusBelow(kSync, r, NO_ACCESS)); }},
      {"clearActionsBelow",
       [&](const FileRecord& r) { EXPECT_TRUE(db_.clearActionsBelow(kSync, r)); }},
      {"markUploaded", [&](const FileRecord& r) { EXPECT_TRUE(db_.markUploaded(kSync, r)); }},
  };
  for (const Case& c : cases) {
    // The cases share one database, and some of them delete or move rows. Starting from an empty
    // table gives each one the same seven rows.
    mustExec(db_.handle(), "delete from vorel_files");
    FileRecord target = item("./D/a_b", ITEM_FOLDER, SYNCED, 1);
    target.id = add(target);
    int64_t fileId = 2;
    for (const char* p :
         {"./D/a_b/x", "./D/axb/x", "./D/A_b/x", "./D/a_bc/x", "./D/a%b/x", "./D/a_b_/x"}) {
      FileRecord rec = item(p, ITEM_FILE, SYNCED, fileId++);
      // Actions and batch id start out nonzero; otherwise an operation that wrongly cleared them
      // in a decoy row would go unnoticed.
      rec.actions = 1;
      rec.batchId = 9;
      add(rec);
    }
    const std::string before = snapshot(decoys);
    const std::string childBefore = snapshot(child);
    c.call(target);
    EXPECT_EQ(snapshot(decoys), before) << c.name;
    EXPECT_NE(snapshot(child), childBefore) << c.name;  // the real child did change
    sink_.events.clear();
  }
}

TEST_F(FileQueriesTest, NamesWithQuotesThroughTheOtherWrites) {
  FileRecord rec = item("./D/f", ITEM_FILE, SYNCED, 9);
  rec.id = add(rec);
  rec.lockUser = 3;
  rec.lockUserName = "O'Brien \"the\" 50%_";
  EXPECT_TRUE(db_.setLockUser(kSync, rec));
  rec.fileName = "it's \"new\"";
  // From here on the record holds the new path while the row still has the old one, so
  // updateFromServer has to find the row by something other than its path.
  rec.path = "./D/it's \"new\"";
  rec.currentVersion = 8;
  rec.latestVersion = 9;
  rec.parentId = 77;
  // A removed row is not found by path, so the check below reads it by server id, which takes rows
  // in any r_status.
  rec.r_status = REMOVED;
  rec.actions = 0x20;
  rec.fileSize = 12;
  EXPECT_TRUE(db_.updateFromServer(kSync, rec));
  FileRecord out;
  db_.getFileByFileId(kSync, 9, &out);
  EXPECT_EQ(out.lockUser, 3);
  EXPECT_EQ(out.lockUserName, "O'Brien \"the\" 50%_");
  EXPECT_EQ(out.fileName, "it's \"new\"");
  EXPECT_EQ(out.path, "./D/it's \"new\"");
  EXPECT_EQ(out.currentVersion, 8);
  EXPECT_EQ(out.latestVersion, 9);
  EXPECT_EQ(out.parentId, 77);
  EXPECT_EQ(out.r_status, REMOVED);
  EXPECT_EQ(out.actions, 0x20);
  EXPECT_EQ(out.fileSize, 12);
}

// ---- rename and removal ----------------------------------------------------------------------

TEST_F(FileQueriesTest, RenamePathMovesTheSubtreeOnly) {
  // Besides the subtree of ./a, the list holds paths that come close: a folder a deeper down,
  // names that merely begin with a, one with a pattern character, and ./b2, which begins like the
  // new name.
  for (const char* p : {"./a", "./a/x", "./a/x/y", "./c/a/x", "./ab/x", "./a_/x", "./b2"}) {
    FileRecord rec = item(p);
    rec.batchId = 9;
    add(rec);
  }
  FileRecord other = item("./a/x", ITEM_FILE, SYNCED, 50);
  db_.insertFile(kSync + 1, other);  // another sync folder keeps its row
  // The moved rows also lose their batch id, from 9 to 0, while the rows left alone keep 9. The
  // row of sync folder 8 shows 0 because its record never had one.
  EXPECT_TRUE(db_.renamePath(kSync, "./a", "./b"));
  EXPECT_EQ(rows("path||'='||batchId||'@'||syncId"),
            "./a/x=0@8 ./a_/x=9@7 ./ab/x=9@7 ./b=0@7 ./b/x=0@7 ./b/x/y=0@7 ./b2=9@7 ./c/a/x=9@7");
}

// A row below the folder that cannot be moved leaves every row where it was, and the caller
// learns of it (it must not believe the subtree moved).
TEST_F(FileQueriesTest, RenamePathThatCannotMoveTheRowsBelowFailsWhole) {
  // The trigger refuses just the deepest row, so ./a and ./a/x could already have been moved when
  // it fires. RAISE(ABORT) undoes only the statement that caused it; anything an earlier statement
  // of the rename has done must be rolled back too.
  for (const char* p : {"./a", "./a/x", "./a/x/y"}) add(item(p));
  mustExec(db_.handle(),
           "create trigger refuseBelow before update of path on vorel_files "
           "when old.path = './a/x/y' begin select raise(abort, 'refused'); end;");
  LogCapture log;
  EXPECT_FALSE(db_.renamePath(kSync, "./a", "./b"));
  EXPECT_NE(log.take().find("renamePath failed:"), std::string::npos);
  EXPECT_EQ(rows(), "./a ./a/x ./a/x/y");
}

// The old path ./文件夹 has 5 characters but 11 bytes in UTF-8. SQLite's substr counts characters in
// text, while std::string counts bytes, so cutting off the old prefix with the wrong length would
// eat into the rest of the path below it.
TEST_F(FileQueriesTest, RenamePathWithMultiByteNames) {
  add(item("./文件夹"));
  add(item("./文件夹/子/é.txt"));
  EXPECT_TRUE(db_.renamePath(kSync, "./文件夹", "./新"));
  EXPECT_EQ(rows(), "./新 ./新/子/é.txt");
}

TEST_F(FileQueriesTest, RemoveItemWithoutServerIdDeletesTheSubtree) {
  struct Case {
    int32_t type;
    StatusEvent event;
  };
  // What the event says depends on the type of the item: the file closes its upload with its size
  // of 33, the folder closes a folder upload with size 0.
  for (const Case& c : {Case{ITEM_FILE, {"finishUpload", kSync, 33}},
                        Case{ITEM_FOLDER, {"finishFolderUpload", kSync, 0}}}) {
    mustExec(db_.handle(), "delete from vorel_files");
    FileRecord rec = item("./n", c.type, LOCAL_NEW);
    rec.currentVersionSize = 33;
    add(rec);
    add(item("./n/x", ITEM_FILE, LOCAL_NEW));
    add(item("./n2", ITEM_FILE, LOCAL_NEW));
    EXPECT_TRUE(db_.removeItem(kSync, rec));
    EXPECT_EQ(rows(), "./n2");
    // One event is expected for the whole removal, although ./n/x below the item is deleted along
    // with it.
    EXPECT_THAT(sink_.events, ElementsAre(c.event));
    sink_.events.clear();
  }
}

// An item known to the server keeps its row, with l_status 4 and r_status 1, while the rows below
// it are deleted. One deletion is announced, that of the item, since removing it on the server
// takes its contents along.
TEST_F(FileQueriesTest, RemoveItemWithServerIdMarksItAndDeletesBelow) {
  FileRecord rec = item("./s", ITEM_FOLDER, SYNCED, 40);
  add(rec);
  add(item("./s/x", ITEM_FILE, SYNCED, 41));
  add(item("./s/x/y", ITEM_FILE, SYNCED, 42));
  add(item("./s2", ITEM_FILE, SYNCED, 43));
  EXPECT_TRUE(db_.removeItem(kSync, rec));
  EXPECT_EQ(rows("path||'='||l_status||'/'||r_status"), "./s=4/1 ./s2=0/0");
  EXPECT_THAT(sink_.events, ElementsAre(StatusEvent{"addRemoteDeletion", kSync, 0}));
  EXPECT_EQ(db_.countItemsToDeleteRemotely(kSync), 0);  // the row is no longer present
}

// An item moved into a folder from elsewhere, its move not carried out on the server, is not
// inside the folder there: removing the folder must remove it on its own, or the server keeps
// it at the old place with no row to say so.
TEST_F(FileQueriesTest, RemoveItemKeepsMovedInItemsForTheirOwnRemoval) {
  // The name shown on failure, the folder to remove, and the events in the order in which they
  // must arrive: first the one for the folder, then one for each of the three items that were
  // moved in.
  struct Case {
    const char* name;
    FileRecord folder;
    std::vector<StatusEvent> events;
  };
  const StatusEvent deletion{"addRemoteDeletion", kSync, 0};
  for (const Case& c : {Case{"synchronised folder",
                             item("./s", ITEM_FOLDER, SYNCED, 40),
                             {deletion, deletion, deletion, deletion}},
                        Case{"folder not on the server",
                             item("./s", ITEM_FOLDER, LOCAL_NEW),
                             {{"finishFolderUpload", kSync, 0}, deletion, deletion, deletion}}}) {
    SCOPED_TRACE(c.name);
    mustExec(db_.handle(), "delete from vorel_files");
    add(c.folder);
    add(item("./s/m", ITEM_FOLDER, LOCAL_MOVED, 44));  // moved in, not sent
    add(item("./s/m/k", ITEM_FILE, SYNCED, 45));       // inside the moved-in folder there
    add(item("./s/r", ITEM_FILE, MOVE_REFUSED, 46));
    add(item("./s/n", ITEM_FILE, LOCAL_RENAMED, 47));  // renamed, then moved in
    // For this row l_status says LOCAL_RENAMED and the move stands in nextLocalChange. A removal
    // that looked at l_status alone would delete the row like any other below the folder.
    mustExec(db_.handle(), "update vorel_files set nextLocalChange=" + std::to_string(LOCAL_MOVED) +
                               " where fileId=47");
    add(item("./s/x", ITEM_FILE, SYNCED, 48));      // inside the folder there too
    add(item("./s/new", ITEM_FILE, LOCAL_MOVED));   // never on the server
    add(item("./s2", ITEM_FILE, LOCAL_MOVED, 49));  // not below
    EXPECT_TRUE(db_.removeItem(kSync, c.folder));
    // A folder without a server id loses its row, so the expected text then starts with the items
    // that were moved in. ./s/m/k gets no entry of its own: on the server it goes with ./s/m.
    const std::string folder = c.folder.fileId == kNoId ? "" : "./s=4/1 ";
    EXPECT_EQ(rows("path||'='||l_status||'/'||r_status"),
              folder + "./s/m=4/1 ./s/n=4/1 ./s/r=4/1 ./s2=6/0");
    EXPECT_EQ(sink_.events, c.events);
    sink_.events.clear();
  }
}

// ---- transfer outcomes -----------------------------------------------------------------------

TEST_F(FileQueriesTest, MarkDownloaded) {
  // The modification time is taken from the file on disk, so the test asks for it with stat and
  // compares. A file that has vanished gives no time to store: the call returns false, and the
  // rows and the status stay as they were.
  add(item("./D/f", ITEM_FILE, NOT_DOWNLOADED, 60));
  add(item("./D/g", ITEM_FILE, NOT_DOWNLOADED, 61));
  const std::string local = dir_ / "f.bin";
  dbtest::writeFile(local, "data");
  struct stat st;
  ASSERT_EQ(::stat(local.c_str(), &st), 0);

  EXPECT_FALSE(db_.markDownloaded(kSync, 60, dir_ / "vanished.bin", 4,
                                  "0123456789abcdef0123456789abcdef", true));
  EXPECT_EQ(rows("l_status"), "1 1");
  EXPECT_THAT(sink_.events, IsEmpty());

  LogCapture log;
  EXPECT_TRUE(db_.markDownloaded(kSync, 60, local, 4, "0123456789abcdef0123456789abcdef", true));
  // With false as the last argument the row becomes REPLACE_PENDING and not SYNCED, but the
  // download is announced as finished all the same. The size 5 differs from the 4 bytes on disk,
  // so the event must carry the argument.
  EXPECT_TRUE(db_.markDownloaded(kSync, 61, local, 5, "0123456789abcdef0123456789abcdef", false));
  EXPECT_THAT(log.take(),
              HasSubstr("UPDATE vorel_files SET mTime=" + std::to_string(st.st_mtime) +
                        ", l_status=28, digest=\"0123456789abcdef0123456789abcdef\" where "
                        "syncId=7 and fileId=61;\n"));
  FileRecord out;
  ASSERT_TRUE(db_.getFileByFileId(kSync, 60, &out));
  EXPECT_EQ(out.l_status, SYNCED);
  EXPECT_EQ(out.mTime, st.st_mtime);
  EXPECT_STREQ(out.digest, "0123456789abcdef0123456789abcdef");
  ASSERT_TRUE(db_.getFileByFileId(kSync, 61, &out));
  EXPECT_EQ(out.l_status, REPLACE_PENDING);
  EXPECT_THAT(sink_.events, ElementsAre(StatusEvent{"finishDownload", kSync, 4},
                                        StatusEvent{"finishDownload", kSync, 5}));
}

// The records are inserted without a server id and then filled with what the server answers, in
// the order of a real upload. markUploaded has to find the row by its row id, as the stored row
// has no server id yet.
TEST_F(FileQueriesTest, MarkUploadedFileAndFolder) {
  FileRecord file = item("./u/f", ITEM_FILE, LOCAL_NEW);
  file.currentVersionSize = 8;
  file.id = add(file);
  file.fileId = 70;
  file.parentId = 71;
  file.fileType = 3;
  file.setDigest("0123456789abcdef0123456789abcdef");
  file.currentVersion = 1;  // the version the content answer gave
  file.latestVersion = 1;
  EXPECT_TRUE(db_.markUploaded(kSync, file));
  FileRecord out;
  ASSERT_TRUE(db_.getFileById(file.id, &out));
  // Without the server's version the next poll would take the file for newer and bring it
  // down again.
  EXPECT_EQ(out.currentVersion, 1);
  EXPECT_EQ(out.latestVersion, 1);
  EXPECT_EQ(out.fileId, 70);
  EXPECT_EQ(out.parentId, 71);
  EXPECT_EQ(out.fileType, 3);
  EXPECT_EQ(out.l_status, SYNCED);
  EXPECT_STREQ(out.digest, file.digest);
  EXPECT_THAT(sink_.events, ElementsAre(StatusEvent{"finishUpload", kSync, 8}));

  FileRecord folder = item("./u/d", ITEM_FOLDER, LOCAL_NEW);
  // This add also clears the events, so the last check sees nothing of the file uploaded above.
  folder.id = add(folder);
  add(item("./u/d/child", ITEM_FILE, LOCAL_NEW));
  add(item("./u/d/sub/grandchild", ITEM_FILE, LOCAL_NEW));
  add(item("./u/d_x", ITEM_FILE, LOCAL_NEW));
  folder.fileId = 80;
  folder.parentId = 71;
  folder.fileType = 1;
  EXPECT_TRUE(db_.markUploaded(kSync, folder));
  // Only the direct child learns the folder's new server id, 80, as its parent. The grandchild has
  // another folder as parent and keeps -1, as does ./u/d_x beside the folder. None of them has
  // been sent yet, so their l_status stays 3.
  EXPECT_EQ(rows("path||'='||parentId||'/'||l_status"),
            "./u/d=71/0 ./u/d/child=80/3 ./u/d/sub/grandchild=-1/3 ./u/d_x=-1/3 ./u/f=71/0");
  EXPECT_THAT(sink_.events, ElementsAre(StatusEvent{"finishFolderUpload", kSync, 0}));
}

// The notifications that follow a write are sent only when the write succeeded; a removal
// tells the status whatever its statements do.
TEST_F(FileQueriesTest, WritesThatFailSendOnlyTheRemovalsNotifications) {
  FileRecord file = item("./F/f", ITEM_FILE, LOCAL_NEW, 5);
  file.currentVersionSize = 3;
  file.id = add(file);
  FileRecord folder = item("./F/d", ITEM_FOLDER, LOCAL_NEW, 6);
  folder.id = add(folder);
  const std::string local = dir_ / "f.bin";
  dbtest::writeFile(local, "abc");
  // The triggers are created after both rows are in place and make any later update or delete of a
  // row fail, so each call below reaches its statement and gets an error back.
  mustExec(db_.handle(),
           "create trigger refuseUpdates before update on vorel_files begin "
           "select raise(abort, 'refused'); end;"
           "create trigger refuseDeletes before delete on vorel_files begin "
           "select raise(abort, 'refused'); end;");
  struct Case {
    const char* name;
    std::function<bool()> call;
    std::vector<StatusEvent> events;
  };
  const Case cases[] = {
      {"updateVersionForDownload", [&] { return db_.updateVersionForDownload(kSync, file); }, {}},
      {"markLocalNewVersion",
       [&] { return db_.markLocalNewVersion(kSync, file.id, 1, 3, ""); },
       {}},
      {"markNewVersionUploaded", [&] { return db_.markNewVersionUploaded(kSync, file); }, {}},
      {"markUploaded file", [&] { return db_.markUploaded(kSync, file); }, {}},
      {"markUploaded folder", [&] { return db_.markUploaded(kSync, folder); }, {}},
      {"markDownloaded", [&] { return db_.markDownloaded(kSync, 5, local, 3, "", true); }, {}},
      {"removeItem",
       [&] { return db_.removeItem(kSync, file); },
       {{"addRemoteDeletion", kSync, 0}}},
      {"removeItem without server id",
       [&] {
         // The copy without a server id leads removeItem to plain deletion, so its event is the
         // finished upload with size 3 and not a remote deletion.
         FileRecord local = file;
         local.fileId = kNoId;
         return db_.removeItem(kSync, local);
       },
       {{"finishUpload", kSync, 3}}},
  };
  for (const Case& c : cases) {
    sink_.events.clear();
    EXPECT_FALSE(c.call()) << c.name;
    EXPECT_EQ(sink_.events, c.events) << c.name;
  }
  EXPECT_EQ(rows("path||'='||l_status"), "./F/d=3 ./F/f=3");  // nothing was half-written
}

TEST_F(FileQueriesTest, AddFailedFileCountsAtTheEngine) {
  FileRecord rec = item("./D/f");
  rec.parentId = 3;
  rec.currentVersionSize = 9;
  rec.mTime = 10;
  // The path and state given as arguments are stored, not those of the record: ./D/it's and 18
  // stand in the row, while the record says ./D/f and SYNCED. The stored fileSize of 9 comes from
  // currentVersionSize.
  EXPECT_TRUE(db_.addFailedFile(rec, "./D/it's", UPLOAD_FAILED, FAILED_UPLOAD));
  std::string row;
  db_.queryValue(
      "select type||'|'||fileName||'|'||l_status||'|'||parentId||'|'||path||'|'||"
      "fileSize||'|'||mTime||'|'||flag||'|'||(parentPath is null) from failed_files",
      &row);
  EXPECT_EQ(row, "1|f|18|3|./D/it's|9|10|1|1");
  EXPECT_EQ(engine_.failed, 1);
  // With the table gone the insert is bound to fail, which shows that the engine is told of the
  // failed file either way.
  mustExec(db_.handle(), "drop table failed_files");
  EXPECT_FALSE(db_.addFailedFile(rec, "./D/x", DOWNLOAD_FAILED, FAILED_DOWNLOAD));
  EXPECT_EQ(engine_.failed, 2);  // counted whether or not the row was written
}

// ---- diagnostic lines ------------------------------------------------------------------------

// Each write logs its statement on one line with its own prefix, or logs nothing when it names
// no statement line.
TEST_F(FileQueriesTest, WritesLogTheirStatementLineOrNothing) {
  FileRecord folder = item("./L", ITEM_FOLDER, LOCAL_NEW);
  folder.id = add(folder);
  FileRecord file = item("./L/f", ITEM_FILE, SYNCED, 90);
  file.id = add(file);
  struct Case {
    std::function<void()> call;
    const char* prefix;  // "": no line at all
  };
  // The cases run in this order on the same rows and build on each other: the first inserts
  // ./L/new, which a later one removes, and the rename comes before the removal of the file.
  const Case cases[] = {
      {[&] { db_.insertFile(kSync, item("./L/new")); },
       "**********************fileId:-1 -- fileSize:0*****************\n"},
      {[&] { EXPECT_TRUE(db_.updateVersionForDownload(kSync, file)); },
       "SQL: UPDATE vorel_files SET "},
      {[&] { EXPECT_TRUE(db_.setActionsAndMark(kSync, file)); },
       "SQL: UPDATE vorel_files SET actions="},
      {[&] { EXPECT_TRUE(db_.setLockUser(kSync, file)); }, "SQL: "},
      {[&] { EXPECT_TRUE(db_.clearActionsBelow(kSync, folder)); }, "SQL: "},
      {[&] { EXPECT_TRUE(db_.updateFromServer(kSync, file)); }, "SQL: "},
      {[&] { EXPECT_TRUE(db_.setLStatusBelow(kSync, folder, SYNCED)); }, "tmpSQL:"},
      {[&] { EXPECT_TRUE(db_.markNewVersionUploaded(kSync, file)); },
       "tmpSQL:UPDATE vorel_files SET "},
      {[&] { (void)db_.bytesToDownload(kSync); }, "selectSQL:select COALESCE("},
      {[&] { (void)db_.bytesToUpload(kSync); }, "selectSQL:select COALESCE("},
      {[&] { EXPECT_TRUE(db_.markUploaded(kSync, file)); },
       "File Uploaded SQL:UPDATE vorel_files SET "},
      {[&] { EXPECT_TRUE(db_.markUploaded(kSync, folder)); }, "Folder Uploaded SQL:"},
      {[&] { EXPECT_TRUE(db_.initializeLocalDB(folder)); },
       "initializeLocalDB:UPDATE vorel_files SET "},
      {[&] { EXPECT_TRUE(db_.renamePath(kSync, "./L/f", "./L/g")); }, ""},
      {[&] { EXPECT_TRUE(db_.addFailedFile(file, "./L/g", UPLOAD_FAILED, FAILED_UPLOAD)); }, ""},
      {[&] { EXPECT_TRUE(db_.removeItem(kSync, item("./L/new"))); }, ""},
      {[&] { EXPECT_TRUE(db_.removeItem(kSync, file)); }, ""},
  };
  for (const Case& c : cases) {
    // A capture of its own for each case, so the text taken holds the lines of that one call.
    LogCapture log;
    c.call();
    const std::string text = log.take();
    if (*c.prefix == '\0') {
      EXPECT_EQ(text, "");
      continue;
    }
    // rfind with position 0 can match only at the start, so this checks that the text begins with
    // the prefix. One newline in the text, which is also its last character, then means exactly
    // one complete line.
    EXPECT_EQ(text.rfind(c.prefix, 0), 0u) << text;
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
    EXPECT_EQ(text.back(), '\n') << text;
  }
}

// ---- first sync and the marker ---------------------------------------------------------------

TEST_F(FileQueriesTest, InitializeLocalDB) {
  // The root's row gets the ids, the actions (0x25 is 37) and the state 0. All other rows get the
  // root's server id as batch id and keep their state, even ./R_x, which is not below the root.
  // Only the direct child ./R/a gets the root as its parent.
  FileRecord root = item("./R", ITEM_FOLDER, LOCAL_NEW);
  // The id that add returns is not put into the record, so initializeLocalDB has to find the
  // root's row without it.
  add(root);  // row 1
  add(item("./R/a", ITEM_FILE, LOCAL_NEW));
  add(item("./R/d/b", ITEM_FILE, LOCAL_NEW));
  add(item("./R_x", ITEM_FILE, LOCAL_NEW));
  root.fileId = 900;
  root.parentId = 901;
  root.actions = 0x25;
  EXPECT_TRUE(db_.initializeLocalDB(root));
  EXPECT_EQ(rows("path||'='||fileId||'/'||parentId||'/'||actions||'/'||batchId||'/'||l_status"),
            "./R=900/901/37/900/0 ./R/a=-1/900/2853/900/3 ./R/d/b=-1/-1/2853/900/3 "
            "./R_x=-1/-1/2853/900/3");
}

TEST_F(FileQueriesTest, HiddenMarkerRoundTrip) {
  const std::string folder = dir_ / "Docs";
  std::filesystem::create_directories(folder);
  FileRecord rec = item("./Docs", ITEM_FOLDER, SYNCED, 5);
  rec.id = add(rec);

  EXPECT_FALSE(db_.resetHiddenFile(dir_ / "missing", rec));
  // The old content is much longer than the new one. If it were overwritten in place and not
  // replaced, the rest of it would still follow the new text.
  dbtest::writeFile(folder + "/.vorelmarker", std::string(3000, 'x'));  // an older marker
  LogCapture log;
  EXPECT_TRUE(db_.resetHiddenFile(folder, rec));
  EXPECT_EQ(log.take(), "resetHiddenFile aPath:" + folder + "\nhiddenFile exists already...\n" +
                            "REMOVE:" + joinPath(folder, ".vorelmarker") + "\n");
  EXPECT_EQ(dbtest::readFile(folder + "/.vorelmarker"),
            "{\"id\": \"" + std::to_string(rec.id) +
                "\", \"root\": \"500\", \"uSyncId\": \"42_7_1600000000\"}");
#ifdef _WIN32
  // Hidden and system (the archive bit aside), so that Explorer does not show it.
  const std::u16string marker = toLongPath(joinPath(folder, ".vorelmarker"));
  EXPECT_EQ(GetFileAttributesW(reinterpret_cast<const wchar_t*>(marker.c_str())) &
                ~static_cast<DWORD>(FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_NORMAL),
            static_cast<DWORD>(FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM));
#endif

  // The way back: the folder is identified by the marker inside it, whose id leads to the row,
  // provided that root and unique id are those of the engine.
  FileRecord out;
  EXPECT_TRUE(db_.getFileByAbsPath(folder, &out));
  EXPECT_EQ(out.id, rec.id);

  // Another engine's marker (other root or unique id) is a mismatch that leaves out as it is.
  for (auto change : {+[](FakeEngine* e) { e->root = 501; },
                      +[](FakeEngine* e) { e->unique = "42_7_1600000001"; }}) {
    // The database holds a pointer to this engine, so the object is changed in place and put back
    // from the copy after each round.
    FakeEngine saved = engine_;
    change(&engine_);
    FileRecord held;
    held.fileName = "held";
    EXPECT_FALSE(db_.getFileByAbsPath(folder, &held));
    EXPECT_EQ(held.fileName, "held");
    engine_ = saved;
  }
  // A marker whose id a file's row holds now: the folder's own row never committed, and the id
  // was given out again.
  const int64_t fileRow = add(item("./Docs/a.txt", ITEM_FILE, LOCAL_NEW));
  // Root and unique id are right here and the row exists, but it belongs to a file. The lookup
  // must therefore check the type of the row too, or it would return a.txt for the folder.
  dbtest::writeFile(folder + "/.vorelmarker",
                    "{\"id\": \"" + std::to_string(fileRow) +
                        "\", \"root\": \"500\", \"uSyncId\": \"42_7_1600000000\"}");
  FileRecord held;
  held.fileName = "held";
  EXPECT_FALSE(db_.getFileByAbsPath(folder, &held));
  EXPECT_EQ(held.fileName, "held");
  dbtest::writeFile(folder + "/.vorelmarker", "{\"id\": \"5\", \"root\": \"500\"}");
  EXPECT_FALSE(db_.getFileByAbsPath(folder, &out));  // no unique id
  EXPECT_FALSE(db_.getFileByAbsPath(dir_ / "nowhere", &out));
}

TEST_F(FileQueriesTest, MarkerThatCannotBeWrittenIsLoggedAndTheFolderInItsPlaceKept) {
  const std::string folder = dir_ / "Docs";
  std::filesystem::create_directories(folder);
  FileRecord rec = item("./Docs", ITEM_FOLDER, SYNCED, 5);
  rec.id = add(rec);
  // The user's own folder under the marker's name.
  std::filesystem::create_directories(folder + "/.vorelmarker");
  dbtest::writeFile(folder + "/.vorelmarker/keep.txt", "mine");
  LogCapture log;
  // A folder that isn't empty occupies the marker's name, so the marker can be neither replaced
  // nor opened for writing. The call must report this and must not clear the way by deleting what
  // the folder holds.
  EXPECT_FALSE(db_.resetHiddenFile(folder, rec));
  const std::string text = log.take();
#ifdef _WIN32
  const int folderInTheWay = EACCES;  // what opening a folder for writing gives there
#else
  const int folderInTheWay = EISDIR;
#endif
  EXPECT_NE(text.find("hiddenFile " + joinPath(folder, ".vorelmarker") +
                      " can not be written: " + std::strerror(folderInTheWay) + "\n"),
            std::string::npos)
      << text;
  EXPECT_EQ(dbtest::readFile(folder + "/.vorelmarker/keep.txt"), "mine");
  // Without a marker that can be read, the folder is not recognised, although its row is in the
  // table.
  FileRecord out;
  EXPECT_FALSE(db_.getFileByAbsPath(folder, &out));
}

}  // namespace
}  // namespace vorel

namespace vorel {
namespace {

// Without its tables a folder database cannot prepare any statement: each operation ends the
// process with the code that names its statement.
TEST(FileQueriesWithoutTables, StatementsThatCannotRunEndWithTheirCodes) {
  // openDB is called below but prepareSchema is not, so the database exists without any tables.
  dbtest::TestFolder dir;
  struct Case {
    std::function<void(FolderDB*)> call;
    int code;
    const char* line;
  };
  FileRecord rec;
  // The code tells which statement could not be prepared, not which method was called.
  // getFileByPath ends with 32 when the parent is left open and with 33 when one is given, as
  // these are two statements; three methods share 32.
  const Case cases[] = {
      {[&](FolderDB* db) { db->getFileByFileId(1, 2, &rec); }, 29, "no such table"},
      {[&](FolderDB* db) { db->getFileById(2, &rec); }, 31, "2:prepare statement NOT OK, 1\n"},
      {[&](FolderDB* db) { db->getFileByPath("./a", -1, &rec); }, 32, "no such table"},
      {[&](FolderDB* db) { db->getFileByPathAndState(rec, &rec); }, 32, "no such table"},
      {[&](FolderDB* db) { db->getFileByRelPath(1, "./a", [](const FileRecord&) {}); }, 32,
       "no such table"},
      {[&](FolderDB* db) { db->getFileByPath("./a", 5, &rec); }, 33, "no such table"},
      {[&](FolderDB* db) { db->getItemsToUpload(1, [](const FileRecord&) {}); }, 34,
       "getItemsToUpload failed:1"},
      {[&](FolderDB* db) { db->getUnsyncedItems(1, [](const FileRecord&) {}); }, 35,
       "getUnsyncedItems failed:1"},
      {[&](FolderDB* db) { db->insertFile(1, rec); }, 39, "no such table"},
  };
  for (const Case& c : cases) {
    // The database is opened inside the block, in the child process that is going to end, so no
    // open connection is carried over from the test.
    EXPECT_EXIT(
        {
          dbtest::logToStderr();
          FolderDB db(dir.path(), 1, nullptr, nullptr);
          db.openDB();
          c.call(&db);
        },
        testing::ExitedWithCode(c.code), c.line);
  }
  // The reads and counts whose failures are ignored report nothing.
  FolderDB db(dir.path(), 1, nullptr, nullptr);
  db.openDB();
  EXPECT_FALSE(db.getPresentFileByFileId(1, 2, &rec));
  EXPECT_EQ(db.countFilesToDownload(1), 0);
  EXPECT_EQ(db.bytesToUpload(1), 0);
  int calls = 0;
  db.getFilesToDownload(1, [&calls](const FileRecord&) { ++calls; });
  // If the query can't run, the callback must not be called at all. A caller would take each row
  // it is handed for one that is not in the set.
  db.getUnmarkedFiles(1, {1}, [&calls](const FileRecord&) { ++calls; });
  EXPECT_EQ(calls, 0);
}

}  // namespace
}  // namespace vorel
