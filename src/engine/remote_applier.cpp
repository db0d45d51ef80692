#include "engine/remote_applier.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>
#include <optional>
#include <system_error>

#include "db/local_db.h"
#include "engine/local_tree.h"
#include "engine/sync_root.h"
#include "engine/touched_items.h"
#include "transfer/conflict_copy.h"
#include "util/app_config.h"
#include "util/log.h"
#include "util/paths.h"
#include "util/shell.h"

namespace vorel {

namespace {

long long ll(int64_t v) { return static_cast<long long>(v); }

// A name a server may give an item that can become one component of a local path: not
// empty, "." or "..", and free of separators, NUL and the characters local names may not
// hold on the platform the names are shared with.
bool usableName(const std::string& name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (const char c : name) {
    if (c == '\0' || std::strchr("\\/:*?\"<>|", c) != nullptr) return false;
    if (kNamesRefuseControlChars && static_cast<unsigned char>(c) < 0x20) return false;
  }
  return true;
}

// A stored path below the root made of plain components: none empty, "." or "..", no NUL.
bool plainStoredPath(const std::string& stored, const std::string& rootStored) {
  if (stored.compare(0, rootStored.size() + 1, rootStored + "/") != 0) return false;
  size_t pos = rootStored.size() + 1;
  while (pos <= stored.size()) {
    size_t end = stored.find('/', pos);
    if (end == std::string::npos) end = stored.size();
    const std::string part = stored.substr(pos, end - pos);
    if (part.empty() || part == "." || part == ".." || part.find('\0') != std::string::npos) {
      return false;
    }
    pos = end + 1;
  }
  return true;
}

enum class OnDisk { kMissing, kFile, kFolder, kOther, kUnknown };

OnDisk onDisk(const std::string& path) {
  ItemStat st;
  if (itemStat(path, &st) != 0) {
    return errno == ENOENT || errno == ENOTDIR ? OnDisk::kMissing : OnDisk::kUnknown;
  }
  if (st.kind == EntryKind::kFile) return OnDisk::kFile;
  if (st.kind == EntryKind::kFolder) return OnDisk::kFolder;
  return OnDisk::kOther;
}

// The statements of an item's savepoint; prepared once per connection (the texts are kept by
// their address).
const char kSavepoint[] = "savepoint remote_item";
const char kRelease[] = "release remote_item";
const char kRollback[] = "rollback to remote_item";

int runItemStatement(FolderDB* db, const char* sql) {
  sqlite3_stmt* stmt = db->boundStatement(sql);
  if (stmt == nullptr) return sqlite3_errcode(db->handle());
  const int rc = sqlite3_step(stmt);
  sqlite3_reset(stmt);
  return rc == SQLITE_DONE ? SQLITE_OK : rc;
}

// Bits gained from before to after among those that call for a full re-scan.
bool gainedScanRights(int32_t before, int32_t after) {
  const int32_t bits = ACT_CREATE_FOLDER | ACT_UPLOAD | ACT_DELETE;
  return ((after & ~before) & bits) != 0;
}

}  // namespace

RemoteApplier::RemoteApplier(RemoteApplierConfig config, FolderDB* db, RemoteShared* state,
                             RemoteApplierHooks hooks)
    : config_(std::move(config)),
      parentPath_(parentOf(config_.localPath)),
      rootStored_("." + toSlashes(config_.localPath.substr(parentPath_.size()))),
      excludeIds_(config_.excludeIds.begin(), config_.excludeIds.end()),
      db_(db),
      state_(state),
      hooks_(std::move(hooks)),
      journal_(db->path() + ".undo") {
  // The root's local name, not its name on the server: the stored paths begin with the local
  // folder's name, whatever the server calls it.
  state_->nameCache[config_.rootId] = rootStored_.substr(2);
}

std::string RemoteApplier::absPath(const std::string& storedPath) const {
  return parentPath_ + toBackslashes(storedPath.empty() ? storedPath : storedPath.substr(1));
}

std::string RemoteApplier::trashEntry(int64_t fileId) const {
  return joinPath(config_.trashPath, std::to_string(fileId));
}

bool RemoteApplier::insideSyncFolder(const std::string& abs) const {
  const std::string prefix = config_.localPath + kSep;
  if (abs.size() <= prefix.size() || abs.compare(0, prefix.size(), prefix) != 0) return false;
  // Every component below the root must be a plain name.
  size_t pos = prefix.size();
  while (pos <= abs.size()) {
    size_t end = abs.find(kSep, pos);
    if (end == std::string::npos) end = abs.size();
    const std::string part = abs.substr(pos, end - pos);
    if (part.empty() || part == "." || part == "..") return false;
    pos = end + 1;
  }
  if (!noLinkBelow(config_.localPath, abs)) {
    logPrint("%s lies behind a symbolic link, left alone\n", abs.c_str());
    return false;
  }
  return true;
}

bool RemoteApplier::excluded(const std::string& serverPath) const {
  for (int64_t id : serverPathIds(serverPath, config_.rootId)) {
    if (id != config_.rootId && excludeIds_.count(id) != 0) return true;
  }
  return false;
}

bool RemoteApplier::expectedHere(const FileRecord& row) {
  const int32_t right = row.type == ITEM_FILE ? ACT_DOWNLOAD : ACT_VIEW;
  return (row.actions & right) != 0 && !notExpectedOnDisk(row.l_status);
}

bool RemoteApplier::waitForScan(int64_t fileId, const char* what) {
  auto [it, first] = waitedForScan_.try_emplace(fileId, state_->scans);
  if (!first && it->second != state_->scans) {
    // A scan has run since it waited and settled nothing: the item is gone for good.
    waitedForScan_.erase(it);
    return false;
  }
  logPrint("%lld waits for a scan: %s\n", ll(fileId), what);
  state_->reparse = true;
  (void)wrote(false, what);
  return true;
}

// ---- paths ----------------------------------------------------------------------------------

bool RemoteApplier::resolveRemotePath(FileRecord* remote) {
  logPrint("BEFORE TOKENIZE:%s\n", remote->path.c_str());
  if (!usableName(remote->fileName)) {
    logPrint("the name of %lld is refused\n", ll(remote->fileId));
    return false;
  }
  const std::vector<int64_t> ids = serverPathIds(remote->path, config_.rootId);
  if (ids.empty() || ids.front() != remote->fileId) return false;
  if (ids.size() == 1) {  // the root itself
    remote->path = rootStored_;
    return true;
  }
  if (remote->type == ITEM_FOLDER) state_->nameCache[remote->fileId] = remote->fileName;

  // A parent the database knows gives its stored path: that is where its items are locally,
  // also while a local rename or move of it waits to be sent.
  std::string base;
  const int64_t parentId = ids[1];
  FileRecord parentRow;
  if (parentId == config_.rootId) {
    base = rootStored_;
  } else if (db_->getPresentFileByFileId(config_.syncId, parentId, &parentRow) &&
             parentRow.type == ITEM_FOLDER && plainStoredPath(parentRow.path, rootStored_)) {
    base = parentRow.path;
  } else {
    // Otherwise the nearest folder above that has a row: a folder renamed or moved here (its
    // change not sent) holds the items below it where it is now. The server's names from the
    // root down named its old place, where a new item was then made again.
    size_t top = ids.size() - 1;  // the root
    base = rootStored_;
    for (size_t i = 2; i + 1 < ids.size(); ++i) {
      FileRecord above;
      if (db_->getPresentFileByFileId(config_.syncId, ids[i], &above) &&
          above.type == ITEM_FOLDER && plainStoredPath(above.path, rootStored_)) {
        base = above.path;
        top = i;
        break;
      }
    }
    for (size_t i = top; i-- > 1;) {
      const int64_t id = ids[i];
      logPrint(" %lld", ll(id));
      auto cached = state_->nameCache.find(id);
      std::string name;
      if (cached != state_->nameCache.end()) {
        name = cached->second;
      } else {
        FileRecord row;
        if (!db_->getPresentFileByFileId(config_.syncId, id, &row)) return false;
        name = row.fileName;
        state_->nameCache[id] = name;
      }
      if (!usableName(name)) return false;
      base += "/" + name;
    }
  }
  remote->path = base + "/" + remote->fileName;
  logPrint("\nparsePath:%s\n", remote->path.c_str());
  return true;
}

// ---- one item -----------------------------------------------------------------------------

PageOutcome RemoteApplier::applyPage(const std::vector<FileRecord>& items, bool inMiddle,
                                     const std::function<bool()>& stopped) {
  PageOutcome outcome;
  if (const char* why =
          syncRootProblem(*db_, config_.syncId, config_.localPath, appConfig().markerFileName)) {
    // A missing sync folder or the bare mount point an unplugged drive leaves: a new item
    // would be recorded without its folder or downloaded beside the real content, and once
    // the folder is back its scan would take the item for a local removal. Nothing is
    // applied; counted as not written, the items are fetched again.
    logPrint("the sync folder %s %s, the %ld items of the page wait until it is back\n",
             config_.localPath.c_str(), why, static_cast<long>(items.size()));
    outcome.applied = items.size();
    outcome.failed = items.size();
    return outcome;
  }
  {
    TransactionScope transaction(db_);
    for (const FileRecord& item : items) {
      if (stopped && stopped()) break;
      // Local events wait for this transaction; they give up after the busy time-out.
      db_->yieldToWaiters();
      if (!applyRemoteItem(item, inMiddle)) ++outcome.failed;
      ++outcome.applied;
    }
  }
  // Committed: every change in the journal is settled.
  if (journalUsed_) {
    journal_.clear();
    journalUsed_ = false;
  }
  return outcome;
}

// Each item runs in a savepoint of its own: a write that fails takes back the item's other
// writes, and the local changes made for it are undone, so that its rows and files stay as
// they were and the next fetch of it starts from there.
bool RemoteApplier::applyRemoteItem(FileRecord remote, bool inMiddle) {
  if (runItemStatement(db_, kSavepoint) != SQLITE_OK) {
    logPrint("no savepoint for %lld: %s\n", ll(remote.fileId), sqlite3_errmsg(db_->handle()));
    return false;
  }
  inItem_ = true;
  itemFailed_ = false;
  groupOpen_ = false;
  undo_.clear();
  const int64_t fileId = remote.fileId;
  applyItem(std::move(remote), inMiddle);
  inItem_ = false;
  const bool failed = itemFailed_;
  if (failed) {
    undoItem();
    if (runItemStatement(db_, kRollback) != SQLITE_OK) {
      logPrint("the rows of %lld could not be rolled back: %s\n", ll(fileId),
               sqlite3_errmsg(db_->handle()));
    }
    logPrint("%lld was not applied, it is fetched again\n", ll(fileId));
  }
  undo_.clear();
  if (runItemStatement(db_, kRelease) != SQLITE_OK) {
    logPrint("release remote_item: %s\n", sqlite3_errmsg(db_->handle()));
  }
  return !failed;
}

bool RemoteApplier::wrote(bool ok, const char* what) {
  if (!ok) {
    logPrint("%s failed\n", what);
    if (inItem_) itemFailed_ = true;
  }
  return ok;
}

void RemoteApplier::note(Undo undo) {
  if (inItem_) undo_.push_back(std::move(undo));
}

void RemoteApplier::undoItem() {
  for (auto it = undo_.rbegin(); it != undo_.rend(); ++it) {
    switch (it->kind) {
      case Undo::kMove:
        if (onDisk(it->path) != OnDisk::kMissing || moveItem(it->moved, it->path) != 0) {
          logPrint("%s could not be moved back to %s, errno:%d\n", it->moved.c_str(),
                   it->path.c_str(), errno);
        }
        break;
      case Undo::kFolder: {
        // Made for the item and holding nothing but its marker (which names a row that is
        // rolled back): a scan would take it for a new local folder.
        const std::string marker = joinPath(it->path, appConfig().markerFileName);
        if (onDisk(marker) == OnDisk::kFile) (void)removeFileUtf8(marker);
        if (removeFolder(it->path) != 0) {
          logPrint("%s stays, errno:%d\n", it->path.c_str(), errno);
        }
        break;
      }
      case Undo::kReadOnly:
        (void)setReadOnly(it->path, it->readOnly);
        break;
    }
  }
}

void RemoteApplier::outsideItem(const std::function<void()>& work) {
  if (!inItem_) {
    db_->outsideTransaction(work);
    return;
  }
  (void)runItemStatement(db_, kRelease);
  // The commit settles the item's group so far; what work changes belongs to a new one,
  // whose token goes in with the item's rows that follow.
  groupOpen_ = false;
  db_->outsideTransaction(work);
  if (runItemStatement(db_, kSavepoint) != SQLITE_OK) {
    logPrint("no savepoint after the copy: %s\n", sqlite3_errmsg(db_->handle()));
  }
  if (deferredToken_) {
    deferredToken_ = false;
    (void)wrote(db_->setAppliedToken(lastToken_), "setAppliedToken");
  }
}

bool RemoteApplier::openGroup(bool deferred) {
  if (lastToken_ < 0) lastToken_ = db_->appliedToken();
  lastToken_ = lastToken_ == INT32_MAX ? 1 : lastToken_ + 1;
  journalUsed_ = true;
  if (!journal_.beginGroup(lastToken_)) return false;
  if (deferred) {
    deferredToken_ = true;
  } else if (!wrote(db_->setAppliedToken(lastToken_), "setAppliedToken")) {
    return false;
  }
  groupOpen_ = true;
  return true;
}

bool RemoteApplier::intend(const DiskJournal::Entry& change) {
  if (!inItem_) return true;
  if (!groupOpen_ && !openGroup(db_->holdEpoch() == 0)) return false;
  if (journal_.record(change)) return true;
  (void)wrote(false, "the journal of disk changes");
  return false;
}

void RemoteApplier::dropIntent() {
  if (inItem_) journal_.cancelLast();
}

void RemoteApplier::takeBackUnsettled() {
  const int32_t committed = db_->appliedToken();
  lastToken_ = committed;
  const std::vector<DiskJournal::Entry> entries =
      DiskJournal::unsettled(journal_.path(), committed);
  const auto ours = [this](const std::string& p) {
    const std::string trash = config_.trashPath + kSep;
    return insideSyncFolder(p) || p.compare(0, trash.size(), trash) == 0;
  };
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    if (!ours(it->path) || (it->kind == DiskJournal::Entry::kMove && !ours(it->moved))) continue;
    switch (it->kind) {
      case DiskJournal::Entry::kMove:
        // Only what the move left: the item at its new place, none at the old one.
        if (onDisk(it->path) != OnDisk::kMissing || onDisk(it->moved) == OnDisk::kMissing) break;
        logPrint("%s goes back to %s, its rows were not committed\n", it->moved.c_str(),
                 it->path.c_str());
        if (moveItem(it->moved, it->path) != 0) {
          logPrint("%s could not be moved back, errno:%d\n", it->moved.c_str(), errno);
        }
        break;
      case DiskJournal::Entry::kFolder: {
        // Its marker names a row that was never committed; the folder goes unless the user
        // put something into it since.
        const std::string marker = joinPath(it->path, appConfig().markerFileName);
        if (onDisk(it->path) != OnDisk::kFolder) break;
        if (onDisk(marker) == OnDisk::kFile) (void)removeFileUtf8(marker);
        if (removeFolder(it->path) != 0) logPrint("%s stays, errno:%d\n", it->path.c_str(), errno);
        break;
      }
      case DiskJournal::Entry::kReadOnly:
        if (onDisk(it->path) == OnDisk::kFile) (void)setReadOnly(it->path, it->readOnly);
        break;
    }
  }
  journal_.clear();
}

