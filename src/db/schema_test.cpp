#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <set>
#include <string>

#include "db/db_test_support.h"
#include "db/local_db.h"

namespace vorel {
namespace {

using dbtest::LogCapture;
using dbtest::logToStderr;
using dbtest::mustExec;
using dbtest::TestFolder;
using testing::ExitedWithCode;
using testing::HasSubstr;
using testing::Not;

// The layout of files written before digests, upload batches and locks were kept.
const char kOldLayout[] =
    "CREATE table vorel_files(id integer PRIMARY KEY AUTOINCREMENT, syncId integer, fileId "
    "integer, type integer, fileType integer, currentVersion integer, currentVersionSize integer "
    "default 0,latestVersion integer, ownerId integer, creatorId integer, fileName "
    "varchar(200),l_status integer, r_status integer, parentId integer, path "
    "varchar(300),actions integer, fileSize integer, mTime integer, mark integer,CONSTRAINT "
    "unique_path UNIQUE (syncId,fileId,path,l_status,r_status));"
    "create index indexFilePath on vorel_files(path);"
    "insert into vorel_files(syncId, fileId, type, fileName, l_status, r_status, parentId, path, "
    "actions, mark) values(7, 11, 1, 'a.txt', 0, 0, 10, './Docs/a.txt', 32, 1);";

std::string schemaObjects(sqlite3* db) {
  std::string names;
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(db,
                     "select type||':'||name from sqlite_master where name not like 'sqlite_%' "
                     "order by type, name",
                     -1, &stmt, nullptr);
  while (sqlite3_step(stmt) == SQLITE_ROW) {
    names += reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
    names += " ";
  }
  sqlite3_finalize(stmt);
  return names;
}

class SchemaTest : public testing::Test {
 protected:
  std::unique_ptr<FolderDB> open() {
    auto db = std::make_unique<FolderDB>(dir_.path(), 7, nullptr, nullptr);
    db->openDB();
    return db;
  }
  // The folder database file read-only, its folder not writable by others.
  void makeReadOnly() {
    const std::string file = FolderDB::pathFor(dir_.path(), 7);
    ASSERT_EQ(::chmod(file.c_str(), 0444), 0);
    ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
  }
  // Inside a death test: the superuser writes through any mode, so it runs as an ordinary
  // user.
  void prepareAsOrdinaryUser() {
    logToStderr();
#ifndef _WIN32
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) std::abort();
#endif
    open()->prepareSchema();
  }
  TestFolder dir_;
};

TEST_F(SchemaTest, NewFileGetsTheTablesAndTheIndexesWithoutMigrationLines) {
  auto db = open();
  LogCapture log;
  db->prepareSchema();
  EXPECT_THAT(log.take(), Not(HasSubstr("count:")));
  EXPECT_EQ(schemaObjects(db->handle()),
            "index:indexFileId index:indexFilePath index:indexParentId table:engine_locks "
            "table:failed_files table:vorel_files ");
  int32_t rows = -1;
  EXPECT_EQ(db->queryValue("select count(*) from vorel_files", &rows), SQLITE_OK);
  EXPECT_EQ(rows, 0);
}

TEST_F(SchemaTest, OlderLayoutGetsTheNewColumnsAndItsRowsReadDefaults) {
  {
    auto db = open();
    mustExec(db->handle(), kOldLayout);
  }
  auto db = open();
  LogCapture log;
  db->prepareSchema();
  EXPECT_EQ(log.take(), "count:0\ncount:0\ncount:0\ncount:0\ncount:0\n");

  FileRecord rec;
  ASSERT_TRUE(db->getFileById(1, &rec));
  EXPECT_EQ(rec.path, "./Docs/a.txt");
  EXPECT_EQ(rec.batchId, 0);
  EXPECT_EQ(rec.lockUser, 0);
  EXPECT_EQ(rec.stateAfterMove, SYNCED);
  EXPECT_EQ(rec.nextLocalChange, SYNCED);
  std::string nulls;
  EXPECT_EQ(db->queryValue("select (digest is null)||(lockUserName is null)||batchId||lockUser"
                           "||stateAfterMove||nextLocalChange from vorel_files",
                           &nulls),
            SQLITE_OK);
  EXPECT_EQ(nulls, "110000");
  // New rows take every column, so the file now has the current layout.
  FileRecord added;
  added.path = "./Docs/b.txt";
  added.lockUserName = "ann";
  db->insertFile(7, added);
  EXPECT_TRUE(db->getFileByPath("./Docs/b.txt", -1, &rec));
  EXPECT_EQ(rec.lockUserName, "ann");
  // The engine's own locks are kept from now on; one of a file without a row is forgotten.
  EXPECT_TRUE(db->getEngineLocks().empty());
  EXPECT_TRUE(db->rememberEngineLock(11));
  EXPECT_TRUE(db->rememberEngineLock(12));
  EXPECT_EQ(db->getEngineLocks(), std::set<int64_t>{11});
  EXPECT_TRUE(db->forgetEngineLock(11));
  EXPECT_TRUE(db->getEngineLocks().empty());
}

TEST_F(SchemaTest, PartlyMigratedFileGetsOnlyWhatItLacks) {
  {
    auto db = open();
    mustExec(db->handle(), kOldLayout);
    mustExec(db->handle(), "ALTER TABLE vorel_files ADD COLUMN digest char(33);");
  }
  auto db = open();
  LogCapture log;
  db->prepareSchema();
  // The count carries over from the digest test: 1, then 0 for batchId, lockUser,
  // stateAfterMove and nextLocalChange.
  EXPECT_EQ(log.take(), "count:1\ncount:0\ncount:0\ncount:0\ncount:0\n");
  int32_t columns = 0;
  EXPECT_EQ(db->queryValue("select count(*) from pragma_table_info('vorel_files')", &columns),
            SQLITE_OK);
  EXPECT_EQ(columns, 25);
}

TEST_F(SchemaTest, RestartResetsInterruptedStatesOnly) {
  {
    auto db = open();
    db->prepareSchema();
    mustExec(db->handle(),
             "insert into vorel_files(syncId, fileId, type, path, l_status, r_status) values"
             "(7, 20, 2, './f-with-id', 3, 0),"
             "(7, -1, 2, './f-without-id', 3, 0),"
             "(7, 21, 1, './file-new', 3, 0),"
             "(7, 22, 1, './temp-failed', 29, 0),"
             "(7, 23, 1, './modified', 8, 0);");
  }
  auto db = open();
  LogCapture log;
  db->prepareSchema();
  EXPECT_EQ(log.take(), "count:1\ncount:1\ncount:1\ncount:1\ncount:1\n");
  std::string states;
  EXPECT_EQ(db->queryValue("select group_concat(path||'='||l_status, ' ') from (select * from "
                           "vorel_files order by id)",
                           &states),
            SQLITE_OK);
  EXPECT_EQ(states, "./f-with-id=0 ./f-without-id=3 ./file-new=3 ./temp-failed=1 ./modified=8");
}

// The query plan of sql on db, its detail lines joined by " | ".
std::string planOf(sqlite3* db, const std::string& sql) {
  std::string plan;
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, ("explain query plan " + sql).c_str(), -1, &stmt, nullptr) !=
      SQLITE_OK) {
    return std::string("prepare failed: ") + sqlite3_errmsg(db);
  }
  while (sqlite3_step(stmt) == SQLITE_ROW) {
    if (!plan.empty()) plan += " | ";
    plan += reinterpret_cast<const char*>(sqlite3_column_text(stmt, 3));
  }
  sqlite3_finalize(stmt);
  return plan;
}

