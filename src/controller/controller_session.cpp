#include "controller/controller_session.h"

#include <mutex>

#include "session/file_handler_client.h"
#include "session/server_session.h"
#include "util/app_config.h"

namespace vorel {
namespace {

// The process's Pomelo session and the file-handler handle that holds it.
class PomeloSession : public ControllerSession {
 public:
  explicit PomeloSession(const std::string& host)
      : session_(new ServerSession(host.c_str())), files_(new FileHandlerClient(session_)) {}

  void setUserId(int64_t userId) override { session_->userId = userId; }
  void connect(std::function<void()> onAuthenticated) override {
    session_->connect(std::move(onAuthenticated));
  }
  FileRequests& files() override { return *files_; }

 private:
  // Never destroyed: the network thread runs until the process ends.
  ServerSession* const session_;
  FileHandlerClient* const files_;
};

}  // namespace

std::shared_ptr<ControllerSession> processSession() {
  static std::mutex mutex;
  // Made by the first controller and reused by every later one; never destroyed.
  static auto* session = new std::shared_ptr<ControllerSession>();
  std::lock_guard<std::mutex> lock(mutex);
  if (!*session) *session = std::make_shared<PomeloSession>(appConfig().sessionServerHost);
  return *session;
}

}  // namespace vorel
