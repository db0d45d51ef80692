/*
 * Runs one connection to an SQLite file: opening and closing it, exclusive transactions, plain
 * statements, and reading rows into FileRecord values. Connections of this process to the same
 * path share a counter of pending beginT calls, which lets a long transaction notice that others
 * wait and step aside. openDB must come before any statement, and beginT and endT must pair up,
 * because both end the process when SQLite refuses them. Row readers depend on column positions,
 * so a select passed to stepOne or stepAll must deliver the table's own column order.
 */
#include "db/local_db.h"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>
#include <utility>

#include "util/exit.h"
#include "util/log.h"
#include "util/paths.h"

namespace vorel {

namespace {

// Row callback of queryValue: the first column's text, parsed as the target's type.
template <typename T>
int storeFirstColumn(void* target, int columns, char** values, char** /*names*/) {
  // Returning 0 keeps sqlite3_exec going, so a later row overwrites an earlier one. A NULL value
  // does write the target: a sum over no rows yields one NULL row and so gives 0, while a query
  // without rows never gets here and leaves the target alone.
  if (columns < 1) return 0;
  const char* text = values[0];
  T* out = static_cast<T*>(target);
  if constexpr (std::is_same_v<T, int32_t>) {
    *out = text ? std::atoi(text) : 0;
  } else if constexpr (std::is_same_v<T, int64_t>) {
    *out = text ? std::atoll(text) : 0;
  } else if constexpr (std::is_same_v<T, double>) {
    *out = text ? std::atof(text) : 0.0;
  } else {
    *out = text ? text : "";
  }
  return 0;
}

template <typename T>
int runQueryValue(sqlite3* db, const std::string& sql, T* target) {
  char* error = nullptr;
  const int rc = sqlite3_exec(db, sql.c_str(), &storeFirstColumn<T>, target, &error);
  sqlite3_free(error);
  return rc;
}

// The 24 columns of `select *` in table order, into the fields of the same name.
void readRowByIndex(sqlite3_stmt* stmt, FileRecord* r) {
  auto text = [stmt](int col) {
    // The text is fetched before its byte count, since fetching may convert the value and change
    // its length. Taking the length from SQLite keeps zero bytes inside the text.
    const unsigned char* t = sqlite3_column_text(stmt, col);
    return t ? std::string(reinterpret_cast<const char*>(t),
                           static_cast<size_t>(sqlite3_column_bytes(stmt, col)))
             : std::string();
  };
  r->id = sqlite3_column_int64(stmt, 0);
  r->syncId = sqlite3_column_int(stmt, 1);
  r->fileId = sqlite3_column_int64(stmt, 2);
  r->type = sqlite3_column_int(stmt, 3);
  r->fileType = sqlite3_column_int(stmt, 4);
  r->currentVersion = sqlite3_column_int(stmt, 5);
  r->currentVersionSize = sqlite3_column_int64(stmt, 6);
  r->latestVersion = sqlite3_column_int(stmt, 7);
  r->ownerId = sqlite3_column_int64(stmt, 8);
  r->creatorId = sqlite3_column_int64(stmt, 9);
  r->fileName = text(10);
  r->l_status = sqlite3_column_int(stmt, 11);
  r->r_status = sqlite3_column_int(stmt, 12);
  r->parentId = sqlite3_column_int64(stmt, 13);
  r->path = text(14);
  r->actions = sqlite3_column_int(stmt, 15);
  r->fileSize = sqlite3_column_int64(stmt, 16);
  r->mTime = sqlite3_column_int64(stmt, 17);
  r->mark = sqlite3_column_int(stmt, 18);
  // A NULL digest leaves the record's own value, so setDigest is never handed a null pointer here.
  if (sqlite3_column_type(stmt, 19) != SQLITE_NULL) {
    r->setDigest(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 19)));
  }
  r->batchId = sqlite3_column_int64(stmt, 20);
  r->lockUser = sqlite3_column_int64(stmt, 21);
  if (sqlite3_column_type(stmt, 22) != SQLITE_NULL) r->lockUserName = text(22);
  // The last two columns are read only if the row has them: a result of 23 columns (indexes 0 to
  // 22) leaves both fields at SYNCED in a fresh record.
  if (sqlite3_column_count(stmt) > 23) r->stateAfterMove = sqlite3_column_int(stmt, 23);
  if (sqlite3_column_count(stmt) > 24) r->nextLocalChange = sqlite3_column_int(stmt, 24);
}

