// StorageHandler: the sync engine of one sync folder (one local folder bound to one server
// folder). It keeps the lifecycle, the task queue and the round; the phases live in units
// of their own (local scan and events in local_scan.cpp and local_events.cpp, the task
// execution in TaskExecutor).
//
// Threads: construction, destruction and the local events (createAnItem, removeAnItem,
// renameAnItem, newVersion) run on the host's script thread, the events while the controller
// holds its folder-map lock, and use _dbEvents only. The task thread runs the scans, rounds
// and tasks on _dbTask, and is its only user. Each re-walk thread opens a FolderDB of its
// own. wake, enqueue and the status getters may be called from any thread.
//
// Server answers: an answer arrives on the session's network thread and does no database or
// disk work there. It reads what it needs from the answer and posts the rest as a closure
// to the task queue through the ResponseGuard (ResponseGuard::post); the task thread runs
// it. Once stop() began, posted work is dropped. A FolderDB checks that only the thread that
// owns it runs statements on it (VOREL_THREAD_CHECKS), so a break ends the test run loudly.
//
// Locks: _taskMutex, _parseMutex, _sleepMutex and _markedMutex are never held together, and
// a ResponseGuard's mutex is taken before _taskMutex only (post). None is held across a
// server request, a commit or posted work.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "db/file_record.h"
#include "db/folder_status_sink.h"
#include "engine/remote_shared.h"
#include "transfer/transfer_engine.h"

namespace vorel {

class FileRequests;
class FolderDB;
class RemoteApplier;
class RemotePoller;
class SharedObjects;
class StorageHandler;
class SyncStatus;
class TaskExecutor;
class TransferDriver;
class TransferManager;

// The controller's objects an engine works through; each outlives every engine.
struct EngineLinks {
  SyncStatus* status = nullptr;
  FileRequests* files = nullptr;
  SharedObjects* shared = nullptr;
};

// The way back from a server answer to its engine's task thread. Answers hold it by
// shared_ptr and may outlive the engine; stop() detaches it. Any thread.
class ResponseGuard {
 public:
  explicit ResponseGuard(StorageHandler* engine) : engine_(engine) {}
  // Appends work for the task thread. False, and the work is dropped (logged), once the
  // engine stopped: the engine's rows and folder are no longer the answer's to change.
  bool post(std::function<void()> work);
  // Called by stop(): from now on post drops its work.
  void detach();

 private:
  std::mutex mutex_;
  StorageHandler* engine_;  // guarded by mutex_; null once detached
};

// localPath without separators at its end ("/x/Docs/" is "/x/Docs"); "/" stays. A sync
// folder's path is compared, cut and named by its last component, all of which a trailing
// separator would break.
std::string withoutTrailingSeparators(const std::string& localPath);

// One entry of the task queue: a copy of the item's row when the task was made, or (TASK_RUN)
// work posted by a server answer.
struct SyncTask {
  FileRecord record;
  int32_t type = TASK_WAKE;
  std::function<void()> work;  // TASK_RUN only
};

class StorageHandler : public FolderEngineView, public TransferEngine {
 public:
  // firstSeq: the folder's stored firstSyncTime, or -1 (kept by the remote polling).
  // firstSync: the folder was just added and never synchronised. Opens the folder database
  // (schema first), creates the engine's trash folder (exit 43 when it cannot be made).
  // REQUIRES: every pointer of links is set.
  StorageHandler(int32_t syncId, const FileRecord& root, const std::string& localPath,
                 const std::vector<int64_t>& excludeIds, const EngineLinks& links, int64_t firstSeq,
                 bool firstSync, int64_t createTime);
  // Stops the engine (see stop) if that has not happened yet.
  ~StorageHandler() override;
  StorageHandler(const StorageHandler&) = delete;
  StorageHandler& operator=(const StorageHandler&) = delete;

