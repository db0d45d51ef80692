/*
 * Uploads one local file in two kinds of request, with the shared task code running the transfer
 * between prepare and finish. prepare sets up the request for the current step, and finish judges
 * its answer: true ends the task, false asks for another prepare on the same task, either for the
 * content after the question or for the next block. _position, _blockSent and the running MD5
 * carry the progress from post to post, while _digestedStamp and _digest tie what is sent to the
 * file as it was first read. finish mostly just sets _resultCode; the destructor turns it into the
 * row's state, the retry count and the engine's byte count.
 */
#include "transfer/upload_task.h"

#include <strings.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>

#include "db/local_db.h"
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

constexpr int64_t kGiB = int64_t{1} << 30;
constexpr long kSendBuffer = 100L * 1024;

// Any failure of statPath counts as absent, so prepare ends with kUploadFileGone also for a path
// that is there but cannot be examined.
bool exists(const std::string& path) {
  PathStat st;
  return statPath(path, &st) == 0;
}

bool httpUrl(const char* url) {
  return strncasecmp(url, "http://", 7) == 0 || strncasecmp(url, "https://", 8) == 0;
}

// A decimal server id, the whole text; false for anything else.
bool parseId(const char* text, int64_t* out) {
  // Without this check an empty text would pass as id 0: strtoll would leave end at the terminator
  // and return 0 without an error.
  if (text == nullptr || *text == '\0') return false;
  // strtoll sets errno on overflow but does not clear it, so an older error would make a good
  // number look bad.
  errno = 0;
  char* end = nullptr;
  const long long value = std::strtoll(text, &end, 10);
  // For "12a" end stops at the "a" and the text is refused; a number beyond 64 bits is refused
  // through errno.
  if (errno != 0 || *end != '\0' || value < 0) return false;
  *out = value;
  return true;
}

// Capital letters do not pass, nor do 31 or 33 characters. A recorded digest refused here costs
// only a fresh read of the file.
bool isHex32(const char* s) {
  size_t n = 0;
  for (; s[n] != '\0'; ++n) {
    const char c = s[n];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return n == 32;
}

// libcurl copies both the name and the value, so callers may pass temporaries such as the result
// of std::to_string.
void addField(curl_mime* form, const char* name, const std::string& value) {
  curl_mimepart* part = curl_mime_addpart(form);
  curl_mime_name(part, name);
  curl_mime_data(part, value.data(), value.size());
}

}  // namespace

// _hasServerId and _blockSize are fixed here for the task's life. finishContent later stores the
// new server id in _record, yet the destructor must still know whether this was a new file or a
// new version, and a changed setting must not alter the block length between two posts.
UploadTask::UploadTask(TransferEngine* engine, const FileRecord& record, CURLM* multi)
    : Task(engine, multi),
      _record(record),
      _filePath(engine->absPath(record.path)),
      _hasServerId(record.fileId != kNoId),
      _blockSize(appConfig().uploadBlockSize) {}

