// The one native controller behind the script object: start-up, the sync-folder commands,
// the heartbeat, the status of every sync folder and the worker pools.
// Every public method here runs on the host's script thread.
//
// INTERIM: this header carries the interface the Node layer calls; the members, the start-up
// and the commands are filled in with the controller itself.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace vorel {

struct FileRecord;
class StorageHandler;
class AccountDB;

class SyncController {
 public:
  SyncController();
  SyncController(const SyncController&) = delete;
  SyncController& operator=(const SyncController&) = delete;

  // The start-up sequence; run once, right after construction.
  void startUp();

  void addASync(int32_t syncId, bool local2Remote, const FileRecord& root,
                const std::string& localPath, const std::vector<int64_t>& excludeIds,
                int64_t createTime, std::function<void()> done);
  void removeASync(int32_t syncId);
  void stopASync(int32_t syncId);
  void startASync(int32_t syncId);
  void startSync();
  void stopSync();
  void settingChanged();
  void dispatchItemEvent(const std::string& path, const std::function<void(StorageHandler&)>& handler);
  void renameAnItem(const std::string& oldPath, const std::string& newPath);
  void touch(int32_t networkingState);

  AccountDB* accountDatabase();
};

}  // namespace vorel
