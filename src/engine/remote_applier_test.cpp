#include "engine/remote_applier.h"

#include <gtest/gtest.h>
#include <jansson.h>
#include <sqlite3.h>
#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>

#include "db/local_db.h"
#include "engine/engine_testing.h"
#include "engine/touched_items.h"
#include "transfer/conflict_copy.h"
#include "util/app_config.h"
#include "util/file_tree.h"
#include "util/paths.h"
#include "util/shell.h"

namespace vorel {
namespace {

namespace fs = std::filesystem;
using testing::readRows;
using testing::Row;
using testing::writeFile;

// The fixture's trash folder ends in the same number, written out as a literal, so the two have to
// change together.
constexpr int32_t kSyncId = 4;
// Server paths in the tests spell this id out, as in "103/57/9/0" for file 103 in folder 57 of the
// root, so a new value means changing those strings too.
constexpr int64_t kRootId = 9;
// The full set of rights. Tests take a single one away with kAll & ~ACT_DOWNLOAD and the like, so
// that one right is the only difference between two reports.
constexpr int32_t kAll = ACT_VIEW | ACT_CREATE_FOLDER | ACT_UPLOAD | ACT_DELETE | ACT_RENAME |
                         ACT_DOWNLOAD | ACT_NEW_VERSION;

std::string readFile(const std::string& path) {
  std::ifstream in(fs::path(std::u8string(path.begin(), path.end())), std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The item itself, a link not followed.
bool exists(const std::string& path) {
  ItemStat st;
  return itemStat(path, &st) == 0;
}

bool writable(const std::string& path) {
  PathStat st;
  return statPath(path, &st) == 0 && (st.mode & kModeWrite) != 0;
}

// The read-only mark as the engine sets it (POSIX: no write bit; Windows: the attribute).
void markReadOnly(const std::string& path, bool readOnly) {
  EXPECT_TRUE(setReadOnly(path, readOnly)) << path;
}

// The engine side that FolderDB asks for, cut down to fixed answers. FolderDB is given its
// address, so the view has to live at least as long as the database.
class View : public FolderEngineView {
 public:
  int64_t rootFileId() const override { return kRootId; }
  std::string uniqueId() const override { return "42_4_99"; }
  void countFailedFile() override {}
};

// One element of a fetch page as the server sends it.
struct Item {
  // The tests fill this struct by position, so the order of the fields is part of its use: a field
  // put in the middle would shift the values of those initialisers.
  int64_t id;
  int64_t parent;
  std::string name;
  std::string path;  // server path, own id first
  // The defaults from here on describe a present, unlocked file at version 1 with full rights, so
  // a test names just what differs.
  int type = ITEM_FILE;
  int version = 1;
  int actions = kAll;
  int status = PRESENT;
  // Zero stands for no lock, and itemJson then sends an empty holder name.
  int64_t lockUser = 0;
  int64_t ctime = 0;  // seconds
};

json_t* itemJson(const Item& it) {
  return json_pack(
      "{s:s, s:s, s:s%, s:s, s:s, s:i, s:i, s:i, s:i, s:i, s:I, s:I, s:I, s:s, s:s}", "fileId",
      std::to_string(it.id).c_str(), "ownerId", "77", "fileName", it.name.data(), it.name.size(),
      "parentId", std::to_string(it.parent).c_str(), "path", it.path.c_str(), "type", it.type,
      "currentVersion", it.version, "latestVer", it.version, "status", it.status, "actions",
      it.actions, "fileSize", static_cast<json_int_t>(5), "currentVersionSize",
      static_cast<json_int_t>(5), "ctime", static_cast<json_int_t>(it.ctime), "lockedByUser",
      std::to_string(it.lockUser).c_str(), "lockedByUserName", it.lockUser > 0 ? "ann" : "");
}

class ApplierTest : public ::testing::Test {
 protected:
  ApplierTest() : ApplierTest("") {}
  // dataBase: where the data folder lies (another file system than the sync folder's, for
  // the trash tests), or "" for the test's temporary folder.
  explicit ApplierTest(const std::string& dataBase) {
    if (!dataBase.empty()) {
      otherData.emplace(dataBase);
      data = otherData->path();
    }
    trash = data + toBackslashes("/trash/4");
    fs::create_directories(trash);
    fs::create_directories(root);
    appConfig().dataFolder = data;
    appConfig().markerFileName = "folder.vsync";
    appConfig().accountId = 42;
    db = std::make_unique<FolderDB>(data, kSyncId, &view, nullptr);
    db->openDB();
    db->prepareSchema();
    FileRecord rootRow = testing::rootRow(kRootId, "Docs", kAll);
    db->insertFileAndReload(kSyncId, root, &rootRow);
    makeApplier({});
  }
  ~ApplierTest() override {
    applier.reset();
    db.reset();
  }
  RemoteApplierConfig applierConfig(std::vector<int64_t> excludeIds) {
    RemoteApplierConfig config;
    config.syncId = kSyncId;
    config.rootId = kRootId;
    config.localPath = root;
    config.trashPath = trash;
    config.excludeIds = std::move(excludeIds);
    return config;
  }
  void makeApplier(std::vector<int64_t> excludeIds) {
    const RemoteApplierConfig config = applierConfig(std::move(excludeIds));
    RemoteApplierHooks hooks;
    hooks.alert = [this](const std::string& text, const std::string& action) {
      alerts.push_back(action + ":" + text);
    };
    hooks.newLocalFile = [this](const std::string& abs) { newLocalFiles.push_back(abs); };
    applier = std::make_unique<RemoteApplier>(config, db.get(), &shared, hooks);
  }

  // Reads a page made of items through the page reader and applies it.
  TouchedItemsPage apply(const std::vector<Item>& items, bool inMiddle = false) {
    TouchedItemsPage page = pageOf(items);
    outcome = applier->applyPage(page.items, inMiddle, {});
    return page;
  }
  TouchedItemsPage pageOf(const std::vector<Item>& items) {
    json_t* array = json_array();
    for (const Item& it : items) json_array_append_new(array, itemJson(it));
    json_t* answer =
        json_pack("{s:i, s:s, s:o}", "resultCode", 0, "sequence", "5000", "fileArr", array);
    TouchedItemsPage page;
    EXPECT_TRUE(readTouchedItems(answer, kRootId, excludes, &page));
    json_decref(answer);
    return page;
  }

  std::map<std::string, Row> rows() { return readRows(data, kSyncId); }
  // An empty sync folder that is still the synchronised one: its marker stays (without it,
  // with rows below the root, it is taken for a bare mount point and nothing is applied).
  void emptyRoot() {
    const std::string marker = root + toBackslashes("/folder.vsync");
    const std::string kept = readFile(marker);
    (void)removeFolderTree(root);  // read-only files too: Windows refuses to remove them
    fs::create_directories(root);
    writeFile(marker, kept);
  }
  // A new case of a table: no rows below the root, an empty sync folder and trash, the
  // remote state of a first start, an applier made anew.
  void freshCase() {
    testing::execSql(data, kSyncId, "delete from vorel_files where id>1");
    emptyRoot();
    fs::remove_all(trash);
    fs::create_directories(trash);
    shared = RemoteShared{};
    makeApplier({});
  }
  // A synchronised file of the root: its row (state 0) and its content.
  void syncedFile(int64_t id, const std::string& name, const std::string& content,
                  int32_t state = SYNCED) {
    writeFile(root + toBackslashes("/" + name), content);
    FileRecord rec;
    rec.fileId = id;
    rec.parentId = kRootId;
    rec.type = ITEM_FILE;
    rec.fileName = name;
    rec.path = "./Docs/" + name;
    rec.l_status = state;
    rec.currentVersion = 1;
    rec.actions = kAll;
    // As a download or an upload leaves it: the time and digest of the content synchronised.
    PathStat st;
    const std::string abs = root + toBackslashes("/" + name);
    if (statPath(abs, &st) == 0) rec.mTime = st.mtime;
    rec.setDigest(fileDigest(abs).c_str());
    db->insertFileAndReload(kSyncId, abs, &rec);
    ASSERT_TRUE(db->setLStatusAndDigest(kSyncId, rec, state));
  }
  // An item of the sync folder with its row as synchronisation leaves it (a file's time and
  // digest those of its content); stored is its stored path.
  void item(int64_t id, int64_t parent, int32_t type, const std::string& stored,
            const std::string& content, int32_t state = SYNCED) {
    const std::string abs = applier->absPath(stored);
    if (type == ITEM_FOLDER) {
      fs::create_directories(abs);
    } else {
      writeFile(abs, content);
    }
    FileRecord rec(type, 77, stored.substr(stored.rfind('/') + 1), parent, stored, 5);
    rec.fileId = id;
    rec.l_status = state;
    rec.currentVersion = 1;
    rec.actions = kAll;
    PathStat st;
    if (type == ITEM_FILE && statPath(abs, &st) == 0) rec.mTime = st.mtime;
    db->insertFileAndReload(kSyncId, abs, &rec);
    if (type == ITEM_FILE) {
      rec.setDigest(fileDigest(abs).c_str());
      ASSERT_TRUE(db->setLStatusAndDigest(kSyncId, rec, state));
    }
  }
  void syncedFolder(int64_t id, const std::string& stored, int32_t state = SYNCED) {
    fs::create_directories(applier->absPath(stored));
    FileRecord rec;
    rec.fileId = id;
    rec.parentId = kRootId;
    rec.type = ITEM_FOLDER;
    rec.fileName = stored.substr(stored.rfind('/') + 1);
    rec.path = stored;
    rec.l_status = state;
    rec.currentVersion = 1;
    rec.actions = kAll;
    db->insertFileAndReload(kSyncId, applier->absPath(stored), &rec);
  }
  Item fileItem(int64_t id, const std::string& name) {
    return Item{id, kRootId, name, std::to_string(id) + "/9/0"};
  }

  View view;
  testing::TestFolder tmp;
  std::optional<testing::TestFolder> otherData;
  std::string data = tmp.path() + toBackslashes("/data");
  const std::string root = tmp.path() + toBackslashes("/A/Docs");
  std::string trash;
  const std::string outside = tmp.path() + toBackslashes("/outside");
  std::vector<int64_t> excludes;
  RemoteShared shared;
  std::unique_ptr<FolderDB> db;
  std::unique_ptr<RemoteApplier> applier;
  std::vector<std::string> alerts;
  std::vector<std::string> newLocalFiles;  // conflict copies handed to the engine
  PageOutcome outcome;                     // of the last page applied
};

TEST_F(ApplierTest, NewFolderAndFileAreRecordedAndTheSamePageTwiceChangesNothing) {
  const std::vector<Item> page = {
      {57, kRootId, "x", "57/9/0", ITEM_FOLDER},
      {103, 57, "y.txt", "103/57/9/0"},
      {104, kRootId, "hidden", "104/9/0", ITEM_FOLDER, 1, 0},  // no view right
  };
  apply(page);
  auto first = rows();
  EXPECT_EQ(first["./Docs/x"].l_status, SYNCED);
  EXPECT_TRUE(exists(root + toBackslashes("/x/folder.vsync")));
  EXPECT_EQ(first["./Docs/x/y.txt"].l_status, NOT_DOWNLOADED);
  EXPECT_EQ(first["./Docs/x/y.txt"].fileId, 103);
  EXPECT_EQ(first["./Docs/hidden"].l_status, SYNCED);
  EXPECT_FALSE(exists(root + toBackslashes("/hidden")));

  apply(page);
  auto second = rows();
  ASSERT_EQ(second.size(), first.size());
  for (const auto& [path, row] : first) {
    EXPECT_EQ(second[path].id, row.id) << path;
    EXPECT_EQ(second[path].l_status, row.l_status) << path;
  }
}

// Everything below folder as "path=content" ("path/" for a folder), in order.
std::vector<std::string> tree(const std::string& folder) {
  std::vector<std::string> out;
  if (!fs::exists(folder)) return out;
  for (const auto& e : fs::recursive_directory_iterator(folder)) {
    const std::string rel = toSlashes(e.path().string().substr(folder.size()));
    out.push_back(e.is_directory() ? rel + "/" : rel + "=" + readFile(e.path().string()));
  }
  std::sort(out.begin(), out.end());
  return out;
}

TEST_F(ApplierTest, AMixedPageAppliedTwiceGivesTheSameRowsAndFilesAsOnce) {
  syncedFolder(57, "./Docs/x");
  syncedFile(101, "b.txt", "bee");
  syncedFile(102, "c.txt", "sea");
  writeFile(root + toBackslashes("/x/a.txt"), "ay");
  FileRecord a;
  a.fileId = 103;
  a.parentId = 57;
  a.type = ITEM_FILE;
  a.fileName = "a.txt";
  a.path = "./Docs/x/a.txt";
  a.l_status = SYNCED;
  a.currentVersion = 1;
  a.actions = kAll;
  db->insertFile(kSyncId, a);

  Item renamed{101, kRootId, "b2.txt", "101/9/0"};
  Item removed = fileItem(102, "c.txt");
  removed.status = REMOVED;
  Item locked{103, 57, "a.txt", "103/57/9/0"};
  locked.lockUser = 5;
  Item newFolder{60, kRootId, "n", "60/9/0", ITEM_FOLDER};
  Item newFile{104, 60, "f.txt", "104/60/9/0"};
  Item movedFolder{57, 60, "x", "57/60/9/0", ITEM_FOLDER};
  const std::vector<Item> page = {renamed, removed, locked, newFolder, newFile, movedFolder};

  apply(page);
  const auto rowsOnce = rows();
  const auto filesOnce = tree(root);
  const auto trashOnce = tree(trash);
  EXPECT_EQ(rowsOnce.at("./Docs/n/x/a.txt").lockUser, 5);
  EXPECT_EQ(rowsOnce.count("./Docs/c.txt"), 0u);
  EXPECT_EQ(readFile(root + toBackslashes("/b2.txt")), "bee");
  EXPECT_EQ(readFile(trash + toBackslashes("/102")), "sea");

  apply(page);
  const auto rowsTwice = rows();
  ASSERT_EQ(rowsTwice.size(), rowsOnce.size());
  for (const auto& [path, row] : rowsOnce) {
    ASSERT_EQ(rowsTwice.count(path), 1u) << path;
    const Row& again = rowsTwice.at(path);
    EXPECT_EQ(again.id, row.id) << path;
    EXPECT_EQ(again.fileId, row.fileId) << path;
    EXPECT_EQ(again.l_status, row.l_status) << path;
    EXPECT_EQ(again.r_status, row.r_status) << path;
    EXPECT_EQ(again.lockUser, row.lockUser) << path;
  }
  EXPECT_EQ(tree(root), filesOnce);
  EXPECT_EQ(tree(trash), trashOnce);
}

TEST_F(ApplierTest, ARemovedFileGoesToTheTrashAndComesBackFromThereOnRestore) {
  syncedFile(103, "y.txt", "local words");
  Item removed = fileItem(103, "y.txt");
  removed.status = REMOVED;
  apply({removed});
  EXPECT_FALSE(exists(root + toBackslashes("/y.txt")));
  EXPECT_EQ(readFile(trash + toBackslashes("/103")), "local words");
  EXPECT_EQ(rows().count("./Docs/y.txt"), 0u);

  apply({fileItem(103, "y.txt")});
  EXPECT_EQ(readFile(root + toBackslashes("/y.txt")), "local words");
  EXPECT_FALSE(exists(trash + toBackslashes("/103")));
  EXPECT_EQ(rows()["./Docs/y.txt"].l_status, SYNCED);
}

// A server removal takes what the server had. Local work below it (a file never sent, a file
// changed here since its last synchronisation, one the database does not know yet) went into
// the trash with it before, and existed nowhere in the synchronised tree afterwards: it stays,
// with the folders that lead to it, which go up again as new folders.
TEST_F(ApplierTest, AServerRemovalKeepsTheLocalWorkBelowItAndTrashesTheRest) {
  item(57, kRootId, ITEM_FOLDER, "./Docs/x", "", SYNCED);
  item(101, 57, ITEM_FILE, "./Docs/x/old.txt", "old", SYNCED);
  item(kNoId, 57, ITEM_FILE, "./Docs/x/new.txt", "never sent", LOCAL_NEW);
  item(102, 57, ITEM_FILE, "./Docs/x/edited.txt", "as synchronised", SYNCED);
  writeFile(root + toBackslashes("/x/edited.txt"), "edited here");  // the scan has not seen it yet
  fs::last_write_time(root + toBackslashes("/x/edited.txt"),
                      fs::file_time_type::clock::now() + std::chrono::hours(1));
  item(58, 57, ITEM_FOLDER, "./Docs/x/sub", "", SYNCED);
  item(103, 58, ITEM_FILE, "./Docs/x/sub/s.txt", "server's", SYNCED);
  item(59, 57, ITEM_FOLDER, "./Docs/x/deep", "", SYNCED);
  writeFile(root + toBackslashes("/x/deep/unrecorded.txt"), "no event yet");
  item(60, 57, ITEM_FOLDER, "./Docs/x/sub2", "", SYNCED);
  item(104, 60, ITEM_FILE, "./Docs/x/sub2/m.txt", "modified", LOCAL_MODIFIED);
  // Moved in here, the move not sent: the row names its new folder, the server's item is
  // still where it was.
  item(61, 57, ITEM_FOLDER, "./Docs/x/moved", "", LOCAL_MOVED);
  item(106, 61, ITEM_FILE, "./Docs/x/moved/in.txt", "moved in", SYNCED);
  item(105, kRootId, ITEM_FILE, "./Docs/e.txt", "edit not sent", LOCAL_MODIFIED);
  // Locked on the server by somebody else, so read-only here.
  testing::execSql(data, kSyncId, "update vorel_files set lockUser=5 where fileId=105");
  ::chmod((root + toBackslashes("/e.txt")).c_str(), 0444);

  Item folder{57, kRootId, "x", "57/9/0", ITEM_FOLDER};
  folder.status = REMOVED;
  Item file = fileItem(105, "e.txt");
  file.status = REMOVED;
  const std::vector<Item> page = {folder, file};
  apply(page);
  for (int pass = 0; pass < 2; ++pass) {  // the same page again changes nothing
    SCOPED_TRACE(pass == 0 ? "applied once" : "applied twice");
    EXPECT_EQ(tree(root + toBackslashes("/x")),
              (std::vector<std::string>{
                  "/deep/",
                  "/deep/folder.vsync=" + readFile(root + toBackslashes("/x/deep/folder.vsync")),
                  "/deep/unrecorded.txt=no event yet", "/edited.txt=edited here",
                  "/folder.vsync=" + readFile(root + toBackslashes("/x/folder.vsync")), "/moved/",
                  "/moved/folder.vsync=" + readFile(root + toBackslashes("/x/moved/folder.vsync")),
                  "/moved/in.txt=moved in", "/new.txt=never sent", "/sub2/",
                  "/sub2/folder.vsync=" + readFile(root + toBackslashes("/x/sub2/folder.vsync")),
                  "/sub2/m.txt=modified"}));
    EXPECT_EQ(readFile(root + toBackslashes("/e.txt")), "edit not sent");
    EXPECT_TRUE(writable(root + toBackslashes("/e.txt")));  // the lock went with the server's item
    EXPECT_EQ(rows()["./Docs/e.txt"].lockUser, 0);
    EXPECT_EQ(readFile(trash + toBackslashes("/101")), "old");
    EXPECT_EQ(readFile(trash + toBackslashes("/58/s.txt")), "server's");
    auto r = rows();
    // The item moved in keeps its server item, its move and its content; its new folder
    // waits for a server id of its own.
    EXPECT_EQ(r["./Docs/x/moved"].fileId, 61);
    EXPECT_EQ(r["./Docs/x/moved"].l_status, LOCAL_MOVED);
    EXPECT_EQ(r["./Docs/x/moved"].parentId, kNoId);
    EXPECT_EQ(r["./Docs/x/moved/in.txt"].fileId, 106);
    EXPECT_EQ(r["./Docs/x/moved/in.txt"].l_status, SYNCED);
    for (const std::string stored :
         {"./Docs/x", "./Docs/x/new.txt", "./Docs/x/edited.txt", "./Docs/x/deep", "./Docs/x/sub2",
          "./Docs/x/sub2/m.txt", "./Docs/e.txt"}) {
      SCOPED_TRACE(stored);
      ASSERT_EQ(r.count(stored), 1u);
      EXPECT_EQ(r[stored].fileId, kNoId);  // the server's item is gone: it goes up as new
      EXPECT_EQ(r[stored].l_status, LOCAL_NEW);
      EXPECT_EQ(r[stored].r_status, PRESENT);
      // Under a folder that has its server id, or that waits for one.
      const bool top = stored == "./Docs/x" || stored == "./Docs/e.txt";
      EXPECT_EQ(r[stored].parentId, top ? kRootId : kNoId);
    }
    for (const std::string stored : {"./Docs/x/old.txt", "./Docs/x/sub", "./Docs/x/sub/s.txt"}) {
      EXPECT_EQ(r.count(stored), 0u) << stored;
    }
    EXPECT_TRUE(shared.reparse);  // records the file no row knows
    apply(page);
  }
}

// Items moved into the removed folder here, their moves not sent: on the server they are still
// in their old folders, so the removal did not take them. They stay with their server ids and
// their moves wait for the folder, which goes up again as a new one; whatever lies in a folder
// moved in goes with it. Taken into the trash with the folder, their rows went, and the server's
// items stayed at their old places with no local copy.
TEST_F(ApplierTest, AServerRemovalKeepsTheItemsMovedIntoItHere) {
  item(57, kRootId, ITEM_FOLDER, "./Docs/x", "");
  item(101, 57, ITEM_FILE, "./Docs/x/old.txt", "old");
  item(103, 57, ITEM_FILE, "./Docs/x/moved.txt", "moved in", LOCAL_MOVED);
  item(58, 57, ITEM_FOLDER, "./Docs/x/f", "");
  testing::execSql(data, kSyncId, "update vorel_files set l_status=6 where fileId=58");
  item(104, 58, ITEM_FILE, "./Docs/x/f/in.txt", "in the folder");
  item(105, 58, ITEM_FILE, "./Docs/x/f/also.txt", "also moved", LOCAL_MOVED);

  Item folder{57, kRootId, "x", "57/9/0", ITEM_FOLDER};
  folder.status = REMOVED;
  apply({folder});
  EXPECT_EQ(outcome.failed, 0u);
  auto r = rows();
  EXPECT_EQ(r["./Docs/x"].fileId, kNoId);  // goes up again for them
  EXPECT_EQ(r["./Docs/x"].l_status, LOCAL_NEW);
  const struct {
    const char* stored;
    int64_t fileId;
    int32_t state;
    int64_t parentId;
    const char* content;
  } kept[] = {
      {"./Docs/x/moved.txt", 103, LOCAL_MOVED, kNoId, "moved in"},
      {"./Docs/x/f", 58, LOCAL_MOVED, kNoId, nullptr},
      {"./Docs/x/f/in.txt", 104, SYNCED, 58, "in the folder"},
      {"./Docs/x/f/also.txt", 105, LOCAL_MOVED, 58, "also moved"},
  };
  for (const auto& k : kept) {
    SCOPED_TRACE(k.stored);
    ASSERT_EQ(r.count(k.stored), 1u);
    EXPECT_EQ(r[k.stored].fileId, k.fileId);
    EXPECT_EQ(r[k.stored].l_status, k.state);
    EXPECT_EQ(r[k.stored].parentId, k.parentId);
    if (k.content != nullptr) {
      EXPECT_EQ(readFile(applier->absPath(k.stored)), k.content);
    }
  }
  EXPECT_EQ(r.count("./Docs/x/old.txt"), 0u);
  EXPECT_EQ(readFile(trash + toBackslashes("/101")), "old");

  // The folder created again: the moves now name it.
  FileRecord created;
  ASSERT_TRUE(db->getFileByPath("./Docs/x", kNoId, &created));
  created.fileId = 70;
  ASSERT_TRUE(db->markUploaded(kSyncId, created));
  r = rows();
  EXPECT_EQ(r["./Docs/x/moved.txt"].parentId, 70);
  EXPECT_EQ(r["./Docs/x/f"].parentId, 70);
}

TEST_F(ApplierTest, ARestoredFileWithoutACopyInTheTrashIsDownloadedAgain) {
  syncedFile(103, "y.txt", "local words");
  Item removed = fileItem(103, "y.txt");
  removed.status = REMOVED;
  apply({removed});
  fs::remove(trash + toBackslashes("/103"));
  apply({fileItem(103, "y.txt")});
  EXPECT_EQ(rows()["./Docs/y.txt"].l_status, NOT_DOWNLOADED);
  EXPECT_FALSE(exists(root + toBackslashes("/y.txt")));
}

TEST_F(ApplierTest, ARowStillMarkedRemovedIsRestoredFromTheTrashOrDownloaded) {
  // A local removal the server refused (DELETE_DENIED) keeps its row marked removed.
  for (bool inTrash : {true, false}) {
    SCOPED_TRACE(inTrash ? "a copy in the trash" : "no copy");
    testing::execSql(data, kSyncId, "delete from vorel_files where id>1");
    fs::remove_all(trash);
    fs::create_directories(trash);
    syncedFile(103, "y.txt", "");
    fs::remove(root + toBackslashes("/y.txt"));
    if (inTrash) writeFile(trash + toBackslashes("/103"), "kept");
    testing::execSql(data, kSyncId, "update vorel_files set l_status=21, r_status=1");
    apply({Item{103, kRootId, "z.txt", "103/9/0"}});
    auto r = rows();
    ASSERT_EQ(r.count("./Docs/z.txt"), 1u);
    EXPECT_EQ(r["./Docs/z.txt"].r_status, PRESENT);
    if (inTrash) {
      EXPECT_EQ(readFile(root + toBackslashes("/z.txt")), "kept");
      EXPECT_EQ(r["./Docs/z.txt"].l_status, SYNCED);
    } else {
      EXPECT_EQ(r["./Docs/z.txt"].l_status, NOT_DOWNLOADED);
    }
  }
}

TEST_F(ApplierTest, TheTrashKeepsTheLatestCopyAndRenamesTheOlderOneAside) {
  writeFile(trash + toBackslashes("/103"), "older");
  testing::setMTime(trash + toBackslashes("/103"), 1000);
  syncedFile(103, "y.txt", "newer");
  Item removed = fileItem(103, "y.txt");
  removed.status = REMOVED;
  apply({removed});
  EXPECT_EQ(readFile(trash + toBackslashes("/103")), "newer");
  EXPECT_EQ(readFile(trash + toBackslashes("/103.1000")), "older");
}

TEST_F(ApplierTest, AnItemThatCannotGoIntoTheTrashStaysWithItsRow) {
  fs::remove_all(trash);
  writeFile(trash, "not a folder");  // every move into it fails
  syncedFile(103, "y.txt", "words");
  Item removed = fileItem(103, "y.txt");
  removed.status = REMOVED;
  apply({removed});
  EXPECT_EQ(readFile(root + toBackslashes("/y.txt")), "words");
  EXPECT_EQ(rows()["./Docs/y.txt"].r_status, PRESENT);

  Item noDownload = fileItem(103, "y.txt");
  noDownload.actions = kAll & ~ACT_DOWNLOAD;
  apply({noDownload});
  EXPECT_EQ(readFile(root + toBackslashes("/y.txt")), "words");
  EXPECT_EQ(rows()["./Docs/y.txt"].l_status, SYNCED);  // tried again with the next report
}

// Sets or clears the immutable attribute of a folder: nothing can be moved out of it then, by
// root either. False where the file system or the user may not set it.
bool setImmutable(const std::string& folder, bool on) {
#ifdef _WIN32
  (void)folder;
  (void)on;
  return false;  // no such attribute on Windows
#else
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY);
  if (fd < 0) return false;
  int flags = 0;
  bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  if (ok) {
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    ok = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  }
  ::close(fd);
  return ok;
#endif
}

TEST_F(ApplierTest, AnItemThatCannotGoIntoTheTrashLeavesTheOlderEntryUnderItsName) {
  writeFile(trash + toBackslashes("/103"), "older");
  testing::setMTime(trash + toBackslashes("/103"), 1000);
  syncedFile(103, "y.txt", "words");
  if (!setImmutable(root, true)) GTEST_SKIP() << "no immutable folders here";
  Item removed = fileItem(103, "y.txt");
  removed.status = REMOVED;
  apply({removed});
  ASSERT_TRUE(setImmutable(root, false));
  EXPECT_EQ(readFile(root + toBackslashes("/y.txt")), "words");
  EXPECT_EQ(rows()["./Docs/y.txt"].r_status, PRESENT);
  EXPECT_EQ(tree(trash), std::vector<std::string>{"/103=older"});
}

// A folder removed here, the removal not sent yet, and a file new to this side arrives in it
// on the server: recorded under the missing folder, the folder's removal then deleted it on
// the server, unseen. The folder comes back for it; what was in the folder when it was removed
// here is still removed, each item by itself, once the folder's own poll reports it.
TEST_F(ApplierTest, ANewServerItemInAFolderRemovedHereBringsItBackAndTheRestStaysRemoved) {
  for (bool pathKnown : {false, true}) {
    SCOPED_TRACE(pathKnown ? "the new item's folder known by name" : "its folder unknown here");
    freshCase();
    shared.sequence = 5000 * 1000LL;
    if (pathKnown) shared.nameCache[59] = "k";
    syncedFolder(57, "./Docs/x");
    fs::remove_all(root +
                   toBackslashes("/x"));  // removed here: the row waits for the removal to be sent
    testing::execSql(data, kSyncId,
                     "update vorel_files set l_status=4, r_status=1 where fileId=57");
    const Item fresh{110, 57, "n.txt", "110/57/9/0"};
    const Item old{111, 57, "o.txt", "111/57/9/0"};
    const Item sub{58, 57, "sub", "58/57/9/0", ITEM_FOLDER};
    const Item inSub{112, 58, "s.txt", "112/58/57/9/0"};
    const Item kept{59, 57, "k", "59/57/9/0", ITEM_FOLDER};
    const Item freshInKept{113, 59, "new2.txt", "113/59/57/9/0"};
    const Item oldInKept{114, 59, "old2.txt", "114/59/57/9/0"};

    apply({fresh, freshInKept});  // the fetch of the whole folder: what changed since the last
    auto r = rows();
    EXPECT_EQ(r["./Docs/x"].r_status, PRESENT);
    EXPECT_EQ(r["./Docs/x"].l_status, SYNCED);
    EXPECT_TRUE(exists(root + toBackslashes("/x/folder.vsync")));
    EXPECT_EQ(r["./Docs/x/n.txt"].l_status, NOT_DOWNLOADED);
    EXPECT_EQ(r.count("./Docs/x/k/new2.txt"), pathKnown ? 1u : 0u);
    EXPECT_EQ(shared.foldersToPoll, (std::set<int64_t>{57}));

    // The folder's poll: all of it, parents first.
    apply({sub, kept, old, fresh, inSub, freshInKept, oldInKept}, /*inMiddle=*/true);
    r = rows();
    for (const char* removed : {"./Docs/x/o.txt", "./Docs/x/sub", "./Docs/x/k/old2.txt"}) {
      SCOPED_TRACE(removed);
      ASSERT_EQ(r.count(removed), 1u);
      EXPECT_EQ(r[removed].r_status, REMOVED);
      EXPECT_EQ(r[removed].l_status, LOCAL_DELETED);  // sent as a removal of its own
    }
    EXPECT_EQ(r.count("./Docs/x/sub/s.txt"), 0u);  // goes with its folder
    EXPECT_EQ(r["./Docs/x/k"].r_status, PRESENT);
    EXPECT_TRUE(exists(root + toBackslashes("/x/k")));
    EXPECT_EQ(r["./Docs/x/k/new2.txt"].l_status, NOT_DOWNLOADED);
    EXPECT_EQ(r["./Docs/x/n.txt"].l_status, NOT_DOWNLOADED);
  }
}

// A folder renamed or moved here and then removed here, neither sent, that a new server item
// brings back: it comes back under its local name and place with that change still to be sent,
// so the server's folder follows it. Synchronised at once, the folder kept the local name while
// the server kept the old one, and the two never met again.
TEST_F(ApplierTest, AFolderBroughtBackKeepsItsLocalRenameOrMoveToBeSent) {
  struct Case {
    const char* what;
    std::vector<int32_t> changes;  // made here before the removal, in this order
    const char* stored;            // the folder's stored path here
    int64_t parent;                // its folder here
    int32_t state;                 // its state once back
    int32_t next;                  // the change waiting behind it
  };
  const Case cases[] = {
      {"no change", {}, "./Docs/x", kRootId, SYNCED, SYNCED},
      {"a rename", {LOCAL_RENAMED}, "./Docs/x2", kRootId, LOCAL_RENAMED, SYNCED},
      {"a move", {LOCAL_MOVED}, "./Docs/p/x", 58, LOCAL_MOVED, SYNCED},
      {"a rename and a move",
       {LOCAL_RENAMED, LOCAL_MOVED},
       "./Docs/p/x2",
       58,
       LOCAL_RENAMED,
       LOCAL_MOVED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    freshCase();
    shared.sequence = 5000 * 1000LL;
    syncedFolder(58, "./Docs/p");
    item(57, c.parent, ITEM_FOLDER, c.stored, "");
    FileRecord row;
    ASSERT_TRUE(db->getFileByFileId(kSyncId, 57, &row));
    for (int32_t change : c.changes) ASSERT_TRUE(db->markLocalRename(kSyncId, row, change));
    fs::remove_all(applier->absPath(c.stored));
    ASSERT_TRUE(db->getFileByFileId(kSyncId, 57, &row));
    ASSERT_TRUE(db->removeItem(kSyncId, row));  // removed here, not sent

    apply({Item{110, 57, "n.txt", "110/57/9/0"}});  // new on the server, in the old "x"
    ASSERT_TRUE(db->getFileByFileId(kSyncId, 57, &row));
    EXPECT_EQ(row.path, c.stored);
    EXPECT_EQ(row.r_status, PRESENT);
    EXPECT_EQ(row.l_status, c.state);
    EXPECT_EQ(row.nextLocalChange, c.next);
    EXPECT_TRUE(exists(applier->absPath(c.stored) + toBackslashes("/folder.vsync")));
    EXPECT_EQ(rows()[std::string(c.stored) + "/n.txt"].l_status, NOT_DOWNLOADED);
  }
}

// A folder gone here whose removal (or rename) event has not come yet: a new server item
// recorded under it was taken along by the removal once the event came, and deleted on the
// server unseen. The item waits (fetched again) until a scan has run; after that it no longer
// waits, so a folder no scan settles holds up no fetch for good.
TEST_F(ApplierTest, ANewServerItemWaitsForAScanWhenItsFolderVanishedHere) {
  for (bool scanned : {true, false}) {
    SCOPED_TRACE(scanned ? "the scan records the removal" : "nothing settles the folder");
    freshCase();
    syncedFolder(57, "./Docs/x");
    fs::remove_all(root + toBackslashes("/x"));
    const Item fresh{110, 57, "n.txt", "110/57/9/0"};
    for (int fetch = 0; fetch < 2; ++fetch) {  // fetched again before the scan: still waits
      apply({fresh});
      EXPECT_EQ(outcome.failed, 1u);  // the sequence stays: it comes again
      EXPECT_TRUE(shared.reparse);
      EXPECT_EQ(rows().count("./Docs/x/n.txt"), 0u);
    }
    ++shared.scans;
    if (scanned) {
      testing::execSql(data, kSyncId,
                       "update vorel_files set l_status=4, r_status=1 where fileId=57");
    }
    apply({fresh});
    EXPECT_EQ(outcome.failed, 0u);
    auto r = rows();
    EXPECT_EQ(r["./Docs/x/n.txt"].l_status, NOT_DOWNLOADED);
    EXPECT_EQ(r["./Docs/x"].r_status, PRESENT);
    EXPECT_EQ(exists(root + toBackslashes("/x")), scanned);  // back for the new item
  }
}

// A server removal, move or new version of a file whose local folder is gone from its place:
// removed here, or renamed here, the event still to come. Carried out at once, a removal
// dropped the row of a file that lies under the folder's new name (no row, on no server), a
// move left the row behind while the server had the item elsewhere, and a new version was
// recorded under the missing folder, whose removal then deleted it on the server unseen. The
// change waits until a scan has run; then it finds the file where the scan recorded it, or
// meets the removal here, or, when no scan settled anything, goes on as before.
TEST_F(ApplierTest, AServerChangeOfAFileMissingWhereItsRowSaysWaitsForAScan) {
  enum class Change { kRemoval, kMove, kVersion };
  enum class Here { kRenamed, kRemoved, kUnsettled };
  struct Case {
    const char* what;
    Change change;
    Here here;
    const char* rowAfter;   // the file's row afterwards ("" none)
    int32_t stateAfter;     // and its state
    const char* fileAfter;  // where the content is afterwards, below the root ("" in the trash)
  };
  const Case cases[] = {
      {"a removal, the folder renamed here", Change::kRemoval, Here::kRenamed, "", 0, ""},
      {"a removal, the folder removed here", Change::kRemoval, Here::kRemoved, "", 0, nullptr},
      {"a removal nothing settles", Change::kRemoval, Here::kUnsettled, "", 0, nullptr},
      {"a move, the folder renamed here", Change::kMove, Here::kRenamed, "./Docs/y.txt", SYNCED,
       "/y.txt"},
      {"a move, the folder removed here", Change::kMove, Here::kRemoved, "./Docs/y.txt",
       NOT_DOWNLOADED, nullptr},
      // As before: the move is not carried out (the next scan takes the file for removed here).
      {"a move nothing settles", Change::kMove, Here::kUnsettled, "./Docs/x/y.txt", SYNCED,
       nullptr},
      {"a new version, the folder renamed here", Change::kVersion, Here::kRenamed, "./Docs/w/y.txt",
       NOT_DOWNLOADED, "/w/y.txt"},
      // The folder comes back for the version.
      {"a new version, the folder removed here", Change::kVersion, Here::kRemoved, "./Docs/x/y.txt",
       NOT_DOWNLOADED, nullptr},
      {"a new version nothing settles", Change::kVersion, Here::kUnsettled, "./Docs/x/y.txt",
       NOT_DOWNLOADED, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    freshCase();
    syncedFolder(57, "./Docs/x");
    item(103, 57, ITEM_FILE, "./Docs/x/y.txt", "words");
    if (c.here == Here::kRenamed) {
      fs::rename(root + toBackslashes("/x"), root + toBackslashes("/w"));
    } else {
      fs::remove_all(root + toBackslashes("/x"));
    }
    Item change{103, 57, "y.txt", "103/57/9/0"};
    if (c.change == Change::kRemoval) change.status = REMOVED;
    if (c.change == Change::kMove) change = Item{103, kRootId, "y.txt", "103/9/0"};
    if (c.change == Change::kVersion) change.version = 2;
    for (int fetch = 0; fetch < 2; ++fetch) {
      apply({change});
      EXPECT_EQ(outcome.failed, 1u);  // fetched again
      EXPECT_TRUE(shared.reparse);
      EXPECT_EQ(rows()["./Docs/x/y.txt"].fileId, 103);
      EXPECT_EQ(rows()["./Docs/x/y.txt"].l_status, SYNCED);
    }
    if (c.here == Here::kRenamed) {
      EXPECT_EQ(readFile(root + toBackslashes("/w/y.txt")), "words");  // untouched while it waits
    }
    ++shared.scans;  // and what it recorded:
    if (c.here == Here::kRenamed) {
      ASSERT_TRUE(db->renamePath(kSyncId, "./Docs/x", "./Docs/w"));
      testing::execSql(data, kSyncId,
                       "update vorel_files set fileName='w', l_status=5 where fileId=57");
    } else if (c.here == Here::kRemoved) {
      testing::execSql(data, kSyncId,
                       "update vorel_files set l_status=4, r_status=1 where fileId=57;"
                       "delete from vorel_files where fileId=103");
    }
    apply({change});
    EXPECT_EQ(outcome.failed, 0u);
    auto r = rows();
    if (*c.rowAfter == '\0') {
      for (const auto& [path, row] : r) EXPECT_NE(row.fileId, 103) << path;
    } else {
      ASSERT_EQ(r.count(c.rowAfter), 1u);
      EXPECT_EQ(r[c.rowAfter].fileId, 103);
      EXPECT_EQ(r[c.rowAfter].l_status, c.stateAfter);
      EXPECT_EQ(r[parentOfSlash(c.rowAfter)].r_status, PRESENT);
    }
    if (c.fileAfter == nullptr) continue;
    if (*c.fileAfter == '\0') {
      EXPECT_EQ(readFile(trash + toBackslashes("/103")), "words");
      EXPECT_FALSE(exists(root + toBackslashes("/w/y.txt")));
    } else {
      EXPECT_EQ(readFile(root + toBackslashes(c.fileAfter)), "words");
    }
  }
}

// The server moves a folder into a folder removed here (the removal not sent yet, or its event
// still to come): left at its old place, the folder's row stayed synchronised, and the local
// removal deleted the moved folder on the server with the removed one. As for a new item, the
// removed folder comes back for it (and the folders between, from its own poll); what was in it
// when it was removed here stays removed, each item by itself. The moved folder keeps its
// content on both sides.
TEST_F(ApplierTest, AServerMoveIntoAFolderRemovedHereBringsTheFolderBack) {
  struct Case {
    const char* what;
    bool deep;           // into a folder below the removed one (its row went with the removal)
    bool nameKnown;      // that folder's name is in the name cache
    bool eventRecorded;  // the removal is recorded already (else its event is still to come)
  };
  const Case cases[] = {
      {"into the removed folder", false, false, true},
      {"into the removed folder, its event to come", false, false, false},
      {"into a folder below it", true, true, true},
      {"into a folder below it whose name is not known", true, false, true},
      {"into a folder below it, the event to come", true, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    freshCase();
    if (c.nameKnown) shared.nameCache[58] = "n";
    syncedFolder(57, "./Docs/p");
    item(58, 57, ITEM_FOLDER, "./Docs/p/n", "");
    item(59, 57, ITEM_FILE, "./Docs/p/old.txt", "old");
    syncedFolder(60, "./Docs/f");
    item(61, 60, ITEM_FILE, "./Docs/f/in.txt", "keep");
    fs::remove_all(root + toBackslashes("/p"));
    const auto recordRemoval = [&] {
      testing::execSql(data, kSyncId,
                       "update vorel_files set l_status=4, r_status=1 where fileId=57;"
                       "delete from vorel_files where fileId in (58, 59)");
    };
    const Item n{58, 57, "n", "58/57/9/0", ITEM_FOLDER};
    const Item old{59, 57, "old.txt", "59/57/9/0"};
    const Item moved = c.deep ? Item{60, 58, "f", "60/58/57/9/0", ITEM_FOLDER}
                              : Item{60, 57, "f", "60/57/9/0", ITEM_FOLDER};
    const Item in{61, 60, "in.txt", "61/" + moved.path};
    if (c.eventRecorded) {
      recordRemoval();
    } else {
      apply({moved});
      EXPECT_EQ(outcome.failed, 1u);  // waits for the scan, fetched again
      EXPECT_TRUE(shared.reparse);
      EXPECT_EQ(rows()["./Docs/f"].fileId, 60);
      EXPECT_EQ(readFile(root + toBackslashes("/f/in.txt")), "keep");
      ++shared.scans;
      recordRemoval();
    }
    apply({moved});  // the fetch of the whole folder
    EXPECT_EQ(outcome.failed, 0u);
    auto r = rows();
    EXPECT_EQ(r["./Docs/p"].r_status, PRESENT);
    EXPECT_TRUE(exists(root + toBackslashes("/p/folder.vsync")));
    EXPECT_EQ(shared.foldersToPoll.count(57), 1u);

    // The removed folder's own poll: all of it, parents first; then the next fetch, again.
    apply({n, old, moved, in}, /*inMiddle=*/true);
    apply({moved});
    r = rows();
    const std::string at = c.deep ? "./Docs/p/n/f" : "./Docs/p/f";
    if (r.count(at) == 0) {
      ADD_FAILURE() << "no row at " << at;
      continue;
    }
    EXPECT_EQ(r[at].fileId, 60);
    EXPECT_EQ(r[at].r_status, PRESENT);
    EXPECT_EQ(r[at + "/in.txt"].fileId, 61);
    EXPECT_EQ(r[at + "/in.txt"].l_status, SYNCED);
    EXPECT_EQ(readFile(applier->absPath(at + "/in.txt")), "keep");
    EXPECT_EQ(r.count("./Docs/f"), 0u);
    EXPECT_FALSE(exists(root + toBackslashes("/f")));
    EXPECT_EQ(r["./Docs/p/old.txt"].r_status, REMOVED);  // its removal is sent by itself
    EXPECT_EQ(r["./Docs/p/old.txt"].l_status, LOCAL_DELETED);
    EXPECT_FALSE(exists(root + toBackslashes("/p/old.txt")));
    if (c.deep) {
      EXPECT_EQ(r["./Docs/p/n"].r_status, PRESENT);  // leads to the moved folder
      EXPECT_TRUE(exists(root + toBackslashes("/p/n/folder.vsync")));
    } else {
      EXPECT_EQ(r["./Docs/p/n"].r_status, REMOVED);
      EXPECT_EQ(r["./Docs/p/n"].l_status, LOCAL_DELETED);
      EXPECT_FALSE(exists(root + toBackslashes("/p/n")));
    }
  }
}

// A file removed here whose removal is not sent yet, reported present again: restored on the
// server, it stays a removal; with a version made there since, which the user never saw, the
// removal would delete that unseen, so the file comes back to be downloaded.
TEST_F(ApplierTest, ALocalRemovalRestoredOnTheServerStaysALocalRemovalUnlessANewerVersionCame) {
  struct Case {
    const char* what;
    int version;
    int32_t lStatus;
    int32_t rStatus;
  };
  const Case cases[] = {
      {"restored as it was", 1, LOCAL_DELETED, REMOVED},
      {"a newer version", 7, NOT_DOWNLOADED, PRESENT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing::execSql(data, kSyncId, "delete from vorel_files where id>1");
    syncedFile(103, "y.txt", "");
    fs::remove(root + toBackslashes("/y.txt"));
    testing::execSql(data, kSyncId,
                     "update vorel_files set l_status=4, r_status=1 where fileId=103");
    Item changed = fileItem(103, "y.txt");
    changed.version = c.version;
    apply({changed});
    EXPECT_EQ(rows()["./Docs/y.txt"].l_status, c.lStatus);
    EXPECT_EQ(rows()["./Docs/y.txt"].r_status, c.rStatus);
  }
}

TEST_F(ApplierTest, RenamesAndMovesOnTheServer) {
  struct Case {
    const char* what;
    int32_t localState;
    Item remote;
    const char* expectedPath;  // where the row and the file are afterwards
  };
  const Case cases[] = {
      {"a rename is carried out", SYNCED, {103, kRootId, "z.txt", "103/9/0"}, "./Docs/z.txt"},
      {"a move is carried out", SYNCED, {103, 57, "y.txt", "103/57/9/0"}, "./Docs/x/y.txt"},
      {"a local rename keeps its name",
       LOCAL_RENAMED,
       {103, kRootId, "z.txt", "103/9/0"},
       "./Docs/y.txt"},
      {"a local move keeps its place",
       LOCAL_MOVED,
       {103, 57, "y.txt", "103/57/9/0"},
       "./Docs/y.txt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing::execSql(data, kSyncId, "delete from vorel_files where id>1");
    emptyRoot();
    syncedFolder(57, "./Docs/x");
    syncedFile(103, "y.txt", "content", c.localState);
    apply({c.remote});
    auto r = rows();
    EXPECT_EQ(r[c.expectedPath].fileId, 103);
    EXPECT_EQ(readFile(applier->absPath(c.expectedPath)), "content");
  }
}

// The conflict copy of name in the folder of the stored path parent, if there is exactly one.
std::string conflictCopyIn(const std::string& folder, const std::string& name) {
  std::string found;
  int n = 0;
  for (const auto& e :
       fs::directory_iterator(fs::path(std::u8string(folder.begin(), folder.end())))) {
    const std::u8string u = e.path().filename().u8string();
    const std::string entry(u.begin(), u.end());
    if (isConflictCopyName(entry, name)) {
      found = entry;
      ++n;
    }
  }
  return n == 1 ? found : std::string();
}

// A server rename or move onto a name that an item the server does not know holds here (a new
// local item, recorded or not): both stay. The local item steps aside as a conflict copy (with
// its row, or handed to the engine as a new local file) and the server's item takes its name.
// Left as it was, the rename failed and the row stayed under the old name, which no server item
// had: its next version came down there, and the new item went up over the server's. An item
// with a server id holding the name is never moved.
TEST_F(ApplierTest, ARenameOrMoveOntoANameANewLocalItemHoldsKeepsBoth) {
  enum Holder { kUnrecorded, kRecorded, kServerItem };
  const struct Case {
    const char* what;
    Holder holder;
    int holderType;
    Item remote;       // 103, a file "y.txt" in the root, or 58, a folder "d" in the root
    const char* held;  // the stored path taken
  } cases[] = {
      {"a rename onto a file not recorded yet",
       kUnrecorded,
       ITEM_FILE,
       {103, kRootId, "z.txt", "103/9/0"},
       "./Docs/z.txt"},
      {"a rename onto a new local file",
       kRecorded,
       ITEM_FILE,
       {103, kRootId, "z.txt", "103/9/0"},
       "./Docs/z.txt"},
      {"a move into a folder holding the name",
       kUnrecorded,
       ITEM_FILE,
       {103, 57, "y.txt", "103/57/9/0"},
       "./Docs/x/y.txt"},
      {"a folder renamed onto a new local folder",
       kRecorded,
       ITEM_FOLDER,
       {58, kRootId, "e", "58/9/0", ITEM_FOLDER},
       "./Docs/e"},
      {"a folder renamed onto an empty folder not recorded yet",
       kUnrecorded,
       ITEM_FOLDER,
       {58, kRootId, "e", "58/9/0", ITEM_FOLDER},
       "./Docs/e"},
      {"a rename onto a server item",
       kServerItem,
       ITEM_FILE,
       {103, kRootId, "z.txt", "103/9/0"},
       "./Docs/z.txt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing::execSql(data, kSyncId, "delete from vorel_files where id>1");
    emptyRoot();
    newLocalFiles.clear();
    shared.reparse = false;
    syncedFolder(57, "./Docs/x");
    syncedFile(103, "y.txt", "mine");
    item(58, kRootId, ITEM_FOLDER, "./Docs/d", "");
    item(59, 58, ITEM_FILE, "./Docs/d/in.txt", "inside");
    const std::string held = applier->absPath(c.held);
    const std::string heldName = std::string(c.held).substr(std::string(c.held).rfind('/') + 1);
    if (c.holderType == ITEM_FILE) {
      writeFile(held, "someone else's");
    } else {
      fs::create_directories(held);
      if (c.holder == kRecorded) writeFile(held + toBackslashes("/new.txt"), "new inside");
    }
    if (c.holder == kRecorded) {
      FileRecord local(c.holderType, 77, heldName, kRootId, c.held, 14);
      db->insertFile(kSyncId, local);
      if (c.holderType == ITEM_FOLDER) {
        FileRecord in(ITEM_FILE, 77, "new.txt", kNoId, std::string(c.held) + "/new.txt", 10);
        db->insertFile(kSyncId, in);
      }
    } else if (c.holder == kServerItem) {
      item(104, kRootId, ITEM_FILE, c.held, "someone else's");
    }

    apply({c.remote});
    EXPECT_EQ(outcome.failed, 0u);
    auto r = rows();
    const bool file = c.remote.type == ITEM_FILE;
    if (c.holder == kServerItem) {
      EXPECT_EQ(readFile(root + toBackslashes("/y.txt")), "mine");
      EXPECT_EQ(readFile(held), "someone else's");
      EXPECT_EQ(r["./Docs/y.txt"].fileId, 103);
      EXPECT_EQ(r[c.held].fileId, 104);
      continue;
    }
    // The server's item under its server name, its row with it.
    EXPECT_EQ(r[c.held].fileId, c.remote.id);
    EXPECT_EQ(r[c.held].l_status, SYNCED);
    if (file) {
      EXPECT_EQ(readFile(held), "mine");
      EXPECT_FALSE(exists(root + toBackslashes("/y.txt")));
    } else {
      EXPECT_EQ(readFile(held + toBackslashes("/in.txt")), "inside");
      EXPECT_EQ(r[std::string(c.held) + "/in.txt"].fileId, 59);
    }
    // The local item beside it, as a conflict copy.
    const std::string folder = parentOf(held);
    const std::string copy = conflictCopyIn(folder, heldName);
    ASSERT_FALSE(copy.empty());
    const std::string copyAbs = joinPath(folder, copy);
    const std::string copyStored = parentOfSlash(c.held) + "/" + copy;
    if (c.holderType == ITEM_FILE) {
      EXPECT_EQ(readFile(copyAbs), "someone else's");
    } else {
      EXPECT_TRUE(fs::is_directory(fs::path(std::u8string(copyAbs.begin(), copyAbs.end()))));
    }
    if (c.holder == kRecorded) {
      // Still a new local item, under the copy's name, with what lies in it.
      EXPECT_EQ(r[copyStored].fileId, kNoId);
      EXPECT_EQ(r[copyStored].l_status, LOCAL_NEW);
      FileRecord row;
      ASSERT_TRUE(db->getFileByPath(copyStored, kNoId, &row));
      EXPECT_EQ(row.fileName, copy);
      if (c.holderType == ITEM_FOLDER) {
        EXPECT_EQ(r[copyStored + "/new.txt"].l_status, LOCAL_NEW);
        EXPECT_EQ(readFile(copyAbs + toBackslashes("/new.txt")), "new inside");
      }
      EXPECT_TRUE(newLocalFiles.empty());
    } else if (c.holderType == ITEM_FILE) {
      EXPECT_EQ(newLocalFiles, std::vector<std::string>{copyAbs});
    } else {
      EXPECT_TRUE(shared.reparse);  // a scan records the folder
    }
  }
}

TEST_F(ApplierTest, ANewLocalFileAndANewServerFileOnOnePathBecomeOneItem) {
  writeFile(root + toBackslashes("/y.txt"), "local content");
  FileRecord local(ITEM_FILE, 77, "y.txt", kRootId, "./Docs/y.txt", 13);
  db->insertFile(kSyncId, local);
  Item server = fileItem(103, "y.txt");
  server.version = 4;
  apply({server});
  apply({server});  // a second report of the same version downloads nothing
  auto r = rows();
  EXPECT_EQ(r["./Docs/y.txt"].fileId, 103);
  EXPECT_EQ(r["./Docs/y.txt"].l_status, SYNCED);
  EXPECT_EQ(r.size(), 2u);
  EXPECT_EQ(readFile(root + toBackslashes("/y.txt")), "local content");
  // The row describes the content here (the new local row had no digest yet).
  FileRecord row;
  ASSERT_TRUE(db->getFileByPath("./Docs/y.txt", kNoId, &row));
  EXPECT_EQ(std::string(row.digest), fileDigest(root + toBackslashes("/y.txt")));
}

// Another server item holds the path here (a local rename onto it the server refused, or a
// move of the holder the fetch reports later): a download or a marker for the new item would
// replace it. The new item is not recorded, and it comes again (counted as not written), so it
// is recorded once the path is free; counted as applied, it was never fetched again and the
// server's item stayed unknown here for good.
TEST_F(ApplierTest, ANewServerFileOnAPathAnotherItemHoldsWaitsUntilThePathIsFree) {
  syncedFile(103, "y.txt", "mine", RENAME_REFUSED);
  apply({fileItem(104, "y.txt")});
  EXPECT_EQ(outcome.failed, 1u);
  auto r = rows();
  EXPECT_EQ(r["./Docs/y.txt"].fileId, 103);
  EXPECT_EQ(r.size(), 2u);
  EXPECT_EQ(readFile(root + toBackslashes("/y.txt")), "mine");

  // The holder goes (its removal here sent and done); the next fetch records the new item.
  fs::remove(root + toBackslashes("/y.txt"));
  testing::execSql(data, kSyncId, "delete from vorel_files where fileId=103");
  apply({fileItem(104, "y.txt")});
  EXPECT_EQ(outcome.failed, 0u);
  r = rows();
  EXPECT_EQ(r["./Docs/y.txt"].fileId, 104);
  EXPECT_EQ(r["./Docs/y.txt"].l_status, NOT_DOWNLOADED);
}

// Items of a folder that is not on disk (not visible here, or still to be made) wait in the
// server's state: a row taken as synchronised would never be downloaded, and a scan would take
// the missing file for a local removal once the folder is there.
TEST_F(ApplierTest, NewItemsOfAFolderNotOnDiskWaitToBeDownloaded) {
  for (int32_t folderActions : {0, kAll}) {
    SCOPED_TRACE(folderActions == 0 ? "a folder not visible" : "a folder not made yet");
    testing::execSql(data, kSyncId, "delete from vorel_files where id>1");
    emptyRoot();
    Item folder{57, kRootId, "x", "57/9/0", ITEM_FOLDER, 1, folderActions};
    Item file{103, 57, "y.txt", "103/57/9/0"};
    Item hiddenFile{104, 57, "z.txt", "104/57/9/0", ITEM_FILE, 1, kAll & ~ACT_DOWNLOAD};
    Item sub{58, 57, "sub", "58/57/9/0", ITEM_FOLDER};
    std::vector<Item> page = {folder, file, hiddenFile, sub};
    if (folderActions != 0) {
      apply({folder});
      fs::remove_all(root + toBackslashes("/x"));  // as when it could not be made
      testing::execSql(data, kSyncId, "update vorel_files set l_status=1 where fileId=57");
      page.erase(page.begin());
    }
    apply(page);
    auto r = rows();
    EXPECT_EQ(r["./Docs/x/y.txt"].l_status, NOT_DOWNLOADED);
    EXPECT_EQ(r["./Docs/x/z.txt"].l_status, NO_ACCESS);
    EXPECT_EQ(r["./Docs/x/sub"].l_status, NOT_DOWNLOADED);
    EXPECT_FALSE(exists(root + toBackslashes("/x")));
  }
}

// A sync folder renamed away, or the bare mount point an unplugged drive leaves: a page
// applied then recorded a new file as present beside no folder (or downloaded it into the
// mount point), and the scan after the folder's return removed it on the server.
TEST_F(ApplierTest, NothingIsAppliedWhileTheSyncFolderIsGoneAndAllOfItOnceItIsBack) {
  const std::string away = tmp.path() + "/A/Docs away";
  const std::vector<std::function<void()>> goes = {
      [&] { fs::rename(root, away); },
      [&] {
        fs::rename(root, away);
        fs::create_directories(root);  // the mount point, without the folder's marker
      },
  };
  for (size_t i = 0; i < goes.size(); ++i) {
    SCOPED_TRACE(i == 0 ? "renamed away" : "a bare mount point");
    testing::execSql(data, kSyncId, "delete from vorel_files where id>1");
    syncedFile(101, "kept.txt", "kept");
    const auto before = rows();
    goes[i]();
    Item folder{57, kRootId, "x", "57/9/0", ITEM_FOLDER};
    Item file{103, 57, "y.txt", "103/57/9/0"};
    Item removed = fileItem(101, "kept.txt");
    removed.status = REMOVED;
    const std::vector<Item> page = {folder, file, removed};
    apply(page);
    EXPECT_EQ(outcome.applied, page.size());
    EXPECT_EQ(outcome.failed, page.size());  // fetched again: the sequence stays
    EXPECT_EQ(rows().size(), before.size());
    EXPECT_EQ(rows().count("./Docs/x/y.txt"), 0u);
    EXPECT_TRUE(tree(root).empty());
    EXPECT_TRUE(tree(trash).empty());

    fs::remove_all(root);
    fs::rename(away, root);
    apply(page);
    EXPECT_EQ(outcome.failed, 0u);
    auto r = rows();
    EXPECT_EQ(r["./Docs/x/y.txt"].l_status, NOT_DOWNLOADED);
    EXPECT_TRUE(exists(root + toBackslashes("/x/folder.vsync")));
    EXPECT_EQ(readFile(trash + toBackslashes("/101")), "kept");
    fs::remove_all(trash);
    fs::create_directories(trash);
    fs::remove_all(root + toBackslashes("/x"));
  }
}

TEST_F(ApplierTest, AnOlderFolderNewInTheSyncFolderIsPolledByItselfUnlessAFolderAboveIs) {
  // The sequence is larger by a factor of 1000 than the seconds in ctime. A ctime of 100 counts as
  // 100,000 and lies below 5,000,000, while 6000 counts as 6,000,000 and lies above. Without the
  // scaling both folders would look old.
  shared.sequence = 5000 * 1000LL;
  Item old{57, kRootId, "x", "57/9/0", ITEM_FOLDER};
  old.ctime = 100;  // long before the sequence
  Item fresh{58, kRootId, "new", "58/9/0", ITEM_FOLDER};
  fresh.ctime = 6000;  // after it: its content comes with this fetch
  apply({old, fresh});
  EXPECT_EQ(shared.foldersToPoll, (std::set<int64_t>{57}));
  Item inside{60, 57, "deep", "60/57/9/0", ITEM_FOLDER};
  inside.ctime = 100;
  apply({inside});
  // Folder 60 is old too, but it lies in 57, which is already waiting for a poll that covers it,
  // so the set does not grow.
  EXPECT_EQ(shared.foldersToPoll, (std::set<int64_t>{57}));
}

TEST_F(ApplierTest, ALockMakesTheFileReadOnlyAndTheUnlockWritableFoldersStayWritable) {
  syncedFile(103, "y.txt", "words");
  syncedFolder(57, "./Docs/x");
  for (int64_t holder : {42, 7}) {  // the user and anybody else
    Item locked = fileItem(103, "y.txt");
    locked.lockUser = holder;
    Item folder{57, kRootId, "x", "57/9/0", ITEM_FOLDER};
    folder.lockUser = holder;
    apply({locked, folder});
    EXPECT_FALSE(writable(root + toBackslashes("/y.txt"))) << holder;
    EXPECT_TRUE(writable(root + toBackslashes("/x"))) << holder;
    EXPECT_EQ(rows()["./Docs/y.txt"].lockUser, holder);
    apply({fileItem(103, "y.txt"), Item{57, kRootId, "x", "57/9/0", ITEM_FOLDER}});
    EXPECT_TRUE(writable(root + toBackslashes("/y.txt"))) << holder;
  }
}

// A copy back from the trash keeps the mode it left with; the lock the server reports decides.
TEST_F(ApplierTest, AFileBackFromTheTrashIsReadOnlyExactlyWhileLocked) {
  for (bool rowKept : {false, true}) {       // the row still marked removed, or gone
    for (bool leftLocked : {false, true}) {  // the copy read-only when it went
      for (int64_t holder : {0, 7}) {
        SCOPED_TRACE(std::string(rowKept ? "row kept" : "row gone") +
                     (leftLocked ? ", read-only copy" : ", writable copy") + ", holder " +
                     std::to_string(holder));
        testing::execSql(data, kSyncId, "delete from vorel_files where id>1");
        fs::remove_all(trash);
        fs::create_directories(trash);
        writeFile(trash + toBackslashes("/103"), "kept");
        markReadOnly(trash + toBackslashes("/103"), leftLocked);
        if (rowKept) {
          syncedFile(103, "y.txt", "");
          fs::remove(root + toBackslashes("/y.txt"));
          testing::execSql(data, kSyncId, "update vorel_files set l_status=21, r_status=1");
        }
        Item back = fileItem(103, "y.txt");
        back.lockUser = holder;
        apply({back});
        ASSERT_EQ(readFile(root + toBackslashes("/y.txt")), "kept");
        EXPECT_EQ(writable(root + toBackslashes("/y.txt")), holder == 0);
        EXPECT_EQ(rows()["./Docs/y.txt"].lockUser, holder);
        markReadOnly(root + toBackslashes("/y.txt"), false);
        fs::remove(root + toBackslashes("/y.txt"));
      }
    }
  }
}

TEST_F(ApplierTest, ExcludedItemsAreNeverApplied) {
  excludes = {57};
  makeApplier({57});
  apply({{57, kRootId, "x", "57/9/0", ITEM_FOLDER}, {103, 57, "y.txt", "103/57/9/0"}});
  EXPECT_EQ(rows().size(), 1u);
  // Also when a page reaches the applier without the reader's filter.
  FileRecord direct;
  direct.fileId = 57;
  direct.type = ITEM_FOLDER;
  direct.fileName = "x";
  direct.path = "57/9";
  direct.actions = kAll;
  applier->applyPage({direct}, false, {});
  EXPECT_EQ(rows().size(), 1u);
  EXPECT_FALSE(exists(root + toBackslashes("/x")));
}

// Also what Windows takes for another place than one name inside the folder (a drive, a share,
// a stream of a file) and the characters it forbids in names: the names are shared with it.
TEST_F(ApplierTest, ServerNamesThatAreNoPlainNameAreSkippedAndThePageGoesOn) {
  const std::string names[] = {"",
                               ".",
                               "..",
                               "a/b",
                               "a\\b",
                               std::string("a\0b", 3),
                               "a:b",
                               "a|b",
                               "C:",
                               "C:x.txt",
                               "C:\\Windows",
                               "\\\\server\\share",
                               "//server/share",
                               "\\\\?\\C:\\x",
                               "a.txt:stream",
                               "a.txt::$DATA",
                               "a<b",
                               "a>b",
                               "a*b",
                               "a?b",
                               "a\"b"};
  int64_t id = 200;
  std::vector<Item> page;
  for (const std::string& name : names) {
    page.push_back({id++, kRootId, name, std::to_string(id - 1) + "/9", ITEM_FOLDER});
    page.push_back({id++, kRootId, name, std::to_string(id - 1) + "/9", ITEM_FILE});
  }
  page.push_back(fileItem(103, "fine.txt"));
  apply(page);
  auto r = rows();
  EXPECT_EQ(r.size(), 2u);
  EXPECT_EQ(r["./Docs/fine.txt"].fileId, 103);
  EXPECT_EQ(fs::directory_entry(tmp.path() + toBackslashes("/A")).exists(), true);
  size_t entries = 0;
  for (const auto& e : fs::directory_iterator(tmp.path() + toBackslashes("/A"))) (void)e, ++entries;
  EXPECT_EQ(entries, 1u);  // nothing beside the sync folder
  EXPECT_EQ(rows().count("./Docs"), 1u);
}

TEST_F(ApplierTest, ALostDownloadRightMovesTheFileToTheTrash) {
  syncedFile(103, "y.txt", "unsent words");
  Item lost = fileItem(103, "y.txt");
  lost.actions = kAll & ~ACT_DOWNLOAD;
  apply({lost});
  EXPECT_FALSE(exists(root + toBackslashes("/y.txt")));
  EXPECT_EQ(readFile(trash + toBackslashes("/103")), "unsent words");
  EXPECT_EQ(rows()["./Docs/y.txt"].l_status, NO_ACCESS);
  apply({fileItem(103, "y.txt")});
  EXPECT_EQ(rows()["./Docs/y.txt"].l_status, NOT_DOWNLOADED);
}

TEST_F(ApplierTest, ALostViewRightMovesTheFolderToTheTrashAndKeepsOtherFoldersDue) {
  syncedFolder(57, "./Docs/x");
  writeFile(root + toBackslashes("/x/y.txt"), "inside");
  FileRecord inner;
  inner.fileId = 103;
  inner.parentId = 57;
  inner.type = ITEM_FILE;
  inner.fileName = "y.txt";
  inner.path = "./Docs/x/y.txt";
  inner.l_status = SYNCED;
  inner.actions = kAll;
  db->insertFile(kSyncId, inner);
  shared.foldersToPoll = {70};
  Item lost{57, kRootId, "x", "57/9/0", ITEM_FOLDER, 1, kAll & ~ACT_VIEW};
  apply({lost}, /*inMiddle=*/true);
  EXPECT_FALSE(exists(root + toBackslashes("/x")));
  EXPECT_EQ(readFile(trash + toBackslashes("/57/y.txt")), "inside");
  auto r = rows();
  EXPECT_EQ(r["./Docs/x"].l_status, NO_ACCESS);
  EXPECT_EQ(r["./Docs/x/y.txt"].l_status, NO_ACCESS);
  EXPECT_EQ(shared.foldersToPoll, (std::set<int64_t>{70}));
}

TEST_F(ApplierTest, GainedRightsFromTheRootPollOrderAPollAndAScan) {
  syncedFolder(57, "./Docs/x");
  // The row was recorded with full rights. It is narrowed first, so that the rights in the next
  // report count as a gain.
  testing::execSql(data, kSyncId, "update vorel_files set actions=1 where fileId=57");
  apply({Item{57, kRootId, "x", "57/9/0", ITEM_FOLDER, 1, ACT_VIEW | ACT_UPLOAD}});
  EXPECT_EQ(shared.foldersToPoll, (std::set<int64_t>{57}));
  EXPECT_TRUE(shared.reparse);
}

// The scan wrote the edit's time and digest into the row, so once the row waits for the
// download the edit would look synchronised: it goes aside before the row changes. A file
// synchronised here waits for the download as it is.
TEST_F(ApplierTest, ANewVersionKeepsALocalModificationAsAConflictCopyAndRemovesTheTempFile) {
  syncedFile(103, "y.txt", "changed here", LOCAL_MODIFIED);
  syncedFile(104, "z.txt", "as on the server");
  writeFile(root + toBackslashes("/y.txt.v1.voreltemp"), "half");
  Item newer = fileItem(103, "y.txt");
  newer.version = 2;
  Item other = fileItem(104, "z.txt");
  other.version = 2;
  apply({newer, other});
  EXPECT_EQ(rows()["./Docs/y.txt"].l_status, NOT_DOWNLOADED);
  EXPECT_EQ(rows()["./Docs/z.txt"].l_status, NOT_DOWNLOADED);
  EXPECT_FALSE(exists(root + toBackslashes("/y.txt.v1.voreltemp")));
  EXPECT_FALSE(exists(root + toBackslashes("/y.txt")));
  EXPECT_EQ(readFile(root + toBackslashes("/z.txt")), "as on the server");
  std::vector<std::string> copies;
  for (const auto& entry : fs::directory_iterator(root)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("y (conflict copy ", 0) != 0) continue;
    copies.push_back(readFile(entry.path().string()));
    EXPECT_EQ(newLocalFiles, std::vector<std::string>{entry.path().string()});
  }
  EXPECT_EQ(copies, std::vector<std::string>{"changed here"});
}

// A new server version of a file renamed here (the rename not sent yet) waits behind the
// rename: taking the row's state lost the rename, and the file came down under its local name
// while the server kept the other one. An edit that the rename came over goes aside as the
// conflict copy, as it does for a file in LOCAL_MODIFIED.
TEST_F(ApplierTest, ANewVersionOfAFileRenamedLocallyWaitsBehindTheRename) {
  const struct {
    const char* what;
    int32_t waiting;  // the content work behind the rename
    bool copied;
  } cases[] = {
      {"nothing waited", SYNCED, false},
      {"an edit waited", LOCAL_MODIFIED, true},
  };
  int64_t id = 103;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    newLocalFiles.clear();
    const std::string name = "r" + std::to_string(id);
    syncedFile(id, name + ".txt", "local words of " + name, LOCAL_RENAMED);
    testing::execSql(data, kSyncId,
                     "update vorel_files set stateAfterMove=" + std::to_string(c.waiting) +
                         " where fileId=" + std::to_string(id));
    Item newer = fileItem(id, name + ".txt");
    newer.version = 2;
    apply({newer});
    FileRecord row;
    ASSERT_TRUE(db->getFileByPath("./Docs/" + name + ".txt", -1, &row));
    EXPECT_EQ(row.l_status, LOCAL_RENAMED);
    EXPECT_EQ(row.stateAfterMove, NOT_DOWNLOADED);
    EXPECT_EQ(row.currentVersion, 2);
    EXPECT_EQ(exists(root + toBackslashes("/" + name + ".txt")), !c.copied);
    EXPECT_EQ(newLocalFiles.size(), c.copied ? 1u : 0u);
    ++id;
  }
}

TEST_F(ApplierTest, ANewServerItemInAFolderRenamedLocallyGoesWhereTheFolderIsNow) {
  syncedFolder(57, "./Docs/mine", LOCAL_RENAMED);  // "x" on the server, renamed here
  // The server path holds ids, not names, so the file finds its place through the row of folder
  // 57, wherever that is now. The folder's own item still says "x" and must not undo the waiting
  // local rename.
  apply({Item{57, kRootId, "x", "57/9/0", ITEM_FOLDER}, Item{103, 57, "y.txt", "103/57/9/0"}});
  auto r = rows();
  EXPECT_EQ(r["./Docs/mine/y.txt"].fileId, 103);
  EXPECT_EQ(r["./Docs/mine/y.txt"].l_status, NOT_DOWNLOADED);
  EXPECT_EQ(r.count("./Docs/x"), 0u);
}

// The server changes an item of a folder moved here ("e/r" -> "8/r"), or an item moved here
// itself, before the move went up: the server's paths still name the old place. Each change is
// carried out where the item is now, and the local move stays to be sent; nothing comes back at
// the old place. A rename of the moved item itself taken to the server's folder undid the
// user's move, and the row then took the server's folder, so the move was never sent.
TEST_F(ApplierTest, AServerChangeOfAnItemMovedHereIsCarriedOutWhereItIsNow) {
  struct Case {
    const char* what;
    const char* rowAfter;  // the changed item's row and local item afterwards ("" gone)
    Item change;
    int32_t stateAfter;
    bool fileMoved;  // the file moved here itself ("e/x.txt" -> "8/x.txt"), not its folder
  };
  const Case cases[] = {
      {"a rename of a file in the folder",
       "./Docs/8/r/y.txt",
       {103, 58, "y.txt", "103/58/57/9/0"},
       SYNCED,
       false},
      {"a new version of a file in the folder",
       "./Docs/8/r/x.txt",
       {103, 58, "x.txt", "103/58/57/9/0", ITEM_FILE, 2},
       NOT_DOWNLOADED,
       false},
      {"a new file in the folder",
       "./Docs/8/r/n.txt",
       {104, 58, "n.txt", "104/58/57/9/0"},
       NOT_DOWNLOADED,
       false},
      {"a removal of a file in the folder",
       "",
       {103, 58, "x.txt", "103/58/57/9/0", ITEM_FILE, 1, kAll, REMOVED},
       0,
       false},
      {"a rename of the folder",
       "./Docs/8/s",
       {58, 57, "s", "58/57/9/0", ITEM_FOLDER},
       LOCAL_MOVED,
       false},
      {"a rename of the file",
       "./Docs/8/y.txt",
       {103, 57, "y.txt", "103/57/9/0"},
       LOCAL_MOVED,
       true},
      {"a move of the file",
       "./Docs/8/x.txt",
       {103, kRootId, "x.txt", "103/9/0"},
       LOCAL_MOVED,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    freshCase();
    syncedFolder(57, "./Docs/e");
    syncedFolder(60, "./Docs/8");
    const std::string moved = c.fileMoved ? "./Docs/8/x.txt" : "./Docs/8/r";
    if (c.fileMoved) {
      item(103, 60, ITEM_FILE, "./Docs/8/x.txt", "words", LOCAL_MOVED);
    } else {
      item(58, 60, ITEM_FOLDER, "./Docs/8/r", "");
      item(103, 58, ITEM_FILE, "./Docs/8/r/x.txt", "words");
      testing::execSql(data, kSyncId, "update vorel_files set l_status=6 where fileId=58");
    }
    const int64_t movedId = c.fileMoved ? 103 : 58;

    apply({c.change});
    EXPECT_EQ(outcome.failed, 0u);
    auto r = rows();
    // The local move is still to be sent, from where the item is now.
    const std::string movedNow =
        c.change.id == movedId && *c.rowAfter != '\0' ? std::string(c.rowAfter) : moved;
    ASSERT_EQ(r.count(movedNow), 1u);
    EXPECT_EQ(r[movedNow].fileId, movedId);
    EXPECT_EQ(r[movedNow].l_status, LOCAL_MOVED);
    EXPECT_EQ(r[movedNow].parentId, 60);
    // Nothing at the old place, on disk or in the rows.
    EXPECT_FALSE(exists(root + toBackslashes("/e/r")));
    EXPECT_FALSE(exists(root + toBackslashes("/e/x.txt")));
    EXPECT_FALSE(exists(root + toBackslashes("/e/y.txt")));
    for (const auto& [path, row] : r) {
      EXPECT_NE(path.rfind("./Docs/e/", 0), 0u) << path;
    }
    if (*c.rowAfter == '\0') {
      for (const auto& [path, row] : r) EXPECT_NE(row.fileId, c.change.id) << path;
      EXPECT_EQ(readFile(trash + toBackslashes("/" + std::to_string(c.change.id))), "words");
      continue;
    }
    ASSERT_EQ(r.count(c.rowAfter), 1u);
    EXPECT_EQ(r[c.rowAfter].fileId, c.change.id);
    EXPECT_EQ(r[c.rowAfter].l_status, c.stateAfter);
    if (c.change.id == 104) continue;  // to be downloaded
    const std::string file =
        c.change.type == ITEM_FOLDER ? std::string(c.rowAfter) + "/x.txt" : c.rowAfter;
    EXPECT_EQ(readFile(applier->absPath(file)), "words");
    FileRecord row;
    ASSERT_TRUE(db->getFileByPath(c.rowAfter, kNoId, &row));
    EXPECT_EQ(row.fileName, std::string(c.rowAfter).substr(std::string(c.rowAfter).rfind('/') + 1));
  }
}

// A server path through folders without rows (removed here, or not recorded yet) below a folder
// moved here ("b" into "m/", not sent): the path goes on from where that folder is now. From
// the server's names, it named the folder's old place, where the item then came down again.
TEST_F(ApplierTest, AServerPathBelowAFolderMovedHereResolvesWhereTheFolderIsNow) {
  syncedFolder(60, "./Docs/m");
  item(57, 60, ITEM_FOLDER, "./Docs/m/b", "");
  testing::execSql(data, kSyncId, "update vorel_files set l_status=6 where fileId=57");
  item(58, 57, ITEM_FOLDER, "./Docs/m/b/d", "");
  testing::execSql(data, kSyncId, "update vorel_files set l_status=4, r_status=1 where fileId=58");
  shared.nameCache[57] = "b";
  shared.nameCache[58] = "d";
  shared.nameCache[59] = "ad";
  FileRecord rec;
  rec.fileId = 103;
  rec.parentId = 59;
  rec.type = ITEM_FILE;
  rec.fileName = "a.bin";
  rec.path = "103/59/58/57/9/0";
  ASSERT_TRUE(applier->resolveRemotePath(&rec));
  EXPECT_EQ(rec.path, "./Docs/m/b/d/ad/a.bin");
}

TEST_F(ApplierTest, NothingBehindALinkInTheSyncFolderIsTouched) {
  fs::create_directories(outside);
  writeFile(outside + toBackslashes("/y.txt"), "not ours");
  fs::create_directory_symlink(outside, root + toBackslashes("/ln"));
  FileRecord rec;
  rec.fileId = 103;
  rec.parentId = 57;
  rec.type = ITEM_FILE;
  rec.fileName = "y.txt";
  rec.path = "./Docs/ln/y.txt";
  rec.l_status = SYNCED;
  rec.actions = kAll;
  db->insertFile(kSyncId, rec);
  Item removed{103, 57, "y.txt", "103/57/9/0"};
  removed.status = REMOVED;
  syncedFolder(57, "./Docs/real");
  apply({removed});
  EXPECT_EQ(readFile(outside + toBackslashes("/y.txt")), "not ours");
  EXPECT_FALSE(exists(trash + toBackslashes("/103")));

  applier->winDeleteF(root + toBackslashes("/ln"));
  EXPECT_TRUE(exists(outside + toBackslashes("/y.txt")));
}

TEST_F(ApplierTest, WinDeleteFRemovesATreeButNotWhatItsLinksPointTo) {
  fs::create_directories(outside);
  writeFile(outside + toBackslashes("/keep.txt"), "keep");
  fs::create_directories(root + toBackslashes("/t/a/b"));
  writeFile(root + toBackslashes("/t/a/b/f.txt"), "x");
  markReadOnly(root + toBackslashes("/t/a/b/f.txt"), true);
  markReadOnly(root + toBackslashes("/t/a/b"), true);
  std::error_code noLink;  // wine makes no links: the rest still holds there
  fs::create_directory_symlink(outside, root + toBackslashes("/t/a/out"), noLink);
#ifndef _WIN32
  ASSERT_FALSE(noLink) << noLink.message();
#endif
  applier->winDeleteF(root + toBackslashes("/t"));
  EXPECT_FALSE(exists(root + toBackslashes("/t")));
  EXPECT_EQ(readFile(outside + toBackslashes("/keep.txt")), "keep");
  writeFile(root + toBackslashes("/plain.txt"), "x");
  applier->winDeleteF(root + toBackslashes("/plain.txt"));  // not a folder: stays
  EXPECT_TRUE(exists(root + toBackslashes("/plain.txt")));
}

// Every column of every row, in row order.
std::string dumpRows(const std::string& data) {
  std::string out;
  sqlite3* h = nullptr;
  // Opens a connection of its own beside the fixture's, so it sees committed writes only.
  sqlite3_open_v2(FolderDB::pathFor(data, kSyncId).c_str(), &h, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_stmt* stmt = nullptr;
  // The companion file of the rollback tests is left out, so its row does not disturb the
  // comparison of the state before and after the page.
  sqlite3_prepare_v2(h, "select * from vorel_files where fileName<>'other.txt' order by id", -1,
                     &stmt, nullptr);
  while (sqlite3_step(stmt) == SQLITE_ROW) {
    for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
      const unsigned char* text = sqlite3_column_text(stmt, i);
      out += text ? reinterpret_cast<const char*>(text) : "null";
      out += "|";
    }
    out += "\n";
  }
  sqlite3_finalize(stmt);
  sqlite3_close(h);
  return out;
}

// A write that fails inside an item takes back the item's other writes and the local changes
// made for it, the rest of the page goes on, and the item is carried out when it comes again.
TEST_F(ApplierTest, AnItemWhoseWriteFailsIsRolledBackWithItsLocalChangesAndAppliedNextTime) {
  auto lockedItem = [this] {
    Item it = fileItem(103, "y.txt");
    it.version = 2;
    it.lockUser = 5;
    return it;
  };
  struct Case {
    const char* what;
    std::function<void()> setUp;
    std::function<Item()> item;
    const char* refused;  // the statement kind the trigger stops: "update of <column>", "delete"
    std::function<void()> appliedLater;  // checks that the item was carried out in the end
  };
  const Case cases[] = {
      {"a rename whose rows cannot move", [&] { syncedFile(103, "y.txt", "words"); },
       [] {
         return Item{103, kRootId, "z.txt", "103/9/0"};
       },
       "update of path", [&] { EXPECT_EQ(readFile(root + toBackslashes("/z.txt")), "words"); }},
      {"a removal whose rows cannot go", [&] { syncedFile(103, "y.txt", "words"); },
       [&] {
         Item it = fileItem(103, "y.txt");
         it.status = REMOVED;
         return it;
       },
       "delete", [&] { EXPECT_EQ(readFile(trash + toBackslashes("/103")), "words"); }},
      {"a removal beside an older trash entry",
       [&] {
         syncedFile(103, "y.txt", "words");
         writeFile(trash + toBackslashes("/103"), "older");
         testing::setMTime(trash + toBackslashes("/103"), 1000);
       },
       [&] {
         Item it = fileItem(103, "y.txt");
         it.status = REMOVED;
         return it;
       },
       "delete", [&] { EXPECT_EQ(readFile(trash + toBackslashes("/103.1000")), "older"); }},
      {"a new version whose lock cannot be recorded", [&] { syncedFile(103, "y.txt", "words"); },
       lockedItem, "update of lockUser",
       [&] {
         EXPECT_EQ(rows()["./Docs/y.txt"].l_status, NOT_DOWNLOADED);
         EXPECT_FALSE(writable(root + toBackslashes("/y.txt")));
       }},
      {"a lock whose actions cannot be recorded", [&] { syncedFile(103, "y.txt", "words"); },
       [&] {
         Item it = lockedItem();
         it.actions = kAll & ~ACT_RENAME;
         return it;
       },
       "update of actions", [&] { EXPECT_FALSE(writable(root + toBackslashes("/y.txt"))); }},
      {"a lost view right whose rows cannot change",
       [&] {
         syncedFolder(57, "./Docs/x");
         writeFile(root + toBackslashes("/x/in.txt"), "inside");
       },
       [] { return Item{57, kRootId, "x", "57/9/0", ITEM_FOLDER, 1, kAll & ~ACT_VIEW}; },
       "update of l_status",
       [&] { EXPECT_EQ(readFile(trash + toBackslashes("/57/in.txt")), "inside"); }},
      {"a gained view right whose row cannot change",
       [&] {
         syncedFolder(57, "./Docs/x");
         fs::remove_all(root + toBackslashes("/x"));
         testing::execSql(data, kSyncId,
                          "update vorel_files set l_status=10, actions=0 "
                          "where fileId=57");
       },
       [] {
         return Item{57, kRootId, "x", "57/9/0", ITEM_FOLDER};
       },
       "update of l_status", [&] { EXPECT_TRUE(exists(root + toBackslashes("/x/folder.vsync"))); }},
      {"a restoration under a new name whose row cannot change",
       [&] {
         syncedFile(103, "y.txt", "");
         fs::remove(root + toBackslashes("/y.txt"));
         writeFile(trash + toBackslashes("/103"), "kept");
         testing::execSql(data, kSyncId, "update vorel_files set r_status=1 where fileId=103");
       },
       [] {
         return Item{103, kRootId, "z.txt", "103/9/0"};
       },
       "update of r_status", [&] { EXPECT_EQ(readFile(root + toBackslashes("/z.txt")), "kept"); }},
      {"a copy from the trash whose row cannot take its time",
       [&] { writeFile(trash + toBackslashes("/103"), "kept"); },
       [&] { return fileItem(103, "y.txt"); }, "update of mTime",
       [&] { EXPECT_EQ(readFile(root + toBackslashes("/y.txt")), "kept"); }},
      {"a new local file that cannot take the server's id",
       [&] {
         writeFile(root + toBackslashes("/y.txt"), "local");
         db->insertFile(kSyncId, FileRecord(ITEM_FILE, 77, "y.txt", kRootId, "./Docs/y.txt", 5));
       },
       [&] { return fileItem(103, "y.txt"); }, "update of actions",
       [&] { EXPECT_EQ(rows()["./Docs/y.txt"].fileId, 103); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing::execSql(data, kSyncId, "delete from vorel_files where id>1");
    // Read-only files inside too (the engine's own removal: Windows refuses to remove them).
    emptyRoot();
    (void)removeFolderTree(trash);
    fs::create_directories(trash);
    c.setUp();
    const std::string rowsBefore = dumpRows(data);
    const auto filesBefore = tree(root);
    const auto trashBefore = tree(trash);
    const bool writableBefore =
        !exists(root + toBackslashes("/y.txt")) || writable(root + toBackslashes("/y.txt"));
    testing::execSql(data, kSyncId,
                     std::string("create trigger refuse before ") + c.refused +
                         " on vorel_files when old.fileName<>'other.txt' begin "
                         "select raise(abort, 'refused'); end;");

    apply({c.item(), fileItem(300, "other.txt")});
    EXPECT_EQ(outcome.applied, 2u);
    EXPECT_EQ(outcome.failed, 1u);
    EXPECT_EQ(rows()["./Docs/other.txt"].fileId, 300);  // the page went on
    EXPECT_EQ(dumpRows(data), rowsBefore);
    auto files = tree(root);
    files.erase(std::remove(files.begin(), files.end(), "/other.txt="), files.end());
    EXPECT_EQ(files, filesBefore);
    EXPECT_EQ(tree(trash), trashBefore);
    if (exists(root + toBackslashes("/y.txt"))) {
      EXPECT_EQ(writable(root + toBackslashes("/y.txt")), writableBefore);
    }

    testing::execSql(data, kSyncId, "drop trigger refuse");
    apply({c.item()});
    EXPECT_EQ(outcome.failed, 0u);
    EXPECT_NE(dumpRows(data), rowsBefore);
    c.appliedLater();
  }
}

// The data folder (with the trash) on another file system than the sync folder.
class CrossDeviceApplierTest : public ApplierTest {
 protected:
  CrossDeviceApplierTest() : ApplierTest(otherVolume()) {}
#ifdef _WIN32
  // The other volume that the test run names (scripts/test-win.sh: a tmpfs folder, which wine
  // shows on drive Z:), else the temporary folder.
  static std::string otherVolume() {
    const char* other = std::getenv("VOREL_TEST_OTHER_VOLUME");
    return other ? other : "";
  }
  bool twoFileSystems() {
    const auto volume = [](const std::string& path) {
      const std::u16string p = toWide(path);
      wchar_t out[MAX_PATH] = {};
      return GetVolumePathNameW(reinterpret_cast<const wchar_t*>(p.c_str()), out, MAX_PATH)
                 ? std::wstring(out)
                 : std::wstring();
    };
    return !volume(root).empty() && volume(root) != volume(trash);
  }
#else
  static std::string otherVolume() { return "/dev/shm"; }
  bool twoFileSystems() {
    struct stat a, b;
    return ::stat(root.c_str(), &a) == 0 && ::stat(trash.c_str(), &b) == 0 && a.st_dev != b.st_dev;
  }
#endif
};

TEST_F(CrossDeviceApplierTest, RemovalsReachTheTrashOnAnotherFileSystemAndComeBack) {
  if (!twoFileSystems())
    GTEST_SKIP() << "the other volume and the temporary folder are one file system";
  fs::create_directories(outside);
  writeFile(outside + toBackslashes("/keep.txt"), "keep");
  syncedFile(103, "y.txt", "file words");
  markReadOnly(root + toBackslashes("/y.txt"), true);
  testing::setMTime(root + toBackslashes("/y.txt"), 12345);
  syncedFolder(57, "./Docs/x");
  item(58, 57, ITEM_FOLDER, "./Docs/x/sub", "");
  item(104, 58, ITEM_FILE, "./Docs/x/sub/z.txt", "deep words");
  // A link inside: copied as the link, never followed (wine makes no links: left out there).
  std::error_code noLink;
  fs::create_directory_symlink(outside, root + toBackslashes("/x/out"), noLink);
#ifndef _WIN32
  ASSERT_FALSE(noLink) << noLink.message();
#endif
  Item file = fileItem(103, "y.txt");
  file.status = REMOVED;
  Item folder{57, kRootId, "x", "57/9/0", ITEM_FOLDER};
  folder.status = REMOVED;
  apply({file, folder});

  EXPECT_FALSE(exists(root + toBackslashes("/y.txt")));
  EXPECT_FALSE(exists(root + toBackslashes("/x")));
  EXPECT_EQ(readFile(trash + toBackslashes("/103")), "file words");
  EXPECT_EQ(readFile(trash + toBackslashes("/57/sub/z.txt")), "deep words");
  if (!noLink) {
    EXPECT_TRUE(fs::is_symlink(trash + toBackslashes("/57/out")));
  }
  EXPECT_EQ(readFile(outside + toBackslashes("/keep.txt")), "keep");
  ItemStat st;
  ASSERT_EQ(itemStat(trash + toBackslashes("/103"), &st), 0);
  EXPECT_EQ(st.mtime, 12345);
  EXPECT_EQ(rows().size(), 1u);

  file.status = PRESENT;
  apply({file});
  EXPECT_EQ(readFile(root + toBackslashes("/y.txt")), "file words");
  EXPECT_EQ(rows()["./Docs/y.txt"].l_status, SYNCED);
}

// The copy into the trash on another file system runs outside the page's transaction; a write
// that fails after it still takes the item back: the copy returns and the rows stay.
TEST_F(CrossDeviceApplierTest, ARemovalWhoseRowsCannotGoComesBackFromTheOtherFileSystem) {
  if (!twoFileSystems())
    GTEST_SKIP() << "the other volume and the temporary folder are one file system";
  syncedFolder(57, "./Docs/x");
  item(104, 57, ITEM_FILE, "./Docs/x/z.txt", "deep words");
  const std::string rowsBefore = dumpRows(data);
  testing::execSql(data, kSyncId,
                   "create trigger refuse before delete on vorel_files begin "
                   "select raise(abort, 'refused'); end;");
  Item folder{57, kRootId, "x", "57/9/0", ITEM_FOLDER};
  folder.status = REMOVED;
  apply({folder, fileItem(300, "other.txt")});
  EXPECT_EQ(outcome.failed, 1u);
  EXPECT_EQ(readFile(root + toBackslashes("/x/z.txt")), "deep words");
  EXPECT_FALSE(exists(trash + toBackslashes("/57")));
  EXPECT_EQ(dumpRows(data), rowsBefore);
  EXPECT_EQ(rows()["./Docs/other.txt"].fileId, 300);

  testing::execSql(data, kSyncId, "drop trigger refuse");
  apply({folder});
  EXPECT_EQ(outcome.failed, 0u);
  EXPECT_EQ(readFile(trash + toBackslashes("/57/z.txt")), "deep words");
  EXPECT_EQ(rows().count("./Docs/x"), 0u);
}

#ifndef _WIN32
// A host killed while a page is applied, after the disk changes of its items and before their
// rows were committed (or after the commit, before the journal was emptied). At the next start
// the disk and the committed rows agree again before any scan looks: a server rename carried
// out on disk under rows that still held the old name was taken by the scan for a removal here
// (deleting the server's item with its versions) and a new file. The page, fetched again, then
// applies as the first time.
TEST_F(ApplierTest, AHostKilledInAPageLeavesTheDiskAsItsCommittedRowsSay) {
  Item locked = fileItem(104, "w.txt");
  locked.lockUser = 7;
  Item removed = fileItem(103, "y.txt");
  removed.status = REMOVED;
  struct Case {
    const char* what;
    std::vector<Item> page;
    bool committed;
    std::vector<std::string> absent;  // stored paths that must not exist after the restart
    std::vector<std::string> after;   // stored paths of rows and items once the page came again
    std::function<void()> setUp = {};
  };
  // The folder removed here, its removal not sent: a new server item in it brings it back.
  const auto removedHere = [this] {
    fs::remove_all(applier->absPath("./Docs/x"));
    testing::execSql(data, kSyncId,
                     "update vorel_files set l_status=4, r_status=1 where fileId=57");
    testing::execSql(data, kSyncId, "delete from vorel_files where fileId=105");
    shared.sequence = 5000 * 1000LL;
  };
  const Case cases[] = {
      {"a rename", {{103, kRootId, "z.txt", "103/9/0"}}, false, {"./Docs/z.txt"}, {"./Docs/z.txt"}},
      {"a move", {{103, 57, "y.txt", "103/57/9/0"}}, false, {"./Docs/x/y.txt"}, {"./Docs/x/y.txt"}},
      {"a folder rename",
       {{57, kRootId, "x2", "57/9/0", ITEM_FOLDER}},
       false,
       {"./Docs/x2"},
       {"./Docs/x2", "./Docs/x2/v.txt"}},
      {"a removal into the trash", {removed}, false, {}, {}},
      {"a new folder",
       {{60, kRootId, "n", "60/9/0", ITEM_FOLDER}},
       false,
       {"./Docs/n"},
       {"./Docs/n"}},
      {"a lock", {locked}, false, {}, {"./Docs/w.txt"}},
      {"a rename and a move in one page",
       {{103, kRootId, "z.txt", "103/9/0"}, {104, 57, "w.txt", "104/57/9/0"}},
       false,
       {"./Docs/z.txt", "./Docs/x/w.txt"},
       {"./Docs/z.txt", "./Docs/x/w.txt"}},
      {"a rename committed",
       {{103, kRootId, "z.txt", "103/9/0"}},
       true,
       {"./Docs/y.txt"},
       {"./Docs/z.txt"}},
      // Left on disk with a marker that names a row still removed, the folder was recorded by
      // the scan as a new one beside the row the page then brought back: two rows of a path.
      {"a folder brought back for a new server item",
       {{110, 57, "n.txt", "110/57/9/0"}},
       false,
       {"./Docs/x"},
       {"./Docs/x"},
       removedHere},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing::execSql(data, kSyncId, "delete from vorel_files where id>1");
    emptyRoot();
    fs::remove_all(trash);
    fs::create_directories(trash);
    syncedFolder(57, "./Docs/x");
    item(105, 57, ITEM_FILE, "./Docs/x/v.txt", "deep");
    syncedFile(103, "y.txt", "content");
    syncedFile(104, "w.txt", "words");
    if (c.setUp) c.setUp();
    const std::map<std::string, Row> before = rows();
    const TouchedItemsPage page = pageOf(c.page);

    // The host: its own connection and applier, ended without a word in the page.
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      FolderDB hostDb(data, kSyncId, &view, nullptr);
      hostDb.openDB();
      RemoteShared hostShared = shared;
      RemoteApplier host(applierConfig({}), &hostDb, &hostShared, {});
      hostDb.beginT();
      for (const FileRecord& rec : page.items) (void)host.applyRemoteItem(rec, false);
      if (c.committed) hostDb.endT();
      _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    const int64_t sequence = shared.sequence;
    shared = RemoteShared{};  // the restart
    shared.sequence = sequence;
    makeApplier({});
    applier->takeBackUnsettled();
    const std::map<std::string, Row> now = rows();
    if (!c.committed) EXPECT_EQ(now.size(), before.size());
    for (const auto& [stored, row] : now) {
      if (stored == "./Docs" || row.r_status != PRESENT) continue;
      EXPECT_TRUE(exists(applier->absPath(stored))) << stored;
      if (!c.committed) EXPECT_EQ(before.count(stored), 1u) << stored;
    }
    for (const std::string& stored : c.absent) {
      EXPECT_FALSE(exists(applier->absPath(stored))) << stored;
    }
    EXPECT_TRUE(writable(applier->absPath("./Docs/w.txt")));
    if (!c.committed) EXPECT_EQ(readFile(applier->absPath("./Docs/y.txt")), "content");

    apply(c.page);
    const std::map<std::string, Row> applied = rows();
    for (const std::string& stored : c.after) {
      EXPECT_EQ(applied.count(stored), 1u) << stored;
      EXPECT_TRUE(exists(applier->absPath(stored))) << stored;
    }
  }
  // Locked by the last page of the lock case's second application: writable for the cleanup.
  markReadOnly(root + toBackslashes("/w.txt"), false);
}
#endif

}  // namespace
}  // namespace vorel
