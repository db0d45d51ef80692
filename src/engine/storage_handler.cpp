// StorageHandler: construction, start and stop, the task queue, the task loop and its
// timing, the poll gate and the path mapping.
#include "engine/storage_handler.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>
#include <ctime>
#include <utility>

#include "db/account_records.h"
#include "db/local_db.h"
#include "engine/remote_applier.h"
#include "engine/remote_poller.h"
#include "engine/shared_objects.h"
#include "engine/sync_root.h"
#include "engine/sync_status.h"
#include "engine/task_executor.h"
#include "session/file_requests.h"
#include "transfer/http_downloader.h"
#include "transfer/transfer_manager.h"
#include "transfer/upload_task.h"
#include "util/app_config.h"
#include "util/exit.h"
#include "util/log.h"
#include "util/paths.h"
#include "util/system.h"
#include "util/thread_pool.h"

namespace vorel {
namespace {

int64_t nowSeconds() { return static_cast<int64_t>(std::time(nullptr)); }

std::string parentPathOf(const std::string& localPath) {
  const size_t sep = localPath.rfind(kSep);
  return sep == std::string::npos ? std::string() : localPath.substr(0, sep);
}

// syncTimeInterval (hours) as whole seconds, truncated towards zero. The value comes from the
// account database: one past the 32-bit range of seconds is held at its end, and one that is
// not a number counts as 0 (converting either as it is would be undefined).
int32_t intervalSeconds(const SyncSettings& settings) {
  const double seconds = std::trunc(static_cast<double>(settings.syncTimeInterval.load()) * 3600.0);
  if (std::isnan(seconds)) return 0;
  if (seconds >= static_cast<double>(INT32_MAX)) return INT32_MAX;
  if (seconds <= static_cast<double>(INT32_MIN)) return INT32_MIN;
  return static_cast<int32_t>(seconds);
}

// The task execution's transfer driver: the engine's TransferManager.
class ManagerDriver : public TransferDriver {
 public:
  ManagerDriver(TransferManager* manager, TransferEngine* engine)
      : manager_(manager), engine_(engine) {}
  void addUpload(const FileRecord& rec) override {
    manager_->addTask(std::make_unique<UploadTask>(engine_, rec, manager_->multi()));
  }
  void addDownload(const FileRecord& rec) override {
    manager_->addTask(std::make_unique<HTTPDownloader>(engine_, rec, manager_->multi()));
  }
  void scheduleDownloads() override { manager_->scheduleDownloads(); }
  void run() override { manager_->run(); }

 private:
  TransferManager* const manager_;
  TransferEngine* const engine_;
};

}  // namespace

std::string withoutTrailingSeparators(const std::string& localPath) {
  size_t end = localPath.size();
  while (end > 1 && localPath[end - 1] == kSep) --end;
  return localPath.substr(0, end);
}

bool ResponseGuard::post(std::function<void()> work) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!engine_) {
    logPrint("an answer came after its engine stopped, it is dropped\n");
    return false;
  }
  engine_->post(std::move(work));
  return true;
}

void ResponseGuard::detach() {
  std::lock_guard<std::mutex> lock(mutex_);
  engine_ = nullptr;
}

