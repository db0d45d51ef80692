// The file-record operations of a FolderDB: reads, lists, counts, and every write of
// vorel_files and failed_files, with the status notifications that follow the writes.
//
// Statements whose variable parts are all numbers are formatted into a 1024-byte buffer.
// Names and paths are always bound parameters. "Below P" is the half-open byte range
// [P + "/", P + "0") under the BINARY collation ('0' follows '/'), which selects exactly the
// paths that begin with P and "/", compares bytes (case-sensitive), reads nothing in P as a
// pattern, and uses the index on path.
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "db/json_forms.h"
#include "db/local_db.h"
#include "util/app_config.h"
#include "util/exit.h"
#include "util/file_handles.h"
#include "util/log.h"
#include "util/paths.h"
#include "util/shell.h"

namespace vorel {

namespace {

// Condition "below ?1": the rule of isBelow. Where paths ignore case, LIKE (ASCII letters
// without case, every other character exactly) with the "%", "_" and backslashes of ?1 escaped;
// elsewhere a byte range.
#if VOREL_PATHS_IGNORE_CASE
#define BELOW \
  "(path LIKE replace(replace(replace(?1,'\\','\\\\'),'%','\\%'),'_','\\_')||'/%' ESCAPE '\\')"
#else
#define BELOW "(path>=?1||'/' and path<?1||'0')"
#endif
// Condition "the item ?1 and every row below it".
#define ITEM_AND_BELOW "(path=?1 or " BELOW ")"
// Condition "the children of ?1": below it, and no "/" in what follows "?1/".
#define CHILDREN BELOW " and instr(substr(CAST(path AS BLOB),length(CAST(?1 AS BLOB))+2),X'2F')=0"

struct Sql {
  char text[1024];
};

Sql format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
Sql format(const char* fmt, ...) {
  Sql sql;
  va_list args;
  va_start(args, fmt);
  // NOLINTNEXTLINE(clang-analyzer-valist.Uninitialized)
  std::vsnprintf(sql.text, sizeof sql.text, fmt, args);
  va_end(args);
  return sql;
}

long long ll(int64_t v) { return static_cast<long long>(v); }

// Digests go into statement texts between double quotes. The digest helper only produces
// lowercase hex, but the text is checked so that nothing else can ever reach the SQL.
const char* sqlDigest(const char* digest) {
  if (digest == nullptr) return "";
  size_t n = 0;
  for (; digest[n] != '\0'; ++n) {
    const char c = digest[n];
    if (n == 32 || !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      logPrint("digest refused, written empty\n");
      return "";
    }
  }
  return digest;
}

// The column-name reader: each column's name chooses the field it fills; a NULL value leaves
// the field as it is, and syncId is not read. Integers are read as the decimal text of the
// value would be (atoi/atoll), without the round trip through text when SQLite holds an
// integer.
enum class Field {
  kNone,
  kId,
  kFileId,
  kOwnerId,
  kCreatorId,
  kFileName,
  kParentId,
  kPath,
  kCurrentVersion,
  kCurrentVersionSize,
  kLatestVersion,
  kRStatus,
  kLStatus,
  kType,
  kFileType,
  kActions,
  kFileSize,
  kMTime,
  kBatchId,
  kMark,
  kDigest,
  kLockUser,
  kLockUserName,
  kStateAfterMove,
  kNextLocalChange
};

Field fieldOf(const char* name) {
  static const struct {
    const char* name;
    Field field;
  } kNames[] = {
      {"id", Field::kId},
      {"fileId", Field::kFileId},
      {"ownerId", Field::kOwnerId},
      {"creatorId", Field::kCreatorId},
      {"fileName", Field::kFileName},
      {"parentId", Field::kParentId},
      {"path", Field::kPath},
      {"currentVersion", Field::kCurrentVersion},
      {"currentVersionSize", Field::kCurrentVersionSize},
      {"latestVersion", Field::kLatestVersion},
      {"r_status", Field::kRStatus},
      {"l_status", Field::kLStatus},
      {"type", Field::kType},
      {"fileType", Field::kFileType},
      {"actions", Field::kActions},
      {"fileSize", Field::kFileSize},
      {"mTime", Field::kMTime},
      {"batchId", Field::kBatchId},
      {"mark", Field::kMark},
      {"digest", Field::kDigest},
      {"lockUser", Field::kLockUser},
      {"lockUserName", Field::kLockUserName},
      {"stateAfterMove", Field::kStateAfterMove},
      {"nextLocalChange", Field::kNextLocalChange},
  };
  for (const auto& n : kNames) {
    if (name != nullptr && std::strcmp(name, n.name) == 0) return n.field;
  }
  return Field::kNone;
}

void readColumnByName(sqlite3_stmt* stmt, int col, Field field, FileRecord* r) {
  const int kind = sqlite3_column_type(stmt, col);
  if (kind == SQLITE_NULL || field == Field::kNone) return;
  auto text = [&]() {
    return std::string(reinterpret_cast<const char*>(sqlite3_column_text(stmt, col)),
                       static_cast<size_t>(sqlite3_column_bytes(stmt, col)));
  };
  auto i64 = [&]() -> int64_t {
    if (kind == SQLITE_INTEGER) return sqlite3_column_int64(stmt, col);
    return std::atoll(reinterpret_cast<const char*>(sqlite3_column_text(stmt, col)));
  };
  auto i32 = [&]() -> int32_t {
    if (kind == SQLITE_INTEGER) return static_cast<int32_t>(sqlite3_column_int64(stmt, col));
    return std::atoi(reinterpret_cast<const char*>(sqlite3_column_text(stmt, col)));
  };
  switch (field) {
    case Field::kNone:
      break;
    case Field::kId:
      r->id = i64();
      break;
    case Field::kFileId:
      r->fileId = i64();
      break;
    case Field::kOwnerId:
      r->ownerId = i64();
      break;
    case Field::kCreatorId:
      r->creatorId = i64();
      break;
    case Field::kFileName:
      r->fileName = text();
      break;
    case Field::kParentId:
      r->parentId = i64();
      break;
    case Field::kPath:
      r->path = text();
      break;
    case Field::kCurrentVersion:
      r->currentVersion = i32();
      break;
    case Field::kCurrentVersionSize:
      r->currentVersionSize = i64();
      break;
    case Field::kLatestVersion:
      r->latestVersion = i32();
      break;
    case Field::kRStatus:
      r->r_status = i32();
      break;
    case Field::kLStatus:
      r->l_status = i32();
      break;
    case Field::kType:
      r->type = i32();
      break;
    case Field::kFileType:
      r->fileType = i32();
      break;
    case Field::kActions:
      r->actions = i32();
      break;
    case Field::kFileSize:
      r->fileSize = i64();
      break;
    case Field::kMTime:
      r->mTime = i64();
      break;
    case Field::kBatchId:
      r->batchId = i64();
      break;
    case Field::kMark:
      r->mark = i32();
      break;
    case Field::kDigest:
      r->setDigest(reinterpret_cast<const char*>(sqlite3_column_text(stmt, col)));
      break;
    case Field::kLockUser:
      r->lockUser = i64();
      break;
    case Field::kLockUserName:
      r->lockUserName = text();
      break;
    case Field::kStateAfterMove:
      r->stateAfterMove = i32();
      break;
    case Field::kNextLocalChange:
      r->nextLocalChange = i32();
      break;
  }
}

// One argument of a bound statement: a 64-bit integer or a text (not copied).
struct Arg {
  Arg(int64_t v) : number(v) {}                         // NOLINT(google-explicit-constructor)
  Arg(int32_t v) : number(v) {}                         // NOLINT(google-explicit-constructor)
  Arg(const std::string& v) : isText(true), text(v) {}  // NOLINT(google-explicit-constructor)
  Arg(std::string_view v) : isText(true), text(v) {}    // NOLINT(google-explicit-constructor)
  bool isText = false;
  int64_t number = 0;
  std::string_view text;
};

void bindArgs(sqlite3_stmt* stmt, std::initializer_list<Arg> args) {
  int index = 1;
  for (const Arg& a : args) {
    if (a.isText) {
      sqlite3_bind_text(stmt, index, a.text.data(), static_cast<int>(a.text.size()), SQLITE_STATIC);
    } else {
      sqlite3_bind_int64(stmt, index, a.number);
    }
    ++index;
  }
}

// Resets a cached statement and drops its bindings when the use is over, so that it holds
// no read lock and no pointer into the caller's strings.
class StmtUse {
 public:
  explicit StmtUse(sqlite3_stmt* stmt) : stmt_(stmt) {}
  ~StmtUse() {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
  }
  StmtUse(const StmtUse&) = delete;
  StmtUse& operator=(const StmtUse&) = delete;
  sqlite3_stmt* get() const { return stmt_; }

