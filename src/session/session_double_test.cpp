// The session and the file-handler requests against the service double, over real TLS.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "db/file_record.h"
#include "session/file_handler_client.h"
#include "session/server_session.h"
#include "session/session_test_support.h"
#include "util/app_config.h"

namespace vorel {
namespace {

using namespace std::chrono_literals;
using testing::dump;
using testing::eventually;
using testing::integerOf;

using testing::LogCapture;
using testing::Outcome;
using testing::stringOf;
using testing::TestServer;

// Picks the service double instead of the TestServer default script; the other fields keep their
// defaults. The port is therefore the same for each server, and the random loopback address keeps
// them apart.
TestServer::Options doubleOptions(const char* cert = "good", int heartbeat = 0) {
  TestServer::Options options;
  options.script = "test/session/double_for_session.js";
  options.cert = cert;
  options.heartbeat = heartbeat;
  return options;
}

// The default id of -1 serves the createDir calls, where the folder does not exist yet. Rename and
// move must pass the real id.
FileRecord item(const std::string& name, int64_t parentId, int64_t fileId = -1) {
  return testing::recordOf(name, parentId, fileId);
}

// Fixture with one double per test. The constructor starts the server, SetUp copies the double's
// first account into the global configuration, and the test itself calls startSession once its
// faults and settings are in place. The online flag and appConfig() are process-wide, so state
// left by one test would be seen by the next unless it is set again here.
class DoubleSessionTest : public ::testing::Test {
 protected:
  explicit DoubleSessionTest(const TestServer::Options& options = doubleOptions())
      : server_(options) {}

  void SetUp() override {
    sessionOnline = false;
    // Must come first: without a ready line the lookups below yield empty strings, and std::stoll
    // throws on those.
    ASSERT_TRUE(server_.ready());
    json_t* account = json_array_get(json_object_get(server_.readyLine(), "accounts"), 0);
    userId_ = std::stoll(stringOf(account, "userId"));
    // "roots" is an object keyed by the user id as text, and its values are text too, hence the
    // conversion.
    rootId_ = std::stoll(
        stringOf(json_object_get(server_.readyLine(), "roots"), stringOf(account, "userId")));
    appConfig().sessionId = stringOf(account, "sid");
    appConfig().fileServerHost = server_.address();
  }

  void TearDown() override { sessionOnline = false; }

  // The short defaults keep the time-out and reconnect tests quick. A test that needs a request to
  // stay pending has to pass a longer requestTimeout.
  void startSession(std::chrono::milliseconds reconnectDelay = 50ms,
                    std::chrono::milliseconds requestTimeout = 400ms) {
    session_ = std::make_unique<ServerSession>(
        server_.address().c_str(),
        testing::sessionOptionsFor(server_, requestTimeout, reconnectDelay));
    // Set before connect(), because the connect route carries the user id in its body.
    session_->userId = userId_;
    session_->connect([this] { ++authenticated_; });
    // The handler works on the raw session pointer, so it must not be used after session_.reset().
    // The next startSession() replaces it.
    handler_ = std::make_unique<FileHandlerClient>(session_.get());
  }

  // The n-th entry of the double's request log for `route`.
  JsonPtr logEntry(const std::string& route, int n = 1,
                   std::chrono::milliseconds timeout = testing::kPatience) {
    // The count runs over the whole life of the server, not from the time of the call. A test that
    // repeats a route must ask for n = 2, 3 and so on, or it gets an old entry at once.
    return server_.waitFor(
        [&](const json_t* e) {
          return std::string(stringOf(e, "ev")) == "log" && route == stringOf(e, "what");
        },
        timeout, n);
  }

  // A snapshot that does not wait, unlike logEntry(). It gives the base from which the next
  // connect is numbered.
  int connectsLogged() {
    int n = 0;
    for (auto& e : server_.events("log")) {
      n += std::string(stringOf(e.get(), "what")) == ServerSession::kConnectRoute;
    }
    return n;
  }

