#include <gtest/gtest.h>
#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

#include <filesystem>
#include <fstream>
#include <iterator>

#include "db/json_forms.h"
#include "db/local_db.h"
#include "engine/engine_testing.h"
#include "engine/storage_handler.h"
#include "util/app_config.h"
#include "util/paths.h"
#include "util/shell.h"

namespace vorel {
namespace {

namespace fs = std::filesystem;
using testing::FakeHost;
using testing::readRows;
using testing::writeFile;

constexpr int32_t kSyncId = 3;
constexpr int64_t kRootId = 9;
constexpr int32_t kRootActions = testing::kAllActions;

// A sync folder <tmp>/A/Docs with its data folder <tmp>/data, and an engine on it that is
// not started: the tests call the scan and the events themselves, on this thread.
class ScanTest : public ::testing::Test {
 protected:
  ScanTest() {
    fs::create_directories(data + toBackslashes("/trash"));  // made by the controller's start-up
    fs::create_directories(root);
    appConfig().dataFolder = data;
    appConfig().markerFileName = "folder.vsync";
    appConfig().accountId = 42;
    host = std::make_unique<FakeHost>(data);
    engine = makeEngine();
  }
  ~ScanTest() override {
    engine.reset();
    host.reset();
  }
  std::unique_ptr<StorageHandler> makeEngine() {
    return std::make_unique<StorageHandler>(kSyncId, testing::rootRecord(kRootId), root,
                                            std::vector<int64_t>{}, host->links(), -1, false, 1234);
  }
  void scan() { engine->parseLocal(engine->eventsDb()); }
  std::map<std::string, testing::Row> rows() { return readRows(data, kSyncId); }
  // What the server's acceptance of every new item would leave: server ids, state 0.
  void acceptEverything() {
    testing::execSql(data, kSyncId,
                     "update vorel_files set fileId=id+1000, l_status=0 where fileId=-1");
    // Children of a new folder carried its missing server id (-1) as parent.
    testing::execSql(data, kSyncId,
                     "update vorel_files set parentId=(select p.fileId from vorel_files p where "
                     "p.path=rtrim(rtrim(vorel_files.path, replace(vorel_files.path, '/', '')), "
                     "'/')) where parentId=-1");
  }

