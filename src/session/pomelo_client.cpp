/*
 * Keeps one Pomelo connection over TLS on a libuv loop with a thread of its own, and carries
 * requests, notifies and pushes over it. Public calls check their arguments, reserve room in the
 * backlog and post closures to an inbox; the loop runs them, so once that thread has started it
 * alone touches the link, the request tables and the timers. Received bytes pass through the TLS
 * channel and the package reader to the handshake, data or kick handling, where answers are
 * matched to requests by id. A lost link resets the requests already sent, while unsent ones wait
 * in order for the next connection. Shutdown ends everything on the loop first and then joins the
 * thread.
 */
#include "session/pomelo_client.h"

#include <jansson.h>
#include <uv.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include "session/pomelo_tls.h"
#include "util/json_ptr.h"
#include "util/log.h"
#include "util/system.h"

namespace vorel::pomelo {

namespace {

using Clock = std::chrono::steady_clock;
using vorel::jsonDump;
using vorel::JsonPtr;
using vorel::JsonText;

// Counted by Link's constructor and destructor, so a dropped connection still counts until libuv
// has closed its socket.
std::atomic<size_t> gLiveConnections{0};

// Late answers to timed-out requests are dropped quietly; this many ids are remembered.
constexpr size_t kExpiredIdsKept = 4096;
constexpr size_t kReadBufferBytes = size_t{64} * 1024;
constexpr int kHandshakeOk = 200;
// The cap also keeps the conversion to whole milliseconds in range: 86400 s becomes 86,400,000 ms,
// however large the server's number is.
constexpr double kLongestHeartbeatSeconds = 86400;

// Null when the text is not JSON. JSON_DECODE_ANY also accepts a bare value such as 5, so callers
// that need an object must check for one.
JsonPtr parseJson(const std::string& text) {
  return JsonPtr(json_loadb(text.data(), text.size(), JSON_DECODE_ANY, nullptr));
}

// Gives an empty string when the value cannot be encoded.
std::string dumpJson(const json_t* value) {
  const JsonText text = jsonDump(value, JSON_COMPACT | JSON_ENCODE_ANY);
  return text ? text.get() : "";
}

// Writing to a socket the peer has closed can raise SIGPIPE, which by default ends the process.
// The setting is process-wide, so one call serves every client.
void ignoreSigpipeOnce() {
  static std::once_flag once;
  std::call_once(once, [] { ignoreBrokenPipeSignal(); });
}

}  // namespace

// The negated code is the index, so the table must keep the order of the codes: -2 reads entry 2,
// "timeout". Positive codes and codes below kRcReset give "unknown" instead of reading past the
// table.
const char* resultCodeName(int rc) {
  static const char* const names[] = {
      "ok",           "error",          "timeout",         "invalid json",  "invalid arg",
      "no transport", "invalid thread", "transport error", "invalid route", "invalid state",
      "not found",    "reset"};
  return rc <= 0 && rc >= kRcReset ? names[-rc] : "unknown";
}

const char* stateName(ClientState state) {
  switch (state) {
    case ClientState::kNotInited:
      return "not inited";
    case ClientState::kInited:
      return "inited";
    case ClientState::kConnecting:
      return "connecting";
    case ClientState::kConnected:
      return "connected";
    case ClientState::kDisconnecting:
      return "disconnecting";
    case ClientState::kUnknown:
      break;
  }
  return "unknown";
}

const char* eventName(Event event) {
  switch (event) {
    case Event::kUserDefinedPush:
      return "push";
    case Event::kConnected:
      return "connected";
    case Event::kConnectError:
      return "connect error";
    case Event::kConnectFailed:
      return "connect failed";
    case Event::kDisconnect:
      return "disconnect";
    case Event::kKickedByServer:
      return "kicked by server";
    case Event::kUnexpectedDisconnect:
      return "unexpected disconnect";
    case Event::kProtoError:
      return "protocol error";
  }
  return "unknown";
}

// One TCP connection and the TLS session and Pomelo handshake on it. Lives on the network
// thread; deleted in the close callback of its socket, so libuv's callbacks for it always
// find it alive (write and connect requests are cancelled before the close callback runs).
struct Link {
  // A link only moves forward through these. kHandshaking covers both the TLS and the Pomelo
  // handshake; requests and notifies go out only in kReady.
  enum class Phase { kResolving, kTcpConnecting, kHandshaking, kReady };

  Link(uint64_t serial, size_t maxPackageBody) : serial(serial), reader(maxPackageBody) {
    ++gLiveConnections;
  }
  ~Link() { --gLiveConnections; }

  // Lets a late resolver answer tell whether the link it was started for is still the current one,
  // without touching a pointer that may be gone.
  const uint64_t serial;
  Phase phase = Phase::kResolving;
  // Set by dropLink before uv_close. Callbacks that still arrive for the old socket check it and
  // do nothing.
  bool closing = false;
  uv_tcp_t tcp{};
  uv_connect_t connectReq{};
  // Null until the TCP connection stands, which is why the send functions test it.
  std::unique_ptr<TlsChannel> tls;
  // Keeps the start of an unfinished package between reads; buffered() above 0 means that one is
  // under way.
  PackageReader reader;
  // One buffer serves every read of the link, because onRead uses up the bytes before it returns.
  std::unique_ptr<char[]> readBuffer{new char[kReadBufferBytes]};
};

// What callers have handed over and the client still holds: requests until they complete,
// notifies until the loop passed them to the connection. Reserved by the caller's thread
// before the work is posted, so the inbox is bounded too; released on the network thread.
class Backlog {
 public:
  Backlog(size_t maxItems, size_t maxBytes) : maxItems_(maxItems), maxBytes_(maxBytes) {}

  // False, and nothing reserved, when one more item of `bytes` would pass either limit.
  // Neither count ever passes its limit, not even for a moment.
  bool reserve(size_t bytes) {
    // The item is taken first and given back if the bytes do not fit. With limits of 3 items and
    // 10 bytes and 1 item of 8 bytes held, asking for 5 raises the items to 2, fails on the bytes
    // (8 > 10 - 5) and puts the items back to 1.
    if (!add(items_, 1, maxItems_)) return refused();
    if (!add(bytes_, bytes, maxBytes_)) {
      items_.fetch_sub(1);
      return refused();
    }
    // Said again only once the backlog has drained to half: a caller pressing at the limit
    // is refused and accepted in turn, which is no news each time.
    if (full_.load() && items_.load() <= maxItems_ / 2 && bytes_.load() <= maxBytes_ / 2 &&
        full_.exchange(false)) {
      logPrint("pomelo client: the backlog has drained to %zu requests and notifies\n",
               items_.load());
    }
    return true;
  }