 private:
  sqlite3_stmt* const stmt_;
};

// Runs one bound statement (no result rows), prepared once per connection and text (the
// texts are literals); the SQLite result code.
int runBound(FolderDB* db, const char* sql, std::initializer_list<Arg> args) {
  sqlite3_stmt* stmt = db->boundStatement(sql);
  if (stmt == nullptr) return sqlite3_errcode(db->handle());
  StmtUse use(stmt);
  bindArgs(stmt, args);
  const int rc = sqlite3_step(stmt);
  return rc == SQLITE_DONE ? SQLITE_OK : rc;
}

// Steps stmt to its end through the column-name reader; the SQLite result code.
int readRecords(sqlite3_stmt* stmt, const RecordCallback& callback) {
  const int columns = sqlite3_column_count(stmt);
  std::vector<Field> fields(static_cast<size_t>(columns));
  for (int i = 0; i < columns; ++i) fields[i] = fieldOf(sqlite3_column_name(stmt, i));
  int rc = SQLITE_OK;
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    FileRecord record;
    for (int i = 0; i < columns; ++i) readColumnByName(stmt, i, fields[i], &record);
    callback(record);
  }
  return rc == SQLITE_DONE ? SQLITE_OK : rc;
}

// Runs one bound statement through the column-name reader, prepared once per connection and
// text (the texts are literals); the SQLite result code.
int boundRecords(FolderDB* db, const char* sql, std::initializer_list<Arg> args,
                 const RecordCallback& callback) {
  sqlite3_stmt* stmt = db->boundStatement(sql);
  if (stmt == nullptr) return sqlite3_errcode(db->handle());
  StmtUse use(stmt);
  bindArgs(stmt, args);
  return readRecords(stmt, callback);
}

// Runs body so that its statements apply together or not at all: its own transaction when
// none is open, a savepoint inside the caller's transaction otherwise.
// Writes take the write lock at once (immediate); work on temporary tables only needs none.
template <typename Body>
int runTogether(LocalDB* db, Body body, bool immediate = true) {
  const bool own = sqlite3_get_autocommit(db->handle()) != 0;
  const char* begin = immediate ? "begin immediate transaction" : "begin transaction";
  int rc = db->execute(own ? begin : "savepoint vorel_group");
  if (rc != SQLITE_OK) return rc;
  rc = body();
  if (own) {
    if (rc == SQLITE_OK) rc = db->execute("commit transaction");
    if (rc != SQLITE_OK) (void)db->execute("rollback transaction");
  } else {
    if (rc != SQLITE_OK) (void)db->execute("rollback to vorel_group");
    (void)db->execute("release vorel_group");
  }
  return rc;
}

}  // namespace

int FolderDB::execRecords(const char* sql, const RecordCallback& callback,
                          const std::function<void(sqlite3_stmt*)>& bind) {
  sqlite3_stmt* raw = nullptr;
  const int rc = sqlite3_prepare_v2(handle(), sql, -1, &raw, nullptr);
  StmtPtr stmt(raw);
  if (rc != SQLITE_OK) return rc;
  if (bind) bind(stmt.get());
  return readRecords(stmt.get(), callback);
}

// ---- single-record reads ------------------------------------------------------------------