UploadTask::~UploadTask() {
  _file.reset();
  _uploadToken.reset();
  logPrint("_resultCode:%d\n", _resultCode);
  FolderDB& db = _engine->taskDb();
  const int32_t s = _engine->syncId();
  RetryTable& retries = uploadRetries();
  bool recorded = true;  // a write that fails leaves the row pending: the next round repeats it
  switch (_resultCode) {
    case kNoOutcome:
      // The status is written back as it was, so the row stays due for upload and only its digest
      // is replaced. Without a corrected digest nothing is written at all.
      if (!_correctedDigest.empty()) {
        FileRecord corrected = _record;
        corrected.setDigest(_correctedDigest.c_str());
        recorded = db.setLStatusAndDigest(s, corrected, _record.l_status);
      }
      break;
    case kSucceeded:
      recorded = _hasServerId ? db.markNewVersionUploaded(s, _record) : db.markUploaded(s, _record);
      retries.forget(_record.id);
      // If the first write failed the row is still pending and goes up again anyway, so the second
      // write is needed only after a recorded success.
      if (recorded && _changed) {
        // The server holds what was read, which may not be the file as it is now: the file
        // goes up again, with the digest known for the content that was sent.
        FileRecord again = _record;
        // finishContent sets _sentDigest and _clearDigest in separate branches, so at most one
        // applies. With neither, the row keeps the digest that was named in the pre-upload.
        if (!_sentDigest.empty()) again.setDigest(_sentDigest.c_str());
        if (_clearDigest) again.setDigest("");
        // This must follow the uploaded mark above: in the other order that mark would replace
        // LOCAL_MODIFIED and the newer content would stay behind.
        recorded = db.setLStatusAndDigest(s, again, LOCAL_MODIFIED);
      }
      break;
    // Lack of permission, as alertRefusal words it, is final at the first answer: the row takes a
    // denied status instead of going through the retry count.
    case 5:
      recorded =
          db.setLStatusAndDigest(s, _record, _hasServerId ? NEW_VERSION_DENIED : UPLOAD_DENIED);
      retries.forget(_record.id);
      break;
    case 117:
      // The failed-file entry is added only once the status is stored, so a row that is still
      // pending is not listed as failed.
      recorded = db.setLStatusAndDigest(s, _record, UPLOAD_INCOMPLETE) &&
                 db.addFailedFile(_record, _filePath, 117, FAILED_UPLOAD);
      retries.forget(_record.id);
      break;
    default:
      // Until the count is used up nothing is written and the row stays due. With kUploadRetries
      // at 6, the seventh failure is the one that gives the item up.
      if (retries.failedAgain(_record.id, kUploadRetries)) {
        // A file still missing or unreadable at that point loses its row; any other code keeps the
        // row, marked as failed.
        if (_resultCode == kUploadFileGone) {
          recorded = db.removeItem(s, _record);
        } else {
          recorded = db.setLStatusAndDigest(s, _record, UPLOAD_FAILED) &&
                     db.addFailedFile(_record, _filePath, _resultCode, FAILED_UPLOAD);
        }
      }
      break;
  }
  if (!recorded) {
    logPrint("the outcome %d of %s could not be recorded, it is taken up again later\n",
             _resultCode, _filePath.c_str());
  }
  if (_resultCode != kSucceeded) {
    // readContent counts bytes as it reads them, so a failed upload takes them back. In block mode
    // only the latest block is withdrawn: with blocks of 10 and _position at 25, 5 are taken back
    // and the 20 the server accepted stay counted.
    const uint64_t n = _blockMode ? _blockSent : _position;
    if (n != 0) _engine->removeBytesSent(static_cast<int64_t>(n));
  } else if (_preUploadCode == kPreUploadHeld) {
    _engine->addBytesSent(_fileSize);  // no content was read: the whole file counts as sent
  }
  _form.reset();
  _headers.reset();
}

UploadTask::Stamp UploadTask::stampOf(const std::string& path) {
  // Through the platform's own call: the time to the nanosecond where the system keeps it
  // (std::filesystem's on Windows keeps whole seconds, so a rewrite within the same second
  // went unseen), the path as UTF-8 in its long form.
  Stamp stamp;
  ItemStat st;
  // A missing item, or one that is not a file, gives the default stamp with valid false. Two such
  // stamps compare equal, so a caller that needs a real file must test valid as well.
  if (itemStat(path, &st, true) != 0 || st.kind != EntryKind::kFile) return stamp;
  stamp.size = st.size;
  stamp.mtimeNs = st.mtimeNs;
  stamp.valid = true;
  return stamp;
}

