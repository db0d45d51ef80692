// SyncStatus: what an engine tells the status of its sync folder and, through it, the
// script side: the counters of work to do and done, the scan's progress, the round, the
// status line, and the alerts and error names. The controller implements it on its
// FolderStatus entries and its local notifier; engine tests give a recording fake.
//
// Thread contract: every call takes the sync-folder id first (the alerts excepted) and may
// come from any engine thread; an implementation serializes on its own locks and returns at
// once (reports and alerts are sent by workers of their own). Calls for a folder without a
// status entry are dropped.
#pragma once

#include <cstdint>
#include <string>

#include "db/folder_status_sink.h"

namespace vorel {

class SyncStatus : public FolderStatusSink {
 public:
  ~SyncStatus() override = default;

  // A fresh status entry for syncId, in place of an older one.
  virtual void createStatus(int32_t syncId) = 0;
  // One more / one fewer rename or move to send to the server.
  virtual void addRename(int32_t syncId) = 0;
  virtual void finishRename(int32_t syncId) = 0;
  // One more file held back from its upload because another program has it open.
  virtual void addLockedUpload(int32_t syncId) = 0;
  virtual void setSyncing(int32_t syncId, bool syncing) = 0;
  virtual void setParsing(int32_t syncId, bool parsing) = 0;
  virtual void reportScanProgress(int32_t syncId, int32_t files, int32_t folders) = 0;
  virtual void reportCounts(int32_t syncId, int32_t filesToDownload, int32_t filesToUpload,
                            int32_t foldersToCreate, int32_t renames, int32_t deletions,
                            int64_t bytesToDownload, int64_t bytesToUpload, int32_t failed) = 0;
  virtual void roundFinished(int32_t syncId) = 0;
  // Shown at once, unthrottled.
  virtual void showStatusText(int32_t syncId, const std::string& text) = 0;

  // ---- to the script side --------------------------------------------------------------
  // An alert with its text (Chinese, shown to the user), the action it asks for ("exit",
  // "delete", or empty) and the sync folder it concerns (-1: none).
  virtual void postAlert(const std::string& text, const std::string& action, int32_t taskId) = 0;
  // The error name of errNo (CANT_CREATE_FOLDER ... CANT_RENAME); logged either way.
  virtual void reportError(int errNo) = 0;
};

}  // namespace vorel
