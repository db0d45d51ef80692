// The local events the script side's watcher reports (created, removed, renamed, written)
// and the re-walk threads that follow a newly created folder until it stops growing.
#include <cerrno>
#include <chrono>
#include <ctime>
#include <iterator>
#include <string_view>

#include "db/json_forms.h"
#include "db/local_db.h"
#include "engine/storage_handler.h"
#include "engine/sync_root.h"
#include "engine/sync_status.h"
#include "transfer/conflict_copy.h"
#include "util/app_config.h"
#include "util/log.h"
#include "util/paths.h"
#include "util/shell.h"

namespace vorel {
namespace {

// Plain character arrays: nothing the engine's threads use is destroyed by the host's exit.
constexpr const char kEq[] =
    "========================================================================================="
    "================";

int64_t nowSeconds() { return static_cast<int64_t>(std::time(nullptr)); }

// How long a rename to a place gone again waits for its next step: the watcher reports the
// steps of one rename together.
constexpr int64_t kOnwardSeconds = 60;

bool pathExists(const std::string& path) {
  PathStat st;
  return statPath(path, &st) == 0;
}

// A removal is taken only for an item known to be gone, not for one that cannot be examined.
bool knownGone(const std::string& path) {
  ItemStat st;
  if (itemStat(path, &st) == 0) return false;
  return errno == ENOENT || errno == ENOTDIR;
}

// The last component of an absolute local path.
std::string baseNameOf(const std::string& path) {
  const size_t sep = path.rfind(kSep);
  return sep == std::string::npos ? path : path.substr(sep + 1);
}

// A server version waits to come down over the local file.
bool waitsForDownload(const FileRecord& f) {
  return f.l_status == NOT_DOWNLOADED || f.l_status == REPLACE_PENDING ||
         ((f.l_status == LOCAL_RENAMED || f.l_status == LOCAL_MOVED) &&
          f.stateAfterMove == NOT_DOWNLOADED);
}

bool isTempPath(const std::string& path) {
  constexpr std::string_view suffix = ".voreltemp";
  const size_t at = path.find(suffix);
  return at != std::string::npos && at + suffix.size() == path.size();
}

}  // namespace

bool StorageHandler::usableEventPath(const std::string& path) const {
  const std::string prefix = _localPath + kSep;
  if (path.size() <= prefix.size() || path.compare(0, prefix.size(), prefix) != 0) {
    logPrint("%s is not below the sync folder, ignore it...\n", path.c_str());
    return false;
  }
  size_t begin = prefix.size();
  while (begin <= path.size()) {
    size_t end = path.find(kSep, begin);
    if (end == std::string::npos) end = path.size();
    const std::string part = path.substr(begin, end - begin);
    if (part.empty() || part == "." || part == "..") {
      logPrint("%s is not a plain path, ignore it...\n", path.c_str());
      return false;
    }
    ItemStat st;
    if (itemStat(path.substr(0, end), &st) != 0) break;  // gone from here down
    if (st.kind == EntryKind::kLink) {
      logPrint("symbolic links are not synchronised, ignore it:%s\n", path.c_str());
      return false;
    }
    begin = end + 1;
  }
  return true;
}

long StorageHandler::outgoing_createAnItem(const std::string& path, FileRecord& parentOut) {
  if (_bStop) return 0;
  PathStat st;
  if (statPath(path, &st) != 0) return 0;
  if (st.hidden) return 0;
  if (isTempPath(path)) {
    logPrint("there is a voreltemp file, we ignore it here...\n");
    return 0;
  }
  const std::string parent = parentOf(path);
  parentOut = FileRecord();
  if (!_dbEvents->getFileByAbsPath(parent, &parentOut)) {
    logPrint("parentInfo does not exist, ignore it...\n");
    return 0;
  }
  const std::string parentRel = relPath(parent);
  if (parentOut.path != parentRel) {
    // The folder's marker names a row stored under another path: the folder was renamed or
    // moved, and that is not recorded yet (its event comes later, or named paths that were
    // gone by then). It is recorded first, as a scan does when it meets the folder. Recording
    // the item under the new path while the folder's items are still stored under the old
    // one gave a known item a second row, on which the folder's rename then failed, leaving
    // the folder's content behind under the old path. A folder at the old path is another
    // one (a new folder under the old name) unless it carries the same marker: then one of
    // the two is a copy whose own event has not come yet.
    const std::string oldLocal = absPath(parentOut.path);
    FileRecord atOld;
    FileRecord atNew;
    const bool copy = pathExists(oldLocal) && _dbEvents->getFileByAbsPath(oldLocal, &atOld) &&
                      atOld.id == parentOut.id;
    if (!copy && !_dbEvents->getFileByPath(parentRel, -1, &atNew) &&
        (parentOut.actions & ACT_RENAME)) {
      renameInDb(*_dbEvents, parentOut, parentRel);
      (void)_dbEvents->getFileById(parentOut.id, &parentOut);
    }
    if (parentOut.path != parentRel) {
      // Not dropped: the next round's full scan settles the folder as it settles any folder
      // it meets (a copy is recorded as new), and records the item with it.
      logPrint("the folder of %s is not recorded under its path yet, it is left to the next scan\n",
               path.c_str());
      _bReparse = true;
      wakeIfImmediate();
      return 0;
    }
  }
  logPrint("outgoing_createAnItem----before getFileByRelPath\n");
  const std::string rel = relPath(path);
  FileRecord existing;
  bool exists = false;
  _dbEvents->getFileByRelPath(_syncId, rel, [&](const FileRecord& row) {
    logPrint("%s exists, with r_status:%d\n", rel.c_str(), row.r_status);
    if (row.r_status != REMOVED && row.l_status != LOCAL_DELETED && !exists) {
      existing = row;
      exists = true;
    }
  });
  const bool isFolder = (st.mode & kModeFolder) != 0;
  if (!exists) {
    logPrint("begin creating an item:%s\n", path.c_str());
    if (isFolder && !(parentOut.actions & ACT_CREATE_FOLDER)) {
      _status->reportError(CANT_CREATE_FOLDER);
      return 0;
    }
    if (!isFolder && !(parentOut.actions & ACT_UPLOAD)) {
      _status->reportError(CANT_UPLOAD);
      return 0;
    }
    _status->setParsing(_syncId, true);
    long counter = 0;
    _bLinkLogged = false;
    walkFolder(*_dbEvents, 0, path, parentOut, parentOut.fileId, counter);
    _status->setParsing(_syncId, false);
    storeLastParseTime();
    return isFolder ? counter : 0;
  }
  if (existing.type == ITEM_FOLDER || isFolder) {
    logPrint("this is NOT create, ignor it...\n");
    return 0;
  }
  (void)compareWrittenFile(*_dbEvents, existing, path, st.mtime);
  return 0;
}

bool StorageHandler::compareWrittenFile(FolderDB& db, FileRecord row, const std::string& path,
                                        int64_t mTime) {
  // The row keeps its time in whole seconds: a save within the second the row was recorded in
  // (a download put in place, an upload's record, the save before) shows the recorded time.
  // The digest tells, for a file that could go up as a new version; in any other state, or
  // without the right, nothing would come of a change anyway.
  const bool couldGoUp = row.l_status == SYNCED && (row.actions & ACT_NEW_VERSION);
  const bool sameTime = row.mTime == mTime;
  if (sameTime && !couldGoUp) {
    logPrint("%s: modify time is the same as in the DB, ignore it...\n", path.c_str());
    return false;
  }
  const auto size = static_cast<int64_t>(fileSize(path));
  const std::string md5 = digestOf(db, path, size, &row);
  if (md5.empty()) return false;
  if (md5 == row.digest) {
    logPrint(sameTime ? "%s: modify time is the same as in the DB, ignore it...\n"
                      : "%s: MD5 code is the same as in the DB, ignore it...\n",
             path.c_str());
    return false;
  }
  if (!(row.actions & ACT_NEW_VERSION)) {
    logPrint("new version not permitted...:%d\n", row.actions);
    _status->reportError(CANT_NEWVERSION);
    return false;
  }
  if (row.l_status != SYNCED) return false;
  if (sameTime) logPrint("%s: written within the second recorded in the DB\n", path.c_str());
  markNewVersion(db, row, mTime, size, md5);
  return true;
}

void StorageHandler::createAnItem(const std::string& path) {
  if (_bStop || !usableEventPath(path)) return;
  logPrint("0:%s\n", kEq);
  std::set<std::string> finished;
  {
    std::lock_guard<std::mutex> lock(_parseMutex);
    finished.swap(_finishedPaths);
  }
  logPrint("1:%s\n", kEq);
  for (const std::string& done : finished) {
    logPrint("finishedPath:%s\n", done.c_str());
    auto it = _parseThreads.find(done);
    if (it != _parseThreads.end()) {
      if (it->second.joinable()) it->second.join();
      _parseThreads.erase(it);
    }
  }
  logPrint("2:%s\n", kEq);
  // An item reported inside a folder that a re-walk thread follows is recorded now all the
  // same, without a thread of its own (the folder's thread covers it). Left to the next walk it
  // was lost when that walk had passed its place already and found nothing new (the thread
  // then ends), or when the folder was renamed or moved before it (the walk follows the path).
  bool followed = false;
  for (const auto& [watched, thread] : _parseThreads) {
    if (path.compare(0, watched.size() + 1, watched + kSep) == 0) followed = true;
  }
  logPrint("3:%s\n", kEq);
  const int64_t t = nowSeconds();
  FileRecord parent;
  long c1 = 0;
  {
    TransactionScope transaction(_dbEvents.get());
    c1 = outgoing_createAnItem(path, parent);
    if (_interval.load() == 0) wake();
  }
  logPrint("the first parse round is over, c1=%ld\n", c1);
  // A folder already followed by a re-walk thread keeps that thread: it sees what is new.
  if (c1 != 0 && !followed && _parseThreads.find(path) == _parseThreads.end()) {
    _parseThreads.emplace(path,
                          std::thread([this, path, parent, t] { rewalkLoop(path, parent, t); }));
  }
}

void StorageHandler::rewalkLoop(const std::string& path, const FileRecord& parent, int64_t t) {
  FolderDB db(appConfig().dataFolder, _syncId, this, _status);
  db.openDB();
  long count = 0;
  while (!_bStop) {
    int64_t now = nowSeconds();
    logPrint("tt2:%lld, tt1:%lld, time-interval:%lld, cc:%ld\n", static_cast<long long>(now),
             static_cast<long long>(t), static_cast<long long>(now - t), count);
    while (now - t < 10) {
      std::unique_lock<std::mutex> lock(_sleepMutex);
      // Waiting on _bStop under _sleepMutex: the stop's broadcast cannot slip in between.
      const bool stopping = _sleepCond.wait_for(lock, std::chrono::seconds(10 - (now - t)),
                                                [this] { return _bStop.load(); });
      lock.unlock();
      now = nowSeconds();
      if (stopping) {
        logPrint("NOT TIME-OUT\n");
        logPrint("SPURIOUS-WAKEUP is ruled out, SEEMS LIKE IT IS QUITTING...\n");
        return;
      }
    }
    // The next walk is due 10 s after this one starts. Counting from before the wait instead
    // would run the next walk right after this one, which finds nothing new in a copy that is
    // still going on and so ends the thread while the folder still fills.
    t = now;
    count = 0;
    {
      TransactionScope transaction(&db);
      logPrint("ANOTHER ROUND BEGINS HERE...\n");
      _status->setParsing(_syncId, true);
      walkFolder(db, 1, path, parent, parent.fileId, count);
      _status->setParsing(_syncId, false);
      storeLastParseTime();
    }
    logPrint("======================================================, CC:%ld\n", count);
    if (count == 0) {
      if (!_bStop) {
        std::lock_guard<std::mutex> lock(_parseMutex);
        _finishedPaths.insert(path);
      }
      return;
    }
  }
}

bool StorageHandler::rootPresent() {
  return syncRootProblem(*_dbEvents, _syncId, _localPath, appConfig().markerFileName) == nullptr;
}

bool StorageHandler::recordMissingFolders(const std::string& folder) {
  // The folders without a row, from folder up to the first one that has a row.
  std::vector<std::string> missing;
  FileRecord known;
  for (std::string at = folder; !_dbEvents->getFileByPath(relPath(at), -1, &known);
       at = parentOf(at)) {
    PathStat st;
    if (at == _localPath || statPath(at, &st) != 0 || !(st.mode & kModeFolder) || st.hidden)
      return false;
    if (_dbEvents->getFileByAbsPath(at, &known)) {
      // A known folder whose own rename is not recorded yet, not a new one.
      logPrint("%s is recorded under another path, it is not recorded as new\n", at.c_str());
      return false;
    }
    missing.push_back(at);
  }
  if (missing.empty()) return true;
  if (!(known.actions & ACT_CREATE_FOLDER)) {
    _status->reportError(CANT_CREATE_FOLDER);
    return false;
  }
  // One new subtree under the known folder, as a walk from there records it.
  const int64_t batchId = known.fileId;
  FileRecord parent = known;
  for (auto it = missing.rbegin(); it != missing.rend(); ++it)
    parent = newLocalRecord(*_dbEvents, *it, 0, true, parent, batchId, 0);
  return true;
}

void StorageHandler::removeAnItem(const std::string& path) {
  if (_bStop || !usableEventPath(path)) return;
  if (!knownGone(path)) return;
  // A watcher reports everything as removed when the drive under the sync folder goes away;
  // those are not the user's deletions.
  if (!rootPresent()) {
    logPrint("the sync folder %s is missing or bare, %s is not removed\n", _localPath.c_str(),
             path.c_str());
    return;
  }
  TransactionScope transaction(_dbEvents.get());
  FileRecord f;
  if (!_dbEvents->getFileByPath(relPath(path), -1, &f)) {
    logPrint("this is NOT remove, ignor it...\n");
    return;
  }
  if (f.l_status == NOT_DOWNLOADED) {
    logPrint("The file info is in NOT_DOWNLOADED status, ignore it...\n");
    return;
  }
  if ((f.l_status == LOCAL_RENAMED || f.l_status == LOCAL_MOVED) &&
      f.stateAfterMove == NOT_DOWNLOADED) {
    // The server has a version the local copy never got: a removal would delete it there.
    // As for a file still to download, the removal is not taken; the server's version comes
    // down under the new name once the rename is sent.
    logPrint("%s waits for the server's new version, its removal is not taken\n", f.path.c_str());
    return;
  }
  if ((f.type == ITEM_FILE && !(f.actions & ACT_DOWNLOAD)) ||
      (f.type != ITEM_FILE && !(f.actions & ACT_VIEW))) {
    logPrint("THIS FILE IS neither VISIBLE nor DOWNLOADABLE...\n ");
    return;
  }
  FileRecord parentRow;
  if (f.parentId != kNoId && !_dbEvents->getPresentFileByFileId(_syncId, f.parentId, &parentRow)) {
    logPrint("the parent folder does not even EXIST, ignor it...\n");
    return;
  }
  // A folder renamed in place is reported as removed: its marker is found in a sibling.
  const std::string parentFolder = parentOf(path);
  std::string renamedTo;
  if (DirReaderPtr dir = openDir(parentFolder)) {
    while (const DirEntry* e = readDir(dir)) {
      if (e->name.empty() || e->name[0] == '.' || e->kind != EntryKind::kFolder) continue;
      HiddenMarker marker;
      const std::string candidate = joinPath(parentFolder, e->name);
      if (readHiddenMarker(candidate, &marker) && marker.id == f.id &&
          (!marker.uSyncId || *marker.uSyncId == _uniqueId)) {
        renamedTo = candidate;
        break;
      }
    }
  }
  if (!(f.actions & ACT_DELETE)) {
    _status->reportError(CANT_DELETE);
    return;
  }
  if (!renamedTo.empty()) {
    renameInDb(*_dbEvents, f, relPath(renamedTo));
  } else {
    (void)_dbEvents->removeItem(_syncId, f);  // a failure is logged; the next scan retries
    wakeIfImmediate();
  }
}

bool StorageHandler::heldAtOldPath(FileRecord& f, const std::string& oldPath) {
  if (f.type != ITEM_FILE || f.digest[0] == '\0') return false;
  ItemStat st;
  if (itemStat(oldPath, &st) != 0 || st.kind != EntryKind::kFile || st.mtime != f.mTime) {
    return false;
  }
  const std::string md5 = digestOf(*_dbEvents, oldPath, static_cast<int64_t>(st.size), &f);
  return !md5.empty() && md5 == f.digest;
}

bool StorageHandler::movedConflictCopy(const FileRecord& f, const std::string& oldPath,
                                       std::string* copyPath) {
  if (f.type != ITEM_FILE) return false;
  std::lock_guard<std::mutex> lock(_conflictCopiesMutex);
  for (auto it = _conflictCopies.begin(); it != _conflictCopies.end(); ++it) {
    const std::string& copy = it->first;
    if (parentOf(copy) != parentOf(oldPath) || !isConflictCopyName(baseNameOf(copy), f.fileName) ||
        !knownGone(copy)) {
      continue;
    }
    *copyPath = copy;
    _conflictCopies.erase(it);
    return true;
  }
  return false;
}

bool StorageHandler::replacedByMove(FileRecord& target, const FileRecord& moved,
                                    const std::string& oldPath, const std::string& newPath) {
  if (target.id == moved.id || target.type != moved.type || !knownGone(oldPath)) return false;
  // Only an item whose own content was on disk here: a file still to come down holds a
  // server version the engine never had, which its removal would delete there.
  const bool onDisk = target.l_status == SYNCED || target.l_status == LOCAL_NEW ||
                      target.l_status == LOCAL_MODIFIED ||
                      ((target.l_status == LOCAL_RENAMED || target.l_status == LOCAL_MOVED) &&
                       target.stateAfterMove != NOT_DOWNLOADED);
  if (!onDisk) return false;
  if (target.type == ITEM_FOLDER) {
    // A folder moved over an empty one brings its marker along.
    HiddenMarker marker;
    return readHiddenMarker(newPath, &marker) && marker.id == moved.id &&
           (!marker.uSyncId || *marker.uSyncId == _uniqueId);
  }
  ItemStat st;
  if (itemStat(newPath, &st) != 0 || st.kind != EntryKind::kFile) return false;
  const std::string md5 = digestOf(*_dbEvents, newPath, static_cast<int64_t>(st.size), &target);
  return !md5.empty() && md5 != target.digest;
}

bool StorageHandler::renamedOnFrom(const std::string& oldPath, FileRecord* out) {
  const auto it = _renamedOnward.find(oldPath);
  if (it == _renamedOnward.end()) return false;
  const int64_t id = it->second.first;
  const bool recent = nowSeconds() - it->second.second <= kOnwardSeconds;
  _renamedOnward.erase(it);
  if (!recent || !_dbEvents->getFileById(id, out)) return false;
  if (out->r_status == REMOVED || out->l_status == LOCAL_DELETED || !knownGone(absPath(out->path)))
    return false;
  logPrint("%s goes on from %s, where a rename took it\n", out->path.c_str(), oldPath.c_str());
  return true;
}

void StorageHandler::renameAnItem(const std::string& oldPath, const std::string& newPath) {
  if (_bStop || !usableEventPath(oldPath)) return;
  if (!pathExists(newPath)) {
    logPrint("the target file does not even exist.");
    // Gone from both places (moved on at once, or moved into a folder the engine then took
    // away for a server removal): nothing here tells where it is, and the row would stay
    // synchronised without a file. The next round's scan settles it.
    FileRecord f;
    if (knownGone(oldPath) &&
        (_dbEvents->getFileByPath(relPath(oldPath), -1, &f) || renamedOnFrom(oldPath, &f))) {
      // The watcher reports a rename in steps quicker than it saw them one by one (a rename
      // of the engine's own for a server rename, the user's right after it: the engine knows
      // the item under either name), so the next step may start from newPath.
      const int64_t now = nowSeconds();
      for (auto it = _renamedOnward.begin(); it != _renamedOnward.end();) {
        it = now - it->second.second > kOnwardSeconds ? _renamedOnward.erase(it) : std::next(it);
      }
      _renamedOnward[newPath] = {f.id, now};
      logPrint("%s is at neither place, the next round scans\n", f.path.c_str());
      _bReparse = true;
      wakeIfImmediate();
    }
    return;
  }
  // Moved out of the sync folder: for this folder the item is gone.
  if (newPath.compare(0, _localPath.size() + 1, _localPath + kSep) != 0) {
    logPrint("%s is moved out of the sync folder, handled as a removal\n", oldPath.c_str());
    removeAnItem(oldPath);
    return;
  }
  if (!usableEventPath(newPath)) return;
  TransactionScope transaction(_dbEvents.get());
  FileRecord target;
  FileRecord f;
  const bool known =
      _dbEvents->getFileByPath(relPath(oldPath), -1, &f) || renamedOnFrom(oldPath, &f);
  if (_dbEvents->getFileByPath(relPath(newPath), -1, &target) && target.l_status != LOCAL_DELETED) {
    if (!known || !replacedByMove(target, f, oldPath, newPath)) {
      logPrint("this is NOT rename, ignor it...\n");
      return;
    }
    // The item moved over the one at newPath replaced it. Ignoring the event left the moved
    // item's row at the old path and the replaced one's at the new, both synchronised, while
    // the file there held the other's content.
    if (target.type == ITEM_FILE) {
      // As the watcher reports a file moved over another in one batch (and as a scan finds
      // it): the old path's removal and a new version of the file at the new path, which
      // keeps that item's versions (an editor's save through a temporary file is this too).
      if (waitsForDownload(f)) {
        logPrint("%s waits for the server's new version, its removal is not taken\n",
                 f.path.c_str());
        return;
      }
      if (!(f.actions & ACT_DELETE)) {
        _status->reportError(CANT_DELETE);
        return;
      }
      logPrint("%s replaced %s: removed there, a new version here\n", oldPath.c_str(),
               newPath.c_str());
      if (!_dbEvents->removeItem(_syncId, f)) {
        _bReparse = true;  // the next round's scan settles both
        return;
      }
      ItemStat st;
      if (itemStat(newPath, &st) == 0)
        (void)compareWrittenFile(*_dbEvents, target, newPath, st.mtime);
      wakeIfImmediate();
      return;
    }
    // A folder moved over an empty one keeps its items: the empty one is removed, as its
    // removal event would remove it, and the moved one takes its place.
    if (!(f.actions & ACT_RENAME)) {
      _status->reportError(CANT_RENAME);
      return;
    }
    if (!(target.actions & ACT_DELETE)) {
      _status->reportError(CANT_DELETE);
      return;
    }
    logPrint("%s replaced %s, whose item is removed\n", oldPath.c_str(), newPath.c_str());
    if (!_dbEvents->removeItem(_syncId, target)) {
      _bReparse = true;  // the next round's scan settles both
      return;
    }
    renameInDb(*_dbEvents, f, relPath(newPath));
    return;
  }
  if (known) {
    const std::string newName = baseNameOf(newPath);
    if (parentOf(oldPath) == parentOf(newPath) && isConflictCopyName(newName, f.fileName)) {
      // The engine's own move of a local edit aside before the server's version comes down
      // (the copy is recorded by the engine, or here when its event came first): the row
      // stays with the item, whose server version is still to come.
      logPrint("%s is the conflict copy of %s, recorded as new\n", newPath.c_str(),
               oldPath.c_str());
      FileRecord parent;
      (void)outgoing_createAnItem(newPath, parent);
      return;
    }
    const bool held = heldAtOldPath(f, oldPath);
    std::string copyPath;
    if ((held || waitsForDownload(f)) && movedConflictCopy(f, oldPath, &copyPath)) {
      // The conflict copy the engine made has the identity the item had, and the watcher may
      // take the copy's move for the item's: while the item waits for its server version, or
      // has it at the old path again, the file that moved is the copy. Taking it for the
      // item's rename sent that rename to the server, and the server's version then came down
      // over the copy's content (or the rename was refused, the name being the copy's).
      logPrint("%s is the conflict copy %s moved on\n", newPath.c_str(), copyPath.c_str());
      FileRecord copy;
      if (!_dbEvents->getFileByPath(relPath(copyPath), -1, &copy)) {
        // Its row went already (its creation found no file): the moved file is new.
        FileRecord parent;
        (void)outgoing_createAnItem(newPath, parent);
        return;
      }
      if (!(copy.actions & ACT_RENAME)) {
        _status->reportError(CANT_RENAME);
        return;
      }
      (void)recordMissingFolders(parentOf(newPath));
      renameInDb(*_dbEvents, copy, relPath(newPath));
      return;
    }
    if (held) {
      // The engine put the row's content back at the old path (a download that finished
      // before this event came): that file is the row's, and the one moved away is recorded
      // as new. Taking the rename gave the row the moved file while it claimed the downloaded
      // content, and the download went up again as another item. The moved file may also be
      // one the engine knows elsewhere (a conflict copy it made, moved on by the user, which
      // the watcher took for this item): the next round's scan settles its row.
      logPrint("%s holds its recorded content again, %s is recorded as new\n", oldPath.c_str(),
               newPath.c_str());
      FileRecord parent;
      (void)outgoing_createAnItem(newPath, parent);
      _bReparse = true;
      wakeIfImmediate();
      return;
    }
    if (f.actions & ACT_RENAME) {
      // Moved into a folder whose creation is not recorded yet (its event comes later): the
      // folder is recorded first, as a walk that meets it would, so that the item moves into
      // it instead of being recorded there again as new.
      (void)recordMissingFolders(parentOf(newPath));
      renameInDb(*_dbEvents, f, relPath(newPath));
    } else {
      _status->reportError(CANT_RENAME);
    }
    return;
  }
  logPrint("ATTENTION:rename********************************************\n");
  FileRecord parent;
  (void)outgoing_createAnItem(newPath, parent);
}

void StorageHandler::newVersion(const std::string& path) {
  if (_bStop || !usableEventPath(path)) return;
  PathStat st;
  if (statPath(path, &st) != 0) {
    logPrint("not exist...\n");
    return;
  }
  if (st.hidden) {
    logPrint("this is a hidden file...\n");
    return;
  }
  if (isTempPath(path)) {
    logPrint("there is a voreltemp file, we ignore it here...\n");
    return;
  }
  TransactionScope transaction(_dbEvents.get());
  FileRecord f;
  if (!_dbEvents->getFileByPath(relPath(path), -1, &f)) {
    logPrint("ATTENTION:new version********************************************\n");
    FileRecord parent;
    (void)outgoing_createAnItem(path, parent);
    return;
  }
  // A folder's own time changes with its content; its content has events of its own.
  if ((st.mode & kModeFolder) || f.type == ITEM_FOLDER) return;
  if (compareWrittenFile(*_dbEvents, f, path, st.mtime)) wakeIfImmediate();
}

}  // namespace vorel