StorageHandler::StorageHandler(int32_t syncId, const FileRecord& root, const std::string& localPath,
                               const std::vector<int64_t>& excludeIds, const EngineLinks& links,
                               int64_t firstSeq, bool firstSync, int64_t createTime)
    : _syncId(syncId),
      _createTime(createTime),
      _status(links.status),
      _session(links.files),
      _shared(links.shared),
      _root(root),
      _excludeIds(excludeIds),
      _localPath(withoutTrailingSeparators(localPath)),
      _parentPath(parentPathOf(_localPath)) {
  const std::string& dataFolder = appConfig().dataFolder;
  // _uniqueId goes into every marker file the connections write, so it comes first.
  _uniqueId = std::to_string(appConfig().accountId) + "_" + std::to_string(_syncId) + "_" +
              std::to_string(_createTime);

  _dbEvents = std::make_unique<FolderDB>(dataFolder, _syncId, this, _status);
  _dbEvents->openDB();
  _dbEvents->prepareSchema();
  _dbTask = std::make_unique<FolderDB>(dataFolder, _syncId, this, _status);
  _dbTask->openDB();
  _executor = std::make_unique<TaskExecutor>(*this);

  _interval = intervalSeconds(_shared->settings());

  _trashPath = joinPath(joinPath(dataFolder, "trash"), std::to_string(_syncId));
  PathStat st;
  if (statPath(_trashPath, &st) != 0 && makeFolder(_trashPath) != 0) {
    logPrint("can not create the trash folder:%s\n", _trashPath.c_str());
    exitProcess(43);
  }

  makeRemoteUnits(firstSeq);

  logPrint(
      "+++++++++++++++++++++++++++++StorageHandler Unique "
      "ID:%s+++++++++++++++++++++++++++++++++++\n",
      _uniqueId.c_str());

  if (firstSync) {
    // A failure is logged; the root row is then recorded from _root below.
    (void)_dbEvents->initializeLocalDB(_root);
    _root.id = 1;
    // A fresh folder database has no row 1 for the marker to name: the root row is recorded
    // now, so that local events find the root before the first scan.
    FileRecord row;
    if (!_dbEvents->getFileById(1, &row)) ensureRootRow(*_dbEvents);
    (void)_dbEvents->resetHiddenFile(_localPath, _root);
  }
  // The constructing thread may be a pool worker (a folder the server just created): the
  // events connection belongs to the thread that runs the events, which claims it at its
  // first statement.
  _dbEvents->releaseThread();
}

StorageHandler::~StorageHandler() { stop(); }

void StorageHandler::start(bool parseFirst) {
  _transfers = std::make_unique<TransferManager>(this);
  _transferDriver = std::make_unique<ManagerDriver>(_transfers.get(), this);
  // Tests may have given the executor a driver of their own.
  if (_executor->transferDriver() == nullptr) _executor->setTransferDriver(_transferDriver.get());
  _status->createStatus(_syncId);
  const int64_t stored = _shared->accountDb().getLastParseTime(_syncId);
  _lastParseTime = stored == 0 ? nowSeconds() : stored;
  _ptrTaskThread = std::thread([this, parseFirst] { taskLoop(parseFirst); });
}

void StorageHandler::stop() {
  if (_stopped) return;
  _stopped = true;
  _status->setSyncing(_syncId, false);
  logPrint("------begin to delete StorageHandler:%p\n", static_cast<void*>(this));
  _bStop = true;
  // Answers from now on are dropped: what they would change belongs to a stopped engine.
  _responseGuard->detach();
  wake();
  if (_ptrTaskThread.joinable()) _ptrTaskThread.join();
  logPrint("_ptrTaskThread ended:%p\n", static_cast<void*>(this));
  clear();  // posted work that the task thread did not reach
  {
    std::lock_guard<std::mutex> lock(_sleepMutex);
    _sleepCond.notify_all();
  }
  for (auto& [path, thread] : _parseThreads) {
    if (thread.joinable()) thread.join();
    logPrint("parsing Path:%s is terminated...\n", path.c_str());
  }
  _parseThreads.clear();
  logPrint("everything finalized...:%p\n", static_cast<void*>(this));
  // The task thread is gone: its connection is closed here, by the stopping thread.
  _dbTask->releaseThread();
  // The transfers queued but never run are destroyed before the connection they would write
  // through.
  if (_executor->transferDriver() == _transferDriver.get()) _executor->setTransferDriver(nullptr);
  _transferDriver.reset();
  _transfers.reset();
  _dbTask.reset();
  _dbEvents.reset();
  logPrint("============the storage has been stoped=================%p\n",
           static_cast<void*>(this));
}

// ---- task queue ---------------------------------------------------------------------------

void StorageHandler::enqueue(const FileRecord& record, int32_t type) {
  {
    std::lock_guard<std::mutex> lock(_taskMutex);
    _taskQueue.push_back(SyncTask{record, type, {}});
    ++_itemTasks;
  }
  _taskCond.notify_all();
}

void StorageHandler::post(std::function<void()> work) {
  {
    std::lock_guard<std::mutex> lock(_taskMutex);
    _taskQueue.push_back(SyncTask{FileRecord(), TASK_RUN, std::move(work)});
  }
  _taskCond.notify_all();
}

void StorageHandler::wake() {
  _wakes.fetch_add(1);
  enqueue(FileRecord(), TASK_WAKE);
}

