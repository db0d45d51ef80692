// TransferManager::scheduleDownloads: one download task for every file of the sync folder
// that waits for one, and the replacements that an earlier download left undone.
#include <string>

#include "db/local_db.h"
#include "transfer/conflict_copy.h"
#include "transfer/http_downloader.h"
#include "transfer/transfer_engine.h"
#include "transfer/transfer_manager.h"
#include "util/log.h"
#include "util/paths.h"
#include "util/shell.h"

namespace vorel {
namespace {

bool exists(const std::string& path) {
  PathStat st;
  return statPath(path, &st) == 0;
}

}  // namespace

void TransferManager::scheduleDownloads() {
  FolderDB& db = _engine->taskDb();
  const int32_t s = _engine->syncId();
  std::lock_guard<std::mutex> lock(_queueLock);
  db.getFilesToDownload(s, [&](const FileRecord& rec) {
    const std::string target = _engine->absPath(rec.path);
    if (rec.l_status == REPLACE_PENDING) {
      const std::string temp = HTTPDownloader::tempPathFor(target, rec.currentVersion);
      if (exists(temp)) {
        if (exists(target)) {
          // The file may have been edited since the download that could not replace it.
          if (holdsLocalEdit(rec, target, rec.digest)) {
            const std::string copy = moveAsideAsConflictCopy(target);
            if (copy.empty()) return;
            _engine->recordNewLocalFile(copy);
          }
          if (exists(target)) {
            (void)setReadOnly(target, false);
            if (removeFileUtf8(target) != 0) return;
          }
        }
        logPrint("rename:%s,%s\n", temp.c_str(), target.c_str());
        // A state that cannot be written is written by a later pass (the temporary file is
        // gone then, so that pass downloads the content again).
        if (renameFileUtf8(temp, target) == 0) (void)db.setLStatusByFileId(s, rec.fileId, SYNCED);
        return;
      }
      // The temporary file is gone: the content comes again from the start.
    }
    const std::string storedParent = parentOfSlash(rec.path);
    if (!exists(_engine->absPath(storedParent))) {
      logPrint("the parentPath does not exist, ignore it...\n");
      // Not written: the next pass finds the row and tries again.
      if (rec.fileId != kNoId) (void)db.setLStatusByFileId(s, rec.fileId, PARENT_MISSING);
      return;
    }
    if ((rec.actions & ACT_DOWNLOAD) == 0) {
      (void)db.setLStatusByFileId(s, rec.fileId, NO_ACCESS);  // or by the next pass
      return;
    }
    logPrint("begin downloading file:%s...\n", rec.path.c_str());
    addTaskLocked(std::make_unique<HTTPDownloader>(_engine, rec, _mCurl.get()));
  });
}

}  // namespace vorel