  // Members are destroyed in reverse order: the handler, then the session, then the counter its
  // callback increments, and the server last. Keep this order, or a late callback could touch a
  // dead counter.
  TestServer server_;
  int64_t userId_ = -1;
  int64_t rootId_ = -1;
  std::atomic<int> authenticated_{0};
  std::unique_ptr<ServerSession> session_;
  std::unique_ptr<FileHandlerClient> handler_;
};

TEST_F(DoubleSessionTest, AnAcceptedConnectRouteMakesTheSessionOnline) {
  startSession();
  JsonPtr entry = logEntry(ServerSession::kConnectRoute);
  ASSERT_TRUE(entry);
  // The log entry shows that the double has handled the request, not that the client has processed
  // the answer, so the flag needs its own wait.
  ASSERT_TRUE(eventually([] { return sessionOnline.load(); }));
  // Read without waiting, so the callback must have run by the time the online flag is seen as
  // true.
  EXPECT_EQ(authenticated_.load(), 1);
  // The double masks the session id in its log; it accepted the sid, so its form was right.
  EXPECT_EQ(dump(json_object_get(entry.get(), "body")),
            R"({"sid":"***","userId":")" + std::to_string(userId_) +
                R"(","version":14,"hostname":")" + server_.address() + R"("})");
  EXPECT_EQ(dump(json_object_get(entry.get(), "result")), R"({"resultCode":0})");
}

TEST_F(DoubleSessionTest, ARefusedOrUnansweredConnectRouteLeavesTheSessionOffline) {
  const struct {
    const char* name;
    const char* sessionId;  // null: the account's own
    const char* fault;      // on the connect route
  } cases[] = {
      {"wrong_session_id", "notTheSession0", nullptr},
      {"no_answer", nullptr,
       R"({"cmd":"fault","name":"sconnector.entryHandler.connect","noAnswer":true})"},
      {"malformed_answer", nullptr,
       R"({"cmd":"fault","name":"sconnector.entryHandler.connect","malformed":true})"},
  };
  const std::string ownSid = appConfig().sessionId;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // With no connect logged so far, the case waits for entry 1; if the earlier cases logged two,
    // it waits for entry 3. Counting afresh keeps this right even if a case connects more than
    // once.
    const int before = connectsLogged();
    appConfig().sessionId = c.sessionId ? c.sessionId : ownSid;
    // Set before the session starts, so that its first connect request already meets the fault.
    if (c.fault) server_.command(c.fault);
    LogCapture log;
    startSession();
    ASSERT_TRUE(logEntry(ServerSession::kConnectRoute, before + 1));
    // The connect answer (or its time-out) has been handled once its line is out and a
    // later request has come back through the network thread.
    EXPECT_NE(log.takeWhen("status: ").find("status: "), std::string::npos);
    testing::settle(*session_);
    EXPECT_FALSE(sessionOnline.load());
    EXPECT_EQ(authenticated_.load(), 0);
    // The session goes before the faults are cleared. Otherwise a later attempt could succeed and
    // raise the flag or the counter, which the cases share.
    session_.reset();
    server_.command(R"({"cmd":"clearFaults"})");
  }
}

TEST_F(DoubleSessionTest, ReconnectsWithGrowingDelaysAndAuthenticatesAgain) {
  startSession(100ms);
  ASSERT_TRUE(eventually([] { return sessionOnline.load(); }));
  // Refusals are switched on before the drop; in the other order the first reconnection could
  // succeed at once.
  server_.command(R"({"cmd":"handshake","code":500})");
  server_.command(R"({"cmd":"drop"})");
  ASSERT_TRUE(eventually([] { return !sessionOnline.load(); }));
  // Connection 1 was the first session; 2 to 5 are refused attempts.
  JsonPtr fifth = server_.waitForEvent("connection", 5);
  ASSERT_TRUE(fifth);
  server_.command(R"({"cmd":"handshake","code":null})");
  ASSERT_TRUE(eventually([] { return sessionOnline.load(); }));
  EXPECT_EQ(authenticated_.load(), 2);
  JsonPtr second = logEntry(ServerSession::kConnectRoute, 2);
  ASSERT_TRUE(second);
  EXPECT_EQ(dump(json_object_get(second.get(), "result")), R"({"resultCode":0})");

  std::vector<long long> at;
  for (auto& e : server_.events("connection")) at.push_back(integerOf(e.get(), "at"));
  // At least five, since the accepted connection that follows the refused ones may be listed too.
  ASSERT_GE(at.size(), 5u);
  // Delays of 100, 200 and 400 ms between the refused attempts.
  EXPECT_GE(at[3] - at[2], 190);
  EXPECT_GE(at[4] - at[3], 390);
  EXPECT_GT(at[4] - at[3], at[3] - at[2]);
}