  // Creates the status entry and starts the task thread; with parseFirst the thread begins
  // with a full scan. REQUIRES: called once, on the script thread.
  void start(bool parseFirst);
  // Sets _bStop, wakes and joins the task thread and every re-walk thread, closes the
  // connections. Idempotent. REQUIRES: script thread (or the thread that owns the engine);
  // never one of the engine's own threads.
  void stop();

  // Appends a TASK_WAKE. Any thread.
  void wake();
  // Appends a TASK_WAKE only when the round interval is 0 (every change syncs at once).
  void wakeIfImmediate();
  // Appends a task with a copy of record. Any thread.
  void enqueue(const FileRecord& record, int32_t type);
  // Where server answers post their work for the task thread.
  std::shared_ptr<ResponseGuard> responseGuard() const { return _responseGuard; }
  // Runs the posted work waiting in the queue, on the calling thread; the number run. For a
  // thread that stands in for a task thread that was never started (tests).
  // REQUIRES: start() was not called.
  size_t runPostedWork();
  // Runs the queued tasks, posted work included, on the calling thread until the queue is
  // empty (wake-ups are skipped); the number of item tasks executed. For tests that stand in
  // for the task thread. REQUIRES: start() was not called.
  size_t runQueuedTasks();

  // ---- for the phases of a round (task thread) ------------------------------------------
  // Runs posted work as it arrives until done() holds, the engine stops or limit passed;
  // whether done() held. The waits of a round for a server answer go through here.
  bool runPostedFor(const std::function<bool()>& done, std::chrono::milliseconds limit);
  // Removes every item task and wake-up from the queue; posted work stays (a late answer is
  // still applied).
  void dropQueuedTasks();
  bool stopping() const { return _bStop.load(); }
  // Asks the next round for a full scan instead of the database check (any thread).
  void requestScan() { _bReparse = true; }
  bool scanRequested() const { return _bReparse.load(); }

  // ---- local events (script thread; _dbEvents) ------------------------------------------
  void createAnItem(const std::string& path);
  void removeAnItem(const std::string& path);
  void renameAnItem(const std::string& oldPath, const std::string& newPath);
  void newVersion(const std::string& path);
  // Records a new local item or a changed file; the number of items recorded for a new
  // folder, 0 otherwise. parentOut receives the row of the parent folder.
  long outgoing_createAnItem(const std::string& path, FileRecord& parentOut);

  // ---- the full scan and its building blocks (any thread, with that thread's db) -------
  void parseLocal(FolderDB& db);
  void compareItem(FolderDB& db, const FileRecord& parent, const std::string& path, bool recurse);
  void walkChildren(FolderDB& db, const FileRecord& folderRecord, const std::string& path);
  // parentReadIn: db.holdEpoch() when parent was read (0: not known). A parent without a
  // server id is read again before a new row takes its id, unless it is still current.
  void walkFolder(FolderDB& db, int purpose, const std::string& path, const FileRecord& parent,
                  int64_t batchId, long& counter, uint64_t parentReadIn = 0);
  FileRecord newLocalRecord(FolderDB& db, const std::string& path, int64_t mTime, bool isFolder,
                            const FileRecord& parent, int64_t batchId, int64_t size,
                            uint64_t parentReadIn = 0);
  void renameInDb(FolderDB& db, FileRecord rec, const std::string& newStoredPath);
  void markNewVersion(FolderDB& db, const FileRecord& rec, int64_t mTime, int64_t size,
                      const std::string& digest);
  // The file of row rowId compared again once the row is synchronised after other work (its
  // rename or move sent): an edit made meanwhile was not marked then, since the row could not
  // take state 8, and it kept the row's time, so it is seen now.
  void compareAgainWhenSynced(FolderDB& db, int64_t rowId);

  // ---- paths ----------------------------------------------------------------------------
  // "." + absPath without _parentPath, "/" separators. REQUIRES: absPath lies in the folder.
  std::string relPath(const std::string& absPath) const override;
  // _parentPath + storedPath without its first character, local separators.
  std::string absPath(const std::string& storedPath) const override;

