// Task: one file transfer (or one batch-token request) as a small state machine around one
// libcurl easy handle: prepare sets up the next request and adds it to the manager's multi
// handle, finish judges the ended request and says whether another step follows. Destroying
// a task records its outcome (the subclasses' destructors) and releases its handle.
//
// Thread contract: a task is made on any thread, but from its first prepare on it is used
// only on the engine's task thread, inside TransferManager::run; libcurl calls its callbacks
// there too.
#pragma once

#include <curl/curl.h>

#include <cstdint>
#include <optional>
#include <string>

#include "transfer/curl_handles.h"
#include "transfer/json_answer.h"

namespace vorel {

class TransferEngine;
class TransferManager;

enum TaskKind : int32_t {
  TASK_KIND_BATCH_TOKEN = 1,
  TASK_KIND_DOWNLOAD = 2,
  TASK_KIND_UPLOAD = 3,
};

// Outcome of a task (_resultCode) before and at its end; other values are the server's codes
// or the subclasses' own.
inline constexpr int32_t kNoOutcome = -1;
inline constexpr int32_t kSucceeded = 0;

// The seconds without a new byte in either direction after which a content transfer is
// aborted as stalled.
inline constexpr double kStallSeconds = 45.0;
// The seconds a question to the file server (an answer of JSON) may take.
inline constexpr long kAnswerSeconds = 60;

class Task {
 public:
  // The step a task takes next; the subclasses use the two below (a block upload stays in
  // kStepContent for every block).
  enum Step : int32_t {
    kStepAsk = 1,      // a question to the file server, answered with JSON
    kStepContent = 2,  // the content itself
  };

  Task(TransferEngine* engine, CURLM* multi);
  virtual ~Task();
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;

  // The id of the task's file record; 0 for a token task.
  virtual int64_t id() const = 0;
  // True and the record's batch id for an upload; false for the others.
  virtual bool batchId(int64_t* out) const = 0;
  virtual int32_t kind() const = 0;
  // The server id the task's file has after it ended (an upload learns it); -1 for others.
  virtual int64_t fileId() const { return -1; }
  // Sets up a fresh easy handle for the next request and adds it to the multi handle; false
  // when nothing can be sent (the caller then destroys the task).
  virtual bool prepare(TransferManager* manager) = 0;
  // Judges the ended request: true when the task is done, false when it has a next step.
  virtual bool finish(TransferManager* manager) = 0;

  // Set by the manager when the handle's transfer ended.
  void setCurlCode(int32_t code) { _curlCode = code; }
  int32_t resultCode() const { return _resultCode; }
  int32_t step() const { return _step; }
  CURL* handle() const { return _curl.get(); }
  // Removes the handle of an ended transfer from the multi handle and releases it, so that
  // the task can wait for its destruction without holding a place among the handles.
  void endTransfer() { releaseHandle(); }

  // The stall window of the content transfers of this task, kStallSeconds unless a test
  // shortens it.
  void setStallSeconds(double seconds) { _stallSeconds = seconds; }
  // The time limit of the questions of this task, kAnswerSeconds unless a test shortens it.
  void setAnswerSeconds(long seconds) { _answerSeconds = seconds; }

 protected:
  // Removes and releases an earlier handle, makes a new one (exits with exitCode when libcurl
  // cannot) and gives it the settings every request shares.
  CURL* newHandle(int exitCode);
  // The handle of the ended request again, taken out of the multi handle, for the next step
  // of the same task: its settings, and the cookies it loaded, stay; a new one when there is
  // none. The caller sets what the next request does differently.
  CURL* reuseHandle(int exitCode);
  // Adds the current handle to the multi handle (logged).
  void attach();
  // Removes the current handle from the multi handle and releases it.
  void releaseHandle();
  // The one place a task moves between steps.
  void setStep(Step step);
  // Sets up the current handle to append the answer's body to _response.
  void collectResponse();
  // HTTP status of the ended request (0 without an answer).
  long responseCode() const;
  // The JSON answer of the ended question when there is one to judge (judgeableAnswer, with
  // subject in its log lines); _httpCode is set when the transfer itself ended well.
  std::optional<JsonAnswer> answerToJudge(const AnswerTexts& texts, const std::string& subject);
  // The stall detector shared by downloads and uploads: true (abort) when the stop flag is
  // set or no byte moved in either direction for the stall window.
  bool stalled(curl_off_t sent, curl_off_t received);
  long answerSeconds() const { return _answerSeconds; }

  TransferEngine* const _engine;
  CURLM* const _mCurl;
  CurlEasy _curl;
  int32_t _step = kStepAsk;
  std::string _url;
  std::string _response;
  int32_t _curlCode = 0;
  int32_t _httpCode = 0;
  const std::string _cookieFile;
  int32_t _resultCode = kNoOutcome;

 private:
  bool _attached = false;
  double _stallSeconds = kStallSeconds;
  long _answerSeconds = kAnswerSeconds;
  double _lastProgressTime = 0;  // monotonic seconds of the last new byte
  curl_off_t _lastMoved = -1;    // bytes moved (both directions) at that time
};

}  // namespace vorel
