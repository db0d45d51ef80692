// FolderDB: construction, the statement cache and the readers shared by the file-record
// operations.
#include <string>

#include "db/local_db.h"
#include "util/exit.h"
#include "util/log.h"
#include "util/paths.h"

namespace vorel {

namespace {

struct CachedStatement {
  const char* sql;
  int exitCode;
};

// Texts and prepare-failure exit codes of the cache slots, in Slot order.
const CachedStatement kCached[] = {
    {"select * from vorel_files where path=? and r_status=0", 32},
    {"select * from vorel_files where path=? and r_status=? and l_status=? and fileId=?", 32},
    {"select * from vorel_files where syncId=?  and path=?", 32},
    {"select * from vorel_files where parentId=? and path=? and r_status=0", 33},
    {"select * from vorel_files where id=? and r_status=0", 31},
    {"select * from vorel_files where syncId=? and fileId=?", 29},
    {"INSERT into vorel_files(syncId, fileId, type, fileType, currentVersion, "
     "currentVersionSize, latestVersion, ownerId, creatorId, fileName, l_status, r_status, "
     "parentId,path, actions, fileSize, mTime, mark, batchId, lockUser, lockUserName) "
     "VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
     39},
};

}  // namespace

FolderDB::FolderDB(const std::string& dataFolder, int32_t syncId, FolderEngineView* engine,
                   FolderStatusSink* owner)
    : LocalDB(pathFor(dataFolder, syncId)), syncId_(syncId), engine_(engine), owner_(owner) {
  checkOneThread();
}

FolderDB::~FolderDB() {
  // Statements go before the connection, because SQLite cannot fully close a connection that still
  // has unfinalized statements.
  for (StmtPtr& stmt : stmts_) stmt.reset();
  bound_.clear();
  closeDB();
}

// Runs while the base class is still to be constructed, so it works from its arguments alone. For
// syncId 7 the file is data7.sqlite inside dataFolder.
std::string FolderDB::pathFor(const std::string& dataFolder, int32_t syncId) {
  return dataFolder + kSep + "data" + std::to_string(syncId) + ".sqlite";
}

// Prepares the statement of a slot on first use and keeps it for later calls. The slot indexes
// both stmts_ and kCached, so the two must keep the same order. A text that cannot be prepared
// ends in exitProcess with that slot's code.
sqlite3_stmt* FolderDB::cached(Slot slot) {
  StmtPtr& stmt = stmts_[slot];
  if (!stmt) {
    const CachedStatement& c = kCached[slot];
    sqlite3_stmt* raw = nullptr;
    const std::string sql = c.sql;
    const int rc =
        sqlite3_prepare_v2(handle(), sql.c_str(), static_cast<int>(sql.size()), &raw, nullptr);
    if (rc != SQLITE_OK) {
      if (slot == kById) {
        logPrint("2:prepare statement NOT OK, %d\n", rc);
      } else {
        logPrint("prepare statement failed:%d, %s----%s\n", rc, sqlite3_errmsg(handle()), c.sql);
      }
      exitProcess(c.exitCode);
    }
    stmt.reset(raw);
  }
  // A reset alone keeps the old parameter values, so the bindings are cleared as well; a parameter
  // the caller leaves out is then NULL. Asking for a slot again also restarts a read still in
  // progress on it.
  sqlite3_reset(stmt.get());
  sqlite3_clear_bindings(stmt.get());
  return stmt.get();
}

// Caches by SQL text and reports a failed prepare as null instead of exiting. Unlike cached(), it
// hands the statement back in the state its last use left.
sqlite3_stmt* FolderDB::boundStatement(const char* sql) {
  StmtPtr& stmt = bound_[sql];
  if (!stmt) {
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(handle(), sql, -1, &raw, nullptr) != SQLITE_OK) {
      sqlite3_finalize(raw);
      // Drops the empty entry that the lookup created; stmt refers into that entry and must not be
      // touched afterwards.
      bound_.erase(sql);
      return nullptr;
    }
    stmt.reset(raw);
  }
  return stmt.get();
}

}  // namespace vorel
