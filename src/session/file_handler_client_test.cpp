/*
 * Drives the file-handler requests end to end: a client handle on a live ServerSession talks to a
 * scripted test server, which reports each request it receives and answers a route as it was told.
 * Tests script an answer, start the request, wait on an Outcome that the completion fills on
 * another thread, then compare the result or the received body. The readers of the remote-change
 * answers are also tested directly on parsed text. A last test uses a session that never connects,
 * where completions run on the calling thread.
 */
#include "session/file_handler_client.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "db/json_forms.h"
#include "session/session_test_support.h"
#include "util/app_config.h"

namespace vorel {
namespace {

using namespace std::chrono_literals;
using testing::dump;

using testing::LogCapture;
using testing::Outcome;
using testing::recordOf;
using testing::stringOf;
using testing::TestServer;

// What a plain request's completion saw: the answer as compact JSON, or "(none)".
RequestCompletion recordAnswer(Outcome<std::string>* outcome) {
  // The completion holds a raw pointer, so the Outcome must live until the answer has come; the
  // callers ensure this by waiting on it. The answer becomes text inside the callback, so no
  // reference to the JSON is kept.
  return [outcome](json_t* answer) { outcome->set(dump(answer)); };
}

// Connects one session to a fresh server for each test. Members are destroyed in reverse order:
// the handle first, then the session it points to, then the server the session talks to. Keep the
// declarations in that order.
class FileHandlerClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.ready());
    appConfig().sessionId = "sid";
    appConfig().fileServerHost = "files.test";
    session_ = std::make_unique<ServerSession>(server_.address().c_str(),
                                               testing::sessionOptionsFor(server_, 400ms));
    session_->userId = 7;
    // connect() does not wait for the link. The session's own first request reaching the server
    // shows that the link is up; without this wait, a test's first request could complete at once
    // with -1, as it does on a session that never connected.
    session_->connect([] {});
    ASSERT_TRUE(server_.waitFor(
        [](const json_t* e) { return std::string(stringOf(e, "ev")) == "request"; }));
    client_ = std::make_unique<FileHandlerClient>(session_.get());
  }

  // Scripts the answer for a route. The second argument is pasted in unquoted, so it must be valid
  // JSON text itself: "null" makes the request time out, and a string starting with "raw:" sends
  // text that is not JSON.
  void answer(const std::string& route, const std::string& with) {
    server_.command(R"({"cmd":"answer","route":")" + route + R"(","with":)" + with + "}");
  }

  // The body of the last request the server received on `route`.
  std::string bodyReceived(const std::string& route) {
    JsonPtr request = server_.waitFor([&](const json_t* e) {
      return std::string(stringOf(e, "ev")) == "request" && route == stringOf(e, "route");
    });
    // The body is borrowed from the event, so it is turned into text while the event is still
    // held. The fallback text makes a missing request show up as a readable mismatch.
    return request ? dump(json_object_get(request.get(), "body")) : "(no request)";
  }

  TestServer server_{TestServer::Options{}};
  std::unique_ptr<ServerSession> session_;
  std::unique_ptr<FileHandlerClient> client_;
};