bool FolderDB::getFileByFileId(int32_t syncId, int64_t fileId, FileRecord* out) {
  *out = FileRecord();
  StmtUse stmt(cached(kBySyncAndFileId));
  bindArgs(stmt.get(), {syncId, fileId});
  logPrint("0:--------------\n");
  stepOne(stmt.get(), out);
  logPrint("1:--------------\n");
  return out->found();
}

bool FolderDB::getPresentFileByFileId(int32_t syncId, int64_t fileId, FileRecord* out) {
  // Asked for every item of a listing page: prepared once, not per item.
  FileRecord last;
  const int rc =
      boundRecords(this, "select * from vorel_files where syncId=? and fileId=? and r_status=0",
                   {syncId, fileId}, [&last](const FileRecord& r) { last = r; });
  if (rc == SQLITE_BUSY) {
    logPrint("getPresentFileByFileId failed:%d\n", rc);
    exitProcess(30);
  }
  *out = rc == SQLITE_OK ? last : FileRecord();
  return out->found();
}

bool FolderDB::getFileById(int64_t id, FileRecord* out) {
  *out = FileRecord();
  StmtUse stmt(cached(kById));
  bindArgs(stmt.get(), {id});
  stepOne(stmt.get(), out);
  return out->found();
}

bool FolderDB::getFileByPath(const std::string& path, int64_t parentId, FileRecord* out) {
  *out = FileRecord();
  if (parentId == kNoId) {
    StmtUse stmt(cached(kByPath));
    bindArgs(stmt.get(), {path});
    stepOne(stmt.get(), out);
  } else {
    StmtUse stmt(cached(kByParentAndPath));
    bindArgs(stmt.get(), {parentId, path});
    stepOne(stmt.get(), out);
  }
  return out->found();
}

bool FolderDB::getFileByPathAndState(const FileRecord& key, FileRecord* out) {
  FileRecord found;  // key and out may be the same record
  StmtUse stmt(cached(kByPathAndState));
  bindArgs(stmt.get(), {key.path, key.r_status, key.l_status, key.fileId});
  stepOne(stmt.get(), &found);
  *out = found;
  return out->found();
}

bool FolderDB::getFileByAbsPath(const std::string& absPath, FileRecord* out) {
  HiddenMarker marker;
  FileRecord row;
  // A marker names its folder's row. One that names a file names an id given out again: the
  // folder's row was written by a transaction that never committed (the host was killed after
  // the marker was written), and a later row took the id. Taken for the folder, that row was
  // renamed to the folder's path and its file was left without a row.
  if (engine_ != nullptr && readHiddenMarker(absPath, &marker) &&
      marker.root == engine_->rootFileId() && marker.uSyncId.has_value() &&
      *marker.uSyncId == engine_->uniqueId() && getFileById(marker.id, &row) &&
      row.type == ITEM_FOLDER) {
    *out = row;
    return true;
  }
  logPrint("getFileByAbsPath return false\n");
  return false;
}

// ---- lists --------------------------------------------------------------------------------

void FolderDB::getFileByRelPath(int32_t syncId, const std::string& path,
                                const RecordCallback& callback) {
  StmtUse stmt(cached(kBySyncAndPath));
  bindArgs(stmt.get(), {syncId, path});
  stepAll(stmt.get(), callback);
}

// Rows whose local parent was missing (15) are asked again: the parent may be back (a
// folder that was away, a parent made since), and nothing else would ever bring them down.
void FolderDB::getFoldersToDownload(int32_t syncId, const RecordCallback& callback) {
  const Sql sql = format(
      "select * from vorel_files where syncId=%d and l_status in (%d, %d) and type=2 and "
      "r_status=0 order by path",
      syncId, NOT_DOWNLOADED, PARENT_MISSING);
  (void)execRecords(sql.text, callback);
}

void FolderDB::getFilesToDownload(int32_t syncId, const RecordCallback& callback) {
  const Sql sql = format(
      "select * from vorel_files where syncId=%d and l_status in (%d, %d, %d) and type=1 "
      "and r_status=0",
      syncId, NOT_DOWNLOADED, REPLACE_PENDING, PARENT_MISSING);
  (void)execRecords(sql.text, callback);
}

void FolderDB::getItemsToUpload(int32_t syncId, const RecordCallback& callback) {
  const Sql sql = format(
      "select * from vorel_files where syncId=%d and r_status=0 and l_status=%d order by path",
      syncId, LOCAL_NEW);
  const int rc = execRecords(sql.text, callback);
  if (rc != SQLITE_OK) {
    logPrint("getItemsToUpload failed:%d\n", rc);
    exitProcess(34);
  }
}

void FolderDB::getUnsyncedItems(int32_t syncId, const RecordCallback& callback) {
  const Sql sql = format("select * from vorel_files where syncId=%d and l_status!=0", syncId);
  const int rc = execRecords(sql.text, callback);
  if (rc != SQLITE_OK) {
    logPrint("getUnsyncedItems failed:%d\n", rc);
    exitProcess(35);
  }
}

void FolderDB::getFilesLockedBy(int32_t syncId, int64_t lockUser, const RecordCallback& callback) {
  const Sql sql = format(
      "select * from vorel_files where syncId=%d and lockUser=%lld and type=%d and r_status=%d",
      syncId, ll(lockUser), ITEM_FILE, PRESENT);
  const int rc = execRecords(sql.text, callback);
  if (rc != SQLITE_OK) logPrint("getFilesLockedBy failed:%d\n", rc);
}

namespace {

const char kMarkedIdsType[] = "vorel_marked_ids";

// The SQL function vorel_marked(id, ids): whether id is in the std::set<int64_t> passed as the
// pointer ids (SQLite's pointer binding: only C code can supply it, never SQL text).
void isMarked(sqlite3_context* context, int /*argc*/, sqlite3_value** argv) {
  const auto* ids =
      static_cast<const std::set<int64_t>*>(sqlite3_value_pointer(argv[1], kMarkedIdsType));
  if (ids == nullptr) {
    // Without the set every row would read as unmarked, that is as vanished: fail instead.
    sqlite3_result_error(context, "vorel_marked: no id set", -1);
    return;
  }
  sqlite3_result_int(context, ids->count(sqlite3_value_int64(argv[0])) != 0);
}

}  // namespace

