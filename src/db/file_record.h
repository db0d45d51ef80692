// FileRecord: one synchronised file or folder of one sync folder, the row type of the table
// vorel_files. A plain value (copied field by field); whoever holds one owns it, so it needs
// no synchronisation of its own.
#pragma once

#include <cstdint>
#include <string>

#include "db/item_states.h"

namespace vorel {

struct FileRecord {
  int32_t syncId = -1;
  int64_t id = kNoId;      // row id; -1 means the record has no row
  int64_t fileId = kNoId;  // server id; -1 while the item has none
  int64_t ownerId = kNoId;
  int64_t creatorId = kNoId;
  std::string fileName;
  int32_t l_status = NOT_DOWNLOADED;
  int32_t r_status = PRESENT;
  int64_t parentId = kNoId;  // server id of the parent folder
  std::string path;          // stored path, "/" separators: ./Docs/x/y.txt
  int32_t currentVersion = 0;
  int64_t currentVersionSize = 0;
  int32_t latestVersion = 0;
  int32_t type = 0;  // ITEM_FILE or ITEM_FOLDER
  int32_t fileType = 0;
  int64_t fileSize = 0;  // size reported by the server
  int32_t actions = 0;   // ActionBits
  int64_t mTime = 0;     // seconds since 1970
  int64_t ctime = 0;     // milliseconds, from the server; not stored
  char digest[33] = {};  // lowercase hex MD5, 32 characters and a zero
  int64_t batchId = 0;
  int32_t mark = MARK_SERVER;
  int64_t lockUser = 0;
  std::string lockUserName;
  // The state a row in LOCAL_RENAMED or LOCAL_MOVED takes once the server has its new name or
  // place: the content work the rename came over (a server version to download, a local edit
  // to upload) waits behind it. SYNCED when there is none.
  int32_t stateAfterMove = SYNCED;
  // The other of a local rename and a local move (LOCAL_RENAMED, LOCAL_MOVED) when both wait:
  // the one in l_status goes first, since a rename request carries only the name and a move
  // request only the folder; the content work in stateAfterMove follows the second. SYNCED
  // when there is none.
  int32_t nextLocalChange = SYNCED;

  FileRecord() = default;

  // A new local item: l_status LOCAL_NEW, creatorId the account id of appConfig(), versions
  // and fileType 0, all other fields at their defaults.
  FileRecord(int32_t type, int64_t ownerId, std::string fileName, int64_t parentId,
             std::string path, int64_t currentVersionSize);

  // True when the record came from a row.
  bool found() const { return id != kNoId; }

  // A local edit not uploaded yet: in LOCAL_MODIFIED, or renamed or moved over it.
  bool editPending() const {
    return l_status == LOCAL_MODIFIED || ((l_status == LOCAL_RENAMED || l_status == LOCAL_MOVED) &&
                                          stateAfterMove == LOCAL_MODIFIED);
  }

  // Copies at most 32 characters of text into digest, always zero-terminated.
  void setDigest(const char* text);
};

}  // namespace vorel
