/*
 * Turns the counters of one folder into pending-or-not and into the status line shown for it. Both
 * readers take the counters as they stand and change nothing, so the caller's lock covers the
 * whole reading.
 */
#include "controller/folder_status.h"

#include <cstdio>

namespace vorel {

bool FolderStatus::hasPendingWorkLocked() const {
  // The upload counts are compared for equality: 2 listed with 2 locked is no work, 2 with 1
  // locked is.
  return filesToDownload != 0 || filesToUpload != lockedUploads || foldersToCreate != 0 ||
         renamesPending != 0 || deletionsPending != 0;
}

std::string progressText(int64_t done, int64_t total) {
  // 5 MiB done of 3 shows as 3.0M / 3.0M.
  if (done > total) done = total;
  // The values pass through single precision on purpose: the text has always been made so.
  const float scale = 9.5367431640625e-07f;
  const float doneMb = static_cast<float>(static_cast<double>(done)) * scale;
  const float totalMb = static_cast<float>(static_cast<double>(total)) * scale;
  char buf[80];
  std::snprintf(buf, sizeof buf, "%.1fM / %.1fM", static_cast<double>(doneMb),
                static_cast<double>(totalMb));
  return buf;
}

std::string composeStatusTextLocked(const FolderStatus& s) {
  std::string text;
  // A scan hides every other counter, even while syncing.
  if (s.scanning) {
    text = "正在扫描本地目录...... ";
    if (s.scannedFolders != 0) text += std::to_string(s.scannedFolders) + "个文件夹 ";
    if (s.scannedFiles != 0) text += std::to_string(s.scannedFiles) + "个文件";
    return text;
  }
  text = s.syncing ? "正在同步...... " : "等待同步...... ";
  bool anyPart = false;
  if (s.foldersToCreate != 0) {
    text += "待新建目录:" + std::to_string(s.foldersToCreate) + "  ";
    anyPart = true;
  }
  if (s.filesToDownload != 0) {
    text += "待下载文件:" + std::to_string(s.filesToDownload) + "个    " +
            progressText(s.bytesDownloaded, s.bytesToDownload) + "  ";
    anyPart = true;
  }
  if (s.filesToUpload != 0) {
    text += "待上传文件:" + std::to_string(s.filesToUpload) + "个    " +
            progressText(s.bytesUploaded, s.bytesToUpload) + "  ";
    anyPart = true;
  }
  if (s.renamesPending != 0) {
    text += "待重命名:" + std::to_string(s.renamesPending) + "  ";
    anyPart = true;
  }
  if (s.deletionsPending != 0) {
    text += "待删除:" + std::to_string(s.deletionsPending) + "  ";
    anyPart = true;
  }
  // Only an idle folder without parts is replaced; a locked upload still counts as a part, so it
  // stays listed.
  if (!s.syncing && !anyPart) text = "已同步";
  return text;
}

}  // namespace vorel
