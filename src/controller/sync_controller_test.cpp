#include "controller/sync_controller.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "controller/controller_session.h"
#include "db/json_forms.h"
#include "db/local_db.h"
#include "engine/engine_testing.h"
#include "engine/storage_handler.h"
#include "transfer/http_request_testing.h"
#include "util/app_config.h"
#include "util/log.h"
#include "util/paths.h"

namespace vorel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::NotifyServer;

// A session the test drives: online when told, folder creation answered as configured.
class FakeSession : public ControllerSession {
 public:
  void setUserId(int64_t id) override { userId = id; }
  void connect(std::function<void()> onAuth) override {
    logPrint("test session: connect\n");  // placed among the start-up's own log lines
    std::lock_guard<std::mutex> lock(mutex);
    onAuthenticated = std::move(onAuth);
    ++connects;
  }
  FileRequests& files() override { return requests; }
  // Answers the oldest folder creation, on a thread of its own as the network thread would.
  void answerCreateDir(int32_t resultCode, int64_t dirId, const FileRecord& info) {
    FileRequests::CreateDirCompletion c;
    {
      std::lock_guard<std::mutex> lock(mutex);
      ASSERT_FALSE(requests.pending.empty());
      c = std::move(requests.pending.front());
      requests.pending.erase(requests.pending.begin());
    }
    std::thread([c, resultCode, dirId, info] { c(resultCode, dirId, info); }).join();
  }
  void reconnect() {
    std::function<void()> f;
    {
      std::lock_guard<std::mutex> lock(mutex);
      f = onAuthenticated;
    }
    if (f) std::thread([f] { f(); }).join();
  }

  // The file requests: folder creations are held until the test answers them.
  struct Requests : testing::FakeFileRequests {
    explicit Requests(FakeSession* s) : session(s) {}
    void createDir(const FileRecord& rec, CreateDirCompletion completion) override {
      std::lock_guard<std::mutex> lock(session->mutex);
      session->created.push_back(rec);
      pending.push_back(std::move(completion));
    }
    FakeSession* const session;
    std::vector<CreateDirCompletion> pending;  // guarded by session->mutex
  };

  Requests requests{this};
  std::atomic<bool>& isOnline = requests.online;
  std::atomic<int64_t> userId{-2};
  std::atomic<int> connects{0};
  std::mutex mutex;
  std::function<void()> onAuthenticated;
  std::vector<FileRecord> created;
};