void RemoteApplier::applyItem(FileRecord remote, bool inMiddle) {
  remote.syncId = config_.syncId;
  const std::string serverPath = remote.path;
  if (remote.fileId == config_.rootId) {
    // The root's own changes come with every root poll (its actions) or as its alerts.
    logPrint("the sync folder's root %lld is not applied as an item\n", ll(remote.fileId));
    return;
  }
  if (excluded(serverPath)) {
    logPrint("%lld is excluded, not applied\n", ll(remote.fileId));
    return;
  }
  FileRecord local;
  const bool known = db_->getFileByFileId(config_.syncId, remote.fileId, &local);
  // A known item the server moved into another folder meets a removal here as a new item does:
  // the user never saw it in that folder, and the removal would take it along on the server.
  const bool movedIn = known && local.r_status == PRESENT && local.l_status != LOCAL_MOVED &&
                       local.parentId != remote.parentId;
  if ((!known || movedIn) && remote.r_status == PRESENT &&
      !meetLocalRemoval(&remote, serverPath, inMiddle, movedIn)) {
    return;
  }
  if (!resolveRemotePath(&remote)) return;
  if (known) {
    remote.id = local.id;
    applyKnown(local, remote, inMiddle);
  } else {
    applyNew(remote, serverPath);
  }
}