bool UploadTask::prepare(TransferManager* manager) {
  if (_engine->stopRequested()) return false;
  // Only before the question: name, digest and URL belong together once the server has answered,
  // so later posts keep the name that was asked about.
  if (_step == kStepAsk) followRow();
  if (!exists(_filePath)) {
    logPrint("%s does not even exist, stop the uploading process now...", _filePath.c_str());
    _resultCode = kUploadFileGone;
    return false;
  }
  CURL* c = newHandle(-1);
  logPrint("%s\n%s\n", _cookieFile.c_str(), maskSecrets(_url).c_str());
  const bool ok = _step == kStepAsk ? prepareAsk(c, manager) : prepareContent(c);
  if (!ok) return false;
  logPrint("begin file-%lld==================step:%d, time:%lld, mcurl: %p, %p\n",
           static_cast<long long>(_record.id), _step, static_cast<long long>(std::time(nullptr)),
           static_cast<void*>(_mCurl), static_cast<void*>(c));
  // Comes last, when every option is set; a preparation that failed has already returned without
  // attaching its handle.
  attach();
  return true;
}

void UploadTask::followRow() {
  // Queued in one round, a task may start after the next round's changes: a new file the
  // server's item took the name of went aside under another name. Sent under the old path,
  // the upload read the server's item there and sent it up as this row's new file.
  FileRecord now;
  // If the row cannot be read, the task keeps the path it was made with and the existence check in
  // prepare decides.
  if (!_engine->taskDb().getFileById(_record.id, &now) || now.path == _record.path) return;
  logPrint("%s is %s now, it goes up from there\n", _record.path.c_str(), now.path.c_str());
  _record.path = now.path;
  _record.fileName = now.fileName;
  _filePath = _engine->absPath(now.path);
}

// Chooses the kind of upload, settles the digest and builds the question's URL. The returns for a
// file that changed meanwhile set no _resultCode, so they do not count as a failed try.
bool UploadTask::prepareAsk(CURL* c, TransferManager* manager) {
  const AppConfig& config = appConfig();
  _fileSize = static_cast<int64_t>(fileSize(_filePath));
  // A file of exactly the block size still goes up in one post; one byte more switches to blocks,
  // which get their token from the server's answer instead of from the batch.
  if (static_cast<uint64_t>(_fileSize) > _blockSize) {
    _blockMode = true;
  } else if (manager != nullptr) {
    std::string token;
    if (manager->findToken(_record.batchId, &token)) _uploadToken = token;
  }
  // An instant upload names its folder through the batch token, the others by folderId.
  const bool instant = !_blockMode && !_hasServerId && _uploadToken.has_value();
  // Size decides first: a large file asks for a block upload even when it is a new version. A
  // small new file with a batch token asks the instant question, and the rest ask the ordinary
  // one.
  const char* path = _blockMode ? "/file/preBlockUpload.do?"
                     : instant  ? "/file/isFileCanSecUpload.do?"
                                : "/file/filePreUpload.do?";
  // The name goes into a query string, where "a&b.txt" unescaped would end the parameter at the
  // "a".
  CurlText escapedName(
      curl_easy_escape(c, _record.fileName.data(), static_cast<int>(_record.fileName.size())));
  if (!escapedName) return false;

  // Taken before the digest is read and compared again after it, so that a write during the
  // reading shows up as a different stamp.
  _digestedStamp = stampOf(_filePath);
  // An instant question is asked with a digest read from the file now, even where the recorded one
  // would fit.
  _reusedDigest = !instant && recordedDigestFits();
  const std::string digest = _reusedDigest ? std::string(_record.digest) : fileDigest(_filePath);
  if (_reusedDigest) logPrint("the digest recorded for %s is used\n", _filePath.c_str());
  if (digest.empty()) {
    logPrint("the file cannot be read for its digest: %s\n", _filePath.c_str());
    _resultCode = kUploadFileGone;
    return false;
  }
  // valid is tested too because two failed stamps are equal to each other.
  if (!(stampOf(_filePath) == _digestedStamp) || !_digestedStamp.valid) {
    logPrint("the file changed while it was digested, it goes up later: %s\n", _filePath.c_str());
    return false;
  }
  // _fileSize was read before the first stamp. A file that grew from 100 to 120 bytes in between
  // would have matching stamps but be announced with 100.
  if (static_cast<int64_t>(_digestedStamp.size) != _fileSize) {
    logPrint("the file changed before it was digested, it goes up later: %s\n", _filePath.c_str());
    return false;
  }
  std::snprintf(_digest, sizeof _digest, "%s", digest.c_str());
  // The destructor writes from _record, so the row ends up with the digest the server was asked
  // about.
  _record.setDigest(_digest);
  logPrint("DIGEST:%s\n", _digest);

  std::string url = std::string(config.useHttps ? "https://" : "http://") + config.fileServerHost +
                    path + "fileHash=" + _digest + "&fileName=" + escapedName.get() +
                    "&fileSize=" + std::to_string(static_cast<uint64_t>(_fileSize));
  if (instant) {
    url += "&uploadToken=" + *_uploadToken;
  } else {
    if (_hasServerId) url += "&fileId=" + std::to_string(_record.fileId);
    url += "&folderId=" + std::to_string(_record.parentId);
  }
  _url = url;
  curl_easy_setopt(c, CURLOPT_URL, _url.c_str());
  collectResponse();
  enableMaskedVerbose(c);
  // One answer's time for every whole GiB: the server digests what it holds of the file.
  const long timeout =
      _fileSize <= kGiB ? answerSeconds() : static_cast<long>(_fileSize / kGiB) * answerSeconds();
  // The division drops the remainder: 2.5 GiB gets two answers' time, and 1.9 GiB gets one, just
  // like a small file.
  curl_easy_setopt(c, CURLOPT_TIMEOUT, timeout);
  return true;
}