std::string readSchema() {
  const char* dir = std::getenv("VOREL_SOURCE_DIR");
  std::ifstream in(std::string(dir ? dir : ".") + "/schema/account.sql");
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

constexpr int32_t kRootActions =
    ACT_VIEW | ACT_CREATE_FOLDER | ACT_UPLOAD | ACT_DELETE | ACT_RENAME | ACT_DOWNLOAD;

std::string folderInfo(int64_t fileId, const std::string& name, int32_t actions) {
  return "{\"fileId\":\"" + std::to_string(fileId) + "\",\"fileName\":\"" + name +
         "\",\"type\":2,\"actions\":" + std::to_string(actions) + ",\"fileSize\":12}";
}

// The controller's local notifier is process-wide and keeps the port it was made with, so the
// tests of this binary share one notification server (never destroyed, like the notifier) and
// each looks only at the requests that arrived during its own run.
NotifyServer& sharedServer() {
  static NotifyServer* server = new NotifyServer();
  return *server;
}

class ControllerTest : public ::testing::Test {
 protected:
  ControllerTest() {
    fs::create_directories(data_);
    AppConfig& c = appConfig();
    c.dataFolder = data_;
    c.markerFileName = "folder.vsync";
    c.accountId = -1;
    c.sessionId.clear();
    c.enterpriseId = 0;
    c.notifierPort = server_.port();
    exec(readSchema());
    exec(
        "insert into user(id) values (555);"
        "insert into settings(key, value) values ('syncTimeInterval', '1.0'), "
        "('sessionId', 'stored-session');");
  }
  ~ControllerTest() override { controller_.reset(); }

  void exec(const std::string& sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((data_ + toBackslashes("/db.sqlite")).c_str(), &db), SQLITE_OK);
    char* err = nullptr;
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK) << err;
    sqlite3_free(err);
    sqlite3_close(db);
  }
  // A stored sync folder with a local folder of its own.
  std::string addStoredFolder(int32_t id, int64_t account, int status, const std::string& name) {
    std::string local = tmp_.path() + toBackslashes("/" + name);
    fs::create_directories(local);
    testing::writeFile(local + toBackslashes("/hello.txt"), "hi");
    exec(
        "insert into syncFolders(id, account, enterpriseId, fileId, name, localPath, fileInfo, "
        "exludeIds, status) values (" +
        std::to_string(id) + ", " + std::to_string(account) + ", 0, " + std::to_string(100 + id) +
        ", '" + name + "', '" + local + "', '" + folderInfo(100 + id, name, kRootActions) +
        "', '', " + std::to_string(status) + ")");
    return local;
  }
  // The first request whose target begins with prefix, once it came.
  std::string awaitTarget(const std::string& prefix) {
    std::string found;
    (void)testing::eventually([&] {
      const std::vector<std::string> targets = server_.targets();
      for (size_t i = firstTarget_; i < targets.size(); ++i) {
        if (targets[i].rfind(prefix, 0) == 0) {
          found = targets[i];
          return true;
        }
      }
      return false;
    });
    return found;
  }
  void start() {
    SyncController::Options options;
    options.session = session_;
    options.watchdog = false;
    controller_ = std::make_unique<SyncController>(options);
    controller_->startUp();
  }
  // Waits until the full scan of a folder recorded its file.
  bool scanned(int32_t id, const std::string& name) {
    return testing::eventually(
        [&] { return testing::readRows(data_, id).count("./" + name + "/hello.txt") != 0; });
  }
  FileRecord serverRoot(int64_t fileId, int32_t actions) {
    FileRecord root;
    root.fileId = fileId;
    root.ownerId = 1;
    root.type = ITEM_FOLDER;
    root.fileName = "Remote";
    root.actions = actions;
    root.fileSize = 4096;
    return root;
  }

  testing::TestFolder tmp_;
  const std::string data_ = tmp_.path() + toBackslashes("/data");
  NotifyServer& server_ = sharedServer();
  const size_t firstTarget_ = server_.targets().size();
  std::shared_ptr<FakeSession> session_ = std::make_shared<FakeSession>();
  std::unique_ptr<SyncController> controller_;
};

TEST_F(ControllerTest, StartUpMakesTheTrashFolderCompletesTheIdsAndStartsStoredFolders) {
  addStoredFolder(1, 555, 0, "One");
  addStoredFolder(2, 555, 1, "Stopped");
  addStoredFolder(3, 555, 0, "Three");
  addStoredFolder(4, 999, 0, "OtherAccount");
  ASSERT_FALSE(fs::exists(data_ + toBackslashes("/trash")));
  std::string log;
  {
    testing::LogCapture capture;
    start();
    log = capture.take();
  }
  // The start-up's steps in their order; the engines see the account id read from the user
  // table, so the ids are complete before the first engine is built.
  size_t at = 0;
  for (const char* line : {"SIZE-OF CURL_OFF_T:8\n", "bThreadSafe:1\n",
                           "begin getSyncFolders:555...\n", "StorageHandler Unique ID:555_1_",
                           "StorageHandler Unique ID:555_3_", "test session: connect\n"}) {
    const size_t found = log.find(line, at);
    ASSERT_NE(found, std::string::npos) << line << " after offset " << at;
    at = found;
  }
  EXPECT_TRUE(fs::is_directory(data_ + toBackslashes("/trash")));
  EXPECT_EQ(controller_->trashFolder(), data_ + toBackslashes("/trash"));
  EXPECT_EQ(appConfig().accountId, 555);
  EXPECT_EQ(appConfig().sessionId, "stored-session");
  EXPECT_EQ(session_->userId.load(), 555);
  EXPECT_EQ(session_->connects.load(), 1);
  EXPECT_EQ(controller_->runningIds(), (std::vector<int32_t>{1, 3}));
  EXPECT_TRUE(scanned(1, "One"));
  EXPECT_TRUE(scanned(3, "Three"));
  EXPECT_TRUE(fs::is_directory(data_ + toBackslashes("/trash/1")));
}