bool RemoteApplier::meetLocalRemoval(FileRecord* remote, const std::string& serverPath,
                                     bool inMiddle, bool moved) {
  // The nearest folder above the item that has a row, the root excluded.
  const std::vector<int64_t> ids = serverPathIds(serverPath, config_.rootId);
  FileRecord above;
  size_t at = 1;
  bool found = false;
  for (; at + 1 < ids.size(); ++at) {
    if ((found = db_->getFileByFileId(config_.syncId, ids[at], &above))) break;
  }
  if (!found || above.type != ITEM_FOLDER) return true;
  const bool split = state_->splitRemovals.count(above.fileId) != 0;
  const bool pending = above.r_status != PRESENT && above.l_status == LOCAL_DELETED;
  if (!split && !pending) return true;
  if (!inMiddle || moved) {
    // A fetch since the sequence reports only what changed since: the user never saw it, nor
    // the folders between it and the folder removed here (they are still to be recorded). Nor
    // an item moved in: it was somewhere else when the folder was removed here.
    for (size_t i = 0; i < at; ++i) state_->unseenItems.insert(ids[i]);
  }
  const bool unseen = state_->unseenItems.count(remote->fileId) != 0;

  if (!pending) {
    // A folder that came back: its own poll reports all of it.
    if (!inMiddle || remote->parentId != above.fileId || unseen) {
      // A folder new here is split in its turn (what lies in it came with the folder removed
      // here); a folder moved in keeps its content, which has its rows or is new to this side.
      if (remote->type == ITEM_FOLDER && unseen && !moved) {
        state_->splitRemovals.insert(remote->fileId);
      }
      return true;
    }
    // In the folder when it was removed here: the removal stands for it, unless an item new
    // to this side lies in it (then it stays for that item, and its own content is split).
    FileRecord placed = *remote;
    if (!resolveRemotePath(&placed)) return false;
    bool holdsNew = false;
    db_->getItemAndBelow(config_.syncId, placed.path, [&](const FileRecord& r) {
      holdsNew = holdsNew || (r.r_status == PRESENT && r.path != placed.path);
    });
    if (holdsNew) {
      if (remote->type == ITEM_FOLDER) state_->splitRemovals.insert(remote->fileId);
      return true;
    }
    logPrint("%s was in a folder removed here, its removal is sent by itself\n",
             placed.path.c_str());
    placed.r_status = REMOVED;
    placed.l_status = LOCAL_DELETED;
    db_->insertFile(config_.syncId, placed);
    return false;
  }

  // A removal here not sent yet. What was in the folder goes with it; an item new to this side
  // brings the folder back: the removal deleted on the server what the user never saw.
  if (!unseen) {
    logPrint("%lld is in a folder removed here and goes with it\n", ll(remote->fileId));
    return false;
  }
  logPrint("%s was removed here and comes back for the new server item %lld\n", above.path.c_str(),
           ll(remote->fileId));
  FileRecord back = above;
  back.r_status = PRESENT;
  if (!wrote(db_->updateFromServer(config_.syncId, back), "updateFromServer") ||
      !wrote(db_->setLStatusById(config_.syncId, above.id, NOT_DOWNLOADED), "setLStatusById")) {
    return false;
  }
  // Back under the name and place it had here when it was removed: a rename or move of it
  // made before the removal and not sent yet (kept by the removal) still goes up, or the
  // server kept the old name and the two folders never met again.
  const auto pendingChange = [](int32_t state) {
    return state == LOCAL_RENAMED || state == LOCAL_MOVED;
  };
  if (createLocalFolder(absPath(above.path), back) && pendingChange(above.stateAfterMove)) {
    logPrint("%s keeps its local change (%d) to be sent\n", above.path.c_str(),
             above.stateAfterMove);
    if (!wrote(db_->markLocalRename(config_.syncId, back, above.stateAfterMove),
               "markLocalRename")) {
      return false;
    }
    if (pendingChange(above.nextLocalChange) && above.nextLocalChange != above.stateAfterMove &&
        !wrote(db_->markLocalRename(config_.syncId, back, above.nextLocalChange),
               "markLocalRename")) {
      return false;
    }
  }
  state_->splitRemovals.insert(above.fileId);
  state_->foldersToPoll.insert(above.fileId);
  return true;
}

