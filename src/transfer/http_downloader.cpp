/*
 * Fetches one file in two requests on the same easy handle: the first asks the file server for a
 * content URL, the second streams that content into a temporary file beside the target, resuming
 * what an earlier attempt left. prepare and finish serve both steps and branch on _step; finish
 * returns false only when the content is still to be fetched. Digest and size are compared with
 * the server's before the finished file takes the target's name. The steps leave their verdict in
 * _resultCode, and the destructor turns it into the row's state, so destroying the task is what
 * records the download.
 */
#include "transfer/http_downloader.h"

#include <strings.h>

#include <algorithm>
#include <cstring>

#include "db/local_db.h"
#include "transfer/conflict_copy.h"
#include "transfer/curl_options.h"
#include "transfer/json_answer.h"
#include "transfer/retry_table.h"
#include "transfer/transfer_engine.h"
#include "transfer/transfer_manager.h"
#include "util/app_config.h"
#include "util/log.h"
#include "util/paths.h"
#include "util/shell.h"

namespace vorel {
namespace {

// The temporary file's buffer: up to 1 MiB, less for a smaller content.
constexpr size_t kFileBuffer = 1 << 20;
constexpr size_t kSmallFileBuffer = 16 << 10;
constexpr long kReceiveBuffer = 100L * 1024;

bool exists(const std::string& path) {
  PathStat st;
  return statPath(path, &st) == 0;
}

// Null is allowed and gives false, so an answer without an md5 simply leaves the digest unchecked.
bool isHex32(const char* s) {
  if (s == nullptr || std::strlen(s) != 32) return false;
  for (const char* p = s; *p; ++p) {
    if (!((*p >= '0' && *p <= '9') || (*p >= 'a' && *p <= 'f') || (*p >= 'A' && *p <= 'F')))
      return false;
  }
  return true;
}

}  // namespace

// "/a/b.txt" at version 3 gives "/a/b.txt.v3.voreltemp". The version in the name keeps the partial
// content of one version from being resumed as another, and scheduleDownloads finds a finished
// file again by this same name.
std::string HTTPDownloader::tempPathFor(const std::string& target, int32_t version) {
  return target + ".v" + std::to_string(version) + ".voreltemp";
}

// _url starts as the question; finishAsk overwrites it with the content URL for the second step.
HTTPDownloader::HTTPDownloader(TransferEngine* engine, const FileRecord& record, CURLM* multi)
    : Task(engine, multi), _record(record), _filePath(engine->absPath(record.path)) {
  const AppConfig& config = appConfig();
  char buf[1024];
  std::snprintf(buf, sizeof buf, "%s://%s/zodozuzu/getOriginFileUrl.do?fileId=%lld&version=%d",
                config.useHttps ? "https" : "http", config.fileServerHost.c_str(),
                static_cast<long long>(_record.fileId), _record.currentVersion);
  _url = buf;
}

// kNoOutcome writes nothing, so the row keeps its state and a partial temporary file can be
// resumed.
HTTPDownloader::~HTTPDownloader() {
  logPrint("deconstruct HTTPDownloader::~HTTPDownloader:%p, %p\n", static_cast<void*>(handle()),
           static_cast<void*>(_mCurl));
  closeTemp();
  // libcurl's callbacks hold this object as their user pointer, so the handle goes while the
  // members still exist; the base destructor would run after they are gone.
  releaseHandle();
  logPrint("before finalize %s-------%d\n", _filePath.c_str(), _resultCode);
  FolderDB& db = _engine->taskDb();
  const int32_t s = _engine->syncId();
  RetryTable& retries = downloadRetries();
  bool recorded = true;  // a write that fails leaves the row pending: the next round repeats it
  switch (_resultCode) {
    case kNoOutcome:
      break;
    case kSucceeded:
      recorded = db.markDownloaded(s, _record.fileId, _filePath, _record.currentVersionSize,
                                   _record.digest, true);
      retries.forget(_record.id);
      // Only after a successful write: the check needs the row to be SYNCED already.
      if (recorded) recordEditSincePlaced();
      break;
    case kDownloadTargetBlocked:
      // The false marks content that is complete but still under its temporary name, where that
      // file stays for a later replacement.
      recorded = db.markDownloaded(s, _record.fileId, _filePath, _record.currentVersionSize,
                                   _record.digest, false);
      retries.forget(_record.id);
      break;
    case kDownloadTempFailed:
      recorded = db.setLStatusById(s, _record.id, TEMP_FILE_FAILED);
      break;
    // This number comes from the server: finishAsk copies the code of a refusal into _resultCode
    // unchanged.
    case 101:
      recorded = db.setLStatusById(s, _record.id, REMOTE_MISSING);
      retries.forget(_record.id);
      break;
    default:
      // Other server codes and a content mismatch end here. Until the retry table reports the
      // limit reached, nothing is written and the row stays due for download.
      if (retries.failedAgain(_record.id, kDownloadRetries)) {
        recorded = db.setLStatusById(s, _record.id, DOWNLOAD_FAILED) &&
                   db.addFailedFile(_record, _filePath, _resultCode, FAILED_DOWNLOAD);
      }
      break;
  }
  if (!recorded) {
    logPrint("the outcome %d of %s could not be recorded, it is taken up again later\n",
             _resultCode, _filePath.c_str());
  }
  logPrint("end finalize...\n");
}

// Catches a save that reached the target between the rename and markDownloaded, which recorded the
// downloaded digest. The cheap stamp is compared first and the file is read only when it differs;
// a new time over the same content is no edit.
void HTTPDownloader::recordEditSincePlaced() {
  if (!_placed.valid) return;
  const FileStamp now = stampOf(_filePath);
  // Gone again (its removal is an event of its own), or as it was put in place.
  if (!now.valid || now == _placed) return;
  const std::string digest = fileDigest(_filePath);
  if (digest.empty() || digest == _record.digest) return;
  FolderDB& db = _engine->taskDb();
  FileRecord row;
  // The row is read again because it may have changed since this task copied it; in any state but
  // SYNCED it is left alone.
  if (!db.getFileById(_record.id, &row) || row.l_status != SYNCED) return;
  if (!(row.actions & ACT_NEW_VERSION)) {
    logPrint("new version not permitted...:%d\n", row.actions);
    return;
  }
  logPrint("%s was written after the download put it in place, it goes up as a new version\n",
           _filePath.c_str());
  (void)db.markLocalNewVersion(_engine->syncId(), row.id, now.mtime, static_cast<int64_t>(now.size),
                               digest.c_str());
}

// The buffer follows the recorded size within 16 KiB and 1 MiB: 5,000 bytes get 16,384, 300,000
// get 300,000, and 5 MiB get 1 MiB. A negative size counts as 0, as the unsigned cast would make
// it huge.
void HTTPDownloader::bufferTemp() {
  const auto size = static_cast<uint64_t>(std::max<int64_t>(_record.currentVersionSize, 0));
  const size_t bytes =
      size < kFileBuffer ? std::max(kSmallFileBuffer, static_cast<size_t>(size)) : kFileBuffer;
  _buffer.reset(new char[bytes]);
  std::setvbuf(_file.get(), _buffer.get(), _IOFBF, bytes);
}

// Does nothing once the stream is closed, so each exit may call it and the destructor again. A
// partial file is kept for resuming; an empty one is removed if this attempt started it.
void HTTPDownloader::closeTemp() {
  if (!_file) return;
  // The stream goes first: closing it flushes through _buffer, which must still exist.
  _file.reset();
  _buffer.reset();
  if (_createdTemp && exists(_tempPath) && fileSize(_tempPath) == 0) {
    (void)removeFileUtf8(_tempPath);
  }
}

// Unlike closeTemp, this drops partial content too. The stream is closed before the removal
// because Windows may refuse to delete an open file.
void HTTPDownloader::discardTemp() {
  _file.reset();
  _buffer.reset();
  if (exists(_tempPath)) (void)removeFileUtf8(_tempPath);
}

bool HTTPDownloader::prepare(TransferManager*) {
  if (_engine->stopRequested()) return false;
  // The content follows its question on the same handle: for small files, making and setting
  // up a second handle per file is a good part of the engine's own work.
  CURL* c = _step == kStepAsk ? newHandle(9) : reuseHandle(9);
  logPrint("%s\n%s\n", _cookieFile.c_str(), maskSecrets(_url).c_str());
  curl_easy_setopt(c, CURLOPT_URL, _url.c_str());
  if (_step == kStepAsk) {
    collectResponse();
    curl_easy_setopt(c, CURLOPT_TIMEOUT, answerSeconds());
    attach();
    return true;
  }

  _tempPath = tempPathFor(_filePath, _record.currentVersion);
  logPrint("begin downloading a remote file:%s\n", _tempPath.c_str());
  // Append mode creates a missing file, keeps the bytes already there and puts each write at the
  // end, as resuming needs.
  _file.reset(openFileUtf8(_tempPath, "ab+"));
  if (!_file) {
    _resultCode = kDownloadTempFailed;
    return false;
  }
  // What an earlier attempt left is the size of the file just opened: no look-up of its name
  // before (for a small file each look-up in a large folder is a good part of the work). An
  // empty file left behind counts as none, and is removed when nothing comes into it.
  const int64_t held = streamSize(_file.get());
  _resumeOffset = held > 0 ? held : 0;
  _createdTemp = _resumeOffset == 0;
  bufferTemp();
  // The digest covers the whole file, the part an earlier attempt wrote included.
  _md5.reset();
  // With 700 bytes held, the digest takes in those 700 first and the request then asks for the
  // content from byte 700 on.
  if (_resumeOffset > 0 && !_md5.updateFromFile(_tempPath, _resumeOffset)) {
    logPrint("the temporary file cannot be read, it starts again: %s\n", _tempPath.c_str());
    discardTemp();
    _file.reset(openFileUtf8(_tempPath, "ab+"));
    if (!_file) {
      _resultCode = kDownloadTempFailed;
      return false;
    }
    bufferTemp();
    _createdTemp = true;
    _resumeOffset = 0;
    // The failed reading may have fed part of the old file into the digest.
    _md5.reset();
  }
  _engine->addBytesReceived(_resumeOffset);
  _statusChecked = false;
  _discardBody = false;

  curl_easy_setopt(c, CURLOPT_TIMEOUT, 0L);  // the question's time limit is not the content's
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  if (appConfig().simpleTransfer) {
    curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "deflate");
  } else {
    // The body arrives as the server sent it, without libcurl undoing a content encoding.
    curl_easy_setopt(c, CURLOPT_HTTP_CONTENT_DECODING, 0L);
  }
  curl_easy_setopt(c, CURLOPT_BUFFERSIZE, kReceiveBuffer);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, writeContent);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, static_cast<void*>(this));
  logPrint("resumeBytes:%lld, %lld", _resumeOffset, _resumeOffset);
  curl_easy_setopt(c, CURLOPT_RESUME_FROM_LARGE, static_cast<curl_off_t>(_resumeOffset));
  // libcurl calls the progress function only with this at 0. With no time limit on the content,
  // the stall check there is what ends a hung transfer.
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, transferInfo);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, static_cast<void*>(this));
  attach();
  return true;
}