// The marked ids stay in the caller's set, tested by a function of this connection, rather
// than in the statement text: an id list in the text fails past SQLite's statement length
// (about 100,000 ids), and a scan would then never notice a vanished item. The test needs
// only the row id, which the path index holds, so the select reads the table pages of the
// unmarked rows only, in path order without a sort.
std::set<int64_t> FolderDB::getEngineLocks() {
  std::set<int64_t> ids;
  // A file removed since is no lock to give back; its id would only linger.
  int rc = execute(
      "DELETE FROM engine_locks WHERE fileId NOT IN (SELECT fileId FROM vorel_files WHERE "
      "fileId IS NOT NULL)");
  if (rc != SQLITE_OK) logPrint("getEngineLocks: the locks of removed files stay:%d\n", rc);
  sqlite3_stmt* stmt = nullptr;
  rc = sqlite3_prepare_v2(handle(), "SELECT fileId FROM engine_locks", -1, &stmt, nullptr);
  if (rc == SQLITE_OK) {
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) ids.insert(sqlite3_column_int64(stmt, 0));
    if (rc == SQLITE_DONE) rc = SQLITE_OK;
  }
  sqlite3_finalize(stmt);
  if (rc != SQLITE_OK) logPrint("getEngineLocks failed:%d\n", rc);
  return ids;
}

void FolderDB::getUnmarkedFiles(int32_t syncId, const std::set<int64_t>& markedIds,
                                const RecordCallback& callback) {
  const std::clock_t start = std::clock();
  int rc = SQLITE_OK;
  if (!markedFunction_) {
    rc = sqlite3_create_function_v2(handle(), "vorel_marked", 2, SQLITE_UTF8 | SQLITE_DIRECTONLY,
                                    nullptr, &isMarked, nullptr, nullptr, nullptr);
    markedFunction_ = rc == SQLITE_OK;
  }
  if (rc == SQLITE_OK) {
    const Sql sql = format(
        "select * from vorel_files where syncId=%d and not vorel_marked(id, ?1) order by path",
        syncId);
    (void)execRecords(sql.text, callback, [&markedIds](sqlite3_stmt* stmt) {
      sqlite3_bind_pointer(stmt, 1, const_cast<std::set<int64_t>*>(&markedIds), kMarkedIdsType,
                           nullptr);
    });
  } else {
    logPrint("getUnmarkedFiles: marking failed:%d, %s\n", rc, sqlite3_errmsg(handle()));
  }
  logPrint("getUnmarkedFiles finished, %f elapse\n",
           static_cast<double>(std::clock() - start) / CLOCKS_PER_SEC);
}

void FolderDB::getItemAndBelow(int32_t syncId, const std::string& path,
                               const RecordCallback& callback) {
  // Bound, not formatted: the condition holds "%" where paths compare without case.
  const char* sql =
      "select * from vorel_files where syncId=?2 and " ITEM_AND_BELOW " order by path";
  const int rc = execRecords(sql, callback, [&](sqlite3_stmt* stmt) {
    bindArgs(stmt, {path, syncId});
  });
  if (rc != SQLITE_OK) {
    logPrint("getItemAndBelow failed:%d\n", rc);
    exitProcess(20);
  }
}

// ---- counts and sums ----------------------------------------------------------------------

namespace {

template <typename T>
T countOf(LocalDB* db, const Sql& sql) {
  T value = 0;
  if (db->queryValue(sql.text, &value) != SQLITE_OK) value = 0;
  return value;
}

}  // namespace

int32_t FolderDB::countFilesToDownload(int32_t syncId) {
  return countOf<int32_t>(
      this, format("select count(*) from vorel_files where syncId=%d and l_status=%d and type=1 "
                   "and r_status=0",
                   syncId, NOT_DOWNLOADED));
}

int64_t FolderDB::bytesToDownload(int32_t syncId) {
  const Sql sql = format(
      "select COALESCE(sum(currentVersionSize),0) from vorel_files where syncId=%d and "
      "l_status=%d and type=1 and r_status=0",
      syncId, NOT_DOWNLOADED);
  logPrint("selectSQL:%s\n", sql.text);
  return countOf<int64_t>(this, sql);
}

int32_t FolderDB::countFilesToUpload(int32_t syncId) {
  return countOf<int32_t>(
      this, format("select count(*) from vorel_files where syncId=%d and l_status in (%d,%d) and "
                   "type=1 and r_status=0",
                   syncId, LOCAL_NEW, LOCAL_MODIFIED));
}

int64_t FolderDB::bytesToUpload(int32_t syncId) {
  const Sql sql = format(
      "select COALESCE(sum(currentVersionSize),0) from vorel_files where syncId=%d and l_status "
      "in (%d,%d) and type=1 and r_status=0",
      syncId, LOCAL_NEW, LOCAL_MODIFIED);
  logPrint("selectSQL:%s\n", sql.text);
  return countOf<int64_t>(this, sql);
}

int32_t FolderDB::countFoldersToUpload(int32_t syncId) {
  return countOf<int32_t>(
      this, format("select count(*) from vorel_files where syncId=%d and l_status in (%d) and "
                   "type=2 and r_status=0",
                   syncId, LOCAL_NEW));
}

int32_t FolderDB::countItemsToDeleteRemotely(int32_t syncId) {
  return countOf<int32_t>(
      this, format("select count(*) from vorel_files where syncId=%d and l_status=%d and "
                   "r_status=0",
                   syncId, LOCAL_DELETED));
}

int32_t FolderDB::countItemsToRenameRemotely(int32_t syncId) {
  return countOf<int32_t>(
      this, format("select count(*) from vorel_files where syncId=%d and l_status=%d and "
                   "r_status=0",
                   syncId, LOCAL_RENAMED));
}

// ---- writes with numbers only ---------------------------------------------------------------

namespace {

// Whether a write succeeded; a failure is logged with its SQLite code.
bool written(int rc, const char* operation) {
  if (rc == SQLITE_OK) return true;
  logPrint("%s failed:%d\n", operation, rc);
  return false;
}

[[noreturn]] void refuseRecordWithoutRow(const char* operation, int exitCode) {
  logPrint("%s: record without row id\n", operation);
  exitProcess(exitCode);
}

}  // namespace

