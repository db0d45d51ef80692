// RemoteApplier: carries one remote item (a record of a fetch page) out on the local disk and
// in the folder database of one sync folder: creations, removals, restorations, renames,
// moves, new versions, lock and permission changes, and the meeting of a remote change with
// a local one not sent yet.
//
// Server answers are outside input. The applier only ever touches the sync folder and its
// trash folder: names are checked before they become paths, and no operation follows a
// symbolic link out of the folder. A remote change never destroys local content outright:
// what leaves the sync folder goes into the trash folder, and when that move is impossible
// the item and its rows stay as they are, to be tried again.
//
// Thread contract: one thread at a time, the one that owns the FolderDB given (the engine's
// task thread). REQUIRES for applyRemoteItem and the steps it is made of: called inside a
// transaction of that FolderDB (applyPage opens one).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "db/file_record.h"
#include "engine/disk_journal.h"
#include "engine/remote_shared.h"

namespace vorel {

class FolderDB;

// What the applier knows of its engine; constant for the applier's life.
struct RemoteApplierConfig {
  int32_t syncId = -1;
  int64_t rootId = kNoId;  // the sync folder's root on the server
  std::string localPath;   // the local root folder, without a separator at its end
  std::string trashPath;   // the engine's trash folder
  std::vector<int64_t> excludeIds;
};

// The calls the applier makes into the engine's status (the engine's status interface
// provides them).
struct RemoteApplierHooks {
  // An alert to the script side: its text and its action ("exit", "delete").
  std::function<void(const std::string& text, const std::string& action)> alert;
  // A conflict copy the applier made (its absolute path), to be recorded as a new local file.
  std::function<void(const std::string& absPath)> newLocalFile;
};

// What applying a page came to.
struct PageOutcome {
  size_t applied = 0;  // items gone through, in order from the first (skipped ones included)
  size_t failed = 0;   // of those, items a database write failed for: rolled back, to be fetched
                       // again
};

class RemoteApplier {
 public:
  // db and state must outlive the applier. Puts the root under its local name into the
  // name cache.
  RemoteApplier(RemoteApplierConfig config, FolderDB* db, RemoteShared* state,
                RemoteApplierHooks hooks);
  RemoteApplier(const RemoteApplier&) = delete;
  RemoteApplier& operator=(const RemoteApplier&) = delete;

  // Applies the items of one page in order, in one transaction of the FolderDB, letting the
  // local events in between items. Ends early (what was applied is committed) when stopped
  // returns true before an item. An item whose writes fail does not stop the page. While the
  // sync folder on disk is not the synchronised folder (syncRootProblem) nothing is applied,
  // and every item counts as failed, to be fetched again.
  PageOutcome applyPage(const std::vector<FileRecord>& items, bool inMiddle,
                        const std::function<bool()>& stopped);

  // Applies one remote record, whose path holds the server path. inMiddle: the record came
  // from the poll of one folder, not of the whole sync folder. Applying the same record
  // twice gives the same rows and files as applying it once. False when a database write
  // failed: the item's rows and the local moves, folders and marks made for it are rolled
  // back (a removed temporary download stays removed), and the item must be fetched again.
  bool applyRemoteItem(FileRecord remote, bool inMiddle);

  // Turns the server path of remote into a stored path. False (nothing changed but the name
  // cache) when the name is unusable ("", ".", "..", a "/", "\\", NUL or another character
  // local names may not hold), or the path names an id that neither the cache nor the
  // database knows.
  bool resolveRemotePath(FileRecord* remote);

  // The item of row local was restored on the server (remote, with local's row id).
  void restoreRemote(const FileRecord& local, FileRecord remote);
  // A new folder on the server; remote gets its row id.
  void remoteFolderCreated(FileRecord* remote);
  // Creates the local folder absPath (one level) for the row rec and writes its marker; the
  // row enters SYNCED when the marker was written. A folder that cannot be created raises
  // the "exit" alert. True when the marker was written.
  bool createLocalFolder(const std::string& absPath, const FileRecord& rec);
  // Moves the local item of rec (its stored path) into the trash folder under its server id;
  // an older entry of that id is renamed aside (its name + "." + its modification time).
  // True when the item is in the trash now or was not on disk.
  bool moveToTrash(const FileRecord& rec);
  // Brings the trash entry of rec's server id back to rec's stored path. Without an entry,
  // or when the entry cannot be moved back to a free place, rec and its rows below enter
  // NOT_DOWNLOADED. True when the entry came back.
  bool restoreFromTrash(const FileRecord& rec);
  // Renames the local item from onto to; never replaces an existing item. True on success.
  bool moveLocal(const std::string& from, const std::string& to);
  // Removes the local folder path with everything in it, without a shell and without
  // following links; anything that is not a folder inside the sync folder stays.
  void winDeleteF(const std::string& path);

  // Takes back the disk changes of items whose rows were not committed when the process
  // ended (the journal beside the folder database), so that disk and rows agree again before
  // the first scan: the items are fetched again and applied anew. Call before any page.
  void takeBackUnsettled();

  // The local path of a stored path and back (the engine's mapping).
  std::string absPath(const std::string& storedPath) const;
  const std::string& rootStoredPath() const { return rootStored_; }