  // ---- FolderEngineView -------------------------------------------------------------------
  int64_t rootFileId() const override { return _root.fileId; }
  std::string uniqueId() const override { return _uniqueId; }
  void countFailedFile() override { _failedCount.fetch_add(1); }

  // ---- TransferEngine (task thread, inside the transfer run; stopRequested anywhere) ------
  bool stopRequested() const override { return _bStop.load(); }
  void addBytesReceived(int64_t bytes) override;
  void addBytesSent(int64_t bytes) override;
  void removeBytesSent(int64_t bytes) override;
  void alert(const std::string& text, const std::string& action) override;
  void sendUploadsCompletedMessage(const std::vector<int64_t>& fileIds) override;
  // A conflict copy that a download moved aside: recorded as a new local file under the row
  // its folder's marker names (left to the next scan when there is none).
  void recordNewLocalFile(const std::string& absPath) override;
  // The transfer driver, made by start(); null before.
  TransferManager* transferManager() { return _transfers.get(); }

  // ---- read-only views --------------------------------------------------------------------
  int32_t syncId() const override { return _syncId; }
  const std::string& localPath() const { return _localPath; }
  const std::string& trashPath() const { return _trashPath; }
  // The wait of the task loop between rounds, in seconds, for the current settings.
  int32_t roundWaitSeconds();
  // Item tasks waiting (posted work not counted).
  size_t taskQueueSize();
  // Number of re-walk threads not yet joined (script thread).
  size_t rewalkThreadCount() const { return _parseThreads.size(); }
  // Wake-ups appended so far, stop's own included (for tests and diagnostics).
  int64_t wakeCount() const { return _wakes.load(); }
  // Rounds the task loop has started (for tests and diagnostics).
  int64_t roundsStarted() const { return _rounds.load(); }
  // The folder database of the local events (script thread only).
  FolderDB& eventsDb() { return *_dbEvents; }
  // The folder database of the task thread. REQUIRES: called on the task thread.
  FolderDB& taskDb() override { return *_dbTask; }
  SyncStatus& status() { return *_status; }
  FileRequests& files() { return *_session; }
  TaskExecutor& taskExecutor() { return *_executor; }
  SharedObjects& shared() { return *_shared; }
  // The remote application unit (task thread).
  RemoteApplier& remoteApplier() { return *_applier; }

 private:
  // ---- task queue and loop ------------------------------------------------------------------
  friend class ResponseGuard;
  // Appends posted work (TASK_RUN). Any thread; ResponseGuard::post only.
  void post(std::function<void()> work);
  // Takes the first task, waiting up to timeout seconds for one; false on time-out.
  bool pop(int32_t timeoutSeconds, SyncTask* out);
  void clear();
  // Runs posted work, on the task thread, as it arrives until done() holds, the engine
  // stops or limit passed (none: no limit); whether done() held. Item tasks stay queued. The
  // waits of a round for an answer go through here, so that the answer's own posted work can
  // run meanwhile.
  bool runPostedUntil(const std::function<bool()>& done,
                      std::optional<std::chrono::milliseconds> limit = std::nullopt);
  void taskLoop(bool parseFirst);
  void runRound();
  void runScan();
  void reportCountsFromDb();
  // Starts one poll and waits at the poll gate until its completion ran. The completion may
  // be called on any thread; it posts the gate's opening to the task thread.
  void pollThroughGate(const std::function<void(std::function<void()>)>& poll);
  // The phases of a round built elsewhere (remote polling, database check, task execution,
  // transfers); each is called through here so the loop stays as it is when they arrive.
  void pollRoot(std::function<void()> done);
  // done gets whether the poll ended normally.
  void pollFolder(int64_t folderId, const std::function<void(bool)>& done);
  // The remote polling and application units, on _dbTask and _remote.
  void makeRemoteUnits(int64_t firstSeq);
  void checkLocal_DB();
  void executeTask(const SyncTask& task);
  void runTransfers();
  // Why the sync folder on disk is not the synchronised folder now (syncRootProblem on
  // _dbTask), or null. Task thread.
  const char* rootProblem();

