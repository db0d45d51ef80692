// The counters of a sync folder's status that the layers below the engine move: the
// file-record writes (files and folders to transfer, deletions to send) and the transfers
// (bytes received and sent, transfers finished). The engine's SyncStatus adds the rest. The
// controller implements it; every call takes the sync-folder id first and may come from any
// engine thread, so an implementation serializes on its own lock (it drops calls for folders
// it has no status for).
#pragma once

#include <cstdint>
#include <string>

namespace vorel {

class FolderStatusSink {
 public:
  virtual ~FolderStatusSink() = default;

  // One more file to download, bytes more to receive.
  virtual void addDownload(int32_t syncId, int64_t bytes) = 0;
  // One file fewer to download.
  virtual void finishDownload(int32_t syncId, int64_t bytes) = 0;
  // One more file to upload, bytes more to send.
  virtual void addUpload(int32_t syncId, int64_t bytes) = 0;
  // One file fewer to upload.
  virtual void finishUpload(int32_t syncId, int64_t bytes) = 0;
  // One more / one fewer folder to create on the server.
  virtual void addFolderUpload(int32_t syncId) = 0;
  virtual void finishFolderUpload(int32_t syncId) = 0;
  // One more deletion to send to the server.
  virtual void addRemoteDeletion(int32_t syncId) = 0;
  // Bytes of a download that arrived; bytes of an upload that went out, and taken back when
  // the upload starts again from an earlier offset.
  virtual void addBytesReceived(int32_t syncId, int64_t bytes) = 0;
  virtual void addBytesSent(int32_t syncId, int64_t bytes) = 0;
  virtual void removeBytesSent(int32_t syncId, int64_t bytes) = 0;
};

// What a folder database reads from, and counts into, the engine of its sync folder
// (StorageHandler implements it). Called on whichever thread uses the FolderDB.
class FolderEngineView {
 public:
  virtual ~FolderEngineView() = default;

  // Server id of the sync folder's root (_root.fileId).
  virtual int64_t rootFileId() const = 0;
  // The engine's _uniqueId, written into every hidden marker file.
  virtual std::string uniqueId() const = 0;
  // One more item written to failed_files (_failedCount).
  virtual void countFailedFile() = 0;
};

}  // namespace vorel