// Without statistics SQLite answered the path lookups through indexFileId or indexParentId,
// which walk every row without a server id (fileId -1) or below a new folder (parentId -1):
// first scans became quadratic. Every file, new or written before, must give its later
// connections the plans below, also after someone ran ANALYZE on skewed rows.
TEST_F(SchemaTest, LookupsUseTheIndexThatNamesOneRow) {
  const char kCurrentLayoutWithoutStatistics[] =
      "CREATE table vorel_files(id integer PRIMARY KEY AUTOINCREMENT, syncId integer, fileId "
      "integer, type integer, fileType integer, currentVersion integer, currentVersionSize "
      "integer default 0,latestVersion integer, ownerId integer, creatorId integer, fileName "
      "varchar(200),l_status integer, r_status integer, parentId integer, path "
      "varchar(300),actions integer, fileSize integer, mTime integer, mark integer,digest "
      "char(33),batchId integer default 0,lockUser integer default 0,lockUserName "
      "varchar(80),CONSTRAINT unique_path UNIQUE (syncId,fileId,path,l_status,r_status));"
      "create index indexFilePath on vorel_files(path);"
      "create index indexFileId on vorel_files(fileId);"
      "create index indexParentId on vorel_files(parentId);";
  // Every row without a server id and under one parent: what ANALYZE then writes says that
  // path and fileId are equally selective.
  const char kAnalyzedSkewedRows[] =
      "with recursive c(i) as (select 1 union all select i+1 from c where i<200) "
      "insert into vorel_files(syncId, fileId, parentId, type, path, l_status, r_status) "
      "select 7, -1, -1, 1, './x/' || i, 3, 0 from c; ANALYZE;";
  struct Setup {
    const char* name;
    std::function<void(FolderDB*)> before;
  };
  const Setup setups[] = {
      {"new file", [](FolderDB*) {}},
      {"file from before the statistics",
       [&](FolderDB* db) { mustExec(db->handle(), kCurrentLayoutWithoutStatistics); }},
      {"file analysed on skewed rows",
       [&](FolderDB* db) {
         db->prepareSchema();
         mustExec(db->handle(), kAnalyzedSkewedRows);
       }},
  };
  struct Expected {
    const char* sql;
    const char* plan;
  };
  const Expected lookups[] = {
      // the cached statements
      {"select * from vorel_files where path=? and r_status=0",
       "SEARCH vorel_files USING INDEX indexFilePath (path=?)"},
      {"select * from vorel_files where path=? and r_status=? and l_status=? and fileId=?",
       "SEARCH vorel_files USING INDEX indexFilePath (path=?)"},
      {"select * from vorel_files where syncId=?  and path=?",
       "SEARCH vorel_files USING INDEX indexFilePath (path=?)"},
      {"select * from vorel_files where parentId=? and path=? and r_status=0",
       "SEARCH vorel_files USING INDEX indexFilePath (path=?)"},
      {"select * from vorel_files where id=? and r_status=0",
       "SEARCH vorel_files USING INTEGER PRIMARY KEY (rowid=?)"},
      {"select * from vorel_files where syncId=? and fileId=?",
       "SEARCH vorel_files USING INDEX sqlite_autoindex_vorel_files_1 (syncId=? AND fileId=?)"},
      // the children of a folder, read once per folder by a scan
      {"select * from vorel_files where (path>=?1||'/' and path<?1||'0') and "
       "instr(substr(CAST(path AS BLOB),length(CAST(?1 AS BLOB))+2),X'2F')=0 and r_status=0",
       "SEARCH vorel_files USING INDEX indexFilePath (path>? AND path<?)"},
      // a subtree, and the rows a scan did not meet in path order without a sort
      {"UPDATE vorel_files SET path=?2||'/'||substr(CAST(path AS BLOB),length(CAST(?1 AS "
       "BLOB))+2) where syncId=?3 and (path>=?1||'/' and path<?1||'0')",
       "SEARCH vorel_files USING INDEX indexFilePath (path>? AND path<?)"},
      {"select * from vorel_files where syncId=7 and not vorel_marked(id, ?1) order by path",
       "SCAN vorel_files USING INDEX indexFilePath"},
  };
  for (const Setup& setup : setups) {
    SCOPED_TRACE(setup.name);
    TestFolder folder;
    {
      FolderDB db(folder.path(), 7, nullptr, nullptr);
      db.openDB();
      setup.before(&db);
      db.prepareSchema();
    }
    // Another connection, as the engine's second one and its re-walk threads are.
    FolderDB db(folder.path(), 7, nullptr, nullptr);
    db.openDB();
    db.getUnmarkedFiles(7, {}, [](const FileRecord&) {});  // registers vorel_marked()
    for (const Expected& e : lookups) EXPECT_EQ(planOf(db.handle(), e.sql), e.plan) << e.sql;
  }
}

