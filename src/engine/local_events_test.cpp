#include <gtest/gtest.h>
#ifndef _WIN32
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <chrono>
#include <climits>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <thread>

#include "db/json_forms.h"
#include "db/local_db.h"
#include "engine/engine_testing.h"
#include "engine/storage_handler.h"
#include "util/app_config.h"
#include "util/file_handles.h"
#include "util/paths.h"
#include "util/shell.h"

namespace vorel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::FakeHost;
using testing::readRows;
using testing::writeFile;

constexpr int32_t kSyncId = 4;
constexpr int64_t kRootId = 19;

constexpr int32_t kAll = testing::kAllActions;

class EventsTest : public ::testing::Test {
 protected:
  EventsTest() {
    fs::create_directories(data + toBackslashes("/trash"));
    fs::create_directories(root);
    appConfig().dataFolder = data;
    appConfig().markerFileName = "folder.vsync";
    appConfig().accountId = 42;
    host = std::make_unique<FakeHost>(data);
    makeEngine(kAll);
  }
  ~EventsTest() override { engine.reset(); }
  void makeEngine(int32_t rootActions) {
    engine.reset();
    engine = std::make_unique<StorageHandler>(
        kSyncId, testing::rootRecord(kRootId, "Docs", rootActions), root, std::vector<int64_t>{},
        host->links(), -1, false, 99);
    engine->parseLocal(engine->eventsDb());  // records the root row and its marker
  }
  std::map<std::string, testing::Row> rows() { return readRows(data, kSyncId); }
  void accept() {
    testing::execSql(data, kSyncId,
                     "update vorel_files set fileId=id+1000, l_status=0 where fileId=-1;"
                     "update vorel_files set parentId=(select p.fileId from vorel_files p where "
                     "p.path=rtrim(rtrim(vorel_files.path, replace(vorel_files.path, '/', '')), "
                     "'/')) where parentId=-1");
  }
  std::vector<std::string> errorNames() { return host->status.errorNames(); }
  // The lock check of one round, with the answers' posted work run after it: the test thread
  // stands in for the task thread, which this fixture does not start.
  void checkLock(const FileRecord& rec) {
    engine->taskExecutor().checkLock(rec);
    (void)engine->runPostedWork();
  }
  std::vector<std::string> routes() {
    std::vector<std::string> out;
    for (const auto& call : host->files.calls()) out.push_back(call.route);
    return out;
  }
  // doc.txt, synchronised, then changed locally (state 8).
  void modifiedSyncedDoc() {
    writeFile(root + toBackslashes("/doc.txt"), "1");
    engine->createAnItem(root + toBackslashes("/doc.txt"));
    accept();
    testing::execSql(data, kSyncId,
                     "update vorel_files set l_status=8 where path='./Docs/doc.txt'");
  }
  // doc.txt's row as it is stored now, read through a connection of its own.
  FileRecord docRow() {
    FolderDB db(data, kSyncId, engine.get(), nullptr);
    db.openDB();
    FileRecord rec;
    EXPECT_TRUE(db.getFileByPath("./Docs/doc.txt", -1, &rec));
    return rec;
  }

  testing::TestFolder tmp;
  const std::string data = tmp.path() + toBackslashes("/data");
  const std::string root = tmp.path() + toBackslashes("/A/Docs");
  std::unique_ptr<FakeHost> host;
  std::unique_ptr<StorageHandler> engine;
};

TEST_F(EventsTest, CreatedFileAndFolderAreRecordedOnce) {
  writeFile(root + toBackslashes("/a.txt"), "a");
  writeFile(root + toBackslashes("/dir/b.txt"), "b");
  engine->createAnItem(root + toBackslashes("/a.txt"));
  engine->createAnItem(root + toBackslashes("/dir"));
  engine->createAnItem(root + toBackslashes("/dir"));  // repeated: known, nothing new
  auto r = rows();
  EXPECT_EQ(r["./Docs/a.txt"].l_status, LOCAL_NEW);
  EXPECT_EQ(r["./Docs/dir"].l_status, LOCAL_NEW);
  EXPECT_EQ(r["./Docs/dir/b.txt"].l_status, LOCAL_NEW);
  EXPECT_EQ(r.size(), 4u);
  EXPECT_EQ(engine->rewalkThreadCount(), 1u);
}

// An item of a new folder that another connection has recorded already (the scan, between
// the items it lets others write) is found, not recorded a second time: a second new row of
// the same path breaks the unique path and ends the process.
TEST_F(EventsTest, NewFolderWithItemsRecordedAlreadyKeepsThemOnce) {
  writeFile(root + toBackslashes("/dir/b.txt"), "b");
  writeFile(root + toBackslashes("/dir/c.txt"), "c");
  testing::execSql(data, kSyncId,
                   "insert into vorel_files(syncId, fileId, type, path, l_status, r_status, "
                   "parentId) values (4, -1, 1, './Docs/dir/b.txt', 3, 0, -1)");
  engine->createAnItem(root + toBackslashes("/dir"));
  auto r = rows();
  EXPECT_EQ(r["./Docs/dir"].l_status, LOCAL_NEW);
  EXPECT_EQ(r["./Docs/dir/b.txt"].l_status, LOCAL_NEW);
  EXPECT_EQ(r["./Docs/dir/c.txt"].l_status, LOCAL_NEW);
  EXPECT_EQ(r.size(), 4u);
}

// A scan on the task thread's connection and the walk of a new folder on the script thread's
// run at once, each letting the other in between items: every item ends up recorded once,
// and neither waits out the other's whole walk.
TEST_F(EventsTest, ScanAndTheWalkOfANewFolderAtOnce) {
  for (int i = 0; i < 1500; ++i) writeFile(root + toBackslashes("/big/f") + std::to_string(i), "x");
  for (int i = 0; i < 1500; ++i)
    writeFile(root + toBackslashes("/other/g") + std::to_string(i), "y");
  FolderDB taskDb(data, kSyncId, engine.get(), nullptr);
  taskDb.openDB();
  std::thread scan([&]() { engine->parseLocal(taskDb); });
  engine->createAnItem(root + toBackslashes("/big"));
  scan.join();
  auto r = rows();
  EXPECT_EQ(r.size(), 3003u);  // root, two folders, 3000 files, each once
  EXPECT_EQ(r["./Docs/big/f1499"].l_status, LOCAL_NEW);
  EXPECT_EQ(r["./Docs/other/g0"].l_status, LOCAL_NEW);
}

// A copy that is still going on when a walk runs is walked again 10 s after that walk, not
// right after it (where it would find nothing new and end the following).
TEST_F(EventsTest, LargeCopyIsWalkedAgainUntilNothingNewAppears) {
  writeFile(root + toBackslashes("/copy/f0.txt"), "0");
  const auto start = std::chrono::steady_clock::now();
  auto recordedAt = [&](const std::string& stored) {
    while (!rows().count(stored) && std::chrono::steady_clock::now() - start < 40s)
      std::this_thread::sleep_for(100ms);
    return std::chrono::steady_clock::now() - start;
  };
  engine->createAnItem(root + toBackslashes("/copy"));
  EXPECT_EQ(engine->rewalkThreadCount(), 1u);
  writeFile(root + toBackslashes("/copy/later/f1.txt"), "1");  // the copy goes on, unreported
  EXPECT_FALSE(rows().count("./Docs/copy/later"));
  // Each walk records what came since the one before; every walk is 10 s after the last.
  const auto first = recordedAt("./Docs/copy/later/f1.txt");
  EXPECT_GE(first, 9s);
  EXPECT_LT(first, 15s);
  EXPECT_EQ(rows()["./Docs/copy/later"].l_status, LOCAL_NEW);
  writeFile(root + toBackslashes("/copy/later/f2.txt"), "2");
  const auto second = recordedAt("./Docs/copy/later/f2.txt");
  EXPECT_GE(second - first, 8s);
  EXPECT_LT(second - first, 13s);
  // The walk after that records nothing and ends the thread; the next event joins it.
  writeFile(root + toBackslashes("/other.txt"), "o");
  while (engine->rewalkThreadCount() != 0 && std::chrono::steady_clock::now() - start < 45s) {
    engine->createAnItem(root + toBackslashes("/other.txt"));
    std::this_thread::sleep_for(200ms);
  }
  const auto ended = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(engine->rewalkThreadCount(), 0u);
  EXPECT_GE(ended - second, 8s);
  EXPECT_LT(ended - second, 14s);
  EXPECT_EQ(rows()["./Docs/other.txt"].l_status, LOCAL_NEW);
}

