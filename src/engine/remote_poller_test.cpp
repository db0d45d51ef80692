/*
 * Tests the remote poll at two levels. PollerTest drives a RemotePoller whose hooks only record
 * into plain members: requests wait in sent, pool jobs in pool, and time is the clock member, so
 * each test decides when an answer or a worker runs and everything stays on one thread. The
 * applier and the folder database behind it are real, so the rows written can be checked.
 * EngineRemoteTest runs a whole StorageHandler instead, with replies scripted before the start and
 * delivered from another thread, and waits for a finished round before it looks at the rows and
 * the account database.
 */
#include "engine/remote_poller.h"

#include <gtest/gtest.h>
#include <jansson.h>

#include <filesystem>
#include <optional>

#include "db/db_test_support.h"
#include "db/json_forms.h"
#include "db/local_db.h"
#include "engine/engine_testing.h"
#include "engine/remote_applier.h"
#include "engine/storage_handler.h"
#include "session/fake_file_requests.h"
#include "util/app_config.h"
#include "util/paths.h"
#include "util/test_support.h"

namespace vorel {
namespace {

namespace fs = std::filesystem;

constexpr int32_t kSyncId = 5;
constexpr int64_t kRootId = 9;
// The root starts with this value, so a page whose rootActions is neither -1 nor this sum counts
// as a change of the root's actions.
constexpr int32_t kAll = ACT_VIEW | ACT_CREATE_FOLDER | ACT_UPLOAD | ACT_DELETE | ACT_RENAME |
                         ACT_DOWNLOAD | ACT_NEW_VERSION;

class View : public FolderEngineView {
 public:
  int64_t rootFileId() const override { return kRootId; }
  std::string uniqueId() const override { return "42_5_99"; }
  void countFailedFile() override {}
};

// One request the poller sent, with the way to answer it.
struct Sent {
  std::string route;
  std::string sequence;
  int64_t folderId = 0;
  std::vector<int64_t> exIds;
  std::string lastPath;
  // Calling this is the arrival of the server's answer; until then the poll stays open.
  PollAnswer answer;
};

// The path runs from the item up to the root: id 1999 gives the name f1999.txt and the path
// "1999/9/0", which is also what a following page must be asked with when this item ends a full
// page.
std::string fileElement(int64_t id) {
  return R"({"fileId": ")" + std::to_string(id) + R"(", "fileName": "f)" + std::to_string(id) +
         R"(.txt", "parentId": "9", "path": ")" + std::to_string(id) +
         R"(/9/0", "type": 1, "currentVersion": 1, "actions": 2336})";
}

// Builds a page of count files with ids from 1000 + first on: touched(0, 1000, ...) holds 1000 to
// 1999 and touched(1000, 1, ...) holds just 2000. rootActions -1 keeps the poller's root branch
// out of play. extra is spliced in as raw JSON members, so it must begin with a comma.
std::string touched(int first, int count, const std::string& sequence,
                    const std::string& extra = "") {
  std::string items;
  for (int i = 0; i < count; ++i) items += (i ? ", " : "") + fileElement(1000 + first + i);
  return R"({"resultCode": 0, "sequence": ")" + sequence + R"(", "rootActions": -1)" + extra +
         R"(, "fileArr": [)" + items + "]}";
}