// Runs once for each content post. finishContent closes the file after every answer, so each block
// opens it anew and seeks to its own offset.
bool UploadTask::prepareContent(CURL* c) {
  _file.reset(openRegularFileUtf8(_filePath));
  if (!_file) {
    logPrint("cant open file:%s, exit now...\n", _filePath.c_str());
    _resultCode = kUploadFileGone;
    return false;
  }
  const uint64_t left = static_cast<uint64_t>(_fileSize) - _position;
  // The last block is whatever remains: 10 MiB in blocks of 4 MiB goes up as 4, 4 and 2. finishAsk
  // keeps _position within the file size, otherwise the subtraction above would wrap around.
  const uint64_t partLength = _blockSize < left ? _blockSize : left;
  if (_position != 0) {
    if (fseeko(_file.get(), static_cast<off_t>(_position), SEEK_SET) != 0) {
      _resultCode = kUploadFileGone;
      return false;
    }
    // A count left over from the previous block would make readContent cut this one to nothing.
    _blockSent = 0;
  }
  // seekContent returns to this offset when libcurl has to send the part again.
  _requestStart = _position;
  _headers.reset();
  // A header without a value removes libcurl's own "Expect: 100-continue", which could hold the
  // body back while waiting for an interim answer.
  if (!_headers.append("Expect:")) return false;
  logPrint("upload param: filePath:%s--fileId:%lld\n", _filePath.c_str(),
           static_cast<long long>(_record.fileId));
  logPrint("fileHash:%s\n", _digest);

  _form.reset(curl_mime_init(c));
  if (!_form) return false;
  curl_mime* form = _form.get();
  // Only code 0 asks for content. With another code, such as kPreUploadHeld, the post carries just
  // the fields.
  if (_preUploadCode == 0) {
    curl_mimepart* part = curl_mime_addpart(form);
    curl_mime_name(part, "file");
    curl_mime_filename(part, _record.fileName.c_str());
    curl_mime_type(part, "application/octet-stream");
    // The length is announced up front, so the callbacks must deliver exactly partLength bytes. No
    // free function is given because the task itself owns the file.
    curl_mime_data_cb(part, static_cast<curl_off_t>(partLength), readContent, seekContent, nullptr,
                      static_cast<void*>(this));
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, transferInfo);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, static_cast<void*>(this));
    // libcurl calls the progress function only when NOPROGRESS is off.
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_UPLOAD_BUFFERSIZE, kSendBuffer);
  } else {
    // Without content transferInfo is not installed to notice a stall, so the post gets a fixed
    // time limit instead.
    curl_easy_setopt(c, CURLOPT_TIMEOUT, answerSeconds());
  }
  if (_blockMode) {
    if (_hasServerId) addField(form, "fileId", std::to_string(_record.fileId));
    // finishAsk takes a block token only along with code 0, so the token may be unset when no
    // content is wanted.
    addField(form, "uploadToken", _uploadToken.value_or(""));
    addField(form, "start", std::to_string(_position));
  } else if (_hasServerId) {
    addField(form, "fileId", std::to_string(_record.fileId));
  } else if (_uploadToken) {
    addField(form, "uploadToken", *_uploadToken);
  }
  addField(form, "fileName", _record.fileName);
  addField(form, "fileHash", _digest);
  addField(form, "folderId", std::to_string(_record.parentId));
  addField(form, "sid", appConfig().sessionId);

  curl_easy_setopt(c, CURLOPT_URL, _url.c_str());
  // libcurl keeps pointers to the list and the form rather than copies, which is why both are
  // members that live until the transfer is over.
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, _headers.get());
  curl_easy_setopt(c, CURLOPT_MIMEPOST, form);
  enableMaskedVerbose(c);
  // Keeps libcurl from using signals for its timeouts, which do not go well with threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  collectResponse();
  return true;
}

