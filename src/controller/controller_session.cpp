#include "controller/controller_session.h"

#include <mutex>

#include "util/log.h"

namespace vorel {
namespace {

// Stands in until the Pomelo session is linked in: never online; every request completes at
// once without an answer, as a request that cannot be sent does.
class UnconnectedSession : public ControllerSession {
 public:
  void setUserId(int64_t) override {}
  void connect(std::function<void()>) override {
    logPrint("no server session in this build, staying offline\n");
  }
  bool online() override { return false; }
  void createDir(const FileRecord&, CreateDirCompletion completion) override {
    completion(-1, -1, FileRecord());
  }
  void request(const char*, json_t* body, JsonCompletion completion) override {
    json_decref(body);
    completion(nullptr);
  }
};

}  // namespace

std::shared_ptr<ControllerSession> processSession() {
  static std::mutex mutex;
  // Never destroyed: network callbacks may run while the host exits.
  static auto* session = new std::shared_ptr<ControllerSession>();
  std::lock_guard<std::mutex> lock(mutex);
  if (!*session) *session = std::make_shared<UnconnectedSession>();
  return *session;
}

}  // namespace vorel
