#include "controller/sync_controller.h"

#include <curl/curl.h>
#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "controller/controller_session.h"
#include "controller/watchdog.h"
#include "db/account_records.h"
#include "db/local_db.h"
#include "engine/storage_handler.h"
#include "transfer/http_request.h"
#include "transfer/local_notifier.h"
#include "util/app_config.h"
#include "util/exit.h"
#include "util/log.h"
#include "util/paths.h"
#include "util/shell.h"
#include "util/thread_pool.h"

namespace vorel {
namespace {

// The settings every engine reads; made once per process and never destroyed.
SyncSettings& processSettings() {
  static SyncSettings* const settings = new SyncSettings();
  return *settings;
}

}  // namespace

struct SyncController::CreationContext {
  FileRecord record;  // the new local item that stands for the local folder
  int64_t rootSize = 0;
  int32_t syncId = 0;
  std::string localPath;
  std::vector<int64_t> excludeIds;
  int64_t createTime = 0;
};

SyncController::SyncController() : SyncController(Options{}) {}

SyncController::SyncController(Options options)
    : accountDb_(std::make_unique<AccountDB>(appConfig().dataFolder)),
      session_(options.session ? std::move(options.session) : processSession()),
      statuses_(localNotifierBaseUrl(appConfig().notifierPort)),
      runWatchdog_(options.watchdog) {
  std::snprintf(notifierUrl_, sizeof notifierUrl_, "http://127.0.0.1:%d/",
                appConfig().notifierPort);
  std::srand(static_cast<unsigned>(std::time(nullptr)));
}

SyncController::~SyncController() {
  // Only tests destroy a controller: the engines go before the pools they use. A folder
  // registration still queued on taskPool_ may add one more engine: stop again after it.
  auto stopEngines = [this] {
    std::lock_guard<std::mutex> lock(folderMutex_);
    for (auto& [id, engine] : engines_) engine->stop();
    engines_.clear();
    refreshWakeListLocked();
  };
  stopEngines();
  if (taskPool_) taskPool_->shutdown();
  stopEngines();
  if (statusPool_) statusPool_->shutdown();
  statuses_.setPool(nullptr);
  if (watchdogThread_.joinable()) watchdogThread_.detach();
}

const SyncSettings& SyncController::settings() { return processSettings(); }

void SyncController::postAlert(const std::string& text, const std::string& action, int32_t taskId) {
  vorel::postAlert(text, action, taskId);
}

void SyncController::reportError(int errNo) { vorel::reportError(errNo); }

EngineLinks SyncController::engineLinks() { return EngineLinks{this, &session_->files(), this}; }

void SyncController::startUp() {
  AppConfig& config = appConfig();
  (void)curl_global_init(CURL_GLOBAL_ALL);
  logPrint("SIZE-OF CURL_OFF_T:%d\n", static_cast<int>(sizeof(curl_off_t)));
  (void)processSettings();
  LocalNotifier::create(config.notifierPort);

  trashPath_ = joinPath(config.dataFolder, "trash");
  PathStat st;
  if (statPath(trashPath_, &st) != 0 && makeFolder(trashPath_) == -1) {
    logPrint("can not create the trash folder:%s\n", trashPath_.c_str());
    exitProcess(7);
  }
  logPrint("bThreadSafe:%d\n", sqlite3_threadsafe());
  accountDb_->openDB();
  accountDb_->loadSettings(&processSettings());
  if (config.accountId == -1) config.accountId = accountDb_->getUserId();
  if (config.sessionId.empty()) config.sessionId = accountDb_->getSessionId();
  session_->setUserId(config.accountId);

  taskPool_ = std::make_unique<ThreadPool>(10);
  statusPool_ = std::make_unique<ThreadPool>(1);
  statuses_.setPool(statusPool_.get());

  logPrint("begin getSyncFolders:%lld...\n", static_cast<long long>(config.accountId));
  // No other thread reaches engines_ yet: the session connects only after this.
  accountDb_->getSyncFolders([this](const SyncFolderEntry& entry) { openSyncFolder(entry); });

  session_->connect([this] { onAuthenticated(); });
  if (runWatchdog_) watchdogThread_ = startWatchdog(&heartbeat_);
}

void SyncController::openSyncFolder(const SyncFolderEntry& entry) {
  auto engine =
      std::make_shared<StorageHandler>(entry.id, entry.root, entry.localPath, entry.excludeIds,
                                       engineLinks(), entry.firstSyncTime, false, entry.createTime);
  engines_[entry.id] = engine;
  refreshWakeListLocked();
  engine->start(true);
}

void SyncController::refreshWakeListLocked() {
  std::vector<std::shared_ptr<StorageHandler>> list;
  list.reserve(engines_.size());
  for (auto& [id, engine] : engines_) list.push_back(engine);
  std::lock_guard<std::mutex> lock(wakeListMutex_);
  wakeList_.swap(list);
}

void SyncController::onAuthenticated() {
  logPrint("reconnected....\n");
  // The session marks itself online only after this returns, and a task thread woken before
  // that would drop its wake-up as "offline" and sleep a whole round interval. So the wake-up
  // waits on a pool worker (never on the network thread) until the session is online.
  auto wakeAll = [this] {
    for (int waited = 0; !session_->files().sessionOnline() && waited < 5000; waited += 10)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::vector<std::shared_ptr<StorageHandler>> snapshot;
    {
      std::lock_guard<std::mutex> lock(wakeListMutex_);
      snapshot = wakeList_;
    }
    // An engine removed meanwhile is already stopped: its wake-up is never read.
    for (auto& engine : snapshot) engine->wake();
  };
  if (taskPool_) {
    (void)taskPool_->enqueue(wakeAll);
  } else {
    wakeAll();
  }
}

void SyncController::addASync(int32_t syncId, bool local2Remote, const FileRecord& root,
                              const std::string& localPath, const std::vector<int64_t>& excludeIds,
                              int64_t createTime, const std::function<void()>& done) {
  (void)done;  // never called: the script side learns of a new folder by the alert
  std::unique_lock<std::mutex> lock(folderMutex_);
  if (engines_.count(syncId)) return;
  if (!local2Remote) {
    auto engine = std::make_shared<StorageHandler>(syncId, root, localPath, excludeIds,
                                                   engineLinks(), -1, false, createTime);
    engine->start(false);
    engine->wake();
    engines_[syncId] = engine;
    refreshWakeListLocked();
    return;
  }
  logPrint("actions:%d\n", root.actions);
  if (!(root.actions & ACT_CREATE_FOLDER)) {
    reportError(CANT_CREATE_FOLDER);
    return;
  }
  // One server folder per sync folder: a second request while the first is unanswered would
  // create a twin folder on the server and a second engine for the same id.
  if (pendingCreations_.count(syncId)) {
    logPrint("the server folder of sync folder %d is being created already\n", syncId);
    return;
  }
  PathStat st;
  const bool isFolder = statPath(localPath, &st) == 0 && (st.mode & kModeFolder);
  const std::string local = withoutTrailingSeparators(localPath);
  const size_t sep = local.rfind(kSep);
  const std::string name = sep == std::string::npos ? local : local.substr(sep + 1);
  FileRecord record(isFolder ? ITEM_FOLDER : ITEM_FILE, root.ownerId, name, root.fileId,
                    "./" + name, 0);
  record.actions = root.actions;
  record.syncId = syncId;
  record.l_status = LOCAL_NEW;

  auto context = std::make_shared<CreationContext>();
  context->record = record;
  context->rootSize = root.fileSize;
  context->syncId = syncId;
  context->localPath = localPath;
  context->excludeIds = excludeIds;
  context->createTime = createTime;
  pendingCreations_.insert(syncId);
  lock.unlock();  // the completion may run at once, on this thread
  session_->files().createDir(
      record, [this, context](int32_t resultCode, int64_t dirId, const FileRecord& info) {
        syncUpReady(resultCode, dirId, info, context);
      });
}

void SyncController::syncUpReady(int32_t resultCode, int64_t dirId, const FileRecord& info,
                                 const std::shared_ptr<CreationContext>& context) {
  logPrint("resCode:%d\nactions:%d\n", resultCode, info.actions);
  if (resultCode != 0) exitProcess(8);
  FileRecord root = context->record;
  root.fileId = dirId;
  root.fileType = info.fileType;
  root.actions = info.actions;
  root.fileSize = context->rootSize;
  root.l_status = SYNCED;
  // The network thread neither builds an engine nor waits for folderMutex_, which a command
  // may hold while it waits for an engine that waits for this thread.
  (void)taskPool_->enqueue(
      [this, root, dirId, info, context] { registerCreatedFolder(root, dirId, info, context); });
}

void SyncController::registerCreatedFolder(const FileRecord& root, int64_t dirId,
                                           const FileRecord& info,
                                           const std::shared_ptr<CreationContext>& context) {
  {
    // Held while the engine is built: a first synchronisation rewrites the folder database
    // and the root's marker, which an engine of the same id started meanwhile (startASync,
    // addASync of the server folder) is using. That engine wins; nothing is built. The server
    // folder exists all the same: it is recorded and the script side is told below.
    std::lock_guard<std::mutex> lock(folderMutex_);
    pendingCreations_.erase(context->syncId);
    if (engines_.count(context->syncId)) {
      logPrint("sync folder %d runs already, the created folder is not started\n", context->syncId);
    } else {
      auto engine = std::make_shared<StorageHandler>(context->syncId, root, context->localPath,
                                                     context->excludeIds, engineLinks(), -1, true,
                                                     context->createTime);
      engine->start(false);
      engines_[context->syncId] = engine;
      refreshWakeListLocked();
    }
  }
  FileRecord stored = info;
  stored.fileSize = context->rootSize;
  (void)taskPool_->enqueue([this, id = context->syncId, dirId, stored] {
    accountDb_->updateSyncFolderInfo(id, dirId, stored);
  });
  postAlert(std::to_string(dirId) + "--" + root.fileName, "syncUpReady", -1);
}

void SyncController::destroyEngineLocked(int32_t syncId) {
  auto it = engines_.find(syncId);
  if (it == engines_.end()) return;
  std::shared_ptr<StorageHandler> engine = it->second;
  engines_.erase(it);
  refreshWakeListLocked();
  // Stopped here, on the script thread: a snapshot on the network thread may hold the
  // last reference, and then only frees the memory.
  engine->stop();
}

void SyncController::removeASync(int32_t syncId) {
  logPrint("------------removeASync----------------begin\n");
  std::lock_guard<std::mutex> lock(folderMutex_);
  destroyEngineLocked(syncId);
  logPrint("------------removeASync----------------end\n");
}

void SyncController::stopASync(int32_t syncId) {
  logPrint("---------stopASync------------------\n");
  std::lock_guard<std::mutex> lock(folderMutex_);
  destroyEngineLocked(syncId);
  logPrint("------------stopASync----------------end\n");
}

void SyncController::startASync(int32_t syncId) {
  logPrint("---------startASync--------------begin\n");
  std::lock_guard<std::mutex> lock(folderMutex_);
  if (!engines_.count(syncId)) {
    accountDb_->getSyncFolder(syncId, [this](const SyncFolderEntry& e) { openSyncFolder(e); });
    logPrint("---------startASync--------------end\n");
  }
}

void SyncController::startSync() {
  logPrint("---------startSync--------------begin\n");
  std::lock_guard<std::mutex> lock(folderMutex_);
  for (auto& [id, engine] : engines_) engine->wake();
  logPrint("---------startSync--------------end\n");
}

void SyncController::stopSync() {
  logPrint("---------stopSync------------------\n");
  std::lock_guard<std::mutex> lock(folderMutex_);
  for (auto& [id, engine] : engines_) statuses_.setSyncing(id, false);
}

void SyncController::settingChanged() {
  const float before = processSettings().syncTimeInterval.load();
  accountDb_->loadSettings(&processSettings());
  std::lock_guard<std::mutex> lock(folderMutex_);
  if (static_cast<double>(before) > 0.1 && processSettings().syncTimeInterval.load() < 0.001f) {
    for (auto& [id, engine] : engines_) engine->wake();
  }
}

void SyncController::dispatchItemEvent(const std::string& path,
                                       const std::function<void(StorageHandler&)>& handler) {
  std::lock_guard<std::mutex> lock(folderMutex_);
  for (auto& [id, engine] : engines_) {
    const std::string prefix = engine->localPath() + kSep;
    if (path.compare(0, prefix.size(), prefix) == 0) {
      handler(*engine);
      return;
    }
  }
}

void SyncController::renameAnItem(const std::string& oldPath, const std::string& newPath) {
  dispatchItemEvent(oldPath,
                    [&](StorageHandler& engine) { engine.renameAnItem(oldPath, newPath); });
}

void SyncController::touch(int32_t networkingState) {
  (void)countHeartbeat(heartbeat_, networkingState, session_->files().sessionOnline());
}

AccountDB* SyncController::accountDatabase() { return accountDb_.get(); }

std::vector<int32_t> SyncController::runningIds() {
  std::lock_guard<std::mutex> lock(folderMutex_);
  std::vector<int32_t> ids;
  for (auto& [id, engine] : engines_) ids.push_back(id);
  return ids;
}

std::shared_ptr<StorageHandler> SyncController::engine(int32_t syncId) {
  std::lock_guard<std::mutex> lock(folderMutex_);
  auto it = engines_.find(syncId);
  return it == engines_.end() ? nullptr : it->second;
}

}  // namespace vorel