// The status is looked at once, on the first piece of the body. Returning anything but n makes
// libcurl fail the transfer, so a discarded body still reports n and finishContent gets to judge
// the status.
size_t HTTPDownloader::writeContent(char* data, size_t size, size_t count, void* user) {
  auto* self = static_cast<HTTPDownloader*>(user);
  const size_t n = size * count;
  if (!self->_statusChecked) {
    self->_statusChecked = true;
    long status = 0;
    curl_easy_getinfo(self->handle(), CURLINFO_RESPONSE_CODE, &status);
    // With 700 bytes held and a full answer of 1,000, the file is cut to 0 and the digest
    // restarted; otherwise the file would end up with 1,700 bytes.
    if (status == 200 && self->_resumeOffset > 0) {
      // The whole content despite the range: it replaces what the file held.
      if (truncateStream(self->_file.get()) != 0) return 0;
      self->_md5.reset();
      self->_resumeOffset = 0;
    } else if (status != 200 && status != 206) {
      self->_discardBody = true;  // an error page is not content
    }
  }
  if (self->_discardBody) return n;
  const size_t written = std::fwrite(data, 1, n, self->_file.get());
  // Only the bytes the stream accepted are digested, which keeps the digest in step with the file.
  self->_md5.update(data, written);
  self->_engine->addBytesReceived(static_cast<int64_t>(written));
  return written;  // a short write fails the transfer
}