// An item reported inside a folder that a re-walk follows is recorded at once. Left to the
// folder's next walk, it was lost when that walk had passed its place already, or, as here,
// when the folder moved before it: the walk finds nothing at the old path and ends.
TEST_F(EventsTest, ItemReportedInsideAFollowedFolderSurvivesTheFolderMovingAway) {
  writeFile(root + toBackslashes("/made/f0.txt"), "0");
  engine->createAnItem(root + toBackslashes("/made"));
  ASSERT_EQ(engine->rewalkThreadCount(), 1u);
  writeFile(root + toBackslashes("/made/inner/f1.txt"), "1");
  engine->createAnItem(root + toBackslashes("/made/inner"));
  EXPECT_EQ(rows()["./Docs/made/inner/f1.txt"].l_status, LOCAL_NEW);
  EXPECT_EQ(engine->rewalkThreadCount(), 1u);  // the folder's thread covers what is inside
  fs::rename(root + toBackslashes("/made"), root + toBackslashes("/moved"));
  engine->renameAnItem(root + toBackslashes("/made"), root + toBackslashes("/moved"));
  // The thread's walk of the old path finds nothing and ends; the next event joins it.
  writeFile(root + toBackslashes("/other.txt"), "o");
  const auto start = std::chrono::steady_clock::now();
  while (engine->rewalkThreadCount() != 0 && std::chrono::steady_clock::now() - start < 30s) {
    engine->createAnItem(root + toBackslashes("/other.txt"));
    std::this_thread::sleep_for(200ms);
  }
  ASSERT_EQ(engine->rewalkThreadCount(), 0u);
  auto r = rows();
  EXPECT_EQ(r["./Docs/moved/inner"].l_status, LOCAL_NEW);
  EXPECT_EQ(r["./Docs/moved/inner/f1.txt"].l_status, LOCAL_NEW);
  EXPECT_EQ(r["./Docs/moved/f0.txt"].l_status, LOCAL_NEW);
  EXPECT_FALSE(r.count("./Docs/made/inner/f1.txt"));
}

