// The controller's per-folder status: one FolderStatus per started sync folder, the status
// operations that the engines, the database writes and the transfers call, and the throttled
// reports sent to the script side on the single worker of the status pool.
// Every operation may be called from any thread. An operation for an id without an entry does
// nothing. Lock order: statusMapMutex_, then a FolderStatus's mutex, then the pool's queue lock.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "controller/folder_status.h"
#include "db/folder_status_sink.h"

namespace vorel {

class ThreadPool;

class StatusReporter : public FolderStatusSink {
 public:
  using Clock = std::function<int64_t()>;  // seconds since 1970
  // notifierUrl: the base URL of the status notifications. The clock is for tests.
  explicit StatusReporter(std::string notifierUrl, Clock clock = nullptr);
  StatusReporter(const StatusReporter&) = delete;
  StatusReporter& operator=(const StatusReporter&) = delete;

  // The single-worker pool that sends the reports; until it is set, reports are dropped.
  // REQUIRES: called before any engine starts.
  void setPool(ThreadPool* statusPool) { pool_ = statusPool; }

  // A fresh entry for syncId, in place of an older one.
  void createStatus(int32_t syncId);

  void addDownload(int32_t syncId, int64_t bytes) override;
  void finishDownload(int32_t syncId, int64_t bytes) override;
  void addUpload(int32_t syncId, int64_t bytes) override;
  void finishUpload(int32_t syncId, int64_t bytes) override;
  void addFolderUpload(int32_t syncId) override;
  void finishFolderUpload(int32_t syncId) override;
  void addRename(int32_t syncId);
  void finishRename(int32_t syncId);
  void addRemoteDeletion(int32_t syncId) override;
  void addLockedUpload(int32_t syncId);
  void addBytesReceived(int32_t syncId, int64_t bytes) override;
  void addBytesSent(int32_t syncId, int64_t bytes) override;
  void removeBytesSent(int32_t syncId, int64_t bytes) override;
  void setSyncing(int32_t syncId, bool syncing);
  void setParsing(int32_t syncId, bool parsing);
  void reportScanProgress(int32_t syncId, int32_t files, int32_t folders);
  void reportCounts(int32_t syncId, int32_t filesToDownload, int32_t filesToUpload,
                    int32_t foldersToCreate, int32_t renames, int32_t deletions,
                    int64_t bytesToDownload, int64_t bytesToUpload, int32_t failed);
  void roundFinished(int32_t syncId);
  // Sends text at once on the calling thread, unthrottled, outside the FolderStatus.
  void showStatusText(int32_t syncId, const std::string& text);

  // A copy of the entry's fields (for tests and diagnostics); false without an entry.
  bool snapshot(int32_t syncId, std::function<void(const FolderStatus&)> reader);

  // True after a report of an idle folder was sent, false after one of a syncing folder.
  static bool lastReportIdle();

 private:
  // Runs op on the entry of syncId under both locks; nothing without an entry.
  void withStatus(int32_t syncId, const std::function<void(FolderStatus&)>& op);
  // Composes and queues a report unless it is throttled. REQUIRES: status.mutex held.
  void reportLocked(FolderStatus& status, bool force);
  int64_t now() const;

  const std::string notifierUrl_;  // constant after construction
  const Clock clock_;
  ThreadPool* pool_ = nullptr;  // set once before the engines start

  std::mutex statusMapMutex_;
  std::map<int32_t, std::unique_ptr<FolderStatus>> statuses_;  // guarded by statusMapMutex_
};

}  // namespace vorel