bool FolderDB::updateVersionForDownload(int32_t syncId, const FileRecord& rec) {
  if (rec.id == kNoId) refuseRecordWithoutRow("updateVersionForDownload", 36);
  // A record the user may not download keeps NO_ACCESS; it is still counted as a download.
  const int32_t state = rec.l_status == NO_ACCESS ? NO_ACCESS : NOT_DOWNLOADED;
  // A local rename or move not sent yet stays: the download waits behind it (stateAfterMove).
  // Taking the state from it lost the rename: the file came down under its new local name while
  // the server kept the old one.
  const Sql sql = format(
      "UPDATE vorel_files SET currentVersion=%d,currentVersionSize=%lld,latestVersion=%d, "
      "stateAfterMove=CASE WHEN l_status IN (%d,%d) THEN %d ELSE stateAfterMove END, "
      "l_status=CASE WHEN l_status IN (%d,%d) THEN l_status ELSE %d END where syncId=%d and "
      "id=%lld",
      rec.currentVersion, ll(rec.currentVersionSize), rec.latestVersion, LOCAL_RENAMED, LOCAL_MOVED,
      state, LOCAL_RENAMED, LOCAL_MOVED, state, syncId, ll(rec.id));
  logPrint("SQL: %s\n", sql.text);
  if (!written(execute(sql.text), "updateVersionForDownload")) return false;
  if (owner_ != nullptr) owner_->addDownload(syncId, rec.currentVersionSize);
  return true;
}

bool FolderDB::setActionsAndMark(int32_t syncId, const FileRecord& rec) {
  if (rec.id == kNoId) refuseRecordWithoutRow("setActionsAndMark", 37);
  const Sql sql = format("UPDATE vorel_files SET actions=%d, mark=1 where syncId=%d and id=%lld",
                         rec.actions, syncId, ll(rec.id));
  logPrint("SQL: %s\n", sql.text);
  return written(execute(sql.text), "setActionsAndMark");
}

bool FolderDB::setMTime(int32_t syncId, int64_t id, int64_t mTime) {
  return written(execute(format("UPDATE vorel_files SET mTime=%lld where syncId=%d and id=%lld",
                                ll(mTime), syncId, ll(id))
                             .text),
                 "setMTime");
}

int32_t FolderDB::appliedToken() {
  int32_t token = 0;
  if (queryValue("PRAGMA user_version", &token) != SQLITE_OK) token = 0;
  return token;
}

bool FolderDB::setAppliedToken(int32_t token) {
  return written(execute(format("PRAGMA user_version=%d", token).text), "setAppliedToken");
}

bool FolderDB::markLocalNewVersion(int32_t syncId, int64_t id, int64_t mTime, int64_t bytes,
                                   const char* digest) {
  const Sql sql = format(
      "UPDATE vorel_files SET mTime=%lld, l_status=%d, currentVersionSize=%lld, digest=\"%s\" "
      "where syncId=%d and id=%lld",
      ll(mTime), LOCAL_MODIFIED, ll(bytes), sqlDigest(digest), syncId, ll(id));
  if (!written(execute(sql.text), "markLocalNewVersion")) return false;
  if (owner_ != nullptr) owner_->addUpload(syncId, bytes);
  return true;
}

bool FolderDB::deleteByFileId(int32_t syncId, int64_t fileId) {
  return written(
      execute(format("delete from vorel_files where syncId=%d and fileId=%lld", syncId, ll(fileId))
                  .text),
      "deleteByFileId");
}

bool FolderDB::markNewVersionUploaded(int32_t syncId, const FileRecord& rec) {
  const Sql sql = format(
      "UPDATE vorel_files SET l_status=%d,currentVersion=%d,latestVersion=%d, digest=\"%s\" "
      "where id=%lld and syncId=%d;",
      SYNCED, rec.currentVersion, rec.latestVersion, sqlDigest(rec.digest), ll(rec.id), syncId);
  logPrint("tmpSQL:%s\n", sql.text);
  if (!written(execute(sql.text), "markNewVersionUploaded")) return false;
  if (owner_ != nullptr) owner_->finishUpload(syncId, rec.currentVersionSize);
  return true;
}

bool FolderDB::setLStatusAndDigest(int32_t syncId, const FileRecord& rec, int32_t lStatus) {
  return written(execute(format("UPDATE vorel_files SET l_status=%d, digest=\"%s\" where "
                                "syncId=%d and id=%lld",
                                lStatus, sqlDigest(rec.digest), syncId, ll(rec.id))
                             .text),
                 "setLStatusAndDigest");
}

bool FolderDB::setLStatusByFileId(int32_t syncId, int64_t fileId, int32_t lStatus) {
  return written(execute(format("UPDATE vorel_files SET l_status=%d where syncId=%d and "
                                "fileId=%lld",
                                lStatus, syncId, ll(fileId))
                             .text),
                 "setLStatusByFileId");
}

