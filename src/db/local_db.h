// Connections to the SQLite databases of the data folder: the account database "db.sqlite"
// (AccountDB, owned by the script side) and one folder database "data<syncId>.sqlite" per
// sync folder (FolderDB, owned by its engine), and the guard of an exclusive transaction.
//
// Thread contract: every connection is opened with SQLite's full mutex, so a LocalDB and an
// AccountDB may take calls from several threads (each call is serialized on the connection).
// A FolderDB carries prepared statements whose state lives between reset, bind and step: one
// thread at a time per FolderDB object; threads that need the same folder database at once
// use FolderDB objects of their own; with VOREL_THREAD_CHECKS a FolderDB checks this on every
// statement (see claimThread). Failures of the connection, a transaction or a statement
// the data depends on end the process through exitProcess with a code naming the place.
#pragma once

#include <sqlite3.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>

#include "db/account_records.h"
#include "db/file_record.h"
#include "db/folder_status_sink.h"

namespace vorel {

using RecordCallback = std::function<void(const FileRecord&)>;

struct StmtFinalize {
  void operator()(sqlite3_stmt* stmt) const { sqlite3_finalize(stmt); }
};
using StmtPtr = std::unique_ptr<sqlite3_stmt, StmtFinalize>;

// One connection to one database file; constructed closed.
class LocalDB {
 public:
  explicit LocalDB(std::string path);
  virtual ~LocalDB();
  LocalDB(const LocalDB&) = delete;
  LocalDB& operator=(const LocalDB&) = delete;

  // Creates the file's folder (one level) when missing, opens the file read-write/create
  // with the full mutex and sets a 30 s busy time-out. A failed open ends the process (5).
  // REQUIRES: called once, right after construction.
  void openDB();
  // Closes the connection if open (a failed close ends the process, 101), clears path().
  void closeDB();

  // "begin exclusive transaction" (failure: exit 3) / "commit transaction" (failure: exit 4).
  // There is no rollback. REQUIRES: no transaction open on this connection for beginT.
  void beginT();
  void endT();
  // Between the items of a long piece of work inside a transaction of beginT: when another
  // connection of this process waits in beginT for the same file, commits, lets it in and
  // begins again; otherwise does nothing. A waiter gives up after the 30 s busy time-out and
  // ends the process, so a walk or scan must not keep the file to itself for that long.
  // Whether it let others in: what this connection read before may have changed since.
  bool yieldToWaiters();
  // Inside a transaction of beginT: commits, runs work (which may take long, such as a digest
  // of a large file) and begins again. Outside one: runs work.
  void outsideTransaction(const std::function<void()>& work);
  // Names the current transaction of beginT, a new number for each; 0 outside one. What this
  // connection read stays current while the number stays the same and is not 0: no other
  // connection can have written since.
  uint64_t holdEpoch() const { return inTransaction_ ? epoch_ : 0; }

  // Runs one or more statements without result rows; the SQLite result code.
  int execute(const std::string& sql);
  // Runs sql and parses the first column of each row into target (the last row wins); with
  // no row the target keeps its value. The SQLite result code.
  int queryValue(const std::string& sql, int32_t* target);
  int queryValue(const std::string& sql, int64_t* target);
  int queryValue(const std::string& sql, double* target);
  int queryValue(const std::string& sql, std::string* target);

  // Reads at most one row of stmt into record (a second row is logged, the first counts);
  // no row leaves record as it was; a step error ends the process (20).
  void stepOne(sqlite3_stmt* stmt, FileRecord* record);
  // Each row into a fresh record, handed to callback; a step error ends the process (20).
  void stepAll(sqlite3_stmt* stmt, const RecordCallback& callback);

  const std::string& path() const { return path_; }
  sqlite3* handle() const { return db_; }

  // One thread at a time (FolderDB): with VOREL_THREAD_CHECKS every statement checks that it
  // runs on the connection's owner, and a statement on another thread logs the two threads
  // and aborts the process. The owner is the thread that runs the first statement after
  // openDB or releaseThread, or the one that called claimThread. Without the checks, these
  // do nothing.
  void claimThread();
  // The next thread to run a statement becomes the owner: for a hand-over to another thread
  // (a connection made on one thread for the use of another), and before the last owner's
  // end when another thread closes the connection.
  void releaseThread();

