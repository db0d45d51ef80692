#include "session/pomelo_client.h"

#include <gtest/gtest.h>
#ifdef _WIN32
#include <windows.h>
// After windows.h, which it needs.
#include <tlhelp32.h>
#else
#include <dirent.h>
#include <malloc.h>
#endif

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "session/session_test_support.h"
#include "util/file_handles.h"
#include "util/test_process.h"
#include "util/test_socket.h"

namespace vorel::pomelo {
namespace {

using namespace std::chrono_literals;
using testing::Json;
using testing::stringOf;
using testing::TestServer;
using Clock = std::chrono::steady_clock;
using vorel::DirPtr;

bool isEvent(const json_t* e, const char* ev) { return std::string(stringOf(e, "ev")) == ev; }

// Everything the client reports, in order, with the time it arrived.
class Recorder {
 public:
  struct Entry {
    Event event;
    std::string arg1, arg2;
    Clock::time_point at;
  };

  EventHandler handler() {
    return [this](Event event, const std::string& a, const std::string& b) {
      std::lock_guard<std::mutex> lock(mutex_);
      entries_.push_back({event, a, b, Clock::now()});
      cv_.notify_all();
    };
  }

  // Waits until `event` has arrived n times in all.
  bool waitFor(Event event, size_t n = 1, std::chrono::milliseconds timeout = testing::kPatience) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] { return countLocked(event) >= n; });
  }

  size_t count(Event event) {
    std::lock_guard<std::mutex> lock(mutex_);
    return countLocked(event);
  }

  std::vector<Entry> entries() {
    std::lock_guard<std::mutex> lock(mutex_);
    return entries_;
  }

 private:
  size_t countLocked(Event event) const {
    size_t n = 0;
    for (auto& e : entries_) n += e.event == event;
    return n;
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Entry> entries_;
};

// A completion that remembers its calls; the test fails when one is called twice.
class Completions {
 public:
  ResponseCallback make(int64_t key) {
    return [this, key](int rc, const std::string& body) {
      std::lock_guard<std::mutex> lock(mutex_);
      auto [it, fresh] = results_.emplace(key, std::make_pair(rc, body));
      if (!fresh) ++duplicates_;
      cv_.notify_all();
    };
  }

  // The result of `key`, waiting for it; rc 1 when it did not come.
  std::pair<int, std::string> wait(int64_t key,
                                   std::chrono::milliseconds timeout = testing::kPatience) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!cv_.wait_for(lock, timeout, [&] { return results_.count(key) > 0; })) return {1, ""};
    return results_[key];
  }

  bool waitCount(size_t n, std::chrono::milliseconds timeout = testing::kPatience) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] { return results_.size() >= n; });
  }

  size_t count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return results_.size();
  }

  std::map<int64_t, std::pair<int, std::string>> results() {
    std::lock_guard<std::mutex> lock(mutex_);
    return results_;
  }

  int duplicates() {
    std::lock_guard<std::mutex> lock(mutex_);
    return duplicates_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::map<int64_t, std::pair<int, std::string>> results_;
  int duplicates_ = 0;
};

ClientConfig fastConfig(const TestServer& server) {
  ClientConfig config;
  config.caFile = server.caFile();
  config.reconnectDelay = 50ms;
  config.reconnectDelayMax = 200ms;
  config.connectTimeout = 20s;
  return config;
}

// A client connected to `server` and past its handshake.
struct Connected {
  explicit Connected(TestServer& server, ClientConfig config) : client(std::move(config)) {
    client.addEventHandler(recorder.handler());
    EXPECT_EQ(client.connect(server.address(), 3080), kRcOk);
    EXPECT_TRUE(recorder.waitFor(Event::kConnected));
  }
  explicit Connected(TestServer& server) : Connected(server, fastConfig(server)) {}

  Recorder recorder;
  PomeloClient client;  // after recorder: destroyed first, while the recorder still exists
};

TEST(PomeloClient, RefusesWhatCannotBeSentAtOnce) {
  ClientConfig config;
  config.caFile = "";
  PomeloClient client(config);
  EXPECT_EQ(client.state(), ClientState::kInited);
  bool called = false;
  EXPECT_EQ(client.request("a.b", "{}", 1s, [&](int, const std::string&) { called = true; }),
            kRcInvalidState);
  EXPECT_EQ(client.request("", "{}", 1s, nullptr), kRcInvalidRoute);
  EXPECT_EQ(client.request(std::string(256, 'r'), "{}", 1s, nullptr), kRcInvalidRoute);
  EXPECT_EQ(client.request("a.b", std::string(kMaxPackageBody, ' '), 1s, nullptr), kRcInvalidArg);
  EXPECT_EQ(client.notify("a.b", "{}"), kRcInvalidState);
  EXPECT_EQ(client.connect("", 3080), kRcInvalidArg);
  EXPECT_EQ(client.connect("127.0.0.1", 0), kRcInvalidArg);
  EXPECT_EQ(client.disconnect(), kRcInvalidState);
  EXPECT_FALSE(called);
}