void RemoteApplier::applyKnown(const FileRecord& local, const FileRecord& remote, bool inMiddle) {
  // ---- remote state
  if (local.r_status != remote.r_status) {
    if (local.r_status == PRESENT) {
      logPrint("a file/folder has been removed...\n");
      // Not where the row says: removed here, or its folder renamed or moved here, the event
      // still to come. Dropped now, the row of an item that lies elsewhere was lost, and the
      // item stayed there with no row, on no server. It waits for a scan that settles it;
      // then the removal finds the item where it is, or meets its removal here.
      const std::string abs = absPath(local.path);
      if (expectedHere(local) && insideSyncFolder(abs) && onDisk(abs) == OnDisk::kMissing &&
          waitForScan(local.fileId, "a removal of an item missing here")) {
        return;
      }
      if (keepLocalWork(local)) return;
      // The local copy is where the row says, also when the server moved it first. It goes
      // into the trash before its rows go; when it cannot, both stay for the next fetch.
      if (!moveToTrash(local)) {
        logPrint("%s stays until it can be moved into the trash\n", local.path.c_str());
        return;
      }
      FileRecord gone = local;
      gone.fileId = kNoId;
      (void)wrote(db_->removeItem(config_.syncId, gone, FolderDB::MovedIn::kForget), "removeItem");
      return;
    }
    if (remote.r_status == PRESENT) {
      // A local removal waiting to be sent (LOCAL_DELETED) stays: it is sent as it is. Not
      // over a version made on the server since, which the user never saw: sent, the removal
      // deleted it unseen; the file comes back and is downloaded.
      const bool newer = local.type == ITEM_FILE && local.currentVersion != remote.currentVersion;
      if (local.l_status != LOCAL_DELETED || newer) restoreRemote(local, remote);
      return;
    }
    if (remote.r_status == PURGED) {
      FileRecord gone = local;
      gone.fileId = kNoId;
      (void)wrote(db_->removeItem(config_.syncId, gone, FolderDB::MovedIn::kForget), "removeItem");
    }
    return;
  }
  if (remote.r_status != PRESENT) return;  // removed on both sides: nothing on disk to change

  // ---- path
  std::string current = local.path;  // where the item is locally from here on
  if (local.path != remote.path) {
    const bool renamed = local.fileName != remote.fileName;
    const bool apply = renamed ? local.l_status != LOCAL_RENAMED
                               : local.l_status != LOCAL_MOVED && local.parentId != remote.parentId;
    // A server rename of an item moved here whose move is not sent yet: the name changes where
    // the item is now, and the row keeps its folder for the move. Taken to the server's folder,
    // the rename undid the user's move, and the row took the server's folder, so the move went
    // nowhere.
    FileRecord placed = remote;
    if (renamed && local.l_status == LOCAL_MOVED) {
      placed.path = parentOfSlash(local.path) + "/" + remote.fileName;
      placed.parentId = local.parentId;
    }
    if (apply) {
      logPrint("the file path has been changed, %s--->%s\n", local.path.c_str(),
               placed.path.c_str());
      const std::string from = absPath(local.path);
      const std::string to = absPath(placed.path);
      if ((notExpectedOnDisk(local.l_status) || onDisk(from) != OnDisk::kMissing) &&
          !makeWayForServerName(placed.path, local.path)) {
        return;
      }
      bool moved = moveLocal(from, to);
      // An item that is not on disk yet (to be downloaded, not visible) moves in the rows only.
      if (!moved && notExpectedOnDisk(local.l_status) && insideSyncFolder(from) &&
          insideSyncFolder(to) && onDisk(from) == OnDisk::kMissing &&
          onDisk(to) == OnDisk::kMissing) {
        moved = true;
      }
      if (!moved && !notExpectedOnDisk(local.l_status) && insideSyncFolder(from) &&
          onDisk(from) == OnDisk::kMissing &&
          waitForScan(local.fileId, "a move of an item missing here")) {
        // The local copy is gone: removed here (or its folder, or the folder renamed), its
        // event still to come. Its row stayed at the old place, and the removal dropped it
        // there: the server's item, moved out of what was removed, stayed unknown here for
        // good. It waits, fetched again, for a scan that settles the removal; then it comes as
        // an item to download, moves from where the item is now, or meets its own removal.
        return;
      }
      FileRecord target;
      const std::string targetStored = parentOfSlash(placed.path);
      if (!moved && !notExpectedOnDisk(local.l_status) && targetStored != rootStored_ &&
          insideSyncFolder(to) && onDisk(absPath(targetStored)) == OnDisk::kMissing &&
          db_->getFileByPath(targetStored, kNoId, &target) && target.type == ITEM_FOLDER &&
          target.r_status == PRESENT && expectedHere(target) &&
          waitForScan(local.fileId, "a move into a folder missing here")) {
        // The folder it goes into should be there: removed or renamed here, its event still to
        // come. Left behind, the item went with that folder's removal on the server. It waits
        // for the scan; then it meets the removal (the folder comes back for it) or follows the
        // rename.
        return;
      }
      if (moved) {
        if (!wrote(db_->renamePath(config_.syncId, local.path, placed.path), "renamePath") ||
            !wrote(db_->updateFromServer(config_.syncId, placed), "updateFromServer")) {
          return;
        }
        current = placed.path;
      }
    }
  }

  // ---- version
  if (local.currentVersion != remote.currentVersion) {
    const std::string folder = parentOfSlash(current);
    if (local.type == ITEM_FILE && expectedHere(local) && folder != rootStored_ &&
        insideSyncFolder(absPath(current)) && onDisk(absPath(folder)) == OnDisk::kMissing &&
        waitForScan(local.fileId, "a new version of a file whose folder is missing here")) {
      // The folder was removed or renamed here, its event still to come. Its removal took the
      // row along, and then deleted on the server a version made after it, never seen here.
      // After the scan the version meets the removal as a new item (the folder comes back for
      // it), or is downloaded where the folder is now.
      return;
    }
    const std::string suffix = ".v" + std::to_string(local.currentVersion) + ".voreltemp";
    for (const std::string& stored : {local.path, current}) {
      const std::string temp = absPath(stored) + suffix;
      if (!insideSyncFolder(temp) || onDisk(temp) != OnDisk::kFile) continue;
      logPrint("there are undeleted temp file, now we need to delete it...\n%s\n", temp.c_str());
      if (removeFileUtf8(temp) != 0) {
        logPrint("FAILED AGAIN to delete the temp file, and the error code is:%d\n", errno);
      }
    }
    logPrint("the currentVersion has been changed...\n");
    // An edit the scan recorded (LOCAL_MODIFIED, its time and digest in the row) is not on the
    // server yet, but once the row waits for the download it looks synchronised: it goes
    // aside as a conflict copy now, recorded as a new local file (the scan would take the move for
    // a rename of the row).
    if (local.type == ITEM_FILE && local.editPending()) {
      const std::string abs = absPath(current);
      if (insideSyncFolder(abs) && holdsLocalEdit(local, abs, nullptr)) {
        const std::string copy = moveAsideAsConflictCopy(abs);
        if (copy.empty()) {
          (void)wrote(false, "the conflict copy");
          return;
        }
        // Its name is chosen by the move, so it is recorded right after it.
        if (!intend({DiskJournal::Entry::kMove, abs, copy})) return;
        note({Undo::kMove, abs, copy});
        if (hooks_.newLocalFile) hooks_.newLocalFile(copy);
      }
    }
    if (!wrote(db_->updateVersionForDownload(config_.syncId, remote), "updateVersionForDownload")) {
      return;
    }
  }

  // ---- lock
  if (local.lockUser != remote.lockUser) {
    logPrint("the file has been locked by %lld--%s\n", ll(remote.lockUser),
             remote.lockUserName.c_str());
    logPrint(
        "===================================FILE LOCKED BY %lld "
        "%s================================================",
        ll(remote.lockUser), remote.lockUserName.c_str());
    if (!wrote(db_->setLockUser(config_.syncId, remote), "setLockUser")) return;
    refreshShellItem(absPath(current), false);
    // Folders stay writable: the engine itself writes into them (downloads, markers).
    if (local.type == ITEM_FILE) setFileReadOnly(absPath(current), remote.lockUser > 0);
  }

  // ---- actions
  if (local.actions != remote.actions) applyActions(local, remote, current, inMiddle);
}