  // ---- scan helpers --------------------------------------------------------------------------
  void markSeen(int64_t id);
  // fileDigest of path; a large file (size bytes) is read outside db's transaction, which
  // would otherwise keep the other connections waiting for the whole read. Others may write
  // meanwhile: row, the file's row as the caller read it, is then read again, and the digest
  // is given only when the row still names the same item in the same state. Empty: nothing
  // is to be written.
  static std::string digestOf(FolderDB& db, const std::string& path, int64_t size, FileRecord* row);
  void storeLastParseTime();
  // False (logged and alerted) when the sync root is missing, or empty without its marker
  // while the database knows items in it, which is what an unmounted drive leaves behind:
  // such a folder is not scanned at all.
  bool rootLooksMounted(FolderDB& db);
  // Entries of a folder worth visiting; links and devices are skipped and logged once per scan.
  std::vector<std::string> listChildren(const std::string& path);
  // The sync root exists and has its marker or some content (not a bare mount point).
  bool rootPresent();
  // A rename event's old path holds f's file again with the time and digest f recorded:
  // what was moved away is another file. Script thread.
  bool heldAtOldPath(FileRecord& f, const std::string& oldPath);
  // A rename event onto the path of target, another known item: moved (the row at oldPath,
  // which is gone) replaced it, and target's own content is no longer there (a file holds
  // another digest, a folder moved's marker). Only for a target whose content was on disk.
  // Script thread.
  bool replacedByMove(FileRecord& target, const FileRecord& moved, const std::string& oldPath,
                      const std::string& newPath);
  // A rename event from oldPath, the path of f, a file the engine kept a local edit of as a
  // conflict copy lately: copyPath receives that copy's path when its file is gone from there
  // (it is forgotten then). Script thread.
  bool movedConflictCopy(const FileRecord& f, const std::string& oldPath, std::string* copyPath);
  // The engine's root row; inserted from _root when the database has none yet.
  void ensureRootRow(FolderDB& db);
  // A file a walk met, whose row is row: its time, size and digest against the row's.
  void compareKnownFile(FolderDB& db, FileRecord row, const std::string& path, int64_t mTime,
                        int64_t size);
  // A known file an event reports written (newVersion, or a creation of a known path), whose
  // row is row: a new version when its content is neither the row's nor the right is missing.
  // True when it was marked.
  bool compareWrittenFile(FolderDB& db, FileRecord row, const std::string& path, int64_t mTime);
  // Gives folder (absolute) a row as a new folder when it has none, and the folders above it
  // that have none either, as a walk records new folders. False when it cannot: a folder its
  // marker names a row of, no right to create folders, or not a folder. Script thread.
  bool recordMissingFolders(const std::string& folder);
  // A folder without a marker whose path names a row is either that row's folder with its
  // marker lost, or a new folder that took the name of one renamed while the engine was
  // stopped. The scan sets such folders aside and settles them after its walk: one whose row
  // the walk met through its marker elsewhere is new; the others claim their row.
  struct PathOnlyMatch {
    std::string path;
    FileRecord parent;
    int64_t rowId;
  };
  void settlePathOnlyMatches(FolderDB& db);
  bool seen(int64_t id);
  // What a walk needs to know of one item, from one system call.
  struct ItemInfo {
    bool folder = false;
    bool link = false;
    bool other = false;  // device, FIFO, socket
    bool hidden = false;
    int64_t mTime = 0;
    int64_t size = 0;  // 64-bit; 0 for a folder
  };
  // False when path cannot be examined. The sync root is followed when it is a link;
  // nothing below it is.
  bool inspectItem(const std::string& path, ItemInfo* info);
  // The ignore rules of a walk; true when path is to be skipped, else info describes it.
  bool ignoredByWalk(const std::string& path, const char* missingLog, ItemInfo* info);

