// What the controller uses of the server session: the account id, the connection and the
// file requests (FileRequests, handed on to every engine). The process's one implementation
// wraps the ServerSession and its FileHandlerClient; tests give their own.
// Every member may be called from any thread and returns at once; completions run exactly
// once, on the session's network thread or at once on the caller's thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "session/file_requests.h"

namespace vorel {

class ControllerSession {
 public:
  virtual ~ControllerSession() = default;
  virtual void setUserId(int64_t userId) = 0;
  // Starts connecting; onAuthenticated runs on the network thread after every accepted
  // connect route.
  virtual void connect(std::function<void()> onAuthenticated) = 0;
  // The requests on this session; lives as long as the session.
  virtual FileRequests& files() = 0;
};

// The process's session, made on first use (with AppConfig's sessionServerHost) and kept
// until the process ends.
std::shared_ptr<ControllerSession> processSession();

}  // namespace vorel