class PollerTest : public ::testing::Test {
 protected:
  // The folders and the configuration come before the database that is opened in them. The root's
  // row is written too, so every test begins with a row count of 1.
  PollerTest() {
    fs::create_directories(root);
    fs::create_directories(data + toBackslashes("/trash/5"));
    appConfig().dataFolder = data;
    appConfig().markerFileName = "folder.vsync";
    db = std::make_unique<FolderDB>(data, kSyncId, &view, nullptr);
    db->openDB();
    db->prepareSchema();
    rootRecord = testing::rootRow(kRootId, "Docs", kAll);
    // A copy is inserted because the call takes a pointer to the record; rootRecord itself is the
    // one the poller reads and updates.
    FileRecord row = rootRecord;
    db->insertFileAndReload(kSyncId, root, &row);
    RemoteApplierConfig config;
    config.syncId = kSyncId;
    config.rootId = kRootId;
    config.localPath = root;
    config.trashPath = data + toBackslashes("/trash/5");
    // Applier and poller get the same shared state, as their sequence, folder list and reparse
    // flag must be one set.
    applier = std::make_unique<RemoteApplier>(config, db.get(), &shared, RemoteApplierHooks{});
    makePoller(-1, {});
  }
  // Replaces the poller only. The shared state, the database and the stored times stay, so a
  // second poller in a test begins where the first left them, but with no fetch time of its own.
  void makePoller(int64_t firstSeq, std::vector<int64_t> excludeIds) {
    RemotePollerHooks hooks;
    // The countdown stays at 0 once it gets there, so the engine remains stopped until a test sets
    // it back. With 11, eleven checks still pass and the twelfth reports the stop.
    hooks.stopped = [this] {
      if (stopChecksLeft == 0) return true;
      if (stopChecksLeft > 0) --stopChecksLeft;
      return stopped;
    };
    // The typed callback is wrapped into one that takes JSON, so that both kinds of request fit
    // into Sent and are answered by the same answer() helper. This route has no sequence and no
    // path; they stay empty.
    hooks.requestModifyTime = [this](int64_t rootId,
                                     std::function<void(const ModifyTimeAnswer&)> done) {
      // Answered through the same reader as the session's.
      PollAnswer answer = [done = std::move(done)](const json_t* value) {
        done(read_answer::modifyTime(value));
      };
      sent.push_back({"getRedisFileModifyTime", "", rootId, {}, "", std::move(answer)});
    };
    hooks.requestTouchedItems = [this](const std::string& sequence, int64_t folderId,
                                       const std::vector<int64_t>& exIds,
                                       const std::string& lastPath, PollAnswer answer) {
      sent.push_back(
          {"getAllTouchedItemsByFolder", sequence, folderId, exIds, lastPath, std::move(answer)});
    };
    // The job is only queued. A following page's request therefore shows up in sent after
    // runPool(), not before.
    hooks.postToPool = [this](std::function<void()> job) { pool.push_back(std::move(job)); };
    hooks.alert = [this](const std::string& text, const std::string& action) {
      alerts.push_back(action + ":" + text);
    };
    hooks.showStatusText = [this](const std::string& text) { statusTexts.push_back(text); };
    hooks.setServerInterval = [this](int32_t s) { serverInterval = s; };
    hooks.loadLastSyncTime = [this] { return storedLastSync; };
    hooks.storeLastSyncTime = [this](int64_t t) { storedLastSync = t; };
    hooks.storeFirstSyncTime = [this](int64_t t) { storedFirstSync = t; };
    hooks.storeLastParseTime = [this] { ++lastParseStores; };
    hooks.storeRoot = [this](const FileRecord& r) { storedRootActions = r.actions; };
    hooks.now = [this] { return clock; };
    poller = std::make_unique<RemotePoller>(firstSeq, std::move(excludeIds), &rootRecord, &shared,
                                            applier.get(), hooks);
  }

  // Starts a poll; its outcome lands in result.
  void poll(int64_t folderId = kNoId) {
    // Cleared first, so that an empty result afterwards means the poll is still open, and a second
    // call of the same completion is noticed.
    result.reset();
    poller->pollRemote(folderId, [this](bool ok) {
      EXPECT_FALSE(result.has_value()) << "completion called twice";
      result = ok;
    });
  }
  // Answers the last request sent with text (null: no answer).
  void answer(const char* text) {
    ASSERT_FALSE(sent.empty());
    // Copied out of the vector: answering a modification time can send the next request at once,
    // and that push_back may move the elements while the function is still running.
    PollAnswer reply = sent.back().answer;
    // Owned here until the reply returns, since the poller only borrows the JSON for the call.
    JsonPtr value = text ? parseJsonAny(text) : nullptr;
    if (text) {
      ASSERT_TRUE(value) << text;
    }
    reply(value.get());
  }
  void answer(const std::string& text) { answer(text.c_str()); }
  void runPool() {
    // The jobs are taken out before they run, so that a job posted meanwhile waits for the next
    // runPool() and does not disturb this loop.
    auto jobs = std::move(pool);
    pool.clear();
    for (auto& job : jobs) job();
  }
  // Counts the root's row too: a page of 2 new files gives 3.
  size_t rowCount() { return testing::readRows(data, kSyncId).size(); }
  // A first complete fetch: the sequence is known afterwards.
  void firstFetch(const std::string& sequence) {
    // Works only when the poll fetches at once, as it does for a poller without a complete fetch.
    // The empty page is shorter than a full one, so it ends the fetch and its sequence is taken.
    poll();
    answer(touched(0, 0, sequence));
    ASSERT_EQ(result, true);
  }