// A nonzero return makes libcurl stop with CURLE_ABORTED_BY_CALLBACK, which finishContent does not
// log.
int HTTPDownloader::transferInfo(void* user, curl_off_t dltotal, curl_off_t dlnow,
                                 curl_off_t ultotal, curl_off_t ulnow) {
  auto* self = static_cast<HTTPDownloader*>(user);
  if (self->stalled(ulnow, dlnow)) return 1;
  double total = 0;
  curl_easy_getinfo(self->handle(), CURLINFO_TOTAL_TIME, &total);
  // Progress is printed only after kStallSeconds more of transfer time, and only if bytes have
  // arrived since.
  if (total - self->_lastCheckTime >= kStallSeconds && dlnow != self->_lastReceived) {
    self->_lastCheckTime = total;
    self->_lastReceived = dlnow;
    std::fprintf(stderr, "TOTAL TIME: %f \r\n", total);
    std::fprintf(stderr, "UP: %lld of %lld  DOWN: %lld of %lld\r\n", static_cast<long long>(ulnow),
                 static_cast<long long>(ultotal), static_cast<long long>(dlnow),
                 static_cast<long long>(dltotal));
  }
  return 0;
}

bool HTTPDownloader::finish(TransferManager*) {
  return _step == kStepAsk ? finishAsk() : finishContent();
}