// The trash folder is made before the account database is opened: a start-up that ends at
// the database has made it already. Each case runs in a forked child that shares this
// fixture's folders, so the parent sees what the child left behind. (On Windows a death test
// runs this program again, with folders of its own: there only the code of the database is
// checked; a trash folder that cannot be made needs a dangling link, which wine cannot make.)
TEST_F(ControllerTest, StartUpEndsWith7WithoutATrashFolderAnd5WithoutTheAccountDatabase) {
  GTEST_FLAG_SET(death_test_style, "fast");
  struct Case {
    const char* name;
    std::function<void()> spoil;
    int code;
    bool trashMade;
  } cases[] = {
#ifndef _WIN32
      {"trash is a dangling link: not there, and not makeable",
       [&] { fs::create_symlink(tmp_.path() + "/nowhere", data_ + "/trash"); }, 7, false},
#endif
      {"db.sqlite is a folder",
       [&] {
         fs::remove(data_ + toBackslashes("/db.sqlite"));
         fs::create_directories(data_ + toBackslashes("/db.sqlite"));
       },
       5, true},
  };
  for (const Case& c : cases) {
    c.spoil();
    EXPECT_EXIT(
        {
          start();
          std::_Exit(0);
        },
        ::testing::ExitedWithCode(c.code), "")
        << c.name;
#ifndef _WIN32
    EXPECT_EQ(fs::is_directory(data_ + "/trash"), c.trashMade) << c.name;
#endif
    fs::remove(data_ + toBackslashes("/trash"));
  }
}

TEST_F(ControllerTest, AStoredSessionIdThatIsMissingIsEmptyNotAFailure) {
  exec("delete from settings where key='sessionId'");
  start();
  EXPECT_EQ(appConfig().sessionId, "");
  EXPECT_EQ(appConfig().accountId, 555);
}

TEST_F(ControllerTest, AccountIdZeroIsKeptAndAGivenSessionIdToo) {
  addStoredFolder(1, 555, 0, "One");
  appConfig().accountId = 0;
  appConfig().sessionId = "given";
  start();
  EXPECT_EQ(appConfig().accountId, 0);
  EXPECT_EQ(appConfig().sessionId, "given");
  EXPECT_TRUE(controller_->runningIds().empty());
}

TEST_F(ControllerTest, EveryRunningEngineIsWokenOnceAfterAReconnection) {
  addStoredFolder(1, 555, 0, "One");
  addStoredFolder(2, 555, 0, "Two");
  start();
  auto one = controller_->engine(1), two = controller_->engine(2);
  ASSERT_TRUE(one && two);
  ASSERT_TRUE(testing::eventually([&] { return one->wakeCount() != 0 && two->wakeCount() != 0; }));
  const int64_t w1 = one->wakeCount(), w2 = two->wakeCount();
  // The wake-ups wait until the session is online, which it becomes after onAuthenticated.
  const int64_t asked = session_->requests.onlineAsked.load();
  session_->reconnect();
  // The wake-up waits: it has asked whether the session is online again and again, and woken
  // nobody.
  ASSERT_TRUE(
      testing::eventually([&] { return session_->requests.onlineAsked.load() >= asked + 3; }));
  EXPECT_EQ(one->wakeCount(), w1);
  session_->isOnline = true;
  auto wokenTwice = [&] { return one->wakeCount() == w1 + 1 && two->wakeCount() == w2 + 1; };
  ASSERT_TRUE(testing::eventually(wokenTwice));
  std::this_thread::sleep_for(100ms);  // a window for a second, wrong wake-up
  EXPECT_EQ(one->wakeCount(), w1 + 1);
  EXPECT_EQ(two->wakeCount(), w2 + 1);
  controller_->removeASync(2);
  session_->reconnect();
  EXPECT_TRUE(testing::eventually([&] { return one->wakeCount() >= w1 + 2; }));
  EXPECT_EQ(one->wakeCount(), w1 + 2);
}