size_t UploadTask::readContent(char* buffer, size_t size, size_t count, void* user) {
  auto* self = static_cast<UploadTask*>(user);
  size_t asked = size * count;
  // The file goes on after the block, so the read is cut at the block's end: with blocks of 1000
  // and 900 already sent, a request for 256 reads 100.
  if (self->_blockMode && self->_blockSent + asked > self->_blockSize) {
    asked = static_cast<size_t>(self->_blockSize - self->_blockSent);
  }
  const size_t got = std::fread(buffer, 1, asked, self->_file.get());
  std::fprintf(stderr, "*** We read %lld bytes from file--%zu--%zu--%zu\n",
               static_cast<long long>(got), size, count, asked);
  // Counted when read, not when the server confirms; seekContent and the destructor take back what
  // did not count.
  self->_engine->addBytesSent(static_cast<int64_t>(got));
  self->_position += got;
  if (self->_blockMode) self->_blockSent += got;
  if (self->_sentMd5Valid) self->_sentMd5.update(buffer, got);
  // The file became shorter than announced: the post cannot be completed.
  if (got == 0 && asked > 0) return CURL_READFUNC_ABORT;
  return got;
}

int UploadTask::seekContent(void* user, curl_off_t offset, int origin) {
  auto* self = static_cast<UploadTask*>(user);
  // Offset 0 is the start of the part, which is _requestStart in the file. Other targets are
  // declined, since the counters and the digest can only be put back to that point.
  if (origin != SEEK_SET || offset != 0) return CURL_SEEKFUNC_CANTSEEK;
  // libcurl sends the part again from its start (a retried request).
  const uint64_t again = self->_position - self->_requestStart;
  // If the post began at 4096 and _position is 6000, 1904 bytes are taken back, as they will be
  // read and counted again.
  if (again != 0) self->_engine->removeBytesSent(static_cast<int64_t>(again));
  self->_position = self->_requestStart;
  self->_blockSent = 0;
  if (self->_requestStart == 0) {
    // From offset 0 the digest can simply start over. In a later block it already includes the
    // earlier ones and cannot be wound back, so it is given up.
    self->_sentMd5.reset();
  } else {
    self->_sentMd5Valid = false;
  }
  if (fseeko(self->_file.get(), static_cast<off_t>(self->_requestStart), SEEK_SET) != 0) {
    return CURL_SEEKFUNC_FAIL;
  }
  return CURL_SEEKFUNC_OK;
}

