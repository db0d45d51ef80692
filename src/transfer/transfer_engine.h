// What the transfers need from the engine of their sync folder. The engine (StorageHandler)
// implements it; the transfer manager and its tasks call it only on the engine's task thread,
// inside TransferManager::run and scheduleDownloads, except stopRequested, which may be read
// anywhere. The engine outlives its manager.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vorel {

class FolderDB;

class TransferEngine {
 public:
  virtual ~TransferEngine() = default;

  // ---- constant for the engine's life -----------------------------------------------------
  virtual int32_t syncId() const = 0;
  // The local path of a stored path ("./Docs/a.txt"), and back.
  virtual std::string absPath(const std::string& storedPath) const = 0;
  virtual std::string relPath(const std::string& absPath) const = 0;

  // The engine's stop flag (_bStop): no transfer starts, running ones are aborted.
  virtual bool stopRequested() const = 0;

  // The folder database of the task thread (_dbTask); its writes tell the folder's status
  // themselves (finishDownload, finishUpload and the others).
  virtual FolderDB& taskDb() = 0;

  // ---- the sync folder's status --------------------------------------------------------------
  virtual void addBytesReceived(int64_t bytes) = 0;
  virtual void addBytesSent(int64_t bytes) = 0;
  virtual void removeBytesSent(int64_t bytes) = 0;

  // ---- reports ------------------------------------------------------------------------------
  // An alert to the script side with the sync folder's id as its task id, through the sync
  // folder's status (where the engine's tests see it), not the process-wide notifier.
  virtual void alert(const std::string& text, const std::string& action) = 0;
  // Tells the server which files a run uploaded (at most 3 ids); never blocks.
  virtual void sendUploadsCompletedMessage(const std::vector<int64_t>& fileIds) = 0;

  // A file that a download moved aside (the conflict copy of a local edit) at absPath, in an
  // existing folder of the sync folder: the engine records it as a new local item (LOCAL_NEW),
  // as the local scan would, so that it goes up like any new file. Runs on the task thread
  // with taskDb().
  virtual void recordNewLocalFile(const std::string& absPath) = 0;
};

}  // namespace vorel