namespace {

// Whether two names differ in the case of ASCII letters only: on a file system that ignores
// case they name one item, which is then no other item holding the name.
bool sameNameButCase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// Whether the two local paths name one item on disk (a name that differs in case only, where
// names ignore case, also beyond ASCII).
bool sameItemOnDisk(const std::string& a, const std::string& b) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const bool same = fs::equivalent(fs::path(std::u8string(a.begin(), a.end())),
                                   fs::path(std::u8string(b.begin(), b.end())), ec);
  return !ec && same;
}

}  // namespace

bool RemoteApplier::makeWayForServerName(const std::string& stored, const std::string& oldStored) {
  const std::string target = absPath(stored);
  if (!insideSyncFolder(target) || onDisk(target) == OnDisk::kMissing ||
      sameNameButCase(stored, oldStored) || sameItemOnDisk(absPath(oldStored), target)) {
    return true;
  }
  std::vector<FileRecord> rows;
  db_->getFileByRelPath(config_.syncId, stored,
                        [&rows](const FileRecord& r) { rows.push_back(r); });
  std::optional<FileRecord> holder;  // a new local item's row
  for (const FileRecord& row : rows) {
    if (row.r_status != PRESENT) continue;
    // A server item holds the name here (its own change comes later, or a local rename
    // onto it waits): the rename waits for it, as before.
    if (row.fileId != kNoId) return true;
    holder = row;
  }
  const std::string copy = moveAsideAsConflictCopy(target);
  if (copy.empty()) return true;  // the rename is not carried out; the row stays
  // Its name is chosen by the move, so it is recorded right after it.
  if (!intend({DiskJournal::Entry::kMove, target, copy})) return false;
  note({Undo::kMove, target, copy});
  const std::string copyName = copy.substr(parentOf(copy).size() + 1);
  const std::string copyStored = parentOfSlash(stored) + "/" + copyName;
  logPrint("%s is taken here by a new local item, which is kept as %s\n", stored.c_str(),
           copyStored.c_str());
  if (holder) {
    // Its row goes with it, still a new local item: it goes up under the new name.
    FileRecord moved = *holder;
    moved.syncId = config_.syncId;
    moved.path = copyStored;
    moved.fileName = copyName;
    if (!wrote(db_->updateFromServer(config_.syncId, moved), "updateFromServer")) return false;
    // The rows below a folder follow it (a file has none; another row still at the name, a
    // removal here waiting to be sent, stays where it is).
    return moved.type != ITEM_FOLDER ||
           wrote(db_->renamePath(config_.syncId, stored, copyStored), "renamePath");
  }
  // Not recorded yet: its event may still come, or never (made while the host was down).
  if (onDisk(copy) == OnDisk::kFile && hooks_.newLocalFile) {
    hooks_.newLocalFile(copy);
  } else {
    state_->reparse = true;
  }
  return true;
}

void RemoteApplier::applyActions(const FileRecord& local, const FileRecord& remote,
                                 const std::string& path, bool inMiddle) {
  logPrint("%s----------------actionLocal:%d, actionRemote:%d, inMiddle:%d, mark:%d\n",
           local.path.c_str(), local.actions, remote.actions, inMiddle ? 1 : 0, local.mark);
  if (!inMiddle && local.mark == MARK_SERVER) {
    state_->foldersToPoll.insert(local.fileId);
    if (gainedScanRights(local.actions, remote.actions)) {
      logPrint("WE NEED TO re-PARSE THE SYNC-FOLDER");
      state_->reparse = true;
    }
  }
  FileRecord here = local;  // the row where it is now
  here.path = path;
  if (local.type == ITEM_FILE) {
    const bool had = (local.actions & ACT_DOWNLOAD) != 0;
    const bool has = (remote.actions & ACT_DOWNLOAD) != 0;
    if (had && !has) {
      logPrint("1:---------------------------------------------------------------------\n");
      // Kept in the trash, not deleted: it may hold changes that never reached the server.
      // Without the move the actions stay as they were, so the next report tries again.
      if (!moveToTrash(here)) return;
      if (wrote(db_->setActionsAndMark(config_.syncId, remote), "setActionsAndMark")) {
        (void)wrote(db_->setLStatusById(config_.syncId, local.id, NO_ACCESS), "setLStatusById");
      }
      return;
    }
    if (!wrote(db_->setActionsAndMark(config_.syncId, remote), "setActionsAndMark")) return;
    if (!had && has) {
      (void)wrote(db_->setLStatusById(config_.syncId, local.id, NOT_DOWNLOADED), "setLStatusById");
    }
    return;
  }
  const bool had = (local.actions & ACT_VIEW) != 0;
  const bool has = (remote.actions & ACT_VIEW) != 0;
  if (had && !has) {
    // Nothing below this folder is polled any more; other folders due stay due.
    std::vector<int64_t> below;
    for (int64_t id : state_->foldersToPoll) {
      FileRecord row;
      if (id == local.fileId || (db_->getPresentFileByFileId(config_.syncId, id, &row) &&
                                 row.path.compare(0, path.size() + 1, path + "/") == 0)) {
        below.push_back(id);
      }
    }
    if (!moveToTrash(here)) return;
    FileRecord cleared = remote;
    cleared.path = path;
    if (!wrote(db_->setActionsAndMark(config_.syncId, remote), "setActionsAndMark") ||
        !wrote(db_->setLStatusBelow(config_.syncId, here, NO_ACCESS), "setLStatusBelow") ||
        !wrote(db_->clearActionsBelow(config_.syncId, cleared), "clearActionsBelow")) {
      return;
    }
    for (int64_t id : below) state_->foldersToPoll.erase(id);
    return;
  }
  if (!wrote(db_->setActionsAndMark(config_.syncId, remote), "setActionsAndMark")) return;
  if (!had && has) (void)createLocalFolder(absPath(path), here);
}

