/*
 * Keeps one identified link to the session server. connect() stores a callback and starts the
 * client; the connected event sends the connect route, and an answer with resultCode 0 runs the
 * callback and raises sessionOnline, which a disconnect or a kick lowers again. A reconnection
 * comes through the same event, so it repeats the same steps. Ordinary requests go beside this:
 * the body becomes text, the answer is parsed, and the completion gets a borrowed pointer to it.
 * The mutex guards the stored callback alone.
 */
#include "session/server_session.h"

#include <cstdlib>
#include <cstring>
#include <ctime>

#include "util/app_config.h"
#include "util/json_ptr.h"
#include "util/log.h"

namespace vorel {

std::atomic<bool> sessionOnline{false};

namespace {

// JSON_DECODE_ANY also accepts a bare value such as 3 or "text" as the whole document. Text that
// is not JSON, empty text included, gives a null pointer, which callers have to expect.
JsonPtr parseAny(const std::string& text) {
  return JsonPtr(json_loadb(text.data(), text.size(), JSON_DECODE_ANY, nullptr));
}

}  // namespace

pomelo::ClientConfig SessionOptions::defaultClientConfig() {
  pomelo::ClientConfig config;
  config.connectTimeout = std::chrono::seconds(30);
  config.enableReconnect = true;
  config.reconnectMaxRetry = -1;
  config.reconnectDelay = std::chrono::seconds(2);
  config.reconnectDelayMax = std::chrono::seconds(30);
  config.reconnectExpBackoff = true;
  return config;
}

ServerSession::ServerSession(const char* hostName, const SessionOptions& options)
    : client_(std::make_unique<pomelo::PomeloClient>(options.client)),
      requestTimeout_(options.requestTimeout),
      port_(options.port) {
  // The handler keeps a raw this, so the session must stay at its address and the client must be
  // stopped before the members go; the destructor sees to the latter.
  eventHandlerId_ =
      client_->addEventHandler([this](pomelo::Event event, const std::string& arg1,
                                      const std::string& arg2) { onEvent(event, arg1, arg2); });
  // strncpy writes no terminator when the name fills the 255 bytes it may use, so the zeroed last
  // byte ends the string. A null name leaves "".
  std::memset(host_, 0, sizeof host_);
  if (hostName) std::strncpy(host_, hostName, sizeof host_ - 1);
}

ServerSession::~ServerSession() {
  // Joins the network thread first, while `client_` is still there for the handlers that run
  // until then (a reset would clear the pointer before the client stops).
  client_->shutdown();
}

pomelo::ClientState ServerSession::clientState() const { return client_->state(); }

void ServerSession::connect(std::function<void()> callback) {
  {
    // The callback is stored before the client starts, because the answer that needs it arrives on
    // the network thread. The lock is released before the client is called.
    std::lock_guard<std::mutex> lock(mutex_);
    onAuthenticated_ = std::move(callback);
  }
  logPrint("begin connecting %s:%d...\n", host_, port_);
  const int rc = client_->connect(host_, port_);
  // A refusal is only logged, and the callback stored above stays in place.
  if (rc != pomelo::kRcOk) logPrint("pc_client_connect error CODE:%d...\n", rc);
}

void ServerSession::onEvent(pomelo::Event event, const std::string& arg1, const std::string& arg2) {
  switch (event) {
    case pomelo::Event::kUserDefinedPush: {
      JsonPtr message = parseAny(arg2);
      if (arg1 == "onMessage") logPrint("PUSH MESSAGE FROM THE SERVER SIDE...\n");
      return;  // pushed messages change nothing
    }
    case pomelo::Event::kConnected:
      sendConnectRoute();
      return;
    case pomelo::Event::kConnectError:
    case pomelo::Event::kConnectFailed:
    case pomelo::Event::kProtoError:
      // A protocol error on an established link is followed by kUnexpectedDisconnect.
      return;
    case pomelo::Event::kKickedByServer:
      logPrint("CLIENT IS KICKED: %d.\n", static_cast<int>(client_->state()));
      // A kick also ends the session, so it shares the offline handling below.
      [[fallthrough]];
    case pomelo::Event::kDisconnect:
    case pomelo::Event::kUnexpectedDisconnect:
      logPrint("disconnected...\n");
      sessionOnline = false;
      return;
  }
}

void ServerSession::sendConnectRoute() {
  logPrint("tcp connection is established...\n");
  const AppConfig& config = appConfig();
  // The sid is the login session id, a dash and the Unix time in seconds, for example
  // "S3ss10n-1700000000". Two connections within the same second would get the same sid.
  const std::string sid =
      config.sessionId + "-" + std::to_string(static_cast<long long>(std::time(nullptr)));
  // The id travels as text; the longest 64-bit value has 20 characters with its sign, so 32 bytes
  // are enough.
  char user[32];
  std::snprintf(user, sizeof user, "%lld", static_cast<long long>(userId.load()));
  JsonPtr body(json_pack("{s:s, s:s, s:i, s:s}", "sid", sid.c_str(), "userId", user, "version",
                         kConnectVersion, "hostname", config.fileServerHost.c_str()));
  const JsonText text = jsonDump(body.get(), JSON_ENCODE_ANY);
  // The body carries the login session id: only the route is logged.
  logPrint("connectRoute:%s\n", kConnectRoute);
  const int rc = client_->request(
      kConnectRoute, text ? text.get() : "", requestTimeout_,
      [this](int status, const std::string& response) { onConnectAnswer(status, response); });
  (void)rc;  // a refused request changes nothing: the next connection sends it again
}

// Only a successful status with an integer resultCode of 0 counts as accepted. Each other outcome
// returns early and leaves sessionOnline as it was.
void ServerSession::onConnectAnswer(int rc, const std::string& response) {
  logPrint("onAuthenticated...\n");
  logPrint("status: %d\n", rc);
  if (rc == pomelo::kRcError) {
    logPrint("Fail to send request to server.\n");
    return;
  }
  if (rc != pomelo::kRcOk) return;
  JsonPtr answer = parseAny(response);
  if (!answer) return;
  int resultCode = -1;
  // The format is strict about types: a missing key or "0" as text fails to unpack, and the code
  // is put back to -1 so that it cannot pass for success.
  if (json_unpack(answer.get(), "{s:i}", "resultCode", &resultCode) != 0) resultCode = -1;
  if (resultCode != 0) return;
  std::function<void()> callback;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Copied under the lock but run outside it, so the callback may itself call connect() without
    // a deadlock.
    callback = onAuthenticated_;
  }
  if (callback) callback();
  // Raised only after the callback has returned: whoever sees the flag true after a new login can
  // rely on the callback having run.
  sessionOnline = true;
}