// The waiter count of a database file, one per path for all connections of the process.
std::shared_ptr<std::atomic<int>> waitersOf(const std::string& path) {
  // Never destroyed: engine threads may still open connections while the process exits.
  static std::mutex& mutex = *new std::mutex;
  static auto& counts = *new std::map<std::string, std::weak_ptr<std::atomic<int>>>;
  std::lock_guard<std::mutex> lock(mutex);
  // The map holds weak references, so a counter lives only as long as some connection holds it;
  // entries of vanished connections are dropped here to keep the map small.
  for (auto it = counts.begin(); it != counts.end();) {
    it = it->second.expired() ? counts.erase(it) : std::next(it);
  }
  // Lookup and creation happen under one lock, so two connections opened at once get the same
  // counter. The key is the path text: two spellings of one file would count separately.
  std::weak_ptr<std::atomic<int>>& slot = counts[path];
  std::shared_ptr<std::atomic<int>> count = slot.lock();
  if (!count) {
    count = std::make_shared<std::atomic<int>>(0);
    slot = count;
  }
  return count;
}

}  // namespace

// waiters_ is initialised from path_, which works because path_ is declared first in the class;
// swapping the two members would look up an unset path.
LocalDB::LocalDB(std::string path) : path_(std::move(path)), waiters_(waitersOf(path_)) {}

LocalDB::~LocalDB() { closeDB(); }

void LocalDB::openDB() {
  const size_t sep = path_.rfind(kSep);
  const std::string folder = sep == std::string::npos ? std::string() : path_.substr(0, sep);
  // The result is ignored because a folder that is still missing makes the open below fail, which
  // ends the process.
  if (access(folder.c_str(), F_OK) != 0) (void)makeFolder(folder);

  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX;
  const int rc = sqlite3_open_v2(path_.c_str(), &db_, flags, nullptr);
  if (rc != SQLITE_OK) {
    // SQLite usually hands back a handle even when opening fails, and that handle carries the
    // message; it is null if none could be allocated.
    logPrint("openDB failed:%d, %s----%s\n", rc, db_ ? sqlite3_errmsg(db_) : "", path_.c_str());
    exitProcess(5);
  }
  // The statement texts quote some string literals with double quotes; keep that accepted
  // whatever the library's compile-time default is.
  sqlite3_db_config(db_, SQLITE_DBCONFIG_DQS_DML, 1, nullptr);
  sqlite3_busy_timeout(db_, 30000);
#if VOREL_THREAD_CHECKS
  if (checkThreads_) sqlite3_trace_v2(db_, SQLITE_TRACE_STMT, &LocalDB::traceStatement, this);
#endif
}

int LocalDB::traceStatement(unsigned /*type*/, void* self, void* /*stmt*/, void* sql) {
  auto* db = static_cast<LocalDB*>(self);
  const std::thread::id me = std::this_thread::get_id();
  std::thread::id owner{};
  // With no owner set, the exchange makes this thread the owner. If it fails, it loads the current
  // owner into the local variable, which the second test then compares with this thread.
  if (db->owner_.compare_exchange_strong(owner, me) || owner == me) return 0;
  std::ostringstream line;
  line << "THREAD CHECK: the connection of " << db->path_ << " is owned by thread " << owner
       << " and was used by thread " << me << " for: " << (sql ? static_cast<const char*>(sql) : "")
       << "\n";
  abortProcess(line.str().c_str());
}

void LocalDB::claimThread() { owner_ = std::this_thread::get_id(); }

void LocalDB::releaseThread() { owner_ = std::thread::id{}; }

void LocalDB::closeDB() {
  // A second call finds db_ null and only clears the path, so the destructor may follow an
  // explicit closeDB.
  if (db_ != nullptr) {
    if (sqlite3_close_v2(db_) != SQLITE_OK) {
      logPrint("closeDB failed:%s----%s\n", sqlite3_errmsg(db_), path_.c_str());
      exitProcess(101);
    }
    logPrint("DB-connection %p is closed successfully\n", static_cast<void*>(db_));
    db_ = nullptr;
  }
  path_.clear();
}