void RemoteApplier::applyNew(FileRecord remote, const std::string& serverPath) {
  if (remote.r_status != PRESENT) return;  // removed before it was ever known here

  const std::string parentStored = parentOfSlash(remote.path);
  if (onDisk(absPath(parentStored)) != OnDisk::kFolder) {
    FileRecord parent;
    if (parentStored != rootStored_ && db_->getFileByPath(parentStored, kNoId, &parent) &&
        parent.type == ITEM_FOLDER && expectedHere(parent) &&
        waitForScan(remote.fileId, "an item whose folder is missing here")) {
      // The folder should be there: removed or renamed here, its event still to come. Recorded
      // now, the item would follow the folder's removal (deleted on the server unseen) or stay
      // behind at the old path. It waits, fetched again, for a scan that settles the folder.
      return;
    }
    // The local folder is not there (not visible, or still to be made): the row waits in the
    // server's state, to be downloaded (NOT_DOWNLOADED) or kept out (NO_ACCESS). Recorded as
    // synchronised, its content would never come, and once the folder is there the next scan
    // would take the missing item for a local removal and delete it on the server.
    db_->insertFile(config_.syncId, remote);
    return;
  }

  std::vector<FileRecord> rows;
  db_->getFileByRelPath(config_.syncId, remote.path,
                        [&rows](const FileRecord& r) { rows.push_back(r); });
  bool found = false;
  bool held = false;
  for (FileRecord row : rows) {
    row.syncId = config_.syncId;
    if (row.fileId == kNoId && row.r_status == PRESENT) {
      logPrint("==============%s\n", remote.path.c_str());
      // The same item made on both sides: the local row becomes the server's item. Neither
      // content is replaced; the row takes the server's versions, so that the next report of
      // the item is no new version, and the digest of the content here (a new row has none
      // yet: an upload whose answer was lost left the row synchronised without one).
      row.fileId = remote.fileId;
      row.fileType = remote.fileType;
      row.parentId = remote.parentId;
      if (row.type == ITEM_FILE && row.digest[0] == '\0') {
        row.setDigest(fileDigest(absPath(row.path)).c_str());
      }
      FileRecord server = remote;
      server.id = row.id;
      if (!wrote(db_->markUploaded(config_.syncId, row), "markUploaded") ||
          !wrote(db_->updateFromServer(config_.syncId, server), "updateFromServer") ||
          !wrote(db_->setActionsAndMark(config_.syncId, server), "setActionsAndMark")) {
        return;
      }
      found = true;
    } else if (row.fileId != remote.fileId && row.r_status == REMOVED) {
      logPrint("SITUATION 1===================================================\n");
      FileRecord gone = row;
      gone.fileId = kNoId;
      if (!wrote(db_->removeItem(config_.syncId, gone, FolderDB::MovedIn::kForget), "removeItem"))
        return;
    } else {
      logPrint("SITUATION 2===================================================\n");
      if (row.r_status == PRESENT) held = true;
    }
  }
  if (found) return;
  if (held) {
    // Another item holds the path here: a download or a marker for the new item would
    // replace it. The new item waits until the path is free: counted as not written, it comes
    // again (applied, it was never fetched again, and stayed unknown here).
    logPrint("%s is held by another item, %lld is not recorded now\n", remote.path.c_str(),
             ll(remote.fileId));
    (void)wrote(false, "a new item on a path another item holds");
    return;
  }
  logPrint("insertFile: %s, %lld----%lld\n", remote.path.c_str(), ll(remote.ctime),
           ll(state_->sequence));

  if (remote.type == ITEM_FOLDER) {
    if (!reviveFromTrash(&remote)) remoteFolderCreated(&remote);
    if (remote.ctime < state_->sequence) {
      // A folder older than the last fetch has just come into the sync folder (moved in,
      // shared): its content does not come with this fetch, so it is polled by itself,
      // unless a folder above it is polled already.
      const std::vector<int64_t> ids = serverPathIds(serverPath, config_.rootId);
      for (size_t i = 1; i < ids.size(); ++i) {
        if (state_->foldersToPoll.count(ids[i]) != 0) {
          logPrint("%lld is in %s\n", ll(ids[i]), serverPath.c_str());
          return;
        }
      }
      logPrint("itemsInNeed---%lld\n", ll(remote.fileId));
      state_->foldersToPoll.insert(remote.fileId);
    }
    return;
  }
  logPrint("a file has been created...\n");
  if (reviveFromTrash(&remote)) return;
  db_->insertFileAndReload(config_.syncId, absPath(remote.path), &remote);
}

namespace {

// Whether the row names local work the server does not have: an item never sent, or a file
// whose content changed here since it was last synchronised.
bool holdsLocalWork(const FileRecord& row, const std::string& abs) {
  if (row.r_status != PRESENT) return false;
  if (row.fileId == kNoId) return true;
  return row.type == ITEM_FILE && holdsLocalEdit(row, abs, nullptr);
}

// Names in a folder that are the engine's own, never the user's work.
bool enginesOwn(const std::string& name) {
  static const std::string kTemp = ".voreltemp";
  return name == appConfig().markerFileName ||
         (name.size() > kTemp.size() &&
          name.compare(name.size() - kTemp.size(), kTemp.size(), kTemp) == 0);
}

}  // namespace

void RemoteApplier::findUnknownItems(const std::string& stored, const std::set<std::string>& known,
                                     std::set<std::string>* found) {
  DirReaderPtr dir = openDir(absPath(stored));
  if (dir == nullptr) return;
  std::vector<std::pair<std::string, bool>> entries;
  while (const DirEntry* entry = readDir(dir)) {
    if (entry->name == "." || entry->name == ".." || enginesOwn(entry->name)) continue;
    if (entry->kind != EntryKind::kFile && entry->kind != EntryKind::kFolder) continue;
    entries.emplace_back(stored + "/" + entry->name, entry->kind == EntryKind::kFolder);
  }
  dir.reset();
  for (const auto& [path, folder] : entries) {
    if (known.count(path) == 0) {
      found->insert(path);  // with everything in it
    } else if (folder) {
      findUnknownItems(path, known, found);
    }
  }
}

