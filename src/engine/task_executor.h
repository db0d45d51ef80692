// TaskExecutor: the task execution of one engine. Each round ends with the database check
// (checkLocal_DB), which reports the folder's counts, turns every row whose state asks for
// server work into a task, creates the local folders the server has, and hands the files to
// download to the transfer driver. The task thread then executes the tasks one at a time
// (executeTask): creations, renames, moves and deletions are server requests whose answer it
// waits for, at most answerWait(); uploads go to the transfer driver. The per-round lock check
// of locally changed files (checkLock) and its requests live here too.
//
// Threads: everything here runs on the engine's task thread. Server answers arrive on the
// session's network thread and post their row and shell work back to the task thread; while
// the task thread waits for an answer it runs that posted work (StorageHandler::runPostedFor),
// so the answer's own work is never stuck behind the waiter. An answer that comes after the
// wait gave up is still applied, when the task thread next runs posted work. Owned by its
// StorageHandler, which outlives it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "db/file_record.h"
#include "session/file_requests.h"

namespace vorel {

class StorageHandler;
struct SyncTask;

// The transfer driver of an engine, as the task execution hands work to it. The engine
// implements it on its TransferManager; tests record the calls. Task thread only.
class TransferDriver {
 public:
  virtual ~TransferDriver() = default;
  // Queues the upload of rec's file: a new file, or a new version of a known one.
  virtual void addUpload(const FileRecord& rec) = 0;
  // Queues the download of rec's file.
  virtual void addDownload(const FileRecord& rec) = 0;
  // Queues a download for every file waiting for one (states 1 and 28) and finishes the
  // replacements an earlier download left undone.
  virtual void scheduleDownloads() = 0;
  // Drives the queued transfers to their end.
  virtual void run() = 0;
};

// The server operations whose answers the database check writes back; their result tables
// are applied by TaskExecutor::applyResult.
enum class ServerOperation { kCreateFolder, kRename, kMove, kDelete };

// What the task thread and the completion of one server answer share. The answer's work runs
// on the task thread, so the waiter and the completion meet there; the mutex keeps the flag
// sound should a completion ever run elsewhere. Held by both sides through a shared_ptr: the
// late completion of a wait that gave up still has it.
struct TaskCompletion {
  std::mutex mutex;
  bool done = false;  // guarded by mutex: the server accepted the operation (result 0)
};

class TaskExecutor {
 public:
  // How long the task thread waits for the answer to one server operation.
  static constexpr std::chrono::milliseconds kAnswerWait{10000};

  explicit TaskExecutor(StorageHandler& engine) : engine_(engine) {}
  TaskExecutor(const TaskExecutor&) = delete;
  TaskExecutor& operator=(const TaskExecutor&) = delete;

  // The database check of a round: counts, the deletion pass, the rename/move/new-version
  // pass through checkLock, the creation pass in path order, the local folders the server
  // has, the download scheduling. REQUIRES: the task thread.
  void checkLocal_DB();
  // Executes one task other than TASK_WAKE and TASK_RUN; returns when it was handed on,
  // dropped, or answered (or its wait ran out, which clears the queued tasks).
  // REQUIRES: the task thread.
  void executeTask(const SyncTask& task);

  // The per-round handling of a row in states 5, 6 and 8: a rename or move task, or for a
  // modified file the lock check (locked on the server while open elsewhere, and held back;
  // unlocked and queued for its new version once closed). REQUIRES: the task thread.
  void checkLock(const FileRecord& rec);

  // Writes the marker of the local folder absPath for rec and asks the server to create the
  // folder; completion learns the result on the task thread.
  void createFolderOnServer(const std::string& absPath, const FileRecord& rec,
                            const std::shared_ptr<TaskCompletion>& completion);
  void renameOnServer(const FileRecord& rec, const std::shared_ptr<TaskCompletion>& completion);
  void moveOnServer(const FileRecord& rec, const std::shared_ptr<TaskCompletion>& completion);
  void deleteOnServer(const FileRecord& rec, const std::shared_ptr<TaskCompletion>& completion);
  // Hands rec's file to the transfer driver for upload.
  void enqueueUpload(const FileRecord& rec);
  // Hands rec's file to the transfer driver for download; false without the download right.
  bool startDownload(const FileRecord& rec);