bool HTTPDownloader::finishAsk() {
  static constexpr AnswerTexts kTexts{"getOriginFileUrl failed: curlCode=%d----------%s\n",
                                      "getOriginFileUrl failed: httpCode=%ld----------%s\n",
                                      "json_loads failed: curlCode=%s\n", true};
  const std::optional<JsonAnswer> judged = answerToJudge(kTexts, _filePath);
  if (!judged) return true;
  const JsonAnswer& answer = *judged;
  if (!answer.success()) {
    int64_t code = kNoOutcome;
    if (!answer.integer("code", &code)) {
      logPrint("download refused without a code: %s\n", maskSecrets(_response).c_str());
      return true;
    }
    // The destructor's switch sees this code directly.
    _resultCode = static_cast<int32_t>(code);
    logPrint("download failed, error code:%d\n", _resultCode);
    // The two alerts tell the user that they may not download this file (4), or that the daily
    // download traffic is limited and syncing has stopped (141).
    if (_resultCode == 4) {
      _engine->alert(_filePath + ": 对不起，您没有下载该文件的权限。", "");
    } else if (_resultCode == 141) {
      _engine->alert(
          "您的日下载流量受到限制，客户端已经停止同步。如要咨询具体的流量策略，请联系Vorel客服人员"
          "。",
          "stop");
    }
    return true;
  }
  const char* url = answer.string("url");
  if (url == nullptr) {
    logPrint("getOriginFileUrl answer without a usable url----------%s\n", _filePath.c_str());
    return true;
  }
  // Content comes over http or https only; anything else could read or reach what it must not.
  if (strncasecmp(url, "http://", 7) != 0 && strncasecmp(url, "https://", 8) != 0) {
    logPrint("the content URL is refused, not http or https----------%s\n", _filePath.c_str());
    return true;
  }
  const char* md5 = answer.string("md5");
  if (isHex32(md5)) {
    _expectedDigest = md5;
    // finishContent compares the digests as text, so upper-case digits from the server would count
    // as a mismatch.
    for (char& ch : _expectedDigest)
      ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  }
  int64_t size = -1;
  // A missing or negative size leaves _expectedSize alone, and below 0 it is not checked.
  if (answer.integer("size", &size) && size >= 0) _expectedSize = size;
  _url = url;
  // The next prepare now takes the content branch, on the same handle.
  setStep(kStepContent);
  _response.clear();
  return false;
}