TEST(PomeloClient, TalksToAServerOverTls) {
  TestServer server({});
  ASSERT_TRUE(server.ready());
  std::atomic<int> offThread{0};
  Connected c(server);
  EXPECT_EQ(c.client.state(), ClientState::kConnected);
  c.client.addEventHandler([&](Event, const std::string&, const std::string&) {
    if (!c.client.onNetworkThread()) ++offThread;
  });

  Json handshake = server.waitForEvent("handshake");
  ASSERT_TRUE(handshake);
  json_t* sys = json_object_get(json_object_get(handshake.get(), "body"), "sys");
  EXPECT_STREQ(stringOf(sys, "type"), "vorel-cpp");
  EXPECT_TRUE(server.waitForEvent("ack"));

  Completions done;
  ASSERT_EQ(c.client.request("a.plain", "{\"x\":1}", 5s,
                             [&, record = done.make(1)](int rc, const std::string& body) {
                               if (!c.client.onNetworkThread()) ++offThread;
                               record(rc, body);
                             }),
            kRcOk);
  // In the server's dictionary: travels as its code.
  ASSERT_EQ(c.client.request("zodOzuzu.fileHandler.rename", "{\"y\":2}", 5s, done.make(2)), kRcOk);
  ASSERT_EQ(c.client.notify("a.notify", "{\"z\":3}"), kRcOk);
  auto first = done.wait(1);
  auto second = done.wait(2);
  EXPECT_EQ(first.first, kRcOk);
  EXPECT_EQ(first.second, "{\"resultCode\":0,\"route\":\"a.plain\",\"body\":{\"x\":1}}");
  EXPECT_EQ(second.first, kRcOk);
  Json renamed = server.waitFor([](const json_t* e) {
    return isEvent(e, "request") &&
           std::string(stringOf(e, "route")) == "zodOzuzu.fileHandler.rename";
  });
  ASSERT_TRUE(renamed);
  EXPECT_TRUE(json_is_true(json_object_get(renamed.get(), "compressed")));
  EXPECT_TRUE(server.waitForEvent("notify"));

  server.command(R"({"cmd":"push","route":"onMessage","body":{"n":1}})");
  server.command(R"({"cmd":"push","route":"onMessage","compressed":true,"body":{"n":2}})");
  ASSERT_TRUE(c.recorder.waitFor(Event::kUserDefinedPush, 2));
  std::vector<std::string> pushes;
  for (auto& e : c.recorder.entries()) {
    if (e.event == Event::kUserDefinedPush) pushes.push_back(e.arg1 + " " + e.arg2);
  }
  EXPECT_EQ(pushes, (std::vector<std::string>{"onMessage {\"n\":1}", "onMessage {\"n\":2}"}));
  EXPECT_EQ(done.duplicates(), 0);
  EXPECT_EQ(offThread.load(), 0);  // events and completions run on the network thread
}

TEST(PomeloClient, MessageIdsWrapBeforeThirtyOneBits) {
  TestServer server({});
  ASSERT_TRUE(server.ready());
  ClientConfig config = fastConfig(server);
  config.firstMessageId = kMaxMessageId - 1;
  Connected c(server, config);
  Completions done;
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(c.client.request("a.route", "{}", 5s, done.make(i)), kRcOk);
    EXPECT_EQ(done.wait(i).first, kRcOk);
  }
  ASSERT_TRUE(server.waitForEvent("request", 3));  // its lines may trail its answers
  std::vector<long long> ids;
  for (auto& e : server.events("request")) ids.push_back(testing::integerOf(e.get(), "id"));
  EXPECT_EQ(ids, (std::vector<long long>{kMaxMessageId - 1, kMaxMessageId, 1}));
}

TEST(PomeloClient, RefusesAServerItCannotVerify) {
  for (const char* cert : {"wronghost", "untrusted"}) {
    SCOPED_TRACE(cert);
    TestServer::Options options;
    options.cert = cert;
    TestServer server(options);
    ASSERT_TRUE(server.ready());
    Recorder recorder;
    {
      PomeloClient client(fastConfig(server));
      client.addEventHandler(recorder.handler());
      ASSERT_EQ(client.connect(server.address(), 3080), kRcOk);
      ASSERT_TRUE(recorder.waitFor(Event::kConnectError, 2));
      EXPECT_NE(recorder.entries()[0].arg1.find("certificate verification failed"),
                std::string::npos)
          << recorder.entries()[0].arg1;
    }
    EXPECT_EQ(recorder.count(Event::kConnected), 0u);
    EXPECT_EQ(server.count("handshake"), 0u);
  }
}