TEST_F(EventsTest, DestructionEndsASleepingRewalkAtOnce) {
  writeFile(root + toBackslashes("/copy/f0.txt"), "0");
  engine->createAnItem(root + toBackslashes("/copy"));
  ASSERT_EQ(engine->rewalkThreadCount(), 1u);
  const auto start = std::chrono::steady_clock::now();
  engine.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

TEST_F(EventsTest, BadInputIsLoggedAndChangesNothing) {
  writeFile(root + toBackslashes("/known.txt"), "k");
  engine->createAnItem(root + toBackslashes("/known.txt"));
  accept();
  const auto before = rows();
  writeFile(root + toBackslashes("/.hidden.txt"), "h");
  writeFile(root + toBackslashes("/part.voreltemp"), "t");
  writeFile(tmp.path() + toBackslashes("/A/elsewhere.txt"), "e");
  engine->createAnItem(root + toBackslashes("/vanished.txt"));
  engine->createAnItem(root + toBackslashes("/.hidden.txt"));
  engine->createAnItem(root + toBackslashes("/part.voreltemp"));
  engine->newVersion(root + toBackslashes("/vanished.txt"));
  engine->newVersion(root + toBackslashes("/.hidden.txt"));
  engine->newVersion(root + toBackslashes("/part.voreltemp"));
  engine->removeAnItem(root + toBackslashes("/never-seen.txt"));
  engine->removeAnItem(root + toBackslashes("/known.txt"));  // still there: not a removal
  engine->renameAnItem(root + toBackslashes("/a"), root + toBackslashes("/missing-target"));
  engine->renameAnItem(root + toBackslashes("/x"),
                       root + toBackslashes("/known.txt"));  // target already known
  engine->createAnItem(root + toBackslashes("/no/parent/here.txt"));
  auto r = rows();
  EXPECT_EQ(r.size(), before.size());
  for (auto& [path, row] : r) {
    EXPECT_EQ(row.l_status, before.at(path).l_status) << path;
  }
}

// Paths the watcher should never send, but which would otherwise record the sync root a
// second time, store ".." in a row or read a file outside the folder through a link.
TEST_F(EventsTest, EventPathsThatAreNotPlainOrPassThroughALinkAreIgnored) {
  writeFile(root + toBackslashes("/sub/y.txt"), "y");
  writeFile(root + toBackslashes("/known.txt"), "k");
  writeFile(root + toBackslashes("/x.txt"), "x");
  writeFile(root + toBackslashes("/linked.txt"), "l");
  writeFile(tmp.path() + toBackslashes("/outside/secret.txt"), "s");
  engine->parseLocal(engine->eventsDb());
  accept();
  fs::remove(root +
             toBackslashes("/x.txt"));  // "x.txt" reached through odd forms below is new again
  fs::remove(root + toBackslashes("/linked.txt"));
  fs::create_symlink(tmp.path() + toBackslashes("/outside/secret.txt"),
                     root + toBackslashes("/linked.txt"));
  fs::create_directory_symlink(root + toBackslashes("/sub"), root + toBackslashes("/inlink"));
  writeFile(root + toBackslashes("/sub/x.txt"), "x");
  const auto before = rows();
  const std::string odd[] = {root + toBackslashes("/"),
                             root + toBackslashes("//sub"),
                             root + toBackslashes("/./sub/x.txt"),
                             root + toBackslashes("/sub/../sub/x.txt"),
                             root + toBackslashes("/sub//x.txt"),
                             root + toBackslashes("/sub/x.txt/"),
                             root + toBackslashes("/inlink/x.txt"),
                             root + toBackslashes("/../outside")};
  for (const std::string& p : odd) {
    engine->createAnItem(p);
    engine->newVersion(p);
    engine->removeAnItem(p);
  }
  engine->newVersion(root +
                     toBackslashes("/linked.txt"));  // a synchronised file replaced by a link
  engine->createAnItem(root + toBackslashes("/inlink"));
  engine->renameAnItem(root + toBackslashes("/known.txt"),
                       root + toBackslashes("/sub/../known.txt"));
  engine->renameAnItem(root + toBackslashes("/sub/../known.txt"),
                       root + toBackslashes("/sub/x.txt"));
  auto r = rows();
  EXPECT_EQ(r.size(), before.size());
  for (auto& [path, row] : r) {
    EXPECT_EQ(row.l_status, before.at(path).l_status) << path;
  }
  // The plain form of the same path is recorded as usual.
  engine->createAnItem(root + toBackslashes("/sub/x.txt"));
  EXPECT_EQ(rows()["./Docs/sub/x.txt"].l_status, LOCAL_NEW);
}

TEST_F(EventsTest, RemoveBeforeCreateAndRenameOfAnUnknownPath) {
  engine->removeAnItem(root + toBackslashes("/soon.txt"));  // nothing known, nothing on disk
  writeFile(root + toBackslashes("/soon.txt"), "s");
  engine->createAnItem(root + toBackslashes("/soon.txt"));
  writeFile(root + toBackslashes("/arrived.txt"), "a");
  engine->renameAnItem(root + toBackslashes("/unknown.txt"),
                       root + toBackslashes("/arrived.txt"));  // becomes a creation
  auto r = rows();
  EXPECT_EQ(r["./Docs/soon.txt"].l_status, LOCAL_NEW);
  EXPECT_EQ(r["./Docs/arrived.txt"].l_status, LOCAL_NEW);
}

TEST_F(EventsTest, RenameMoveAndRemoval) {
  writeFile(root + toBackslashes("/f.txt"), "f");
  writeFile(root + toBackslashes("/dir/g.txt"), "g");
  writeFile(root + toBackslashes("/new.txt"), "n");
  fs::create_directories(root + toBackslashes("/other"));
  engine->createAnItem(root + toBackslashes("/f.txt"));
  engine->createAnItem(root + toBackslashes("/dir"));
  engine->createAnItem(root + toBackslashes("/other"));
  accept();
  engine->createAnItem(root + toBackslashes("/new.txt"));  // stays LOCAL_NEW

  fs::rename(root + toBackslashes("/f.txt"), root + toBackslashes("/f2.txt"));
  engine->renameAnItem(root + toBackslashes("/f.txt"), root + toBackslashes("/f2.txt"));
  fs::rename(root + toBackslashes("/dir"), root + toBackslashes("/other/dir"));
  engine->renameAnItem(root + toBackslashes("/dir"), root + toBackslashes("/other/dir"));
  fs::rename(root + toBackslashes("/new.txt"), root + toBackslashes("/new2.txt"));
  engine->renameAnItem(root + toBackslashes("/new.txt"), root + toBackslashes("/new2.txt"));
  auto r = rows();
  EXPECT_EQ(r["./Docs/f2.txt"].l_status, LOCAL_RENAMED);
  EXPECT_EQ(r["./Docs/other/dir"].l_status, LOCAL_MOVED);
  EXPECT_EQ(r["./Docs/other/dir"].parentId, r["./Docs/other"].fileId);
  EXPECT_TRUE(r.count("./Docs/other/dir/g.txt"));
  EXPECT_EQ(r["./Docs/new2.txt"].l_status, LOCAL_NEW);

  fs::remove(root + toBackslashes("/f2.txt"));
  engine->removeAnItem(root + toBackslashes("/f2.txt"));
  fs::remove(root + toBackslashes("/new2.txt"));
  engine->removeAnItem(root + toBackslashes("/new2.txt"));
  r = rows();
  EXPECT_EQ(r["./Docs/f2.txt"].l_status, LOCAL_DELETED);
  EXPECT_EQ(r["./Docs/f2.txt"].r_status, REMOVED);
  EXPECT_FALSE(r.count("./Docs/new2.txt"));

  // Moved out of the sync folder: gone for this folder.
  fs::rename(root + toBackslashes("/other/dir"), tmp.path() + toBackslashes("/A/dir"));
  engine->renameAnItem(root + toBackslashes("/other/dir"), tmp.path() + toBackslashes("/A/dir"));
  r = rows();
  EXPECT_EQ(r["./Docs/other/dir"].l_status, LOCAL_DELETED);
  EXPECT_FALSE(r.count("./Docs/other/dir/g.txt"));
}

// The removal of a file renamed while the server's new version of it waited for download
// would delete that version on the server, which the engine never had: it is not taken, as
// for a file still to download, and the version comes down under the new name.
TEST_F(EventsTest, RemovalOfARenamedFileWaitingForTheServersVersionIsNotTaken) {
  for (const int32_t before : {NOT_DOWNLOADED, SYNCED}) {
    SCOPED_TRACE(before);
    const std::string name = "v" + std::to_string(before);
    writeFile(root + toBackslashes("/" + name + ".txt"), "old");
    engine->createAnItem(root + toBackslashes("/" + name + ".txt"));
    accept();
    testing::execSql(data, kSyncId,
                     "update vorel_files set l_status=" + std::to_string(before) +
                         " where path='./Docs/" + name + ".txt'");
    fs::rename(root + toBackslashes("/" + name + ".txt"),
               root + toBackslashes("/" + name + "-r.txt"));
    engine->renameAnItem(root + toBackslashes("/" + name + ".txt"),
                         root + toBackslashes("/" + name + "-r.txt"));
    fs::remove(root + toBackslashes("/" + name + "-r.txt"));
    engine->removeAnItem(root + toBackslashes("/" + name + "-r.txt"));
    const testing::Row row = rows()["./Docs/" + name + "-r.txt"];
    if (before == NOT_DOWNLOADED) {
      EXPECT_EQ(row.l_status, LOCAL_RENAMED);
      EXPECT_EQ(row.r_status, PRESENT);
    } else {
      EXPECT_EQ(row.l_status, LOCAL_DELETED);
      EXPECT_EQ(row.r_status, REMOVED);
    }
  }
}

// A rename event that comes after the engine put the row's content back at the old path (a
// download that finished in between): the file there is the row's, and the moved one is new.
// A new file the user made under the old name is not the row's content: the rename stands.
TEST_F(EventsTest, RenameWhoseOldPathHoldsTheRecordedContentAgainRecordsTheMovedFileAsNew) {
  for (const bool downloaded : {true, false}) {
    SCOPED_TRACE(downloaded ? "the engine's download at the old path" : "a new file there");
    const std::string a = downloaded ? "d.txt" : "n.txt";
    const std::string b = downloaded ? "d-moved.txt" : "n-moved.txt";
    writeFile(root + toBackslashes("/" + a), "first");
    engine->createAnItem(root + toBackslashes("/" + a));
    accept();
    fs::rename(root + toBackslashes("/" + a), root + toBackslashes("/" + b));
    writeFile(root + toBackslashes("/" + a), "second");
    testing::setMTime(root + toBackslashes("/" + a), 1900000000);
    if (downloaded) {
      std::string update = "update vorel_files set mTime=1900000000, digest='";
      update += fileDigest(root + toBackslashes("/" + a));
      update += "' where path='./Docs/" + a + "'";
      testing::execSql(data, kSyncId, update);
    }
    engine->renameAnItem(root + toBackslashes("/" + a), root + toBackslashes("/" + b));
    auto r = rows();
    if (downloaded) {
      EXPECT_EQ(r["./Docs/" + a].l_status, SYNCED);
      EXPECT_EQ(r["./Docs/" + b].l_status, LOCAL_NEW);
      EXPECT_EQ(r["./Docs/" + b].fileId, kNoId);
      EXPECT_TRUE(engine->scanRequested());
    } else {
      EXPECT_EQ(r["./Docs/" + b].l_status, LOCAL_RENAMED);
      EXPECT_EQ(r.count("./Docs/" + a), 0u);
    }
  }
}

// An item moved over another known one replaced it. Ignoring the event left the moved item's
// row at its old path and the replaced one's at the new path, both synchronised, while the
// file there held the moved content. A file is taken as the watcher reports such a move in one
// batch: the old path is removed and the file at the new path is a new version of the item
// there (which keeps its versions: an editor's save through a temporary file is this too). A
// folder moved over an empty one keeps its items: the empty one is removed. An event that
// finds the replaced item's own content there, or a move of a file whose server version is
// still to come down, changes nothing.
TEST_F(EventsTest, MoveOverAnotherKnownItemReplacesIt) {
  const struct {
    const char* what;
    int32_t movedState;   // LOCAL_NEW: it never reached the server
    int32_t targetState;  // the replaced item's state
    int32_t targetAfter;
    bool folder;
    bool ownContent;  // the replaced item's own content is there (a stale event)
    bool replaced;
  } cases[] = {
      {"a file over a synchronised file", SYNCED, SYNCED, LOCAL_MODIFIED, false, false, true},
      {"a new file over a synchronised file", LOCAL_NEW, SYNCED, LOCAL_MODIFIED, false, false,
       true},
      {"a file over a new file", SYNCED, LOCAL_NEW, LOCAL_NEW, false, false, true},
      {"a file over an edited file", SYNCED, LOCAL_MODIFIED, LOCAL_MODIFIED, false, false, true},
      {"a file over a file to download", SYNCED, NOT_DOWNLOADED, NOT_DOWNLOADED, false, false,
       false},
      {"a file to download over a file", NOT_DOWNLOADED, SYNCED, SYNCED, false, false, false},
      {"an event that finds the old content", SYNCED, SYNCED, SYNCED, false, true, false},
      {"a folder over an empty folder", SYNCED, SYNCED, LOCAL_DELETED, true, false, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string dir = "c" + std::to_string(n++);
    const std::string from = dir + "/m";
    const std::string to = dir + "/sub/m";
    fs::create_directories(root + toBackslashes("/" + dir + "/sub"));
    if (c.folder) {
      fs::create_directories(root + toBackslashes("/" + from + "/inner"));
      fs::create_directories(root + toBackslashes("/" + to));
    } else {
      writeFile(root + toBackslashes("/" + from), "moved content");
      writeFile(root + toBackslashes("/" + to), "replaced content");
    }
    engine->createAnItem(root + toBackslashes("/" + dir));
    accept();
    if (!c.folder) {  // the digests a synchronisation records
      for (const std::string& file : {from, to}) {
        std::string update = "update vorel_files set digest='";
        update += fileDigest(root + toBackslashes("/" + file));
        update += "' where path='./Docs/" + file + "'";
        testing::execSql(data, kSyncId, update);
      }
    }
    for (const auto& [path, state] : {std::pair{from, c.movedState}, {to, c.targetState}}) {
      testing::execSql(data, kSyncId,
                       "update vorel_files set l_status=" + std::to_string(state) +
                           (state == LOCAL_NEW ? ", fileId=-1" : "") + " where path='./Docs/" +
                           path + "'");
    }
    const auto before = rows();
    const int64_t movedId = before.at("./Docs/" + from).id;
    const int64_t replacedId = before.at("./Docs/" + to).id;
    if (c.ownContent) {
      fs::remove(root + toBackslashes("/" + from));  // the move already undone by another one, say
    } else if (c.folder) {
      fs::remove_all(root + toBackslashes("/" + to));
      fs::rename(root + toBackslashes("/" + from), root + toBackslashes("/" + to));
    } else {
      fs::rename(root + toBackslashes("/" + from), root + toBackslashes("/" + to));
    }
    engine->renameAnItem(root + toBackslashes("/" + from), root + toBackslashes("/" + to));

    FolderDB db(data, kSyncId, engine.get(), nullptr);
    db.openDB();
    // Each row's place and states, "" when it is gone.
    auto stateOf = [&](int64_t id) {
      std::string state;
      EXPECT_EQ(db.queryValue("select coalesce(group_concat(path||' '||l_status||'/'||r_status),"
                              "'') from vorel_files where id=" +
                                  std::to_string(id),
                              &state),
                SQLITE_OK);
      return state;
    };
    const std::string movedWas = "./Docs/" + from + " " + std::to_string(c.movedState) + "/0";
    const std::string targetWas = "./Docs/" + to + " " + std::to_string(c.targetState) + "/0";
    if (!c.replaced) {
      EXPECT_EQ(stateOf(movedId), movedWas);
      EXPECT_EQ(stateOf(replacedId), targetWas);
    } else if (c.folder) {
      EXPECT_EQ(stateOf(movedId), "./Docs/" + to + " 6/0");
      EXPECT_EQ(stateOf(replacedId), "./Docs/" + to + " 4/1");
      EXPECT_EQ(rows()["./Docs/" + to + "/inner"].l_status, SYNCED);
    } else {
      EXPECT_EQ(stateOf(movedId), c.movedState == LOCAL_NEW ? "" : "./Docs/" + from + " 4/1");
      EXPECT_EQ(stateOf(replacedId), "./Docs/" + to + " " + std::to_string(c.targetAfter) + "/0");
    }
  }
}

// The conflict copy the engine made of a local edit has the identity the file had, and the
// watcher may report the copy's move from the file's path. That is the copy's move: taking it
// for the file's rename sent the rename, and the server's version then came down over the
// copy's content. The user's own move of the file, beside a copy that stayed, is a rename.
TEST_F(EventsTest, ConflictCopyMovedOnIsTheCopysMoveNotTheOriginalsRename) {
  enum class Copy { kRecorded, kRowGone, kNotRecordedYet };
  const struct {
    const char* what;
    Copy copy;
    bool downloaded;  // the server's version is at the file's path already
    bool copyMoved;   // the copy moved on (else the file itself was moved, the copy stayed)
    bool toCopyName;  // the event names the copy's own path (the engine's move aside)
  } cases[] = {
      {"the copy moved on, the download to come", Copy::kRecorded, false, true, false},
      {"the copy moved on, the download done", Copy::kRecorded, true, true, false},
      {"the copy moved on, its row gone with its creation", Copy::kRowGone, false, true, false},
      {"the move aside itself, the copy not recorded yet", Copy::kNotRecordedYet, false, true,
       true},
      {"the file moved by the user, an older copy stayed", Copy::kRecorded, false, false, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string stem = "doc" + std::to_string(n++);
    const std::string file = stem + ".txt";
    const std::string copyName = stem + " (conflict copy 2026-12-31 101010).txt";
    writeFile(root + toBackslashes("/" + file), "the local edit");
    engine->createAnItem(root + toBackslashes("/" + file));
    accept();
    // The engine moves the edit aside and records the copy; the row waits for the download.
    fs::rename(root + toBackslashes("/" + file), root + toBackslashes("/" + copyName));
    if (c.copy != Copy::kNotRecordedYet)
      engine->recordNewLocalFile(root + toBackslashes("/" + copyName));
    testing::execSql(data, kSyncId,
                     "update vorel_files set l_status=1 where path='./Docs/" + file + "'");
    if (c.downloaded) {
      writeFile(root + toBackslashes("/" + file), "the server's version");
      testing::setMTime(root + toBackslashes("/" + file), 1900000000);
      std::string update = "update vorel_files set l_status=0, mTime=1900000000, digest='";
      update += fileDigest(root + toBackslashes("/" + file));
      update += "' where path='./Docs/" + file + "'";
      testing::execSql(data, kSyncId, update);
    }
    const std::string to = c.toCopyName ? copyName : stem + " moved on.txt";
    if (!c.copyMoved) {
      // A copy from an earlier conflict beside the file, which waits for a version of its own.
      writeFile(root + toBackslashes("/" + file), "the local content");
      fs::rename(root + toBackslashes("/" + file), root + toBackslashes("/" + to));
    } else if (!c.toCopyName) {
      fs::rename(root + toBackslashes("/" + copyName), root + toBackslashes("/" + to));
    }
    if (c.copy == Copy::kRowGone) {
      testing::execSql(data, kSyncId,
                       "delete from vorel_files where path='./Docs/" + copyName + "'");
    }
    const int64_t fileRow = rows()["./Docs/" + file].id;
    engine->renameAnItem(root + toBackslashes("/" + file), root + toBackslashes("/" + to));
    auto r = rows();
    if (c.copyMoved) {
      EXPECT_EQ(r["./Docs/" + file].id, fileRow) << "the file's row stays where it was";
      EXPECT_EQ(r["./Docs/" + file].l_status, c.downloaded ? SYNCED : NOT_DOWNLOADED);
      EXPECT_EQ(r["./Docs/" + to].l_status, LOCAL_NEW);
      EXPECT_EQ(r["./Docs/" + to].fileId, kNoId);
      if (!c.toCopyName) {
        EXPECT_EQ(r.count("./Docs/" + copyName), 0u);
      }
    } else {
      EXPECT_EQ(r["./Docs/" + to].id, fileRow);
      EXPECT_EQ(r["./Docs/" + to].l_status, LOCAL_RENAMED);
      EXPECT_EQ(r["./Docs/" + copyName].l_status, LOCAL_NEW);
    }
  }
}

// A rename event whose new path is gone again: while the old path still holds the item the
// event is stale and changes nothing; when the item is at neither place (moved into a folder
// the engine then took away for a server removal, say) the row would stay synchronised
// without a file, and the next round scans.
TEST_F(EventsTest, RenameToAPathThatIsGoneAgain) {
  for (const bool oldPathGone : {false, true}) {
    SCOPED_TRACE(oldPathGone ? "gone from both places" : "still at the old path");
    engine = nullptr;
    makeEngine(kAll);
    const std::string name = oldPathGone ? "gone.txt" : "here.txt";
    writeFile(root + toBackslashes("/" + name), "content");
    engine->createAnItem(root + toBackslashes("/" + name));
    accept();
    if (oldPathGone) fs::remove(root + toBackslashes("/" + name));
    engine->renameAnItem(root + toBackslashes("/" + name),
                         root + toBackslashes("/elsewhere/" + name));
    EXPECT_EQ(rows()["./Docs/" + name].l_status, SYNCED);
    EXPECT_EQ(engine->scanRequested(), oldPathGone);
  }
}

// Two renames of one file quicker than the watcher saw them apart come as two steps through
// the name held between them, which is gone again: the engine knows the item under the first
// name (both renames the user's) or under the second (the first the engine's own, for a
// server rename). Either way its row ends at the last name; taking the second step for a new
// file left the row synchronised without a file and sent the file up as another item.
TEST_F(EventsTest, RenameInStepsThroughANameGoneAgainKeepsTheRow) {
  // The engine knows the item under the first name or under the one between; each case has
  // names of its own in the same folder.
  for (const bool knowsFirst : {true, false}) {
    const std::string pre = knowsFirst ? "first " : "between ";
    SCOPED_TRACE(pre);
    const std::string a = pre + "a.txt";
    const std::string b = pre + "b.txt";
    const std::string c = pre + "c.txt";
    const std::string known = knowsFirst ? a : b;
    const auto at = [this](const std::string& name) { return root + toBackslashes("/") + name; };
    writeFile(at(known), "content");
    engine->createAnItem(at(known));
    accept();
    const int64_t id = rows()["./Docs/" + known].id;
    fs::rename(at(known), at(c));
    engine->renameAnItem(at(a), at(b));
    engine->renameAnItem(at(b), at(c));
    const auto r = rows();
    ASSERT_TRUE(r.count("./Docs/" + c));
    EXPECT_EQ(r.at("./Docs/" + c).id, id);
    EXPECT_EQ(r.at("./Docs/" + c).l_status, LOCAL_RENAMED);
    EXPECT_FALSE(r.count("./Docs/" + a));
    EXPECT_FALSE(r.count("./Docs/" + b));
  }
}

TEST_F(EventsTest, RemovalsAreIgnoredWhileTheSyncRootIsGone) {
  writeFile(root + toBackslashes("/a.txt"), "a");
  writeFile(root + toBackslashes("/d/b.txt"), "b");
  engine->createAnItem(root + toBackslashes("/a.txt"));
  engine->createAnItem(root + toBackslashes("/d"));
  accept();
  // Missing; an empty mount point; a mount point that holds a file but not the marker.
  for (int bare : {0, 1, 2}) {
    fs::remove_all(root);
    if (bare) fs::create_directories(root);
    if (bare == 2) writeFile(root + toBackslashes("/other.txt"), "o");
    engine->removeAnItem(root + toBackslashes("/a.txt"));
    engine->removeAnItem(root + toBackslashes("/d"));
    auto r = rows();
    EXPECT_EQ(r["./Docs/a.txt"].l_status, SYNCED) << bare;
    EXPECT_EQ(r["./Docs/d"].l_status, SYNCED) << bare;
    EXPECT_EQ(r["./Docs/d/b.txt"].l_status, SYNCED) << bare;
  }
  EXPECT_EQ(host->status.remoteDeletions.load(), 0);
}

TEST_F(EventsTest, RemovalOfAFolderRenamedInPlaceBecomesARename) {
  writeFile(root + toBackslashes("/old/x.txt"), "x");
  engine->createAnItem(root + toBackslashes("/old"));
  accept();
  fs::rename(root + toBackslashes("/old"), root + toBackslashes("/fresh"));
  engine->removeAnItem(root + toBackslashes("/old"));
  auto r = rows();
  EXPECT_EQ(r["./Docs/fresh"].l_status, LOCAL_RENAMED);
  EXPECT_TRUE(r.count("./Docs/fresh/x.txt"));
  EXPECT_FALSE(r.count("./Docs/old"));
}

// An event inside a folder renamed on disk before its rename was recorded: the folder's
// marker names a row still stored under the old path. The rename is recorded first, so the
// written file is its known row, not a second one (on which the folder's rename failed).
TEST_F(EventsTest, EventInAFolderWhoseRenameIsNotRecordedYetRecordsTheRenameFirst) {
  writeFile(root + toBackslashes("/old/x.txt"), "1");
  engine->createAnItem(root + toBackslashes("/old"));
  accept();
  fs::rename(root + toBackslashes("/old"),
             root + toBackslashes("/fresh"));  // its event comes later
  writeFile(root + toBackslashes("/fresh/x.txt"), "2");
  testing::setMTime(root + toBackslashes("/fresh/x.txt"), 5000);
  engine->newVersion(root + toBackslashes("/fresh/x.txt"));
  engine->renameAnItem(root + toBackslashes("/old"), root + toBackslashes("/fresh"));
  auto r = rows();
  EXPECT_EQ(r.size(), 3u);
  EXPECT_EQ(r["./Docs/fresh"].l_status, LOCAL_RENAMED);
  EXPECT_EQ(r["./Docs/fresh/x.txt"].l_status, LOCAL_MODIFIED);
  EXPECT_FALSE(r.count("./Docs/old/x.txt"));
}

#ifndef _WIN32
// Reports that a file was opened or closed (inotify), so that a test can act while another
// thread reads the file.
class FileWatch {
 public:
  explicit FileWatch(const std::string& path) : fd_(inotify_init1(IN_NONBLOCK)) {
    EXPECT_GE(inotify_add_watch(fd_, path.c_str(), IN_OPEN | IN_CLOSE_NOWRITE), 0);
  }
  ~FileWatch() { close(fd_); }
  FileWatch(const FileWatch&) = delete;
  FileWatch& operator=(const FileWatch&) = delete;
  // Waits up to limit for an event of mask (one that came before counts); true when it came.
  bool await(uint32_t mask, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      alignas(inotify_event) char buf[4096];
      const ssize_t n = read(fd_, buf, sizeof buf);
      for (ssize_t at = 0; at < n;) {
        const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
        seen_ |= e->mask;
        at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
      }
      if (seen_ & mask) {
        seen_ &= ~mask;
        return true;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd pfd{fd_, POLLIN, 0};
      (void)poll(&pfd, 1, static_cast<int>(left.count()));
    }
  }

 private:
  int fd_;
  uint32_t seen_ = 0;
};

// A large file's digest is read outside the transaction, so the others can write meanwhile.
// A removal or rename recorded during the read is kept: the reader does not write the row it
// read before (a removal's 4 became 8, and the server copy came back; a rename was lost).
#endif

TEST_F(EventsTest, ChangesRecordedWhileALargeFileIsDigestedAreKept) {
#ifdef _WIN32
  GTEST_SKIP() << "the change is made when the reader opens the file, which only inotify tells";
#else
  const std::string big = root + toBackslashes("/big.bin");
  const std::string moved = root + toBackslashes("/big2.bin");
  FolderDB taskDb(data, kSyncId, engine.get(), nullptr);
  taskDb.openDB();
  struct Case {
    const char* name;
    bool scanReads;  // the scan reads and an event changes, or the other way round
    bool rename;
    const char* stored;
    int32_t lStatus;
  } cases[] = {
      {"removal event during the scan's read", true, false, "./Docs/big.bin", LOCAL_DELETED},
      {"rename event during the scan's read", true, true, "./Docs/big2.bin", LOCAL_RENAMED},
      {"scan removes during the event's read", false, false, "./Docs/big.bin", LOCAL_DELETED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    { std::ofstream(big, std::ios::binary) << "x"; }
    // Sparse; its digest takes most of a second, time enough for the change on a busy machine.
    fs::resize_file(big, 512LL << 20);
    engine->createAnItem(big);
    accept();
    testing::setMTime(big, 7000);  // changed since: its digest is read and compared
    FileWatch watch(big);
    bool during = false;
    auto change = [&] {
      ASSERT_TRUE(watch.await(IN_OPEN, 20s));
      if (c.scanReads && c.rename) {
        fs::rename(big, moved);
        engine->renameAnItem(big, moved);
      } else if (c.scanReads) {
        fs::remove(big);
        engine->removeAnItem(big);
      } else {
        fs::remove(big);
        engine->parseLocal(taskDb);
      }
      during = !watch.await(IN_CLOSE_NOWRITE, 0ms);
    };
    if (c.scanReads) {
      std::thread scan([&] { engine->parseLocal(taskDb); });
      change();
      scan.join();
    } else {
      std::thread other(change);
      engine->newVersion(big);
      other.join();
    }
    EXPECT_TRUE(during) << "the change came after the read: the case shows nothing";
    auto r = rows();
    EXPECT_EQ(r[c.stored].l_status, c.lStatus);
    if (c.lStatus == LOCAL_DELETED) {
      EXPECT_EQ(r[c.stored].r_status, REMOVED);
    }
    if (c.rename) {
      EXPECT_FALSE(r.count("./Docs/big.bin"));
    }
    // Gone from the server's view too, for the next case.
    std::error_code ignored;
    fs::remove(moved, ignored);
    testing::execSql(data, kSyncId, "delete from vorel_files where path like './Docs/big%'");
  }
#endif
}

// A creation event inside a folder renamed on disk while a new folder took its old name: the
// marker at the old path names another row (or none), so the folder is the renamed one. Its
// rename is recorded, then the item under it; nothing waits for a full scan.
TEST_F(EventsTest, CreationInAFolderRenamedWhileANewOneTookItsNameIsRecorded) {
  writeFile(root + toBackslashes("/old/x.txt"), "1");
  engine->createAnItem(root + toBackslashes("/old"));
  accept();
  const auto before = rows();
  fs::rename(root + toBackslashes("/old"),
             root + toBackslashes("/fresh"));  // its event comes later
  fs::create_directory(root + toBackslashes("/old"));
  writeFile(root + toBackslashes("/fresh/new.txt"), "n");
  engine->createAnItem(root + toBackslashes("/fresh/new.txt"));
  auto r = rows();
  EXPECT_EQ(r["./Docs/fresh"].id, before.at("./Docs/old").id);
  EXPECT_EQ(r["./Docs/fresh"].l_status, LOCAL_RENAMED);
  EXPECT_EQ(r["./Docs/fresh/x.txt"].id, before.at("./Docs/old/x.txt").id);
  EXPECT_EQ(r["./Docs/fresh/new.txt"].l_status, LOCAL_NEW);
  EXPECT_EQ(r["./Docs/fresh/new.txt"].parentId, r["./Docs/fresh"].fileId);
  EXPECT_FALSE(r.count("./Docs/old"));
  engine->renameAnItem(root + toBackslashes("/old"),
                       root + toBackslashes("/fresh"));  // late: known already
  engine->createAnItem(root + toBackslashes("/old"));
  r = rows();
  EXPECT_EQ(r["./Docs/old"].l_status, LOCAL_NEW);
  EXPECT_NE(r["./Docs/old"].id, before.at("./Docs/old").id);
  EXPECT_EQ(r.size(), 5u);
}

// A creation event inside a copy that still carries its source's markers, before the copy's
// own event: the marker's row is in place at its own path, so the event cannot tell which
// folder is which. It leaves the item to the next round, whose full scan records the copy.
TEST_F(EventsTest, CreationInsideACopyNotRecordedYetIsLeftToTheNextRoundsScan) {
  writeFile(root + toBackslashes("/src/x.txt"), "1");
  engine->createAnItem(root + toBackslashes("/src"));
  accept();
  host->files.online = true;
  host->shared.syncSettings.syncTimeInterval = 0.0f;  // every change is synchronised at once
  engine->start(false);
  ASSERT_TRUE(testing::eventually([&] { return host->status.roundsFinished.load() >= 1; }));
  fs::copy(root + toBackslashes("/src"), root + toBackslashes("/copy"),
           fs::copy_options::recursive);  // markers included
  writeFile(root + toBackslashes("/copy/new.txt"), "n");
  engine->createAnItem(root + toBackslashes("/copy/new.txt"));
  (void)testing::eventually([&] { return rows().count("./Docs/copy/new.txt") != 0; });
  // The rounds go on meanwhile (one may be rewriting the copy's marker): look at what they
  // left once they ended.
  engine->stop();
  auto r = rows();
  EXPECT_EQ(r["./Docs/copy/new.txt"].l_status, LOCAL_NEW);
  EXPECT_EQ(r["./Docs/copy"].l_status, LOCAL_NEW);
  EXPECT_EQ(r["./Docs/src"].l_status, SYNCED);
  HiddenMarker marker;
  ASSERT_TRUE(readHiddenMarker(root + toBackslashes("/copy"), &marker));
  EXPECT_EQ(marker.id, r["./Docs/copy"].id);
}

// A folder moved into a new folder whose creation is not recorded yet: the new folder is
// recorded first, as a scan records a new folder it meets, and then the move. Leaving the
// moved folder at its old path made the new folder's walk record it again (a second upload)
// beside a needless move of the old row.
TEST_F(EventsTest, MoveIntoAFolderWithoutARowRecordsThatFolderFirst) {
  writeFile(root + toBackslashes("/D/x.txt"), "x");
  writeFile(root + toBackslashes("/E/y.txt"), "y");
  engine->createAnItem(root + toBackslashes("/D"));
  engine->createAnItem(root + toBackslashes("/E"));
  accept();
  const auto before = rows();
  const int folderUploads = host->status.folderUploads.load();
  fs::create_directories(root + toBackslashes("/N"));
  fs::rename(root + toBackslashes("/D"), root + toBackslashes("/N/D"));
  fs::create_directories(root + toBackslashes("/M/K"));  // two levels without rows
  fs::rename(root + toBackslashes("/E"), root + toBackslashes("/M/K/E"));
  engine->renameAnItem(root + toBackslashes("/D"), root + toBackslashes("/N/D"));
  engine->renameAnItem(root + toBackslashes("/E"), root + toBackslashes("/M/K/E"));
  engine->createAnItem(root + toBackslashes("/N"));  // their own events come later
  engine->createAnItem(root + toBackslashes("/M"));
  auto r = rows();
  for (const char* p : {"./Docs/N", "./Docs/M", "./Docs/M/K"}) {
    EXPECT_EQ(r[p].l_status, LOCAL_NEW) << p;
    EXPECT_EQ(r[p].type, ITEM_FOLDER) << p;
  }
  EXPECT_EQ(host->status.folderUploads.load(), folderUploads + 3);
  struct Moved {
    const char* from;
    const char* to;
    const char* folder;
  } moves[] = {{"./Docs/D", "./Docs/N/D", "./Docs/N"}, {"./Docs/E", "./Docs/M/K/E", "./Docs/M/K"}};
  for (const Moved& m : moves) {
    SCOPED_TRACE(m.to);
    EXPECT_EQ(r[m.to].id, before.at(m.from).id);
    EXPECT_EQ(r[m.to].l_status, LOCAL_MOVED);
    EXPECT_EQ(r[m.to].parentId, r[m.folder].fileId);
    EXPECT_FALSE(r.count(m.from));
  }
  EXPECT_EQ(r["./Docs/N/D/x.txt"].id, before.at("./Docs/D/x.txt").id);
  EXPECT_EQ(r["./Docs/M/K/E/y.txt"].id, before.at("./Docs/E/y.txt").id);
  EXPECT_EQ(r.size(), before.size() + 3);
  // A scan afterwards agrees: nothing new, nothing removed.
  engine->parseLocal(engine->eventsDb());
  EXPECT_EQ(rows().size(), r.size());
  EXPECT_EQ(host->status.remoteDeletions.load(), 0);
}

TEST_F(EventsTest, WrittenFiles) {
  writeFile(root + toBackslashes("/synced.txt"), "1");
  writeFile(root + toBackslashes("/pending.txt"), "1");
  engine->createAnItem(root + toBackslashes("/synced.txt"));
  accept();
  engine->createAnItem(root + toBackslashes("/pending.txt"));
  writeFile(root + toBackslashes("/synced.txt"), "2");
  testing::setMTime(root + toBackslashes("/synced.txt"), 5000);
  writeFile(root + toBackslashes("/pending.txt"), "2");
  testing::setMTime(root + toBackslashes("/pending.txt"), 5000);
  engine->newVersion(root + toBackslashes("/synced.txt"));
  engine->newVersion(root + toBackslashes("/pending.txt"));
  auto r = rows();
  EXPECT_EQ(r["./Docs/synced.txt"].l_status, LOCAL_MODIFIED);
  EXPECT_EQ(r["./Docs/pending.txt"].l_status, LOCAL_NEW);
}

// A save within the second the row recorded the file in keeps the recorded time, and here the
// size too: the content tells. Each event that reports a written file (a save in place, or a
// file renamed over it, which the watcher reports as a creation of the known path).
TEST_F(EventsTest, WrittenWithinTheRecordedSecond) {
  struct Case {
    const char* name;
    void (StorageHandler::*event)(const std::string&);
    const char* content;  // what the save leaves, "1" being the synchronised content
    int32_t expected;
  };
  const Case cases[] = {
      {"saved.txt", &StorageHandler::newVersion, "2", LOCAL_MODIFIED},
      {"replaced.txt", &StorageHandler::createAnItem, "2", LOCAL_MODIFIED},
      {"touched.txt", &StorageHandler::newVersion, "1", SYNCED},
  };
  for (const Case& c : cases) {
    writeFile(root + toBackslashes(std::string("/") + c.name), "1");
    testing::setMTime(root + toBackslashes(std::string("/") + c.name), 7000, 100000000);
    engine->createAnItem(root + toBackslashes(std::string("/") + c.name));
  }
  accept();
  // As an upload leaves them: the digest of their content, the time of the scan's record.
  testing::execSql(data, kSyncId,
                   "update vorel_files set digest='c4ca4238a0b923820dcc509a6f75849b' where "
                   "type=1");
  for (const Case& c : cases) {
    writeFile(root + toBackslashes(std::string("/") + c.name), c.content);
    testing::setMTime(root + toBackslashes(std::string("/") + c.name), 7000, 600000000);
    (engine.get()->*c.event)(root + toBackslashes(std::string("/") + c.name));
  }
  auto r = rows();
  for (const Case& c : cases) {
    const testing::Row& row = r["./Docs/" + std::string(c.name)];
    EXPECT_EQ(row.l_status, c.expected) << c.name;
  }
}

// A synchronised file replaced by something that cannot be read as a file (here a FIFO)
// gives no digest: that is not a new version, and the row stays as it was.
TEST_F(EventsTest, WrittenItemThatCannotBeReadChangesNothing) {
#ifdef _WIN32
  GTEST_SKIP() << "the item that cannot be read is a FIFO: POSIX only";
#else
  writeFile(root + toBackslashes("/f.txt"), "1");
  engine->createAnItem(root + toBackslashes("/f.txt"));
  accept();
  // As an upload leaves it: the digest of its content.
  testing::execSql(data, kSyncId,
                   "update vorel_files set digest='c4ca4238a0b923820dcc509a6f75849b' where "
                   "path='./Docs/f.txt'");
  FileRecord before, after;
  ASSERT_TRUE(engine->eventsDb().getFileByPath("./Docs/f.txt", -1, &before));
  fs::remove(root + toBackslashes("/f.txt"));
  ASSERT_EQ(mkfifo((root + toBackslashes("/f.txt")).c_str(), 0600), 0);
  testing::setMTime(root + toBackslashes("/f.txt"), 5000);
  engine->newVersion(root + toBackslashes("/f.txt"));
  engine->createAnItem(root + toBackslashes("/f.txt"));
  ASSERT_TRUE(engine->eventsDb().getFileByPath("./Docs/f.txt", -1, &after));
  EXPECT_EQ(after.l_status, SYNCED);
  EXPECT_STREQ(after.digest, before.digest);
  EXPECT_EQ(after.mTime, before.mTime);
#endif
}

TEST_F(EventsTest, MissingRightsSendTheErrorNames) {
  // The root row carries the rights the server gave: nothing may be created in it.
  testing::execSql(data, kSyncId, "update vorel_files set actions=33 where path='./Docs'");
  writeFile(root + toBackslashes("/f.txt"), "f");
  fs::create_directories(root + toBackslashes("/d"));
  engine->createAnItem(root + toBackslashes("/f.txt"));
  engine->createAnItem(root + toBackslashes("/d"));
  auto names = errorNames();
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(names[0], "CANT_UPLOAD");
  EXPECT_EQ(names[1], "CANT_CREATE_FOLDER");
  EXPECT_EQ(rows().size(), 1u);
}

// A move into a new folder that may not be created there: the error name goes through the
// engine's status like every other, and the moved folder stays recorded where it was.
TEST_F(EventsTest, MoveIntoAFolderThatMayNotBeCreatedSendsTheErrorName) {
  writeFile(root + toBackslashes("/D/x.txt"), "x");
  engine->createAnItem(root + toBackslashes("/D"));
  accept();
  const auto before = rows();
  testing::execSql(data, kSyncId,
                   "update vorel_files set actions=" + std::to_string(kAll & ~ACT_CREATE_FOLDER) +
                       " where path='./Docs'");
  fs::create_directories(root + toBackslashes("/N"));
  fs::rename(root + toBackslashes("/D"), root + toBackslashes("/N/D"));
  engine->renameAnItem(root + toBackslashes("/D"), root + toBackslashes("/N/D"));
  EXPECT_EQ(errorNames(), std::vector<std::string>{"CANT_CREATE_FOLDER"});
  auto r = rows();
  EXPECT_FALSE(r.count("./Docs/N"));
  ASSERT_TRUE(r.count("./Docs/D"));
  EXPECT_EQ(r["./Docs/D"].id, before.at("./Docs/D").id);
  EXPECT_EQ(r["./Docs/D"].l_status, SYNCED);
}

#ifdef _WIN32
// The file held open for writing until release(). On Windows the lock test counts every open
// for writing, this process's own included, so this process holds it.
struct Holder {
  explicit Holder(const std::string& path) : file(openFileUtf8(path, "a")) {
    EXPECT_TRUE(file) << path;
  }
  void release() { file.reset(); }
  FilePtr file;
};
#else
// A process that holds the file open for writing until its stdin closes. The constructor
// returns once the child has the file open (it says so on a pipe of its own).
struct Holder {
  explicit Holder(const std::string& path) {
    int release[2], ready[2];
    EXPECT_EQ(pipe(release), 0);
    EXPECT_EQ(pipe(ready), 0);
    pid = fork();
    if (pid == 0) {
      close(release[1]);
      close(ready[0]);
      FilePtr f(openFileUtf8(path, "a"));
      const char opened = f ? 'y' : 'n';
      (void)!write(ready[1], &opened, 1);
      char c;
      (void)!read(release[0], &c, 1);
      _exit(0);
    }
    close(release[0]);
    close(ready[1]);
    writeEnd = release[1];
    char opened = 0;
    EXPECT_EQ(read(ready[0], &opened, 1), 1);
    EXPECT_EQ(opened, 'y');
    close(ready[0]);
  }
  void release() {
    if (pid <= 0) return;
    close(writeEnd);
    waitpid(pid, nullptr, 0);
    pid = -1;
  }
  ~Holder() { release(); }
  pid_t pid = -1;
  int writeEnd = -1;
};
#endif

TEST_F(EventsTest, FileOpenElsewhereIsLockedOnceAndUploadedAfterItIsClosed) {
  modifiedSyncedDoc();
  Holder holder(root + toBackslashes("/doc.txt"));
  checkLock(docRow());
  checkLock(docRow());  // the second round sees its own lock
  auto calls = host->files.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].route, "zodOzuzu.fileHandler.lockFile");
  EXPECT_EQ(calls[0].body, "{\"fileId\":\"" + std::to_string(docRow().fileId) + "\"}");
  EXPECT_EQ(rows()["./Docs/doc.txt"].lockUser, 42);
  EXPECT_EQ(host->status.lockedUploads.load(), 2);
  EXPECT_EQ(engine->taskQueueSize(), 0u);

  holder.release();
  checkLock(docRow());
  calls = host->files.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].route, "zodOzuzu.fileHandler.unLockFile");
  EXPECT_EQ(rows()["./Docs/doc.txt"].lockUser, 0);
  EXPECT_EQ(engine->taskQueueSize(), 1u);  // the new-version task
  checkLock(docRow());                     // unlocked now: no second unlock
  EXPECT_EQ(host->files.callCount(), 2u);
}

