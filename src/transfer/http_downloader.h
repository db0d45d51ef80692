// HTTPDownloader: brings one remote file's current version into its sync folder. Step 1 asks
// the file server for the content URL; step 2 fetches the content into "<target>.v<version>
// .voreltemp" beside the target, resuming a temporary file an earlier attempt left, digests
// the whole file on the way and puts it in the target's place. The outcome is written to the
// folder database once, when the task is destroyed. Used like every Task, on the engine's
// task thread.
#pragma once

#include <cstdio>
#include <memory>
#include <string>

#include "db/file_record.h"
#include "transfer/conflict_copy.h"
#include "transfer/md5_pipe.h"
#include "transfer/task.h"
#include "util/file_handles.h"

namespace vorel {

// Outcomes of a download besides success, none and the server's codes.
inline constexpr int32_t kDownloadTargetBlocked = 1001;  // the old local file stays
inline constexpr int32_t kDownloadTempFailed = 29;       // the temporary file cannot be opened
inline constexpr int32_t kDownloadContentMismatch = -4;  // not the content the server named
// The refusals a download counts before it gives the item up (the next one does).
inline constexpr int32_t kDownloadRetries = 3;

class HTTPDownloader : public Task {
 public:
  HTTPDownloader(TransferEngine* engine, const FileRecord& record, CURLM* multi);
  ~HTTPDownloader() override;

  int64_t id() const override { return _record.id; }
  bool batchId(int64_t*) const override { return false; }
  int32_t kind() const override { return TASK_KIND_DOWNLOAD; }
  bool prepare(TransferManager* manager) override;
  bool finish(TransferManager* manager) override;

  // "<target>.v<version>.voreltemp".
  static std::string tempPathFor(const std::string& target, int32_t version);

 private:
  static size_t writeContent(char* data, size_t size, size_t count, void* user);
  static int transferInfo(void* user, curl_off_t dltotal, curl_off_t dlnow, curl_off_t ultotal,
                          curl_off_t ulnow);
  bool finishAsk();
  bool finishContent();
  // Gives the open temporary file its buffer, sized for the content.
  void bufferTemp();
  // Closes the temporary file; removes it when this attempt made it and left it empty.
  void closeTemp();
  // Removes the temporary file: its content can never become the server's.
  void discardTemp();
  // After the outcome is recorded: a save of the target since the content was put in place
  // (its event may have come while the row still waited for the download, and was dropped)
  // is recorded as the local new version it is.
  void recordEditSincePlaced();

  FileRecord _record;
  const std::string _filePath;
  FilePtr _file;
  Md5Pipe _md5;  // digested beside the writing
  double _lastCheckTime = 0;
  long long _lastReceived = -1;
  std::string _tempPath;

  long long _resumeOffset = 0;
  bool _createdTemp = false;
  bool _statusChecked = false;  // the write callback has judged the answer's status
  bool _discardBody = false;    // an error answer's body never reaches the temporary file
  std::string _expectedDigest;  // from the step 1 answer, when it names one
  long long _expectedSize = -1;
  std::unique_ptr<char[]> _buffer;  // the temporary file's stdio buffer
  FileStamp _placed;                // the content as it was put in place
};

}  // namespace vorel