// What the network thread runs (a reconnection, the answer to a folder creation) returns at
// once while a command holds the folder lock, since that command may wait for an engine that
// waits for the network thread.
TEST_F(ControllerTest, NetworkThreadWorkDoesNotWaitForACommandHoldingTheFolderLock) {
  addStoredFolder(1, 555, 0, "One");
  start();
  const std::string docs = tmp_.path() + toBackslashes("/Docs");
  fs::create_directories(docs);
  controller_->addASync(7, true, serverRoot(300, ACT_CREATE_FOLDER), docs, {}, 2, [] {});
  FileRecord info;
  info.actions = kRootActions;
  struct Case {
    const char* name;
    std::function<void()> onNetworkThread;
  } cases[] = {
      {"reconnection", [&] { session_->reconnect(); }},
      {"folder created", [&] { session_->answerCreateDir(0, 881, info); }},
  };
  for (const Case& c : cases) {
    std::atomic<bool> inHandler{false}, release{false};
    std::thread script([&] {
      controller_->dispatchItemEvent(tmp_.path() + toBackslashes("/One/x"), [&](StorageHandler&) {
        inHandler = true;
        while (!release) std::this_thread::sleep_for(5ms);
      });
    });
    while (!inHandler) std::this_thread::sleep_for(5ms);
    // A network call that waits for the lock fails the case instead of hanging the test.
    std::atomic<bool> returned{false};
    std::thread network([&] {
      c.onNetworkThread();
      returned = true;
    });
    for (auto deadline = std::chrono::steady_clock::now() + 500ms;
         !returned && std::chrono::steady_clock::now() < deadline;)
      std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(returned) << c.name;
    release = true;
    script.join();
    network.join();
  }
  // The created folder is registered once the lock is free.
  EXPECT_TRUE(testing::eventually([&] { return controller_->engine(7) != nullptr; }));
}

TEST_F(ControllerTest, AddingAnExistingServerFolderStartsAndWakesItOnce) {
  start();
  const std::string local = tmp_.path() + toBackslashes("/Bound");
  fs::create_directories(local);
  controller_->addASync(5, false, serverRoot(500, kRootActions), local, {}, 1,
                        [] { ADD_FAILURE() << "done is never called"; });
  auto engine = controller_->engine(5);
  ASSERT_TRUE(engine);
  // Two wake-ups in all: the command's, and the one the task loop gives its first round.
  ASSERT_TRUE(testing::eventually([&] { return engine->wakeCount() >= 2; }));
  std::this_thread::sleep_for(200ms);  // a window for a third, wrong wake-up
  EXPECT_EQ(engine->wakeCount(), 2);
  controller_->addASync(5, false, serverRoot(501, kRootActions), local, {}, 1, [] {});
  EXPECT_EQ(controller_->engine(5), engine);
  EXPECT_EQ(engine->wakeCount(), 2);
}

TEST_F(ControllerTest, AddingALocalFolderCreatesTheServerFolderAndAlerts) {
  start();
  exec("insert into syncFolders(id, account, fileId, localPath, status) values (7, 555, 0, '', 0)");
  const std::string local = tmp_.path() + toBackslashes("/Docs");
  fs::create_directories(local);
  // A separator at the end of the local path names no other folder.
  controller_->addASync(7, true, serverRoot(300, ACT_CREATE_FOLDER), local + toBackslashes("/"), {},
                        2, [] {});
  controller_->addASync(7, true, serverRoot(300, ACT_CREATE_FOLDER), local, {}, 2, [] {});
  ASSERT_EQ(session_->created.size(), 1u) << "one creation per sync folder";
  EXPECT_EQ(session_->created[0].fileName, "Docs");
  EXPECT_EQ(session_->created[0].parentId, 300);
  EXPECT_EQ(session_->created[0].path, "./Docs");
  EXPECT_EQ(session_->created[0].type, ITEM_FOLDER);
  EXPECT_TRUE(controller_->runningIds().empty());

  FileRecord info;
  info.actions = kRootActions;
  info.fileType = 3;
  session_->answerCreateDir(0, 881, info);
  const std::string alert = awaitTarget("/alert?");
  EXPECT_EQ(NotifyServer::decode(NotifyServer::field(alert, "text")), "881--Docs");
  EXPECT_EQ(NotifyServer::field(alert, "action"), "syncUpReady");
  EXPECT_EQ(NotifyServer::field(alert, "taskId"), "-1");
  EXPECT_EQ(controller_->runningIds(), (std::vector<int32_t>{7}));
  // The first synchronisation recorded the root and wrote its marker for that row.
  auto rows = testing::readRows(data_, 7);
  ASSERT_TRUE(rows.count("./Docs"));
  EXPECT_EQ(rows["./Docs"].fileId, 881);
  EXPECT_EQ(rows["./Docs"].l_status, SYNCED);
  HiddenMarker marker;
  ASSERT_TRUE(readHiddenMarker(local, &marker));
  EXPECT_EQ(marker.id, rows["./Docs"].id);
  EXPECT_EQ(marker.root, 881);
}

