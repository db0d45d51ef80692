// What an engine needs from the controller that runs it: the status of its sync folder, the
// account database, the settings, the worker pool and the server requests. The controller
// implements it; engines and their threads call it from any thread, so every member must be
// safe to call concurrently. The host outlives every engine it runs.
#pragma once

#include <jansson.h>

#include <cstdint>
#include <functional>
#include <string>

namespace vorel {

class AccountDB;
class FolderStatusSink;
class ThreadPool;
struct SyncSettings;

class EngineHost {
 public:
  virtual ~EngineHost() = default;

  // ---- status of a sync folder (every call takes the sync-folder id first) -------------
  // A fresh status entry for syncId, replacing an older one.
  virtual void createStatus(int32_t syncId) = 0;
  virtual void setSyncing(int32_t syncId, bool syncing) = 0;
  virtual void setParsing(int32_t syncId, bool parsing) = 0;
  virtual void reportScanProgress(int32_t syncId, int32_t files, int32_t folders) = 0;
  virtual void reportCounts(int32_t syncId, int32_t filesToDownload, int32_t filesToUpload,
                            int32_t foldersToCreate, int32_t renames, int32_t deletions,
                            int64_t bytesToDownload, int64_t bytesToUpload, int32_t failed) = 0;
  virtual void roundFinished(int32_t syncId) = 0;
  virtual void showStatusText(int32_t syncId, const std::string& text) = 0;
  virtual void addRename(int32_t syncId) = 0;
  virtual void finishRename(int32_t syncId) = 0;
  virtual void addLockedUpload(int32_t syncId) = 0;
  // The sink the engine's folder databases report their writes to.
  virtual FolderStatusSink* statusSink() = 0;

  // ---- shared objects ----------------------------------------------------------------------
  virtual AccountDB& accountDb() = 0;
  virtual const SyncSettings& settings() = 0;
  virtual ThreadPool& taskPool() = 0;

  // ---- the server session ----------------------------------------------------------------
  // Whether the server accepted the session's connect route (read without a lock).
  virtual bool sessionOnline() = 0;
  // A completion receives a borrowed JSON answer, or null when none came.
  using JsonCompletion = std::function<void(const json_t* answer)>;
  // Sends a file-handler request; never blocks. The completion runs exactly once, on the
  // session's network thread or at once on the caller's thread. Takes ownership of body.
  virtual void request(const char* route, json_t* body, JsonCompletion completion) = 0;
};

}  // namespace vorel