  // Must get the same byte count that was reserved, and once per reservation: the counts are
  // unsigned and would wrap below zero.
  void release(size_t bytes) {
    items_.fetch_sub(1);
    bytes_.fetch_sub(bytes);
  }

  size_t items() const { return items_.load(); }

 private:
  // Adds n only if the sum stays within the limit. Testing n > limit first keeps limit - n from
  // wrapping. With a limit of 10 and n = 4, a count of 6 is raised to 10 and a count of 7 is
  // refused. A failed exchange reloads `now`, so the test runs again on the fresh count.
  static bool add(std::atomic<size_t>& count, size_t n, size_t limit) {
    size_t now = count.load();
    do {
      if (n > limit || now > limit - n) return false;
    } while (!count.compare_exchange_weak(now, now + n));
    return true;
  }

  // Logged once per flood, not once per refused call.
  bool refused() {
    // exchange() gives the old value to one thread only, so of several callers refused at the same
    // moment just one logs.
    if (!full_.exchange(true)) {
      logPrint("pomelo client: %zu requests and notifies (%zu bytes) outstanding: refusing more\n",
               items_.load(), bytes_.load());
    }
    return false;
  }

  const size_t maxItems_;
  const size_t maxBytes_;
  std::atomic<size_t> items_{0};
  std::atomic<size_t> bytes_{0};
  std::atomic<bool> full_{false};
};

// The members are grouped by who may touch them (the thread contract below), not by size:
// there is one of these per client.
struct PomeloClient::Impl {  // NOLINT(clang-analyzer-optin.performance.Padding)
  // Lives in `requests` from addRequest until complete(), under the message id that goes on the
  // wire.
  struct Request {
    std::string route;
    std::string body;
    ResponseCallback callback;
    // Also part of this request's key in `deadlines`, so it must not change after the request was
    // added.
    Clock::time_point deadline;
    size_t charged = 0;     // its bytes in the backlog
    uint64_t queuedAs = 0;  // its key in `unsent` until it was sent
    // Decides what happens when the connection is lost: a sent request is reset, an unsent one
    // waits for the next connection. An answer is accepted only for a sent one.
    bool sent = false;
  };

  // The backlog's limits are read from `config`, which works because `config` is declared before
  // `backlog` and so is initialised first.
  explicit Impl(ClientConfig cfg)
      : config(std::move(cfg)),
        // Ids in use are the outstanding requests and the expired ones remembered: a bound
        // below the id space keeps nextId() from running out.
        backlog(std::clamp<size_t>(config.maxOutstandingRequests, 1,
                                   kMaxMessageId - kExpiredIdsKept - 1),
                config.maxOutstandingBytes) {
    // nextId() steps before it returns, so lastId starts one below: a first id of 1 gives lastId
    // 0.
    const uint32_t first = std::clamp<uint32_t>(config.firstMessageId, 1, kMaxMessageId);
    lastId = first - 1;
  }

  // ---- constant after construction
  ClientConfig config;
  // connect() refuses with kRcNoTrans while this is null, so the connection code can use it
  // without a check.
  std::unique_ptr<TlsContext> tlsContext;  // null when TLS could not be set up
  // Its data pointer is this Impl; socket callbacks find the client through it, since a socket's
  // own data is its Link.
  uv_loop_t loop{};
  uv_async_t wakeup{};
  // Runs from the start of an attempt until the link is ready or dropped, so one limit covers
  // resolving, connecting and both handshakes.
  uv_timer_t connectTimer{};
  uv_timer_t reconnectTimer{};
  uv_timer_t heartbeatTimer{};
  // A single timer for all requests, set for the earliest entry of `deadlines`.
  uv_timer_t requestTimer{};
  uv_timer_t stallTimer{};  // a package begun and not finished
  std::thread thread;
  // Written by the loop thread as its first act; the constructor waits for that before it returns.
  std::thread::id loopThreadId;

  // connect() moves it from kInited to kConnecting on the caller's thread; while the loop runs,
  // the other changes are made on the network thread. The checks in request() and notify() are
  // therefore early refusals, and the loop looks again.
  std::atomic<ClientState> state{ClientState::kInited};
  Backlog backlog;

  // ---- guarded by mutex (taken briefly; never held while calling out)
  std::mutex mutex;
  std::vector<std::function<void()>> inbox;
  // Never goes back to false: a client that was shut down takes no more work.
  bool inboxClosed = false;
  std::vector<std::pair<int, EventHandler>> handlers;
  int nextHandlerId = 1;

  // ---- network thread only
  std::string host;
  int port = 0;
  // The current connection, or null between attempts. A dropped link leaves this pointer at once
  // but lives on until its close callback.
  Link* link = nullptr;
  uint64_t nextSerial = 1;
  // Drives both the growing reconnect delay and the retry limit. connect() and a completed
  // handshake set it to 0.
  int failedAttempts = 0;  // consecutive, since the last established connection
  uint32_t lastId = 0;
  std::map<uint32_t, Request> requests;  // every accepted request not yet completed
  // Ids waiting for a connection, by the order they were accepted in (ids wrap, so they
  // cannot give that order themselves).
  std::map<uint64_t, uint32_t> unsent;
  uint64_t nextQueued = 1;
  // Ordered by time, so the first entry is the next to expire. The id in the pair keeps requests
  // with equal deadlines apart.
  std::set<std::pair<Clock::time_point, uint32_t>> deadlines;
  // Ids of sent requests that timed out on this connection. nextId() skips them, so that a late
  // answer cannot complete a newer request that got the same id.
  std::unordered_set<uint32_t> expiredIds;
  std::deque<uint32_t> expiredOrder;
  // From the last handshake; the dictionary is kept across connections.
  std::chrono::milliseconds heartbeat{0};
  // Moves only when decrypted bytes arrive; TLS records that carry none do not count as a sign of
  // life.
  Clock::time_point lastReceived;
  bool useDict = false;
  // The route dictionary in both directions: names to codes for sending, codes to names for
  // pushes.
  std::map<std::string, uint16_t> routeToCode;
  std::map<uint16_t, std::string> codeToRoute;
  // Sent back in the next handshake. An answer without a dictionary leaves the tables and this
  // version as they are.
  JsonPtr dictVersion;
  // Set first in stopOnLoop; from then on no request is accepted, no attempt starts and the
  // request timer is not armed.
  bool stopping = false;