// Compares bodies as text, so the order of members counts as well as their values. No answer is
// scripted: the server's default one carries resultCode 0.
TEST_F(FileHandlerClientTest, SendsTheBodyOfEveryRoute) {
  Outcome<int32_t> deleted, renamed, moved;
  Outcome<int64_t> created;
  client_->deleteById(-1, [&](int32_t rc) { deleted.set(rc); });
  // recordOf takes the name, the parent id and then the file id. The id here does not fit in 32
  // bits, which shows that it reaches the server whole, as decimal text.
  client_->rename(recordOf("新 name.txt", 3, 9000000000123), [&](int32_t rc) { renamed.set(rc); });
  client_->move(recordOf("x", 77, 55), [&](int32_t rc) { moved.set(rc); });
  client_->createDir(recordOf("Docs", 12),
                     [&](int32_t, int64_t dirId, const FileRecord&) { created.set(dirId); });
  // The zero stands for an upload without a server id to report and is dropped from the body: {5,
  // 0, 9} arrives as ["5","9"].
  const int64_t ids[] = {5, 0, 9};
  client_->sendUploadsCompletedMessage(ids, 3);
  EXPECT_EQ(deleted.wait(), 0);
  EXPECT_EQ(renamed.wait(), 0);
  EXPECT_EQ(moved.wait(), 0);
  // Checks only that the completion ran; the value of the folder id is covered by
  // CreateDirReadsTheNewFolder.
  EXPECT_TRUE(created.wait());

  EXPECT_EQ(bodyReceived("zodOzuzu.fileHandler.deleteByIds"), R"({"fidArr":["-1"]})");
  EXPECT_EQ(bodyReceived("zodOzuzu.fileHandler.rename"),
            R"({"fid":"9000000000123","newName":"新 name.txt"})");
  EXPECT_EQ(bodyReceived("zodOzuzu.fileHandler.move"), R"({"fid":"55","destDirId":"77"})");
  EXPECT_EQ(bodyReceived("zodOzuzu.fileHandler.createDir"),
            R"({"dirName":"Docs","destDir":"12","dontNotify":true})");
  EXPECT_EQ(bodyReceived("zodOzuzu.fileHandler.sendUploadsCompletedMessage"),
            R"({"fileIds":["5","9"]})");
}

TEST_F(FileHandlerClientTest, SendsTheBodiesOfTheLockAndRemoteChangeRoutes) {
  Outcome<int32_t> locked, unlocked;
  Outcome<bool> modifyTime, touched;
  client_->lockFile(9000000000123, [&](const ResultAnswer& a) { locked.set(a.resultCode); });
  client_->unLockFile(-1, [&](const ResultAnswer& a) { unlocked.set(a.resultCode); });
  client_->getRedisFileModifyTime(19,
                                  [&](const ModifyTimeAnswer& a) { modifyTime.set(a.answered); });
  // Excluded ids are sent as they are, so -1 stays in the list as "-1"; only the uploads report
  // filters its ids.
  client_->getAllTouchedItemsByFolder("1700000000000", 19, {4, -1}, "/0/",
                                      [&](TouchedItemsAnswer a) { touched.set(a.answered); });
  EXPECT_EQ(locked.wait(), 0);
  EXPECT_EQ(unlocked.wait(), 0);
  // Compared with true instead of tested with EXPECT_TRUE, which would pass for any value that
  // arrived, even an answered flag of false.
  EXPECT_EQ(modifyTime.wait(), true);
  EXPECT_EQ(touched.wait(), true);
  EXPECT_EQ(bodyReceived("zodOzuzu.fileHandler.lockFile"), R"({"fileId":"9000000000123"})");
  EXPECT_EQ(bodyReceived("zodOzuzu.fileHandler.unLockFile"), R"({"fileId":"-1"})");
  EXPECT_EQ(bodyReceived("zodOzuzu.fileExHandler.getRedisFileModifyTime"), R"({"fileIds":["19"]})");
  // The members in this order: the server reads them so.
  EXPECT_EQ(bodyReceived("zodOzuzu.fileHandler.getAllTouchedItemsByFolder"),
            R"({"sequence":"1700000000000","folderId":"19","exIds":["4","-1"],"lastPath":"/0/"})");
}

