// The records the native side reads from the account database "db.sqlite", which the script
// side owns: the sync settings and the sync-folder entries. AccountDB (db/local_db.h) reads
// and writes them.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "db/file_record.h"

namespace vorel {

// The settings that steer the engines. One object, made by the controller before any
// setting is read; written in place by AccountDB::loadSettings on the thread that loads,
// read by engine threads without a lock: each field is atomic on its own, so a reader sees
// either the old or the new value of a field (not necessarily of all four together).
struct SyncSettings {
  std::atomic<float> syncTimeInterval{-1.0f};     // hours between full rounds
  std::atomic<int32_t> replaceStrategy{-1};       // see replaceStrategyUploads()
  std::atomic<int32_t> remoteDeleteStrategy{-1};  // DELETE_STRATEGY_DEFAULT after every load
  std::atomic<int32_t> localDeleteStrategy{-1};   // DELETE_STRATEGY_DEFAULT after every load
};

// One row of syncFolders as getSyncFolders and getSyncFolder hand it on.
struct SyncFolderEntry {
  int32_t id = 0;
  FileRecord root;  // fileInfo through the server-form reader
  std::string localPath;
  std::vector<int64_t> excludeIds;
  int64_t firstSyncTime = 0;
  int64_t createTime = 0;
};
using SyncFolderCallback = std::function<void(const SyncFolderEntry&)>;

// exludeIds is a comma-separated list without brackets; "[" + text + "]" is read as a JSON
// array, an element that is not an integer gives 0. Null or unreadable text: no ids.
std::vector<int64_t> parseExcludeIds(const char* text);

// The root record from fileInfo: JSON (any top-level value) through recordFromServerJson;
// null or not JSON gives a default record.
FileRecord parseFolderInfo(const char* text);

}  // namespace vorel