  View view;
  // Declared before data and root, which are initialized from its path.
  testing::TestFolder tmp;
  const std::string data = tmp.path() + toBackslashes("/data");
  const std::string root = tmp.path() + toBackslashes("/A/Docs");
  FileRecord rootRecord;
  // The poller holds plain pointers to rootRecord, shared and the applier. Members are destroyed
  // in reverse order, so these must stay declared above it.
  RemoteShared shared;
  std::unique_ptr<FolderDB> db;
  std::unique_ptr<RemoteApplier> applier;
  std::unique_ptr<RemotePoller> poller;

  bool stopped = false;
  int stopChecksLeft = -1;  // >= 0: the engine stops after that many more checks
  std::vector<Sent> sent;
  std::vector<std::function<void()>> pool;
  std::vector<std::string> alerts, statusTexts;
  std::optional<int32_t> serverInterval;
  // What the poller loads when it has no sequence in memory; this 0 is why a first request carries
  // "0".
  int64_t storedLastSync = 0;
  // Empty until the poller stores one, which tells "not written" from a written 0.
  std::optional<int64_t> storedFirstSync;
  int lastParseStores = 0;
  std::optional<int32_t> storedRootActions;
  // In seconds. The poller's last fetch time begins at -1, so the first poll sees an interval far
  // above 1780 and skips the question for the modification time.
  int64_t clock = 1800000000;
  std::optional<bool> result;
};

TEST_F(PollerTest, AModificationTimeEqualToTheSequenceFetchesNothingOneMillisecondLaterDoes) {
  firstFetch("1700000000000");
  poll();
  ASSERT_EQ(sent.back().route, "getRedisFileModifyTime");
  EXPECT_EQ(sent.back().folderId, kRootId);
  // 1700000000 seconds become 1700000000000 milliseconds, equal to the sequence. Only a greater
  // time counts as an update.
  answer(R"({"resultCode": 0, "sequence": "1", "mtimes": ["1700000000"]})");
  EXPECT_EQ(result, true);
  EXPECT_EQ(sent.back().route, "getRedisFileModifyTime");  // nothing fetched

  shared.sequence = 1699999999999;
  poll();
  answer(R"({"resultCode": 0, "sequence": "1", "mtimes": ["1700000000"]})");
  EXPECT_FALSE(result.has_value());
  ASSERT_EQ(sent.back().route, "getAllTouchedItemsByFolder");
  // The fetch asks from the sequence held, not from the modification time that set it off.
  EXPECT_EQ(sent.back().sequence, "1699999999999");
  EXPECT_EQ(sent.back().lastPath, "/0/");

  // The fetch before this is left unanswered, so the sequence is still 1699999999999 and the clock
  // has not moved: the poll asks for the modification time again.
  poll();
  answer(R"({"resultCode": 0, "mtimes": [1700000000]})");  // not a string: no update
  EXPECT_EQ(result, true);
}

TEST_F(PollerTest, AFullPageAsksForTheNextFromThePoolAndTheSequenceComesFromTheLastPage) {
  poll();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].route, "getAllTouchedItemsByFolder");  // no sequence yet: fetched at once
  EXPECT_EQ(sent[0].sequence, "0");
  // Exactly kPageItems items, the one count that makes the poller expect another page.
  answer(touched(0, 1000, "111"));
  EXPECT_FALSE(result.has_value());
  ASSERT_EQ(pool.size(), 1u);
  EXPECT_EQ(sent.size(), 1u);  // sent by the pool's worker, not by the answer's thread
  runPool();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].lastPath, "1999/9/0");  // the raw server path of the last item
  // The first page's 111 is not used: a fetch keeps asking from the sequence it began with until
  // its last page is applied.
  EXPECT_EQ(sent[1].sequence, "0");
  answer(touched(1000, 0, "222"));  // an empty last page
  EXPECT_EQ(result, true);
  EXPECT_EQ(shared.sequence, 222);
  EXPECT_EQ(storedLastSync, 222);
  EXPECT_EQ(rowCount(), 1001u);
  EXPECT_EQ(lastParseStores, 1);
}

