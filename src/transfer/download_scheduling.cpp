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
        // The file may have been edited since the download that could not replace it.
        const PlaceResult r = placeDownloadedFile(
            temp, target,
            [&] {
              FileRecord row;
              return db.getFileById(rec.id, &row) ? row : rec;
            },
            rec.digest);
        if (!r.conflictCopy.empty()) _engine->recordNewLocalFile(r.conflictCopy);
        // A state that cannot be written is written by a later pass (the temporary file is
        // gone then, so that pass downloads the content again). The time recorded is the
        // content's as it was put in place, not the old file's that markDownloaded saw.
        if (r.placement == Placement::kPlaced && db.setLStatusByFileId(s, rec.fileId, SYNCED) &&
            r.placed.valid)
          (void)db.setMTime(s, rec.id, r.placed.mtime);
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