  // ---- threads
  // False once the loop is shutting down: the work was not taken. The wakeup is sent under
  // the lock: once stopOnLoop has closed the inbox no thread can still be about to touch the
  // async handle, which is then closed and, after shutdown(), gone with its loop.
  bool post(std::function<void()> work) {
    std::lock_guard<std::mutex> lock(mutex);
    if (inboxClosed) return false;
    inbox.push_back(std::move(work));
    uv_async_send(&wakeup);
    return true;
  }

  // libuv may merge several wakeups into one callback, so each run takes the whole list. The work
  // runs outside the lock because it may itself post or change handlers; what it posts waits for
  // the next wakeup.
  void drainInbox() {
    std::vector<std::function<void()>> work;
    {
      std::lock_guard<std::mutex> lock(mutex);
      work.swap(inbox);
    }
    for (auto& item : work) item();
  }

  bool onLoopThread() const { return std::this_thread::get_id() == loopThreadId; }

  // ---- states and events
  void setState(ClientState next) {
    const ClientState previous = state.exchange(next);
    if (previous != next) {
      logPrint("pomelo client: %s -> %s\n", stateName(previous), stateName(next));
    }
  }

  // Works on a copy, so a handler may add or remove handlers. One removed while the event is being
  // delivered can still be called by it. A handler may also disconnect the client, which takes
  // effect at once on this thread: callers must look at `link` and `state` again afterwards.
  void emit(Event event, const std::string& arg1 = {}, const std::string& arg2 = {}) {
    std::vector<EventHandler> copy;
    {
      std::lock_guard<std::mutex> lock(mutex);
      for (auto& entry : handlers) copy.push_back(entry.second);
    }
    for (auto& handler : copy) handler(event, arg1, arg2);
  }

  // ---- requests
  void complete(uint32_t id, int rc, const std::string& body) {
    // Not an error: callers collect ids first, and an earlier callback may already have ended this
    // request, for example by disconnecting.
    auto it = requests.find(id);
    if (it == requests.end()) return;
    // Taken out of the tables before the callback runs, so that it cannot complete twice and the
    // callback may make new requests or disconnect.
    Request request = std::move(it->second);
    requests.erase(it);
    deadlines.erase({request.deadline, id});
    // A request that timed out while waiting for a connection leaves the queue too, so that
    // a long time offline does not pile up ids.
    if (!request.sent) unsent.erase(request.queuedAs);
    // Before the callback, so that a follow-up request made there finds this one's room free.
    backlog.release(request.charged);
    if (request.callback) request.callback(rc, body);
  }

  // Ids are collected first because complete() erases from the map and callbacks may add to it.
  // With onlySent, requests still waiting for a connection stay queued.
  void completeAll(int rc, bool onlySent) {
    std::vector<uint32_t> ids;
    for (auto& [id, request] : requests) {
      if (!onlySent || request.sent) ids.push_back(id);
    }
    if (!onlySent) unsent.clear();
    for (uint32_t id : ids) complete(id, rc, {});
    armRequestTimer();
  }

  // Wraps from kMaxMessageId to 1, so 0 is never given out, and skips ids that are in use or
  // remembered as expired.
  uint32_t nextId() {
    do {
      lastId = lastId >= kMaxMessageId ? 1 : lastId + 1;
    } while (requests.count(lastId) || expiredIds.count(lastId));
    return lastId;
  }

  // `charged`: the bytes reserved for it in the backlog, which it holds until it completes.
  void addRequest(std::string route, std::string body, Clock::time_point deadline, size_t charged,
                  ResponseCallback callback) {
    const ClientState st = state.load();
    // The state may have changed since request() looked at it on the caller's thread. That call
    // has already returned kRcOk, so the refusal goes to the callback.
    if (stopping || (st != ClientState::kConnecting && st != ClientState::kConnected)) {
      backlog.release(charged);
      if (callback) callback(kRcInvalidState, {});
      return;
    }
    const uint32_t id = nextId();
    Request& request = requests[id];
    request.route = std::move(route);
    request.body = std::move(body);
    request.callback = std::move(callback);
    request.deadline = deadline;
    request.charged = charged;
    deadlines.insert({deadline, id});
    armRequestTimer();
    if (link && link->phase == Link::Phase::kReady) {
      sendRequest(id, request);
    } else {
      // Keyed by order of acceptance, which flushUnsent follows once the link is ready.
      request.queuedAs = nextQueued++;
      unsent.emplace(request.queuedAs, id);
    }
  }

  void sendRequest(uint32_t id, Request& request) {
    // Marked before sending: if the send fails, linkBroken completes every sent request with
    // kRcReset, this one included, and erases it from the map. Nothing after sendPackage may
    // therefore use `request`.
    request.sent = true;
    Message message;
    message.type = MessageType::kRequest;
    message.id = id;
    fillRoute(request.route, &message);
    message.body = std::move(request.body);  // not needed once sent
    sendPackage(PackageType::kData, encodeMessage(message));
  }

  void fillRoute(const std::string& route, Message* message) {
    // With the dictionary off, end() stands for "not found" and the route goes out as text.
    auto it = useDict ? routeToCode.find(route) : routeToCode.end();
    if (it != routeToCode.end()) {
      message->routeCompressed = true;
      message->routeCode = it->second;
    } else {
      message->route = route;
    }
  }

  void sendNotify(const std::string& route, const std::string& body) {
    // A notify is not queued: with no ready connection it is dropped, and its sender is not told.
    if (!link || link->phase != Link::Phase::kReady) return;
    Message message;
    message.type = MessageType::kNotify;
    fillRoute(route, &message);
    message.body = body;
    sendPackage(PackageType::kData, encodeMessage(message));
  }

