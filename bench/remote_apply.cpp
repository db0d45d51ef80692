// Remote application against a plain loop: a page of 1,000 new folders and a page of 1,000
// folder renames applied through the page reader and RemoteApplier (row writes, mkdir and
// marker, rename), against the same rows inserted / updated with the raw SQLite C API plus
// the same mkdir / rename calls, each in one transaction. Then the peak memory of a fetch of
// 100,000 items in 100 pages. See bench/README.md.
#include <jansson.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "db/json_forms.h"
#include "db/local_db.h"
#include "db_bench_support.h"
#include "engine/remote_applier.h"
#include "engine/touched_items.h"
#include "util/app_config.h"

namespace {

using vorel::bench::seconds;

// These two ids are also written out as literals, 1 in the UPDATE of renameFolders and 9 in the
// JSON builders, so they must change together.
constexpr int32_t kSyncId = 1;
constexpr int64_t kRootId = 9;
constexpr int kItems = 1000;

// The least the engine needs to know about its folder. The root id matches the parentId in the
// JSON pages, and uniqueId matches the uSyncId in the raw loop's marker file.
class View : public vorel::FolderEngineView {
 public:
  int64_t rootFileId() const override { return kRootId; }
  std::string uniqueId() const override { return "1_1_1"; }
  void countFailedFile() override {}
};

// One server item for a folder directly under the root. The path is a chain of ids, not names: id
// 1003 gives "1003/9/0". The name goes in without JSON escaping, which holds for plain names like
// d12.
std::string folderJson(int64_t id, const std::string& name) {
  return "{\"fileId\": \"" + std::to_string(id) + "\", \"fileName\": \"" + name +
         "\", \"parentId\": \"9\", \"path\": \"" + std::to_string(id) +
         "/9/0\", \"type\": 2, \"currentVersion\": 1, \"actions\": 1285, \"ctime\": 1}";
}
std::string fileJson(int64_t id) {
  return "{\"fileId\": \"" + std::to_string(id) + "\", \"fileName\": \"f" + std::to_string(id) +
         ".txt\", \"parentId\": \"9\", \"path\": \"" + std::to_string(id) +
         "/9/0\", \"type\": 1, \"currentVersion\": 1, \"actions\": 2336, \"fileSize\": 100, "
         "\"currentVersionSize\": 100, \"ctime\": 1, \"lockedByUser\": \"0\", "
         "\"lockedByUserName\": \"\"}";
}
// Wraps the items in a server answer, with a comma before each one but the first. An empty list
// gives an empty fileArr.
std::string pageJson(const std::vector<std::string>& items) {
  std::string text = "{\"resultCode\": 0, \"sequence\": \"5\", \"fileArr\": [";
  for (size_t i = 0; i < items.size(); ++i) text += (i ? ", " : "") + items[i];
  return text + "]}";
}

// One sync folder with its database and applier in a fresh scratch folder.
struct Folder {
  // Sets up everything apply needs, outside the measured time: the folders on disk, the global
  // configuration, the schema, the root's row and the applier.
  Folder() : base(vorel::bench::scratchFolder("vorel-remote-bench")) {
    root = base + "/Docs";
    std::filesystem::create_directories(root);
    std::filesystem::create_directories(base + "/trash");
    // The configuration is global to the process, so the Folder built last decides it. main
    // therefore keeps only one alive at a time.
    vorel::appConfig().dataFolder = base;
    vorel::appConfig().markerFileName = "folder.vsync";
    db = std::make_unique<vorel::FolderDB>(base, kSyncId, &view, nullptr);
    db->openDB();
    db->prepareSchema();
    // The pages name file id 9 as the parent, and this row is what puts that parent, with its
    // local path, into the table.
    vorel::FileRecord rootRow;
    rootRow.fileId = kRootId;
    rootRow.type = vorel::ITEM_FOLDER;
    rootRow.fileName = "Docs";
    rootRow.path = "./Docs";
    rootRow.l_status = vorel::SYNCED;
    db->insertFile(kSyncId, rootRow);
    vorel::RemoteApplierConfig config;
    config.syncId = kSyncId;
    config.rootId = kRootId;
    config.localPath = root;
    config.trashPath = base + "/trash";
    applier = std::make_unique<vorel::RemoteApplier>(config, db.get(), &shared,
                                                     vorel::RemoteApplierHooks{});
  }
  // Teardown runs against the order of construction: the applier holds a raw pointer to the
  // database, and the database should be gone before its folder is deleted.
  ~Folder() {
    applier.reset();
    db.reset();
    std::filesystem::remove_all(base);
  }
  // Takes one page through parsing, reading and applying, so a measured call includes the JSON
  // work that the raw loop does not have. The parsed answer and the page are locals, so nothing of
  // them piles up over many pages.
  void apply(const std::string& text) {
    vorel::JsonPtr answer = vorel::parseJsonAny(text.c_str());
    vorel::TouchedItemsPage page;
    vorel::readTouchedItems(answer.get(), kRootId, {}, &page);
    applier->applyPage(page.items, false, {});
  }

