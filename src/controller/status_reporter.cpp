/*
 * Keeps the counters of each sync folder and turns their changes into notifications. An operation
 * goes through withStatus, which finds the entry and locks it, changes the counters and calls
 * reportLocked. That composes the text under the locks and queues a job, so the HTTP request runs
 * later on the pool's worker without them. The finish operations also work out the syncing flag
 * again from what is left. showStatusText is the exception: it sends directly and leaves the
 * counters alone.
 */
#include "controller/status_reporter.h"

#include <atomic>
#include <chrono>
#include <ctime>
#include <thread>

#include "transfer/http_request.h"
#include "util/log.h"
#include "util/thread_pool.h"

namespace vorel {
namespace {
// Written only by the status pool's single worker.
std::atomic<bool> gLastReportIdle{false};
}  // namespace

StatusReporter::StatusReporter(std::string url, Clock c)
    : notifierUrl_(std::move(url)), clock_(std::move(c)) {}

bool StatusReporter::lastReportIdle() { return gLastReportIdle.load(); }

int64_t StatusReporter::now() const {
  // Without a clock from the constructor, the system time is used.
  return clock_ ? clock_() : static_cast<int64_t>(std::time(nullptr));
}

void StatusReporter::createStatus(int32_t syncId) {
  std::lock_guard<std::mutex> lock(statusMapMutex_);
  // Destroys an older entry. That cannot pull it from under an operation, since withStatus keeps
  // the map lock until its op returns.
  statuses_[syncId] = std::make_unique<FolderStatus>(this, syncId);
}

void StatusReporter::withStatus(int32_t syncId, const std::function<void(FolderStatus&)>& op) {
  // Held while op runs, which keeps the entry alive. Neither mutex is recursive, so op must not
  // call another operation of this class.
  std::lock_guard<std::mutex> mapLock(statusMapMutex_);
  auto it = statuses_.find(syncId);
  if (it == statuses_.end()) return;
  FolderStatus& status = *it->second;
  std::lock_guard<std::mutex> lock(status.mutex);
  op(status);
}

bool StatusReporter::snapshot(int32_t syncId, std::function<void(const FolderStatus&)> reader) {
  bool found = false;
  withStatus(syncId, [&](FolderStatus& s) {
    found = true;
    // The reader sees the live entry under both locks: it must copy what it needs and not keep the
    // reference.
    reader(s);
  });
  return found;
}

void StatusReporter::reportLocked(FolderStatus& s, bool force) {
  const int64_t t = now();
  // With a last report at 1000000, an unforced one at 1000002 is dropped and one at 1000003
  // passes. A dropped report is not made up later; its change shows in the next one that passes. A
  // new entry starts at 0, so its first report passes at present-day times.
  if (!force && (t - s.lastReportTime < 3)) return;  // also when the clock went backwards
  s.lastReportTime = t;
  std::string text = composeStatusTextLocked(s);
  if (!pool_) {
    logPrint("no status pool yet, report dropped:%s\n", text.c_str());
    return;
  }
  // The job gets copies, because it runs after the locks are released, when the entry may have
  // changed or been replaced.
  const int32_t syncId = s.syncId;
  const bool syncing = s.syncing;
  const int32_t failed = s.failedCount;
  (void)pool_->enqueue(
      [url = notifierUrl_, syncId, syncing, text = std::move(text), force, failed] {
        logPrint("displayText:%s\n", text.c_str());
        // Only an unforced idle report waits, and only when the report before it was not idle or
        // there was none. The wait holds up the single worker, so the reports of all folders queue
        // behind it.
        if (!syncing && !gLastReportIdle.load() && !force) {
          logPrint("NEED TO SLEEP FOR A WHILE HERE...\n");
          std::this_thread::sleep_for(std::chrono::milliseconds(1000));
        }
        std::string response;
        HttpRequest request;
        (void)request.internalNotify(url, syncId, text, syncing, failed, response);
        // Set whatever the request returned, and shared by all folders and reporters of the
        // process.
        gLastReportIdle.store(!syncing);
      });
}

void StatusReporter::addDownload(int32_t syncId, int64_t bytes) {
  withStatus(syncId, [&](FolderStatus& s) {
    // The syncing flag is left alone: a queued file alone still reads as waiting, until bytes
    // arrive or setSyncing is called.
    s.filesToDownload += 1;
    s.bytesToDownload += bytes;
    reportLocked(s, false);
  });
}

void StatusReporter::finishDownload(int32_t syncId, int64_t) {
  withStatus(syncId, [&](FolderStatus& s) {
    if (s.filesToDownload <= 0) return;
    // The byte totals belong to the whole batch and stay until its last file: with files of 1 and
    // 2 MiB the total remains 3.0M after the first one ends.
    if (--s.filesToDownload == 0) s.bytesToDownload = s.bytesDownloaded = 0;
    s.syncing = s.hasPendingWorkLocked();
    // Forced once nothing is pending, so that the throttle cannot swallow the final idle report.
    reportLocked(s, !s.syncing);
  });
}

void StatusReporter::addUpload(int32_t syncId, int64_t bytes) {
  withStatus(syncId, [&](FolderStatus& s) {
    s.filesToUpload += 1;
    s.bytesToUpload += bytes;
    reportLocked(s, false);
  });
}

void StatusReporter::finishUpload(int32_t syncId, int64_t) {
  withStatus(syncId, [&](FolderStatus& s) {
    if (s.filesToUpload <= 0) return;
    if (--s.filesToUpload == 0) s.bytesToUpload = s.bytesUploaded = 0;
    // With 2 uploads listed and 1 locked, finishing the other leaves 1 against 1: the folder turns
    // idle although a file is still listed.
    s.syncing = s.hasPendingWorkLocked();
    reportLocked(s, !s.syncing);
  });
}

void StatusReporter::addFolderUpload(int32_t syncId) {
  withStatus(syncId, [&](FolderStatus& s) {
    s.foldersToCreate += 1;
    reportLocked(s, false);
  });
}

void StatusReporter::finishFolderUpload(int32_t syncId) {
  withStatus(syncId, [&](FolderStatus& s) {
    if (s.foldersToCreate <= 0) return;
    s.foldersToCreate -= 1;
    s.syncing = s.hasPendingWorkLocked();
    // Not forced even for the last folder, so the idle state may go out only with a later report,
    // such as that of roundFinished.
    reportLocked(s, false);
  });
}

void StatusReporter::addRename(int32_t syncId) {
  withStatus(syncId, [&](FolderStatus& s) {
    s.renamesPending += 1;
    reportLocked(s, false);
  });
}

void StatusReporter::finishRename(int32_t syncId) {
  withStatus(syncId, [&](FolderStatus& s) {
    if (s.renamesPending <= 0) return;
    s.renamesPending -= 1;
    s.syncing = s.hasPendingWorkLocked();
    reportLocked(s, false);
  });
}

void StatusReporter::addRemoteDeletion(int32_t syncId) {
  withStatus(syncId, [&](FolderStatus& s) {
    s.deletionsPending += 1;
    reportLocked(s, false);
  });
}

void StatusReporter::addLockedUpload(int32_t syncId) {
  // Sends nothing. The file must also be counted in filesToUpload, and the call must come after
  // reportCounts, which sets this count back to 0.
  withStatus(syncId, [&](FolderStatus& s) { s.lockedUploads += 1; });
}

void StatusReporter::addBytesReceived(int32_t syncId, int64_t bytes) {
  withStatus(syncId, [&](FolderStatus& s) {
    s.bytesDownloaded += bytes;
    // Moving bytes prove activity, so they mark the folder as syncing without a setSyncing call.
    s.syncing = true;
    reportLocked(s, false);
  });
}

void StatusReporter::addBytesSent(int32_t syncId, int64_t bytes) {
  withStatus(syncId, [&](FolderStatus& s) {
    s.bytesUploaded += bytes;
    s.syncing = true;
    reportLocked(s, false);
  });
}

void StatusReporter::removeBytesSent(int32_t syncId, int64_t bytes) {
  withStatus(syncId, [&](FolderStatus& s) {
    // Takes back bytes counted by addBytesSent; the syncing flag stays as it is.
    s.bytesUploaded -= bytes;
    reportLocked(s, false);
  });
}

void StatusReporter::setSyncing(int32_t syncId, bool syncing) {
  logPrint("setSyncing(bool syncing)...\n");
  withStatus(syncId, [&](FolderStatus& s) {
    s.syncing = syncing;
    reportLocked(s, true);
  });
}

void StatusReporter::setParsing(int32_t syncId, bool parsing) {
  logPrint("set Parsing...\n");
  withStatus(syncId, [&](FolderStatus& s) {
    s.scanning = parsing;
    reportLocked(s, true);
  });
}

void StatusReporter::reportScanProgress(int32_t syncId, int32_t files, int32_t folders) {
  logPrint("set Parsing...\n");
  withStatus(syncId, [&](FolderStatus& s) {
    s.scannedFiles = files;
    s.scannedFolders = folders;
    reportLocked(s, true);
  });
}

void StatusReporter::reportCounts(int32_t syncId, int32_t filesToDownload, int32_t filesToUpload,
                                  int32_t foldersToCreate, int32_t renames, int32_t deletions,
                                  int64_t bytesToDownload, int64_t bytesToUpload, int32_t failed) {
  logPrint("SYNC-INFO:%u, %u, %u, %u, %u, %llu, %llu\n", static_cast<unsigned>(filesToDownload),
           static_cast<unsigned>(filesToUpload), static_cast<unsigned>(foldersToCreate),
           static_cast<unsigned>(renames), static_cast<unsigned>(deletions),
           static_cast<unsigned long long>(bytesToDownload),
           static_cast<unsigned long long>(bytesToUpload));
  withStatus(syncId, [&](FolderStatus& s) {
    s.filesToDownload = filesToDownload;
    s.filesToUpload = filesToUpload;
    s.foldersToCreate = foldersToCreate;
    s.renamesPending = renames;
    s.deletionsPending = deletions;
    s.bytesToDownload = bytesToDownload;
    s.bytesToUpload = bytesToUpload;
    s.failedCount = failed;
    // The new totals start a new batch, so progress and locked uploads of the old one must not
    // carry over. The syncing flag is kept.
    s.bytesDownloaded = s.bytesUploaded = 0;
    s.lockedUploads = 0;
    reportLocked(s, true);
  });
}

void StatusReporter::roundFinished(int32_t syncId) {
  withStatus(syncId, [&](FolderStatus& s) {
    s.syncing = s.hasPendingWorkLocked();
    reportLocked(s, true);
  });
}

void StatusReporter::showStatusText(int32_t syncId, const std::string& text) {
  {
    // Held only for the lookup: the request below blocks, and other threads must be able to go on
    // with their operations meanwhile.
    std::lock_guard<std::mutex> lock(statusMapMutex_);
    if (statuses_.find(syncId) == statuses_.end()) return;
  }
  // Does not pass through the pool, so this text can overtake reports still queued there. It is
  // sent as syncing with no failures, whatever the entry holds.
  std::string response;
  HttpRequest request;
  (void)request.internalNotify(notifierUrl_, syncId, text, true, 0, response);
}

}  // namespace vorel
