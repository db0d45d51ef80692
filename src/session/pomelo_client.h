// Our client of the Pomelo protocol over TLS: one connection to one server, its own libuv
// loop on its own thread (the session's network thread), automatic reconnection with
// exponential back-off, requests with time-outs, notifies and pushes.
//
// Thread contract: every public member may be called from any thread, the network thread
// included (event handlers and response callbacks may send new requests), except the
// destructor, which must not run on the network thread. Event handlers and response
// callbacks always run on the network thread, one at a time.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "session/pomelo_codec.h"

namespace vorel::pomelo {

// Result codes of requests and of the calls below, 0 and then downwards.
enum ResultCode : int {
  kRcOk = 0,
  kRcError = -1,
  kRcTimeout = -2,
  kRcInvalidJson = -3,
  kRcInvalidArg = -4,
  kRcNoTrans = -5,
  kRcInvalidThread = -6,
  kRcTransError = -7,
  kRcInvalidRoute = -8,
  kRcInvalidState = -9,
  kRcNotFound = -10,
  kRcReset = -11,
};
const char* resultCodeName(int rc);

enum class ClientState : int {
  kNotInited = 0,
  kInited = 1,      // made, not connecting (never connected, gave up, or disconnected)
  kConnecting = 2,  // an attempt runs or the next one is scheduled
  kConnected = 3,   // handshake done: requests travel
  kDisconnecting = 4,
  kUnknown = 5,
};
const char* stateName(ClientState state);

enum class Event : int {
  kUserDefinedPush = 0,       // arg1 route, arg2 body
  kConnected = 1,             // the handshake completed
  kConnectError = 2,          // one attempt failed; arg1 the reason
  kConnectFailed = 3,         // attempts exhausted; the client is back in kInited
  kDisconnect = 4,            // disconnect() closed the connection
  kKickedByServer = 5,        // arg1 the kick body; a reconnection follows
  kUnexpectedDisconnect = 6,  // the connection broke; arg1 the reason; a reconnection follows
  kProtoError = 7,            // the server broke the protocol; arg1 the reason. The connection
                              // is dropped; when it was established kUnexpectedDisconnect
                              // follows, else kConnectError.
};
const char* eventName(Event event);

struct ClientConfig {
  // From the start of an attempt to the end of the Pomelo handshake.
  std::chrono::milliseconds connectTimeout{30000};
  bool enableReconnect = true;
  int reconnectMaxRetry = -1;  // consecutive failed attempts allowed; -1 without limit
  std::chrono::milliseconds reconnectDelay{2000};
  std::chrono::milliseconds reconnectDelayMax{30000};
  bool reconnectExpBackoff = true;
  // Extra trusted roots (PEM) next to the system's store; VOREL_CA_FILE when not given.
  std::optional<std::string> caFile;
  size_t maxPackageBody = PackageReader::kDefaultMaxBody;
  // The id of the first request; ids then count up to kMaxMessageId and wrap to 1.
  uint32_t firstMessageId = 1;
  // The backlog a caller may build up: requests accepted and not yet completed (queued for a
  // connection, being sent, or waiting for their answer) and notifies not yet handed to the
  // connection. Bytes are those of routes and bodies. Beyond either limit request() and
  // notify() refuse with kRcError, so a caller that sends faster than the connection carries
  // meets a refusal instead of growing the process without end.
  size_t maxOutstandingRequests = 65536;
  size_t maxOutstandingBytes = size_t{64} << 20;
  // Client identification sent in the handshake.
  std::string clientType = "vorel-cpp";
  std::string clientVersion = "0.1.0";
};

// arg1 and arg2 as the event says; empty when unused.
using EventHandler =
    std::function<void(Event event, const std::string& arg1, const std::string& arg2)>;
// rc kRcOk with the response body, or a negative code with an empty body.
using ResponseCallback = std::function<void(int rc, const std::string& response)>;

class PomeloClient {
 public:
  explicit PomeloClient(ClientConfig config = {});
  // shutdown(), then frees everything. REQUIRES: not called on the network thread.
  ~PomeloClient();
  // Completes every outstanding request with kRcReset, closes the connection and joins the
  // network thread; no handler or callback runs after it returned, and every later call is
  // refused. The object stays valid (callbacks running during shutdown may still use it).
  // REQUIRES: not called on the network thread.
  void shutdown();
  PomeloClient(const PomeloClient&) = delete;
  PomeloClient& operator=(const PomeloClient&) = delete;

  // Handlers see every later event; returns the handler's id.
  int addEventHandler(EventHandler handler);
  void removeEventHandler(int id);

  // Starts connecting (state kInited -> kConnecting). kRcOk, or kRcInvalidArg for an empty
  // host or a port outside 1-65535, kRcInvalidState when not in kInited, kRcNoTrans when TLS
  // could not be set up. Failures after the start arrive as events.
  [[nodiscard]] int connect(const std::string& host, int port);
  // Closes the connection and stops reconnecting; outstanding requests end with kRcReset and
  // kDisconnect is delivered. kRcInvalidState when the client is not connecting or connected.
  int disconnect();
  ClientState state() const;

  // Sends a request when connected, or queues it while connecting. Returns kRcOk and then
  // calls `callback` exactly once on the network thread: with the response, kRcTimeout when
  // none came within `timeout` (queueing time included), kRcReset when the connection broke
  // first. Any other result means the request was refused at once and `callback` is never
  // called: kRcInvalidRoute (empty or longer than 255 bytes), kRcInvalidState (not
  // connecting or connected), kRcInvalidArg (a body too large for one package), kRcError
  // (the backlog of ClientConfig is full; it frees as outstanding requests complete).
  [[nodiscard]] int request(const std::string& route, std::string body,
                            std::chrono::milliseconds timeout, ResponseCallback callback);
  // A message without an answer; sent when connected, dropped otherwise. Codes as request.
  [[nodiscard]] int notify(const std::string& route, std::string body);

  bool onNetworkThread() const;

  // Requests accepted and not yet completed, and notifies not yet handed to the connection:
  // the backlog that ClientConfig bounds.
  size_t outstanding() const;

  // The number of connection objects alive in the process (for leak tests).
  static size_t liveConnections();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vorel::pomelo