 protected:
  // Makes openDB install the per-statement thread check (FolderDB's constructor).
  void checkOneThread() { checkThreads_ = true; }
  // Prepares sql for one call; exits with exitCode when that fails (0: returns null).
  StmtPtr prepare(const std::string& sql, int exitCode = 0);

 private:
  std::string path_;
  sqlite3* db_ = nullptr;
  bool inTransaction_ = false;  // between beginT and endT
  uint64_t epoch_ = 0;          // counts the transactions of beginT
  // Connections of this process waiting in beginT for path_, shared by all of them.
  std::shared_ptr<std::atomic<int>> waiters_;
  bool checkThreads_ = false;  // constant after construction
  // The thread allowed to run statements; the default id while none is.
  std::atomic<std::thread::id> owner_{};
  static int traceStatement(unsigned type, void* self, void* stmt, void* sql);
};

// Begins an exclusive transaction at construction and commits it at destruction, also when
// the scope is left early. REQUIRES: no other scope open on the same connection.
class TransactionScope {
 public:
  explicit TransactionScope(LocalDB* db) : db_(db) { db_->beginT(); }
  ~TransactionScope() { db_->endT(); }
  TransactionScope(const TransactionScope&) = delete;
  TransactionScope& operator=(const TransactionScope&) = delete;

 private:
  LocalDB* const db_;
};

// The account database, data folder + "/db.sqlite". The controller holds the one object;
// it is opened once and never closed. Its tables belong to the script side: this class never
// creates or alters them.
class AccountDB : public LocalDB {
 public:
  explicit AccountDB(const std::string& dataFolder);

  // Four reads into settings; the first failure ends the process (45 to 48). A key without a
  // row leaves its field. Both delete strategies are DELETE_STRATEGY_DEFAULT afterwards.
  void loadSettings(SyncSettings* settings);
  // The "sessionId" value, empty without such a row; a failure ends the process (49).
  std::string getSessionId();
  // The id of the last row of `user`; 0 when the table is empty.
  int64_t getUserId();
  // The entries of the account's sync folders with a fileId and status 0, for the account
  // and enterprise ids of appConfig() or the ones given.
  void getSyncFolders(const SyncFolderCallback& callback);
  void getSyncFolders(int64_t accountId, int32_t enterpriseId, const SyncFolderCallback& callback);
  // The entry of sync folder id when its status is 0.
  void getSyncFolder(int32_t id, const SyncFolderCallback& callback);
  // Row id: fileId, name = root.fileName, fileInfo = the stored JSON form of root.
  void updateSyncFolderInfo(int32_t id, int64_t fileId, const FileRecord& root);
  int64_t getLastSyncTime(int32_t id);
  void setLastSyncTime(int32_t id, int64_t t);
  void setFirstSyncTime(int32_t id, int64_t t);
  int64_t getLastParseTime(int32_t id);
  void setLastParseTime(int32_t id, int64_t t);

 private:
  void readSyncFolders(const std::string& sql, const SyncFolderCallback& callback);
};

// A folder database, data folder + "/data<syncId>.sqlite", with its tables vorel_files,
// failed_files and engine_locks. One thread at a time per object (see the file comment).
class FolderDB : public LocalDB {
 public:
  // engine and owner may be null (no marker identity, no failed count, no status).
  FolderDB(const std::string& dataFolder, int32_t syncId, FolderEngineView* engine,
           FolderStatusSink* owner);
  ~FolderDB() override;  // finalizes the cached statements, then closes

  static std::string pathFor(const std::string& dataFolder, int32_t syncId);
  int32_t syncId() const { return syncId_; }

  // The statement of the literal text sql, prepared on its first use on this connection and
  // kept until destruction; null when it cannot be prepared. The caller resets it after use.
  sqlite3_stmt* boundStatement(const char* sql);

  // ---- schema ---------------------------------------------------------------------------
  // Creates the tables and indexes of a new file, adds the columns an older file lacks,
  // and resets the states an interrupted run left. Exits 21 to 24, 27, 28.
  // REQUIRES: called once, right after openDB, on the engine's first connection.
  void prepareSchema();

  // ---- single-record reads: out becomes the row, or a default record; true when found ----
  bool getFileByFileId(int32_t syncId, int64_t fileId, FileRecord* out);
  bool getPresentFileByFileId(int32_t syncId, int64_t fileId, FileRecord* out);
  bool getFileById(int64_t id, FileRecord* out);
  // parentId -1: any row with the path; otherwise only under that parent. r_status 0 only.
  bool getFileByPath(const std::string& path, int64_t parentId, FileRecord* out);
  // The row key was inserted as: key's path, r_status, l_status and fileId.
  bool getFileByPathAndState(const FileRecord& key, FileRecord* out);
  // Through the hidden marker of the local folder absPath; out untouched on a mismatch.
  bool getFileByAbsPath(const std::string& absPath, FileRecord* out);