// The folder started by other means while its creation was pending keeps its engine and its
// database: the late answer would otherwise run a first synchronisation over it. The server
// folder exists all the same: it is recorded and the script side is told.
TEST_F(ControllerTest, ACreationAnsweredForARunningFolderLeavesThatFolderAlone) {
  start();
  exec("insert into syncFolders(id, account, fileId, localPath, status) values (7, 555, 0, '', 0)");
  const std::string local = tmp_.path() + toBackslashes("/Docs");
  testing::writeFile(local + toBackslashes("/hello.txt"), "hi");
  controller_->addASync(7, true, serverRoot(300, ACT_CREATE_FOLDER), local, {}, 2, [] {});
  controller_->addASync(7, false, serverRoot(500, kRootActions), local, {}, 2, [] {});
  auto running = controller_->engine(7);
  ASSERT_TRUE(running);
  running->parseLocal(running->eventsDb());
  const auto before = testing::readRows(data_, 7);
  ASSERT_EQ(before.at("./Docs").fileId, 500);

  FileRecord info;
  info.actions = kRootActions;
  session_->answerCreateDir(0, 881, info);
  // The registration runs on a pool worker; its alert comes last.
  const std::string alert = awaitTarget("/alert?");
  EXPECT_EQ(NotifyServer::decode(NotifyServer::field(alert, "text")), "881--Docs");
  EXPECT_EQ(NotifyServer::field(alert, "action"), "syncUpReady");
  int64_t stored = 0;
  EXPECT_TRUE(testing::eventually([&] {
    AccountDB accounts(data_);
    accounts.openDB();
    (void)accounts.queryValue("select fileId from syncFolders where id=7", &stored);
    return stored == 881;
  }));
  EXPECT_EQ(stored, 881);
  EXPECT_EQ(controller_->engine(7), running);
  auto after = testing::readRows(data_, 7);
  EXPECT_EQ(after.at("./Docs").fileId, 500);
  EXPECT_EQ(after.at("./Docs/hello.txt").l_status, before.at("./Docs/hello.txt").l_status);
  HiddenMarker marker;
  ASSERT_TRUE(readHiddenMarker(local, &marker));
  EXPECT_EQ(marker.root, 500);
}

TEST_F(ControllerTest, AddingALocalFolderWithoutTheCreationRightSendsTheErrorName) {
  start();
  controller_->addASync(8, true, serverRoot(300, 0x3), tmp_.path() + toBackslashes("/Docs"), {}, 2,
                        [] {});
  EXPECT_EQ(awaitTarget("/handleError?"), "/handleError?err=CANT_CREATE_FOLDER");
  EXPECT_TRUE(session_->created.empty());
  EXPECT_TRUE(controller_->runningIds().empty());
}

TEST_F(ControllerTest, AFailedFolderCreationEndsTheProcessWith8) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        start();
        controller_->addASync(9, true, serverRoot(300, ACT_CREATE_FOLDER),
                              tmp_.path() + toBackslashes("/Docs"), {}, 2, [] {});
        session_->answerCreateDir(-1, -1, FileRecord());
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(8), "");
}

