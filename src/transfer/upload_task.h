// UploadTask: sends one local file, new or a new version, to the file server. Step 1 is the
// pre-upload question (digest, name, size and place in the query), answered with the URL to
// post to and whether content is needed; step 2 is the multipart content post. A file larger
// than the block size goes up in blocks, each post one block from the offset the server
// names, until an answer carries the file's server id. The outcome is written to the folder
// database once, when the task is destroyed. Used like every Task, on the engine's task
// thread.
#pragma once

#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "db/file_record.h"
#include "transfer/curl_handles.h"
#include "transfer/md5_pipe.h"
#include "transfer/task.h"
#include "util/file_handles.h"

namespace vorel {

// Outcomes of an upload besides success, none and the server's codes.
inline constexpr int32_t kUploadFileGone = -2;     // the local file is missing or unreadable
inline constexpr int32_t kUploadWrongOffset = -3;  // a block answer named another offset
// The failures an upload counts before it gives the item up (the next one does).
inline constexpr int32_t kUploadRetries = 6;
// The pre-upload code that says the server holds the content already (no content part).
inline constexpr int32_t kPreUploadHeld = 19;

class UploadTask : public Task {
 public:
  UploadTask(TransferEngine* engine, const FileRecord& record, CURLM* multi);
  ~UploadTask() override;

  int64_t id() const override { return _record.id; }
  bool batchId(int64_t* out) const override {
    *out = _record.batchId;
    return true;
  }
  int32_t kind() const override { return TASK_KIND_UPLOAD; }
  int64_t fileId() const override { return _record.fileId; }
  bool prepare(TransferManager* manager) override;
  bool finish(TransferManager* manager) override;

 private:
  // What tells a changed file apart: its size and its modification time in nanoseconds.
  struct Stamp {
    bool valid = false;
    uint64_t size = 0;
    int64_t mtimeNs = 0;
    bool operator==(const Stamp&) const = default;
  };
  static Stamp stampOf(const std::string& path);

  static size_t readContent(char* buffer, size_t size, size_t count, void* user);
  static int seekContent(void* user, curl_off_t offset, int origin);
  static int transferInfo(void* user, curl_off_t dltotal, curl_off_t dlnow, curl_off_t ultotal,
                          curl_off_t ulnow);
  bool prepareAsk(CURL* c, TransferManager* manager);
  bool prepareContent(CURL* c);
  bool finishAsk();
  bool finishContent();
  // Whether the content that went up may differ from _digest (the file changed since it was
  // digested, or the bytes read were not the digested ones).
  bool contentChanged();
  void alertRefusal(int32_t code, const std::string& message, bool afterContent);
  // Whether the row's digest was recorded for the file as it is (same time and size): the
  // file then need not be read for it before the pre-upload.
  bool recordedDigestFits() const;
  // With a reused digest: whether the file's content still has it (read now); false sets
  // _correctedDigest.
  bool reusedDigestHolds();

  // Takes the row's present path and name, before anything is asked: the row may have been
  // renamed since the task was made.
  void followRow();

  FileRecord _record;
  std::string _filePath;
  FilePtr _file;
  double _lastCheckTime = 0;
  long long _lastUploaded = -1;
  char _digest[33] = {};
  std::optional<std::string> _uploadToken;
  const bool _hasServerId;
  bool _blockMode = false;
  int64_t _fileSize = -1;
  uint64_t _position = 0;
  uint64_t _blockSent = 0;
  int32_t _preUploadCode = -1;
  CurlMime _form;
  CurlSlist _headers;

  const uint64_t _blockSize;
  Stamp _digestedStamp;          // the file when it was digested
  uint64_t _requestStart = 0;    // _position when the current content post began
  Md5Pipe _sentMd5;              // the bytes read for the server, from offset 0 on
  bool _sentMd5Valid = true;     // false once a part was skipped or read again
  std::string _sentDigest;       // the digest of what went up, when all of it was read here
  bool _changed = false;         // set by finishContent: the content may not be _digest's
  bool _reusedDigest = false;    // _digest is the row's, not read from the file by this task
  std::string _correctedDigest;  // the content's real digest when the row's proved wrong
  bool _clearDigest = false;     // the row's digest is wrong and the right one unknown
};

}  // namespace vorel
