#include "engine/task_executor.h"

#include <memory>
#include <string>

#include "db/local_db.h"
#include "engine/storage_handler.h"
#include "engine/sync_status.h"
#include "util/app_config.h"
#include "util/log.h"
#include "util/shell.h"

namespace vorel {

void TaskExecutor::checkLock(const FileRecord& rec) {
  if (rec.r_status != PRESENT) return;
  if (rec.l_status == LOCAL_RENAMED) {
    engine_.enqueue(rec, TASK_RENAME);
    return;
  }
  if (rec.l_status == LOCAL_MOVED) {
    if (rec.fileId != kNoId) engine_.enqueue(rec, TASK_MOVE);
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

void TaskExecutor::sendLockRequest(const FileRecord& rec, bool lock) {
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
    if (answer.resultCode != 0) return;
    (void)guard->post([this, remembered] { lockChanged(remembered); });
  };
  if (lock) {
    engine_.files().lockFile(rec.fileId, std::move(answered));
  } else {
    engine_.files().unLockFile(rec.fileId, std::move(answered));
  }
}

void TaskExecutor::lockChanged(const FileRecord& remembered) {
  engine_.taskDb().setLockUser(engine_.syncId(), remembered);
  refreshShellItem(engine_.absPath(remembered.path), false);
}

}  // namespace vorel
