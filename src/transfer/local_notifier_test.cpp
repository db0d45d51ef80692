/*
 * Runs HttpRequest and LocalNotifier against NotifyServer, an HTTP server inside the test process,
 * and compares the request targets it recorded with what was sent. The server records a target
 * before it answers, so after a successful blocking request the target can be read at once. Posts
 * through LocalNotifier return before anything is sent, so that test has to wait for the arrivals
 * first.
 */
#include "transfer/local_notifier.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <chrono>

#include "transfer/http_request.h"
#include "transfer/http_request_testing.h"
#include "util/shell.h"

namespace vorel {
namespace {

using testing::NotifyServer;

TEST(HttpRequest, StatusQueryCarriesEscapedTextAndTheSyncingWord) {
  NotifyServer server;
  const std::string base = localNotifierBaseUrl(server.port());
  // The second text holds the characters that would break a query if sent raw: a space, "&", "="
  // and "%".
  struct Case {
    std::string text;
    bool syncing;
    int failed;
  } cases[] = {
      {"已同步", false, 0},
      {"a b&c=d%e", true, 7},
  };
  for (const Case& c : cases) {
    std::string response;
    HttpRequest request;
    EXPECT_EQ(request.internalNotify(base, 42, c.text, c.syncing, c.failed, response), 0);
    EXPECT_EQ(response, "ok");
  }
  auto targets = server.targets();
  ASSERT_EQ(targets.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    const std::string& t = targets[i];
    // rfind with position 0 can match only at the start, so this is a starts-with check.
    EXPECT_EQ(t.rfind("/setSyncStatus?task=42&text=", 0), 0u) << t;
    // libcurl escapes everything but unreserved characters, so the raw field has no "&", " ".
    EXPECT_EQ(NotifyServer::field(t, "text").find_first_of(" &="), std::string::npos);
    EXPECT_EQ(NotifyServer::decode(NotifyServer::field(t, "text")), cases[i].text);
    EXPECT_EQ(NotifyServer::field(t, "syncing"), cases[i].syncing ? "true" : "false");
    EXPECT_EQ(NotifyServer::field(t, "failed"), std::to_string(cases[i].failed));
  }
}

// One HttpRequest serves two calls in a row. Each gets its own response string because bodies are
// appended, and the negative task id shows that the number is sent with its sign.
TEST(HttpRequest, AlertAndErrorQueries) {
  NotifyServer server;
  const std::string base = localNotifierBaseUrl(server.port());
  std::string r1, r2;
  HttpRequest request;
  EXPECT_EQ(request.internalNotify1(base, "881--Docs 文件", "syncUpReady", -1, r1), 0);
  EXPECT_EQ(request.throwError(base, "CANT_CREATE_FOLDER", r2), 0);
  auto t = server.targets();
  ASSERT_EQ(t.size(), 2u);
  EXPECT_EQ(NotifyServer::decode(NotifyServer::field(t[0], "text")), "881--Docs 文件");
  EXPECT_EQ(NotifyServer::field(t[0], "action"), "syncUpReady");
  EXPECT_EQ(NotifyServer::field(t[0], "taskId"), "-1");
  EXPECT_EQ(t[1], "/handleError?err=CANT_CREATE_FOLDER");
}

TEST(HttpRequest, ALongAlertKeepsItsActionAndTaskId) {
  NotifyServer server;
  const std::string base = localNotifierBaseUrl(server.port());
  std::string text;
  // Each character is 3 bytes in UTF-8 and each byte becomes "%XX", so 9 bytes per character and
  // 300 characters make the 2700.
  for (int i = 0; i < 300; ++i) text += "深";  // 2700 bytes once escaped
  std::string response;
  HttpRequest request;
  EXPECT_EQ(request.internalNotify1(base, text, "exit", 3, response), 0);
  auto t = server.targets();
  ASSERT_EQ(t.size(), 1u);
  EXPECT_EQ(NotifyServer::decode(NotifyServer::field(t[0], "text")), text);
  // Both fields follow the text in the query, so they would be the first to go if the query were
  // cut.
  EXPECT_EQ(NotifyServer::field(t[0], "action"), "exit");
  EXPECT_EQ(NotifyServer::field(t[0], "taskId"), "3");
}

TEST(HttpRequest, Status400StillCountsAsSent) {
  NotifyServer server;
  server.setStatus(400);
  std::string response;
  HttpRequest request;
  ::testing::internal::CaptureStdout();
  // The status shows up only in the log, which is why stdout is captured around the call while the
  // return code is still expected to be 0.
  int rc = request.internalNotify(localNotifierBaseUrl(server.port()), 1, "x", true, 0, response);
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(rc, 0);
  EXPECT_NE(out.find("Response <400> thrown."), std::string::npos) << out;
}

TEST(HttpRequest, NoServerGivesTheLibcurlCode) {
  // Nothing listens on this port, so loopback refuses the connection at once and the test does not
  // sit out the connect time-out.
  const std::string base = localNotifierBaseUrl(NotifyServer::deadPort());
  std::string response;
  HttpRequest request;
  EXPECT_EQ(request.internalNotify(base, 1, "x", true, 0, response), CURLE_COULDNT_CONNECT);
  EXPECT_EQ(request.internalNotify1(base, "x", "", 1, response), CURLE_COULDNT_CONNECT);
  EXPECT_EQ(request.throwError(base, "CANT_DELETE", response), CURLE_COULDNT_CONNECT);
}

TEST(HttpRequest, SlowServerTimesOutAfterTenSeconds) {
  NotifyServer server;
  // Longer than the 10 second transfer limit, so the client gives up first. The connection itself
  // succeeds, which makes this a test of the total limit and not of the connect limit.
  server.setDelay(std::chrono::seconds(13));
  std::string response;
  HttpRequest request;
  auto start = std::chrono::steady_clock::now();
  int rc = request.internalNotify(localNotifierBaseUrl(server.port()), 1, "x", true, 0, response);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(rc, CURLE_OPERATION_TIMEDOUT);
  EXPECT_GE(took, std::chrono::seconds(9));
  // Staying under 12 seconds proves that the client did not wait for the answer due at 13. The
  // server's destructor cuts the remaining delay short, so the test ends soon after.
  EXPECT_LT(took, std::chrono::seconds(12));
}

// The notifier is process-wide; one test drives it through its whole life here.
TEST(LocalNotifier, AlertsAndErrorsArriveInPostingOrderWithoutBlockingThePoster) {
  NotifyServer server;
  // Requests go out one after another, so 22 answers held back 20 ms each take at least 440 ms in
  // all. Posting within the 200 ms checked below therefore cannot have waited for them.
  server.setDelay(std::chrono::milliseconds(20));
  LocalNotifier& n = LocalNotifier::create(server.port());
  // The other port is ignored: the second call must return the same object, and the URL checked
  // next must still carry the first port.
  EXPECT_EQ(&LocalNotifier::create(server.port() + 1), &n);
  EXPECT_STREQ(n.url(), localNotifierBaseUrl(server.port()).c_str());

  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 20; ++i) postAlert("alert " + std::to_string(i), i % 2 ? "stop" : "", i);
  postError("CANT_RENAME");
  reportError(CANT_UPLOAD);  // the error sender installed by create
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(200));

  // 20 alerts and 2 errors.
  ASSERT_TRUE(server.waitFor(22));
  auto t = server.targets();
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(NotifyServer::decode(NotifyServer::field(t[i], "text")),
              "alert " + std::to_string(i));
    EXPECT_EQ(NotifyServer::field(t[i], "action"), i % 2 ? "stop" : "");
    EXPECT_EQ(NotifyServer::field(t[i], "taskId"), std::to_string(i));
  }
  // Alerts and errors share one queue, so the errors must come after all 20 alerts.
  EXPECT_EQ(t[20], "/handleError?err=CANT_RENAME");
  EXPECT_EQ(t[21], "/handleError?err=CANT_UPLOAD");
}

}  // namespace
}  // namespace vorel