TEST_F(DoubleSessionTest, AKickIsADisconnectWithItsOwnLine) {
  startSession();
  ASSERT_TRUE(eventually([] { return sessionOnline.load(); }));
  LogCapture log;
  // Keeps the session from authenticating again after the kick. Without it the offline period
  // could be too short for the polling below to notice.
  server_.command(R"({"cmd":"fault","name":"sconnector.entryHandler.connect","noAnswer":true})");
  server_.command(R"({"cmd":"kick","reason":"logged in elsewhere"})");
  ASSERT_TRUE(eventually([] { return !sessionOnline.load(); }));
  // A second connect request shows that the session tries again after a kick.
  ASSERT_TRUE(logEntry(ServerSession::kConnectRoute, 2));
  session_.reset();
  const std::string out = log.take();
  const size_t kicked = out.find("CLIENT IS KICKED: ");
  ASSERT_NE(kicked, std::string::npos) << out;
  // The search starts at the kick line, so this also checks that the disconnect line follows it.
  EXPECT_NE(out.find("disconnected...\n", kicked), std::string::npos);
}

TEST_F(DoubleSessionTest, APushOnOnMessageIsLoggedAndChangesNothing) {
  startSession();
  ASSERT_TRUE(eventually([] { return sessionOnline.load(); }));
  LogCapture log;
  server_.command(R"({"cmd":"push","route":"onMessage","body":{"text":"hello"}})");
  testing::settle(*session_);  // its answer comes after the push
  const std::string out = log.take();
  EXPECT_NE(out.find("PUSH MESSAGE FROM THE SERVER SIDE...\n"), std::string::npos);
  EXPECT_TRUE(sessionOnline.load());
  EXPECT_EQ(authenticated_.load(), 1);
  EXPECT_EQ(server_.count("close"), 0u);
}

TEST_F(DoubleSessionTest, FolderOperationsOnTheDoublesTree) {
  startSession();
  ASSERT_TRUE(eventually([] { return sessionOnline.load(); }));

  Outcome<std::tuple<int32_t, int64_t, std::string>> docs, target, refused;
  // The two creations are sent without waiting in between, so both can be pending together. The
  // first log entry read below is taken to be "Docs" because it was sent first.
  handler_->createDir(item("Docs", rootId_), [&](int32_t rc, int64_t id, const FileRecord& info) {
    docs.set({rc, id, info.fileName});
  });
  handler_->createDir(item("Target", rootId_), [&](int32_t rc, int64_t id, const FileRecord& info) {
    target.set({rc, id, info.fileName});
  });
  auto d = docs.wait();
  auto t = target.wait();
  ASSERT_TRUE(d && t);
  EXPECT_EQ(std::get<0>(*d), 0);
  EXPECT_EQ(std::get<2>(*d), "Docs");
  JsonPtr created = logEntry(FileHandlerClient::kCreateDirRoute);
  ASSERT_TRUE(created);
  EXPECT_EQ(std::to_string(std::get<1>(*d)),
            stringOf(json_object_get(created.get(), "result"), "did"));
  const int64_t docsId = std::get<1>(*d);
  const int64_t targetId = std::get<1>(*t);

  Outcome<int32_t> renamed, moved, deleted, missing;
  handler_->rename(item("Docs 2", rootId_, docsId), [&](int32_t rc) { renamed.set(rc); });
  EXPECT_EQ(renamed.wait(), 0);
  // A move is expressed through the record: the same id with the new parent.
  handler_->move(item("Docs 2", targetId, docsId), [&](int32_t rc) { moved.set(rc); });
  EXPECT_EQ(moved.wait(), 0);
  handler_->deleteById(docsId, [&](int32_t rc) { deleted.set(rc); });
  EXPECT_EQ(deleted.wait(), 0);
  handler_->deleteById(docsId, [&](int32_t rc) { missing.set(rc); });
  EXPECT_EQ(missing.wait(), 101);  // the double's code for a removed item

  server_.command(R"({"cmd":"fault","name":"zodOzuzu.fileHandler.createDir","code":7})");
  handler_->createDir(item("Other", rootId_), [&](int32_t rc, int64_t id, const FileRecord& info) {
    refused.set({rc, id, info.fileName});
  });
  // On a refusal the callback still runs, with the server's code, an id of -1 and an empty record
  // name.
  EXPECT_EQ(refused.wait(), std::make_tuple(7, int64_t{-1}, std::string()));

  // The zero is left out of the message and the other ids travel as text: {5, 0, 9} becomes
  // ["5","9"].
  const int64_t ids[] = {5, 0, 9};
  handler_->sendUploadsCompletedMessage(ids, 3);
  // The call is given no callback, so the double's log is where its effect can be seen.
  JsonPtr uploads = logEntry(FileHandlerClient::kUploadsCompletedRoute);
  ASSERT_TRUE(uploads);
  EXPECT_EQ(dump(json_object_get(uploads.get(), "body")), R"({"fileIds":["5","9"]})");
}