TEST_F(PollerTest, AFullPageAsksForTheNextBeforeItIsAppliedAndAStopDuringTheApplyDropsIt) {
  // The countdown is set after this call because fetchTouchedItems makes a stop check of its own,
  // which would use up one of the eleven.
  poll();
  // The check at the answer, then the first 10 items: the engine stops inside the page.
  stopChecksLeft = 11;
  answer(touched(0, 1000, "111"));
  EXPECT_EQ(result, false);
  EXPECT_EQ(rowCount(), 11u);  // the root and the items written before the stop
  // The next page was asked for before this one was written.
  ASSERT_EQ(pool.size(), 1u);
  // The request still goes out although the poll has ended: the job holds copies of its values and
  // does not look at the flag. Only the answer does.
  runPool();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].lastPath, "1999/9/0");
  // The engine counts as running again, so the stop check cannot be what drops the answer; the
  // flag set when the page broke off has to do it.
  stopChecksLeft = -1;
  // Its answer comes after the fetch ended: nothing is written, the completion is not
  // called again (the poll's completion checks that), no further page is asked for.
  answer(touched(1000, 1000, "222"));
  EXPECT_EQ(result, false);
  EXPECT_EQ(rowCount(), 11u);
  EXPECT_TRUE(pool.empty());
  EXPECT_EQ(shared.sequence, 0);  // the stored one the fetch began with, not the page's
  EXPECT_EQ(lastParseStores, 0);
}

TEST_F(PollerTest, TheFirstSequenceIsStoredOnceAndNeverChangedAfterwards) {
  firstFetch("500");
  EXPECT_EQ(storedFirstSync, 500);
  EXPECT_EQ(poller->firstSeq(), 500);
  // 2000 seconds exceed kRefetchAfterSeconds (1780), so the sequence in memory is discarded and
  // 500 is loaded from the stored record.
  clock += 2000;  // long after the last fetch: fetched at once from the stored sequence
  poll();
  ASSERT_EQ(sent.back().route, "getAllTouchedItemsByFolder");
  EXPECT_EQ(sent.back().sequence, "500");
  answer(touched(0, 2, "900"));
  EXPECT_EQ(result, true);
  EXPECT_EQ(storedFirstSync, 500);
  EXPECT_EQ(storedLastSync, 900);
  EXPECT_EQ(poller->firstSeq(), 500);

  makePoller(700, {});  // an engine of a folder with a stored first sequence
  clock += 2000;
  poll();
  answer(touched(0, 0, "950"));
  EXPECT_EQ(poller->firstSeq(), 700);
  // The poller begins with 700 rather than -1, so it has nothing to store; the 500 is left over
  // from the poller before it.
  EXPECT_EQ(storedFirstSync, 500);  // not written again
}

TEST_F(PollerTest, FailureCodesRaiseTheirAlertsOnlyWhereTheyMeanTheSyncFolder) {
  const struct {
    int code;
    bool folderPoll;
    const char* alert;  // "" for none
  } cases[] = {
      {1, false, "exit:无法获取同步信息，程序将退出。"},
      {1, true, "exit:无法获取同步信息，程序将退出。"},
      {12, false, "delete:您的同步文件夹 'Docs' 其权限已被拥有者收回，请联系文件夹的拥有者。"},
      {12, true, ""},
      {404, false, "delete:您的同步文件夹 'Docs' 已经在远程被删除。"},
      {404, true, ""},
      {500, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.code) + (c.folderPoll ? " folder" : " root"));
    alerts.clear();
    // No case completes a fetch, so the last fetch time stays at -1 and each root poll asks for
    // the touched items directly. That is why one kind of answer fits all cases.
    poll(c.folderPoll ? 57 : kNoId);
    answer(R"({"resultCode": )" + std::to_string(c.code) + "}");
    EXPECT_EQ(result, false);
    if (*c.alert) {
      EXPECT_EQ(alerts, std::vector<std::string>{c.alert});
    } else {
      EXPECT_TRUE(alerts.empty());
    }
  }
  // A failure code ends the poll before the sequence is looked at, so nothing was stored.
  EXPECT_EQ(storedLastSync, 0);
}

TEST_F(PollerTest, TheIntervalOfEveryAnswerCountsAlsoOfAFailedOne) {
  poll();
  answer(R"({"resultCode": 404, "interval": 45})");
  EXPECT_EQ(serverInterval, 45);
  poll();
  answer(touched(0, 0, "10", R"(, "interval": 90)"));
  EXPECT_EQ(serverInterval, 90);
  // Needed after the complete fetch above; without it the poll would ask for the modification time
  // and this page would go to the wrong callback.
  clock += 2000;
  poll();
  answer(touched(0, 0, "20", R"(, "interval": -5)"));
  // A negative interval does not reach the hook, and the last good value stays in force.
  EXPECT_EQ(serverInterval, 90);
}

