// TaskExecutor: the task execution of one engine. Today it holds the per-round lock check of
// locally changed rows and the lock and unlock requests with their answers; the database
// check and the execution of the queued tasks join it.
//
// Threads: checkLock runs on the engine's task thread. The lock answers arrive on the
// session's network thread and post their row and shell work back to the task thread.
// Owned by its StorageHandler, which outlives it.
#pragma once

#include "db/file_record.h"
#include "session/file_requests.h"

namespace vorel {

class StorageHandler;

class TaskExecutor {
 public:
  explicit TaskExecutor(StorageHandler& engine) : engine_(engine) {}
  TaskExecutor(const TaskExecutor&) = delete;
  TaskExecutor& operator=(const TaskExecutor&) = delete;

  // The per-round handling of a row in states 5, 6 and 8: a rename or move task, or for a
  // modified file the lock check (locked on the server while open elsewhere, and held back;
  // unlocked and queued for its new version once closed). REQUIRES: the task thread.
  void checkLock(const FileRecord& rec);

 private:
  void sendLockRequest(const FileRecord& rec, bool lock);
  // On the task thread: the server confirmed the lock change `remembered` carries.
  void lockChanged(const FileRecord& remembered);

  StorageHandler& engine_;
};

}  // namespace vorel
