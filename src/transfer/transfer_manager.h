// TransferManager: the transfer driver of one engine. It queues download and upload tasks and
// drives them on one libcurl multi handle: at most kMaxHandles easy handles at once, with a
// token phase first when a run starts with enough queued uploads, and a report of the
// uploaded files at the end of a run.
//
// Thread contract: run and scheduleDownloads run on the engine's task thread, which is also
// where every task is prepared and finished and where libcurl calls back. addTask may be
// called from any thread. Locks: _queueLock and _tokenLock are never held together, and
// neither is held across a transfer.
#pragma once

#include <curl/curl.h>

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "transfer/curl_handles.h"
#include "transfer/task.h"

namespace vorel {

class TransferEngine;

class TransferManager {
 public:
  static constexpr int kMaxHandles = 6;
  static constexpr int kMaxTokenRequests = 6;
  static constexpr size_t kMaxReportedUploads = 3;
  static constexpr long kMaxConnections = 9;
  // Queued tasks from which on a run asks for the batch tokens first.
  static constexpr size_t kTokenPhaseQueueSize = 3;
  // Ended tasks whose outcomes are recorded together, and the longest an outcome waits.
  static constexpr size_t kOutcomeBatch = 256;
  static constexpr double kOutcomeDelaySeconds = 0.5;
  // Outcomes recorded between two passes over the transfers while a batch is written.
  static constexpr size_t kOutcomesPerPass = 16;

  // Makes the multi handle (exit code 9 when libcurl cannot).
  explicit TransferManager(TransferEngine* engine);
  // Destroys the tasks still queued (their outcome is recorded as none), then the handle.
  ~TransferManager();
  TransferManager(const TransferManager&) = delete;
  TransferManager& operator=(const TransferManager&) = delete;

  CURLM* multi() const { return _mCurl.get(); }
  TransferEngine* engine() const { return _engine; }

  // Queues task unless a task of the same record id is queued already (then the task is
  // destroyed unstarted). addTask takes _queueLock; addTaskLocked expects the caller to
  // hold it (a pass over the database that queues many).
  void addTask(std::unique_ptr<Task> task);
  void addTaskLocked(std::unique_ptr<Task> task);
  std::mutex& queueLock() { return _queueLock; }

  // Drives every queued task to its end; returns when nothing is left running.
  void run();

  // Queues a download for every file of the sync folder that waits for one and finishes
  // the replacements an earlier download left undone. Task thread.
  void scheduleDownloads();

  // The upload token of a batch, stored by the token phase.
  void storeToken(int64_t batchId, const std::string& token);
  bool findToken(int64_t batchId, std::string* out);

  // ---- diagnostics and tests -----------------------------------------------------------------
  size_t queueSize();
  // The most easy handles that were in the multi handle at once, over the manager's life.
  int peakHandles() const { return _peakHandles; }
  // The stall window given to every task queued from now on (kStallSeconds by default).
  void setStallSeconds(double seconds) { _stallSeconds = seconds; }
  // The time limit of the questions of every task queued from now on (kAnswerSeconds).
  void setAnswerSeconds(long seconds) { _answerSeconds = seconds; }

 private:
  // The first queued task, or none when the stop flag is set or the queue is empty.
  std::unique_ptr<Task> next();
  // Starts the run: the token tasks when needed (their number), else the first tasks (0).
  int begin();
  // Prepares task and keeps it running; false when it could not start (it is destroyed).
  bool start(std::unique_ptr<Task> task);
  // Fills the multi handle up to kMaxHandles from the queue; whether any was started.
  bool fill();
  // Ends the active task t: its handle leaves at once, its destruction (which records the
  // outcome) waits for flushFinished.
  void drop(Task* t);
  // One pass over the transfers without waiting: libcurl moves what it can, the ended ones
  // are judged and the free places filled. started: whether a task was started. False on a
  // multi-handle error (written to standard error).
  bool advance(bool* started);
  // Destroys the ended tasks, which records their outcomes, several in one transaction: a
  // commit per file would cost more than a small file's transfer. Unless forced, it waits
  // until kOutcomeBatch have ended or the first of them ended kOutcomeDelaySeconds ago.
  // keepGoing: after every kOutcomesPerPass outcomes a pass (advance) keeps the transfers
  // going, so that the server is not left without a request while the batch is written; the
  // tasks that end meanwhile wait for the next batch.
  void flushFinished(bool force, bool keepGoing = false);
  // Whether flushFinished(false) would write the outcomes now.
  bool outcomesDue() const;
  double outcomeDeadline() const;
  // Handles one ended transfer.
  void ended(CURL* handle, CURLcode result);

  TransferEngine* const _engine;
  CurlMulti _mCurl;

  std::mutex _queueLock;
  std::list<std::unique_ptr<Task>> _queue;  // guarded by _queueLock
  std::set<int64_t> _queuedIds;             // guarded by _queueLock

  std::mutex _tokenLock;
  std::map<int64_t, std::string> _tokens;  // guarded by _tokenLock

  // task thread only
  int32_t _running = 0;
  std::map<Task*, std::unique_ptr<Task>> _active;  // tasks with a handle in _mCurl
  std::vector<std::unique_ptr<Task>> _finished;    // ended, not yet destroyed
  double _firstFinishedAt = 0;                     // monotonic seconds
  int _tokensOutstanding = 0;
  std::vector<int64_t> _uploadedIds;
  int _peakHandles = 0;
  double _stallSeconds = kStallSeconds;
  long _answerSeconds = kAnswerSeconds;
};

}  // namespace vorel