  // Writes the row change that a server answer with code asks for (the result tables of the
  // four operations). createdId and fileType: the new folder's, for kCreateFolder.
  // REQUIRES: the task thread.
  void applyResult(ServerOperation op, int32_t code, const FileRecord& rec, int64_t createdId = -1,
                   int32_t fileType = 0);

  // The transfer driver the work is handed to; none: transfers are logged and dropped.
  void setTransferDriver(TransferDriver* driver) { driver_ = driver; }
  TransferDriver* transferDriver() const { return driver_; }
  // Runs the transfer driver (the transfer run of a round).
  void runTransfers();

  std::chrono::milliseconds answerWait() const { return answerWait_; }
  // Tests only: a shorter wait, so that refusals and silences do not cost 10 s each.
  void setAnswerWaitForTesting(std::chrono::milliseconds wait) { answerWait_ = wait; }
  // Waits that ran out (for tests and diagnostics).
  int64_t waitsTimedOut() const { return waitsTimedOut_.load(); }

 private:
  void createItem(FileRecord rec, const std::shared_ptr<TaskCompletion>& completion);
  // Waits, running posted work, until completion is done or answerWait() passed; on time-out
  // the queued tasks are dropped (the next round queues them again from the rows).
  void waitFor(const std::shared_ptr<TaskCompletion>& completion);
  // The completion side: for code 0 the waiter is released.
  static void signal(const std::shared_ptr<TaskCompletion>& completion, int32_t code);
  // Sends one of the result-only operations and posts its answer's work to the task thread.
  void sendResultOnly(ServerOperation op, const FileRecord& rec,
                      const std::shared_ptr<TaskCompletion>& completion);
  int32_t failedCount();
  // The folder database as the task connection sees it: the commits of the other
  // connections move data_version, this connection's own writes its change count.
  struct DbVersion {
    int64_t dataVersion = -1;
    int64_t ownChanges = -1;
    bool operator==(const DbVersion& o) const {
      return dataVersion == o.dataVersion && ownChanges == o.ownChanges;
    }
  };
  DbVersion dbVersion();
  // The server took the rename or move of sent: the row takes the state waiting behind it.
  void renamed(const FileRecord& sent, ServerOperation op);

  // The unlock of every file this engine asked the server to lock whose row says this
  // account holds the lock and that is no longer open here, until the server confirms it (a
  // failed unlock would otherwise keep the lock, as the row's upload leaves the lock check);
  // files still to upload are checkLock's. A lock the user took elsewhere stays. The engine's
  // locks outlive the host: one taken before a restart is given back after it.
  void releaseLocks();
  void sendLockRequest(const FileRecord& rec, bool lock);
  // The engine's own locks (engineLocks_), and one of them taken (held) or given back, in
  // memory and in the folder database.
  std::set<int64_t>& engineLocks();
  void rememberEngineLock(int64_t fileId, bool held);
  // On the task thread: the server confirmed the lock change `remembered` carries.
  void lockChanged(const FileRecord& remembered);
  // On the task thread: the server refused the lock `remembered` asks for.
  void lockRefused(const FileRecord& remembered);

  StorageHandler& engine_;
  TransferDriver* driver_ = nullptr;  // task thread
  std::chrono::milliseconds answerWait_ = kAnswerWait;
  std::atomic<int64_t> waitsTimedOut_{0};
  // Server ids of the files this engine sent a lock request for and whose unlock the server
  // has not confirmed yet, kept in the folder database across restarts; read from there on
  // first use. Task thread.
  std::optional<std::set<int64_t>> engineLocks_;
  // The database version at the last check that found every row synchronised and no lock
  // of this engine's to give back; unset when that check found work. Task thread.
  std::optional<DbVersion> settledAt_;
};

}  // namespace vorel