TEST_F(PollerTest, RootActionsLostOnlyUpdateTheRootGainedOnesOrderAPollAndAScan) {
  poll();
  // The fetch began with the stored sequence 0. The folder list and the reparse flag are touched
  // only for a sequence above 0, so a first fetch, which brings everything anyway, orders nothing
  // more.
  answer(R"({"resultCode": 0, "sequence": "10", "rootActions": 1, "fileArr": []})");
  EXPECT_EQ(storedRootActions, 1);  // the first fetch: stored only
  EXPECT_TRUE(shared.foldersToPoll.empty());

  clock += 2000;
  poll();
  // From 1 to 1029 the bits gained are 1028. The sequence loaded for this fetch is 10, so the
  // change now has its full effect.
  answer(R"({"resultCode": 0, "sequence": "20", "rootActions": 1029, "fileArr": []})");
  EXPECT_EQ(rootRecord.actions, 1029);
  EXPECT_EQ(storedRootActions, 1029);
  EXPECT_EQ(shared.foldersToPoll, (std::set<int64_t>{kRootId}));
  EXPECT_TRUE(shared.reparse);

  // Reset by hand: the poller only adds to the list and only sets the flag, and nothing in this
  // fixture consumes them.
  shared.foldersToPoll.clear();
  shared.reparse = false;
  clock += 2000;
  poll();
  answer(R"({"resultCode": 0, "sequence": "30", "rootActions": 1, "fileArr": []})");
  EXPECT_EQ(storedRootActions, 1);
  // Going from 1029 back to 1 is a change too and orders the root's poll, but no bit is gained, so
  // no scan is asked for.
  EXPECT_EQ(shared.foldersToPoll, (std::set<int64_t>{kRootId}));
  EXPECT_FALSE(shared.reparse);
}

TEST_F(PollerTest, AFolderPollSendsMinusOneAppliesInTheMiddleAndKeepsTheSequence) {
  makePoller(-1, {70, 71});
  firstFetch("300");
  // A folder's poll goes straight to the touched items even though the sequence is known; the
  // modification time is asked for in root polls only.
  poll(57);
  ASSERT_EQ(sent.back().route, "getAllTouchedItemsByFolder");
  EXPECT_EQ(sent.back().sequence, "-1");
  EXPECT_EQ(sent.back().folderId, 57);
  EXPECT_EQ(sent.back().exIds, (std::vector<int64_t>{70, 71}));
  // The 999 must leave no trace: a folder's poll says nothing about how far the whole sync folder
  // has been fetched.
  answer(touched(0, 1, "999"));
  EXPECT_EQ(result, true);
  EXPECT_EQ(shared.sequence, 300);
  EXPECT_EQ(storedLastSync, 300);
  EXPECT_EQ(rowCount(), 2u);
}

TEST_F(PollerTest, NoAnswerMalformedAnswersAndAnswersAfterStopChangeNothing) {
  const char* answers[] = {
      nullptr,
      R"([1, 2])",
      R"({"sequence": "5", "fileArr": []})",
      R"({"resultCode": 0, "sequence": "5", "fileArr": {}})",
      R"({"resultCode": 0, "fileArr": []})",  // complete, but no sequence to keep
  };
  for (const char* text : answers) {
    SCOPED_TRACE(text ? text : "(none)");
    // After each failure the last fetch time is still -1, so the next turn sends the same kind of
    // request again.
    poll();
    answer(text);
    EXPECT_EQ(result, false);
  }
  EXPECT_EQ(storedLastSync, 0);
  EXPECT_FALSE(storedFirstSync.has_value());

  poll();
  // Set once the request is out, so the check that ends this poll is the one made when the answer
  // arrives.
  stopped = true;
  answer(touched(0, 3, "77"));
  EXPECT_EQ(result, false);
  EXPECT_EQ(rowCount(), 1u);
  EXPECT_EQ(storedLastSync, 0);
}

TEST_F(PollerTest, ASequenceThatGoesBackwardsIsNotKept) {
  firstFetch("800");
  clock += 2000;
  poll();
  // The item is applied and the poll succeeds; only the 700 is passed over, and 800 is stored once
  // more.
  answer(touched(0, 1, "700"));
  EXPECT_EQ(result, true);
  EXPECT_EQ(shared.sequence, 800);
  EXPECT_EQ(storedLastSync, 800);
  EXPECT_EQ(rowCount(), 2u);
}