// The engine's own routes go through the plain request and get the double's objects.
TEST_F(DoubleSessionTest, TheEnginesRoutesTravelThroughTheRequestHelper) {
  startSession();
  ASSERT_TRUE(eventually([] { return sessionOnline.load(); }));
  const std::string root = std::to_string(rootId_);
  // Not const, because each body is moved into its request and can be sent once.
  struct {
    const char* route;
    JsonPtr body;
    const char* member;  // a member the answer must carry besides "resultCode"
  } cases[] = {
      {"zodOzuzu.fileExHandler.getRedisFileModifyTime",
       JsonPtr(json_pack("{s:[s]}", "fileIds", root.c_str())), "sequence"},
      {"zodOzuzu.fileHandler.getAllTouchedItemsByFolder",
       JsonPtr(json_pack("{s:s,s:s}", "sequence", "-1", "folderId", root.c_str())), nullptr},
      {"zodOzuzu.fileHandler.lockFile", JsonPtr(json_pack("{s:s}", "fileId", root.c_str())),
       nullptr},
      {"zodOzuzu.fileHandler.unLockFile", JsonPtr(json_pack("{s:s}", "fileId", root.c_str())),
       nullptr},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.route);
    Outcome<std::string> answer;
    handler_->request(c.route, std::move(c.body), [&](json_t* value) { answer.set(dump(value)); });
    auto text = answer.wait();
    ASSERT_TRUE(text);
    // Asking for the first entry is enough, since each route occurs once in the table.
    JsonPtr logged = logEntry(c.route);
    ASSERT_TRUE(logged);
    // What the completion saw is what the double answered.
    EXPECT_EQ(*text, dump(json_object_get(logged.get(), "result")));
    EXPECT_NE(text->find("\"resultCode\":"), std::string::npos);
    if (c.member) {
      EXPECT_NE(text->find(std::string("\"") + c.member + "\":"), std::string::npos);
    }
  }
}

TEST_F(DoubleSessionTest, AServerThatNeverAnswersGivesTheTimeoutCode) {
  startSession();
  ASSERT_TRUE(eventually([] { return sessionOnline.load(); }));
  // One fault covers both requests below. rename() reduces the outcome to a number, while
  // request() hands over a whole object, and both must report -2.
  server_.command(R"({"cmd":"fault","name":"zodOzuzu.fileHandler.rename","noAnswer":true})");
  Outcome<int32_t> renamed;
  Outcome<std::string> plain;
  handler_->rename(item("n", rootId_, rootId_), [&](int32_t rc) { renamed.set(rc); });
  handler_->request(FileHandlerClient::kRenameRoute,
                    JsonPtr(json_pack("{s:s,s:s}", "fid", "1", "newName", "x")),
                    [&](json_t* value) { plain.set(dump(value)); });
  EXPECT_EQ(renamed.wait(), -2);
  EXPECT_EQ(plain.wait(), R"({"resultCode":-2})");
  EXPECT_EQ(renamed.calls(), 1);
  // A request that times out does not take the session offline.
  EXPECT_TRUE(sessionOnline.load());
}