bool FolderDB::markLocalRename(int32_t syncId, const FileRecord& rec, int32_t lStatus) {
  // SET expressions read the row as it was before the statement. A move of a row whose rename
  // is still to be sent (or the other way round) waits behind it in nextLocalChange: the
  // rename request carries only the name and the move only the folder, so taking the new
  // state alone dropped the first change. The content work in stateAfterMove stays behind
  // both; keeping the second change there instead dropped one of the two when both waited.
  // A second change an older file kept in stateAfterMove moves over to nextLocalChange.
#define VOREL_MARK_LOCAL_RENAME                                                            \
  "UPDATE vorel_files SET "                                                                \
  "stateAfterMove=CASE WHEN l_status IN (?2,?3) THEN ?2 WHEN l_status=?4 THEN ?4 "         \
  "WHEN l_status IN (?5,?6) THEN CASE WHEN COALESCE(stateAfterMove,0) IN (?5,?6) THEN ?7 " \
  "ELSE stateAfterMove END ELSE ?7 END, "                                                  \
  "nextLocalChange=CASE WHEN l_status IN (?5,?6) AND l_status!=?1 THEN ?1 "                \
  "WHEN l_status IN (?5,?6) AND COALESCE(stateAfterMove,0) IN (?5,?6) AND "                \
  "stateAfterMove!=l_status THEN stateAfterMove "                                          \
  "WHEN l_status IN (?5,?6) THEN COALESCE(nextLocalChange,?7) ELSE ?7 END, "               \
  "l_status=CASE WHEN l_status IN (?5,?6) THEN l_status ELSE ?1 END where syncId=?8 and "
  // By the server id, or by the row id while the item has none.
  static const char* const kByFileId = VOREL_MARK_LOCAL_RENAME "fileId=?9";
  static const char* const kById = VOREL_MARK_LOCAL_RENAME "id=?9";
#undef VOREL_MARK_LOCAL_RENAME
  const bool byFileId = rec.fileId != kNoId;
  const char* sql = byFileId ? kByFileId : kById;
  logPrint("SQL: %s\n", sql);
  return written(runBound(this, sql,
                          {lStatus, NOT_DOWNLOADED, REPLACE_PENDING, LOCAL_MODIFIED, LOCAL_RENAMED,
                           LOCAL_MOVED, SYNCED, syncId, byFileId ? rec.fileId : rec.id}),
                 "markLocalRename");
}

bool FolderDB::finishLocalRename(int32_t syncId, const FileRecord& sent) {
  // The other change waiting behind this one goes next, the content work after it.
  const char* sql =
      "UPDATE vorel_files SET "
      "l_status=CASE WHEN COALESCE(nextLocalChange,?1) IN (?6,?7) AND nextLocalChange!=l_status "
      "THEN nextLocalChange ELSE COALESCE(stateAfterMove,?1) END, "
      "stateAfterMove=CASE WHEN COALESCE(nextLocalChange,?1) IN (?6,?7) AND "
      "nextLocalChange!=l_status THEN stateAfterMove ELSE ?1 END, "
      "nextLocalChange=?1 where "
      "syncId=?2 and fileId=?3 and fileName=?4 and parentId=?5 and l_status IN (?6,?7)";
  logPrint("SQL: %s\n", sql);
  return written(runBound(this, sql,
                          {SYNCED, syncId, sent.fileId, sent.fileName, sent.parentId, LOCAL_RENAMED,
                           LOCAL_MOVED}),
                 "finishLocalRename");
}

bool FolderDB::setLStatusById(int32_t syncId, int64_t id, int32_t lStatus) {
  return written(execute(format("UPDATE vorel_files SET l_status=%d where syncId=%d and id=%lld",
                                lStatus, syncId, ll(id))
                             .text),
                 "setLStatusById");
}

// ---- writes that carry names or paths -----------------------------------------------------

void FolderDB::insertFile(int32_t syncId, const FileRecord& rec) {
  StmtUse stmt(cached(kInsert));
  bindArgs(stmt.get(), {syncId,
                        rec.fileId,
                        rec.type,
                        rec.fileType,
                        rec.currentVersion,
                        rec.currentVersionSize,
                        rec.latestVersion,
                        rec.ownerId,
                        rec.creatorId,
                        rec.fileName,
                        rec.l_status,
                        rec.r_status,
                        rec.parentId,
                        rec.path,
                        rec.actions,
                        rec.fileSize,
                        rec.mTime,
                        rec.mark,
                        rec.batchId,
                        rec.lockUser,
                        rec.lockUserName});
  logPrint("**********************fileId:%lld -- fileSize:%lld*****************\n", ll(rec.fileId),
           ll(rec.fileSize));
  const int rc = sqlite3_step(stmt.get());
  if (rc != SQLITE_DONE) {
    logPrint("insertFile failed:%d-----%s\n", rc, rec.path.c_str());
    exitProcess(41);
  }
  if (owner_ == nullptr) return;
  if (rec.l_status == NOT_DOWNLOADED && rec.type == ITEM_FILE) {
    owner_->addDownload(syncId, rec.currentVersionSize);
  } else if (rec.l_status == LOCAL_NEW && rec.type == ITEM_FILE) {
    owner_->addUpload(syncId, rec.currentVersionSize);
  } else if (rec.l_status == LOCAL_NEW) {
    owner_->addFolderUpload(syncId);
  }
}

void FolderDB::insertFileAndReload(int32_t syncId, const std::string& absPath, FileRecord* rec) {
  insertFile(syncId, *rec);
  // The new row is the one the insert just made (a failed insert has ended the process).
  rec->id = sqlite3_last_insert_rowid(handle());
  if (rec->type == ITEM_FOLDER) (void)resetHiddenFile(absPath, *rec);
}

bool FolderDB::rememberEngineLock(int64_t fileId) {
  const Sql sql = format("INSERT OR IGNORE INTO engine_locks(fileId) VALUES(%lld)", ll(fileId));
  return written(execute(sql.text), "rememberEngineLock");
}

bool FolderDB::forgetEngineLock(int64_t fileId) {
  const Sql sql = format("DELETE FROM engine_locks WHERE fileId=%lld", ll(fileId));
  return written(execute(sql.text), "forgetEngineLock");
}

bool FolderDB::setLockUser(int32_t syncId, const FileRecord& rec) {
  const char* sql = "UPDATE vorel_files SET lockUser=?1, lockUserName=?2 where syncId=?3 and id=?4";
  logPrint("SQL: %s\n", sql);
  return written(runBound(this, sql, {rec.lockUser, rec.lockUserName, syncId, rec.id}),
                 "setLockUser");
}

bool FolderDB::clearActionsBelow(int32_t syncId, const FileRecord& rec) {
  if (rec.id == kNoId) refuseRecordWithoutRow("clearActionsBelow", 37);
  const char* sql = "UPDATE vorel_files SET actions=0 where syncId=?2 and " ITEM_AND_BELOW;
  logPrint("SQL: %s\n", sql);
  return written(runBound(this, sql, {rec.path, syncId}), "clearActionsBelow");
}

