#include "engine/task_executor.h"

#include <string>
#include <utility>
#include <vector>

#include "db/account_records.h"
#include "db/local_db.h"
#include "engine/remote_applier.h"
#include "engine/shared_objects.h"
#include "engine/storage_handler.h"
#include "engine/sync_status.h"
#include "util/app_config.h"
#include "util/log.h"
#include "util/paths.h"
#include "util/shell.h"

namespace vorel {
namespace {

std::vector<FileRecord> collect(const std::function<void(const RecordCallback&)>& list) {
  std::vector<FileRecord> rows;
  list([&rows](const FileRecord& rec) { rows.push_back(rec); });
  return rows;
}

const char* operationName(ServerOperation op) {
  switch (op) {
    case ServerOperation::kCreateFolder:
      return "create folder";
    case ServerOperation::kRename:
      return "rename";
    case ServerOperation::kMove:
      return "move";
    case ServerOperation::kDelete:
      return "delete";
  }
  return "?";
}

// The row change of an answer that could not be written leaves the row in its state: the next
// round sends the operation again, and the server's answer to the repeat settles it.
void outcomeWritten(bool written, ServerOperation op, const FileRecord& rec) {
  if (!written) {
    logPrint("the outcome of %s for %s could not be written, the next round asks again\n",
             operationName(op), rec.path.c_str());
  }
}

}  // namespace

// ---- the database check ----------------------------------------------------------------------

int32_t TaskExecutor::failedCount() {
  int32_t count = 0;
  if (engine_.taskDb().queryValue("select count(*) from failed_files", &count) != SQLITE_OK) {
    return 0;
  }
  return count;
}

TaskExecutor::DbVersion TaskExecutor::dbVersion() {
  FolderDB& db = engine_.taskDb();
  DbVersion v;
  if (db.queryValue("PRAGMA data_version", &v.dataVersion) != SQLITE_OK) v.dataVersion = -1;
  v.ownChanges = static_cast<int64_t>(sqlite3_total_changes64(db.handle()));
  return v;
}

void TaskExecutor::checkLocal_DB() {
  FolderDB& db = engine_.taskDb();
  const int32_t s = engine_.syncId();
  const int32_t failed = failedCount();
  // Every pass below works on rows that are not synchronised (the lists, the counts, the
  // downloads), or on this engine's own locks. After a check that found none of either,
  // and with nothing written since, the check finds the same: its statements, each a pass
  // over every row of the folder, are left out, which is most of what an idle folder of
  // many items costs a round.
  const DbVersion version = dbVersion();
  if (settledAt_ && *settledAt_ == version && version.dataVersion != -1) {
    logPrint("nothing changed since the last check, every row is synchronised\n");
    engine_.status().reportCounts(s, 0, 0, 0, 0, 0, 0, 0, failed);
    return;
  }
  settledAt_.reset();
  engine_.status().reportCounts(s, db.countFilesToDownload(s), db.countFilesToUpload(s),
                                db.countFoldersToUpload(s), db.countItemsToRenameRemotely(s),
                                db.countItemsToDeleteRemotely(s), db.bytesToDownload(s),
                                db.bytesToUpload(s), failed);

  // The rows are read first and acted on afterwards: the passes write rows (local folders)
  // and a list must not change under its own statement.
  const auto unsynced = [&db, s](const RecordCallback& cb) { db.getUnsyncedItems(s, cb); };
  {
    const std::vector<FileRecord> pending = collect(unsynced);
    if (pending.empty() && engineLocks().empty()) settledAt_ = version;
    for (const FileRecord& rec : pending) {
      if (rec.l_status == LOCAL_DELETED) engine_.enqueue(rec, TASK_DELETE);
    }
  }
  for (const FileRecord& rec : collect(unsynced)) checkLock(rec);
  releaseLocks();
  for (const FileRecord& rec :
       collect([&db, s](const RecordCallback& cb) { db.getItemsToUpload(s, cb); })) {
    engine_.enqueue(rec, TASK_CREATE);  // path order: a folder before what it holds
  }

  for (const FileRecord& rec :
       collect([&db, s](const RecordCallback& cb) { db.getFoldersToDownload(s, cb); })) {
    logPrint("getUndownloaedFolders:%s\n", rec.path.c_str());
    const std::string abs = engine_.absPath(rec.path);
    logPrint("aPath:%s\n", abs.c_str());
    const std::string parent = parentOf(abs);
    logPrint("parentPath:%s\n", parent.c_str());
    PathStat st;
    if (statPath(parent, &st) == 0) {
      (void)engine_.remoteApplier().createLocalFolder(abs, rec);
      continue;
    }
    logPrint("the parentPath %s does not exist, ignore it...\n", parent.c_str());
    // Not written: the row stays as it is, and the next round looks at it again.
    if (rec.fileId != kNoId) (void)db.setLStatusByFileId(s, rec.fileId, PARENT_MISSING);
  }

  if (driver_ != nullptr) {
    driver_->scheduleDownloads();
  } else {
    logPrint("no transfer driver: the downloads wait\n");
  }
}

void TaskExecutor::runTransfers() {
  if (driver_ != nullptr) driver_->run();
}

// ---- task execution ---------------------------------------------------------------------------

void TaskExecutor::executeTask(const SyncTask& task) {
  FileRecord rec = task.record;
  FileRecord now;
  // A row in LOCAL_DELETED carries r_status 1 and is not found: its task goes on as queued.
  if (engine_.taskDb().getFileById(rec.id, &now)) {
    if (now.parentId != rec.parentId) {
      // The parent folder was created on the server after the task was made.
      logPrint("parentId has been changed, fix it\n");
      rec.parentId = now.parentId;
    }
    if (now.l_status == SYNCED) {
      logPrint("the item %s is synchronised already, its task %d is dropped\n", rec.path.c_str(),
               task.type);
      return;
    }
  }
  auto completion = std::make_shared<TaskCompletion>();
  switch (task.type) {
    case TASK_CREATE:
      createItem(std::move(rec), completion);
      return;
    case TASK_RENAME:
      renameOnServer(rec, completion);
      waitFor(completion);
      return;
    case TASK_MOVE:
      if (rec.parentId == kNoId) {
        logPrint("the new folder of %s has no server id yet, its move waits\n", rec.path.c_str());
        return;
      }
      moveOnServer(rec, completion);
      waitFor(completion);
      return;
    case TASK_DELETE:
      deleteOnServer(rec, completion);
      waitFor(completion);
      return;
    case TASK_NEW_VERSION:
      if (replaceStrategyUploads(engine_.shared().settings().replaceStrategy.load()) &&
          rec.parentId != kNoId) {
        enqueueUpload(rec);
      }
      return;
    default:
      logPrint("task %d for %s is not executed\n", task.type, rec.path.c_str());
      return;
  }
}

void TaskExecutor::createItem(FileRecord rec, const std::shared_ptr<TaskCompletion>& completion) {
  FolderDB& db = engine_.taskDb();
  if (rec.parentId == kNoId) {
    FileRecord parent;
    if (db.getFileByPath(parentOfSlash(rec.path), kNoId, &parent)) rec.parentId = parent.fileId;
    if (rec.parentId == kNoId) {
      // A later round queues it again, once the parent has its server id.
      logPrint("the parent of %s is not on the server yet, its creation waits\n", rec.path.c_str());
      return;
    }
  }
  const std::string abs = engine_.absPath(rec.path);
  PathStat st;
  if (statPath(abs, &st) != 0 || st.hidden != 0) {
    // The item never reached the server: its rows go, nothing is sent.
    logPrint("%s is gone or hidden, its rows are removed\n", abs.c_str());
    if (!db.removeItem(engine_.syncId(), rec)) {
      logPrint("the rows of %s could not be removed, the next round tries again\n",
               rec.path.c_str());
    }
    return;
  }
  if (rec.type == ITEM_FILE) {
    enqueueUpload(rec);
    return;
  }
  createFolderOnServer(abs, rec, completion);
  waitFor(completion);
}

void TaskExecutor::enqueueUpload(const FileRecord& rec) {
  logPrint("enqueue an upload task...\n");
  if (driver_ == nullptr) {
    logPrint("no transfer driver: the upload of %s waits\n", rec.path.c_str());
    return;
  }
  // A new small file whose batch has a token goes up through the token alone, and the server
  // puts it into the folder the token was asked for. The batch of a new subtree is its top
  // folder's, so every file deeper in it would land there (and the next poll would move the
  // local file to match): a new file goes up in the batch of its own folder.
  if (rec.fileId == kNoId && rec.parentId != kNoId && rec.batchId != rec.parentId) {
    FileRecord own = rec;
    own.batchId = rec.parentId;
    driver_->addUpload(own);
    return;
  }
  driver_->addUpload(rec);
}

bool TaskExecutor::startDownload(const FileRecord& rec) {
  if ((rec.actions & ACT_DOWNLOAD) == 0) return false;
  logPrint("begin downloading file:%s...\n", rec.path.c_str());
  if (driver_ != nullptr) driver_->addDownload(rec);
  return true;
}

// ---- server operations and their answers
// ---------------------------------------------------------

void TaskExecutor::signal(const std::shared_ptr<TaskCompletion>& completion, int32_t code) {
  if (code != 0) return;
  std::lock_guard<std::mutex> lock(completion->mutex);
  completion->done = true;
}

void TaskExecutor::waitFor(const std::shared_ptr<TaskCompletion>& completion) {
  logPrint("wait for the end of the task:%p,%p\n", static_cast<void*>(&completion->mutex),
           static_cast<void*>(&completion->done));
  const bool done = engine_.runPostedFor(
      [&completion] {
        std::lock_guard<std::mutex> lock(completion->mutex);
        return completion->done;
      },
      answerWait_);
  if (!done && !engine_.stopping()) {
    // The tasks not executed yet come back with the next round, from the rows that still
    // carry their states. Posted work stays: a late answer is still applied.
    waitsTimedOut_.fetch_add(1);
    engine_.dropQueuedTasks();
  }
  logPrint("OK...\n");
}

void TaskExecutor::createFolderOnServer(const std::string& absPath, const FileRecord& rec,
                                        const std::shared_ptr<TaskCompletion>& completion) {
  // The marker names the row before the server knows the folder.
  (void)engine_.taskDb().resetHiddenFile(absPath, rec);
  std::shared_ptr<ResponseGuard> guard = engine_.responseGuard();
  // Network thread: the answer is read here; its row and shell work runs on the task thread.
  engine_.files().createDir(rec, [this, guard, rec, absPath, completion](
                                     int32_t code, int64_t dirId, const FileRecord& info) {
    const int32_t fileType = info.fileType;
    (void)guard->post([this, rec, absPath, completion, code, dirId, fileType] {
      // Accepted without a usable id, the folder cannot be told apart from others on the
      // server: it stays new and is asked for again.
      const int32_t result = code == 0 && dirId <= 0 ? kNoResultCode : code;
      if (code == 0 && dirId <= 0) {
        logPrint("the server created %s without a usable id, it is asked again\n",
                 rec.path.c_str());
      }
      applyResult(ServerOperation::kCreateFolder, result, rec, dirId, fileType);
      signal(completion, result);
      refreshShellItem(absPath, true);
    });
  });
}

void TaskExecutor::renameOnServer(const FileRecord& rec,
                                  const std::shared_ptr<TaskCompletion>& completion) {
  sendResultOnly(ServerOperation::kRename, rec, completion);
}

void TaskExecutor::moveOnServer(const FileRecord& rec,
                                const std::shared_ptr<TaskCompletion>& completion) {
  sendResultOnly(ServerOperation::kMove, rec, completion);
}

void TaskExecutor::deleteOnServer(const FileRecord& rec,
                                  const std::shared_ptr<TaskCompletion>& completion) {
  sendResultOnly(ServerOperation::kDelete, rec, completion);
}

void TaskExecutor::sendResultOnly(ServerOperation op, const FileRecord& rec,
                                  const std::shared_ptr<TaskCompletion>& completion) {
  std::shared_ptr<ResponseGuard> guard = engine_.responseGuard();
  auto answered = [this, guard, op, rec, completion](int32_t code) {
    (void)guard->post([this, op, rec, completion, code] {
      applyResult(op, code, rec);
      signal(completion, code);
      if (op == ServerOperation::kRename) {
        refreshShellItem(engine_.absPath(rec.path), rec.type != ITEM_FILE);
      }
    });
  };
  switch (op) {
    case ServerOperation::kRename:
      engine_.files().rename(rec, std::move(answered));
      return;
    case ServerOperation::kMove:
      engine_.files().move(rec, std::move(answered));
      return;
    case ServerOperation::kDelete:
      engine_.files().deleteById(rec.fileId, std::move(answered));
      return;
    case ServerOperation::kCreateFolder:
      return;  // createFolderOnServer
  }
}

void TaskExecutor::applyResult(ServerOperation op, int32_t code, const FileRecord& rec,
                               int64_t createdId, int32_t fileType) {
  FolderDB& db = engine_.taskDb();
  const int32_t s = engine_.syncId();
  logPrint("%s of %s answered with %d\n", operationName(op), rec.path.c_str(), code);
  switch (op) {
    case ServerOperation::kCreateFolder:
      if (code == 0) {
        FileRecord created = rec;
        created.fileId = createdId;
        created.fileType = fileType;
        outcomeWritten(db.markUploaded(s, created), op,
                       rec);  // the direct children get the new id as parent
      } else {
        // A creation sent again while the first was still unanswered is refused (330, the
        // name the first one took) after the first one's late success gave the row its id:
        // the folder is on the server, and the row stays synchronised.
        FileRecord now;
        if (db.getFileById(rec.id, &now) && now.l_status == SYNCED && now.fileId != kNoId) {
          logPrint("%s is on the server already as %lld, the refusal changes nothing\n",
                   rec.path.c_str(), static_cast<long long>(now.fileId));
          return;
        }
        outcomeWritten(db.setLStatusById(s, rec.id, LOCAL_NEW), op, rec);
      }
      return;
    case ServerOperation::kRename:
      if (code == 0 || code == 314) {
        renamed(rec, op);
        engine_.status().finishRename(s);
      } else if (code == 12) {
        outcomeWritten(db.setLStatusByFileId(s, rec.fileId, RENAME_DENIED), op, rec);
      } else if (code == 330) {
        outcomeWritten(db.setLStatusByFileId(s, rec.fileId, RENAME_REFUSED), op, rec);
      } else if (code == 101) {
        outcomeWritten(db.removeItem(s, rec), op,
                       rec);  // gone on the server: a local removal, sent next round
      }
      return;
    case ServerOperation::kMove:
      if (code == 0 || code == 335) {
        renamed(rec, op);
      } else if (code == 12) {
        outcomeWritten(db.setLStatusByFileId(s, rec.fileId, MOVE_DENIED), op, rec);
      } else if (code == 330) {
        outcomeWritten(db.setLStatusByFileId(s, rec.fileId, MOVE_REFUSED), op, rec);
      } else if (code == 101) {
        outcomeWritten(db.removeItem(s, rec), op, rec);
      }
      return;
    case ServerOperation::kDelete:
      if (code == 0 || code == 101) {
        outcomeWritten(db.deleteByFileId(s, rec.fileId), op, rec);
        // A rename or move that the server answered with 101 (gone there) ends here while
        // its item is still on disk under the new name; without a row nothing would ever
        // look at it again. The next round's scan records it as new, and it goes up.
        PathStat st;
        if (statPath(engine_.absPath(rec.path), &st) == 0) {
          logPrint("%s is still there without its row, the next round scans\n", rec.path.c_str());
          engine_.requestScan();
        }
      } else if (code == 12) {
        outcomeWritten(db.setLStatusByFileId(s, rec.fileId, DELETE_DENIED), op, rec);
      } else if (code == 330) {
        outcomeWritten(db.setLStatusByFileId(s, rec.fileId, DELETE_REFUSED), op, rec);
      }
      return;
  }
}

void TaskExecutor::renamed(const FileRecord& sent, ServerOperation op) {
  FolderDB& db = engine_.taskDb();
  if (!db.finishLocalRename(engine_.syncId(), sent)) {
    outcomeWritten(false, op, sent);
    return;
  }
  // An edit written while the rename waited was not recorded (a write event changes only a
  // synchronised row), and nothing else would look at the file before the next scan.
  engine_.compareAgainWhenSynced(db, sent.id);
}

// ---- the lock check
// ------------------------------------------------------------------------------

void TaskExecutor::checkLock(const FileRecord& rec) {
  if (rec.r_status != PRESENT) return;
  if (rec.l_status == LOCAL_RENAMED) {
    engine_.enqueue(rec, TASK_RENAME);
    return;
  }
  if (rec.l_status == LOCAL_MOVED) {
    // Into a folder made here whose creation has not gone up yet: the move waits for the
    // folder's server id (sent without it, the server refused the move with 101 and the file
    // went up again as a new item, without its versions).
    if (rec.fileId != kNoId && rec.parentId != kNoId) engine_.enqueue(rec, TASK_MOVE);
    return;
  }
  if (rec.l_status != LOCAL_MODIFIED) return;
  const std::string local = engine_.absPath(rec.path);
  if (isFileLocked(local)) {
    logPrint("FILE %s is LOCKED\n", local.c_str());
    if (rec.lockUser == 0) sendLockRequest(rec, true);
    engine_.status().addLockedUpload(engine_.syncId());
    return;
  }
  logPrint("FILE %s is not LOCKED-----------%lld\n", local.c_str(),
           static_cast<long long>(rec.lockUser));
  if (rec.lockUser > 0) sendLockRequest(rec, false);
  engine_.enqueue(rec, TASK_NEW_VERSION);
}

void TaskExecutor::releaseLocks() {
  const int64_t me = appConfig().accountId;
  if (me <= 0) return;
  FolderDB& db = engine_.taskDb();
  const int32_t s = engine_.syncId();
  for (const FileRecord& rec :
       collect([&db, s, me](const RecordCallback& cb) { db.getFilesLockedBy(s, me, cb); })) {
    if (rec.l_status == LOCAL_MODIFIED) continue;  // checkLock's: unlocked with its upload
    if (engineLocks().count(rec.fileId) == 0) continue;
    const std::string local = engine_.absPath(rec.path);
    if (isFileLocked(local)) continue;
    logPrint("FILE %s is closed and still locked, it is unlocked\n", local.c_str());
    sendLockRequest(rec, false);
  }
}

std::set<int64_t>& TaskExecutor::engineLocks() {
  if (!engineLocks_) engineLocks_ = engine_.taskDb().getEngineLocks();
  return *engineLocks_;
}

void TaskExecutor::rememberEngineLock(int64_t fileId, bool held) {
  FolderDB& db = engine_.taskDb();
  if (held) {
    // Stored before the request goes out: a host ended before the answer still finds the
    // lock its own after the restart, when the server's lock reaches the row.
    if (engineLocks().insert(fileId).second && !db.rememberEngineLock(fileId)) {
      logPrint("the lock of %lld is known to this run only\n", static_cast<long long>(fileId));
    }
  } else if (engineLocks().erase(fileId) > 0) {
    (void)db.forgetEngineLock(fileId);  // logged; a restart sends one unlock too many
  }
}

void TaskExecutor::sendLockRequest(const FileRecord& rec, bool lock) {
  if (lock) rememberEngineLock(rec.fileId, true);
  FileRecord remembered = rec;
  remembered.lockUser = lock ? appConfig().accountId : 0;
  remembered.lockUserName.clear();
  std::shared_ptr<ResponseGuard> guard = engine_.responseGuard();
  // Network thread: only the answer is read here; the row is written on the task thread.
  auto answered = [this, guard, remembered, lock](const ResultAnswer& answer) {
    if (!answer.answered) {
      logPrint(lock ? "zodOzuzu.fileHandler.lockFile---NOTHING RETURNED\n"
                    : "zodOzuzu.fileHandler.unLockFile---NOTHING RETURNED\n");
      return;
    }
    logPrint("resultCode:%d...\n", answer.resultCode);
    if (answer.resultCode != 0) {
      if (lock) (void)guard->post([this, remembered] { lockRefused(remembered); });
      return;
    }
    (void)guard->post([this, remembered] { lockChanged(remembered); });
  };
  if (lock) {
    engine_.files().lockFile(rec.fileId, std::move(answered));
  } else {
    engine_.files().unLockFile(rec.fileId, std::move(answered));
  }
}

void TaskExecutor::lockRefused(const FileRecord& remembered) {
  // Refused: the lock is not the engine's, unless an earlier request of its own took it.
  FileRecord now;
  if (engine_.taskDb().getFileById(remembered.id, &now) && now.lockUser == remembered.lockUser) {
    return;
  }
  rememberEngineLock(remembered.fileId, false);
}

void TaskExecutor::lockChanged(const FileRecord& remembered) {
  // Not recorded: the next round's lock check sends the request again.
  if (!engine_.taskDb().setLockUser(engine_.syncId(), remembered)) return;
  // A lock answered after its unlock went out is this engine's lock again: the next round
  // gives it back.
  rememberEngineLock(remembered.fileId, remembered.lockUser != 0);
  refreshShellItem(engine_.absPath(remembered.path), false);
}

}  // namespace vorel