int UploadTask::transferInfo(void* user, curl_off_t dltotal, curl_off_t dlnow, curl_off_t ultotal,
                             curl_off_t ulnow) {
  auto* self = static_cast<UploadTask*>(user);
  // A nonzero return makes libcurl abort the transfer.
  if (self->stalled(ulnow, dlnow)) return 1;
  double total = 0;
  curl_easy_getinfo(self->handle(), CURLINFO_TOTAL_TIME, &total);
  // Limits the log to one entry per kStallSeconds, and only when the uploaded count has moved.
  // _lastUploaded starts at -1 so that a first count of 0 is reported too.
  if (total - self->_lastCheckTime >= kStallSeconds && ulnow != self->_lastUploaded) {
    self->_lastCheckTime = total;
    self->_lastUploaded = ulnow;
    std::fprintf(stderr, "TOTAL TIME: %f \r\n", total);
    std::fprintf(stderr, "UP: %lld of %lld  DOWN: %lld of %lld\r\n", static_cast<long long>(ulnow),
                 static_cast<long long>(ultotal), static_cast<long long>(dlnow),
                 static_cast<long long>(dltotal));
  }
  return 0;
}

bool UploadTask::finish(TransferManager*) {
  logPrint("end file-%lld==================step:%d, time:%lld, mcurl: %p, %p\n",
           static_cast<long long>(_record.id), _step, static_cast<long long>(std::time(nullptr)),
           static_cast<void*>(_mCurl), static_cast<void*>(handle()));
  return _step == kStepAsk ? finishAsk() : finishContent();
}

// The fixed texts serve the pre-upload step, which passes no message; after the content the
// server's own message is shown, except for 138, which has one text for both. Code 117 is silent
// after the content, and codes not listed raise no alert.
void UploadTask::alertRefusal(int32_t code, const std::string& message, bool afterContent) {
  switch (code) {
    case 5:
      if (afterContent) {
        _engine->alert(_record.fileName + message, "");
      } else {
        _engine->alert(
            _filePath + (_hasServerId ? ": 您没有权限上传该文件的新版本" : ": 您没有权限上传文件"),
            "");
      }
      break;
    case 7:
      _engine->alert(afterContent ? message : "当前用户空间不足", "stop");
      break;
    case 117:
      if (!afterContent) _engine->alert(_filePath + ": 该文件数据不完整，不能同步到Vorel", "");
      break;
    case 138:
      _engine->alert("文件'" + _filePath + "'已经被锁定，如果想同步新版本，请先解锁。", "");
      break;
    case 328:
      _engine->alert(afterContent ? message : "分享文件的拥有者存储空间不足，请联系分享人。",
                     "stop");
      break;
    default:
      break;
  }
}