TEST_F(ControllerTest, ItemEventsGoToTheFirstFolderThatHoldsThePathBytewise) {
  struct Case {
    std::vector<std::string> folders;  // ids 1, 2, ...
    std::string path;
    int32_t expected;  // 0: dropped
  } cases[] = {
      {{"A", "AB"}, "AB/x.txt", 2},
      {{"A", "AB"}, "A/x.txt", 1},
      {{"A", "A/B"}, "A/B/x.txt", 1},
      {{"A"}, "a/x.txt", 0},
      {{"A"}, "A", 0},
      {{"A/"}, "A/x.txt", 1},
      {{"A"}, "Elsewhere/x.txt", 0},
  };
  start();
  for (const Case& c : cases) {
    for (size_t i = 0; i < c.folders.size(); ++i) {
      const std::string local = tmp_.path() + toBackslashes("/" + c.folders[i]);
      fs::create_directories(local);
      controller_->addASync(static_cast<int32_t>(i + 1), false, serverRoot(700 + i, kRootActions),
                            local, {}, 1, [] {});
    }
    int32_t got = 0;
    controller_->dispatchItemEvent(tmp_.path() + toBackslashes("/" + c.path),
                                   [&](StorageHandler& e) { got = e.syncId(); });
    EXPECT_EQ(got, c.expected) << c.path;
    for (size_t i = 0; i < c.folders.size(); ++i)
      controller_->removeASync(static_cast<int32_t>(i + 1));
  }
  int32_t got = 0;
  controller_->dispatchItemEvent(tmp_.path() + toBackslashes("/A/x.txt"),
                                 [&](StorageHandler&) { got = 1; });
  EXPECT_EQ(got, 0) << "a removed folder gets no events";
}

TEST_F(ControllerTest, SettingChangeWakesOnlyWhenTheIntervalDropsToZero) {
  addStoredFolder(1, 555, 0, "One");
  start();
  auto engine = controller_->engine(1);
  // The task thread wakes itself once after its first scan; count from there.
  ASSERT_TRUE(testing::eventually([&] { return engine->wakeCount() != 0; }));
  struct Case {
    const char* from;
    const char* to;
    bool wakes;
  } cases[] = {{"1.0", "0", true}, {"0", "1.0", false}, {"1.0", "2.0", false}};
  for (const Case& c : cases) {
    exec(std::string("update settings set value='") + c.from + "' where key='syncTimeInterval'");
    controller_->settingChanged();
    const int64_t before = engine->wakeCount();
    exec(std::string("update settings set value='") + c.to + "' where key='syncTimeInterval'");
    controller_->settingChanged();
    EXPECT_EQ(engine->wakeCount() - before, c.wakes ? 1 : 0) << c.from << "->" << c.to;
  }
}

TEST_F(ControllerTest, StopSyncMarksIdleAndStartSyncWakes) {
  addStoredFolder(1, 555, 0, "One");
  start();
  auto engine = controller_->engine(1);
  ASSERT_TRUE(scanned(1, "One"));
  ASSERT_TRUE(testing::eventually([&] { return engine->wakeCount() != 0; }));
  controller_->statusReporter().setSyncing(1, true);
  controller_->stopSync();
  controller_->statusReporter().snapshot(1, [](const FolderStatus& s) { EXPECT_FALSE(s.syncing); });
  const int64_t before = engine->wakeCount();
  controller_->startSync();
  EXPECT_EQ(engine->wakeCount(), before + 1);
}

TEST_F(ControllerTest, StartAndStopOfAStoredFolder) {
  addStoredFolder(1, 555, 0, "One");
  addStoredFolder(2, 555, 1, "Off");
  start();
  controller_->stopASync(1);
  EXPECT_TRUE(controller_->runningIds().empty());
  testing::writeFile(tmp_.path() + toBackslashes("/One/while-stopped.txt"), "w");
  controller_->startASync(1);
  auto started = controller_->engine(1);
  ASSERT_TRUE(started);
  // Recorded by the full scan the start begins with.
  EXPECT_TRUE(testing::eventually(
      [&] { return testing::readRows(data_, 1).count("./One/while-stopped.txt") != 0; }));
  controller_->startASync(1);
  EXPECT_EQ(controller_->engine(1), started) << "a running folder is left as it is";
  controller_->startASync(2);   // stored as stopped
  controller_->startASync(42);  // unknown
  EXPECT_EQ(controller_->runningIds(), (std::vector<int32_t>{1}));
}

TEST_F(ControllerTest, HeartbeatIsRefusedWhileTheSessionIsOffline) {
  start();
  controller_->touch(1);
  EXPECT_EQ(controller_->heartbeatCount(), 0);
  controller_->touch(0);
  controller_->touch(2);
  EXPECT_EQ(controller_->heartbeatCount(), 2);
  session_->isOnline = true;
  controller_->touch(1);
  EXPECT_EQ(controller_->heartbeatCount(), 3);
}

}  // namespace
}  // namespace vorel