bool FolderDB::updateFromServer(int32_t syncId, const FileRecord& rec) {
  if (rec.id == kNoId) refuseRecordWithoutRow("updateFromServer", 38);
  const char* sql =
      "UPDATE vorel_files SET currentVersion=?1, latestVersion=?2, fileName=?3, parentId=?4, "
      "r_status=?5, path=?6, actions=?7, fileSize=?8 where syncId=?9 and id=?10";
  logPrint("SQL: %s\n", sql);
  return written(runBound(this, sql,
                          {rec.currentVersion, rec.latestVersion, rec.fileName, rec.parentId,
                           rec.r_status, rec.path, rec.actions, rec.fileSize, syncId, rec.id}),
                 "updateFromServer");
}

bool FolderDB::markUploaded(int32_t syncId, const FileRecord& rec) {
  if (rec.type == ITEM_FILE) {
    const Sql sql = format(
        "UPDATE vorel_files SET fileId=%lld, parentId=%lld, fileType=%d, l_status=%d, "
        "digest=\"%s\", currentVersion=%d, latestVersion=%d where id=%lld;",
        ll(rec.fileId), ll(rec.parentId), rec.fileType, SYNCED, sqlDigest(rec.digest),
        rec.currentVersion, rec.latestVersion, ll(rec.id));
    logPrint("File Uploaded SQL:%s\n", sql.text);
    if (!written(execute(sql.text), "markUploaded")) return false;
    if (owner_ != nullptr) owner_->finishUpload(syncId, rec.currentVersionSize);
    return true;
  }
  const char* row =
      "UPDATE vorel_files SET fileId=?2, parentId=?3, fileType=?4, l_status=?5 where id=?1";
  const char* children = "UPDATE vorel_files SET parentId=?2 where syncId=?3 and " CHILDREN;
  logPrint("Folder Uploaded SQL:%s\n", (std::string(row) + ";" + children).c_str());
  const int rc = runTogether(this, [&]() {
    int rc = runBound(this, row, {rec.id, rec.fileId, rec.parentId, rec.fileType, SYNCED});
    if (rc == SQLITE_OK) rc = runBound(this, children, {rec.path, rec.fileId, syncId});
    return rc;
  });
  if (!written(rc, "markUploaded")) return false;
  if (owner_ != nullptr) owner_->finishFolderUpload(syncId);
  return true;
}

bool FolderDB::addFailedFile(const FileRecord& rec, const std::string& path, int32_t code,
                             int32_t flag) {
  const char* sql =
      "INSERT into failed_files(type, fileName, l_status, parentId, path, fileSize, mTime, flag) "
      "VALUES(?, ?, ?, ?, ?, ?, ?, ?)";
  const int rc = runBound(
      this, sql,
      {ITEM_FILE, rec.fileName, code, rec.parentId, path, rec.currentVersionSize, rec.mTime, flag});
  if (engine_ != nullptr) engine_->countFailedFile();
  return written(rc, "addFailedFile");
}

bool FolderDB::markDownloaded(int32_t syncId, int64_t fileId, const std::string& localPath,
                              int64_t bytes, const char* digest, bool complete) {
  PathStat st;
  if (statPath(localPath, &st) != 0) return false;
  const int32_t state = complete ? SYNCED : REPLACE_PENDING;
  const char* md5 = sqlDigest(digest);
  // One per downloaded file: the statement is prepared once, not parsed again per file, and
  // the line logged holds its values.
  logPrint(
      "UPDATE vorel_files SET mTime=%lld, l_status=%d, digest=\"%s\" where syncId=%d and "
      "fileId=%lld;\n",
      ll(st.mtime), state, md5, syncId, ll(fileId));
  const char* sql =
      "UPDATE vorel_files SET mTime=?1, l_status=?2, digest=?3 where syncId=?4 and fileId=?5";
  const int rc = runBound(this, sql, {st.mtime, state, std::string_view(md5), syncId, fileId});
  if (!written(rc, "markDownloaded")) return false;
  if (owner_ != nullptr) owner_->finishDownload(syncId, bytes);
  return true;
}

bool FolderDB::renamePath(int32_t syncId, const std::string& oldPath, const std::string& newPath) {
  const char* item = "UPDATE vorel_files SET path=?2, batchId=0 where syncId=?3 and path=?1";
  const char* below =
      "UPDATE vorel_files SET path=?2||'/'||substr(CAST(path AS BLOB),length(CAST(?1 AS "
      "BLOB))+2) where syncId=?3 and " BELOW;
  const char* batch = "UPDATE vorel_files SET batchId=0 where syncId=?2 and " ITEM_AND_BELOW;
  return written(runTogether(this,
                             [&]() {
                               int rc = runBound(this, item, {oldPath, newPath, syncId});
                               if (rc == SQLITE_OK)
                                 rc = runBound(this, below, {oldPath, newPath, syncId});
                               if (rc == SQLITE_OK) rc = runBound(this, batch, {newPath, syncId});
                               return rc;
                             }),
                 "renamePath");
}

bool FolderDB::setLStatusBelow(int32_t syncId, const FileRecord& rec, int32_t lStatus) {
  const char* sql = "UPDATE vorel_files SET l_status=?2 where syncId=?3 and " ITEM_AND_BELOW;
  logPrint("tmpSQL:%s\n", sql);
  return written(runBound(this, sql, {rec.path, lStatus, syncId}), "setLStatusBelow");
}

bool FolderDB::makeLocalNew(int32_t syncId, int64_t id, int64_t parentId) {
  const char* sql =
      "UPDATE vorel_files SET fileId=-1, parentId=?2, l_status=?3, r_status=0, mark=?4, "
      "batchId=?5, lockUser=0, lockUserName='' where syncId=?6 and id=?1";
  return written(runBound(this, sql, {id, parentId, LOCAL_NEW, MARK_LOCAL, parentId, syncId}),
                 "makeLocalNew");
}