  // ---- lists ----------------------------------------------------------------------------
  // Each record goes to callback while the statement runs. The callback may run other
  // operations on this object, except the list it is called from (getFileByRelPath's cached
  // statement would be reset under it).
  void getFileByRelPath(int32_t syncId, const std::string& path, const RecordCallback& callback);
  void getFoldersToDownload(int32_t syncId, const RecordCallback& callback);
  void getFilesToDownload(int32_t syncId, const RecordCallback& callback);
  void getItemsToUpload(int32_t syncId, const RecordCallback& callback);  // failure: exit 34
  void getUnsyncedItems(int32_t syncId, const RecordCallback& callback);  // failure: exit 35
  // Files present on the server whose row says lockUser holds their lock.
  void getFilesLockedBy(int32_t syncId, int64_t lockUser, const RecordCallback& callback);
  // The server ids of the files whose server lock this engine asked for and whose unlock the
  // server has not confirmed yet (table engine_locks), for the unlock after a restart. Ids
  // without a row any more are forgotten first. Empty when the table cannot be read.
  std::set<int64_t> getEngineLocks();
  // Rows of the sync folder whose id is not in markedIds, in path order; any size of set.
  void getUnmarkedFiles(int32_t syncId, const std::set<int64_t>& markedIds,
                        const RecordCallback& callback);

  // The row of path and every row below it, any r_status, in path order. Failure: exit 20.
  void getItemAndBelow(int32_t syncId, const std::string& path, const RecordCallback& callback);

  // ---- counts and sums (0 when the statement fails) --------------------------------------
  int32_t countFilesToDownload(int32_t syncId);
  int64_t bytesToDownload(int32_t syncId);
  int32_t countFilesToUpload(int32_t syncId);
  int64_t bytesToUpload(int32_t syncId);
  int32_t countFoldersToUpload(int32_t syncId);
  int32_t countItemsToDeleteRemotely(int32_t syncId);
  int32_t countItemsToRenameRemotely(int32_t syncId);

  // ---- writes with numbers only ------------------------------------------------------------
  // Every write returns whether its statements succeeded (a failure is logged with the SQLite
  // code and changes nothing: groups of statements apply together or not at all). A caller
  // that leaves the repair to the next scan or round says so with (void).
  [[nodiscard]] bool updateVersionForDownload(int32_t syncId,
                                              const FileRecord& rec);           // id -1: exit 36
  [[nodiscard]] bool setActionsAndMark(int32_t syncId, const FileRecord& rec);  // id -1: exit 37
  [[nodiscard]] bool setMTime(int32_t syncId, int64_t id, int64_t mTime);
  // The token of the last group of disk changes whose rows the remote application committed
  // (engine/disk_journal.h), kept in the file's header field user_version, which a
  // transaction writes with its rows and a rollback takes back; 0 in a new file.
  int32_t appliedToken();
  [[nodiscard]] bool setAppliedToken(int32_t token);
  [[nodiscard]] bool markLocalNewVersion(int32_t syncId, int64_t id, int64_t mTime, int64_t bytes,
                                         const char* digest);
  [[nodiscard]] bool deleteByFileId(int32_t syncId, int64_t fileId);
  [[nodiscard]] bool markNewVersionUploaded(int32_t syncId, const FileRecord& rec);
  [[nodiscard]] bool setLStatusAndDigest(int32_t syncId, const FileRecord& rec, int32_t lStatus);
  [[nodiscard]] bool setLStatusByFileId(int32_t syncId, int64_t fileId, int32_t lStatus);
  [[nodiscard]] bool setLStatusById(int32_t syncId, int64_t id, int32_t lStatus);
  // Adds fileId to, or removes it from, the engine's own server locks (getEngineLocks).
  [[nodiscard]] bool rememberEngineLock(int64_t fileId);
  [[nodiscard]] bool forgetEngineLock(int64_t fileId);
  // A local rename or move of rec (by its server id, or by its row id while it has none):
  // lStatus is LOCAL_RENAMED or LOCAL_MOVED. The content work the row was waiting for goes
  // into stateAfterMove: a server version to download (NOT_DOWNLOADED, REPLACE_PENDING: the
  // download starts again at the new place), a local edit to upload (LOCAL_MODIFIED); a row
  // renamed before keeps what it had; a move of a row whose rename is still to be sent (or the
  // other way round) keeps the first change's state, and the second waits in nextLocalChange,
  // ahead of the content work.
  [[nodiscard]] bool markLocalRename(int32_t syncId, const FileRecord& rec, int32_t lStatus);
  // The server took the rename or move of sent (its server id, new name and parent): a row
  // still in LOCAL_RENAMED or LOCAL_MOVED under that name and parent takes its nextLocalChange
  // when the other change waits there, else its stateAfterMove (SYNCED, or the content work
  // waiting behind the rename). A row renamed or moved again meanwhile keeps its state, so
  // that the newer change is sent too. False only when the write failed.
  [[nodiscard]] bool finishLocalRename(int32_t syncId, const FileRecord& sent);

