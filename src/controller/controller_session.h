// What the controller and its engines use of the server session: the account id, the
// connection, the online flag, folder creation and the plain request helper. The process's
// one implementation wraps the ServerSession and its FileHandlerClient; tests give their own.
// Every member may be called from any thread and returns at once; completions run exactly
// once, on the session's network thread or at once on the caller's thread.
#pragma once

#include <jansson.h>

#include <cstdint>
#include <functional>
#include <memory>

#include "db/file_record.h"

namespace vorel {

class ControllerSession {
 public:
  using CreateDirCompletion =
      std::function<void(int32_t resultCode, int64_t dirId, const FileRecord& info)>;
  using JsonCompletion = std::function<void(const json_t* answer)>;

  virtual ~ControllerSession() = default;
  virtual void setUserId(int64_t userId) = 0;
  // Starts connecting; onAuthenticated runs on the network thread after every accepted
  // connect route.
  virtual void connect(std::function<void()> onAuthenticated) = 0;
  virtual bool online() = 0;
  // Creates rec.fileName inside the server folder rec.parentId.
  virtual void createDir(const FileRecord& rec, CreateDirCompletion completion) = 0;
  // Takes over the reference to body.
  virtual void request(const char* route, json_t* body, JsonCompletion completion) = 0;
};

// The process's session, made on first use (with AppConfig's sessionServerHost) and kept
// until the process ends.
std::shared_ptr<ControllerSession> processSession();

}  // namespace vorel