  void flushUnsent() {
    // The link is tested on each pass because sending may break it; the ids not yet taken then
    // stay queued for the next connection.
    while (!unsent.empty() && link && link->phase == Link::Phase::kReady) {
      const uint32_t id = unsent.begin()->second;
      unsent.erase(unsent.begin());
      auto it = requests.find(id);
      if (it != requests.end() && !it->second.sent) sendRequest(id, it->second);
    }
  }

  void armRequestTimer() {
    if (stopping) return;
    if (deadlines.empty()) {
      uv_timer_stop(&requestTimer);
      return;
    }
    // The cast cuts off part of a millisecond, so one is added below: 12.7 ms left becomes 12 and
    // then 13, past the deadline. A deadline already passed gives 1 ms. Should the timer fire
    // early all the same, onRequestTimer finds nothing due and arms it again.
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadlines.begin()->first - Clock::now());
    uv_timer_start(&requestTimer, onRequestTimer,
                   static_cast<uint64_t>(std::max<int64_t>(wait.count(), 0)) + 1, 0);
  }

  static void onRequestTimer(uv_timer_t* timer) {
    auto* self = static_cast<Impl*>(timer->data);
    const auto now = Clock::now();
    // Collected before completing any, because complete() erases from the set being walked.
    std::vector<uint32_t> expired;
    for (auto& [deadline, id] : self->deadlines) {
      if (deadline > now) break;
      expired.push_back(id);
    }
    for (uint32_t id : expired) {
      auto it = self->requests.find(id);
      // Only a sent request can still be answered. The id is remembered before complete() runs the
      // callback, so that a request made there cannot be given it.
      if (it != self->requests.end() && it->second.sent) self->rememberExpired(id);
      self->complete(id, kRcTimeout, {});
    }
    self->armRequestTimer();
  }

  // Keeps a bounded memory: beyond kExpiredIdsKept entries the oldest id is forgotten, and an
  // answer to it would then count as a protocol error.
  void rememberExpired(uint32_t id) {
    expiredIds.insert(id);
    expiredOrder.push_back(id);
    if (expiredOrder.size() > kExpiredIdsKept) {
      expiredIds.erase(expiredOrder.front());
      expiredOrder.pop_front();
    }
  }

  // ---- connection attempts
  void startAttempt() {
    if (stopping) return;
    // Not held by a smart pointer: libuv uses the embedded handle until the close callback, which
    // is where the link is deleted.
    auto* next = new Link(nextSerial++, config.maxPackageBody);
    uv_tcp_init(&loop, &next->tcp);
    next->tcp.data = next;
    link = next;
    uv_timer_start(&connectTimer, onConnectTimeout,
                   static_cast<uint64_t>(config.connectTimeout.count()), 0);

    sockaddr_storage addr{};
    // A host given as a numeric address is used directly, without the resolver.
    if (uv_ip4_addr(host.c_str(), port, reinterpret_cast<sockaddr_in*>(&addr)) == 0 ||
        uv_ip6_addr(host.c_str(), port, reinterpret_cast<sockaddr_in6*>(&addr)) == 0) {
      tcpConnect(next, reinterpret_cast<const sockaddr*>(&addr));
      return;
    }
    // Carries the link's serial and not its pointer, since the link may be dropped and deleted
    // before the resolver answers. The loop does not end while the lookup is pending, so `self` is
    // still there.
    struct Resolve {
      uv_getaddrinfo_t req;
      Impl* self;
      uint64_t serial;
    };
    auto* resolve = new Resolve{{}, this, next->serial};
    resolve->req.data = resolve;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    const std::string service = std::to_string(port);
    const int rc = uv_getaddrinfo(
        &loop, &resolve->req,
        [](uv_getaddrinfo_t* req, int status, addrinfo* result) {
          // Takes the request back, so that it is freed on each path, also when the answer comes
          // too late to use.
          std::unique_ptr<Resolve> resolve(static_cast<Resolve*>(req->data));
          Impl* self = resolve->self;
          Link* current = self->link;
          if (current && current->serial == resolve->serial && !current->closing) {
            if (status != 0 || !result) {
              self->attemptFailed(std::string("cannot resolve ") + self->host + ": " +
                                  uv_strerror(status));
            } else {
              // Only the first address of the list is tried in an attempt.
              self->tcpConnect(current, result->ai_addr);
            }
          }
          uv_freeaddrinfo(result);
        },
        host.c_str(), service.c_str(), &hints);
    // On an immediate failure libuv does not run the callback, so the request is freed here.
    if (rc != 0) {
      delete resolve;
      attemptFailed(std::string("cannot resolve ") + host + ": " + uv_strerror(rc));
    }
  }

  void tcpConnect(Link* current, const sockaddr* addr) {
    current->phase = Link::Phase::kTcpConnecting;
    current->connectReq.data = current;
    const int rc = uv_tcp_connect(&current->connectReq, &current->tcp, addr, onTcpConnected);
    if (rc != 0) attemptFailed(std::string("cannot connect: ") + uv_strerror(rc));
  }

  static void onTcpConnected(uv_connect_t* req, int status) {
    auto* current = static_cast<Link*>(req->data);
    // Closing a socket that is still connecting ends the request with a cancel status; dropLink
    // has dealt with that attempt already.
    if (current->closing) return;
    Impl* self = static_cast<Impl*>(current->tcp.loop->data);
    if (status != 0) {
      self->attemptFailed(std::string("cannot connect to ") + self->host + ":" +
                          std::to_string(self->port) + ": " + uv_strerror(status));
      return;
    }
    // Packages are small; without this the system may hold one back to join it with later data.
    uv_tcp_nodelay(&current->tcp, 1);
    current->phase = Link::Phase::kHandshaking;
    current->tls = std::make_unique<TlsChannel>(*self->tlsContext, self->host);
    if (!current->tls->start()) {
      self->attemptFailed(current->tls->error());
      return;
    }
    // Reading starts only after the TLS channel exists, because onBytes uses it unchecked.
    uv_read_start(reinterpret_cast<uv_stream_t*>(&current->tcp), onAlloc, onRead);
    // Held back by the TLS layer until its handshake is done.
    self->sendPackage(PackageType::kHandshake, self->handshakeBody());
  }