void LocalDB::beginT() {
  char* error = nullptr;
  // Counted around the statement alone, so the number covers connections still trying to get the
  // lock, not the one holding it.
  waiters_->fetch_add(1);
  const int rc = sqlite3_exec(db_, "begin exclusive transaction", nullptr, nullptr, &error);
  waiters_->fetch_sub(1);
  sqlite3_free(error);
  if (rc != SQLITE_OK) {
    logPrint("beginT failed----%d\n", rc);
    exitProcess(3);
  }
  inTransaction_ = true;
  // A new number invalidates whatever callers remembered under the previous holdEpoch.
  ++epoch_;
  logPrint("beginT succeed...\n");
}

void LocalDB::endT() {
  char* error = nullptr;
  const int rc = sqlite3_exec(db_, "commit transaction", nullptr, nullptr, &error);
  sqlite3_free(error);
  if (rc != SQLITE_OK) {
    logPrint("endT failed----%d\n", rc);
    exitProcess(4);
  }
  inTransaction_ = false;
  logPrint("endT succeed...\n");
}

bool LocalDB::yieldToWaiters() {
  if (!inTransaction_ || waiters_->load() == 0) return false;
  endT();
  // A waiter retries the lock from SQLite's busy handler, which sleeps up to 100 ms between
  // tries: give it that long to get in before taking the file back (and then waiting for it
  // in turn).
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
  // The count falls when a waiter obtains the lock, not when it finishes; beginT below then waits
  // for that transaction through the busy time-out. With two waiters the loop goes on until both
  // got in or 500 ms have passed.
  while (waiters_->load() > 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  beginT();
  return true;
}

void LocalDB::outsideTransaction(const std::function<void()>& work) {
  if (!inTransaction_) {
    work();
    return;
  }
  endT();
  // The work runs with the file unlocked, so it may open a transaction here but must end it again,
  // and rows read earlier may be outdated afterwards. It must not throw: beginT would be skipped
  // and a surrounding TransactionScope would fail on its commit.
  work();
  beginT();
}

int LocalDB::execute(const std::string& sql) {
  char* error = nullptr;
  const int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &error);
  sqlite3_free(error);
  return rc;
}

int LocalDB::queryValue(const std::string& sql, int32_t* target) {
  return runQueryValue(db_, sql, target);
}
int LocalDB::queryValue(const std::string& sql, int64_t* target) {
  return runQueryValue(db_, sql, target);
}
int LocalDB::queryValue(const std::string& sql, double* target) {
  return runQueryValue(db_, sql, target);
}
int LocalDB::queryValue(const std::string& sql, std::string* target) {
  return runQueryValue(db_, sql, target);
}

void LocalDB::stepOne(sqlite3_stmt* stmt, FileRecord* record) {
  const int rc = sqlite3_step(stmt);
  if (rc == SQLITE_ROW) {
    readRowByIndex(stmt, record);
    // The extra step detects a second row and also runs the statement to its end. The statement is
    // not reset here; that is left to the caller.
    const int next = sqlite3_step(stmt);
    if (next != SQLITE_DONE) logPrint("0: two many result:%d\n", next);
    return;
  }
  if (rc == SQLITE_DONE) return;
  logPrint("1: can't get Data:%d\n", rc);
  exitProcess(20);
}

void LocalDB::stepAll(sqlite3_stmt* stmt, const RecordCallback& callback) {
  int rc;
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    // A fresh record for each row keeps a digest or lock name from carrying over into a row where
    // that column is NULL.
    FileRecord record;
    readRowByIndex(stmt, &record);
    callback(record);
  }
  if (rc != SQLITE_DONE) {
    logPrint("2: can't get Data:%d\n", rc);
    exitProcess(20);
  }
}

StmtPtr LocalDB::prepare(const std::string& sql, int exitCode) {
  sqlite3_stmt* stmt = nullptr;
  // No tail pointer is requested, so only the first statement in sql is compiled; execute is the
  // one that runs several.
  const int rc = sqlite3_prepare_v2(db_, sql.c_str(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) {
    logPrint("prepare failed:%d, %s----%s\n", rc, sqlite3_errmsg(db_), sql.c_str());
    sqlite3_finalize(stmt);
    if (exitCode != 0) exitProcess(exitCode);
    return nullptr;
  }
  return StmtPtr(stmt);
}

}  // namespace vorel