// A lock or unlock the server did not confirm leaves the row as it was, so the next round
// sends the request again; the upload still waits for the file to be closed only.
TEST_F(EventsTest, UnconfirmedLockAndUnlockAreSentAgainAtTheNextRound) {
  modifiedSyncedDoc();
  using Reply = testing::FakeFileRequests::Reply;
  struct Case {
    const char* name;
    Reply reply;
  } cases[] = {
      {"no answer", {Reply::kNoAnswer}},
      {"refused", {Reply::kAnswer, R"({"resultCode":3})"}},
      {"timed out", {Reply::kAnswer, R"({"resultCode":-2})"}},
      {"not JSON", {Reply::kAnswer, "<html>"}},
      {"no result code", {Reply::kAnswer, R"({"fileId":"5"})"}},
      {"result code of another type", {Reply::kAnswer, R"({"resultCode":"0"})"}},
      {"not an object", {Reply::kAnswer, "[0]"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    host->files.setDefault(c.reply);
    const size_t sent = host->files.callCount();
    const size_t queued = engine->taskQueueSize();
    {
      Holder holder(root + toBackslashes("/doc.txt"));
      checkLock(docRow());
      checkLock(docRow());
      EXPECT_EQ(rows()["./Docs/doc.txt"].lockUser, 0);
      EXPECT_EQ(engine->taskQueueSize(), queued);
    }
    auto calls = routes();
    ASSERT_EQ(calls.size(), sent + 2);
    EXPECT_EQ(calls[sent], "zodOzuzu.fileHandler.lockFile");
    EXPECT_EQ(calls[sent + 1], "zodOzuzu.fileHandler.lockFile");

    // Locked by this account in an earlier round, now closed: the unlock is not confirmed.
    testing::execSql(data, kSyncId,
                     "update vorel_files set lockUser=42 where path='./Docs/doc.txt'");
    checkLock(docRow());
    checkLock(docRow());
    calls = routes();
    ASSERT_EQ(calls.size(), sent + 4);
    EXPECT_EQ(calls[sent + 2], "zodOzuzu.fileHandler.unLockFile");
    EXPECT_EQ(calls[sent + 3], "zodOzuzu.fileHandler.unLockFile");
    EXPECT_EQ(rows()["./Docs/doc.txt"].lockUser, 42);
    EXPECT_EQ(engine->taskQueueSize(), queued + 2);  // a new-version task per round
    testing::execSql(data, kSyncId,
                     "update vorel_files set lockUser=0 where path='./Docs/doc.txt'");
  }
}

// The lock answer comes on another thread while the engine runs: its row is written by the
// task thread (the folder database's thread check would end the run otherwise), and an
// answer that comes after the engine stopped changes nothing.
TEST_F(EventsTest, LockAnswersAreAppliedOnTheTaskThreadAndDroppedAfterStop) {
  modifiedSyncedDoc();
  using Reply = testing::FakeFileRequests::Reply;
  Reply late{Reply::kAnswer, R"({"resultCode":0})", 50ms, true};
  host->files.script("zodOzuzu.fileHandler.lockFile", late);
  host->files.script("zodOzuzu.fileHandler.lockFile", Reply{Reply::kHold});
  engine->start(false);
  Holder holder(root + toBackslashes("/doc.txt"));
  const FileRecord doc = docRow();
  std::atomic<bool> checked{false};
  ASSERT_TRUE(engine->responseGuard()->post([&] {
    engine->taskExecutor().checkLock(doc);
    checked = true;
  }));
  ASSERT_TRUE(testing::eventually([&] { return rows()["./Docs/doc.txt"].lockUser == 42; }));
  EXPECT_TRUE(checked.load());

  // A second lock request whose answer is held until the engine has stopped.
  testing::execSql(data, kSyncId, "update vorel_files set lockUser=0 where path='./Docs/doc.txt'");
  const FileRecord unlocked = docRow();
  std::atomic<bool> sent{false};
  ASSERT_TRUE(engine->responseGuard()->post([&] {
    engine->taskExecutor().checkLock(unlocked);
    sent = true;
  }));
  ASSERT_TRUE(testing::eventually([&] { return host->files.heldCount() == 1; }));
  std::shared_ptr<ResponseGuard> guard = engine->responseGuard();
  engine.reset();
  EXPECT_FALSE(guard->post([] { ADD_FAILURE() << "posted work ran after stop"; }));
  EXPECT_TRUE(host->files.answerHeld(R"({"resultCode":0})"));
  EXPECT_EQ(rows()["./Docs/doc.txt"].lockUser, 0);
}

TEST_F(EventsTest, RoundWaitFollowsTheSettings) {
  struct Case {
    float hours;
    int32_t wait;
  } cases[] = {{0.0f, 20},
               {0.5f, 1800},
               {0.001f, 20},
               {-1.0f, 20},
               {1.0f, 3600},
               // Values from the account database past the 32-bit range of seconds.
               {1e6f, INT32_MAX},
               {INFINITY, INT32_MAX},
               {-1e30f, 20},
               {NAN, 20}};
  for (const Case& c : cases) {
    host->shared.syncSettings.syncTimeInterval = c.hours;
    EXPECT_EQ(engine->roundWaitSeconds(), c.wait) << c.hours;
  }
}

TEST_F(EventsTest, StartedEngineRunsItsFirstRoundAtOnceAndStopsQuickly) {
  host->files.online = true;
  engine->start(false);
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(testing::eventually([&] { return host->status.roundsFinished.load() > 0; }, 5s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_EQ(host->status.statusesCreated.load(), 1);
  std::this_thread::sleep_for(200ms);  // now waiting in pop for 20 s
  const auto stopStart = std::chrono::steady_clock::now();
  engine.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - stopStart, 2s);
  // A pass whose single task was the wake-up drives the transfers and rounds once more.
  EXPECT_GE(host->status.roundsFinished.load(), 1);
  EXPECT_LE(host->status.roundsFinished.load(), 2);
  // The start-up report, and one from each round's database check.
  EXPECT_EQ(host->status.countsReported.load(), 1 + host->status.roundsFinished.load());
}

}  // namespace
}  // namespace vorel
