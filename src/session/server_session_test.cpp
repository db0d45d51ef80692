/*
 * Drives a real session against a scripted test server and checks three things: what the server
 * received, what the session logged, and how sessionOnline and a count of accepted logins change.
 * Commands to the server decide how it answers, drops, kicks or refuses. Since the session works
 * on its own network thread, the tests wait for a condition, or send a request through that
 * thread, before they check that something did or did not happen. The last two tests need no
 * server.
 */
#include "session/server_session.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <thread>

#include "session/session_test_support.h"
#include "util/app_config.h"

namespace vorel {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::integerOf;

using testing::LogCapture;
using testing::settle;
using testing::stringOf;
using testing::TestServer;

class ServerSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The flag belongs to the process, so a value left by an earlier test would otherwise count as
    // this one's login.
    sessionOnline = false;
    appConfig().sessionId = "S3ss10n";
    appConfig().fileServerHost = "files.example.test";
    ASSERT_TRUE(server_.ready());
  }

  // userId is set before connect() because the connect route reads it on the network thread. The
  // callback captures the fixture; the tests hold the session in a local, so it is destroyed
  // before the fixture's counter.
  std::unique_ptr<ServerSession> connectSession() {
    auto session = std::make_unique<ServerSession>(server_.address().c_str(),
                                                   testing::sessionOptionsFor(server_, 500ms));
    session->userId = 4242;
    session->connect([this] { ++authenticated_; });
    return session;
  }

  // n tells the connect routes of successive links apart: the tests ask for 1 after the first
  // connection and for 2 after a reconnection.
  JsonPtr connectRequest(int n) {
    return server_.waitFor(
        [&](const json_t* e) {
          return std::string(stringOf(e, "ev")) == "request" &&
                 std::string(stringOf(e, "route")) == ServerSession::kConnectRoute;
        },
        testing::kPatience, n);
  }

  TestServer server_{TestServer::Options{}};
  std::atomic<int> authenticated_{0};
};

TEST_F(ServerSessionTest, SendsTheConnectRouteAndGoesOnlineWhenAccepted) {
  const long long before = std::time(nullptr);
  LogCapture log;
  auto session = connectSession();
  JsonPtr request = connectRequest(1);
  ASSERT_TRUE(request);
  ASSERT_TRUE(eventually([] { return sessionOnline.load(); }));
  const long long after = std::time(nullptr);
  // Needs no waiting: the session raises the flag only after the callback has returned, so the
  // count is already final.
  EXPECT_EQ(authenticated_.load(), 1);

  json_t* body = json_object_get(request.get(), "body");
  std::vector<std::string> keys;
  const char* key;
  json_t* value;
  json_object_foreach(body, key, value) keys.push_back(key);
  // jansson walks an object in insertion order, so this checks the order of the fields as well as
  // their names.
  EXPECT_EQ(keys, (std::vector<std::string>{"sid", "userId", "version", "hostname"}));
  const std::string sid = stringOf(body, "sid");
  ASSERT_EQ(sid.rfind("S3ss10n-", 0), 0u) << sid;
  // "S3ss10n-" is 8 characters long, so what follows is the time. It must lie between the two
  // clock readings taken around the login.
  const long long stamp = std::stoll(sid.substr(8));
  EXPECT_GE(stamp, before);
  EXPECT_LE(stamp, after);
  EXPECT_STREQ(stringOf(body, "userId"), "4242");
  EXPECT_TRUE(json_is_integer(json_object_get(body, "version")));
  EXPECT_EQ(integerOf(body, "version"), 14);
  EXPECT_STREQ(stringOf(body, "hostname"), "files.example.test");

  // Destroying the session joins its network thread, so no line can still be on its way when the
  // log is taken.
  session.reset();
  const std::string out = log.take();
  for (const std::string& line :
       {"begin connecting " + server_.address() + ":3080...\n",
        std::string("tcp connection is established...\n"),
        std::string("connectRoute:sconnector.entryHandler.connect\n"),
        std::string("onAuthenticated...\n"), std::string("status: 0\n")}) {
    EXPECT_NE(out.find(line), std::string::npos) << line;
  }
  // The login session id stays out of the log.
  EXPECT_EQ(out.find("S3ss10n"), std::string::npos);
}