  testing::TestFolder tmp;
  const std::string data = tmp.path() + toBackslashes("/data");
  const std::string root = tmp.path() + toBackslashes("/A/Docs");
  std::unique_ptr<FakeHost> host;
  std::unique_ptr<StorageHandler> engine;
};

TEST_F(ScanTest, PathMapping) {
  EXPECT_EQ(engine->relPath(root), "./Docs");
  EXPECT_EQ(engine->relPath(root + toBackslashes("/x/y.txt")), "./Docs/x/y.txt");
  EXPECT_EQ(engine->absPath("./Docs/x"), root + toBackslashes("/x"));
  EXPECT_EQ(engine->absPath(engine->relPath(root + toBackslashes("/a b/ü.txt"))),
            root + toBackslashes("/a b/ü.txt"));
  EXPECT_EQ(engine->trashPath(), data + toBackslashes("/trash/3"));
  EXPECT_TRUE(fs::is_directory(data + toBackslashes("/trash/3")));
  EXPECT_EQ(engine->uniqueId(), "42_3_1234");
}

TEST_F(ScanTest, FirstScanRecordsNewItemsAndLeavesOutWhatIsNotSynchronised) {
  writeFile(root + toBackslashes("/a.txt"), "alpha");
  writeFile(root + toBackslashes("/sub/b.txt"), "beta");
  writeFile(root + toBackslashes("/sub/deeper/c.txt"), "gamma");
  writeFile(root + toBackslashes("/.hidden/d.txt"), "hidden");
  writeFile(root + toBackslashes("/e.txt.voreltemp"), "partial");
  writeFile(tmp.path() + toBackslashes("/outside/secret.txt"), "outside");
  fs::create_symlink(tmp.path() + toBackslashes("/outside"), root + toBackslashes("/link"));
  fs::create_symlink(tmp.path() + toBackslashes("/outside/secret.txt"),
                     root + toBackslashes("/filelink"));
  scan();

  auto r = rows();
  ASSERT_TRUE(r.count("./Docs"));
  EXPECT_EQ(r["./Docs"].l_status, SYNCED);
  EXPECT_EQ(r["./Docs"].fileId, kRootId);
  for (const char* p : {"./Docs/a.txt", "./Docs/sub", "./Docs/sub/b.txt", "./Docs/sub/deeper",
                        "./Docs/sub/deeper/c.txt"}) {
    ASSERT_TRUE(r.count(p)) << p;
    EXPECT_EQ(r[p].l_status, LOCAL_NEW) << p;
    EXPECT_EQ(r[p].fileId, -1) << p;
    EXPECT_EQ(r[p].batchId, kRootId) << p;
  }
  EXPECT_EQ(r["./Docs/sub"].type, ITEM_FOLDER);
  EXPECT_EQ(r["./Docs/a.txt"].parentId, kRootId);
  EXPECT_EQ(r.size(), 6u) << "hidden, temporary and linked items must have no rows";
  // Every synchronised folder carries its marker; the root's names the root row.
  HiddenMarker marker;
  ASSERT_TRUE(readHiddenMarker(root + toBackslashes("/sub/deeper"), &marker));
  EXPECT_EQ(marker.id, r["./Docs/sub/deeper"].id);
  ASSERT_TRUE(readHiddenMarker(root, &marker));
  EXPECT_EQ(marker.id, r["./Docs"].id);

  // A second scan with nothing changed records nothing new and removes nothing.
  scan();
  auto again = rows();
  EXPECT_EQ(again.size(), r.size());
  for (auto& [path, row] : again) EXPECT_EQ(row.id, r[path].id) << path;
}

TEST_F(ScanTest, ASyncRootWithADotNameIsScanned) {
  const std::string dotRoot = tmp.path() + toBackslashes("/A/.Docs");
  writeFile(dotRoot + toBackslashes("/a.txt"), "alpha");
  writeFile(dotRoot + toBackslashes("/.hidden.txt"), "hidden");
  StorageHandler dotted(kSyncId + 1, testing::rootRecord(kRootId), dotRoot, {}, host->links(), -1,
                        false, 1);
  dotted.parseLocal(dotted.eventsDb());
  auto r = readRows(data, kSyncId + 1);
  EXPECT_TRUE(r.count("./.Docs"));
  EXPECT_EQ(r["./.Docs/a.txt"].l_status, LOCAL_NEW);
  EXPECT_FALSE(r.count("./.Docs/.hidden.txt"));
}

#ifdef _WIN32
// On Windows hidden is the attribute, not the name: a hidden file or folder is left out with
// everything below it, and the same item is recorded once the attribute is gone. The marker
// file is never recorded.
TEST_F(ScanTest, HiddenIsTheAttributeAndTheMarkerIsNeverRecorded) {
  const auto setHidden = [](const std::string& path, bool hidden) {
    const std::u16string p = toLongPath(path);
    const auto* w = reinterpret_cast<const wchar_t*>(p.c_str());
    const DWORD attributes = GetFileAttributesW(w);
    ASSERT_NE(attributes, INVALID_FILE_ATTRIBUTES) << path;
    ASSERT_TRUE(SetFileAttributesW(
        w, hidden ? (attributes | FILE_ATTRIBUTE_HIDDEN) : (attributes & ~FILE_ATTRIBUTE_HIDDEN)))
        << path;
  };
  writeFile(root + toBackslashes("/shown.txt"), "shown");
  writeFile(root + toBackslashes("/veiled.txt"), "veiled");
  writeFile(root + toBackslashes("/veiledfolder/inside.txt"), "inside");
  setHidden(root + toBackslashes("/veiled.txt"), true);
  setHidden(root + toBackslashes("/veiledfolder"), true);
  scan();
  auto r = rows();
  EXPECT_EQ(r["./Docs/shown.txt"].l_status, LOCAL_NEW);
  for (const char* p : {"./Docs/veiled.txt", "./Docs/veiledfolder",
                        "./Docs/veiledfolder/inside.txt", "./Docs/folder.vsync"}) {
    EXPECT_FALSE(r.count(p)) << p;
  }

  // The attributes gone (the marker's too): the items are recorded, the marker is not.
  setHidden(root + toBackslashes("/veiled.txt"), false);
  setHidden(root + toBackslashes("/veiledfolder"), false);
  const std::u16string marker = toLongPath(root + toBackslashes("/folder.vsync"));
  ASSERT_TRUE(
      SetFileAttributesW(reinterpret_cast<const wchar_t*>(marker.c_str()), FILE_ATTRIBUTE_NORMAL));
  scan();
  r = rows();
  for (const char* p :
       {"./Docs/veiled.txt", "./Docs/veiledfolder", "./Docs/veiledfolder/inside.txt"}) {
    ASSERT_TRUE(r.count(p)) << p;
    EXPECT_EQ(r[p].l_status, LOCAL_NEW) << p;
  }
  EXPECT_FALSE(r.count("./Docs/folder.vsync"));
}
#endif

TEST_F(ScanTest, ChangedFilesAreMarkedOnlyWhenSyncedAndAllowed) {
  writeFile(root + toBackslashes("/same.txt"), "one");
  writeFile(root + toBackslashes("/changed.txt"), "one");
  writeFile(root + toBackslashes("/norights.txt"), "one");
  writeFile(root + toBackslashes("/new.txt"), "one");
  scan();
  acceptEverything();
  testing::execSql(
      data, kSyncId,
      "update vorel_files set actions=actions & ~2048 where path='./Docs/norights.txt'");
  testing::execSql(data, kSyncId, "update vorel_files set l_status=3 where path='./Docs/new.txt'");
  // Record the digests the rows would carry after their upload.
  for (const char* name : {"same.txt", "changed.txt", "norights.txt", "new.txt"}) {
    testing::execSql(data, kSyncId,
                     std::string("update vorel_files set digest='") +
                         fileDigest(root + toBackslashes("/") + name) + "' where path='./Docs/" +
                         name + "'");
  }
  testing::setMTime(root + toBackslashes("/same.txt"), 1000);  // new time, same content
  writeFile(root + toBackslashes("/changed.txt"), "two");
  testing::setMTime(root + toBackslashes("/changed.txt"), 2000);
  writeFile(root + toBackslashes("/norights.txt"), "two");
  testing::setMTime(root + toBackslashes("/norights.txt"), 2000);
  writeFile(root + toBackslashes("/new.txt"), "two");
  testing::setMTime(root + toBackslashes("/new.txt"), 2000);
  scan();
  auto r = rows();
  EXPECT_EQ(r["./Docs/same.txt"].l_status, SYNCED);
  EXPECT_EQ(r["./Docs/changed.txt"].l_status, LOCAL_MODIFIED);
  EXPECT_EQ(r["./Docs/norights.txt"].l_status, SYNCED);
  EXPECT_EQ(r["./Docs/new.txt"].l_status, LOCAL_NEW);
}

// A file edited while its row waits for other work (its rename or move to be sent, the
// server's version to be downloaded) is not marked then; its edit must still be seen once the
// row is synchronised again, by the next scan.
TEST_F(ScanTest, AnEditWhileTheRowWaitsIsSeenOnceItIsSynchronised) {
  const std::pair<const char*, int32_t> waiting[] = {
      {"renamed.txt", LOCAL_RENAMED}, {"moved.txt", LOCAL_MOVED}, {"due.txt", NOT_DOWNLOADED}};
  for (const auto& [name, state] : waiting) {
    writeFile(root + toBackslashes("/") + name, "one");
    testing::setMTime(root + toBackslashes("/") + name, 1000);
  }
  scan();
  acceptEverything();
  for (const auto& [name, state] : waiting) {
    const std::string where = std::string(" where path='./Docs/") + name + "'";
    testing::execSql(data, kSyncId,
                     "update vorel_files set digest='" +
                         fileDigest(root + toBackslashes("/") + name) +
                         "', l_status=" + std::to_string(state) + where);
    writeFile(root + toBackslashes("/") + name, "two");
    testing::setMTime(root + toBackslashes("/") + name, 2000);
  }
  scan();
  for (const auto& [name, state] : waiting) {
    EXPECT_EQ(rows()[std::string("./Docs/") + name].l_status, state) << name;
  }
  // The rename, the move and the download are done (as their results leave the rows).
  testing::execSql(data, kSyncId, "update vorel_files set l_status=0");
  scan();
  for (const auto& [name, state] : waiting) {
    EXPECT_EQ(rows()[std::string("./Docs/") + name].l_status, LOCAL_MODIFIED) << name;
  }
}

// A host that ended between a download's swap and the examination of the old content left
// that content under the swap's own name, which the walks otherwise pass over. The scan
// settles it as the download would have: a local edit becomes a conflict copy recorded as a
// new file, anything else goes.
TEST_F(ScanTest, OldContentLeftAsideByADownloadIsKeptWhenEditedAndRemovedOtherwise) {
  struct Case {
    const char* name;
    const char* asideName;
    const char* asideContent;  // the target's row holds "synced", the target "server"
    bool kept;
  };
  const Case cases[] = {
      {"edit.txt", "edit.txt.replaced.voreltemp", "edited here", true},
      {"second.txt", "second.txt.replaced 2.voreltemp", "edited too", true},
      {"same.txt", "same.txt.replaced.voreltemp", "synced", false},
      {"server.txt", "server.txt.replaced.voreltemp", "server", false},
  };
  for (const Case& c : cases) writeFile(root + toBackslashes("/") + c.name, "synced");
  scan();
  acceptEverything();
  testing::execSql(data, kSyncId,
                   "update vorel_files set digest='" +
                       fileDigest(root + toBackslashes("/") + cases[0].name) + "' where type=1");
  for (const Case& c : cases) {
    writeFile(root + toBackslashes("/") + c.name, "server");
    writeFile(root + toBackslashes("/") + c.asideName, c.asideContent);
  }
  const size_t before = rows().size();
  scan();
  const auto readFile = [](const std::string& path) {
    std::ifstream in(fs::path(path), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };

  std::map<std::string, std::string> copies;  // conflict copy name -> content
  for (const auto& e : fs::directory_iterator(root)) {
    const std::string n = e.path().filename().string();
    if (n.find(" (conflict copy ") != std::string::npos) copies[n] = readFile(e.path().string());
  }
  auto r = rows();
  size_t kept = 0;
  for (const Case& c : cases) {
    EXPECT_FALSE(fs::exists(root + toBackslashes("/") + c.asideName)) << c.asideName;
    EXPECT_EQ(readFile(root + toBackslashes("/") + c.name), "server") << c.name;
    const std::string stem = std::string(c.name).substr(0, std::string(c.name).find('.'));
    std::string copy;
    for (const auto& [n, content] : copies)
      if (n.rfind(stem + " (conflict copy ", 0) == 0) copy = n;
    EXPECT_EQ(!copy.empty(), c.kept) << c.name;
    if (copy.empty()) continue;
    ++kept;
    EXPECT_EQ(copies[copy], c.asideContent) << c.name;
    ASSERT_TRUE(r.count("./Docs/" + copy)) << copy;
    EXPECT_EQ(r["./Docs/" + copy].l_status, LOCAL_NEW) << copy;
    EXPECT_EQ(r["./Docs/" + copy].parentId, kRootId) << copy;
  }
  EXPECT_EQ(copies.size(), kept);
  EXPECT_EQ(r.size(), before + kept);
}

TEST_F(ScanTest, FolderRenamedOrMovedWhileStoppedIsFoundThroughItsMarker) {
  writeFile(root + toBackslashes("/old/x.txt"), "x");
  writeFile(root + toBackslashes("/mover/y.txt"), "y");
  fs::create_directories(root + toBackslashes("/target"));
  scan();
  acceptEverything();
  const auto before = rows();
  engine.reset();  // the engine does not run while the folders change
  fs::rename(root + toBackslashes("/old"), root + toBackslashes("/renamed"));
  fs::rename(root + toBackslashes("/mover"), root + toBackslashes("/target/mover"));
  engine = makeEngine();
  scan();
  auto r = rows();
  ASSERT_TRUE(r.count("./Docs/renamed"));
  EXPECT_EQ(r["./Docs/renamed"].id, before.at("./Docs/old").id);
  EXPECT_EQ(r["./Docs/renamed"].l_status, LOCAL_RENAMED);
  EXPECT_EQ(r["./Docs/renamed"].fileName, "renamed");
  EXPECT_EQ(r["./Docs/renamed/x.txt"].id, before.at("./Docs/old/x.txt").id);
  ASSERT_TRUE(r.count("./Docs/target/mover"));
  EXPECT_EQ(r["./Docs/target/mover"].l_status, LOCAL_MOVED);
  EXPECT_EQ(r["./Docs/target/mover"].parentId, before.at("./Docs/target").fileId);
  EXPECT_EQ(r["./Docs/target/mover/y.txt"].id, before.at("./Docs/mover/y.txt").id);
  EXPECT_FALSE(r.count("./Docs/old"));
  EXPECT_EQ(host->status.remoteDeletions.load(), 0);
  EXPECT_EQ(host->status.renames.load(), 1);
}

// While the engine is stopped a folder is renamed and a new one takes its old name. The new
// folder has no marker but its path names the old row; whichever the walk lists first, the
// renamed folder keeps the row and its content, the new one is new, and nothing is removed.
TEST_F(ScanTest, NewFolderUnderTheNameOfOneRenamedWhileStoppedIsNew) {
  // Several names and two orders of creation, so that the listing order (hash or creation
  // order, by file system) puts the new folder first in some of the cases.
  const std::vector<std::string> names = {"Old", "Archive", "Q", "Z", "b", "Ältere"};
  for (size_t i = 0; i < names.size() * 2; ++i) {
    writeFile(root + toBackslashes("/P") + std::to_string(i) + toBackslashes("/x.txt"), "x");
  }
  scan();
  acceptEverything();
  const auto before = rows();
  engine.reset();
  for (size_t i = 0; i < names.size() * 2; ++i) {
    const std::string old = root + toBackslashes("/P") + std::to_string(i);
    const std::string renamed = root + toBackslashes("/") + names[i / 2] + std::to_string(i);
    if (i % 2 == 0) {
      fs::rename(old, testing::fsPath(renamed));
      fs::create_directory(old);
    } else {
      fs::rename(old, root + toBackslashes("/moving"));
      fs::create_directory(old);
      fs::rename(root + toBackslashes("/moving"), testing::fsPath(renamed));
    }
  }
  engine = makeEngine();
  scan();
  auto r = rows();
  for (size_t i = 0; i < names.size() * 2; ++i) {
    const std::string p = "./Docs/P" + std::to_string(i);
    const std::string renamed = "./Docs/" + names[i / 2] + std::to_string(i);
    SCOPED_TRACE(renamed);
    EXPECT_EQ(r[renamed].id, before.at(p).id);
    EXPECT_EQ(r[renamed].l_status, LOCAL_RENAMED);
    EXPECT_EQ(r[renamed + "/x.txt"].id, before.at(p + "/x.txt").id);
    EXPECT_EQ(r[renamed + "/x.txt"].l_status, SYNCED);
    EXPECT_EQ(r[p].l_status, LOCAL_NEW);
    EXPECT_NE(r[p].id, before.at(p).id);
    EXPECT_FALSE(r.count(p + "/x.txt"));
    // Each folder carries the marker of its own row.
    FileRecord marked;
    ASSERT_TRUE(engine->eventsDb().getFileByAbsPath(root + toBackslashes("/P") + std::to_string(i),
                                                    &marked));
    EXPECT_EQ(marked.id, r[p].id);
  }
  EXPECT_EQ(host->status.remoteDeletions.load(), 0);
}

TEST_F(ScanTest, CopiedFolderIsRecordedAsNewWithMarkersOfItsOwn) {
  writeFile(root + toBackslashes("/src/f.txt"), "f");
  scan();
  acceptEverything();
  fs::copy(root + toBackslashes("/src"), root + toBackslashes("/copy"),
           fs::copy_options::recursive);  // markers included
  scan();
  auto r = rows();
  ASSERT_TRUE(r.count("./Docs/copy"));
  EXPECT_EQ(r["./Docs/copy"].l_status, LOCAL_NEW);
  EXPECT_EQ(r["./Docs/copy/f.txt"].l_status, LOCAL_NEW);
  EXPECT_EQ(r["./Docs/src"].l_status, SYNCED);
  HiddenMarker marker;
  ASSERT_TRUE(readHiddenMarker(root + toBackslashes("/copy"), &marker));
  EXPECT_EQ(marker.id, r["./Docs/copy"].id);
  ASSERT_TRUE(readHiddenMarker(root + toBackslashes("/src"), &marker));
  EXPECT_EQ(marker.id, r["./Docs/src"].id);
}

// While the engine is stopped, a synchronised folder A is replaced by a copy of folder B, B's
// markers included. A keeps its rows, found by path: its files are compared with them as
// known files, and its markers name A's rows again, so that later scans and the events inside
// A see A, not another copy of B.
TEST_F(ScanTest, FolderCopiedOverASynchronisedOneIsComparedAsTheKnownFolder) {
  const std::map<std::string, std::pair<std::string, std::string>> files = {
      // name: content in A, content in B
      {"same.txt", {"same", "same"}},
      {"changed.txt", {"old", "new content"}},
      {"sized.txt", {"1234", "123456"}},  // copied with A's time: only the size tells
      {"sub/deep.txt", {"deep", "deeper"}},
      {"onlyA.txt", {"a", ""}},
      {"onlyB.txt", {"", "b"}},
  };
  for (const auto& [name, contents] : files) {
    if (!contents.first.empty()) writeFile(root + toBackslashes("/A/") + name, contents.first);
    if (!contents.second.empty()) writeFile(root + toBackslashes("/B/") + name, contents.second);
  }
  scan();
  acceptEverything();
  for (const char* folder : {"A", "B"}) {
    for (const auto& [name, contents] : files) {
      const std::string local = root + toBackslashes("/") + folder + toBackslashes("/") + name;
      if (!fs::exists(local)) continue;
      testing::execSql(data, kSyncId,
                       "update vorel_files set digest='" + fileDigest(local) +
                           "' where path='./Docs/" + folder + "/" + name + "'");
    }
  }
  PathStat sized;
  ASSERT_EQ(statPath(root + toBackslashes("/A/sized.txt"), &sized), 0);
  const auto before = rows();
  engine.reset();
  fs::remove_all(root + toBackslashes("/A"));
  fs::copy(root + toBackslashes("/B"), root + toBackslashes("/A"),
           fs::copy_options::recursive);  // markers included
  testing::setMTime(root + toBackslashes("/A/sized.txt"), sized.mtime);
  engine = makeEngine();
  scan();

  auto r = rows();
  for (const char* p : {"./Docs/A", "./Docs/A/same.txt", "./Docs/A/changed.txt",
                        "./Docs/A/sized.txt", "./Docs/A/sub", "./Docs/A/sub/deep.txt"})
    EXPECT_EQ(r[p].id, before.at(p).id) << p;
  EXPECT_EQ(r["./Docs/A/same.txt"].l_status, SYNCED);
  EXPECT_EQ(r["./Docs/A/changed.txt"].l_status, LOCAL_MODIFIED);
  EXPECT_EQ(r["./Docs/A/sized.txt"].l_status, LOCAL_MODIFIED);
  EXPECT_EQ(r["./Docs/A/sub/deep.txt"].l_status, LOCAL_MODIFIED);
  EXPECT_EQ(r["./Docs/A/onlyA.txt"].l_status, LOCAL_DELETED);
  EXPECT_EQ(r["./Docs/A/onlyB.txt"].l_status, LOCAL_NEW);
  for (const auto& [path, row] : r) {
    if (path.rfind("./Docs/B", 0) == 0) {
      EXPECT_EQ(row.l_status, SYNCED) << path;
    }
  }
  for (const char* folder : {"A", "A/sub", "B", "B/sub"}) {
    HiddenMarker marker;
    ASSERT_TRUE(readHiddenMarker(root + toBackslashes("/" + std::string(folder)), &marker))
        << folder;
    EXPECT_EQ(marker.id, r[std::string("./Docs/") + folder].id) << folder;
  }

  // The events inside A are A's, and the next scan finds nothing to do.
  writeFile(root + toBackslashes("/A/sub/later.txt"), "later");
  engine->createAnItem(root + toBackslashes("/A/sub/later.txt"));
  EXPECT_EQ(rows()["./Docs/A/sub/later.txt"].l_status, LOCAL_NEW);
  const auto settled = rows();
  scan();
  auto again = rows();
  EXPECT_EQ(again.size(), settled.size());
  for (auto& [path, row] : again) {
    EXPECT_EQ(row.id, settled.at(path).id) << path;
    EXPECT_EQ(row.l_status, settled.at(path).l_status) << path;
  }
}

TEST_F(ScanTest, DeletedSubtreeGivesOneRemovalAndTheRootStays) {
  writeFile(root + toBackslashes("/keep.txt"), "k");
  writeFile(root + toBackslashes("/gone/a/b/c.txt"), "c");
  writeFile(root + toBackslashes("/gone/d.txt"), "d");
  writeFile(root + toBackslashes("/newgone/e.txt"), "e");
  scan();
  acceptEverything();
  testing::execSql(data, kSyncId,
                   "delete from vorel_files where path='./Docs/newgone/e.txt';"
                   "update vorel_files set fileId=-1, l_status=3 where path='./Docs/newgone'");
  fs::remove_all(root + toBackslashes("/gone"));
  fs::remove_all(root + toBackslashes("/newgone"));
  fs::remove(root + toBackslashes("/keep.txt"));  // the root is left with its marker only
  scan();
  auto r = rows();
  EXPECT_EQ(host->status.remoteDeletions.load(), 2);  // ./Docs/gone and ./Docs/keep.txt
  EXPECT_EQ(r["./Docs/gone"].l_status, LOCAL_DELETED);
  EXPECT_EQ(r["./Docs/gone"].r_status, REMOVED);
  EXPECT_FALSE(r.count("./Docs/gone/a"));
  EXPECT_FALSE(r.count("./Docs/gone/d.txt"));
  EXPECT_FALSE(r.count("./Docs/newgone")) << "an item the server never had goes at once";
  ASSERT_TRUE(r.count("./Docs"));
  EXPECT_EQ(r["./Docs"].l_status, SYNCED);
}

// Rows come in path order, where "gone b" and "gone.txt" sort between "gone" and
// "gone/x.txt": the rows below a vanished folder still go with it, not as removals of their own.
TEST_F(ScanTest, SiblingsThatSortInsideADeletedSubtreeDoNotSplitIt) {
  writeFile(root + toBackslashes("/gone/x.txt"), "x");
  writeFile(root + toBackslashes("/gone/sub/y.txt"), "y");
  writeFile(root + toBackslashes("/gone b/z.txt"), "z");
  writeFile(root + toBackslashes("/gone.txt"), "t");
  writeFile(root + toBackslashes("/gone-kept.txt"), "k");
  scan();
  acceptEverything();
  fs::remove_all(root + toBackslashes("/gone"));
  fs::remove_all(root + toBackslashes("/gone b"));
  fs::remove(root + toBackslashes("/gone.txt"));
  scan();
  auto r = rows();
  EXPECT_EQ(host->status.remoteDeletions.load(), 3);  // gone, gone b, gone.txt
  for (const char* p : {"./Docs/gone", "./Docs/gone b", "./Docs/gone.txt"})
    EXPECT_EQ(r[p].l_status, LOCAL_DELETED) << p;
  for (const char* p : {"./Docs/gone/x.txt", "./Docs/gone/sub", "./Docs/gone b/z.txt"})
    EXPECT_FALSE(r.count(p)) << p;
  EXPECT_EQ(r["./Docs/gone-kept.txt"].l_status, SYNCED);
}

#ifndef _WIN32
// A folder the scan may not enter hides its items, it does not delete them. Run in a child
// that gives up root's rights, which ignore the folder's permissions (POSIX rights).
TEST_F(ScanTest, ItemsThatCannotBeExaminedAreNotTakenForRemoved) {
  writeFile(root + toBackslashes("/locked/a.txt"), "a");
  scan();
  acceptEverything();
  engine.reset();
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        if (::geteuid() == 0) {
          constexpr uid_t kNobody = 65534;
          (void)::chown(tmp.path().c_str(), kNobody, kNobody);
          for (const auto& e : fs::recursive_directory_iterator(tmp.path()))
            (void)::lchown(e.path().c_str(), kNobody, kNobody);
          if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) std::_Exit(3);
        }
        fs::permissions(root + toBackslashes("/locked"), fs::perms::none);
        engine = makeEngine();
        scan();
        const bool kept = rows()["./Docs/locked/a.txt"].l_status == SYNCED;
        const bool none = host->status.remoteDeletions.load() == 0;
        engine.reset();
        fs::permissions(root + toBackslashes("/locked"), fs::perms::owner_all);
        std::error_code ignored;
        fs::remove_all(tmp.path(), ignored);  // the child's own folder; _Exit skips the fixture
        std::_Exit(kept && none ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  fs::permissions(root + toBackslashes("/locked"), fs::perms::owner_all);
}
#endif

TEST_F(ScanTest, NotDownloadedItemsAreNotRemoved) {
  writeFile(root + toBackslashes("/a.txt"), "a");
  scan();
  acceptEverything();
  testing::execSql(data, kSyncId, "update vorel_files set l_status=1 where path='./Docs/a.txt'");
  fs::remove(root + toBackslashes("/a.txt"));
  scan();
  EXPECT_EQ(rows()["./Docs/a.txt"].l_status, NOT_DOWNLOADED);
  EXPECT_EQ(host->status.remoteDeletions.load(), 0);
}

// What an unplugged drive leaves behind is not a scan of the user's files.
TEST_F(ScanTest, MissingOrBareRootIsNotScanned) {
  writeFile(root + toBackslashes("/a.txt"), "a");
  writeFile(root + toBackslashes("/sub/b.txt"), "b");
  scan();
  acceptEverything();
  const auto before = rows();
  // Missing; an empty mount point; a mount point that has received a file since (a download
  // of the engine's own): none of them has the sync folder's marker.
  for (int variant = 0; variant < 3; ++variant) {
    fs::remove_all(root);
    if (variant >= 1) fs::create_directories(root);
    if (variant == 2) writeFile(root + "/a.txt", "a");
    scan();
    auto r = rows();
    EXPECT_EQ(r.size(), before.size()) << variant;
    for (auto& [path, row] : r) EXPECT_EQ(row.l_status, SYNCED) << path << variant;
    EXPECT_EQ(host->status.remoteDeletions.load(), 0) << variant;
    EXPECT_FALSE(fs::exists(root + toBackslashes("/folder.vsync"))) << "no marker is written";
  }
}

TEST_F(ScanTest, NewItemsNeedTheParentsRights) {
  testing::execSql(data, kSyncId, "select 1");  // database exists
  writeFile(root + toBackslashes("/ro/x.txt"), "x");
  scan();
  acceptEverything();
  testing::execSql(data, kSyncId,
                   "update vorel_files set actions=1 where path='./Docs/ro'");  // view only
  writeFile(root + toBackslashes("/ro/new.txt"), "n");
  fs::create_directories(root + toBackslashes("/ro/newdir"));
  scan();
  auto r = rows();
  EXPECT_FALSE(r.count("./Docs/ro/new.txt"));
  EXPECT_FALSE(r.count("./Docs/ro/newdir"));
}

// A walk that lets others in between items goes on with its folder's row as it read it, while
// an upload that finished meanwhile may have given the folder its server id. What the walk
// records below the folder carries the id the folder has now: with the old one (-1) the next
// scan, which looks an item up under its folder, missed the row and recorded the item a
// second time, which breaks the unique path and ends the process.
TEST_F(ScanTest, ItemRecordedWithAFolderRowReadBeforeItsUploadCarriesTheServerId) {
  fs::create_directories(root + toBackslashes("/D"));
  scan();
  FileRecord asRead;
  ASSERT_TRUE(engine->eventsDb().getFileByPath("./Docs/D", -1, &asRead));
  acceptEverything();
  writeFile(root + toBackslashes("/D/late.txt"), "l");
  long counter = 0;
  engine->walkFolder(engine->eventsDb(), 0, root + toBackslashes("/D/late.txt"), asRead,
                     asRead.fileId, counter);
  auto r = rows();
  ASSERT_EQ(r["./Docs/D/late.txt"].parentId, r["./Docs/D"].fileId);
  scan();
  EXPECT_EQ(rows().size(), 3u);
}

}  // namespace
}  // namespace vorel