 private:
  // Makes the local folder abs (one level) unless it is one already; a failure raises the
  // "exit" alert. True when abs is a folder now.
  bool makeLocalFolder(const std::string& abs);
  // Whether abs names an item strictly inside the sync folder, reached without a link.
  bool insideSyncFolder(const std::string& abs) const;
  bool excluded(const std::string& serverPath) const;
  // Steps of applyRemoteItem for an item the database knows (row local) and for a new one.
  void applyKnown(const FileRecord& local, const FileRecord& remote, bool inMiddle);
  void applyNew(FileRecord remote, const std::string& serverPath);
  // The stored path a server rename or move takes the item to (from oldStored) is held here by
  // a local item the server does not know: a new item, recorded or not. It is the user's, so it
  // stays, moved aside as a conflict copy in the same folder (its row, if any, with it; one not
  // recorded yet is handed to the engine as a new local file), and the server's item takes the
  // name it has on the server. Replaced, the new item was lost; left there, the rename failed
  // and the row stayed under the old name, which no server item has. Nothing is done for a
  // holder with a server id. False when a write failed.
  bool makeWayForServerName(const std::string& stored, const std::string& oldStored);
  void applyActions(const FileRecord& local, const FileRecord& remote, const std::string& path,
                    bool inMiddle);
  // A server item the database does not know (remote, its server path in serverPath) below a
  // folder removed here whose removal is not sent yet, or below one that came back for that
  // reason. An item the fetch of the whole folder reports changed since the last one (never
  // seen here) brings the folder back (RemoteShared::splitRemovals); the folder's own poll
  // (inMiddle) then reports all of it, and what the user had not seen stays while the rest is
  // recorded as removed here, each item by itself. False when the item is not to be applied
  // as a new item.
  // moved: remote is a known item the server moved here from another folder; the move is as
  // new to this side as a new item (it brings the folder back), and a folder moved in keeps
  // its content.
  bool meetLocalRemoval(FileRecord* remote, const std::string& serverPath, bool inMiddle,
                        bool moved);
  // The server removed the item of row local. Local work below it (items never sent, files
  // changed here, items the database does not know yet) stays in place with the folders that
  // lead to it, which become new local folders; the rest goes into the trash. False when there
  // is no such work (the whole item goes, as any removal).
  bool keepLocalWork(const FileRecord& local);
  // The items below the folder of the stored path that no path of known names, each the
  // topmost of its subtree; the engine's own files (markers, temporary downloads) are none.
  void findUnknownItems(const std::string& stored, const std::set<std::string>& known,
                        std::set<std::string>* found);
  // A trash entry of remote's id put back at its stored path for a new row; true when done.
  bool reviveFromTrash(FileRecord* remote);
  // Makes the local file path read-only or writable; files only.
  void setFileReadOnly(const std::string& path, bool readOnly);
  // Removes the markers of the folders below folder (a folder back from the trash carries
  // markers naming rows that are gone).
  void clearMarkersBelow(const std::string& folder);
  std::string trashEntry(int64_t fileId) const;

  // ---- one item's rollback
  // A local change made for the current item, undone when one of its writes fails.
  struct Undo {
    enum Kind { kMove, kFolder, kReadOnly } kind;
    std::string path;       // kMove: where the item was; kFolder, kReadOnly: the item
    std::string moved;      // kMove: where it went
    bool readOnly = false;  // kReadOnly: the mark it had
  };
  void applyItem(FileRecord remote, bool inMiddle);
  // ok, logged with what when false; inside an item a false marks the item failed.
  bool wrote(bool ok, const char* what);
  void note(Undo undo);
  void undoItem();
  // Records a change of the current item in the journal before it is made; false when it
  // cannot be recorded, and then the change must not be made. Outside an item: true.
  bool intend(const DiskJournal::Entry& change);
  // The change intended last was not made.
  void dropIntent();
  // Starts the current item's group in the journal; its token goes into the database now
  // (inside the item's savepoint) or, with deferred, at the next savepoint (outsideItem).
  bool openGroup(bool deferred);
  // Runs work outside the page's transaction (a copy across file systems). The item's writes
  // before it are committed then: call it before the item writes anything.
  void outsideItem(const std::function<void()>& work);

  const RemoteApplierConfig config_;
  const std::string parentPath_;  // localPath up to its last separator
  const std::string rootStored_;  // the stored path of the root
  const std::set<int64_t> excludeIds_;
  FolderDB* const db_;
  RemoteShared* const state_;
  const RemoteApplierHooks hooks_;
  bool inItem_ = false;  // inside applyRemoteItem, whose savepoint is open
  bool itemFailed_ = false;
  std::vector<Undo> undo_;  // the current item's, oldest first
  DiskJournal journal_;     // beside the folder database
  int32_t lastToken_ = -1;  // the last group's token; -1 until read from the database
  bool groupOpen_ = false;  // the current item has a group in the journal
  bool journalUsed_ = false;
  bool deferredToken_ = false;  // the group's token is still to be written (outsideItem)
  // Whether the row's item should be on disk where the row says: visible (a file downloadable)
  // and in a state expected on disk.
  static bool expectedHere(const FileRecord& row);
  // A change of the item fileId finds something missing here that a local event still to come
  // (a removal, a rename of its folder) explains: it waits, counted as not written and fetched
  // again, and a scan is ordered. False (nothing done) once a scan has finished since the item
  // first waited: what no scan settles holds up no fetch for longer.
  bool waitForScan(int64_t fileId, const char* what);

  // Server id -> RemoteShared::scans when the item first waited for a scan: new ones whose
  // folder is missing here, known ones whose local copy or new folder is.
  std::map<int64_t, uint64_t> waitedForScan_;
};

}  // namespace vorel