// An item whose rows cannot be written is rolled back by the applier; the poll goes on with the
// pages after it but keeps the sequence (a folder poll: the folder is due again), so that the
// item comes again and is applied then.
TEST_F(PollerTest, AnItemThatCouldNotBeWrittenKeepsTheSequenceAndComesAgain) {
  firstFetch("300");
  // A known file, renamed on the server to f1000.txt in the first of two pages.
  dbtest::writeFile(root + toBackslashes("/old.txt"), "words");
  FileRecord known(ITEM_FILE, 77, "old.txt", kRootId, "./Docs/old.txt", 5);
  // Id, version and actions match what fileElement(1000) builds, so the server's item differs from
  // this row in its name, which makes it a rename.
  known.fileId = 1000;
  known.l_status = SYNCED;
  known.actions = 2336;
  known.currentVersion = 1;
  db->insertFile(kSyncId, known);
  // Refuses updates of the path column but not inserts: the rename fails while the other 999 items
  // of the page, new rows all, go in. It is created after the known row is in place.
  dbtest::mustExec(db->handle(),
                   "create trigger refuse before update of path on vorel_files begin "
                   "select raise(abort, 'refused'); end;");
  // 1700000000000 is greater than the sequence 300, so each root poll answered with this goes on
  // to fetch.
  const std::string modified = R"({"resultCode": 0, "mtimes": ["1700000000"]})";
  poll();
  answer(modified);
  answer(touched(0, 1000, "900"));
  runPool();
  // This page has no failure of its own. The count of failed items runs on from the first page,
  // and that holds the sequence back at the end.
  answer(touched(1000, 1, "900"));  // the last page
  EXPECT_EQ(result, false);
  EXPECT_EQ(shared.sequence, 300);
  EXPECT_EQ(storedLastSync, 300);
  EXPECT_EQ(lastParseStores, 1);  // the first fetch's only
  auto r = testing::readRows(data, kSyncId);
  EXPECT_EQ(r.count("./Docs/old.txt"), 1u);
  EXPECT_EQ(r.count("./Docs/f1999.txt"), 1u);  // the other items were applied
  EXPECT_EQ(r.count("./Docs/f2000.txt"), 1u);

  // A folder poll of which an item fails: the folder is polled again after the next root poll.
  poll(57);
  // Id 1000 again, so the same refused rename, this time in a folder's poll.
  answer(touched(0, 1, "-1"));
  EXPECT_EQ(result, false);
  // The folder is remembered inside the poller for now; it is not put on the shared list until a
  // root poll begins.
  EXPECT_TRUE(shared.foldersToPoll.empty());

  dbtest::mustExec(db->handle(), "drop trigger refuse");
  poll();
  ASSERT_EQ(sent.back().route, "getRedisFileModifyTime");  // still newer than the sequence
  // Moved over before the modification time is even answered, so the folder is due whether or not
  // that answer reports an update.
  EXPECT_EQ(shared.foldersToPoll, (std::set<int64_t>{57}));
  answer(modified);
  ASSERT_EQ(sent.back().route, "getAllTouchedItemsByFolder");
  EXPECT_EQ(sent.back().sequence, "300");
  answer(touched(0, 1, "900"));
  EXPECT_EQ(result, true);
  EXPECT_EQ(shared.sequence, 900);
  EXPECT_EQ(storedLastSync, 900);
  r = testing::readRows(data, kSyncId);
  EXPECT_EQ(r.count("./Docs/old.txt"), 0u);
  EXPECT_EQ(r["./Docs/f1000.txt"].fileId, 1000);
  // The file keeps its old content under the new name: the second attempt renamed it on disk along
  // with its row.
  EXPECT_EQ(dbtest::readFile(root + toBackslashes("/f1000.txt")), "words");
}

}  // namespace
}  // namespace vorel

// ---- the polling inside a running engine, against scripted server answers ---------------------