bool RemoteApplier::keepLocalWork(const FileRecord& local) {
  if (!insideSyncFolder(absPath(local.path))) return false;
  std::vector<FileRecord> rows;
  db_->getItemAndBelow(config_.syncId, local.path,
                       [&rows](const FileRecord& r) { rows.push_back(r); });
  std::set<std::string> known;  // the stored paths of the rows present on the server
  std::set<std::string> work;   // the stored paths of local work
  // Items moved into the removed item here whose move is not sent: on the server they are
  // still where they were, and the removal did not take them. They stay, with their server
  // ids and their content, and their moves go up once the folders kept for them are created.
  // Taken into the trash with the folder, their rows went, and the server's items stayed at
  // their old places with no local copy.
  std::set<std::string> movedIn;
  const auto belowMovedIn = [&movedIn](const std::string& path) {
    for (std::string at = path; at.find('/') != std::string::npos; at = parentOfSlash(at)) {
      if (movedIn.count(at) != 0) return true;
    }
    return false;
  };
  for (const FileRecord& row : rows) {
    if (row.r_status == PRESENT && row.path != local.path && row.fileId != kNoId &&
        (row.l_status == LOCAL_MOVED || row.nextLocalChange == LOCAL_MOVED)) {
      movedIn.insert(row.path);
    }
  }
  for (const std::string& path : std::set<std::string>(movedIn)) {
    // One moved in with a folder moved in goes with that folder.
    if (belowMovedIn(parentOfSlash(path))) movedIn.erase(path);
  }
  for (const FileRecord& row : rows) {
    if (row.r_status != PRESENT) continue;
    known.insert(row.path);
    if (movedIn.count(row.path) != 0 ||
        (!belowMovedIn(row.path) && holdsLocalWork(row, absPath(row.path)))) {
      work.insert(row.path);
    }
  }
  // Items the database does not know yet (their event has not come, or was lost).
  std::set<std::string> unknown;
  if (local.type == ITEM_FOLDER) findUnknownItems(local.path, known, &unknown);
  if (work.empty() && unknown.empty()) return false;

  // Local work stays where it is, and so do the folders that lead to it, which become new
  // local folders: the server's item is gone, so they go up again, and the work with them.
  // Everything else of the removed item goes into the trash, each part under its own id.
  std::set<std::string> kept = work;
  kept.insert(unknown.begin(), unknown.end());
  for (const std::string& path : std::set<std::string>(kept)) {
    for (std::string at = path; at.size() > local.path.size(); at = parentOfSlash(at)) {
      kept.insert(parentOfSlash(at));
    }
  }
  logPrint("%s was removed on the server, %ld items of local work below it stay\n",
           local.path.c_str(), static_cast<long>(work.size() + unknown.size()));
  for (const FileRecord& row : rows) {
    if (row.r_status == PRESENT && belowMovedIn(row.path)) {
      if (movedIn.count(row.path) == 0) continue;  // it goes with the item moved in
      // Its folder has no server id until it is created again: the move waits for it.
      FileRecord waiting = row;
      waiting.syncId = config_.syncId;
      waiting.parentId = kNoId;
      if (!wrote(db_->updateFromServer(config_.syncId, waiting), "updateFromServer")) return true;
      continue;
    }
    if (row.r_status == PRESENT && kept.count(row.path) != 0) {
      const int64_t parentId = row.path == local.path ? row.parentId : kNoId;
      if (!wrote(db_->makeLocalNew(config_.syncId, row.id, parentId), "makeLocalNew")) return true;
      // The server's lock went with its item; the file was read-only for it.
      if (row.type == ITEM_FILE && row.lockUser > 0) setFileReadOnly(absPath(row.path), false);
      continue;
    }
    if (kept.count(row.path) != 0 || kept.count(parentOfSlash(row.path)) == 0) continue;
    // The topmost part of the removed item below a kept folder.
    if (!moveToTrash(row)) {
      (void)wrote(false, "the move into the trash");
      return true;
    }
    FileRecord gone = row;
    gone.fileId = kNoId;
    if (!wrote(db_->removeItem(config_.syncId, gone, FolderDB::MovedIn::kForget), "removeItem"))
      return true;
  }
  // A scan records the items the database does not know, under the folders kept for them.
  if (!unknown.empty()) state_->reparse = true;
  return true;
}

bool RemoteApplier::reviveFromTrash(FileRecord* remote) {
  const bool visible = remote->type == ITEM_FILE ? (remote->actions & ACT_DOWNLOAD) != 0
                                                 : (remote->actions & ACT_VIEW) != 0;
  const std::string entry = trashEntry(remote->fileId);
  const std::string target = absPath(remote->path);
  const OnDisk kind = onDisk(entry);
  const bool fits = remote->type == ITEM_FILE ? kind == OnDisk::kFile : kind == OnDisk::kFolder;
  if (!visible || !fits || !insideSyncFolder(target) || onDisk(target) != OnDisk::kMissing) {
    return false;
  }
  if (!intend({DiskJournal::Entry::kMove, entry, target})) return false;
  if (moveItem(entry, target) != 0) {
    dropIntent();
    logPrint("%s could not come back from the trash, errno:%d\n", target.c_str(), errno);
    return false;
  }
  note({Undo::kMove, entry, target});
  logPrint("%s came back from the trash\n", target.c_str());
  FileRecord rec = *remote;
  rec.l_status = SYNCED;
  if (rec.type == ITEM_FOLDER) clearMarkersBelow(target);
  db_->insertFileAndReload(config_.syncId, target, &rec);
  if (rec.type == ITEM_FILE) {
    setFileReadOnly(target, rec.lockUser > 0);
    // The row describes the copy that came back, so that a scan sees it unchanged.
    // A failed write fails the item, which is then rolled back whole: true all the same, so
    // that nothing more is done for it.
    PathStat st;
    if (statPath(target, &st) == 0 &&
        !wrote(db_->setMTime(config_.syncId, rec.id, st.mtime), "setMTime")) {
      return true;
    }
    rec.setDigest(fileDigest(target).c_str());
    if (!wrote(db_->setLStatusAndDigest(config_.syncId, rec, SYNCED), "setLStatusAndDigest")) {
      return true;
    }
  }
  remote->id = rec.id;
  return true;
}

void RemoteApplier::restoreRemote(const FileRecord& local, FileRecord remote) {
  logPrint("a file/folder has been restored...\n");
  remote.id = local.id;
  if (local.path != remote.path &&
      !wrote(db_->renamePath(config_.syncId, local.path, remote.path), "renamePath")) {
    return;
  }
  if (!wrote(db_->updateFromServer(config_.syncId, remote), "updateFromServer")) return;
  if (local.lockUser != remote.lockUser &&
      !wrote(db_->setLockUser(config_.syncId, remote), "setLockUser")) {
    return;
  }
  if (!restoreFromTrash(remote)) return;
  // The copy keeps the mode it left with; it is read-only exactly while somebody holds the lock.
  if (remote.type == ITEM_FILE) setFileReadOnly(absPath(remote.path), remote.lockUser > 0);
  // The item is on both sides again: a state the row kept from its refused removal
  // (DELETE_DENIED, DELETE_REFUSED) would keep every round away from it. A copy from the
  // trash holds the version the row had; a newer one is downloaded over it.
  if (remote.type == ITEM_FILE && local.currentVersion != remote.currentVersion) {
    (void)wrote(db_->updateVersionForDownload(config_.syncId, remote), "updateVersionForDownload");
  } else {
    (void)wrote(db_->setLStatusById(config_.syncId, local.id, SYNCED), "setLStatusById");
  }
}

void RemoteApplier::remoteFolderCreated(FileRecord* remote) {
  logPrint("a folder has been created...\n");
  if (remote->r_status != PRESENT) return;
  const bool visible = (remote->actions & ACT_VIEW) != 0;
  const std::string abs = absPath(remote->path);
  // The folder is made before its row: the row then goes in as SYNCED and gets its marker
  // with the insert, in one step. A folder that cannot be made leaves the row to be
  // downloaded (NOT_DOWNLOADED), and the next round tries again.
  if (!visible || makeLocalFolder(abs)) remote->l_status = SYNCED;
  db_->insertFileAndReload(config_.syncId, abs, remote);
}