  std::string handshakeBody() const {
    JsonPtr sys(json_pack("{s:s, s:s}", "type", config.clientType.c_str(), "version",
                          config.clientVersion.c_str()));
    if (dictVersion) json_object_set(sys.get(), "dictVersion", dictVersion.get());
    // "O" takes a reference of its own, so `sys` stays owned by its JsonPtr as well; "user" is an
    // empty object.
    JsonPtr body(json_pack("{s:O, s:{}}", "sys", sys.get(), "user"));
    return dumpJson(body.get());
  }

  static void onConnectTimeout(uv_timer_t* timer) {
    auto* self = static_cast<Impl*>(timer->data);
    if (self->link && self->link->phase != Link::Phase::kReady) {
      self->attemptFailed("connect time-out");
    }
  }

  // ---- sending
  void sendPackage(PackageType type, std::string_view body) {
    // With no usable link this does nothing and reports nothing; callers that care test the link
    // themselves.
    if (!link || link->closing || !link->tls) return;
    if (body.size() > kMaxPackageBody) return;
    // A failure here drops the link before returning, so callers must look at `link` again after
    // any send.
    if (!link->tls->send(encodePackage(type, body))) {
      linkBroken(link->tls->error());
      return;
    }
    flushCiphertext();
  }

  void flushCiphertext() {
    if (!link || link->closing || !link->tls) return;
    std::string cipher = link->tls->takeCiphertext();
    if (cipher.empty()) return;
    // libuv reads the bytes until the write is done, so request and data live together on the heap
    // until the callback.
    struct Write {
      uv_write_t req;
      std::string data;
    };
    auto* write = new Write{{}, std::move(cipher)};
    write->req.data = write;
    // Points into write->data, not into the local string, which has been moved from.
    uv_buf_t buf = uv_buf_init(write->data.data(), static_cast<unsigned>(write->data.size()));
    const int rc =
        uv_write(&write->req, reinterpret_cast<uv_stream_t*>(&link->tcp), &buf, 1,
                 [](uv_write_t* req, int status) {
                   std::unique_ptr<Write> done(static_cast<Write*>(req->data));
                   // Writes are cancelled when dropLink closes the socket; that ending has been
                   // reported already.
                   if (status == 0 || status == UV_ECANCELED) return;
                   auto* owner = static_cast<Link*>(req->handle->data);
                   Impl* self = static_cast<Impl*>(req->handle->loop->data);
                   if (!owner->closing && owner == self->link) {
                     self->linkBroken(std::string("write failed: ") + uv_strerror(status));
                   }
                 });
    // The callback does not run for a write that could not be started, so it is freed here.
    if (rc != 0) {
      delete write;
      linkBroken(std::string("write failed: ") + uv_strerror(rc));
    }
  }

  // ---- receiving
  static void onAlloc(uv_handle_t* handle, size_t, uv_buf_t* buf) {
    auto* current = static_cast<Link*>(handle->data);
    *buf = uv_buf_init(current->readBuffer.get(), kReadBufferBytes);
  }

  static void onRead(uv_stream_t* stream, ssize_t nread, const uv_buf_t* buf) {
    auto* current = static_cast<Link*>(stream->data);
    Impl* self = static_cast<Impl*>(stream->loop->data);
    // A read of 0 bytes is not the end of the stream in libuv; it means there was nothing to read
    // just now.
    if (current->closing || current != self->link || nread == 0) return;
    if (nread < 0) {
      self->streamEnded(nread == UV_EOF
                            ? std::string("the server closed the connection")
                            : std::string("read failed: ") + uv_strerror(static_cast<int>(nread)));
      return;
    }
    self->onBytes(current, std::string_view(buf->base, static_cast<size_t>(nread)));
    // Handling the bytes may have dropped the link, which stopped the stall timer; it must not be
    // started again for the old one.
    if (self->link != current) return;
    // Every byte that arrives gives a package under way more time.
    if (current->reader.buffered() > 0) {
      uv_timer_start(&self->stallTimer, onStallTimer,
                     static_cast<uint64_t>(self->stallLimit().count()), 0);
    } else {
      uv_timer_stop(&self->stallTimer);
    }
  }

  // The stream ended; a package cut off by the end is the server's fault.
  void streamEnded(const std::string& reason) {
    if (link && link->reader.buffered() > 0) {
      return protocolError("a truncated package (" + reason + ")");
    }
    linkBroken(reason);
  }

  // How long a package under way may wait for its next byte: as long as the dead-peer
  // rule allows, or the connect time-out when heartbeats are off.
  std::chrono::milliseconds stallLimit() const {
    // With a heartbeat of 3000 ms a package may pause for 7500 ms.
    const bool beating = link && link->phase == Link::Phase::kReady && heartbeat.count() > 0;
    return beating ? heartbeat * 5 / 2 : config.connectTimeout;
  }

  static void onStallTimer(uv_timer_t* timer) {
    auto* self = static_cast<Impl*>(timer->data);
    if (self->link && self->link->reader.buffered() > 0) {
      self->protocolError("a truncated package");
    }
  }

  void onBytes(Link* current, std::string_view cipher) {
    std::string plain;
    const bool ok = current->tls->receive(cipher, &plain);
    // Receiving can itself produce output, such as handshake records or an alert, which goes out
    // before a failure is acted on. If the write drops the link, `current` stays valid until its
    // close callback and linkBroken finds nothing left to do.
    flushCiphertext();
    if (!ok) {
      linkBroken(current->tls->error());
      return;
    }
    if (!plain.empty()) {
      lastReceived = Clock::now();
      std::vector<Package> packages;
      // Packages complete before the bad one are still handled; the error is raised only after
      // them.
      const bool wellFormed = current->reader.feed(plain, &packages);
      for (auto& package : packages) {
        if (link != current) return;  // an earlier package ended the connection
        onPackage(package);
      }
      if (link != current) return;
      if (!wellFormed) {
        protocolError("a package of an unknown type or of an excessive length");
        return;
      }
    }
    // Looked at last, so that data arriving together with the peer's close is still delivered.
    if (current->tls->peerClosed()) streamEnded(current->tls->error());
  }

  void onPackage(const Package& package) {
    const bool ready = link->phase == Link::Phase::kReady;
    switch (package.type) {
      case PackageType::kHandshake:
        if (ready) return protocolError("a second handshake");
        return onHandshake(package.body);
      case PackageType::kHeartbeat:
        return;  // lastReceived is already updated
      case PackageType::kData:
        if (!ready) return protocolError("data before the handshake");
        return onData(package.body);
      case PackageType::kKick:
        return onKick(package.body);
      case PackageType::kHandshakeAck:
        return protocolError("a handshake ack from the server");
    }
  }