// A code of -1 alone is ambiguous: it comes both from an answer without a readable "resultCode"
// and from no usable answer. The answered flag separates them. A time-out counts as answered,
// because the session hands over an object with its own code, -2.
TEST_F(FileHandlerClientTest, LockAnswersTellNoAnswerFromARefusal) {
  const struct {
    const char* name;
    const char* answer;
    bool answered;
    int32_t resultCode;
  } cases[] = {
      {"locked", R"({"resultCode":0})", true, 0},     {"refused", R"({"resultCode":3})", true, 3},
      {"no_result_code", R"({"other":1})", true, -1}, {"timed_out", "null", true, -2},
      {"not_json", R"("raw:<html>")", false, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    answer("zodOzuzu.fileHandler.lockFile", c.answer);
    Outcome<std::pair<bool, int32_t>> outcome;
    client_->lockFile(5, [&](const ResultAnswer& a) { outcome.set({a.answered, a.resultCode}); });
    auto result = outcome.wait();
    ASSERT_TRUE(result);
    EXPECT_EQ(result->first, c.answered);
    EXPECT_EQ(result->second, c.resultCode);
    // The completion contract is exactly one call, so a second call would be an error even with
    // the same values.
    EXPECT_EQ(outcome.calls(), 1);
  }
}

// The readers of the remote-change answers, on answers as they come from the wire.
TEST(FileRequestAnswers, ModifyTimeAndTouchedItemsAreReadMemberByMember) {
  auto parse = [](const char* text) { return JsonPtr(json_loads(text, JSON_DECODE_ANY, nullptr)); };
  const ModifyTimeAnswer none = read_answer::modifyTime(nullptr);
  EXPECT_FALSE(none.answered);
  EXPECT_EQ(none.resultCode, -1);

  // hasMTimes and mTimeCount describe the array itself, firstMTime only a string at index 0. So
  // [17] gives a count of 1 and no first time, while "17" in place of an array gives no times at
  // all.
  const struct {
    const char* name;
    const char* answer;
    int32_t resultCode;
    bool hasMTimes;
    size_t count;
    const char* first;  // null: no string at 0
  } times[] = {
      {"full", R"({"resultCode":0,"sequence":"5","mtimes":["1700000000","3"]})", 0, true, 2,
       "1700000000"},
      {"empty_array", R"({"resultCode":0,"mtimes":[]})", 0, true, 0, nullptr},
      {"number_at_0", R"({"resultCode":0,"mtimes":[17]})", 0, true, 1, nullptr},
      {"not_an_array", R"({"resultCode":1,"mtimes":"17"})", 1, false, 0, nullptr},
      {"library_code", R"({"resultCode":-2})", -2, false, 0, nullptr},
  };
  for (const auto& c : times) {
    SCOPED_TRACE(c.name);
    JsonPtr value = parse(c.answer);
    const ModifyTimeAnswer a = read_answer::modifyTime(value.get());
    EXPECT_TRUE(a.answered);
    EXPECT_EQ(a.resultCode, c.resultCode);
    EXPECT_EQ(a.hasMTimes, c.hasMTimes);
    EXPECT_EQ(a.mTimeCount, c.count);
    // Presence is compared first, and the value is read only when both sides have one, so a
    // mismatch is reported without dereferencing an empty optional.
    EXPECT_EQ(a.firstMTime.has_value(), c.first != nullptr);
    if (c.first && a.firstMTime) {
      EXPECT_EQ(*a.firstMTime, c.first);
    }
  }

  // In "wrong_types" each member except resultCode has the wrong JSON type: the number 88 is not
  // taken as a sequence, nor the text "60" as an interval. Each such field keeps its default, and
  // the answer still counts as answered with code 0.
  const struct {
    const char* name;
    const char* answer;
    const char* sequence;
    int32_t resultCode;
    int32_t rootActions;
    int32_t interval;  // -1: absent
    int items;         // -1: no array
  } pages[] = {
      {"full",
       R"({"resultCode":0,"sequence":"88","rootActions":63,"interval":60,"fileArr":[{"fileId":"1"},{}]})",
       "88", 0, 63, 60, 2},
      {"minimal", R"({"resultCode":0})", "", 0, -1, -1, -1},
      {"wrong_types",
       R"({"resultCode":0,"sequence":88,"rootActions":"63","interval":"60","fileArr":{}})", "", 0,
       -1, -1, -1},
      {"removed_folder", R"({"resultCode":404})", "", 404, -1, -1, -1},
  };
  for (const auto& c : pages) {
    SCOPED_TRACE(c.name);
    // Declared outside the inner block so that it outlives the parsed value. Reading the items
    // afterwards works only because the struct holds references of its own.
    TouchedItemsAnswer a;
    {
      JsonPtr value = parse(c.answer);
      a = read_answer::touchedItems(value.get());
    }
    // The answer keeps its own references: the parsed value above is gone.
    EXPECT_TRUE(a.answered);
    ASSERT_TRUE(a.answer);
    EXPECT_EQ(a.resultCode, c.resultCode);
    EXPECT_EQ(a.sequence, c.sequence);
    EXPECT_EQ(a.rootActions, c.rootActions);
    // Folds an absent interval into -1 to match the table, where -1 means that none is expected.
    EXPECT_EQ(a.interval.value_or(-1), c.interval);
    EXPECT_EQ(a.items ? static_cast<int>(json_array_size(a.items.get())) : -1, c.items);
  }
  EXPECT_FALSE(read_answer::touchedItems(nullptr).answered);
}

// The folder id is given only with resultCode 0: the refused case carries "did":"12345" and still
// yields -1. A code of 0 does not promise an id either, since "12a" is not a whole decimal number
// and gives -1 too. Callers have to look at both values.
TEST_F(FileHandlerClientTest, CreateDirReadsTheNewFolder) {
  const struct {
    const char* name;
    const char* answer;
    int32_t resultCode;
    int64_t dirId;
    const char* infoName;
  } cases[] = {
      {"created",
       R"({"resultCode":0,"did":"12345","fileInfo":{"fileId":"12345","fileName":"Docs","type":2}})",
       0, 12345, "Docs"},
      {"refused", R"({"resultCode":7,"did":"12345"})", 7, -1, ""},
      {"no_result_code", R"({"did":"12345"})", -1, -1, ""},
      {"did_not_a_number", R"({"resultCode":0,"did":"12a"})", 0, -1, ""},
      {"no_answer", "null", -2, -1, ""},
      {"not_json", R"("raw:<html>")", -1, -1, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    answer("zodOzuzu.fileHandler.createDir", c.answer);
    Outcome<std::tuple<int32_t, int64_t, std::string>> outcome;
    client_->createDir(recordOf("Docs", 12),
                       [&](int32_t rc, int64_t dirId, const FileRecord& info) {
                         outcome.set({rc, dirId, info.fileName});
                       });
    auto result = outcome.wait();
    ASSERT_TRUE(result);
    EXPECT_EQ(std::get<0>(*result), c.resultCode);
    EXPECT_EQ(std::get<1>(*result), c.dirId);
    EXPECT_EQ(std::get<2>(*result), c.infoName);
    EXPECT_EQ(outcome.calls(), 1);
  }
}

// The server's own codes, such as 13, arrive unchanged. The negative ones are made on this side:
// -1 when "resultCode" is not an integer, as with the text "0", and -2 when the request timed out.
TEST_F(FileHandlerClientTest, PassesResultCodesThroughAndReportsLibraryCodes) {
  const struct {
    const char* name;
    const char* answer;
    int32_t expected;
  } cases[] = {
      {"accepted", R"({"resultCode":0})", 0},
      {"refused", R"({"resultCode":13})", 13},
      {"unreadable", R"({"resultCode":"0"})", -1},
      {"timed_out", "null", -2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All three routes get the same answer before any request starts, so the three operations can
    // run side by side and be checked against one expected code.
    for (const char* route : {"zodOzuzu.fileHandler.rename", "zodOzuzu.fileHandler.move",
                              "zodOzuzu.fileHandler.deleteByIds"}) {
      answer(route, c.answer);
    }
    Outcome<int32_t> renamed, moved, deleted;
    client_->rename(recordOf("n", 1, 2), [&](int32_t rc) { renamed.set(rc); });
    client_->move(recordOf("n", 1, 2), [&](int32_t rc) { moved.set(rc); });
    client_->deleteById(2, [&](int32_t rc) { deleted.set(rc); });
    EXPECT_EQ(renamed.wait(), c.expected);
    EXPECT_EQ(moved.wait(), c.expected);
    EXPECT_EQ(deleted.wait(), c.expected);
  }
}

// The engine's own routes travel through request(): the three kinds of answers.
TEST_F(FileHandlerClientTest, RequestGivesTheAnswerAnErrorObjectOrNone) {
  const char* const routes[] = {"zodOzuzu.fileHandler.lockFile", "zodOzuzu.fileHandler.unLockFile",
                                "zodOzuzu.fileExHandler.getRedisFileModifyTime",
                                "zodOzuzu.fileHandler.getAllTouchedItemsByFolder"};
  for (const char* route : routes) {
    SCOPED_TRACE(route);
    answer(route, R"({"resultCode":0,"sequence":"41","interval":5})");
    Outcome<std::string> outcome;
    // request() does not interpret the answer: the completion sees the whole object, including
    // members that no typed reader of this route uses.
    client_->request(route, JsonPtr(json_pack("{s:s}", "fid", "8")), recordAnswer(&outcome));
    EXPECT_EQ(outcome.wait(), R"({"resultCode":0,"sequence":"41","interval":5})");
    EXPECT_EQ(bodyReceived(route), R"({"fid":"8"})");
  }

  answer("zodOzuzu.fileHandler.lockFile", "null");
  Outcome<std::string> timedOut;
  client_->request("zodOzuzu.fileHandler.lockFile", JsonPtr(json_object()),
                   recordAnswer(&timedOut));
  // A time-out is delivered as an object holding the library's code, not as null. This is why the
  // typed readers treat it as answered.
  EXPECT_EQ(timedOut.wait(), R"({"resultCode":-2})");

  answer("zodOzuzu.fileHandler.lockFile", R"("raw:not json")");
  Outcome<std::string> notJson;
  client_->request("zodOzuzu.fileHandler.lockFile", JsonPtr(json_object()), recordAnswer(&notJson));
  // Text that is not JSON leaves nothing to hand over, so the completion gets a null pointer, yet
  // it is still called once.
  EXPECT_EQ(notJson.wait(), "(none)");
  EXPECT_EQ(notJson.calls(), 1);
}

// A request waiting for its answer ends once, with the reset code, whether its link drops,
// its session is destroyed, or its session is destroyed while it waits for a new link.
TEST_F(FileHandlerClientTest, AWaitingRequestEndsOnceWhenItsLinkOrSessionGoes) {
  const struct {
    const char* name;
    bool destroySession;
    bool whileReconnecting;
  } cases[] = {
      {"link_drops", false, false},
      {"session_destroyed", true, false},
      {"session_destroyed_while_reconnecting", true, true},
  };
  // With no answer from the server, the rename stays pending until the link or the session ends
  // it.
  answer("zodOzuzu.fileHandler.rename", "null");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case uses its own session, so destroying it leaves the fixture's alone. The limit is
    // 20s instead of 400ms, so that the reset code -11 ends the request before a time-out could
    // give -2.
    auto own = std::make_unique<ServerSession>(server_.address().c_str(),
                                               testing::sessionOptionsFor(server_, 20s));
    own->connect([] {});
    ASSERT_TRUE(
        testing::eventually([&] { return own->clientState() == pomelo::ClientState::kConnected; }));
    if (c.whileReconnecting) {
      // The refusal must be in force before the link drops; otherwise the session could reconnect
      // at once and never be seen waiting in kConnecting.
      server_.command(R"({"cmd":"refuse","count":100000})");
      server_.command(R"({"cmd":"drop"})");
      ASSERT_TRUE(testing::eventually(
          [&] { return own->clientState() == pomelo::ClientState::kConnecting; }));
    }
    // Earlier cases have left rename requests in the server's record, so the wait below asks for
    // one more than the count so far. With one recorded, it waits for the second.
    const size_t sent = server_.count("request", "zodOzuzu.fileHandler.rename");
    Outcome<int32_t> renamed;
    // The temporary handle is gone after this statement while the request still waits. That is
    // allowed because a handle holds only the session pointer; the session is what must stay
    // alive.
    FileHandlerClient(own.get()).rename(recordOf("n", 1, 2), [&](int32_t rc) { renamed.set(rc); });
    // While reconnecting there is no link to carry the request, so waiting for its arrival would
    // fail. In the other cases the wait makes sure the request was really sent before its link is
    // cut.
    if (!c.whileReconnecting) {
      ASSERT_TRUE(server_.waitFor(
          [](const json_t* e) {
            return std::string(stringOf(e, "ev")) == "request" &&
                   std::string(stringOf(e, "route")) == "zodOzuzu.fileHandler.rename";
          },
          testing::kPatience, static_cast<int>(sent) + 1));
    }
    if (c.destroySession) {
      own.reset();
      EXPECT_EQ(renamed.calls(), 1);  // before the destructor returned
    } else {
      server_.command(R"({"cmd":"drop"})");
    }
    EXPECT_EQ(renamed.wait(), -11);
    EXPECT_EQ(renamed.calls(), 1);
    // Lifts the refusal so that a case following this one could connect again.
    server_.command(R"({"cmd":"refuse","count":0})");
  }
}

// The request line for every request, and each operation's line only when it was accepted.
TEST_F(FileHandlerClientTest, LogsTheRequestAndEachAcceptedOperation) {
  const std::pair<const char*, const char*> lines[] = {
      {"zodOzuzu.fileHandler.deleteByIds", "remove, resultCode:0...\n"},
      {"zodOzuzu.fileHandler.rename", "the item has been renamed on the server...\n"},
      {"zodOzuzu.fileHandler.move", "the path has been moved on the server...\n"},
      {"zodOzuzu.fileHandler.createDir", "the new folder has been synchronized to the server...\n"},
  };
  // Runs the same four operations accepted (0) and refused (5). The "did" member is sent on all
  // routes, but only createDir reads it.
  for (const int resultCode : {0, 5}) {
    SCOPED_TRACE(resultCode);
    for (const auto& [route, line] : lines) {
      answer(route, R"({"resultCode":)" + std::to_string(resultCode) + R"(,"did":"3"})");
    }
    Outcome<int32_t> deleted, renamed, moved, created;
    LogCapture log;
    client_->deleteById(2, [&](int32_t rc) { deleted.set(rc); });
    client_->rename(recordOf("n", 1, 2), [&](int32_t rc) { renamed.set(rc); });
    client_->move(recordOf("n", 1, 2), [&](int32_t rc) { moved.set(rc); });
    client_->createDir(recordOf("d", 1),
                       [&](int32_t rc, int64_t, const FileRecord&) { created.set(rc); });
    for (auto* outcome : {&deleted, &renamed, &moved, &created}) {
      EXPECT_EQ(outcome->wait(), resultCode);
    }
    const std::string out = log.take();
    // The log prints the body with spaces after colons and commas, unlike the compact text that
    // bodyReceived returns. The record with parent 1 and file id 2 gives fid "2" and destDirId
    // "1".
    EXPECT_NE(out.find("request_fileHandler zodOzuzu.fileHandler.move with "
                       "{\"fid\": \"2\", \"destDirId\": \"1\"}\n"),
              std::string::npos)
        << out;
    for (const auto& [route, line] : lines) {
      // One comparison covers both directions: the line must be there for code 0 and must be
      // missing for code 5.
      EXPECT_EQ(out.find(line) != std::string::npos, resultCode == 0) << route << "\n" << out;
    }
  }
}

// A session that never connected cannot send, so completions run on this thread before each call
// returns. The results can therefore sit in plain locals, without an Outcome or a wait.
TEST(FileHandlerClient, RequestsBeforeAnyConnectionCompleteAtOnce) {
  ServerSession session("127.0.0.1");
  FileHandlerClient client(&session);
  std::optional<std::tuple<int32_t, int64_t, int64_t>> created;
  client.createDir(recordOf("Docs", 1), [&](int32_t rc, int64_t dirId, const FileRecord& info) {
    created = std::make_tuple(rc, dirId, info.fileId);
  });
  ASSERT_TRUE(created);  // on this thread, before createDir returned
  // The last -1 is the file id of a default record, given because no answer described a folder.
  EXPECT_EQ(*created, std::make_tuple(-1, int64_t{-1}, int64_t{-1}));

  std::vector<int32_t> codes;
  client.rename(recordOf("n", 1, 2), [&](int32_t rc) { codes.push_back(rc); });
  client.move(recordOf("n", 1, 2), [&](int32_t rc) { codes.push_back(rc); });
  client.deleteById(2, [&](int32_t rc) { codes.push_back(rc); });
  EXPECT_EQ(codes, (std::vector<int32_t>{-1, -1, -1}));

  // A handle without a session is valid too: its request completes at once with a null answer.
  FileHandlerClient detached(nullptr);
  bool none = false;
  detached.request("zodOzuzu.fileHandler.lockFile", JsonPtr(json_object()),
                   [&](json_t* answer) { none = answer == nullptr; });
  EXPECT_TRUE(none);
}

}  // namespace
}  // namespace vorel