bool FolderDB::removeItem(int32_t syncId, const FileRecord& rec, MovedIn movedIn) {
  // An item moved in from elsewhere whose move the server has not carried out (still to
  // send, or refused) is not inside the folder there: the folder's removal on the server
  // does not take it, and without a row it would stay at its old place on the server for
  // good. Each such row is removed on its own instead, with what lies below it.
  const char* markSql = "UPDATE vorel_files SET l_status=?3, r_status=1 where syncId=?2 and " BELOW
                        " and fileId!=-1 and (l_status in (?4,?5,?6) or nextLocalChange=?4)";
  // What lies below the moved-in rows goes with them; they themselves stay marked.
  const char* belowSql = movedIn == MovedIn::kForget
                             ? "delete from vorel_files where syncId=?2 and " BELOW
                             : "delete from vorel_files where syncId=?2 and " BELOW
                               " and not (l_status=?3 and r_status=1)";
  int movedAway = 0;
  const auto markMovedIn = [&]() {
    if (movedIn == MovedIn::kForget) return static_cast<int>(SQLITE_OK);
    const int rc = runBound(
        this, markSql, {rec.path, syncId, LOCAL_DELETED, LOCAL_MOVED, MOVE_DENIED, MOVE_REFUSED});
    if (rc == SQLITE_OK) movedAway = sqlite3_changes(handle());
    return rc;
  };
  const auto reportMovedIn = [&]() {
    if (owner_ == nullptr) return;
    for (int i = 0; i < movedAway; ++i) owner_->addRemoteDeletion(syncId);
  };
  if (rec.fileId == kNoId) {
    if (owner_ != nullptr) {
      if (rec.type == ITEM_FILE) {
        owner_->finishUpload(syncId, rec.currentVersionSize);
      } else {
        owner_->finishFolderUpload(syncId);
      }
    }
    const char* item = "delete from vorel_files where syncId=?2 and path=?1";
    const int rc = runTogether(this, [&]() {
      int rc = markMovedIn();
      if (rc == SQLITE_OK) rc = runBound(this, belowSql, {rec.path, syncId, LOCAL_DELETED});
      if (rc == SQLITE_OK) rc = runBound(this, item, {rec.path, syncId});
      return rc;
    });
    if (rc == SQLITE_OK) reportMovedIn();
    return written(rc, "removeItem");
  }
  // The state, the rows below and the removal mark change together: a row left in
  // LOCAL_DELETED without them would delete on the server what still has rows here.
  // A folder's rename or move not sent yet is kept in stateAfterMove (a folder has no content
  // work to keep there): when a new server item brings the folder back, it comes back under
  // the local name and place, which the server learns only from that change.
  const Sql deleted = format(
      "UPDATE vorel_files SET stateAfterMove=CASE WHEN type=%d AND l_status IN (%d,%d) THEN "
      "l_status ELSE stateAfterMove END, l_status=%d where syncId=%d and fileId=%lld",
      ITEM_FOLDER, LOCAL_RENAMED, LOCAL_MOVED, LOCAL_DELETED, syncId, ll(rec.fileId));
  const Sql removed = format("update vorel_files SET r_status=1 where syncId=%d and fileId=%lld;",
                             syncId, ll(rec.fileId));
  const int rc = runTogether(this, [&]() {
    int rc = execute(deleted.text);
    if (rc == SQLITE_OK) rc = markMovedIn();
    if (rc == SQLITE_OK) rc = runBound(this, belowSql, {rec.path, syncId, LOCAL_DELETED});
    if (rc == SQLITE_OK) rc = execute(removed.text);
    return rc;
  });
  if (owner_ != nullptr) owner_->addRemoteDeletion(syncId);
  if (rc == SQLITE_OK) reportMovedIn();
  return written(rc, "removeItem");
}

bool FolderDB::initializeLocalDB(const FileRecord& root) {
  const Sql all = format("UPDATE vorel_files SET actions=%d, batchId=%lld;",
                         root.actions | kNewLocalItemActions, ll(root.fileId));
  const Sql rootRow = format(
      "UPDATE vorel_files SET fileId=%lld, actions=%d, parentId=%lld, l_status=0 where id=1;",
      ll(root.fileId), root.actions, ll(root.parentId));
  const char* children = "UPDATE vorel_files SET parentId=?2 where " CHILDREN;
  logPrint("initializeLocalDB:%s\n", (std::string(all.text) + rootRow.text + children).c_str());
  return written(runTogether(this,
                             [&]() {
                               int rc = execute(all.text);
                               if (rc == SQLITE_OK) rc = execute(rootRow.text);
                               if (rc == SQLITE_OK)
                                 rc = runBound(this, children, {root.path, root.fileId});
                               return rc;
                             }),
                 "initializeLocalDB");
}

bool FolderDB::resetHiddenFile(const std::string& absPath, const FileRecord& rec) {
  logPrint("resetHiddenFile aPath:%s\n", absPath.c_str());
  PathStat st;
  if (statPath(absPath, &st) != 0) {
    logPrint("%s does not exist\n", absPath.c_str());
    return false;
  }
  const std::string text = markerJson(rec, engine_ ? engine_->rootFileId() : kNoId,
                                      engine_ ? engine_->uniqueId() : std::string());
  const std::string marker = joinPath(absPath, appConfig().markerFileName);
  if (statPath(marker, &st) == 0) {
    logPrint("hiddenFile exists already...\n");
    (void)removeFileUtf8(marker);
  }
  // A folder of the user's with the marker's name (not empty, so not removed above) keeps the
  // marker out: said once per attempt, that is once per scan, and the folder is left alone.
  FilePtr file(openFileUtf8(marker, "w"));
  if (file == nullptr) {
    logPrint("hiddenFile %s can not be written: %s\n", marker.c_str(), std::strerror(errno));
    return false;
  }
  const bool written = std::fwrite(text.data(), 1, text.size(), file.get()) == text.size();
  const bool closed = closeChecked(std::move(file));
  if (!written || !closed) {
    logPrint("hiddenFile %s can not be written: %s\n", marker.c_str(), std::strerror(errno));
  }
  // Hidden and system (on POSIX the marker counts as hidden by its name alone).
  if (closed && written) (void)setHiddenSystem(marker);
  return closed && written;
}

}  // namespace vorel