  void onHandshake(const std::string& body) {
    JsonPtr json = parseJson(body);
    if (!json || !json_is_object(json.get())) return protocolError("an invalid handshake");
    json_t* code = json_object_get(json.get(), "code");
    if (!json_is_integer(code)) return protocolError("a handshake without a code");
    // A refusal counts as a failed attempt, without a kProtoError event, so the usual retry rules
    // apply.
    if (json_integer_value(code) != kHandshakeOk) {
      return attemptFailed("handshake refused with code " +
                           std::to_string(json_integer_value(code)));
    }
    // A missing "sys" is allowed: jansson's lookups on null give null, so heartbeat and dictionary
    // use both come out off.
    json_t* sys = json_object_get(json.get(), "sys");
    if (sys && !json_is_object(sys)) return protocolError("an invalid handshake");
    // Seconds; none, zero or less turn heartbeats off, more than a day is taken as a day.
    json_t* beat = json_object_get(sys, "heartbeat");
    // Fractions work: 0.5 gives 500 ms, while less than a thousandth of a second is cut to 0 and
    // turns heartbeats off.
    const double seconds = json_is_number(beat) ? json_number_value(beat) : 0;
    heartbeat = std::chrono::milliseconds(
        seconds > 0 ? static_cast<int64_t>(std::min(seconds, kLongestHeartbeatSeconds) * 1000) : 0);
    useDict = json_is_true(json_object_get(sys, "useDict"));
    // The old tables are cleared only when a new dictionary has come. Entries whose code is not an
    // integer or does not fit 16 bits are skipped, not treated as errors.
    if (json_t* dict = json_object_get(sys, "dict"); json_is_object(dict)) {
      routeToCode.clear();
      codeToRoute.clear();
      const char* route;
      json_t* value;
      json_object_foreach(dict, route, value) {
        if (!json_is_integer(value)) continue;
        const json_int_t routeCode = json_integer_value(value);
        if (routeCode < 0 || routeCode > 0xFFFF) continue;
        routeToCode[route] = static_cast<uint16_t>(routeCode);
        codeToRoute[static_cast<uint16_t>(routeCode)] = route;
      }
      if (json_t* version = json_object_get(sys, "dictVersion")) {
        // json_object_get only lends the value, so a reference is taken that outlives the
        // handshake's JSON.
        dictVersion.reset(json_incref(version));
      }
    }
    sendPackage(PackageType::kHandshakeAck, {});
    // Sending the ack may have broken the link.
    if (!link) return;
    // Set after the ack was sent, so that no request or notify can go out ahead of it.
    link->phase = Link::Phase::kReady;
    uv_timer_stop(&connectTimer);
    failedAttempts = 0;
    // Answers to these ids could only come on the old connection, so they are free again.
    expiredIds.clear();
    expiredOrder.clear();
    if (heartbeat.count() > 0) {
      const auto interval = static_cast<uint64_t>(heartbeat.count());
      uv_timer_start(&heartbeatTimer, onHeartbeatTimer, interval, interval);
    }
    setState(ClientState::kConnected);
    emit(Event::kConnected);
    // After the event, so requests a kConnected handler makes go out before those that were
    // waiting. If a handler disconnected, the loop in flushUnsent sends nothing.
    flushUnsent();
  }

  static void onHeartbeatTimer(uv_timer_t* timer) {
    auto* self = static_cast<Impl*>(timer->data);
    if (!self->link || self->link->phase != Link::Phase::kReady) return;
    // pomelo answers a heartbeat only after one interval: allow two and a half.
    const auto silence = Clock::now() - self->lastReceived;
    // Tested once per interval, so the end is noticed at the first tick past the limit: with 3 s
    // the limit is 7.5 s, and a server silent since the handshake is dropped at about 9 s.
    if (silence > self->heartbeat * 5 / 2) {
      if (self->link->reader.buffered() > 0) {
        self->protocolError("a truncated package");
      } else {
        self->linkBroken("no heartbeat from the server");
      }
      return;
    }
    self->sendPackage(PackageType::kHeartbeat, {});
  }

  void onData(const std::string& bytes) {
    Message message;
    if (!decodeMessage(bytes, &message)) return protocolError("a malformed message");
    switch (message.type) {
      case MessageType::kResponse: {
        auto it = requests.find(message.id);
        // An id that is still queued counts as unknown too: the server cannot have seen it.
        if (it == requests.end() || !it->second.sent) {
          if (expiredIds.erase(message.id)) return;  // its request timed out before
          return protocolError("a response to unknown id " + std::to_string(message.id));
        }
        const bool json = parseJson(message.body) != nullptr;
        // The request gets its answer before a body that is not JSON ends the connection; the
        // other way round it would be completed with kRcReset.
        complete(message.id, kRcOk, message.body);
        armRequestTimer();
        if (!json) protocolError("a response that is not JSON");
        return;
      }
      case MessageType::kPush: {
        std::string route = message.route;
        if (message.routeCompressed) {
          // A compressed route means nothing without the dictionary, so an unknown code ends the
          // connection.
          auto it = codeToRoute.find(message.routeCode);
          if (it == codeToRoute.end()) return protocolError("a push with an unknown route code");
          route = it->second;
        }
        if (!parseJson(message.body)) return protocolError("a push that is not JSON");
        emit(Event::kUserDefinedPush, route, message.body);
        return;
      }
      case MessageType::kRequest:
      case MessageType::kNotify:
        return protocolError("a request from the server");
    }
  }

  void onKick(const std::string& body) {
    logPrint("pomelo client: kicked by the server: %s\n", body.c_str());
    dropLink();
    completeAll(kRcReset, /*onlySent=*/true);
    setState(ClientState::kConnecting);
    emit(Event::kKickedByServer, body);
    scheduleReconnect();
  }