namespace vorel {
namespace {

using testing::FakeFileRequests;

constexpr int32_t kEngineSync = 6;

// Here the hooks, the task thread and the pool are the engine's own; only the server's side is
// played by the fake host.
class EngineRemoteTest : public ::testing::Test {
 protected:
  EngineRemoteTest() {
    fs::create_directories(root);
    fs::create_directories(data + toBackslashes("/trash"));
    appConfig().dataFolder = data;
    appConfig().markerFileName = "folder.vsync";
    appConfig().accountId = 42;
    host = std::make_unique<testing::FakeHost>(data);
    dbtest::mustExec(host->shared.accounts.handle(), dbtest::accountSchema());
    // The row's id is kEngineSync and its account the accountId set above. The poller's sequences
    // are stored in this row, where accountValue() reads them back.
    dbtest::mustExec(host->shared.accounts.handle(),
                     "insert into syncFolders(id, account, enterpriseId) values(6, 42, 0)");
    host->files.online = true;
  }
  // The engine is stopped first and the answering threads are joined after it, so that neither
  // still runs while the members are destroyed. The engine may be null if a test failed before
  // starting it.
  ~EngineRemoteTest() override {
    if (engine) engine->stop();
    host->files.joinAnswers();
  }
  // The engine begins to poll on its own after this, so a test scripts its replies first.
  void startEngine() {
    engine =
        std::make_unique<StorageHandler>(kEngineSync, testing::rootRecord(kRootId, "Docs", kAll),
                                         root, std::vector<int64_t>{}, host->links(), -1, true, 99);
    engine->start(false);
  }
  // Answers on a thread of their own, as the session's network thread would.
  void script(const std::string& json,
              FakeFileRequests::Reply::Mode mode = FakeFileRequests::Reply::kAnswer) {
    // Each call adds one reply for the touched-items route; they are used up in the order in which
    // the requests come.
    FakeFileRequests::Reply reply;
    reply.mode = mode;
    reply.json = json;
    reply.otherThread = true;
    host->files.script(file_routes::kTouchedItems, reply);
  }
  std::map<std::string, testing::Row> rows() { return testing::readRows(data, kEngineSync); }
  // Keeps the touched-items requests only, as the engine may call other routes as well.
  std::vector<FakeFileRequests::Call> fetches() {
    std::vector<FakeFileRequests::Call> out;
    for (const auto& c : host->files.calls()) {
      if (c.route == file_routes::kTouchedItems) out.push_back(c);
    }
    return out;
  }
  int64_t accountValue(const char* column) {
    int64_t value = -1;
    host->shared.accounts.queryValue(
        std::string("select ") + column + " from syncFolders where id=6", &value);
    return value;
  }

  testing::TestFolder tmp;
  const std::string data = tmp.path() + toBackslashes("/data");
  const std::string root = tmp.path() + toBackslashes("/A/Docs");
  std::unique_ptr<testing::FakeHost> host;
  std::unique_ptr<StorageHandler> engine;
};

TEST_F(EngineRemoteTest, ARoundAppliesItsFetchAndPollsAnOlderNewFolderByItselfInTheSameRound) {
  // Fetched before up to this sequence: folder 57, made long before it, has just come in.
  dbtest::mustExec(host->shared.accounts.handle(),
                   "update syncFolders set lastSyncTime=1000000 where id=6");
  script(R"({"resultCode": 0, "sequence": "5000000", "rootActions": -1, "fileArr": [
      {"fileId": "57", "fileName": "x", "parentId": "9", "path": "57/9/0", "type": 2,
       "currentVersion": 1, "actions": 1285, "ctime": 100},
      {"fileId": "103", "fileName": "a.txt", "parentId": "9", "path": "103/9/0", "type": 1,
       "currentVersion": 1, "actions": 2336, "ctime": 100}]})");
  // Serves the poll of folder 57 that the first page brings about. Its sequence 1 must not replace
  // the 5000000 of the whole fetch.
  script(R"({"resultCode": 0, "sequence": "1", "fileArr": [
      {"fileId": "104", "fileName": "b.txt", "parentId": "57", "path": "104/57/9/0", "type": 1,
       "currentVersion": 1, "actions": 2336}]})");
  startEngine();
  // Waiting for one round is enough: the folder's own poll belongs to the round that found the
  // folder.
  ASSERT_TRUE(testing::eventually([&] { return host->status.roundsFinished.load() >= 1; }));
  auto r = rows();
  EXPECT_EQ(r["./Docs/x"].l_status, SYNCED);
  EXPECT_TRUE(fs::exists(root + toBackslashes("/x/folder.vsync")));
  EXPECT_EQ(r["./Docs/a.txt"].l_status, NOT_DOWNLOADED);
  EXPECT_EQ(r["./Docs/x/b.txt"].l_status, NOT_DOWNLOADED);
  const auto sent = fetches();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].body, R"({"sequence":"1000000","folderId":"9","exIds":[],"lastPath":"/0/"})");
  EXPECT_EQ(sent[1].body, R"({"sequence":"-1","folderId":"57","exIds":[],"lastPath":"/0/"})");
  EXPECT_EQ(accountValue("lastSyncTime"), 5000000);
  EXPECT_EQ(accountValue("firstSyncTime"), 5000000);
}

