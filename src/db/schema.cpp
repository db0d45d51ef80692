// FolderDB::prepareSchema: the tables of a folder database, the columns and tables older files
// lack, and the reset of states an interrupted run left half-way.
#include <cstdio>
#include <string>

#include "db/local_db.h"
#include "util/exit.h"
#include "util/log.h"

namespace vorel {

namespace {

const char kCreateFiles[] =
    "CREATE table vorel_files(id integer PRIMARY KEY AUTOINCREMENT, syncId integer, fileId "
    "integer, type integer, fileType integer, currentVersion integer, currentVersionSize integer "
    "default 0,latestVersion integer, ownerId integer, creatorId integer, fileName "
    "varchar(200),l_status integer, r_status integer, parentId integer, path "
    "varchar(300),actions integer, fileSize integer, mTime integer, mark integer,digest "
    "char(33),batchId integer default 0,lockUser integer default 0,lockUserName "
    "varchar(80),stateAfterMove integer default 0,nextLocalChange integer default 0,CONSTRAINT "
    "unique_path UNIQUE "
    "(syncId,fileId,path,l_status,r_status))";

const char kCreateFailed[] =
    "CREATE table failed_files(id integer PRIMARY KEY AUTOINCREMENT, type integer, fileName "
    "varchar(200),l_status integer,  parentId integer, path varchar(300), parentPath "
    "varchar(300), fileSize integer, mTime integer, flag integer)";

const char kCreateEngineLocks[] = "CREATE table engine_locks(fileId integer PRIMARY KEY)";

// Columns added after the first layout, each with the test that finds it in the stored
// CREATE text (which also shows columns added by an earlier ALTER).
struct Migration {
  const char* test;
  const char* alter;
};
const Migration kMigrations[] = {
    {"select count(*) from sqlite_master where tbl_name='vorel_files' and type='table' and sql "
     "like '%digest%';",
     "ALTER TABLE vorel_files ADD COLUMN digest char(33);"},
    {"select count(*) from sqlite_master where tbl_name='vorel_files' and type='table' and sql "
     "like '%batchId%';",
     "ALTER TABLE vorel_files ADD COLUMN batchId integer default 0;"},
    {"select count(*) from sqlite_master where tbl_name='vorel_files' and type='table' and sql "
     "like '%lockUser%';",
     "ALTER TABLE vorel_files ADD COLUMN lockUser integer default 0;ALTER TABLE vorel_files ADD "
     "COLUMN lockUserName varchar(80);"},
    {"select count(*) from sqlite_master where tbl_name='vorel_files' and type='table' and sql "
     "like '%stateAfterMove%';",
     "ALTER TABLE vorel_files ADD COLUMN stateAfterMove integer default 0;"},
    {"select count(*) from sqlite_master where tbl_name='vorel_files' and type='table' and sql "
     "like '%nextLocalChange%';",
     "ALTER TABLE vorel_files ADD COLUMN nextLocalChange integer default 0;"},
};

// Planner statistics for vorel_files. SQLite's default guesses rate every index alike, so it
// answered "path=? ... and fileId=?" through indexFileId and "parentId=? and path=? ..."
// through indexParentId: every item without a server id has fileId -1, every item below a new
// folder parentId -1, and each such lookup walked all of those rows (a first scan of n items
// took n^2/2 steps). The rows below tell the planner what holds for this table: a path names
// about one row, a server id or a parent id many, and a folder database holds one sync
// folder. They are written like the results of ANALYZE (SQLite reads sqlite_stat1 for every
// connection when it loads the schema, and an application may write it), so the statement
// texts stay as they are; the numbers are the table's shape, not counts of a given file.
const char kStatsKey[] =
    "=1000000;indexFileId=1000000 1000;indexFilePath=1000000 1;indexParentId=1000000 1000;"
    "sqlite_autoindex_vorel_files_1=1000000 1000000 1000 1 1 1";
const char kStatsRead[] =
    "select group_concat(k, ';') from (select coalesce(idx,'')||'='||stat as k from sqlite_stat1 "
    "where tbl='vorel_files' order by k)";
// "ANALYZE sqlite_master" gathers nothing (SQLite skips its own tables) but creates
// sqlite_stat1 when it is missing and makes this connection load the statistics again.
const char kStatsWrite[] =
    "begin immediate transaction;"
    "ANALYZE sqlite_master;"
    "DELETE FROM sqlite_stat1 WHERE tbl='vorel_files';"
    "INSERT INTO sqlite_stat1(tbl,idx,stat) VALUES('vorel_files',NULL,'1000000'),"
    "('vorel_files','indexFilePath','1000000 1'),('vorel_files','indexFileId','1000000 1000'),"
    "('vorel_files','indexParentId','1000000 1000'),"
    "('vorel_files','sqlite_autoindex_vorel_files_1','1000000 1000000 1000 1 1 1');"
    "ANALYZE sqlite_master;"
    "commit transaction;";

}  // namespace

void FolderDB::prepareSchema() {
  // Logs the reason of a failure before the exit that names the statement.
  auto runOrExit = [this](const char* sql, int exitCode) {
    const int rc = execute(sql);
    if (rc != SQLITE_OK) {
      logPrint("prepareSchema failed:%d, %s----%s\n", rc, sqlite3_errmsg(handle()), sql);
      exitProcess(exitCode);
    }
  };

  int32_t count = 0;
  (void)queryValue("SELECT count(*) FROM sqlite_master WHERE type='table' AND name=\"vorel_files\"",
                   &count);
  if (count == 0) {
    runOrExit(kCreateFiles, 21);
    runOrExit("create index indexFilePath on vorel_files(path);", 22);
    runOrExit("create index indexFileId on vorel_files(fileId);", 23);
    runOrExit("create index indexParentId on vorel_files(parentId);", 24);
  } else {
    // count is deliberately not reset between the tests: a failing test keeps the last value.
    for (const Migration& m : kMigrations) {
      (void)queryValue(m.test, &count);
      logPrint("count:%d\n", count);
      if (count == 0) runOrExit(m.alter, 27);
    }
  }

  count = 0;
  (void)queryValue(
      "SELECT count(*) FROM sqlite_master WHERE type='table' AND name=\"failed_files\"", &count);
  if (count == 0) (void)execute(kCreateFailed);

  // The server locks the engine took itself, so that a restart still gives them back. Older
  // files get it here; without it (a read-only file) those locks are known for one run only.
  count = 0;
  (void)queryValue(
      "SELECT count(*) FROM sqlite_master WHERE type='table' AND name=\"engine_locks\"", &count);
  if (count == 0) (void)execute(kCreateEngineLocks);

  // Folders left in LOCAL_NEW although the server already gave them an id were created there;
  // a download whose temporary file failed is simply downloaded again.
  char sql[1024];
  std::snprintf(sql, sizeof sql,
                "UPDATE vorel_files SET l_status=%d where l_status=%d and type=2 and fileId!=-1;"
                "UPDATE vorel_files SET l_status=%d where l_status=%d;",
                SYNCED, LOCAL_NEW, NOT_DOWNLOADED, TEMP_FILE_FAILED);
  runOrExit(sql, 28);

  // Also for files written before the statistics were kept, or after someone ran ANALYZE on
  // them: rewritten whenever they differ. Without them lookups are slow, not wrong, so a
  // failure is only logged.
  std::string stats;
  (void)queryValue(kStatsRead, &stats);
  if (stats != kStatsKey) {
    const int rc = execute(kStatsWrite);
    if (rc != SQLITE_OK) {
      logPrint("prepareSchema: planner statistics not written:%d, %s\n", rc,
               sqlite3_errmsg(handle()));
      if (sqlite3_get_autocommit(handle()) == 0) (void)execute("rollback transaction");
    }
  }
}

}  // namespace vorel