void StorageHandler::wakeIfImmediate() {
  if (_interval.load() == 0) wake();
}

bool StorageHandler::pop(int32_t timeoutSeconds, SyncTask* out) {
  std::unique_lock<std::mutex> lock(_taskMutex);
  _taskCond.wait_for(lock, std::chrono::seconds(timeoutSeconds < 0 ? 0 : timeoutSeconds),
                     [this] { return !_taskQueue.empty(); });
  if (_taskQueue.empty()) return false;
  *out = std::move(_taskQueue.front());
  _taskQueue.pop_front();
  if (out->type != TASK_RUN) --_itemTasks;
  return true;
}

void StorageHandler::clear() {
  std::lock_guard<std::mutex> lock(_taskMutex);
  _taskQueue.clear();
  _itemTasks = 0;
}

bool StorageHandler::runPostedUntil(const std::function<bool()>& done,
                                    std::optional<std::chrono::milliseconds> limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit.value_or(std::chrono::hours(0));
  while (!done()) {
    std::function<void()> work;
    {
      std::unique_lock<std::mutex> lock(_taskMutex);
      auto posted = _taskQueue.end();
      auto ready = [&] {
        posted = std::find_if(_taskQueue.begin(), _taskQueue.end(),
                              [](const SyncTask& t) { return t.type == TASK_RUN; });
        return _bStop.load() || posted != _taskQueue.end();
      };
      if (!limit) {
        _taskCond.wait(lock, ready);
      } else if (!_taskCond.wait_until(lock, deadline, ready)) {
        return done();
      }
      if (_bStop) return done();
      work = std::move(posted->work);
      _taskQueue.erase(posted);
    }
    if (work) work();
  }
  return true;
}

bool StorageHandler::runPostedFor(const std::function<bool()>& done,
                                  std::chrono::milliseconds limit) {
  return runPostedUntil(done, limit);
}

void StorageHandler::dropQueuedTasks() {
  size_t dropped = 0;
  {
    std::lock_guard<std::mutex> lock(_taskMutex);
    for (auto it = _taskQueue.begin(); it != _taskQueue.end();) {
      if (it->type == TASK_RUN) {
        ++it;
        continue;
      }
      it = _taskQueue.erase(it);
      ++dropped;
    }
    _itemTasks = 0;
  }
  logPrint("no answer in time: %d queued tasks are dropped until the next round\n",
           static_cast<int>(dropped));
}

size_t StorageHandler::runPostedWork() {
  size_t ran = 0;
  for (;;) {
    std::function<void()> work;
    {
      std::lock_guard<std::mutex> lock(_taskMutex);
      auto posted = std::find_if(_taskQueue.begin(), _taskQueue.end(),
                                 [](const SyncTask& t) { return t.type == TASK_RUN; });
      if (posted == _taskQueue.end()) return ran;
      work = std::move(posted->work);
      _taskQueue.erase(posted);
    }
    if (work) work();
    ++ran;
  }
}

size_t StorageHandler::runQueuedTasks() {
  size_t executed = 0;
  for (;;) {
    SyncTask task;
    {
      std::lock_guard<std::mutex> lock(_taskMutex);
      if (_taskQueue.empty()) return executed;
      task = std::move(_taskQueue.front());
      _taskQueue.pop_front();
      if (task.type != TASK_RUN) --_itemTasks;
    }
    if (task.type == TASK_RUN) {
      if (task.work) task.work();
    } else if (task.type != TASK_WAKE) {
      executeTask(task);
      ++executed;
    }
  }
}

size_t StorageHandler::taskQueueSize() {
  std::lock_guard<std::mutex> lock(_taskMutex);
  return _itemTasks;
}

int32_t StorageHandler::roundWaitSeconds() {
  _interval = intervalSeconds(_shared->settings());
  const int32_t server = _serverInterval.load();
  const int32_t w = server > 0 ? server : 20;
  return std::max(_interval.load(), w);
}

// ---- the task loop ---------------------------------------------------------------------------

void StorageHandler::runScan() {
  const std::clock_t begin = std::clock();
  parseLocal(*_dbTask);
  ++_remote.scans;
  logPrint("parse Local finished, %f elapse\n",
           static_cast<double>(std::clock() - begin) / CLOCKS_PER_SEC);
}