bool UploadTask::finishAsk() {
  static constexpr AnswerTexts kTexts{"filePreUpload failed: curlCode=%d----------%s\n",
                                      "filePreUpload failed: httpCode=%ld----------%s\n",
                                      "json_loads failed: %s\n"};
  const std::optional<JsonAnswer> judged = answerToJudge(kTexts, _filePath);
  if (!judged) return true;
  const JsonAnswer& answer = *judged;
  if (!answer.success()) {
    int64_t code = 0;
    if (!answer.integer("code", &code)) {
      logPrint("filePreUpload refused without a code: %s\n", maskSecrets(_response).c_str());
      return true;
    }
    // The server's code becomes the outcome as it is; the destructor decides from it between a
    // final status and another try.
    _resultCode = static_cast<int32_t>(code);
    logPrint("filePreUpload response failed:%d\n", _resultCode);
    alertRefusal(_resultCode, {}, false);
    return true;
  }
  const char* url = answer.string("url");
  int64_t code = 0;
  if (url == nullptr || !answer.integer("code", &code)) {
    logPrint("filePreUpload answer without a usable url and code: %s\n",
             maskSecrets(_response).c_str());
    return true;
  }
  // Checked before _url takes the value, because the next post sends the session id there, and the
  // content if it is wanted.
  if (!httpUrl(url)) {
    logPrint("the upload URL is refused, not http or https----------%s\n", _filePath.c_str());
    return true;
  }
  _url = url;
  _preUploadCode = static_cast<int32_t>(code);
  if (_blockMode && _preUploadCode == 0) {
    int64_t start = 0;
    const char* token = answer.string("uploadToken");
    // A start equal to the file size is allowed and leaves nothing to send. A negative one, or one
    // past the end, would wrap around in prepareContent's unsigned arithmetic.
    if (!answer.integer("start", &start) || token == nullptr || start < 0 || start > _fileSize) {
      logPrint("preBlockUpload answer without a usable start and uploadToken: %s\n",
               maskSecrets(_response).c_str());
      return true;
    }
    _position = static_cast<uint64_t>(start);
    _uploadToken = token;
    logPrint("This is a Block-Upload: %lld, %s\n", static_cast<long long>(_position), "***");
    // Bytes from an earlier run count as sent, so that the engine's total still adds up to the
    // whole file.
    _engine->addBytesSent(static_cast<int64_t>(_position));
    // What the server holds already was sent by an earlier run: it cannot be digested here.
    if (_position != 0) _sentMd5Valid = false;
  }
  // Content that is not sent in full from here cannot show a wrong recorded digest on the
  // way: the file is digested now instead.
  if ((_preUploadCode != 0 || !_sentMd5Valid) && !reusedDigestHolds()) return true;
  setStep(kStepContent);
  // Emptied so that the next answer is not read together with this one; false then leads to the
  // content post.
  _response.clear();
  return false;
}

// A file that has vanished counts as changed too: its stamp is invalid, while _digestedStamp was
// checked to be valid.
bool UploadTask::contentChanged() { return !(stampOf(_filePath) == _digestedStamp); }

// Needs _fileSize to be set. A rewrite that kept both time and size would still fit, so a reused
// digest is checked against the content later on.
bool UploadTask::recordedDigestFits() const {
  if (!isHex32(_record.digest)) return false;
  PathStat st;
  if (statPath(_filePath, &st) != 0) return false;
  // The digest was recorded with the file's time and size (a local change's record).
  return st.mtime == _record.mTime && _record.currentVersionSize == _fileSize;
}

// Costs nothing for a digest this task read itself; otherwise it reads the whole file. If the file
// cannot be read, the result is false with _correctedDigest empty, and the destructor then has no
// digest to store.
bool UploadTask::reusedDigestHolds() {
  if (!_reusedDigest) return true;
  const std::string fresh = fileDigest(_filePath);
  if (fresh == _digest) return true;
  logPrint("the digest recorded for %s is not its content's, it goes up again later\n",
           _filePath.c_str());
  _correctedDigest = fresh;
  return false;
}

