/*
 * Reads settings, session, user and sync-folder rows from the account database, and writes folder
 * details and times back. The two folder lookups differ only in their SQL: both pass it to
 * readSyncFolders, which turns rows into entries and calls back on the caller's thread. Failure is
 * handled in two ways: a failed settings or session read ends the process with a code of its own,
 * while the other methods drop the error and carry on. The caller opens the database through
 * LocalDB before using these methods.
 */
#include "db/account_records.h"

#include <cstdio>
#include <cstdlib>

#include "db/json_forms.h"
#include "db/local_db.h"
#include "util/app_config.h"
#include "util/exit.h"
#include "util/log.h"
#include "util/paths.h"

namespace vorel {

std::vector<int64_t> parseExcludeIds(const char* text) {
  std::vector<int64_t> ids;
  if (text == nullptr) return ids;
  // "12,34" becomes "[12,34]" and empty text becomes "[]". One bad element spoils the whole parse,
  // so "1,x" loses the 1 as well.
  const std::string array = "[" + std::string(text) + "]";
  JsonPtr value = parseJsonAny(array.c_str());
  if (!json_is_array(value.get())) return ids;
  const size_t count = json_array_size(value.get());
  ids.reserve(count);
  // json_integer_value returns 0 for a non-integer, so positions are kept: 1,"2",3 gives 1, 0, 3.
  for (size_t i = 0; i < count; ++i)
    ids.push_back(json_integer_value(json_array_get(value.get(), i)));
  return ids;
}

FileRecord parseFolderInfo(const char* text) {
  JsonPtr value = parseJsonAny(text);
  return recordFromServerJson(value.get());
}

AccountDB::AccountDB(const std::string& dataFolder) : LocalDB(dataFolder + kSep + "db.sqlite") {}

namespace {

// Reads one setting into field, keeping its value when the key has no row.
template <typename Field, typename Value>
void loadOne(LocalDB* db, const char* sql, std::atomic<Field>* field, int exitCode) {
  // Starting from the field's current value means a missing row stores that same value back. Value
  // is the type the query reads and may differ from Field: the float interval is read as a double.
  Value value = static_cast<Value>(field->load());
  const int rc = db->queryValue(sql, &value);
  // A key without a row is not an error here; a statement that fails, for example because the
  // table is missing, is.
  if (rc != SQLITE_OK) {
    logPrint("loadSettings failed:%d----%s\n", rc, sql);
    exitProcess(exitCode);
  }
  field->store(static_cast<Field>(value));
}

}  // namespace

void AccountDB::loadSettings(SyncSettings* settings) {
  loadOne<float, double>(this, "select value from settings where key='syncTimeInterval'",
                         &settings->syncTimeInterval, 45);
  loadOne<int32_t, int32_t>(this, "select value from settings where key='replaceStrategy'",
                            &settings->replaceStrategy, 46);
  loadOne<int32_t, int32_t>(this, "select value from settings where key='localDeleteStrategy'",
                            &settings->localDeleteStrategy, 47);
  // The delete strategies are overwritten below, but their reads still matter: a failure ends the
  // process with 47 or 48.
  loadOne<int32_t, int32_t>(this, "select value from settings where key='remoteDeleteStrategy'",
                            &settings->remoteDeleteStrategy, 48);
  // Whatever the table holds, deletions always follow the one built-in rule.
  settings->localDeleteStrategy = DELETE_STRATEGY_DEFAULT;
  settings->remoteDeleteStrategy = DELETE_STRATEGY_DEFAULT;
  logPrint("--%d--%d--%d--%f--\n", settings->replaceStrategy.load(),
           settings->localDeleteStrategy.load(), settings->remoteDeleteStrategy.load(),
           static_cast<double>(settings->syncTimeInterval.load()));
}

std::string AccountDB::getSessionId() {
  const char* sql = "select value from settings where key=\"sessionId\"";
  std::string value;
  // No row leaves the string empty and still returns SQLITE_OK, so an absent session differs from
  // a failed read, which exits with 49.
  const int rc = queryValue(sql, &value);
  if (rc != SQLITE_OK) {
    logPrint("getSessionId failed:%d----%s\n", rc, sql);
    exitProcess(49);
  }
  return value;
}

int64_t AccountDB::getUserId() {
  // Returned as 0 when the user table is empty.
  int64_t id = 0;
  (void)queryValue("select id from user", &id);
  return id;
}

void AccountDB::getSyncFolders(const SyncFolderCallback& callback) {
  getSyncFolders(appConfig().accountId, appConfig().enterpriseId, callback);
}

void AccountDB::getSyncFolders(int64_t accountId, int32_t enterpriseId,
                               const SyncFolderCallback& callback) {
  char sql[1024];
  // A NULL fileId also fails "fileId != 0", so such a row is left out. The column order must match
  // the indexes in readSyncFolders, here and in getSyncFolder.
  std::snprintf(sql, sizeof sql,
                "select id, localPath,fileInfo,exludeIds,status, firstSyncTime, createTime from "
                "syncFolders where account=\"%lld\" and enterpriseId=%d and fileId != 0",
                static_cast<long long>(accountId), enterpriseId);
  readSyncFolders(sql, callback);
}

void AccountDB::getSyncFolder(int32_t id, const SyncFolderCallback& callback) {
  char sql[1024];
  // Selects by id alone, so a row with fileId 0 is found too; the status test in readSyncFolders
  // still applies.
  std::snprintf(sql, sizeof sql,
                "select id, localPath,fileInfo, exludeIds, status, firstSyncTime, createTime "
                "from syncFolders where id=%d",
                id);
  readSyncFolders(sql, callback);
}

void AccountDB::readSyncFolders(const std::string& sql, const SyncFolderCallback& callback) {
  StmtPtr stmt = prepare(sql);
  if (!stmt) return;
  // The pointer is null for a NULL column and belongs to SQLite, which may release it at the next
  // step, so the loop copies or parses the text before moving on.
  auto text = [&stmt](int col) {
    return reinterpret_cast<const char*>(sqlite3_column_text(stmt.get(), col));
  };
  while (sqlite3_step(stmt.get()) == SQLITE_ROW) {
    SyncFolderEntry entry;
    entry.id = text(0) ? std::atoi(text(0)) : 0;
    entry.localPath = text(1) ? text(1) : "";
    entry.root = parseFolderInfo(text(2));
    entry.excludeIds = parseExcludeIds(text(3));
    // NULL counts as status 0, so a row without a status is reported like a running one.
    const int32_t status = text(4) ? std::atoi(text(4)) : 0;
    entry.firstSyncTime = text(5) ? std::atoll(text(5)) : 0;
    entry.createTime = text(6) ? std::atoll(text(6)) : 0;
    logPrint("firstSeq:%lld, createTime:%lld\n", static_cast<long long>(entry.firstSyncTime),
             static_cast<long long>(entry.createTime));
    // The entry lives for one turn of the loop, so a callback that keeps it must copy it. The
    // statement is still open while the callback runs.
    if (status == 0) callback(entry);
  }
}

void AccountDB::updateSyncFolderInfo(int32_t id, int64_t fileId, const FileRecord& root) {
  // SQLITE_STATIC below makes SQLite use the bytes without copying them, so info and root.fileName
  // must stay alive and unchanged until the step has run.
  const std::string info = recordToStoredJson(root);
  StmtPtr stmt = prepare("update syncFolders set fileId=?, name=?, fileInfo=? where id=?");
  if (!stmt) return;
  sqlite3_bind_int64(stmt.get(), 1, fileId);
  sqlite3_bind_text(stmt.get(), 2, root.fileName.data(), static_cast<int>(root.fileName.size()),
                    SQLITE_STATIC);
  sqlite3_bind_text(stmt.get(), 3, info.data(), static_cast<int>(info.size()), SQLITE_STATIC);
  sqlite3_bind_int64(stmt.get(), 4, id);
  (void)sqlite3_step(stmt.get());
}

namespace {

int64_t readTime(LocalDB* db, const char* format, int32_t id) {
  char sql[1024];
  // The format must hold exactly one %d, for the id. An id without a row gives 0.
  std::snprintf(sql, sizeof sql, format, id);
  int64_t value = 0;
  (void)db->queryValue(sql, &value);
  return value;
}

void writeTime(LocalDB* db, const char* format, int64_t t, int32_t id) {
  char sql[1024];
  // The format must take the time as %lld first and the id as %d second.
  std::snprintf(sql, sizeof sql, format, static_cast<long long>(t), id);
  (void)db->execute(sql);
}

}  // namespace

int64_t AccountDB::getLastSyncTime(int32_t id) {
  return readTime(this, "select lastSyncTime from syncFolders where id=%d", id);
}
void AccountDB::setLastSyncTime(int32_t id, int64_t t) {
  writeTime(this, "update syncFolders set lastSyncTime=%lld where id=%d;", t, id);
}
void AccountDB::setFirstSyncTime(int32_t id, int64_t t) {
  writeTime(this, "update syncFolders set firstSyncTime=%lld where id=%d", t, id);
}
int64_t AccountDB::getLastParseTime(int32_t id) {
  return readTime(this, "select lastParseTime from syncFolders where id=%d", id);
}
void AccountDB::setLastParseTime(int32_t id, int64_t t) {
  writeTime(this, "update syncFolders set lastParseTime=%lld where id=%d", t, id);
}

}  // namespace vorel