  // ---- failures
  // The server broke the protocol: drop the connection and reconnect.
  void protocolError(const std::string& reason) {
    logPrint("pomelo client: protocol error: %s\n", reason.c_str());
    // Read before the event, because a handler may drop the link.
    const bool wasReady = link && link->phase == Link::Phase::kReady;
    emit(Event::kProtoError, reason);
    if (!link) return;  // a handler disconnected the client
    if (wasReady) {
      linkBroken(reason);
    } else {
      attemptFailed(reason);
    }
  }

  // The established connection (or the attempt) ended.
  void linkBroken(const std::string& reason) {
    if (!link) return;
    // Before kReady nothing has been sent for a request, so this is a failed attempt, with its
    // retry count and growing delay.
    if (link->phase != Link::Phase::kReady) return attemptFailed(reason);
    logPrint("pomelo client: connection lost: %s\n", reason.c_str());
    // Dropped before the callbacks run: a request made inside one of them then finds no link and
    // is queued for the next connection.
    dropLink();
    completeAll(kRcReset, /*onlySent=*/true);
    setState(ClientState::kConnecting);
    emit(Event::kUnexpectedDisconnect, reason);
    scheduleReconnect();
  }

  void attemptFailed(const std::string& reason) {
    logPrint("pomelo client: connect error: %s\n", reason.c_str());
    dropLink();
    ++failedAttempts;
    emit(Event::kConnectError, reason);
    // A handler may have disconnected the client, in which case no retry is due.
    if (link || stopping || state.load() != ClientState::kConnecting) return;
    // With a limit of 2, the first two failures are retried and the third gives up, so three
    // attempts in all. A negative limit retries without end. Waiting requests are reset only when
    // it gives up.
    if (config.reconnectMaxRetry >= 0 && failedAttempts > config.reconnectMaxRetry) {
      completeAll(kRcReset, /*onlySent=*/false);
      setState(ClientState::kInited);
      emit(Event::kConnectFailed, reason);
      return;
    }
    scheduleReconnect();
  }

  void scheduleReconnect() {
    if (stopping || link || state.load() != ClientState::kConnecting) return;
    // Without reconnecting the client goes back to kInited, from where connect() may be called
    // again.
    if (!config.enableReconnect) {
      completeAll(kRcReset, /*onlySent=*/false);
      setState(ClientState::kInited);
      return;
    }
    auto delay = config.reconnectDelay;
    // The delay doubles with each failure after the first: from 1000 ms with a maximum of 8000,
    // failures 1 to 5 wait 1000, 2000, 4000, 8000 and 8000 ms. After the loss of an established
    // connection the count is 0 and the plain delay is used.
    if (config.reconnectExpBackoff) {
      for (int i = 1; i < failedAttempts && delay < config.reconnectDelayMax; ++i) delay *= 2;
    }
    delay = std::min(delay, config.reconnectDelayMax);
    // From now, not from the loop's time cached before this iteration's work: the wait is at
    // least the delay (on a busy Windows loop the cached time lags by tens of milliseconds).
    uv_update_time(&loop);
    uv_timer_start(
        &reconnectTimer,
        [](uv_timer_t* timer) {
          auto* self = static_cast<Impl*>(timer->data);
          if (!self->link && self->state.load() == ClientState::kConnecting) self->startAttempt();
        },
        static_cast<uint64_t>(std::max<int64_t>(delay.count(), 0)), 0);
  }

  // Closes the current connection; its object goes when libuv has closed the socket.
  void dropLink() {
    uv_timer_stop(&connectTimer);
    uv_timer_stop(&heartbeatTimer);
    uv_timer_stop(&stallTimer);
    if (!link) return;
    Link* old = link;
    // Cleared before closing, so that late callbacks see the old link is no longer the current
    // one.
    link = nullptr;
    old->closing = true;
    uv_read_stop(reinterpret_cast<uv_stream_t*>(&old->tcp));
    uv_close(reinterpret_cast<uv_handle_t*>(&old->tcp),
             [](uv_handle_t* handle) { delete static_cast<Link*>(handle->data); });
  }

  void disconnectOnLoop() {
    const ClientState st = state.load();
    if (st != ClientState::kConnecting && st != ClientState::kConnected) return;
    // Set while the requests are being reset, so that a new request made in one of their callbacks
    // is refused.
    setState(ClientState::kDisconnecting);
    uv_timer_stop(&reconnectTimer);
    dropLink();
    completeAll(kRcReset, /*onlySent=*/false);
    setState(ClientState::kInited);
    emit(Event::kDisconnect);
  }

  void stopOnLoop() {
    // Comes first, so that callbacks run by completeAll below cannot add requests or arm the
    // timer.
    stopping = true;
    setState(ClientState::kNotInited);
    uv_timer_stop(&reconnectTimer);
    dropLink();
    completeAll(kRcReset, /*onlySent=*/false);
    {
      std::lock_guard<std::mutex> lock(mutex);
      inboxClosed = true;
    }
    // Work posted before the close finds the client stopping and refuses itself.
    drainInbox();
    // uv_run returns only when no handle is left open, so each one must be closed here for the
    // join in shutdown() to end.
    for (uv_timer_t* timer :
         {&connectTimer, &reconnectTimer, &heartbeatTimer, &requestTimer, &stallTimer}) {
      uv_close(reinterpret_cast<uv_handle_t*>(timer), nullptr);
    }
    uv_close(reinterpret_cast<uv_handle_t*>(&wakeup), nullptr);
  }
};

PomeloClient::PomeloClient(ClientConfig config) : impl_(std::make_unique<Impl>(std::move(config))) {
  ignoreSigpipeOnce();
  Impl* self = impl_.get();
  std::string error;
  const std::string caFile =
      self->config.caFile ? *self->config.caFile : TlsContext::caFileFromEnvironment();
  self->tlsContext = TlsContext::create(caFile, &error);
  // Not fatal: the client still exists and its loop runs, but connect() returns kRcNoTrans.
  if (!self->tlsContext) logPrint("pomelo client: TLS is not available: %s\n", error.c_str());

  uv_loop_init(&self->loop);
  self->loop.data = self;
  uv_async_init(&self->loop, &self->wakeup,
                [](uv_async_t* async) { static_cast<Impl*>(async->data)->drainInbox(); });
  self->wakeup.data = self;
  for (uv_timer_t* timer : {&self->connectTimer, &self->reconnectTimer, &self->heartbeatTimer,
                            &self->requestTimer, &self->stallTimer}) {
    uv_timer_init(&self->loop, timer);
    timer->data = self;
  }
  // Started only after the loop and its handles are set up; from here on other threads may use
  // only uv_async_send on them.
  self->thread = std::thread([self] {
    self->loopThreadId = std::this_thread::get_id();
    uv_run(&self->loop, UV_RUN_DEFAULT);
  });
  // loopThreadId is read by other threads: wait until the loop thread wrote it.
  std::mutex m;
  std::condition_variable cv;
  bool ready = false;
  // Refers to locals of this constructor, which stay alive because it waits. Notifying under the
  // lock keeps `cv` from being destroyed before notify_one is done.
  self->post([&] {
    std::lock_guard<std::mutex> lock(m);
    ready = true;
    cv.notify_one();
  });
  std::unique_lock<std::mutex> lock(m);
  cv.wait(lock, [&] { return ready; });
}