TEST(PomeloClient, TrustsTheBundleNamedByVorelCaFile) {
  TestServer server({});
  ASSERT_TRUE(server.ready());
  for (const bool named : {false, true}) {
    SCOPED_TRACE(named);
    if (named) {
      testutil::setEnv("VOREL_CA_FILE", server.caFile());
    } else {
      testutil::unsetEnv("VOREL_CA_FILE");
    }
    ClientConfig config = fastConfig(server);
    config.caFile.reset();  // from the environment
    Recorder recorder;
    {
      PomeloClient client(config);
      client.addEventHandler(recorder.handler());
      ASSERT_EQ(client.connect(server.address(), 3080), kRcOk);
      EXPECT_TRUE(recorder.waitFor(named ? Event::kConnected : Event::kConnectError));
    }
    EXPECT_EQ(recorder.count(Event::kConnected), named ? 1u : 0u);
  }
  testutil::unsetEnv("VOREL_CA_FILE");
}

TEST(PomeloClient, TimesOutUnansweredRequestsAndIgnoresTheirLateAnswers) {
  TestServer server({});
  ASSERT_TRUE(server.ready());
  Connected c(server);
  server.command(R"({"cmd":"answer","route":"slow.route","with":{"late":true},"delayMs":600})");
  server.command(R"({"cmd":"answer","route":"mute.route","with":null})");
  // Asked for after slow.route with the same delay: its answer comes after the late one.
  server.command(R"({"cmd":"answer","route":"after.route","with":{},"delayMs":600})");
  Completions done;
  const auto start = Clock::now();
  ASSERT_EQ(c.client.request("mute.route", "{}", 300ms, done.make(1)), kRcOk);
  ASSERT_EQ(c.client.request("slow.route", "{}", 300ms, done.make(2)), kRcOk);
  EXPECT_EQ(done.wait(1).first, kRcTimeout);
  EXPECT_EQ(done.wait(2).first, kRcTimeout);
  EXPECT_GE(Clock::now() - start, 300ms);
  // The late answer arrives before this one's and must not break the connection.
  ASSERT_EQ(c.client.request("after.route", "{}", 20s, done.make(3)), kRcOk);
  EXPECT_EQ(done.wait(3).first, kRcOk);
  EXPECT_EQ(c.recorder.count(Event::kProtoError), 0u);
  EXPECT_EQ(c.recorder.count(Event::kUnexpectedDisconnect), 0u);
  EXPECT_EQ(done.duplicates(), 0);
}

TEST(PomeloClient, ResetsRequestsInFlightAndReconnectsAfterADrop) {
  TestServer server({});
  ASSERT_TRUE(server.ready());
  Connected c(server);
  server.command(R"({"cmd":"answer","route":"mute.route","with":null})");
  Completions done;
  ASSERT_EQ(c.client.request("mute.route", "{}", 10s, done.make(1)), kRcOk);
  ASSERT_TRUE(server.waitForEvent("request"));
  server.command(R"({"cmd":"drop"})");
  EXPECT_EQ(done.wait(1).first, kRcReset);
  ASSERT_TRUE(c.recorder.waitFor(Event::kUnexpectedDisconnect));
  // Queued while reconnecting, sent once the new connection is up.
  ASSERT_EQ(c.client.request("queued.route", "{}", 10s, done.make(2)), kRcOk);
  ASSERT_TRUE(c.recorder.waitFor(Event::kConnected, 2));
  EXPECT_EQ(done.wait(2).first, kRcOk);
  EXPECT_EQ(c.client.state(), ClientState::kConnected);
  // The dictionary is kept, so the second handshake asks for no new one.
  Json second = server.waitForEvent("handshake", 2);
  ASSERT_TRUE(second);
  EXPECT_STREQ(
      stringOf(json_object_get(json_object_get(second.get(), "body"), "sys"), "dictVersion"), "v1");
  EXPECT_EQ(done.duplicates(), 0);
}

TEST(PomeloClient, BacksOffExponentiallyBetweenFailedAttempts) {
  TestServer server({});
  ASSERT_TRUE(server.ready());
  server.command(R"({"cmd":"refuse","count":5})");
  ClientConfig config = fastConfig(server);
  config.reconnectDelay = 200ms;
  config.reconnectDelayMax = 800ms;
  Connected c(server, config);
  std::vector<Clock::time_point> errors;
  for (auto& e : c.recorder.entries()) {
    if (e.event == Event::kConnectError) errors.push_back(e.at);
  }
  ASSERT_EQ(errors.size(), 5u);
  // Delays 200, 400, 800, 800 ms (plus each attempt's own time; uncapped the last would be
  // 1600 ms).
  const std::chrono::milliseconds expected[] = {200ms, 400ms, 800ms, 800ms};
  for (size_t i = 1; i < errors.size(); ++i) {
    const auto gap =
        std::chrono::duration_cast<std::chrono::milliseconds>(errors[i] - errors[i - 1]);
    EXPECT_GE(gap, expected[i - 1]) << i;
    EXPECT_LT(gap, expected[i - 1] + 700ms) << i;
  }
}