// The connection that writes the statistics plans with them at once.
TEST_F(SchemaTest, TheStartingConnectionPlansWithTheStatisticsItWrote) {
  auto db = open();
  db->prepareSchema();
  EXPECT_EQ(planOf(db->handle(),
                   "select * from vorel_files where path=? and r_status=? and l_status=? and "
                   "fileId=?"),
            "SEARCH vorel_files USING INDEX indexFilePath (path=?)");
}

// An index name already taken by another table makes that index's creation fail: each index
// of a new file ends the start with its own code.
TEST_F(SchemaTest, EachIndexThatCannotBeCreatedEndsWithItsCode) {
  struct Case {
    const char* index;
    int code;
  };
  for (const Case c :
       {Case{"indexFilePath", 22}, Case{"indexFileId", 23}, Case{"indexParentId", 24}}) {
    EXPECT_EXIT(
        {
          logToStderr();
          FolderDB db(dir_ / c.index, 7, nullptr, nullptr);
          db.openDB();
          mustExec(db.handle(),
                   std::string("create table other(x); create index ") + c.index + " on other(x);");
          db.prepareSchema();
        },
        ExitedWithCode(c.code), std::string("index ") + c.index + " already exists");
  }
}

// Files that cannot serve as a folder database end the start with the code of the first
// statement that fails, after a line that says why.
TEST_F(SchemaTest, NotADatabaseEndsWithTwentyOne) {
  dbtest::writeFile(FolderDB::pathFor(dir_.path(), 7), std::string(4096, 'x'));
  EXPECT_EXIT(
      {
        logToStderr();
        open()->prepareSchema();
      },
      ExitedWithCode(21), "prepareSchema failed:26, file is not a database");
}