TEST_F(ServerSessionTest, StaysOfflineUnlessTheAnswerIsResultCodeZero) {
  // The cases stop at different checks in onConnectAnswer: 3 unpacks but is not 0, a missing or
  // textual code fails to unpack and becomes -1, a time-out has a failing status, and text that is
  // not JSON parses to null.
  const struct {
    const char* name;
    const char* answer;
  } cases[] = {
      {"refused", R"({"resultCode":3})"},
      {"no_result_code", R"({"ok":true})"},
      {"result_code_as_text", R"({"resultCode":"0"})"},
      {"never_answered", "null"},
      {"not_json", R"("raw:<html>")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Set before the session exists, so its first connect route already meets this answer.
    server_.command(
        std::string(R"({"cmd":"answer","route":"sconnector.entryHandler.connect","with":)") +
        c.answer + "}");
    LogCapture log;
    auto session = connectSession();
    // The connect answer (or its time-out) has been handled once its line is out and a
    // later request has come back through the network thread.
    const std::string out = log.takeWhen("status: ");
    EXPECT_NE(out.find("status: "), std::string::npos);
    // Without this the two checks below could pass merely because the network thread had not
    // finished with the answer.
    settle(*session);
    EXPECT_FALSE(sessionOnline.load());
    EXPECT_EQ(authenticated_.load(), 0);
  }
}

TEST_F(ServerSessionTest, GoesOfflineOnADropAndAuthenticatesAgainWithAFreshSid) {
  auto session = connectSession();
  ASSERT_TRUE(eventually([] { return sessionOnline.load(); }));
  JsonPtr first = connectRequest(1);
  // The sid's time part has a resolution of one second.
  std::this_thread::sleep_for(1100ms);
  // The delayed answer keeps the session offline for at least 300 ms after it reconnects, so the
  // polling for offline below has time to notice it.
  server_.command(
      R"({"cmd":"answer","route":"sconnector.entryHandler.connect","with":{"resultCode":0},"delayMs":300})");
  server_.command(R"({"cmd":"drop"})");
  ASSERT_TRUE(eventually([] { return !sessionOnline.load(); }));
  JsonPtr second = connectRequest(2);
  ASSERT_TRUE(second);
  ASSERT_TRUE(eventually([] { return sessionOnline.load(); }));
  EXPECT_EQ(authenticated_.load(), 2);
  const std::string sid1 = stringOf(json_object_get(first.get(), "body"), "sid");
  const std::string sid2 = stringOf(json_object_get(second.get(), "body"), "sid");
  // Strictly less, not equal: with more than a second between the two logins the time parts must
  // differ, so an equal value would mean the old sid was sent again.
  EXPECT_LT(std::stoll(sid1.substr(8)), std::stoll(sid2.substr(8)));
}

// Every event the session reacts to, with the lines it writes; pushes change nothing.
TEST_F(ServerSessionTest, ReactsToEachEventWithItsLines) {
  // The kick row joins two lines in one literal, so it also checks that the offline handling
  // follows the kick line directly, with nothing logged between them.
  const struct {
    const char* name;
    const char* command;
    const char* line;  // null: no line of the session's own
    bool disconnects;
  } cases[] = {
      {"push_on_onMessage", R"({"cmd":"push","route":"onMessage","body":{"n":1}})",
       "PUSH MESSAGE FROM THE SERVER SIDE...\n", false},
      {"push_elsewhere", R"({"cmd":"push","route":"onOther","body":{"n":2}})", nullptr, false},
      {"drop", R"({"cmd":"drop"})", "disconnected...\n", true},
      {"kick", R"({"cmd":"kick","reason":"elsewhere"})", "CLIENT IS KICKED: 2.\ndisconnected...\n",
       true},
  };
  auto session = connectSession();
  ASSERT_TRUE(eventually([] { return sessionOnline.load(); }));
  // Counts the logins expected so far: 1 from the start, 2 after the drop, 3 after the kick. The
  // pushes leave it unchanged.
  int accepted = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    server_.command(c.command);
    if (c.disconnects) {
      const std::string out = log.takeWhen(c.line);
      EXPECT_NE(out.find(c.line), std::string::npos) << out;
      // The count is awaited before the flag. "disconnected..." is logged just before the flag
      // falls, so a true flag read at this point could still be the one from the old link.
      ASSERT_TRUE(eventually([&] { return authenticated_.load() == accepted + 1; }));
      ASSERT_TRUE(eventually([] { return sessionOnline.load(); }));
      ++accepted;
    } else {
      settle(*session);
      const std::string out = log.take();
      if (c.line) {
        EXPECT_NE(out.find(c.line), std::string::npos) << out;
      } else {
        EXPECT_EQ(out.find("PUSH MESSAGE"), std::string::npos) << out;
      }
      // This line comes from the request that settle sends. Finding it shows that the capture was
      // working, which gives the check for a missing "disconnected" its meaning.
      EXPECT_NE(out.find("request_fileHandler test.settle with {}\n"), std::string::npos) << out;
      EXPECT_EQ(out.find("disconnected"), std::string::npos) << out;
      EXPECT_TRUE(sessionOnline.load());
      EXPECT_EQ(authenticated_.load(), accepted);
    }
  }
  LogCapture log;
  // The link is up again, so a second connect is refused. Its line is written on this thread
  // before connect returns, and the log can be taken without waiting.
  session->connect([] {});
  EXPECT_NE(log.take().find("pc_client_connect error CODE:-9...\n"), std::string::npos);
}