// Uses the time-out from the session's options, which may differ from kRequestTimeout.
void ServerSession::request(const char* route, JsonPtr body, RequestCompletion completion) {
  request(route, std::move(body), requestTimeout_, std::move(completion));
}

void ServerSession::request(const char* route, JsonPtr body, std::chrono::milliseconds timeout,
                            RequestCompletion completion) {
  if (!client_) {
    if (completion) completion(nullptr);
    return;
  }
  if (!route) route = "";  // refused by the client below
  const JsonText text = jsonDump(body.get(), 0);
  logPrint("request_fileHandler %s with %s\n", route, text ? text.get() : "");
  // The context: a copy of the completion, owned by the client's callback until it runs.
  auto context = std::make_shared<RequestCompletion>(std::move(completion));
  const int rc = client_->request(route, text ? text.get() : "", timeout,
                                  [context](int status, const std::string& response) {
                                    // Lives until this callback returns, which is why a completion
                                    // must not keep the pointer it is given.
                                    JsonPtr parsed = parseAny(response);
                                    if (status != pomelo::kRcOk) {
                                      // Turns the client's status into the same shape as a server
                                      // answer, so completions can read resultCode in both cases.
                                      JsonPtr failure(json_pack("{s:i}", "resultCode", status));
                                      if (*context) (*context)(failure.get());
                                      return;
                                    }
                                    // A null goes out here when the request succeeded but its
                                    // answer was not JSON.
                                    if (*context) (*context)(parsed.get());
                                  });
  // Refused at once: the client dropped its copy of the context, this is the last one.
  if (rc != pomelo::kRcOk && *context) (*context)(nullptr);
}

}  // namespace vorel