PomeloClient::~PomeloClient() { shutdown(); }

// Outstanding requests are completed with kRcReset on the network thread before this returns. A
// second call finds the thread joined and does nothing. It must not be called on the network
// thread, which would then wait for itself.
void PomeloClient::shutdown() {
  Impl* self = impl_.get();
  if (!self->thread.joinable()) return;
  self->post([self] { self->stopOnLoop(); });
  self->thread.join();
  uv_loop_close(&self->loop);
  self->state = ClientState::kNotInited;
}

int PomeloClient::addEventHandler(EventHandler handler) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  const int id = impl_->nextHandlerId++;
  impl_->handlers.emplace_back(id, std::move(handler));
  return id;
}

// Does not wait for an event being delivered: when called from another thread, the handler may
// still run once more after this returns, so what it uses must live on.
void PomeloClient::removeEventHandler(int id) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  auto& handlers = impl_->handlers;
  handlers.erase(std::remove_if(handlers.begin(), handlers.end(),
                                [id](const auto& entry) { return entry.first == id; }),
                 handlers.end());
}

// kRcOk means only that an attempt was begun; its outcome comes as an event.
int PomeloClient::connect(const std::string& host, int port) {
  if (host.empty() || port <= 0 || port > 65535) return kRcInvalidArg;
  Impl* self = impl_.get();
  if (!self->tlsContext) return kRcNoTrans;
  ClientState expected = ClientState::kInited;
  // Of two threads connecting at once, only one gets past this.
  if (!self->state.compare_exchange_strong(expected, ClientState::kConnecting)) {
    return kRcInvalidState;
  }
  logPrint("pomelo client: %s -> %s\n", stateName(ClientState::kInited),
           stateName(ClientState::kConnecting));
  self->post([self, host, port] {
    // A disconnect may have run since the state was set; no attempt is started then.
    if (self->state.load() != ClientState::kConnecting || self->link) return;
    self->host = host;
    self->port = port;
    self->failedAttempts = 0;
    self->startAttempt();
  });
  return kRcOk;
}

int PomeloClient::disconnect() {
  const ClientState st = state();
  if (st != ClientState::kConnecting && st != ClientState::kConnected) return kRcInvalidState;
  Impl* self = impl_.get();
  // From a handler or callback the disconnect is complete when this returns, events included; from
  // another thread it is only queued.
  if (onNetworkThread()) {
    self->disconnectOnLoop();
  } else {
    self->post([self] { self->disconnectOnLoop(); });
  }
  return kRcOk;
}

ClientState PomeloClient::state() const { return impl_->state.load(); }

// The callback runs only if this returns kRcOk, and then on the network thread.
int PomeloClient::request(const std::string& route, std::string body,
                          std::chrono::milliseconds timeout, ResponseCallback callback) {
  if (route.empty() || route.size() > 255) return kRcInvalidRoute;
  // flag, id, route and body must fit one package
  if (body.size() + route.size() + 8 > kMaxPackageBody) return kRcInvalidArg;
  const ClientState st = state();
  if (st != ClientState::kConnecting && st != ClientState::kConnected) return kRcInvalidState;
  Impl* self = impl_.get();
  // Counted before the body is moved away; the same number must be released later.
  const size_t charged = route.size() + body.size();
  if (!self->backlog.reserve(charged)) return kRcError;
  // Counts from the call, so time spent waiting for a connection uses up the time-out too.
  const auto deadline = Clock::now() + timeout;
  if (onNetworkThread()) {
    self->addRequest(route, std::move(body), deadline, charged, std::move(callback));
  } else {
    // The explicit copy of the route matters: a plain capture of the const reference would be
    // const and could not be moved from. The body is not copied on its way to the loop.
    const bool taken = self->post([self, route = std::string(route), body = std::move(body),
                                   deadline, charged, callback = std::move(callback)]() mutable {
      self->addRequest(std::move(route), std::move(body), deadline, charged, std::move(callback));
    });
    if (!taken) {
      // The work was not taken, so nobody else gives the reservation back.
      self->backlog.release(charged);
      return kRcInvalidState;
    }
  }
  return kRcOk;
}

int PomeloClient::notify(const std::string& route, std::string body) {
  if (route.empty() || route.size() > 255) return kRcInvalidRoute;
  if (body.size() + route.size() + 8 > kMaxPackageBody) return kRcInvalidArg;
  const ClientState st = state();
  if (st != ClientState::kConnecting && st != ClientState::kConnected) return kRcInvalidState;
  Impl* self = impl_.get();
  // Here the notify goes straight to the connection and never waits in the inbox, so nothing is
  // charged to the backlog.
  if (onNetworkThread()) {
    self->sendNotify(route, body);
    return kRcOk;
  }
  const size_t charged = route.size() + body.size();
  if (!self->backlog.reserve(charged)) return kRcError;
  const bool taken = self->post([self, route, body = std::move(body), charged] {
    self->sendNotify(route, body);
    // Released even when sendNotify dropped the message, since the client no longer holds it.
    self->backlog.release(charged);
  });
  if (!taken) self->backlog.release(charged);
  return kRcOk;
}

bool PomeloClient::onNetworkThread() const { return impl_->onLoopThread(); }

// Counts requests until they complete, and notifies from other threads until the loop has handled
// them.
size_t PomeloClient::outstanding() const { return impl_->backlog.items(); }

size_t PomeloClient::liveConnections() { return gLiveConnections.load(); }

}  // namespace vorel::pomelo
