// INTERIM: the controller's commands are filled in with the controller itself. Until then the
// Node layer never constructs one, so none of these runs.
#include "controller/sync_controller.h"

namespace vorel {

SyncController::SyncController() = default;
void SyncController::startUp() {}
void SyncController::addASync(int32_t, bool, const FileRecord&, const std::string&,
                              const std::vector<int64_t>&, int64_t, std::function<void()>) {}
void SyncController::removeASync(int32_t) {}
void SyncController::stopASync(int32_t) {}
void SyncController::startASync(int32_t) {}
void SyncController::startSync() {}
void SyncController::stopSync() {}
void SyncController::settingChanged() {}
void SyncController::dispatchItemEvent(const std::string&,
                                       const std::function<void(StorageHandler&)>&) {}
void SyncController::renameAnItem(const std::string&, const std::string&) {}
void SyncController::touch(int32_t) {}
AccountDB* SyncController::accountDatabase() { return nullptr; }

}  // namespace vorel