TEST(PomeloClient, KickIsReportedAndFollowedByAReconnection) {
  TestServer server({});
  ASSERT_TRUE(server.ready());
  Connected c(server);
  server.command(R"({"cmd":"kick","reason":"another login"})");
  ASSERT_TRUE(c.recorder.waitFor(Event::kKickedByServer));
  ASSERT_TRUE(c.recorder.waitFor(Event::kConnected, 2));
  for (auto& e : c.recorder.entries()) {
    if (e.event == Event::kKickedByServer) {
      EXPECT_EQ(e.arg1, "{\"reason\":\"another login\"}");
    }
  }
  EXPECT_EQ(c.recorder.count(Event::kUnexpectedDisconnect), 0u);
}

// Every fault: a protocol error, the connection dropped, a new one made; the request that
// was waiting completes exactly once.
TEST(PomeloClient, DropsAConnectionThatBreaksTheProtocol) {
  const struct {
    const char* name;
    const char* command;
    int expectedRc;
  } cases[] = {
      {"unknown_package_type", R"({"cmd":"raw","hex":"06000000"})", kRcReset},
      {"package_type_zero", R"({"cmd":"raw","hex":"0000000100"})", kRcReset},
      // A heartbeat that claims one byte swallows the next head: the stream derails.
      {"wrong_length", R"({"cmd":"raw","hex":"030000010400000002047b7d"})", kRcReset},
      {"oversized", R"({"cmd":"raw","hex":"04100001"})", kRcReset},
      // A data package that claims 100 bytes and brings 2: cut off by the close, or left
      // waiting (heartbeats are off: its limit is the connect time-out).
      {"truncated_then_closed", R"({"cmd":"raw","hex":"040000647b7d","end":true})", kRcReset},
      {"truncated_then_silent", R"({"cmd":"raw","hex":"040000647b7d"})", kRcReset},
      {"malformed_message", R"({"cmd":"raw","hex":"04000003087b7d"})", kRcReset},
      {"handshake_again", R"({"cmd":"raw","hex":"010000027b7d"})", kRcReset},
      {"response_to_unknown_id", R"({"cmd":"respond","id":999,"with":{}})", kRcReset},
      {"push_not_json", R"({"cmd":"push","route":"onMessage","raw":"{oops"})", kRcReset},
      {"push_unknown_code", R"({"cmd":"raw","hex":"040000050700637b7d"})", kRcReset},
      {"response_not_json", "", kRcOk},
  };
  TestServer server({});
  ASSERT_TRUE(server.ready());
  ClientConfig config = fastConfig(server);
  config.maxPackageBody = 1 << 20;
  config.connectTimeout = 3s;
  Connected c(server, config);
  Completions done;
  int key = 0;
  for (const auto& fault : cases) {
    SCOPED_TRACE(fault.name);
    const size_t errorsBefore = c.recorder.count(Event::kProtoError);
    const size_t connectedBefore = c.recorder.count(Event::kConnected);
    ++key;
    if (std::string(fault.name) == "response_not_json") {
      server.command(R"({"cmd":"answer","route":"waiting.route","with":"raw:{not json"})");
    } else {
      server.command(R"({"cmd":"answer","route":"waiting.route","with":null})");
    }
    ASSERT_EQ(c.client.request("waiting.route", "{}", 10s, done.make(key)), kRcOk);
    if (fault.command[0]) {
      ASSERT_TRUE(server.waitFor([&](const json_t* e) {
        return isEvent(e, "request") &&
               testing::integerOf(e, "conn") == static_cast<long long>(connectedBefore);
      }));
      server.command(fault.command);
    }
    const auto result = done.wait(key);
    EXPECT_EQ(result.first, fault.expectedRc);
    ASSERT_TRUE(c.recorder.waitFor(Event::kProtoError, errorsBefore + 1));
    ASSERT_TRUE(c.recorder.waitFor(Event::kConnected, connectedBefore + 1));
    EXPECT_EQ(c.recorder.count(Event::kUnexpectedDisconnect), errorsBefore + 1);
  }
  EXPECT_EQ(done.duplicates(), 0);
  server.command(R"({"cmd":"answer","route":"waiting.route"})");
  ASSERT_EQ(c.client.request("waiting.route", "{}", 10s, done.make(100)), kRcOk);
  EXPECT_EQ(done.wait(100).first, kRcOk);
}

TEST(PomeloClient, TreatsASilentServerAsDead) {
  TestServer::Options options;
  options.heartbeat = 1;
  TestServer server(options);
  ASSERT_TRUE(server.ready());
  Connected c(server);
  // Heartbeats flow both ways: three intervals pass without a disconnect.
  ASSERT_TRUE(server.waitForEvent("heartbeat", 3));
  EXPECT_EQ(c.recorder.count(Event::kUnexpectedDisconnect), 0u);
  server.command(R"({"cmd":"heartbeat","answer":false})");
  const auto silentFrom = Clock::now();
  ASSERT_TRUE(c.recorder.waitFor(Event::kUnexpectedDisconnect, 1, 6s));
  EXPECT_GE(Clock::now() - silentFrom, 1500ms);
}

// A server that takes the connection and then says nothing.
TEST(PomeloClient, AnAttemptEndsAtItsConnectTimeout) {
  const std::string address = testing::randomLoopbackAddress();
  testutil::SocketsStarted started;
  const testutil::Socket listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(3080);
  inet_pton(AF_INET, address.c_str(), &addr.sin_addr);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(listener, 8), 0);
  ClientConfig config;
  config.caFile = "";
  config.connectTimeout = 300ms;
  config.reconnectDelay = 50ms;
  Recorder recorder;
  const auto start = Clock::now();
  {
    PomeloClient client(config);
    client.addEventHandler(recorder.handler());
    ASSERT_EQ(client.connect(address, 3080), kRcOk);
    ASSERT_TRUE(recorder.waitFor(Event::kConnectError, 2));
  }
  testutil::closeSocket(listener);
  const auto entries = recorder.entries();
  EXPECT_EQ(entries[0].arg1, "connect time-out");
  EXPECT_GE(entries[0].at - start, 300ms);
  EXPECT_LT(entries[0].at - start, 2s);
  EXPECT_EQ(recorder.count(Event::kConnected), 0u);
}

TEST(PomeloClient, RetriesAfterARefusedHandshake) {
  TestServer server({});
  ASSERT_TRUE(server.ready());
  server.command(R"({"cmd":"handshake","code":500})");
  Recorder recorder;
  PomeloClient client(fastConfig(server));
  client.addEventHandler(recorder.handler());
  ASSERT_EQ(client.connect(server.address(), 3080), kRcOk);
  ASSERT_TRUE(recorder.waitFor(Event::kConnectError, 2));
  EXPECT_EQ(client.state(), ClientState::kConnecting);
  server.command(R"({"cmd":"handshake","code":200})");
  EXPECT_TRUE(recorder.waitFor(Event::kConnected));
}

TEST(PomeloClient, GivesUpAfterItsRetriesAndOnDisconnect) {
  TestServer server({});
  ASSERT_TRUE(server.ready());
  server.command(R"({"cmd":"refuse","count":100})");
  ClientConfig config = fastConfig(server);
  config.reconnectMaxRetry = 2;
  Recorder recorder;
  PomeloClient client(config);
  client.addEventHandler(recorder.handler());
  ASSERT_EQ(client.connect(server.address(), 3080), kRcOk);
  Completions done;
  ASSERT_EQ(client.request("queued.route", "{}", 10s, done.make(1)), kRcOk);
  ASSERT_TRUE(recorder.waitFor(Event::kConnectFailed));
  EXPECT_EQ(recorder.count(Event::kConnectError), 3u);
  EXPECT_EQ(done.wait(1).first, kRcReset);
  EXPECT_EQ(client.state(), ClientState::kInited);

  server.command(R"({"cmd":"refuse","count":0})");
  ASSERT_EQ(client.connect(server.address(), 3080), kRcOk);
  ASSERT_TRUE(recorder.waitFor(Event::kConnected));
  ASSERT_EQ(client.disconnect(), kRcOk);
  ASSERT_TRUE(recorder.waitFor(Event::kDisconnect));
  EXPECT_EQ(client.state(), ClientState::kInited);
  EXPECT_EQ(client.request("a.b", "{}", 1s, nullptr), kRcInvalidState);
}

#ifdef _WIN32
size_t threadCount() {
  size_t n = 0;
  HANDLE all = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (all == INVALID_HANDLE_VALUE) return 0;
  THREADENTRY32 entry{};
  entry.dwSize = sizeof entry;
  for (bool more = Thread32First(all, &entry); more; more = Thread32Next(all, &entry)) {
    n += entry.th32OwnerProcessID == GetCurrentProcessId();
  }
  CloseHandle(all);
  return n;
}

constexpr bool kHeapIsMeasurable = false;  // no count of the heap in use here
size_t heapInUse() { return 0; }
#else
size_t threadCount() {
  size_t n = 0;
  if (DirPtr dir{opendir("/proc/self/task")}) {
    while (dirent* entry = readdir(dir.get())) n += entry->d_name[0] != '.';
  }
  return n;
}

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kHeapIsMeasurable = false;  // the sanitizer's quarantine holds freed memory;
                                           // its leak check at exit covers this build
#else
constexpr bool kHeapIsMeasurable = true;
#endif

// Bytes of the heap in use, large blocks that malloc maps on their own included.
size_t heapInUse() {
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
}
#endif

TEST(PomeloClient, HundredReconnectionsLeaveThreadsAndMemoryFlat) {
  TestServer server({});
  ASSERT_TRUE(server.ready());
  ClientConfig config = fastConfig(server);
  config.reconnectDelay = 1ms;
  Connected c(server, config);
  Completions done;
  auto cycle = [&](int from, int to) {
    for (int i = from; i < to; ++i) {
      ASSERT_EQ(c.client.request("a.route", "{}", 10s, done.make(i)), kRcOk);
      ASSERT_EQ(done.wait(i).first, kRcOk);
      server.command(R"({"cmd":"drop"})");
      ASSERT_TRUE(c.recorder.waitFor(Event::kConnected, static_cast<size_t>(i) + 2));
    }
  };
  cycle(0, 20);
  const size_t threads = threadCount();
  const size_t memory = heapInUse();
  cycle(20, 120);
  EXPECT_EQ(threadCount(), threads);
  // The test's own records grow by a few KB a cycle; one leaked connection (its SSL
  // object, its 64 KB read buffer) would add far more than 10 KB.
  if (kHeapIsMeasurable) {
    EXPECT_LT(heapInUse(), memory + size_t{100} * 10 * 1024);
  }
  EXPECT_EQ(PomeloClient::liveConnections(), 1u);
  EXPECT_EQ(done.duplicates(), 0);
}

// Four threads send until each meets its first refusal (or, should the client never refuse,
// until they made kFloodAttempts in all). A refused request's completion is run by its
// sender with the refusal's code, as the session does, so every completion runs exactly once
// whether the client took the request or not.
constexpr int64_t kFloodAttempts = 300000;

struct Flood {
  int accepted = 0;
  int refused = 0;
  std::set<int> refusalCodes;
};

Flood flood(PomeloClient& client, Completions& done, const std::string& route,
            const std::string& body, std::chrono::milliseconds timeout) {
  std::atomic<int64_t> nextKey{0};
  std::atomic<int> accepted{0};
  std::mutex mutex;
  Flood result;
  std::vector<std::thread> senders;
  senders.reserve(4);
  for (int t = 0; t < 4; ++t) {
    senders.emplace_back([&] {
      for (;;) {
        const int64_t key = nextKey++;
        if (key >= kFloodAttempts) return;
        ResponseCallback completion = done.make(key);
        const int rc = client.request(route, body, timeout, completion);
        if (rc == kRcOk) {
          ++accepted;
          continue;
        }
        completion(rc, {});
        std::lock_guard<std::mutex> lock(mutex);
        ++result.refused;
        result.refusalCodes.insert(rc);
        return;
      }
    });
  }
  for (auto& t : senders) t.join();
  result.accepted = accepted.load();
  return result;
}

// Requests accepted while no connection can be made wait in the client: a flood of them
// fills its backlog and is then refused, and the backlog drains by answers once a
// connection comes up, or by resets when the client is disconnected. Nothing stays behind.
TEST(PomeloClient, AFloodWhileConnectingIsRefusedAtTheBacklogAndDrainsWithoutALeak) {
  const struct {
    const char* name;
    size_t maxBytes;
    size_t bodyBytes;
    int expectedAccepted;
    bool drainByConnecting;  // else by disconnect()
    int expectedRc;
  } cases[] = {
      // The default limits: "queued.route" and "{}" are 14 bytes, the count limit applies.
      {"count_limit", ClientConfig{}.maxOutstandingBytes, 2, 65536, true, kRcOk},
      // 12 bytes of route and 1000 of body each: nine fit in 10000 bytes.
      {"byte_limit", 10000, 1000, 9, false, kRcReset},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer::Options options;
    options.quiet = true;
    TestServer server(options);
    ASSERT_TRUE(server.ready());
    server.command(R"({"cmd":"refuse","count":1000000000})");
    ClientConfig config = fastConfig(server);
    config.maxOutstandingBytes = c.maxBytes;
    Recorder recorder;
    PomeloClient client(config);
    client.addEventHandler(recorder.handler());
    ASSERT_EQ(client.connect(server.address(), 3080), kRcOk);
    ASSERT_TRUE(recorder.waitFor(Event::kConnectError));
    const size_t heapBefore = heapInUse();
    {
      Completions done;
      const std::string body = c.bodyBytes == 2 ? "{}" : std::string(c.bodyBytes, ' ');
      const Flood f = flood(client, done, "queued.route", body, 120s);
      EXPECT_EQ(f.accepted, c.expectedAccepted);
      EXPECT_EQ(f.refused, 4);
      EXPECT_EQ(f.refusalCodes, std::set<int>{kRcError});
      EXPECT_EQ(client.outstanding(), static_cast<size_t>(c.expectedAccepted));
      EXPECT_EQ(client.notify("a.notify", body), kRcError);
      if (kHeapIsMeasurable) {
        // What the backlog costs, callbacks and bookkeeping included: far below a KB a
        // request for small bodies, and the bodies themselves. The heap is the process's: the
        // loop thread goes on with its connection attempts meanwhile, which the fixed part
        // allows for (nine requests of the byte case were once 216 bytes over without it).
        EXPECT_LT(heapInUse(), heapBefore + 16384 +
                                   static_cast<size_t>(c.expectedAccepted) * (512 + c.bodyBytes))
            << heapInUse() - heapBefore;
      }
      EXPECT_EQ(done.count(), 4u);  // only the refusals so far
      EXPECT_EQ(client.state(), ClientState::kConnecting);

      if (c.drainByConnecting) {
        server.command(R"({"cmd":"refuse","count":0})");
        ASSERT_TRUE(recorder.waitFor(Event::kConnected));
      } else {
        ASSERT_EQ(client.disconnect(), kRcOk);
      }
      ASSERT_TRUE(done.waitCount(static_cast<size_t>(c.expectedAccepted) + 4, 120s));
      int refusals = 0;
      for (const auto& [key, result] : done.results()) {
        if (result.first == kRcError) {
          ++refusals;
        } else {
          EXPECT_EQ(result.first, c.expectedRc) << key;
        }
      }
      EXPECT_EQ(refusals, 4);
      EXPECT_EQ(done.duplicates(), 0);
      EXPECT_EQ(client.outstanding(), 0u);

      // The client takes and answers requests as before.
      if (!c.drainByConnecting) {
        ASSERT_TRUE(recorder.waitFor(Event::kDisconnect));  // back in kInited
        server.command(R"({"cmd":"refuse","count":0})");
        ASSERT_EQ(client.connect(server.address(), 3080), kRcOk);
        ASSERT_TRUE(recorder.waitFor(Event::kConnected));
      }
      ASSERT_EQ(client.request("fast.route", "{}", 10s, done.make(-1)), kRcOk);
      EXPECT_EQ(done.wait(-1).first, kRcOk);
    }
    if (kHeapIsMeasurable) {
      // The client's own maps and queues gave back what the flood took.
      EXPECT_LT(heapInUse(), heapBefore + (size_t{2} << 20)) << heapInUse() - heapBefore;
    }
    EXPECT_EQ(client.outstanding(), 0u);
  }
}

// Requests waiting for their answer hold their place in the backlog until the answer, a
// time-out or a reset frees it; traffic at the limit is refused and taken in turn, and every
// request taken gets its own answer.
TEST(PomeloClient, RequestsAwaitingAnAnswerHoldTheBacklogUntilTheyEnd) {
  TestServer server({});
  ASSERT_TRUE(server.ready());
  server.command(R"({"cmd":"answer","route":"mute.route","with":null})");
  ClientConfig config = fastConfig(server);
  config.maxOutstandingRequests = 100;
  Connected c(server, config);

  Completions muted;
  const Flood f = flood(c.client, muted, "mute.route", "{}", 1s);
  EXPECT_EQ(f.accepted, 100);
  EXPECT_EQ(f.refusalCodes, std::set<int>{kRcError});
  // All of them were sent: they wait for an answer, not for the connection.
  ASSERT_TRUE(server.waitForEvent("request", 100));
  EXPECT_EQ(c.client.request("fast.route", "{}", 10s, nullptr), kRcError);
  ASSERT_TRUE(muted.waitCount(100 + 4));
  for (const auto& [key, result] : muted.results()) {
    EXPECT_EQ(result.first, result.first == kRcError ? kRcError : kRcTimeout) << key;
  }
  EXPECT_EQ(c.client.outstanding(), 0u);

  // Four senders press at the limit until each had 500 requests taken: only answers can
  // free the room for that many, and never more than the limit are outstanding.
  Completions done;
  std::atomic<int64_t> nextKey{0};
  std::atomic<size_t> mostOutstanding{0};
  std::vector<std::thread> senders;
  senders.reserve(4);
  for (int t = 0; t < 4; ++t) {
    senders.emplace_back([&] {
      for (int taken = 0; taken < 500;) {
        const int64_t key = nextKey++;
        const std::string body = "{\"k\":" + std::to_string(key) + "}";
        const int rc = c.client.request("fast.route", body, 10s, done.make(key));
        size_t now = c.client.outstanding();
        size_t most = mostOutstanding.load();
        while (now > most && !mostOutstanding.compare_exchange_weak(most, now)) {
        }
        if (rc == kRcOk) {
          ++taken;
        } else {
          ASSERT_EQ(rc, kRcError);
          std::this_thread::yield();
        }
      }
    });
  }
  for (auto& t : senders) t.join();
  ASSERT_TRUE(done.waitCount(2000));
  EXPECT_EQ(done.duplicates(), 0);
  for (const auto& [key, result] : done.results()) {
    EXPECT_EQ(result.first, kRcOk) << key;
    EXPECT_NE(result.second.find("\"body\":{\"k\":" + std::to_string(key) + "}"), std::string::npos)
        << key << " " << result.second;
  }
  EXPECT_LE(mostOutstanding.load(), 100u);
  EXPECT_EQ(c.client.outstanding(), 0u);
}

TEST(PomeloClient, EveryCompletionRunsOnceUnderConcurrentUseAndDestruction) {
  TestServer server({});
  ASSERT_TRUE(server.ready());
  server.command(R"({"cmd":"answer","route":"mute.route","with":null})");
  // Answered after the fast ones sent later: answers arrive out of order.
  server.command(R"({"cmd":"answer","route":"late.route","with":{"late":true},"delayMs":300})");
  const auto routeOf = [](int i) {
    return i % 10 == 0 ? "mute.route" : i % 10 == 5 ? "late.route" : "fast.route";
  };
  Completions done;
  std::atomic<int> refused{0};
  {
    Connected c(server);
    std::vector<std::thread> threads;
    threads.reserve(8);
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < 200; ++i) {
          const int key = t * 1000 + i;
          const char* route = routeOf(i);
          const std::string body = "{\"k\":" + std::to_string(key) + "}";
          if (c.client.request(route, body, 10s, done.make(key)) != kRcOk) ++refused;
        }
      });
    }
    for (auto& t : threads) t.join();
    ASSERT_TRUE(done.waitCount(size_t{8} * 180));
  }  // the unanswered ones are still outstanding: the destructor resets them
  EXPECT_EQ(done.count() + static_cast<size_t>(refused.load()), 8u * 200u);
  EXPECT_EQ(refused.load(), 0);
  // Answers are matched by id: each request gets its own.
  for (const auto& [key, result] : done.results()) {
    const std::string route = routeOf(key % 1000);
    EXPECT_EQ(result.first, route == "mute.route" ? kRcReset : kRcOk) << key;
    if (route == "late.route") {
      EXPECT_EQ(result.second, "{\"late\":true}") << key;
    }
    if (route == "fast.route") {
      EXPECT_NE(result.second.find("\"body\":{\"k\":" + std::to_string(key) + "}"),
                std::string::npos)
          << key << " " << result.second;
    }
  }
  EXPECT_EQ(done.duplicates(), 0);
  EXPECT_EQ(PomeloClient::liveConnections(), 0u);
}