bool UploadTask::finishContent() {
  // The form goes before the file because its content part reads through _file.
  _form.reset();
  _headers.reset();
  _file.reset();
  static constexpr AnswerTexts kTexts{"upload failed, the result code is:%d\n",
                                      "upload failed: httpCode=%ld----------%s\n",
                                      "json_loads failed: strR:%s\n"};
  const std::optional<JsonAnswer> judged = answerToJudge(kTexts, _filePath);
  if (!judged) return true;
  const JsonAnswer& answer = *judged;
  const bool changed = contentChanged();
  if (answer.success()) {
    // A fileId in the answer marks the upload as complete; a block answer without one asks for
    // more.
    const char* fileIdText = answer.string("fileId");
    if (fileIdText != nullptr) {
      int64_t fileId = 0;
      if (!parseId(fileIdText, &fileId)) {
        logPrint("upload answer with an unusable fileId: %s\n", maskSecrets(_response).c_str());
        return true;
      }
      int64_t version = 0;
      // A missing version is taken as 0, but one that is present and not an integer ends the task
      // without success.
      if (answer.has("version") && !answer.integer("version", &version)) {
        logPrint("upload answer with an unusable version: %s\n", maskSecrets(_response).c_str());
        return true;
      }
      _record.fileId = fileId;
      _record.currentVersion = static_cast<int32_t>(version);
      _record.latestVersion = static_cast<int32_t>(version);
      refreshShellItem(_filePath, false);
      _changed = changed;
      // The running digest speaks for the file only if it covers every byte from 0 to the end in
      // this run. A resumed upload or a repeated later block falls through to the check below.
      if (_preUploadCode == 0 && _sentMd5Valid && _position == static_cast<uint64_t>(_fileSize)) {
        // The bytes that went up, digested on the way, must be the digested file.
        _sentDigest = _sentMd5.hex();
        if (_sentDigest != _digest) _changed = true;
      } else if (_preUploadCode == 0 && !reusedDigestHolds()) {
        // A reused digest that no byte sent here could check, and that is not the file's:
        // the file goes up again and is digested then.
        _changed = true;
        _clearDigest = true;
      }
      // Set only after id and version have proved usable, so a garbled answer is not recorded as
      // an upload.
      _resultCode = kSucceeded;
      return true;
    }
    if (_blockMode && _preUploadCode == 0 && _position < static_cast<uint64_t>(_fileSize)) {
      int64_t start = -1;
      if (!answer.integer("start", &start)) {
        logPrint("block answer without a usable start: %s\n", maskSecrets(_response).c_str());
        return true;
      }
      // Further blocks would join the new content to the old under a single digest, so the upload
      // stops here.
      if (changed) {
        logPrint("the file changed during its upload, it goes up again later: %s\n",
                 _filePath.c_str());
        return true;
      }
      // The server must continue exactly where reading stopped: after two blocks of 4 MiB that is
      // 8388608. Any other offset, negative ones included, ends as kUploadWrongOffset and counts
      // as a failed try.
      if (static_cast<uint64_t>(start) == _position) {
        _response.clear();
        return false;  // the next block, on the same task
      }
      _resultCode = kUploadWrongOffset;
    }
    return true;
  }
  int64_t code = 0;
  if (!answer.integer("code", &code)) {
    logPrint("upload refused without a code: %s\n", maskSecrets(_response).c_str());
    return true;
  }
  const char* msg = answer.string("msg");
  const std::string message = msg != nullptr ? msg : "";
  _resultCode = static_cast<int32_t>(code);
  logPrint("upload failed:%s --- %d -----%s\n", _filePath.c_str(), _resultCode, message.c_str());
  // Must come before the outcome is final: left at 117, the destructor would mark the row
  // UPLOAD_INCOMPLETE instead of leaving it due.
  if (changed && _resultCode == 117) {
    // Refused because the content no longer matches its digest: not the item's fault.
    logPrint("the file changed during its upload, it goes up again later: %s\n", _filePath.c_str());
    _resultCode = kNoOutcome;
    return true;
  }
  if (_reusedDigest && _resultCode == 117 && _preUploadCode == 0) {
    // The recorded digest was not the content's: recorded anew, the file goes up again.
    const bool sentAll = _sentMd5Valid && _position == static_cast<uint64_t>(_fileSize);
    const std::string sent = sentAll ? _sentMd5.hex() : std::string();
    // When every byte was read here the running digest decides without another pass over the file;
    // otherwise reusedDigestHolds reads it and stores the corrected digest itself. If the recorded
    // digest proves right, the 117 stands.
    if (sentAll ? sent != _digest : !reusedDigestHolds()) {
      if (sentAll) _correctedDigest = sent;
      logPrint("the digest recorded for %s is not its content's, it goes up again later\n",
               _filePath.c_str());
      _resultCode = kNoOutcome;
      return true;
    }
  }
  // Reached only by refusals that stand, so the user is not alerted about an upload that will
  // simply be repeated.
  alertRefusal(_resultCode, message, true);
  return true;
}

}  // namespace vorel