// Requests made while the session reconnects wait for the new link and follow its connect
// route: the server sees the account first.
TEST_F(ServerSessionTest, TheConnectRouteGoesBeforeRequestsQueuedWhileReconnecting) {
  auto session = connectSession();
  ASSERT_TRUE(eventually([] { return sessionOnline.load(); }));
  // A large count keeps reconnection attempts failing while the three requests are made, so they
  // have to queue and cannot slip out on a new link.
  server_.command(R"({"cmd":"refuse","count":100000})");
  server_.command(R"({"cmd":"drop"})");
  ASSERT_TRUE(eventually([] { return !sessionOnline.load(); }));
  testing::Outcome<bool> answered[3];
  for (auto& outcome : answered) {
    session->request("a.queued", JsonPtr(json_object()), [&outcome](json_t* answer) {
      // Checks for the route as well as the code, because a failure reported by the client is also
      // an object with a resultCode.
      outcome.set(integerOf(answer, "resultCode") == 0 && json_object_get(answer, "route"));
    });
  }
  server_.command(R"({"cmd":"refuse","count":0})");
  // Waiting for all three also keeps the outcomes alive until their completions, which hold
  // references to them, have run.
  for (auto& outcome : answered) EXPECT_EQ(outcome.wait(), true);
  JsonPtr second = connectRequest(2);
  ASSERT_TRUE(second);
  // The first link had a connect route of its own, so only requests on the second one's connection
  // are compared. The expected list is exact: one connect route first, then the three queued
  // requests.
  const long long conn = integerOf(second.get(), "conn");
  std::vector<std::string> routes;
  for (auto& e : server_.events("request")) {
    if (integerOf(e.get(), "conn") == conn) routes.push_back(stringOf(e.get(), "route"));
  }
  EXPECT_EQ(routes, (std::vector<std::string>{ServerSession::kConnectRoute, "a.queued", "a.queued",
                                              "a.queued"}));
}

TEST(ServerSession, KeepsAtMost255BytesOfTheHostAndTheProductDefaults) {
  // 300 bytes exceed the 256-byte buffer; one byte is kept for the terminator, which leaves 255.
  // The session never connects here, so the name need not resolve.
  const std::string longHost(300, 'h');
  ServerSession session(longHost.c_str());
  EXPECT_EQ(std::string(session.hostName()), longHost.substr(0, 255));
  // The constants and the defaults of SessionOptions are written out separately in the header, so
  // both are checked and a change to one alone shows up.
  EXPECT_EQ(ServerSession::kRequestTimeout, std::chrono::seconds(30));
  EXPECT_EQ(ServerSession::kPort, 3080);
  const SessionOptions defaults;
  EXPECT_EQ(defaults.requestTimeout, std::chrono::seconds(30));
  EXPECT_EQ(defaults.port, 3080);
  EXPECT_EQ(defaults.client.connectTimeout, std::chrono::seconds(30));
  EXPECT_TRUE(defaults.client.enableReconnect);
  EXPECT_EQ(defaults.client.reconnectMaxRetry, -1);
  EXPECT_EQ(defaults.client.reconnectDelay, std::chrono::seconds(2));
  EXPECT_EQ(defaults.client.reconnectDelayMax, std::chrono::seconds(30));
  EXPECT_TRUE(defaults.client.reconnectExpBackoff);
}

TEST(ServerSession, ARequestBeforeAnyConnectionCompletesAtOnceWithNoAnswer) {
  // No server listens there: connect() below only makes the client try.
  ServerSession session(testing::randomLoopbackAddress().c_str());
  bool called = false;
  // A marker that is never dereferenced: finding null afterwards proves that the completion stored
  // it, which a variable starting as null could not show.
  json_t* seen = reinterpret_cast<json_t*>(1);
  session.request("zodOzuzu.fileHandler.lockFile", JsonPtr(json_pack("{s:s}", "fid", "1")),
                  [&](json_t* answer) {
                    called = true;
                    seen = answer;
                  });
  EXPECT_TRUE(called);  // on this thread, before request returned
  EXPECT_EQ(seen, nullptr);

  // A missing or unusable route is refused the same way, also once connecting.
  session.connect([] {});
  // The cast gives both list entries the same type. The session turns a null route into "", so
  // both take the same way through the client's refusal.
  for (const char* route : {static_cast<const char*>(nullptr), ""}) {
    // Counted rather than flagged, because the promise is exactly one call: a second one from the
    // client's side would show here.
    int calls = 0;
    seen = reinterpret_cast<json_t*>(1);
    session.request(route, JsonPtr(json_object()), [&](json_t* answer) {
      ++calls;
      seen = answer;
    });
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(seen, nullptr);
  }
}

}  // namespace
}  // namespace vorel