// shutdown() ends each outstanding request once, whatever it was waiting for; one that had
// already ended is not called again, and later requests are refused.
TEST(PomeloClient, ShutdownEndsEachOutstandingRequestOnce) {
  const struct {
    const char* name;
    int expectedRc;
  } cases[] = {
      {"answered", kRcOk},
      {"timed_out", kRcTimeout},
      {"in_flight", kRcReset},
      {"queued_while_reconnecting", kRcReset},
  };
  TestServer server({});
  ASSERT_TRUE(server.ready());
  server.command(R"({"cmd":"answer","route":"mute.route","with":null})");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = c.name;
    Completions done;
    {
      Connected link(server);
      const int requestsBefore = static_cast<int>(server.count("request"));
      if (name == "queued_while_reconnecting") {
        server.command(R"({"cmd":"refuse","count":100000})");
        server.command(R"({"cmd":"drop"})");
        ASSERT_TRUE(link.recorder.waitFor(Event::kUnexpectedDisconnect));
      }
      const char* route = name == "answered" ? "fast.route" : "mute.route";
      const auto timeout = name == "timed_out" ? 100ms : 20s;
      ASSERT_EQ(link.client.request(route, "{}", timeout, done.make(1)), kRcOk);
      if (name == "answered" || name == "timed_out") {
        EXPECT_EQ(done.wait(1).first, c.expectedRc);
      } else if (name == "in_flight") {
        ASSERT_TRUE(server.waitForEvent("request", requestsBefore + 1));
      }
      link.client.shutdown();
      EXPECT_EQ(done.count(), 1u);  // before shutdown() returned
      EXPECT_EQ(link.client.request("fast.route", "{}", 1s, done.make(2)), kRcInvalidState);
    }
    EXPECT_EQ(done.wait(1).first, c.expectedRc);
    EXPECT_EQ(done.count(), 1u);
    EXPECT_EQ(done.duplicates(), 0);
    server.command(R"({"cmd":"refuse","count":0})");
  }
}