void StorageHandler::reportCountsFromDb() {
  FolderDB& db = *_dbTask;
  _status->reportCounts(_syncId, db.countFilesToDownload(_syncId), db.countFilesToUpload(_syncId),
                        db.countFoldersToUpload(_syncId), db.countItemsToRenameRemotely(_syncId),
                        db.countItemsToDeleteRemotely(_syncId), db.bytesToDownload(_syncId),
                        db.bytesToUpload(_syncId), _failedCount.load());
}

void StorageHandler::taskLoop(bool parseFirst) {
  nameThisThread("vorel-task");
  // Made on the script thread, used from here on by this thread alone.
  _dbTask->claimThread();
  // Disk changes of a page whose rows a kill kept from their commit go back first: the scan
  // would take a server rename carried out for a removal and a new item.
  _applier->takeBackUnsettled();
  if (parseFirst) runScan();
  if (_bStop) return;
  reportCountsFromDb();
  wake();  // the first round starts at once

  size_t sizeAtPassStart = 0;
  bool first = true;
  while (!_bStop) {
    bool skipPop = false;
    const size_t sizeNow = taskQueueSize();
    // Counted in item tasks: posted work is no task of the round's and drives no transfers.
    if (!first && sizeAtPassStart == 1 && sizeNow == 0) {
      // The last queued task was just executed: drive its transfers to their end now.
      runTransfers();
      skipPop = true;
    }
    first = false;
    sizeAtPassStart = sizeNow;

    const int32_t wait = roundWaitSeconds();
    SyncTask task;
    bool got = false;
    if (!skipPop) got = pop(wait, &task);
    logPrint("TASKQUEUE TIMEOUT...\n");
    if (_bStop) break;
    if (got && task.type == TASK_RUN) {
      // An answer's follow-up runs whether or not the session is online now.
      if (task.work) task.work();
      continue;
    }

    if (!_session->sessionOnline()) {
      _status->setSyncing(_syncId, false);
      continue;
    }
    if (got && task.type != TASK_WAKE) {
      executeTask(task);
      continue;
    }
    logPrint("got an empty task...\n");
    if (_bStop) break;
    size_t left = 0;
    {
      std::lock_guard<std::mutex> lock(_taskMutex);
      left = _taskQueue.size();  // posted work included: it runs before the next round
    }
    if (left != 0) {
      logPrint("TaskQueue Size:%d\n", static_cast<int>(left));
      continue;
    }
    runRound();
  }
}

void StorageHandler::runRound() {
  _rounds.fetch_add(1);
  pollThroughGate([this](std::function<void()> done) { pollRoot(std::move(done)); });
  if (_bStop) return;
  logPrint(
      "1:%d||||||||||=============================================================================="
      "===\n",
      static_cast<int>(_remote.foldersToPoll.size()));
  // A folder poll may ask for another folder's (a folder that came back for a new server
  // item inside a removal made here): that one is polled in this round too.
  std::set<int64_t> polled;
  std::set<int64_t> unfinished;
  for (;;) {
    auto next = std::find_if(_remote.foldersToPoll.begin(), _remote.foldersToPoll.end(),
                             [&polled](int64_t id) { return polled.count(id) == 0; });
    if (next == _remote.foldersToPoll.end()) break;
    const int64_t id = *next;
    auto complete = std::make_shared<bool>(false);
    pollThroughGate([this, id, complete](std::function<void()> done) {
      pollFolder(id, [complete, done = std::move(done)](bool ok) {
        *complete = ok;
        done();
      });
    });
    if (_bStop) return;
    polled.insert(id);
    if (*complete) {
      unfinished.erase(id);
    } else {
      unfinished.insert(id);
    }
  }
  _remote.foldersToPoll.clear();
  // A folder whose removal here was split keeps that until its poll went through (which
  // reported the folders split below it too); one that failed is polled again.
  bool splitsPending = false;
  for (int64_t id : unfinished) {
    if (_remote.splitRemovals.count(id) == 0) continue;
    _remote.foldersToPoll.insert(id);
    splitsPending = true;
  }
  if (!splitsPending) {
    _remote.splitRemovals.clear();
    _remote.unseenItems.clear();
  }
  if (const char* why = rootProblem()) {
    // A missing folder or a bare mount point: local folders and downloads made now would land
    // beside the folder's real content, and a scan would take it all for removals. The polls
    // above applied nothing (their items come again), and the scan asked for stays due.
    logPrint("the sync folder %s %s, the round waits until it is back\n", _localPath.c_str(), why);
    return;
  }
  logPrint(
      "2:%d||||||||||=============================================================================="
      "===\n",
      _bReparse.load() || _remote.reparse ? 1 : 0);
  // Taken before the scan: a scan asked for while this one runs (by an event for an item it
  // may have passed already, or by the remote poll) is the next round's.
  const bool byEvents = _bReparse.exchange(false);
  const bool byRemote = std::exchange(_remote.reparse, false);
  if (byEvents || byRemote) {
    runScan();
  } else {
    logPrint("begin checkLocal_DB...\n");
    checkLocal_DB();
    _status->roundFinished(_syncId);
    runTransfers();
  }
}

