// The codes of a file record: item type, local and remote state, permission bits, mark,
// failed-item flags, the engine's task types and the strategy rules read from the settings.
// These numbers are stored in every folder database and keep their values; code refers to
// them only through these names. Plain constants: usable from any thread.
#pragma once

#include <cstdint>

namespace vorel {

// `type` of a record.
enum ItemType : int32_t {
  ITEM_FILE = 1,
  ITEM_FOLDER = 2,
};

// `l_status`: what the local side still has to do for the item. 2, 7, 9, 13, 14, 20 and 27
// are never written; a row holding one of them is ignored like any state no round acts on.
enum LocalState : int32_t {
  SYNCED = 0,               // local and server copy agree
  NOT_DOWNLOADED = 1,       // to be brought to the local side; default of a fresh record
  LOCAL_NEW = 3,            // a local item the server does not have yet
  LOCAL_DELETED = 4,        // removed locally; the server copy is still to be deleted
  LOCAL_RENAMED = 5,        // renamed locally; the server rename is pending
  LOCAL_MOVED = 6,          // moved locally; the server move is pending
  LOCAL_MODIFIED = 8,       // content changed locally; a new version is to be uploaded
  NO_ACCESS = 10,           // the user may not see the folder or download the file
  UPLOAD_DENIED = 11,       // upload of a new file refused for lack of permission
  NEW_VERSION_DENIED = 12,  // new version refused for lack of permission
  PARENT_MISSING = 15,      // the local parent folder does not exist
  REMOTE_MISSING = 16,      // the server no longer has the file to download
  UPLOAD_INCOMPLETE = 17,   // the server refused the data as incomplete
  UPLOAD_FAILED = 18,       // the upload failed a seventh time
  DOWNLOAD_FAILED = 19,     // the server refused the download a fourth time
  DELETE_DENIED = 21,       // server result 12 on delete
  RENAME_DENIED = 22,       // server result 12 on rename
  MOVE_DENIED = 23,         // server result 12 on move
  DELETE_REFUSED = 24,      // server result 330 on delete
  RENAME_REFUSED = 25,      // server result 330 on rename
  MOVE_REFUSED = 26,        // server result 330 on move
  REPLACE_PENDING = 28,     // new content complete in the temporary file, not yet in place
  TEMP_FILE_FAILED = 29,    // the temporary file of a download could not be created
};

// `r_status`: the item on the server.
enum RemoteState : int32_t {
  PRESENT = 0,
  REMOVED = 1,  // removed on the server, or locally with the server deletion pending/refused
  PURGED = 2,   // removed on the server for good
};

// `actions`: permission bits granted by the server. Other bits are stored and passed on.
enum ActionBits : int32_t {
  ACT_VIEW = 0x1,           // folder: may be seen and is created locally
  ACT_CREATE_FOLDER = 0x4,  // folder: folders may be created inside it
  ACT_DOWNLOAD = 0x20,      // file: may be downloaded
  ACT_DELETE = 0x100,       // may be deleted
  ACT_RENAME = 0x200,       // may be renamed or moved
  ACT_UPLOAD = 0x400,       // folder: new files may be uploaded into it
  ACT_NEW_VERSION = 0x800,  // file: a new version may be uploaded
};
// What a new local item adds to its parent's actions until the server reports the real ones.
inline constexpr int32_t kNewLocalItemActions = ACT_DELETE | ACT_RENAME | ACT_NEW_VERSION;

// `mark`: where the actions of the row come from.
enum MarkValue : int32_t {
  MARK_LOCAL = 0,   // derived locally for a new local item
  MARK_SERVER = 1,  // reported by the server; default of a fresh record
};

// `flag` of a `failed_files` row.
enum FailedFlag : int32_t {
  FAILED_DOWNLOAD = 0,
  FAILED_UPLOAD = 1,
};

// Row and server ids: -1 stands for "none".
inline constexpr int64_t kNoId = -1;

// Type of a task in an engine's queue. 4 is not used.
enum TaskType : int32_t {
  TASK_CREATE = 0,       // a row in LOCAL_NEW
  TASK_DELETE = 1,       // a row in LOCAL_DELETED
  TASK_RENAME = 2,       // a row in LOCAL_RENAMED
  TASK_MOVE = 3,         // a row in LOCAL_MOVED with a server id
  TASK_NEW_VERSION = 5,  // a row in LOCAL_MODIFIED after the lock check
  TASK_WAKE = 6,         // nothing: only ends the task thread's wait
  TASK_RUN = 7,          // work posted to the task thread (a server answer's follow-up)
};

// Strategies from the settings table.
// replaceStrategy 0 and 1 drop a new-version task (the item stays LOCAL_MODIFIED); any other
// value uploads the new version.
enum ReplaceStrategy : int32_t {
  REPLACE_KEEP_SERVER = 0,
  REPLACE_KEEP_SERVER_TOO = 1,
};
inline constexpr bool replaceStrategyUploads(int32_t strategy) {
  return strategy != REPLACE_KEEP_SERVER && strategy != REPLACE_KEEP_SERVER_TOO;
}
// Both delete strategies read 0 after every load, whatever the table holds: a local removal
// always deletes the server copy, a remote removal always moves the local copy to the trash.
inline constexpr int32_t DELETE_STRATEGY_DEFAULT = 0;

// States in which an item is not expected on disk: a scan that misses it removes nothing.
inline constexpr bool notExpectedOnDisk(int32_t state) {
  switch (state) {
    case NOT_DOWNLOADED:
    case NO_ACCESS:
    case PARENT_MISSING:
    case REMOTE_MISSING:
    case DOWNLOAD_FAILED:
    case REPLACE_PENDING:
    case TEMP_FILE_FAILED:
      return true;
    default:
      return false;
  }
}

}  // namespace vorel
