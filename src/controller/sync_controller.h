// The one native controller behind the script object: start-up, the sync-folder commands,
// the heartbeat, the status of every sync folder and the worker pools.
//
// Threads: every public command runs on the host's script thread. onAuthenticated and
// syncUpReady run on the session's network thread; the SyncStatus and SharedObjects members
// are called from the engines' threads. Lock order: folderMutex_, then wakeListMutex_ or the status
// locks (StatusReporter), then a pool's queue lock. The network thread never takes folderMutex_:
// it wakes a snapshot of the engines (wakeList_) and hands folder registration to taskPool_.
// There is no shutdown in the product; destruction (tests only) stops the engines first.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "controller/status_reporter.h"
#include "engine/shared_objects.h"
#include "engine/storage_handler.h"
#include "engine/sync_status.h"

namespace vorel {

struct FileRecord;
struct SyncFolderEntry;
class StorageHandler;
class AccountDB;
class ControllerSession;
class ThreadPool;

// The status of every sync folder (SyncStatus) and the shared objects of the engines.
class SyncController : public SyncStatus, public SharedObjects {
 public:
  struct Options {
    std::shared_ptr<ControllerSession> session;  // null: the process's session
    bool watchdog = true;                        // tests that keep the process switch it off
  };
  SyncController();
  explicit SyncController(Options options);
  ~SyncController() override;
  SyncController(const SyncController&) = delete;
  SyncController& operator=(const SyncController&) = delete;

  // The start-up sequence; run once, right after construction, on the script thread.
  void startUp();

  void addASync(int32_t syncId, bool local2Remote, const FileRecord& root,
                const std::string& localPath, const std::vector<int64_t>& excludeIds,
                int64_t createTime, const std::function<void()>& done);
  void removeASync(int32_t syncId);
  void stopASync(int32_t syncId);
  void startASync(int32_t syncId);
  void startSync();
  void stopSync();
  void settingChanged();
  void dispatchItemEvent(const std::string& path,
                         const std::function<void(StorageHandler&)>& handler);
  void renameAnItem(const std::string& oldPath, const std::string& newPath);
  void touch(int32_t networkingState);

  AccountDB* accountDatabase();

  // Creates, registers and starts the engine of a stored sync folder (full scan first).
  // REQUIRES: folderMutex_ held, or start-up before the session connects.
  void openSyncFolder(const SyncFolderEntry& entry);
  // Wakes every running engine once; network thread, after every accepted connect route.
  void onAuthenticated();

  // Read-only views for diagnostics and tests.
  std::vector<int32_t> runningIds();
  std::shared_ptr<StorageHandler> engine(int32_t syncId);
  StatusReporter& statusReporter() { return statuses_; }
  const std::string& trashFolder() const { return trashPath_; }
  int32_t heartbeatCount() const { return heartbeat_.load(); }

  // ---- SyncStatus ---------------------------------------------------------------------------
  void addDownload(int32_t syncId, int64_t bytes) override { statuses_.addDownload(syncId, bytes); }
  void finishDownload(int32_t syncId, int64_t bytes) override {
    statuses_.finishDownload(syncId, bytes);
  }
  void addUpload(int32_t syncId, int64_t bytes) override { statuses_.addUpload(syncId, bytes); }
  void finishUpload(int32_t syncId, int64_t bytes) override {
    statuses_.finishUpload(syncId, bytes);
  }
  void addFolderUpload(int32_t syncId) override { statuses_.addFolderUpload(syncId); }
  void finishFolderUpload(int32_t syncId) override { statuses_.finishFolderUpload(syncId); }
  void addRemoteDeletion(int32_t syncId) override { statuses_.addRemoteDeletion(syncId); }
  void addBytesReceived(int32_t syncId, int64_t bytes) override {
    statuses_.addBytesReceived(syncId, bytes);
  }
  void addBytesSent(int32_t syncId, int64_t bytes) override {
    statuses_.addBytesSent(syncId, bytes);
  }
  void removeBytesSent(int32_t syncId, int64_t bytes) override {
    statuses_.removeBytesSent(syncId, bytes);
  }
  void createStatus(int32_t syncId) override { statuses_.createStatus(syncId); }
  void addRename(int32_t syncId) override { statuses_.addRename(syncId); }
  void finishRename(int32_t syncId) override { statuses_.finishRename(syncId); }
  void addLockedUpload(int32_t syncId) override { statuses_.addLockedUpload(syncId); }
  void setSyncing(int32_t syncId, bool s) override { statuses_.setSyncing(syncId, s); }
  void setParsing(int32_t syncId, bool p) override { statuses_.setParsing(syncId, p); }
  void reportScanProgress(int32_t syncId, int32_t files, int32_t folders) override {
    statuses_.reportScanProgress(syncId, files, folders);
  }
  void reportCounts(int32_t syncId, int32_t filesToDownload, int32_t filesToUpload,
                    int32_t foldersToCreate, int32_t renames, int32_t deletions,
                    int64_t bytesToDownload, int64_t bytesToUpload, int32_t failed) override {
    statuses_.reportCounts(syncId, filesToDownload, filesToUpload, foldersToCreate, renames,
                           deletions, bytesToDownload, bytesToUpload, failed);
  }
  void roundFinished(int32_t syncId) override { statuses_.roundFinished(syncId); }
  void showStatusText(int32_t syncId, const std::string& text) override {
    statuses_.showStatusText(syncId, text);
  }
  void postAlert(const std::string& text, const std::string& action, int32_t taskId) override;
  void reportError(int errNo) override;

  // ---- SharedObjects ----------------------------------------------------------------------
  AccountDB& accountDb() override { return *accountDb_; }
  const SyncSettings& settings() override;
  ThreadPool& taskPool() override { return *taskPool_; }

 private:
  // What addASync keeps until the server answered the creation of the folder.
  struct CreationContext;
  void syncUpReady(int32_t resultCode, int64_t dirId, const FileRecord& info,
                   const std::shared_ptr<CreationContext>& context);
  // On a taskPool_ worker: builds and registers the engine of a folder the server created.
  void registerCreatedFolder(const FileRecord& root, int64_t dirId, const FileRecord& info,
                             const std::shared_ptr<CreationContext>& context);
  // Copies engines_ into wakeList_. REQUIRES: folderMutex_ held.
  void refreshWakeListLocked();
  // Destroys the engine of syncId if it runs. REQUIRES: folderMutex_ held.
  void destroyEngineLocked(int32_t syncId);
  // What every engine works through.
  EngineLinks engineLinks();

  // ---- members, in the order of construction --------------------------------------------
  std::unique_ptr<AccountDB> accountDb_;
  std::shared_ptr<ControllerSession> session_;  // constant after construction

  std::mutex folderMutex_;
  std::map<int32_t, std::shared_ptr<StorageHandler>> engines_;  // guarded by folderMutex_
  std::set<int32_t> pendingCreations_;                          // guarded by folderMutex_

  std::mutex wakeListMutex_;
  std::vector<std::shared_ptr<StorageHandler>> wakeList_;  // guarded by wakeListMutex_

  std::string trashPath_;
  char notifierUrl_[80] = {};
  StatusReporter statuses_;  // the status map and its lock
  std::thread watchdogThread_;
  std::atomic<int32_t> heartbeat_{0};
  std::unique_ptr<ThreadPool> taskPool_;
  std::unique_ptr<ThreadPool> statusPool_;
  const bool runWatchdog_;
};

}  // namespace vorel
