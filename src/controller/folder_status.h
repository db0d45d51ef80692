// The status of one sync folder, as the controller keeps it, and the composition of the text
// shown for it. Every field is guarded by `mutex`; the composition reads them under it.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

namespace vorel {

class StatusReporter;

struct FolderStatus {
  FolderStatus(StatusReporter* owner, int32_t id) : controller(owner), syncId(id) {}

  // constant after construction
  StatusReporter* const controller;  // where reports go
  const int32_t syncId;              // the task id of every report

  std::mutex mutex;
  // guarded by mutex
  int64_t lastReportTime = 0;  // seconds since 1970 of the last composed report
  int32_t foldersToCreate = 0;
  int32_t renamesPending = 0;
  int32_t deletionsPending = 0;
  int32_t filesToDownload = 0;
  int64_t bytesToDownload = 0;
  int64_t bytesDownloaded = 0;
  int32_t filesToUpload = 0;
  int32_t lockedUploads = 0;  // among filesToUpload, held back because open elsewhere
  int64_t bytesToUpload = 0;
  int64_t bytesUploaded = 0;
  int32_t scannedFiles = 0;
  int32_t scannedFolders = 0;
  int32_t failedCount = 0;
  bool syncing = false;
  bool scanning = false;

  // Uploads held back only because their file is open do not count as pending work.
  // REQUIRES: mutex held.
  bool hasPendingWorkLocked() const;
};

// The Chinese status line for the current state. REQUIRES: status.mutex held.
std::string composeStatusTextLocked(const FolderStatus& status);

// "%.1fM / %.1fM" of done (lowered to total when larger) and total, in mebibytes computed in
// single precision.
std::string progressText(int64_t done, int64_t total);

}  // namespace vorel