TEST_F(SchemaTest, TruncatedFileEndsWithTwentyOne) {
  {
    auto db = open();
    db->prepareSchema();
    mustExec(db->handle(),
             "with recursive c(i) as (select 1 union all select i+1 from c where i<3000) "
             "insert into vorel_files(syncId, fileId, type, path, fileName) "
             "select 7, i, 1, './' || i, hex(randomblob(40)) from c;");
  }
  std::filesystem::resize_file(FolderDB::pathFor(dir_.path(), 7), uintmax_t{4096} * 8);
  EXPECT_EXIT(
      {
        logToStderr();
        open()->prepareSchema();
      },
      ExitedWithCode(21), "prepareSchema failed:11, database disk image is malformed");
}

// A read-only file that is still empty cannot take the tables.
TEST_F(SchemaTest, ReadOnlyEmptyFileEndsWithTwentyOne) {
  { auto db = open(); }  // creates the empty file
  makeReadOnly();
  EXPECT_EXIT(prepareAsOrdinaryUser(), ExitedWithCode(21),
              "prepareSchema failed:8, attempt to write a readonly database");
}

// A read-only file of the older layout cannot take its new columns.
TEST_F(SchemaTest, ReadOnlyOlderLayoutEndsWithTwentySeven) {
  {
    auto db = open();
    mustExec(db->handle(), kOldLayout);
  }
  makeReadOnly();
  EXPECT_EXIT(prepareAsOrdinaryUser(), ExitedWithCode(27),
              "count:0\nprepareSchema failed:8, attempt to write a readonly database");
}

TEST_F(SchemaTest, ReadOnlyFileEndsWithTwentyEight) {
  {
    auto db = open();
    db->prepareSchema();
  }
  makeReadOnly();
  EXPECT_EXIT(prepareAsOrdinaryUser(), ExitedWithCode(28),
              "prepareSchema failed:8, attempt to write a readonly database");
}

}  // namespace
}  // namespace vorel
