#include "transfer/transfer_manager.h"

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "db/local_db.h"
#include "transfer/batch_token_task.h"
#include "transfer/curl_options.h"
#include "transfer/transfer_engine.h"
#include "util/app_config.h"
#include "util/exit.h"
#include "util/log.h"
#include "util/paths.h"

namespace vorel {
namespace {

double monotonicSeconds() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace

TransferManager::TransferManager(TransferEngine* engine)
    : _engine(engine), _mCurl(curl_multi_init()) {
  if (!_mCurl) {
    logPrint("can't initialize the curl, now exiting...\n");
    exitProcess(9);
  }
  curl_multi_setopt(_mCurl.get(), CURLMOPT_MAXCONNECTS, kMaxConnections);
  keepCookieFilePrivate(joinPath(appConfig().dataFolder, "cookies.txt"));
}

TransferManager::~TransferManager() {
  {
    std::lock_guard<std::mutex> lock(_queueLock);
    _queue.clear();
    _queuedIds.clear();
  }
  _finished.clear();
  _active.clear();  // none outside run; their handles leave _mCurl before it is cleaned up
}

void TransferManager::addTask(std::unique_ptr<Task> task) {
  std::lock_guard<std::mutex> lock(_queueLock);
  addTaskLocked(std::move(task));
}

void TransferManager::addTaskLocked(std::unique_ptr<Task> task) {
  logPrint("set _bRuning true\n");
  const int64_t id = task->id();
  // Only waiting tasks count: next erases the id, so a record whose transfer is running can be
  // queued again.
  if (_queuedIds.count(id) != 0) return;  // the duplicate is destroyed unstarted
  task->setStallSeconds(_stallSeconds);
  task->setAnswerSeconds(_answerSeconds);
  _queuedIds.insert(id);
  _queue.push_back(std::move(task));
}

size_t TransferManager::queueSize() {
  std::lock_guard<std::mutex> lock(_queueLock);
  return _queue.size();
}

std::unique_ptr<Task> TransferManager::next() {
  if (_engine->stopRequested()) return nullptr;
  std::lock_guard<std::mutex> lock(_queueLock);
  if (_queue.empty()) return nullptr;
  std::unique_ptr<Task> task = std::move(_queue.front());
  _queue.pop_front();
  _queuedIds.erase(task->id());
  return task;
}

void TransferManager::storeToken(int64_t batchId, const std::string& token) {
  std::lock_guard<std::mutex> lock(_tokenLock);
  _tokens[batchId] = token;
}

bool TransferManager::findToken(int64_t batchId, std::string* out) {
  std::lock_guard<std::mutex> lock(_tokenLock);
  auto it = _tokens.find(batchId);
  if (it == _tokens.end()) return false;
  *out = it->second;
  return true;
}

bool TransferManager::start(std::unique_ptr<Task> task) {
  Task* raw = task.get();
  if (!raw->prepare(this)) {
    logPrint("PREPARE FAILED:%p\n", static_cast<void*>(raw));
    return false;  // destroyed here, which records its outcome
  }
  _active.emplace(raw, std::move(task));
  _running += 1;
  if (static_cast<int>(_active.size()) > _peakHandles)
    _peakHandles = static_cast<int>(_active.size());
  return true;
}

bool TransferManager::fill() {
  bool started = false;
  while (static_cast<int>(_active.size()) < kMaxHandles) {
    std::unique_ptr<Task> task = next();
    if (!task) break;
    // start comes first in the expression, so a true started cannot skip it. A task that fails to
    // prepare takes no place, and the loop goes on to the next one.
    started = start(std::move(task)) || started;
  }
  return started;
}

void TransferManager::drop(Task* t) {
  auto it = _active.find(t);
  if (it == _active.end()) return;
  std::unique_ptr<Task> task = std::move(it->second);
  _active.erase(it);
  // Giving up the handle now frees a place for fill, while the task itself waits to record its
  // outcome.
  task->endTransfer();
  if (_finished.empty()) _firstFinishedAt = monotonicSeconds();
  _finished.push_back(std::move(task));
}

bool TransferManager::outcomesDue() const {
  return !_finished.empty() &&
         (_finished.size() >= kOutcomeBatch || monotonicSeconds() >= outcomeDeadline());
}

void TransferManager::flushFinished(bool force, bool keepGoing) {
  if (_finished.empty()) return;
  if (!force && !outcomesDue()) return;
  std::vector<std::unique_ptr<Task>> batch;
  batch.swap(_finished);  // tasks ending during the passes below gather for the next batch
  FolderDB& db = _engine->taskDb();
  const auto record = [&]() {
    bool going = keepGoing;
    for (size_t i = 0; i < batch.size(); ++i) {
      batch[i].reset();
      if (going && (i + 1) % kOutcomesPerPass == 0 && i + 1 < batch.size()) {
        bool started = false;
        going = advance(&started);  // after a multi-handle error the run's loop ends the run
        // The requests prepared by the pass go out at once, not after the next outcomes.
        if (going) (void)curl_multi_perform(_mCurl.get(), &_running);
      }
    }
  };
  // One transaction for the lot, unless the caller has one open already (the outcomes then
  // commit with it).
  if (batch.size() > 1 && sqlite3_get_autocommit(db.handle()) != 0) {
    TransactionScope scope(&db);
    record();
  } else {
    record();
  }
}

double TransferManager::outcomeDeadline() const { return _firstFinishedAt + kOutcomeDelaySeconds; }

int TransferManager::begin() {
  std::unique_lock<std::mutex> lock(_queueLock);
  if (_queue.empty()) return 0;
  // Batch 0 is "no batch" (items not found below an existing server folder): no token.
  std::set<int64_t> batches;
  for (const auto& task : _queue) {
    int64_t batch = 0;
    if (task->batchId(&batch) && batch > 0) batches.insert(batch);
  }
  // Three queued uploads of batches 7, 7 and 9 make two token requests; with two queued tasks the
  // uploads start at once. Downloads count towards the queue size as well.
  if (_queue.size() < kTokenPhaseQueueSize || batches.empty()) {
    const size_t queued = _queue.size();
    // fill reaches next, which takes _queueLock itself; holding it here would deadlock.
    lock.unlock();
    logPrint("QueueSize:%zd\n", queued);
    fill();
    return 0;
  }
  int made = 0;
  // The set yields ascending ids, so the lowest batches get the requests when there are more than
  // kMaxTokenRequests. One that fails to start does not count towards that limit.
  for (int64_t batch : batches) {
    if (made >= kMaxTokenRequests) break;
    auto token = std::make_unique<BatchTokenTask>(_engine, _mCurl.get(), batch);
    token->setAnswerSeconds(_answerSeconds);
    if (start(std::move(token))) ++made;
  }
  logPrint("now we need to get a batch token\n");
  return made;
}

void TransferManager::ended(CURL* handle, CURLcode result) {
  std::fprintf(stderr, "R: %d - %s\n", static_cast<int>(result), curl_easy_strerror(result));
  char* priv = nullptr;
  curl_easy_getinfo(handle, CURLINFO_PRIVATE, &priv);
  Task* task = reinterpret_cast<Task*>(priv);
  if (task == nullptr || _active.count(task) == 0) return;
  task->setCurlCode(static_cast<int32_t>(result));
  logPrint("IN MIDDLE:%d, %p\n", _running, static_cast<void*>(task));
  const bool done = task->finish(this);
  const int32_t kind = task->kind();
  if (kind == TASK_KIND_BATCH_TOKEN) {
    logPrint("before finalize token task...\n");
    logPrint("==========================\n");
    drop(task);
    // Counted down whether or not a token came, since run holds back the queued tasks until this
    // reaches 0.
    --_tokensOutstanding;
    return;
  }
  if (!done) {
    // The next step of the same task, at once.
    if (!task->prepare(this)) {
      logPrint("PREPARE FAILED:%p\n", static_cast<void*>(task));
      drop(task);
    }
    return;
  }
  if (kind == TASK_KIND_UPLOAD && task->resultCode() == kSucceeded &&
      _uploadedIds.size() < kMaxReportedUploads) {
    _uploadedIds.push_back(task->fileId());
  }
  drop(task);
}

bool TransferManager::advance(bool* started) {
  CURLM* m = _mCurl.get();
  int still = 0;
  const CURLMcode mc = curl_multi_perform(m, &still);
  if (mc != CURLM_OK) {
    std::fprintf(stderr, "curl_multi failed, code %d.n", static_cast<int>(mc));
    return false;
  }
  _running = still;
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(m, &left)) {
    if (msg->msg != CURLMSG_DONE) {
      std::fprintf(stderr, "E: CURLMsg (%d)\n", static_cast<int>(msg->msg));
      continue;
    }
    ended(msg->easy_handle, msg->data.result);
  }
  // Content transfers start only once every token request of the run has ended.
  *started = _tokensOutstanding == 0 && fill();
  return true;
}

void TransferManager::run() {
  _running = 0;
  _uploadedIds.clear();
  _tokensOutstanding = begin();
  logPrint("ALL BEGIN:%d\n", _running);
  CURLM* m = _mCurl.get();
  while (!_active.empty()) {
    bool started = false;
    if (!advance(&started)) break;
    if (outcomesDue()) {
      // The requests prepared above go out first: the server answers them while the
      // outcomes are written, instead of waiting for the next request all that time.
      int still = 0;
      (void)curl_multi_perform(m, &still);  // a failure shows again in the next pass
      flushFinished(true, true);
    }
    if (_active.empty()) break;
    _running = static_cast<int32_t>(_active.size());
    if (!started) {
      int waitMs = 1000;
      if (!_finished.empty()) {
        // Wake up in time to record the waiting outcomes.
        const double left = outcomeDeadline() - monotonicSeconds();
        waitMs = left <= 0 ? 0 : std::min(waitMs, static_cast<int>(left * 1000) + 1);
      }
      curl_multi_poll(m, nullptr, 0, waitMs, nullptr);
    }
  }
  flushFinished(true);
  // A multi-handle error leaves transfers behind: they end here, without an outcome.
  _active.clear();
  {
    std::lock_guard<std::mutex> lock(_queueLock);
    _queue.clear();
    _queuedIds.clear();
  }
  if (!_uploadedIds.empty()) _engine->sendUploadsCompletedMessage(_uploadedIds);
}

}  // namespace vorel