bool RemoteApplier::makeLocalFolder(const std::string& abs) {
  if (!insideSyncFolder(abs)) return false;
  // Made first, examined only when something is there already: a new folder costs no lookup.
  if (makeFolder(abs) == 0) {
    note({Undo::kFolder, abs, {}});
    // Recorded after it is made: a folder there before is not the item's to take back.
    if (!intend({DiskJournal::Entry::kFolder, abs, {}})) return false;
    return true;
  }
  if (errno == EEXIST) {
    if (onDisk(abs) == OnDisk::kFolder) return true;
    logPrint("%s is no folder, no marker is written\n", abs.c_str());
    return false;
  }
  logPrint("can not create the folder %s, errno:%d\n", abs.c_str(), errno);
  if (hooks_.alert) {
    hooks_.alert(abs +
                     ":创建文件夹失败！这是一个未知错误，为了确保数据安全，同步程序将退出。"
                     "请检查一下文件系统是否被锁住？或者系统空间不足？这些因素都有可能造成这个"
                     "意外结果。",
                 "exit");
  }
  return false;
}

bool RemoteApplier::createLocalFolder(const std::string& abs, const FileRecord& rec) {
  if (!makeLocalFolder(abs) || !db_->resetHiddenFile(abs, rec)) return false;
  // Outside a remote item (the database check) the row stays for the next round, which finds
  // the folder made and writes the marker and the state again.
  return wrote(db_->setLStatusByFileId(config_.syncId, rec.fileId, SYNCED), "setLStatusByFileId");
}

// ---- the trash ------------------------------------------------------------------------------

bool RemoteApplier::moveToTrash(const FileRecord& rec) {
  const std::string item = absPath(rec.path);
  const std::string entry = trashEntry(rec.fileId);
  if (!insideSyncFolder(item)) return false;
  const OnDisk kind = onDisk(item);
  if (kind == OnDisk::kMissing) return true;
  if (kind == OnDisk::kUnknown) {
    logPrint("%s cannot be examined, errno:%d\n", item.c_str(), errno);
    return false;
  }
  std::string aside;
  if (onDisk(entry) != OnDisk::kMissing) {
    // The trash keeps the latest copy under the id; the older one steps aside.
    PathStat st;
    const std::string stamped =
        entry + "." + std::to_string(statPath(entry, &st) == 0 ? st.mtime : 0);
    aside = stamped;
    for (int n = 1; onDisk(aside) != OnDisk::kMissing && n < 1000; ++n) {
      aside = stamped + "." + std::to_string(n);
    }
    if (!intend({DiskJournal::Entry::kMove, entry, aside})) return false;
    if (renameFileUtf8(entry, aside) != 0) {
      dropIntent();
      logPrint("the older trash entry %s cannot be renamed, errno:%d\n", entry.c_str(), errno);
      return false;
    }
    note({Undo::kMove, entry, aside});
  }
  if (!intend({DiskJournal::Entry::kMove, item, entry})) return false;
  if (renameFileUtf8(item, entry) == 0) {
    note({Undo::kMove, item, entry});
    return true;
  }
  const int renameErr = errno;
  dropIntent();
  int rc = -1;
  if (renameErr == EXDEV) {
    // Another file system: a copy, which may take long, made outside the page's transaction.
    // The copy belongs to the rows that follow it, so its group's token goes in with them.
    outsideItem([&] {
      if (!intend({DiskJournal::Entry::kMove, item, entry})) return;
      rc = moveItem(item, entry);
      if (rc != 0) dropIntent();
    });
  } else {
    errno = renameErr;
  }
  if (rc == 0) {
    note({Undo::kMove, item, entry});
    return true;
  }
  logPrint("%s cannot be moved into the trash, errno:%d\n", item.c_str(), errno);
  // The item stays; so does the older entry, under its own name for a later restoration.
  if (!aside.empty() && onDisk(entry) == OnDisk::kMissing && renameFileUtf8(aside, entry) == 0) {
    if (inItem_) undo_.pop_back();
  }
  return false;
}

bool RemoteApplier::restoreFromTrash(const FileRecord& rec) {
  const std::string entry = trashEntry(rec.fileId);
  const std::string target = absPath(rec.path);
  if (onDisk(entry) != OnDisk::kMissing && insideSyncFolder(target)) {
    if (onDisk(target) != OnDisk::kMissing) {
      // Something else is at the place: it stays, and so does the copy in the trash.
      logPrint("%s is taken, the trash entry %s stays\n", target.c_str(), entry.c_str());
      return false;
    }
    if (intend({DiskJournal::Entry::kMove, entry, target}) && moveItem(entry, target) == 0) {
      note({Undo::kMove, entry, target});
      if (rec.type == ITEM_FOLDER) {
        clearMarkersBelow(target);
        (void)db_->resetHiddenFile(target, rec);
      }
      return true;
    }
    logPrint("%s could not come back from the trash, errno:%d\n", target.c_str(), errno);
  }
  (void)wrote(db_->setLStatusBelow(config_.syncId, rec, NOT_DOWNLOADED), "setLStatusBelow");
  return false;
}

bool RemoteApplier::moveLocal(const std::string& from, const std::string& to) {
  if (!insideSyncFolder(from) || !insideSyncFolder(to)) return false;
  if (!intend({DiskJournal::Entry::kMove, from, to})) return false;
  if (renameFileUtf8(from, to) != 0) {
    dropIntent();
    return false;
  }
  note({Undo::kMove, from, to});
  return true;
}

void RemoteApplier::winDeleteF(const std::string& path) {
  logPrint("----winDeleteF----");
  if (!insideSyncFolder(path) || onDisk(path) != OnDisk::kFolder) return;
  (void)removeTree(path);
}

void RemoteApplier::setFileReadOnly(const std::string& path, bool readOnly) {
  PathStat st;
  if (!insideSyncFolder(path) || onDisk(path) != OnDisk::kFile || statPath(path, &st) != 0) return;
  Undo undo{Undo::kReadOnly, path, {}};
  undo.readOnly = (st.mode & kModeWrite) == 0;
  DiskJournal::Entry change{DiskJournal::Entry::kReadOnly, path, {}};
  change.readOnly = undo.readOnly;
  if (!intend(change) || !setReadOnly(path, readOnly)) return;
  note(std::move(undo));
}

void RemoteApplier::clearMarkersBelow(const std::string& folder) {
  DirReaderPtr dir = openDir(folder);
  if (dir == nullptr) return;
  std::vector<std::string> folders;
  while (const DirEntry* entry = readDir(dir)) {
    if (entry->kind != EntryKind::kFolder || entry->name == "." || entry->name == "..") continue;
    folders.push_back(joinPath(folder, entry->name));
  }
  dir.reset();
  for (const std::string& sub : folders) {
    const std::string marker = joinPath(sub, appConfig().markerFileName);
    if (onDisk(marker) == OnDisk::kFile) (void)removeFileUtf8(marker);
    clearMarkersBelow(sub);
  }
}

}  // namespace vorel
