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
      : session(new ServerSession(host.c_str())), files(new FileHandlerClient(session)) {}

  void setUserId(int64_t userId) override { session->userId = userId; }
  void connect(std::function<void()> onAuthenticated) override {
    session->connect(std::move(onAuthenticated));
  }
  bool online() override { return sessionOnline.load(); }
  void createDir(const FileRecord& rec, CreateDirCompletion completion) override {
    files->createDir(rec, std::move(completion));
  }
  void request(const char* route, json_t* body, JsonCompletion completion) override {
    files->request(route, body,
                   [completion = std::move(completion)](json_t* answer) { completion(answer); });
  }

 private:
  // Never destroyed: the network thread runs until the process ends.
  ServerSession* const session;
  FileHandlerClient* const files;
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