  // ---- writes that carry names or paths (always bound parameters) -------------------------
  // Exits 39 (prepare) and 41 (a row that repeats the unique_path combination, or any other
  // failed insert): it returns only when the row was inserted.
  void insertFile(int32_t syncId, const FileRecord& rec);
  // insertFile, then rec->id = the new row's id; a folder also gets its marker in absPath.
  void insertFileAndReload(int32_t syncId, const std::string& absPath, FileRecord* rec);
  [[nodiscard]] bool setLockUser(int32_t syncId, const FileRecord& rec);
  [[nodiscard]] bool clearActionsBelow(int32_t syncId, const FileRecord& rec);  // id -1: exit 37
  [[nodiscard]] bool updateFromServer(int32_t syncId, const FileRecord& rec);   // id -1: exit 38
  [[nodiscard]] bool markUploaded(int32_t syncId, const FileRecord& rec);
  [[nodiscard]] bool addFailedFile(const FileRecord& rec, const std::string& path, int32_t code,
                                   int32_t flag);
  // False also when localPath is missing (nothing is written then).
  [[nodiscard]] bool markDownloaded(int32_t syncId, int64_t fileId, const std::string& localPath,
                                    int64_t bytes, const char* digest, bool complete);
  // Moves the row of oldPath and every row below it to newPath, together: false when any of
  // them could not be moved (then none was).
  [[nodiscard]] bool renamePath(int32_t syncId, const std::string& oldPath,
                                const std::string& newPath);
  [[nodiscard]] bool setLStatusBelow(int32_t syncId, const FileRecord& rec, int32_t lStatus);
  // What a removal does with the rows below rec of items moved in from elsewhere whose move
  // the server has not carried out: removed there on their own (a removal made here), or
  // forgotten with the rest (the server removed the folder; its items stay where they are).
  enum class MovedIn { kRemoveOnServer, kForget };
  [[nodiscard]] bool removeItem(int32_t syncId, const FileRecord& rec,
                                MovedIn movedIn = MovedIn::kRemoveOnServer);
  // The row id becomes a local item the server does not have (no server id, LOCAL_NEW,
  // present, actions marked local, no lock), to be created under parentId (its batch too; -1
  // while that folder has no server id either).
  [[nodiscard]] bool makeLocalNew(int32_t syncId, int64_t id, int64_t parentId);

  [[nodiscard]] bool initializeLocalDB(const FileRecord& root);
  // Writes the hidden marker of the local folder absPath for rec; false when not written.
  [[nodiscard]] bool resetHiddenFile(const std::string& absPath, const FileRecord& rec);

 private:
  // The statement cache: each prepared on first use, kept until destruction.
  enum Slot {
    kByPath,
    kByPathAndState,
    kBySyncAndPath,
    kByParentAndPath,
    kById,
    kBySyncAndFileId,
    kInsert,
    kSlotCount
  };
  sqlite3_stmt* cached(Slot slot);
  // Runs a formatted statement through the column-name reader; bind, if given, binds its
  // parameters first.
  int execRecords(const char* sql, const RecordCallback& callback,
                  const std::function<void(sqlite3_stmt*)>& bind = {});

  const int32_t syncId_;
  FolderEngineView* const engine_;
  FolderStatusSink* const owner_;
  StmtPtr stmts_[kSlotCount];
  std::map<const char*, StmtPtr> bound_;  // boundStatement's, by the address of their text
  bool markedFunction_ = false;           // vorel_marked() is registered on the connection
};

}  // namespace vorel