  // An event's path is used only when it names an item below the sync root in plain form
  // (no empty, "." or ".." component) and no part of it below the root is a symbolic link:
  // anything else could make the event read, record or walk what lies outside the folder.
  // Logged when refused.
  bool usableEventPath(const std::string& path) const;

  // ---- re-walk threads -------------------------------------------------------------------------
  void rewalkLoop(const std::string& path, const FileRecord& parent, int64_t startTime);

  // Server answers reach the engine only through this guard, which stop() detaches.
  const std::shared_ptr<ResponseGuard> _responseGuard = std::make_shared<ResponseGuard>(this);

  // constant after construction
  const int32_t _syncId;
  const int64_t _createTime;
  std::string _uniqueId;
  SyncStatus* const _status;
  FileRequests* const _session;
  SharedObjects* const _shared;
  FileRecord _root;  // changed only by the task thread's remote handling
  const std::vector<int64_t> _excludeIds;
  const std::string _localPath;
  const std::string _parentPath;
  std::string _trashPath;

  std::unique_ptr<FolderDB> _dbEvents;  // script thread
  std::unique_ptr<FolderDB> _dbTask;    // task thread only
  std::unique_ptr<TaskExecutor> _executor;
  // Made by start(), destroyed by stop() after the task thread and before the connections
  // (its queued tasks are destroyed with it, and a task's end may write its row).
  std::unique_ptr<TransferManager> _transfers;
  std::unique_ptr<TransferDriver> _transferDriver;  // _executor's way to _transfers

  std::atomic<bool> _bStop{false};
  bool _stopped = false;  // script thread
  std::atomic<int32_t> _scannedFiles{0};
  std::atomic<int32_t> _scannedFolders{0};
  std::atomic<int64_t> _lastProgressTime{0};
  std::atomic<int32_t> _failedCount{0};
  std::atomic<int64_t> _rounds{0};
  std::atomic<int64_t> _wakes{0};

  std::thread _ptrTaskThread;

  std::mutex _parseMutex;
  std::map<std::string, std::thread> _parseThreads;  // script thread only
  std::set<std::string> _finishedPaths;              // guarded by _parseMutex

  std::mutex _taskMutex;
  std::condition_variable _taskCond;
  std::deque<SyncTask> _taskQueue;  // guarded by _taskMutex
  size_t _itemTasks = 0;            // guarded by _taskMutex: entries other than TASK_RUN

  bool _bPolling = false;  // task thread: a poll's completion has not come back yet

  std::mutex _sleepMutex;
  std::condition_variable _sleepCond;

  // The folders to poll, the re-scan order, the name cache and the sequence: the round and
  // the poll's answers, both on the task thread.
  RemoteShared _remote;
  std::unique_ptr<RemoteApplier> _applier;  // task thread (the poll's answers)
  std::unique_ptr<RemotePoller> _poller;    // task thread
  std::atomic<int32_t> _serverInterval{-1};

  std::mutex _markedMutex;
  std::set<int64_t> _markedIds;  // guarded by _markedMutex
  std::atomic<bool> _bLinkLogged{false};
  std::vector<PathOnlyMatch> _pathOnlyMatches;  // the scan's thread, during parseLocal
  // The conflict copies made lately (absolute path -> when, in seconds): recorded on the task
  // thread, read by the rename events, guarded by _conflictCopiesMutex.
  std::mutex _conflictCopiesMutex;
  std::map<std::string, int64_t> _conflictCopies;

  // A full scan asked for by the local events (script thread), taken by the next round.
  std::atomic<bool> _bReparse{false};
  std::atomic<int32_t> _interval{0};
  std::atomic<int64_t> _lastParseTime{0};
};

}  // namespace vorel