// Does not use the fixture, because each certificate needs a server of its own. The online flag is
// therefore reset by hand.
TEST(DoubleSessionCertificates, AServerThatCannotBeVerifiedIsNeverConnected) {
  for (const char* cert : {"wronghost", "untrusted"}) {
    SCOPED_TRACE(cert);
    sessionOnline = false;
    TestServer server(doubleOptions(cert));
    ASSERT_TRUE(server.ready());
    std::atomic<int> authenticated{0};
    std::string out;
    {
      // Declared before the session, so that the session is destroyed while the capture still
      // exists.
      LogCapture log;
      ServerSession session(server.address().c_str(), testing::sessionOptionsFor(server));
      session.userId = 1001;
      session.connect([&] { ++authenticated; });
      out = log.takeWhen("certificate verification failed");
      // The client has not given up after the failed verification; it is still trying.
      EXPECT_EQ(session.clientState(), pomelo::ClientState::kConnecting);
    }
    EXPECT_NE(out.find("certificate verification failed"), std::string::npos) << out;
    EXPECT_FALSE(sessionOnline.load());
    EXPECT_EQ(authenticated.load(), 0);
    EXPECT_EQ(server.count("connection"), 0u);
    // No request was logged either, so the connect route with the session id did not get through.
    EXPECT_EQ(server.count("log"), 0u);
  }
}

// gtest creates fixtures without arguments, so a derived class is the way to give the server other
// options: here a heartbeat of one second.
class DoubleGarbageTest : public DoubleSessionTest {
 protected:
  DoubleGarbageTest() : DoubleSessionTest(doubleOptions("good", 1)) {}
};

// Whatever the double garbles, the client reports a protocol error and drops that connection,
// the session comes back online on a new one, and the request that was waiting completes
// exactly once.
TEST_F(DoubleGarbageTest, ProtocolFaultsEndInAReconnection) {
  // With the default 400 ms the unanswered move could time out with -2 before the connection
  // breaks; 20 s leaves room for the -11 expected below.
  startSession(50ms, 20s);
  ASSERT_TRUE(eventually([] { return sessionOnline.load(); }));
  const char* const kinds[] = {"wrongLength", "unknownType", "oversized",
                               "invalidJson", "unknownId",   "truncated"};
  // Serves as the number of the move entry and, plus one, as the expected authentication count:
  // round 1 expects 2, and round 6 expects 7.
  int round = 1;
  for (const char* kind : kinds) {
    SCOPED_TRACE(kind);
    server_.command(R"({"cmd":"fault","name":"zodOzuzu.fileHandler.move","noAnswer":true})");
    Outcome<int32_t> moved;
    handler_->move(item("x", rootId_, rootId_), [&](int32_t rc) { moved.set(rc); });
    // Waits until the double has the move, so that it is truly in flight when the garbage arrives.
    ASSERT_TRUE(logEntry(FileHandlerClient::kMoveRoute, round));
    LogCapture log;
    server_.command(std::string(R"({"cmd":"garbage","kind":")") + kind + "\"}");
    EXPECT_EQ(moved.wait(), -11);
    // The counter is checked before the flag because the flag may still be true from the old
    // connection. A higher count proves that a new one was authenticated.
    ASSERT_TRUE(eventually([&] { return authenticated_.load() == round + 1; }));
    EXPECT_TRUE(eventually([] { return sessionOnline.load(); }));
    // Checked after the reconnection, so a second completion caused by it would be counted.
    EXPECT_EQ(moved.calls(), 1);
    const std::string out = log.take();
    EXPECT_NE(out.find("pomelo client: protocol error: "), std::string::npos) << out;
    EXPECT_NE(out.find("disconnected...\n"), std::string::npos) << out;
    ++round;
  }
}

}  // namespace
}  // namespace vorel
