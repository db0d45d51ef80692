// The full scan of a sync folder and its building blocks, shared with the local events:
// compare one item with its row, record a new subtree, record one new item, apply a rename.
#include <cerrno>
#include <cstring>
#include <ctime>
#include <unordered_set>

#include "db/json_forms.h"
#include "db/local_db.h"
#include "engine/storage_handler.h"
#include "engine/sync_root.h"
#include "engine/sync_status.h"
#include "transfer/conflict_copy.h"
#include "transfer/local_notifier.h"
#include "util/app_config.h"
#include "util/log.h"
#include "util/paths.h"

namespace vorel {
namespace {

constexpr const char kTempSuffix[] = ".voreltemp";
// Plain character arrays: the engine's threads may still run while the host's exit destroys
// static objects.
constexpr const char kStars[] =
    "*****************************************************************************";

int64_t nowSeconds() { return static_cast<int64_t>(std::time(nullptr)); }

// A path whose first ".voreltemp" is at its very end is a download's temporary file.
bool isTempPath(const std::string& path) {
  const size_t at = path.find(kTempSuffix);
  return at != std::string::npos && at + sizeof(kTempSuffix) - 1 == path.size();
}

std::string baseName(const std::string& path) {
  const size_t sep = path.rfind(kSep);
  return sep == std::string::npos ? path : path.substr(sep + 1);
}

std::string lastComponent(const std::string& storedPath) {
  const size_t slash = storedPath.rfind('/');
  return slash == std::string::npos ? storedPath : storedPath.substr(slash + 1);
}

bool pathExists(const std::string& path) {
  PathStat st;
  return statPath(path, &st) == 0;
}

// Only an item that is known to be gone is removed: one that cannot be examined (a folder
// the user may not enter, an I/O error) may well still be there.
bool knownGone(const std::string& path) {
  ItemStat st;
  if (itemStat(path, &st) == 0) return false;
  return errno == ENOENT || errno == ENOTDIR;
}

}  // namespace

void StorageHandler::markSeen(int64_t id) {
  std::lock_guard<std::mutex> lock(_markedMutex);
  _markedIds.insert(id);
}

bool StorageHandler::seen(int64_t id) {
  std::lock_guard<std::mutex> lock(_markedMutex);
  return _markedIds.count(id) != 0;
}

bool StorageHandler::inspectItem(const std::string& path, ItemInfo* info) {
  // One system call per item: a scan visits every item of the folder, and the type, the
  // time and the 64-bit size all come from it. The sync root itself may be a link.
  ItemStat st;
  if (itemStat(path, &st, path == _localPath) != 0) return false;
  info->link = st.kind == EntryKind::kLink;
  info->folder = st.kind == EntryKind::kFolder;
  info->other = st.kind == EntryKind::kDevice;
  // Hidden as statPath sees it (Windows: the attribute; POSIX: a leading "."), and the marker
  // file always, whatever its attributes: it must never be synchronised. The sync root is what
  // the user chose to synchronise, whatever its own name or attributes.
  info->hidden = path != _localPath && (st.hidden || baseName(path) == appConfig().markerFileName);
  info->mTime = st.mtime;
  info->size = info->folder ? 0 : static_cast<int64_t>(st.size);
  return true;
}

bool StorageHandler::ignoredByWalk(const std::string& path, const char* missingLog,
                                   ItemInfo* info) {
  if (isTempPath(path)) {
    logPrint("there is a voreltemp file, we ignore it here...\n");
    return true;
  }
  if (!inspectItem(path, info)) {
    logPrint(missingLog, path.c_str());
    return true;
  }
  // A link is not synchronised: following it could leave the sync folder or walk in circles.
  if (info->link) {
    if (!_bLinkLogged.exchange(true))
      logPrint("symbolic links are not synchronised, ignore it:%s\n", path.c_str());
    return true;
  }
  if (info->hidden) {
    logPrint("this is a hidden file/folder, ignore it...\n");
    return true;
  }
  if (info->other) {
    logPrint("%s is neither a file nor a folder, ignore it...\n", path.c_str());
    return true;
  }
  return false;
}

std::vector<std::string> StorageHandler::listChildren(const std::string& path) {
  std::vector<std::string> names;
  DirReaderPtr dir = openDir(path);
  if (!dir) return names;
  while (const DirEntry* e = readDir(dir)) {
    if (e->name.empty() || e->name[0] == '.') continue;
    if (e->kind == EntryKind::kLink) {
      if (!_bLinkLogged.exchange(true))
        logPrint("symbolic links are not synchronised, ignore it:%s\n",
                 joinPath(path, e->name).c_str());
      continue;
    }
    if (e->kind == EntryKind::kDevice) {
      logPrint("%s is neither a file nor a folder, ignore it...\n",
               joinPath(path, e->name).c_str());
      continue;
    }
    names.push_back(e->name);
  }
  return names;
}

std::string StorageHandler::digestOf(FolderDB& db, const std::string& path, int64_t size,
                                     FileRecord* row) {
  // About a tenth of a second of reading and more.
  constexpr int64_t kLongRead = 64LL << 20;
  std::string md5;
  if (size < kLongRead) {
    md5 = fileDigest(path);
  } else {
    db.outsideTransaction([&] { md5 = fileDigest(path); });
    // An event or walk that wrote the row meanwhile (a removal's 4, a rename, a new version)
    // has the last word: the row read before, written over it, would undo that.
    FileRecord now;
    if (!db.getFileById(row->id, &now) || now.path != row->path || now.l_status != row->l_status ||
        now.r_status != row->r_status || now.mTime != row->mTime ||
        std::strcmp(now.digest, row->digest) != 0) {
      logPrint("%s changed while its digest was read, its record stays as it is\n", path.c_str());
      return "";
    }
    *row = now;
  }
  if (md5.empty())
    logPrint("%s cannot be read as a file, its record stays as it is\n", path.c_str());
  return md5;
}

bool StorageHandler::rootLooksMounted(FolderDB& db) {
  const char* why = syncRootProblem(db, _syncId, _localPath, appConfig().markerFileName);
  if (!why) return true;
  // An unplugged drive leaves a missing or bare mount point (which may even have received
  // files since): scanning it would delete the user's files on the server.
  logPrint("the sync folder %s %s, it is not scanned and nothing is removed\n", _localPath.c_str(),
           why);
  _status->postAlert("同步目录" + _localPath + "不存在或无法访问，已暂停扫描，请检查磁盘是否已连接",
                     "", _syncId);
  return false;
}

void StorageHandler::ensureRootRow(FolderDB& db) {
  FileRecord row;
  if (db.getFileByAbsPath(_localPath, &row)) return;
  if (db.getFileByPath(relPath(_localPath), -1, &row)) {
    _root.id = row.id;
    return;
  }
  if (_root.fileId == kNoId) return;
  // The root is the first row of a folder database. Without it the scan would take the root
  // for a new local folder and create a second copy of it inside the server folder.
  FileRecord rec = _root;
  rec.syncId = _syncId;
  rec.id = kNoId;
  rec.type = ITEM_FOLDER;
  rec.path = relPath(_localPath);
  rec.l_status = SYNCED;
  rec.r_status = PRESENT;
  rec.mark = MARK_SERVER;
  logPrint("the root row of %s is missing, recording it\n", _localPath.c_str());
  db.insertFileAndReload(_syncId, _localPath, &rec);
  _root.id = rec.id;
}

void StorageHandler::parseLocal(FolderDB& db) {
  {
    std::lock_guard<std::mutex> lock(_markedMutex);
    _markedIds.clear();
  }
  _scannedFiles = 0;
  _scannedFolders = 0;
  _bLinkLogged = false;
  _status->setParsing(_syncId, true);
  if (!rootLooksMounted(db)) {
    _status->setParsing(_syncId, false);
    return;
  }
  {
    TransactionScope transaction(&db);
    ensureRootRow(db);
    logPrint("1:begin parsing the folder: %s\n", _localPath.c_str());
    _pathOnlyMatches.clear();
    compareItem(db, _root, _localPath, true);
    settlePathOnlyMatches(db);
    logPrint("end parsing.\n");
  }
  _scannedFiles = 0;
  _scannedFolders = 0;
  if (_bStop) return;
  storeLastParseTime();

  std::vector<FileRecord> toRemove;
  std::set<int64_t> marked;
  {
    std::lock_guard<std::mutex> lock(_markedMutex);
    marked = _markedIds;
  }
  // Only the topmost row of each vanished subtree is kept. The rows come in path order, so
  // an ancestor comes before its descendants, but not always right before them: "./D/a.txt"
  // sorts between "./D/a" and "./D/a/x" ('.' < '/'). Every row met so far therefore covers
  // its subtree, not only the last one; a row below a kept one would be removed twice.
  std::unordered_set<std::string> covered;
  auto isCovered = [&covered](const std::string& path) {
    for (size_t slash = path.rfind('/'); slash != std::string::npos && slash > 0;
         slash = path.rfind('/', slash - 1)) {
      if (covered.count(path.substr(0, slash))) return true;
    }
    return false;
  };
  db.getUnmarkedFiles(_syncId, marked, [&](const FileRecord& row) {
    logPrint("getUnmarkedFiles: %lld------%s\n", static_cast<long long>(row.fileId),
             row.path.c_str());
    if (!isCovered(row.path)) {
      if (row.r_status == PRESENT) {
        logPrint("a file/folder need to be removed, add it into delete array: %s\n",
                 row.path.c_str());
        toRemove.push_back(row);
      }
      covered.insert(row.path);
    }
  });
  logPrint("item2Delete size:%zd\n", static_cast<ssize_t>(toRemove.size()));
  const std::string rootStored = relPath(_localPath);
  // The candidates were read before; the events may have renamed, removed or changed a row
  // since. Each is read again, and its disk checked and its removal made, in one transaction
  // that lets the others in only between candidates: a row an event had just renamed was
  // otherwise marked deleted by its server id, and its item deleted on the server while it
  // is there under its new name.
  {
    TransactionScope transaction(&db);
    for (const FileRecord& candidate : toRemove) {
      if (_bStop) break;
      db.yieldToWaiters();
      FileRecord row;
      if (!db.getFileById(candidate.id, &row) || row.path != candidate.path ||
          row.r_status != PRESENT) {
        logPrint("%s has changed since the scan, it is not removed now\n", candidate.path.c_str());
        continue;
      }
      logPrint("filePath to delete:%s\n", row.path.c_str());
      if (notExpectedOnDisk(row.l_status)) continue;
      const std::string local = absPath(row.path);
      if (!knownGone(local)) {
        logPrint("%s\n%s\n", kStars, kStars);
        logPrint("ATTENTION:%s still exists, ignore it now...\n", local.c_str());
        logPrint("%s\n%s\n", kStars, kStars);
        continue;
      }
      if (local == _localPath || row.path == rootStored) continue;
      // The topmost row of a vanished subtree has its folder still there. When the folder is
      // gone too although this scan met its row, it went while the walk was inside (renamed
      // or moved, mostly): its items are not gone, and removing them would delete them on the
      // server while the folder's rename carries them along. Its event, or the next scan,
      // settles it. Rows whose folder has no row met by the scan are removed as before.
      FileRecord folderRow;
      if (knownGone(parentOf(local)) && db.getFileByPath(parentOfSlash(row.path), -1, &folderRow) &&
          seen(folderRow.id)) {
        logPrint("the folder of %s went during the scan, it is not removed now\n", local.c_str());
        continue;
      }
      if (row.actions & ACT_DELETE) {
        logPrint("item2Remove.l_status:%d\n", row.l_status);
        (void)db.removeItem(_syncId, row);  // a failure is logged; the next scan retries
      } else {
        logPrint("you are not allowed to remove this item:%s\n", row.path.c_str());
      }
    }
  }
  _status->setParsing(_syncId, false);
}

void StorageHandler::compareItem(FolderDB& db, const FileRecord& parent, const std::string& path,
                                 bool recurse) {
  if (_bStop) return;
  // Between items the scan lets the local events and the other walks write: they give up
  // after the 30 s busy time-out. Each item is looked up before it is written, so what they
  // record meanwhile is found, not recorded twice.
  db.yieldToWaiters();
  if (const std::string target = replacedTargetOf(path); !target.empty()) {
    // Old content a download swapped out, left when the host ended before examining it.
    FileRecord row;
    (void)db.getFileByPath(relPath(target), -1, &row);
    const std::string copy = settleLeftAside(path, row);
    if (!copy.empty()) compareItem(db, parent, copy, false);  // a new file of this folder
    return;
  }
  ItemInfo st;
  if (ignoredByWalk(path, "%s does not even exist...\n", &st)) return;
  const std::string rel = relPath(path);
  const int64_t now = nowSeconds();
  if (now - _lastProgressTime.load() >= 2) {
    _status->reportScanProgress(_syncId, _scannedFiles.load(), _scannedFolders.load());
    _lastProgressTime = now;
  }

  if (!st.folder) {
    _scannedFiles += 1;
    FileRecord row;
    if (db.getFileByPath(rel, parent.fileId, &row)) {
      compareKnownFile(db, row, path, st.mTime, st.size);
      markSeen(row.id);
    } else {
      logPrint("0:11111111\n");
      if (parent.actions & ACT_UPLOAD) {
        (void)newLocalRecord(db, path, st.mTime, false, parent, parent.fileId, st.size);
      } else {
        logPrint("you are not allowed to upload new files in this folder:%s\n", path.c_str());
      }
    }
    return;
  }

  _scannedFolders += 1;
  long counter = 0;
  FileRecord folder;
  if (db.getFileByAbsPath(path, &folder)) {
    markSeen(folder.id);
    if (folder.path != rel) {
      const std::string oldLocal = absPath(folder.path);
      FileRecord atOld;
      if (pathExists(oldLocal) && db.getFileByAbsPath(oldLocal, &atOld) && atOld.id == folder.id) {
        // Both folders carry the same marker: this one is a copy of a folder still in place.
        logPrint("0:+++++++++++++==============");
        if (parent.actions & ACT_CREATE_FOLDER) {
          walkFolder(db, 0, path, parent, parent.fileId, counter);
        } else {
          logPrint("you are not allowed to create folders in this folder.Stop here...\n");
        }
        return;
      }
      if (folder.actions & ACT_RENAME) {
        renameInDb(db, folder, rel);
      } else {
        logPrint("you are not allowed to rename this folder...\n");
      }
    }
    if (recurse) walkChildren(db, folder, path);
    return;
  }
  if (db.getFileByPath(rel, -1, &folder)) {
    if (path == _localPath) {
      logPrint("1:+++++++++++++==============:%lld\n", static_cast<long long>(folder.id));
      markSeen(folder.id);
      (void)db.resetHiddenFile(path, folder);
      if (recurse) walkChildren(db, folder, path);
      return;
    }
    if (!seen(folder.id)) {
      // Settled after the walk: the row's folder may still turn up elsewhere with its marker.
      _pathOnlyMatches.push_back({path, parent, folder.id});
      return;
    }
    // The walk met this row through its marker elsewhere: this folder is a new one.
  }
  if (parent.actions & ACT_CREATE_FOLDER) {
    walkFolder(db, 0, path, parent, parent.fileId, counter);
  } else {
    logPrint("you are not allowed to create folders in this folder.Stop here...\n");
  }
}

void StorageHandler::compareKnownFile(FolderDB& db, FileRecord row, const std::string& path,
                                      int64_t mTime, int64_t size) {
  if (row.mTime == 0) {
    (void)db.setMTime(_syncId, row.id, mTime);
    return;
  }
  // Only a change that can go up as a new version is worth reading the file for. One that
  // never goes up (no right) keeps the new time, so later scans see no change; so does a new
  // item, whose upload reads what the file holds then. In any other state the row keeps its
  // time, so the change is still seen once the row is synchronised again: storing it hid the
  // edit of a file whose rename or move was pending, and a download waiting to replace the
  // file took the edit for the synchronised content.
  if (!(row.actions & ACT_NEW_VERSION) || row.l_status == LOCAL_NEW) {
    if (row.mTime != mTime) (void)db.setMTime(_syncId, row.id, mTime);
    return;
  }
  if (row.l_status != SYNCED) return;
  // A size of its own tells a change that kept the time: a copy laid over the file may carry
  // the time of the one it replaced.
  if (row.mTime == mTime && size == row.currentVersionSize) return;
  const std::string md5 = digestOf(db, path, size, &row);
  if (md5.empty()) {
    // Unreadable now, or changed by others meanwhile: the row stays, a later scan looks again.
  } else if (md5 != row.digest) {
    markNewVersion(db, row, mTime, size, md5);
  } else if (row.mTime != mTime) {
    (void)db.setMTime(_syncId, row.id, mTime);  // same content
  }
}

void StorageHandler::compareAgainWhenSynced(FolderDB& db, int64_t rowId) {
  FileRecord row;
  if (!db.getFileById(rowId, &row) || row.type != ITEM_FILE || row.l_status != SYNCED) return;
  const std::string path = absPath(row.path);
  ItemInfo st;
  if (!inspectItem(path, &st) || st.folder || st.link || st.other || isTempPath(path)) return;
  compareKnownFile(db, row, path, st.mTime, st.size);
}

void StorageHandler::settlePathOnlyMatches(FolderDB& db) {
  // Claiming a row walks its folder, which may set more folders aside.
  while (!_pathOnlyMatches.empty() && !_bStop) {
    std::vector<PathOnlyMatch> pending;
    pending.swap(_pathOnlyMatches);
    for (const PathOnlyMatch& match : pending) {
      if (_bStop) return;
      db.yieldToWaiters();
      FileRecord folder;
      if (!seen(match.rowId) && db.getFileByPath(relPath(match.path), -1, &folder) &&
          folder.id == match.rowId) {
        logPrint("1:+++++++++++++==============:%lld\n", static_cast<long long>(folder.id));
        markSeen(folder.id);
        (void)db.resetHiddenFile(match.path, folder);
        walkChildren(db, folder, match.path);
      } else if (match.parent.actions & ACT_CREATE_FOLDER) {
        // The row went elsewhere (met through its marker, or moved meanwhile): a new folder.
        long counter = 0;
        walkFolder(db, 0, match.path, match.parent, match.parent.fileId, counter);
      } else {
        logPrint("you are not allowed to create folders in this folder.Stop here...\n");
      }
    }
  }
}

void StorageHandler::walkChildren(FolderDB& db, const FileRecord& folderRecord,
                                  const std::string& path) {
  for (const std::string& name : listChildren(path)) {
    if (_bStop) return;
    compareItem(db, folderRecord, joinPath(path, name), true);
  }
}

void StorageHandler::walkFolder(FolderDB& db, int purpose, const std::string& path,
                                const FileRecord& parent, int64_t batchId, long& counter,
                                uint64_t parentReadIn) {
  if (_bStop) return;
  // The item is examined after the others wrote, not before: an item renamed or removed
  // (and reported) while they were in would otherwise be recorded under a path that is gone.
  db.yieldToWaiters();
  ItemInfo st;
  if (ignoredByWalk(path, "parsing a folder which does not exist...\n", &st)) return;
  const bool isFolder = st.folder;
  const int64_t mTime = isFolder ? 0 : st.mTime;
  const int64_t size = isFolder ? 0 : st.size;

  FileRecord record;
  // A row may be there already, also for a new folder: another connection may have recorded
  // the item while this walk let it in, or before the walk began. Inserting it again would
  // break the unique path and end the process.
  if (db.getFileByPath(relPath(path), -1, &record)) {
    if (purpose == 1)
      logPrint("******************PARSE FOLDER PURPOSE 1************************\n");
    markSeen(record.id);
    // The item known under this path, whatever lies there now: a folder copied over it while
    // the engine was stopped carries its source's markers and files. Its markers name its own
    // rows again (else every scan took it for a copy once more and the events inside it went
    // to the source), and its files are compared as known files.
    if (isFolder) {
      FileRecord marked;
      if (!db.getFileByAbsPath(path, &marked) || marked.id != record.id)
        (void)db.resetHiddenFile(path, record);
    } else {
      compareKnownFile(db, record, path, mTime, size);
    }
  } else {
    record = newLocalRecord(db, path, mTime, isFolder, parent, batchId, size, parentReadIn);
    counter += 1;
  }
  if (!isFolder) return;
  const uint64_t recordReadIn = db.holdEpoch();
  for (const std::string& name : listChildren(path)) {
    if (_bStop) return;
    walkFolder(db, purpose, joinPath(path, name), record, batchId, counter, recordReadIn);
  }
}

FileRecord StorageHandler::newLocalRecord(FolderDB& db, const std::string& path, int64_t mTime,
                                          bool isFolder, const FileRecord& parentAsRead,
                                          int64_t batchId, int64_t size, uint64_t parentReadIn) {
  // A parent read without a server id is read again: the walk may have let others in since,
  // and an upload that finished meanwhile gave the folder its id and set it in the rows below
  // it then, not in the ones recorded after. A row with the old parent id (-1) is not found
  // by the scan's lookup under its folder, which records the item a second time. (An id once
  // given does not change; a parent read in the transaction still open is current.)
  FileRecord parent = parentAsRead;
  const bool current = parentReadIn != 0 && parentReadIn == db.holdEpoch();
  if (parentAsRead.fileId == kNoId && parentAsRead.id != kNoId && !current &&
      !db.getFileById(parentAsRead.id, &parent))
    parent = parentAsRead;
  const size_t sep = path.rfind(kSep);
  std::string name = sep == std::string::npos ? path : path.substr(sep + 1);
  FileRecord rec(isFolder ? ITEM_FOLDER : ITEM_FILE, parent.ownerId, std::move(name), parent.fileId,
                 relPath(path), size);
  rec.syncId = _syncId;
  rec.mTime = mTime;
  rec.actions = parent.actions | kNewLocalItemActions;
  rec.batchId = batchId;
  rec.l_status = LOCAL_NEW;
  rec.mark = MARK_LOCAL;
  db.insertFileAndReload(_syncId, path, &rec);
  markSeen(rec.id);
  return rec;
}

void StorageHandler::renameInDb(FolderDB& db, FileRecord rec, const std::string& newStoredPath) {
  const std::string old = rec.path;
  rec.path = newStoredPath;
  const std::string newName = lastComponent(newStoredPath);
  // The content work the row waits for (a server version to download, a local edit to
  // upload) waits behind the rename: setting the state alone dropped it, and the rename's
  // success then called the row synchronised while its content was not.
  auto setState = [&](int32_t state) { return db.markLocalRename(_syncId, rec, state); };
  // A rename that could not be recorded whole leaves rows at the old path: the next round
  // scans the folder again, which finds the item at its new path through its marker.
  bool recorded = true;
  const bool renamed = lastComponent(old) != newName;
  const bool moved = parentOfSlash(old) != parentOfSlash(newStoredPath);
  FileRecord newParent;
  if (moved && !db.getFileByPath(parentOfSlash(newStoredPath), -1, &newParent)) {
    // Nothing is written: state 6 at the old path sent a needless move request, and the
    // new folder's walk then recorded the item again as new.
    logPrint("the new folder of %s has no record, the move is not recorded\n", old.c_str());
    return;
  }
  if (rec.l_status != LOCAL_NEW) {
    // One event may change both the name and the folder; the rename request carries only the
    // name and the move only the folder, so the move waits behind the rename. Recording the
    // rename alone left the item in its old folder on the server for good.
    if (renamed) {
      recorded = setState(LOCAL_RENAMED);
      _status->addRename(_syncId);
    }
    if (moved) recorded = setState(LOCAL_MOVED) && recorded;
  }
  if (renamed) rec.fileName = newName;
  if (moved) rec.parentId = newParent.fileId;
  recorded = db.updateFromServer(_syncId, rec) && recorded;
  recorded = db.renamePath(_syncId, old, newStoredPath) && recorded;
  if (!recorded) {
    logPrint("the rename of %s to %s is not recorded whole, the next round scans again\n",
             old.c_str(), newStoredPath.c_str());
    _bReparse = true;
  }
  wakeIfImmediate();
}

void StorageHandler::markNewVersion(FolderDB& db, const FileRecord& rec, int64_t mTime,
                                    int64_t size, const std::string& digest) {
  // A failure is logged; the row keeps its old time, so the next scan compares it again.
  (void)db.markLocalNewVersion(_syncId, rec.id, mTime, size, digest.c_str());
}

}  // namespace vorel