// shutdown() while other threads keep sending: each request is either refused at once or
// completed exactly once, and nothing touches the loop after it has gone.
TEST(PomeloClient, ShutdownRacingSendersRefusesOrCompletesEveryRequest) {
  TestServer server({});
  ASSERT_TRUE(server.ready());
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    Completions done;
    std::atomic<int> accepted{0};
    std::vector<std::thread> senders;
    {
      Connected c(server);
      std::atomic<int> started{0};
      std::atomic<int64_t> nextKey{0};  // unique however many requests fit before shutdown
      for (int t = 0; t < 4; ++t) {
        senders.emplace_back([&] {
          ++started;
          for (;;) {
            const int rc = c.client.request("fast.route", "{}", 10s, done.make(nextKey++));
            if (rc == kRcError) {  // the backlog is full while the loop catches up
              std::this_thread::yield();
              continue;
            }
            if (rc != kRcOk) return;
            ++accepted;
          }
        });
      }
      while (started.load() < 4) std::this_thread::yield();
      std::this_thread::sleep_for(std::chrono::milliseconds(round * 5));
      c.client.shutdown();
      for (auto& t : senders) t.join();
    }
    EXPECT_EQ(done.count(), static_cast<size_t>(accepted.load()));
    EXPECT_EQ(done.duplicates(), 0);
  }
}

}  // namespace
}  // namespace vorel::pomelo