void StorageHandler::pollThroughGate(const std::function<void(std::function<void()>)>& poll) {
  _bPolling = true;
  // A poll calls its completion exactly once, on whichever thread its last answer came; the
  // gate opens on the task thread, after the work that answer posted before it.
  std::shared_ptr<ResponseGuard> guard = _responseGuard;
  poll([this, guard] { (void)guard->post([this] { _bPolling = false; }); });
  (void)runPostedUntil([this] { return !_bPolling; });
}

void StorageHandler::pollRoot(std::function<void()> done) {
  _poller->pollRemote(kNoId, [done = std::move(done)](bool) { done(); });
}

void StorageHandler::pollFolder(int64_t folderId, const std::function<void(bool)>& done) {
  _poller->pollRemote(folderId, done);
}

void StorageHandler::makeRemoteUnits(int64_t firstSeq) {
  RemoteApplierConfig config;
  config.syncId = _syncId;
  config.rootId = _root.fileId;
  config.localPath = _localPath;
  config.trashPath = _trashPath;
  config.excludeIds = _excludeIds;
  SyncStatus* status = _status;
  const int32_t syncId = _syncId;
  RemoteApplierHooks applierHooks;
  applierHooks.alert = [status, syncId](const std::string& text, const std::string& action) {
    status->postAlert(text, action, syncId);
  };
  applierHooks.newLocalFile = [this](const std::string& abs) { recordNewLocalFile(abs); };
  _applier = std::make_unique<RemoteApplier>(config, _dbTask.get(), &_remote, applierHooks);

  // The request hooks hold the session, the pool and the answer guard, never the engine:
  // the request of a following page runs on a pool worker, which the engine may not outlive.
  // Answers come to the task thread through the guard, and not at all once it is detached.
  FileRequests* files = _session;
  ThreadPool* pool = &_shared->taskPool();
  std::shared_ptr<ResponseGuard> guard = _responseGuard;
  RemotePollerHooks hooks;
  hooks.stopped = [this] { return _bStop.load(); };
  hooks.requestModifyTime = [files, guard](int64_t rootId,
                                           std::function<void(const ModifyTimeAnswer&)> done) {
    files->getRedisFileModifyTime(rootId, [guard, done = std::move(done)](ModifyTimeAnswer answer) {
      auto kept = std::make_shared<ModifyTimeAnswer>(std::move(answer));
      (void)guard->post([done, kept] { done(*kept); });
    });
  };
  hooks.requestTouchedItems = [files, guard](const std::string& sequence, int64_t folderId,
                                             const std::vector<int64_t>& exIds,
                                             const std::string& lastPath, PollAnswer done) {
    files->getAllTouchedItemsByFolder(
        sequence, folderId, exIds, lastPath,
        [guard, done = std::move(done)](TouchedItemsAnswer answer) {
          auto kept = std::make_shared<TouchedItemsAnswer>(std::move(answer));
          (void)guard->post([done, kept] { done(kept->answered ? kept->answer.get() : nullptr); });
        });
  };
  hooks.postToPool = [pool](std::function<void()> job) { (void)pool->enqueue(std::move(job)); };
  hooks.alert = applierHooks.alert;
  hooks.showStatusText = [status, syncId](const std::string& text) {
    status->showStatusText(syncId, text);
  };
  hooks.setServerInterval = [this](int32_t seconds) { _serverInterval = seconds; };
  hooks.loadLastSyncTime = [this] { return _shared->accountDb().getLastSyncTime(_syncId); };
  hooks.storeLastSyncTime = [this](int64_t t) { _shared->accountDb().setLastSyncTime(_syncId, t); };
  hooks.storeFirstSyncTime = [this](int64_t t) {
    _shared->accountDb().setFirstSyncTime(_syncId, t);
  };
  hooks.storeLastParseTime = [this] { storeLastParseTime(); };
  hooks.storeRoot = [this](const FileRecord& root) {
    _shared->accountDb().updateSyncFolderInfo(_syncId, root.fileId, root);
  };
  hooks.now = [] { return nowSeconds(); };
  _poller = std::make_unique<RemotePoller>(firstSeq, _excludeIds, &_root, &_remote, _applier.get(),
                                           hooks);
}

