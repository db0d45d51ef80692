/*
 * Manages the libcurl easy handle beneath a transfer task, from creation through reuse to release,
 * and gives subclasses the means to read an answer and to notice a stalled transfer. A request
 * starts with newHandle or reuseHandle, which also clear the previous request's result codes and
 * progress marks; attach then hands it to the multi handle. After the transfer ends, answerToJudge
 * combines the curl code, HTTP status and collected body. _attached records whether the handle
 * must leave the multi handle before it is freed or set up again.
 */
#include "transfer/task.h"

#include <chrono>
#include <cstdio>

#include "transfer/curl_options.h"
#include "transfer/transfer_engine.h"
#include "util/app_config.h"
#include "util/exit.h"
#include "util/log.h"
#include "util/paths.h"

namespace vorel {
namespace {

// libcurl aborts the transfer when the returned count differs from the bytes it delivered.
size_t appendResponse(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

double monotonicSeconds() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace

Task::Task(TransferEngine* engine, CURLM* multi)
    : _engine(engine),
      _mCurl(multi),
      // UTF-8: the shared jar reads the file (useSharedCookies), libcurl never opens it.
      _cookieFile(joinPath(appConfig().dataFolder, "cookies.txt")) {}

Task::~Task() {
  logPrint("deconstruct Task::~Task,_curl:%p, _mCurl:%p\n", static_cast<void*>(_curl.get()),
           static_cast<void*>(_mCurl));
  releaseHandle();
}

CURL* Task::newHandle(int exitCode) {
  releaseHandle();
  _curl.reset(curl_easy_init());
  if (!_curl) {
    logPrint("can't initialize the curl, now exiting...\n");
    exitProcess(exitCode);
  }
  CURL* c = _curl.get();
  shareTransferCache(c);
  useSharedCookies(c, _cookieFile);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, 10L);
  // TransferManager::ended gets the task back from the handle through this pointer.
  curl_easy_setopt(c, CURLOPT_PRIVATE, static_cast<void*>(this));
  restrictToHttp(c);
  applyTrustedRoots(c);
  // Time-outs must not use signals: several threads run transfers.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  _curlCode = 0;
  _httpCode = 0;
  _lastProgressTime = 0;
  // No byte total equals -1, so the first call of stalled starts the window even when nothing has
  // moved yet.
  _lastMoved = -1;
  return c;
}

CURL* Task::reuseHandle(int exitCode) {
  if (!_curl) return newHandle(exitCode);
  // attach adds the handle again later, and libcurl refuses one that is still in a multi handle.
  if (_attached) curl_multi_remove_handle(_mCurl, _curl.get());
  _attached = false;
  useSharedCookies(_curl.get(), _cookieFile);  // a changed file is read again
  _curlCode = 0;
  _httpCode = 0;
  _lastProgressTime = 0;
  _lastMoved = -1;
  return _curl.get();
}

void Task::attach() {
  logPrint("==================mcurl: %p\n", static_cast<void*>(_mCurl));
  curl_multi_add_handle(_mCurl, _curl.get());
  _attached = true;
}

void Task::releaseHandle() {
  if (!_curl) return;
  if (_attached) curl_multi_remove_handle(_mCurl, _curl.get());
  _attached = false;
  _curl.reset();
}

void Task::setStep(Step step) {
  logPrint("task %p: step %d -> %d\n", static_cast<void*>(this), _step, static_cast<int>(step));
  _step = step;
}

void Task::collectResponse() {
  curl_easy_setopt(_curl.get(), CURLOPT_WRITEFUNCTION, appendResponse);
  curl_easy_setopt(_curl.get(), CURLOPT_WRITEDATA, &_response);
}

long Task::responseCode() const {
  long status = 0;
  if (_curl) curl_easy_getinfo(_curl.get(), CURLINFO_RESPONSE_CODE, &status);
  return status;
}

std::optional<JsonAnswer> Task::answerToJudge(const AnswerTexts& texts,
                                              const std::string& subject) {
  // After a failed transfer _httpCode keeps the 0 set when the handle was prepared.
  if (_curlCode == CURLE_OK) _httpCode = static_cast<int32_t>(responseCode());
  return judgeableAnswer(texts, subject, _curlCode, _httpCode, _response);
}

// With a 45 s window, a total that reached 1000 bytes at second 10 and stays there passes at
// second 54 (44 s) and aborts at second 55.
bool Task::stalled(curl_off_t sent, curl_off_t received) {
  if (_engine->stopRequested()) return true;
  const double now = monotonicSeconds();
  const curl_off_t moved = sent + received;
  if (moved != _lastMoved) {
    _lastMoved = moved;
    _lastProgressTime = now;
    return false;
  }
  if (now - _lastProgressTime < _stallSeconds) return false;
  logPrint("long time no new data, quit this task now...\n");
  return true;
}

}  // namespace vorel
