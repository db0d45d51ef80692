// The one Pomelo session of the process: connects to the session server over TLS,
// identifies the account with the connect route after every (re)connection, and carries the
// file-handler requests. Online (sessionOnline) only while the server has accepted the
// connect route of the current connection.
//
// Thread contract: connect() and request() may be called from any thread. Events, the
// connect answer, onAuthenticated and every request completion run on the session's
// network thread (the client's loop thread), one at a time; they must not block for long.
// The session lives until the process ends; tests may destroy it (not on its network thread).
#pragma once

#include <jansson.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "session/pomelo_client.h"
#include "util/json_ptr.h"

namespace vorel {

// True from the moment the server accepted the connect route until the next disconnect.
// Written on the network thread, read anywhere without a lock.
extern std::atomic<bool> sessionOnline;

// A request's answer: the server's JSON value, {"resultCode": code} with the client's
// negative code (time-out, reset, ...), or null (no answer: not sent, or not JSON). The
// value is borrowed: valid only during the call.
using RequestCompletion = std::function<void(json_t* answer)>;

// Settings of the session that tests shorten; the defaults are the product's.
struct SessionOptions {
  std::chrono::milliseconds requestTimeout{30000};
  int port = 3080;
  pomelo::ClientConfig client = defaultClientConfig();

  // Connect time-out 30 s, reconnection without limit, 2 s then doubling up to 30 s.
  static pomelo::ClientConfig defaultClientConfig();
};

class ServerSession {
 public:
  static constexpr std::chrono::milliseconds kRequestTimeout{30000};
  static constexpr int kPort = 3080;
  static constexpr int kConnectVersion = 14;
  static constexpr const char* kConnectRoute = "sconnector.entryHandler.connect";
  static constexpr size_t kHostCapacity = 256;  // at most 255 bytes of the host are kept

  // host: the session server's name or address (AppConfig's sessionServerHost).
  explicit ServerSession(const char* host, const SessionOptions& options = {});
  ~ServerSession();
  ServerSession(const ServerSession&) = delete;
  ServerSession& operator=(const ServerSession&) = delete;

  // Stores the callable (run after every accepted connect route, on the network thread)
  // and starts connecting; the client then reconnects by itself whenever the link drops.
  // REQUIRES: userId is set.
  void connect(std::function<void()> onAuthenticated);

  // Sends `route` with `body` and calls `completion` exactly once: later on the network
  // thread, or at once on the caller's thread when the request cannot be sent. `body` may
  // be null: an empty body is sent.
  void request(const char* route, JsonPtr body, RequestCompletion completion);
  void request(const char* route, JsonPtr body, std::chrono::milliseconds timeout,
               RequestCompletion completion);

  const char* hostName() const { return host_; }
  pomelo::ClientState clientState() const;

  // The account id; the controller stores it before it calls connect().
  std::atomic<int64_t> userId{-1};

 private:
  void onEvent(pomelo::Event event, const std::string& arg1, const std::string& arg2);
  void sendConnectRoute();
  void onConnectAnswer(int rc, const std::string& response);

  // ---- constant after construction
  std::unique_ptr<pomelo::PomeloClient> client_;
  int eventHandlerId_ = 0;
  std::chrono::milliseconds requestTimeout_;
  char host_[kHostCapacity];
  int port_;

  // ---- guarded by mutex_
  std::mutex mutex_;
  std::function<void()> onAuthenticated_;
};

}  // namespace vorel