// Names a server sends that would not stay one local name inside the sync folder are skipped
// and the rest of the page comes in: drive letters and streams (":"), the characters Windows
// forbids, and control characters where the file systems refuse them (Windows).
TEST_F(EngineRemoteTest, NamesTheLocalFileSystemCannotHoldAreSkipped) {
  struct Case {
    // Escaped twice, for C++ and for JSON: eight backslashes in the source are four in the JSON
    // and two in the name.
    const char* json;    // the fileName as JSON text
    const char* stored;  // the row it would give
    bool taken;
  } const cases[] = {
      {"ok.txt", "./Docs/ok.txt", true},
      {"C:", "./Docs/C:", false},
      {"a.txt:stream", "./Docs/a.txt:stream", false},
      {"x|y", "./Docs/x|y", false},
      {"q?", "./Docs/q?", false},
      {"\\\\\\\\server", "./Docs/\\\\server", false},  // "\\server"
      {"tab\\u0009name", "./Docs/tab\tname", !kNamesRefuseControlChars},
  };
  std::string items;
  // Each item gets an id of its own, so that a missing row can only come from its name and not
  // from a clash with another item.
  int64_t id = 300;
  for (const Case& c : cases) {
    items += std::string(items.empty() ? "" : ", ") + R"({"fileId": ")" + std::to_string(id) +
             R"(", "fileName": ")" + c.json + R"(", "parentId": "9", "path": ")" +
             std::to_string(id) + R"(/9/0", "type": 1, "currentVersion": 1, "actions": 2336})";
    ++id;
  }
  script(R"({"resultCode": 0, "sequence": "7", "fileArr": [)" + items + "]}");
  startEngine();
  ASSERT_TRUE(testing::eventually([&] { return host->status.roundsFinished.load() >= 1; }));
  auto r = rows();
  for (const Case& c : cases) EXPECT_EQ(r.count(c.stored), c.taken ? 1u : 0u) << c.stored;
}

TEST_F(EngineRemoteTest, AFullPageIsContinuedFromThePoolAndAppliedOnTheTaskThread) {
  std::string items;
  // Ids 2000 to 2999, a full page, so the next request must continue after "2999/9/0".
  for (int i = 0; i < 1000; ++i) items += (i ? ", " : "") + fileElement(2000 + i);
  script(R"({"resultCode": 0, "sequence": "7", "fileArr": [)" + items + "]}");
  script(R"({"resultCode": 0, "sequence": "8", "fileArr": [)" + fileElement(5000) + "]}");
  startEngine();
  ASSERT_TRUE(testing::eventually([&] { return host->status.roundsFinished.load() >= 1; }));
  // 1000 rows of the first page, one of the second and the root.
  EXPECT_EQ(rows().size(), 1002u);
  const auto sent = fetches();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].body, R"({"sequence":"0","folderId":"9","exIds":[],"lastPath":"2999/9/0"})");
  // The last page's 8, not the 7 of the page before it.
  EXPECT_EQ(accountValue("lastSyncTime"), 8);
}

TEST_F(EngineRemoteTest, AnAnswerThatArrivesAfterStopChangesNothing) {
  script("", FakeFileRequests::Reply::kHold);
  startEngine();
  // Makes sure the request is under way before the stop; otherwise the engine might end without
  // having asked at all.
  ASSERT_TRUE(testing::eventually([&] { return host->files.heldCount() == 1; }));
  engine->stop();
  ASSERT_TRUE(host->files.answerHeld(R"({"resultCode": 0, "sequence": "9", "fileArr": [)" +
                                     fileElement(103) + "]}"));
  EXPECT_EQ(rows().size(), 1u);  // the root only
  // Neither the item nor the sequence 9 was taken, so the next start would ask from the same point
  // again.
  EXPECT_EQ(accountValue("lastSyncTime"), 0);
}

}  // namespace
}  // namespace vorel