  // Declared before db and applier, which hold pointers to view and shared, so both are still
  // there when those are destroyed.
  View view;
  std::string base, root;
  vorel::RemoteShared shared;
  std::unique_ptr<vorel::FolderDB> db;
  std::unique_ptr<vorel::RemoteApplier> applier;
};

// The baseline: the same rows with the raw C API, the same mkdir and rename calls.
struct Raw {
  // Lets the engine create the schema, then closes it and opens the same file with the plain C
  // API. Both sides thus write to the same tables and indexes.
  Raw() : base(vorel::bench::scratchFolder("vorel-remote-raw")) {
    root = base + "/Docs";
    std::filesystem::create_directories(root);
    vorel::FolderDB schema(base, kSyncId, nullptr, nullptr);
    schema.openDB();
    schema.prepareSchema();
    schema.closeDB();
    // Opened without SQLITE_OPEN_CREATE, so a wrong path fails instead of producing an empty
    // database.
    sqlite3_open_v2(vorel::FolderDB::pathFor(base, kSyncId).c_str(), &db,
                    SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX, nullptr);
  }
  ~Raw() {
    sqlite3_close_v2(db);
    std::filesystem::remove_all(base);
  }
  // withMarker: also writes a small file into each new folder, as the engine's marker is.
  void insertFolders(bool withMarker = false) {
    sqlite3_exec(db, "begin exclusive transaction", nullptr, nullptr, nullptr);
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db,
                       "INSERT into vorel_files(syncId, fileId, type, fileType, currentVersion, "
                       "currentVersionSize, latestVersion, ownerId, creatorId, fileName, "
                       "l_status, r_status, parentId,path, actions, fileSize, mTime, mark, "
                       "batchId, lockUser, lockUserName) VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, "
                       "?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                       -1, &stmt, nullptr);
    for (int i = 0; i < kItems; ++i) {
      const std::string name = "d" + std::to_string(i);
      const std::string path = "./Docs/" + name;
      // Bound to parameters 1 to 9 in the order of the column list, from syncId to creatorId. For
      // i = 7 the fileId is 1007, the same id that the engine's page uses for d7.
      const int64_t v[] = {kSyncId, 1000 + i, 2, 0, 1, 0, 1, -1, -1};
      for (int k = 0; k < 9; ++k) sqlite3_bind_int64(stmt, k + 1, v[k]);
      // SQLITE_TRANSIENT makes SQLite copy the text. The strings end with this pass of the loop,
      // while the statement keeps its bindings beyond the reset.
      sqlite3_bind_text(stmt, 10, name.c_str(), -1, SQLITE_TRANSIENT);
      // Parameters 11 to 13: l_status, r_status and parentId. The path then takes 14, between the
      // two groups of numbers.
      const int64_t w[] = {0, 0, kRootId};
      for (int k = 0; k < 3; ++k) sqlite3_bind_int64(stmt, 11 + k, w[k]);
      sqlite3_bind_text(stmt, 14, path.c_str(), -1, SQLITE_TRANSIENT);
      // Parameters 15 to 20, from actions to lockUser; the empty lockUserName follows as 21.
      const int64_t z[] = {1285, 0, 0, 1, 0, 0};
      for (int k = 0; k < 6; ++k) sqlite3_bind_int64(stmt, 15 + k, z[k]);
      sqlite3_bind_text(stmt, 21, "", -1, SQLITE_STATIC);
      sqlite3_step(stmt);
      sqlite3_reset(stmt);
      ::mkdir((root + "/" + name).c_str(), 0755);
      // The name equals the configured markerFileName and the text has a fixed id, so this adds
      // the cost of creating and writing one small file per folder.
      if (withMarker) {
        FILE* f = std::fopen((root + "/" + name + "/folder.vsync").c_str(), "w");
        std::fputs("{\"id\": \"2\", \"root\": \"9\", \"uSyncId\": \"1_1_1\"}", f);
        std::fclose(f);
      }
    }
    sqlite3_finalize(stmt);
    sqlite3_exec(db, "commit transaction", nullptr, nullptr, nullptr);
  }
  // Needs insertFolders to have run on the same object, since it updates those rows and moves
  // those directories. For i = 7, row 1007 gets "./Docs/e7" and the directory d7 becomes e7.
  void renameFolders() {
    sqlite3_exec(db, "begin exclusive transaction", nullptr, nullptr, nullptr);
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db, "UPDATE vorel_files SET path=?, fileName=? where syncId=1 and fileId=?",
                       -1, &stmt, nullptr);
    for (int i = 0; i < kItems; ++i) {
      const std::string name = "e" + std::to_string(i);
      const std::string path = "./Docs/" + name;
      sqlite3_bind_text(stmt, 1, path.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(stmt, 2, name.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_int64(stmt, 3, 1000 + i);
      sqlite3_step(stmt);
      sqlite3_reset(stmt);
      std::rename((root + "/d" + std::to_string(i)).c_str(), (root + "/" + name).c_str());
    }
    sqlite3_finalize(stmt);
    sqlite3_exec(db, "commit transaction", nullptr, nullptr, nullptr);
  }

  std::string base, root;
  sqlite3* db = nullptr;
};

}  // namespace

int main() {
  std::vector<std::string> created, renamed;
  // Both pages carry the same ids and differ only in the names, which makes the second page a set
  // of renames. The text is built before the clock starts.
  for (int i = 0; i < kItems; ++i) {
    created.push_back(folderJson(1000 + i, "d" + std::to_string(i)));
    renamed.push_back(folderJson(1000 + i, "e" + std::to_string(i)));
  }
  const std::string createPage = pageJson(created);
  const std::string renamePage = pageJson(renamed);

  double engineNew = 1e9, engineRename = 1e9, rawNew = 1e9, rawRename = 1e9, rawMarked = 1e9;
  // Each round uses new folders for every variant, and each time keeps its own minimum over the
  // rounds.
  for (int round = 0; round < 7; ++round) {
    {
      Folder f;
      vorel::bench::QuietStdout quiet;
      const double t0 = seconds();
      f.apply(createPage);
      const double t1 = seconds();
      // Depends on the page applied just before: the rows and directories it renames come from
      // there. t1 ends the first measurement and starts this one.
      f.apply(renamePage);
      const double t2 = seconds();
      engineNew = std::min(engineNew, t1 - t0);
      engineRename = std::min(engineRename, t2 - t1);
    }
    {
      Raw r;
      const double t0 = seconds();
      r.insertFolders();
      const double t1 = seconds();
      r.renameFolders();
      const double t2 = seconds();
      rawNew = std::min(rawNew, t1 - t0);
      rawRename = std::min(rawRename, t2 - t1);
    }
    {
      // A new object, because the directories and rows of the previous one would collide with
      // these inserts.
      Raw r;
      const double t0 = seconds();
      r.insertFolders(true);
      rawMarked = std::min(rawMarked, seconds() - t0);
    }
  }
  std::printf("1,000 new folders: engine %.3f s, raw %.3f s, ratio %.2f (goal: within 2)\n",
              engineNew, rawNew, engineNew / rawNew);
  std::printf("  against the raw loop that also writes a marker file per folder: %.3f s, %.2f\n",
              rawMarked, engineNew / rawMarked);
  std::printf("1,000 folder renames: engine %.3f s, raw %.3f s, ratio %.2f (goal: within 2)\n",
              engineRename, rawRename, engineRename / rawRename);

  // 100,000 new files in 100 pages, each page read and applied as a fetch does.
  Folder f;
  // The peak is a high-water mark that never falls, so this value already includes the rounds
  // above. The difference printed at the end is only the growth beyond it.
  const double idle = vorel::bench::peakMiB();
  // Declared outside the block because standard output must be restored before the result is
  // printed.
  double t0 = 0, t1 = 0;
  {
    vorel::bench::QuietStdout quiet;
    t0 = seconds();
    for (int page = 0; page < 100; ++page) {
      // Each page is built, applied and released within one pass, so the test's own input adds one
      // page to the peak, not 100. Building the text counts in the time.
      std::vector<std::string> items;
      items.reserve(kItems);
      // Ids continue across pages: page 3, item 5 is 103005. The run covers 100000 to 199999
      // without repeats, so each item is new.
      for (int i = 0; i < kItems; ++i) items.push_back(fileJson(100000 + page * kItems + i));
      f.apply(pageJson(items));
    }
    t1 = seconds();
  }
  std::printf(
      "100,000 items in 100 pages: %.2f s, peak memory %.1f MiB above idle (%.1f MiB; goal: "
      "under 100 MiB above)\n",
      t1 - t0, vorel::bench::peakMiB() - idle, idle);
  return 0;
}