bool HTTPDownloader::finishContent() {
  if (_curlCode != CURLE_OK) {
    if (_curlCode != CURLE_ABORTED_BY_CALLBACK) {
      logPrint("download failed, curlCode:%d", _curlCode);
    }
    if (_curlCode == CURLE_RANGE_ERROR) {
      // The server cannot resume: the next attempt starts from the beginning.
      discardTemp();
    }
    closeTemp();
    return true;
  }
  _httpCode = static_cast<int32_t>(responseCode());
  // 416 is accepted because a temporary file that is already complete asks for a range past the
  // end: 1,000 of 1,000 bytes held asks from byte 1,000. Its digest was taken in prepare, and the
  // checks below decide.
  if (_httpCode != 200 && _httpCode != 206 && _httpCode != 416) {
    logPrint("getOriginFileUrl failed: httpCode=%ld----------%s\n", static_cast<long>(_httpCode),
             _filePath.c_str());
    closeTemp();
    return true;
  }
  long long got = -1;
  if (_file) {
    // The last part of the content may still be in the buffer, so a full disk can show up only
    // here; the size is read after this.
    if (std::fflush(_file.get()) != 0) {
      logPrint("the temporary file cannot be written: %s\n", _tempPath.c_str());
      closeTemp();
      return true;
    }
    const std::string digest = _md5.hex();
    // From here on _record.digest is that of the downloaded content, which the comparison, the
    // placement and the destructor use.
    _record.setDigest(digest.c_str());
    got = streamSize(_file.get());
    // Closed before the placement, since Windows may refuse to rename an open file.
    _file.reset();
    _buffer.reset();
  }
  if (got < 0) got = static_cast<long long>(fileSize(_tempPath));
  if ((!_expectedDigest.empty() && _expectedDigest != _record.digest) ||
      (_expectedSize >= 0 && _expectedSize != got)) {
    // Resuming it again would never give the server's content.
    logPrint("the downloaded content is not the server's (%s, %lld bytes), it is dropped: %s\n",
             _record.digest, got, _filePath.c_str());
    discardTemp();
    _resultCode = kDownloadContentMismatch;
    return true;
  }
  // The row is read at the moment the old file is examined, as it may have changed during a long
  // download.
  const PlaceResult r = placeDownloadedFile(
      _tempPath, _filePath,
      [this] {
        FileRecord row;
        if (!_engine->taskDb().getFileById(_record.id, &row)) row = _record;
        return row;
      },
      _record.digest);
  // Done whatever the placement was: the copy is a new file the database does not know yet.
  if (!r.conflictCopy.empty()) _engine->recordNewLocalFile(r.conflictCopy);
  switch (r.placement) {
    case Placement::kPlaced:
      break;
    case Placement::kWaiting:
      return true;  // no outcome: the complete temporary file waits for the next round
    case Placement::kTargetBlocked:
      _resultCode = kDownloadTargetBlocked;
      return true;
    case Placement::kRenameFailed:
      // The alert says that renaming the temporary file failed and the program will exit. No
      // outcome is set, so the row stays as it was.
      _engine->alert(_filePath + "下载完成后，临时文件更名失败，这是一个未知错误，程序将退出。",
                     "exit");
      return true;
  }
  // Kept for the destructor, which compares the target with this stamp once the row is written.
  _placed = r.placed;
  _resultCode = kSucceeded;
  return true;
}

}  // namespace vorel