void StorageHandler::checkLocal_DB() { _executor->checkLocal_DB(); }

void StorageHandler::executeTask(const SyncTask& task) { _executor->executeTask(task); }

void StorageHandler::runTransfers() {
  if (const char* why = rootProblem()) {
    logPrint("the sync folder %s %s, no transfer runs\n", _localPath.c_str(), why);
    return;
  }
  _executor->runTransfers();
}

const char* StorageHandler::rootProblem() {
  return syncRootProblem(*_dbTask, _syncId, _localPath, appConfig().markerFileName);
}

// ---- the transfers' side of the engine ---------------------------------------------------------

void StorageHandler::addBytesReceived(int64_t bytes) { _status->addBytesReceived(_syncId, bytes); }
void StorageHandler::addBytesSent(int64_t bytes) { _status->addBytesSent(_syncId, bytes); }
void StorageHandler::removeBytesSent(int64_t bytes) { _status->removeBytesSent(_syncId, bytes); }

void StorageHandler::alert(const std::string& text, const std::string& action) {
  _status->postAlert(text, action, _syncId);
}

void StorageHandler::sendUploadsCompletedMessage(const std::vector<int64_t>& fileIds) {
  _session->sendUploadsCompletedMessage(fileIds.data(), fileIds.size());
}

void StorageHandler::recordNewLocalFile(const std::string& abs) {
  {
    // Remembered for the rename events: the copy has the identity its file had, and the
    // watcher may report the copy's move from the file's path. Kept for some minutes, which
    // is more than any batch of the watcher waits.
    constexpr int64_t kKept = 600;
    const int64_t now = nowSeconds();
    std::lock_guard<std::mutex> lock(_conflictCopiesMutex);
    for (auto it = _conflictCopies.begin(); it != _conflictCopies.end();)
      it = now - it->second > kKept ? _conflictCopies.erase(it) : std::next(it);
    _conflictCopies[abs] = now;
  }
  FolderDB& db = *_dbTask;
  FileRecord parent;
  if (!db.getFileByAbsPath(parentOf(abs), &parent)) {
    logPrint("the folder of %s has no row, the next scan records it\n", abs.c_str());
    return;
  }
  FileRecord known;
  if (db.getFileByPath(relPath(abs), kNoId, &known)) return;
  PathStat st;
  if (statPath(abs, &st) != 0) return;
  const int64_t batchId = parent.fileId != kNoId ? parent.fileId : parent.batchId;
  (void)newLocalRecord(db, abs, st.mtime, false, parent, batchId,
                       static_cast<int64_t>(fileSize(abs)));
  logPrint("the conflict copy %s is recorded as a new local file\n", abs.c_str());
}

// ---- paths ------------------------------------------------------------------------------------

std::string StorageHandler::relPath(const std::string& abs) const {
  if (abs.size() < _parentPath.size()) return ".";
  return "." + toSlashes(abs.substr(_parentPath.size()));
}

std::string StorageHandler::absPath(const std::string& storedPath) const {
  return _parentPath + toBackslashes(storedPath.empty() ? storedPath : storedPath.substr(1));
}

void StorageHandler::storeLastParseTime() {
  _lastParseTime = nowSeconds();
  _shared->accountDb().setLastParseTime(_syncId, _lastParseTime.load());
}

}  // namespace vorel
