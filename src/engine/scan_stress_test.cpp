// A full scan on the task thread's connection against the local events on the script thread's:
// the tree changes on disk while scans run, each change reported as the watcher would. Every
// run is seeded (the sequence of changes follows from the seed; the interleaving does not) and
// runs in a child process, since a broken unique path or a lock waited out ends the process
// (on Windows a death test's child: this program run again).
// VOREL_STRESS_SEEDS="s1,s2,..." runs the given seeds instead of the table. A failed run leaves
// its engine log and folder database in <temporary folder>/vorel-scan-stress-<seed>.{log,sqlite}.
#include <gtest/gtest.h>
#include <sqlite3.h>
#ifndef _WIN32
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "db/local_db.h"
#include "engine/engine_testing.h"
#include "engine/storage_handler.h"
#include "util/app_config.h"
#include "util/paths.h"
#include "util/test_process.h"

namespace vorel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::writeFile;

constexpr int32_t kSyncId = 4;
constexpr const char kMarker[] = "folder.vsync";
constexpr const char kAcceptSql[] =
    "update vorel_files set fileId=id+1000, l_status=0 where fileId=-1;"
    "update vorel_files set parentId=(select p.fileId from vorel_files p where "
    "p.path=rtrim(rtrim(vorel_files.path, replace(vorel_files.path, '/', '')), '/')) "
    "where parentId=-1";

struct StoredRow {
  int64_t id;
  int64_t fileId;
  int32_t type;
  int32_t lStatus;
  int32_t rStatus;
  std::string path;
};

std::vector<StoredRow> allRows(const std::string& dataFolder) {
  std::vector<StoredRow> rows;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(FolderDB::pathFor(dataFolder, kSyncId).c_str(), &db, SQLITE_OPEN_READONLY,
                      nullptr) == SQLITE_OK) {
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db, "select id, fileId, type, l_status, r_status, path from vorel_files", -1,
                       &stmt, nullptr);
    while (stmt && sqlite3_step(stmt) == SQLITE_ROW) {
      rows.push_back({sqlite3_column_int64(stmt, 0), sqlite3_column_int64(stmt, 1),
                      sqlite3_column_int(stmt, 2), sqlite3_column_int(stmt, 3),
                      sqlite3_column_int(stmt, 4),
                      reinterpret_cast<const char*>(sqlite3_column_text(stmt, 5))});
    }
    sqlite3_finalize(stmt);
  }
  sqlite3_close(db);
  return rows;
}

// The changes of one run, made on disk and reported as the watcher reports them. The tree is
// tracked here (relative path -> is a folder) so that every choice follows from the seed.
// Names are never used twice, so a removed row whose path exists names a wrong removal.
class Mutator {
 public:
  Mutator(StorageHandler& engine, const std::string& root, uint32_t seed)
      : engine_(engine), root_(root), rng_(seed) {}

  // A starting tree: files at the top and folders of a few to many files.
  void populate() {
    for (int i = 0; i < 20; ++i) addFile("");
    for (int i = 0; i < 8; ++i) addFolder("", i % 3 == 0 ? 150 : 10, false);
  }

  void step() {
    const int pick = uniform(0, 99);
    if (tree_.size() > 2500 || pick < 20) {
      removeOne();
    } else if (pick < 42) {
      addFile(randomFolder(), true);
    } else if (pick < 52) {
      const bool many = uniform(0, 4) == 0;
      addFolder(randomFolder(), many ? uniform(100, 300) : uniform(1, 8), true);
    } else if (pick < 74) {
      renameOne();
    } else {
      rewriteOne();
    }
    // A watcher reports changes a little later, a few at a time: meanwhile the disk is ahead
    // of what the events recorded, which is what a scan walking at that moment meets.
    if (pending_.size() >= 6 || uniform(0, 2) == 0) flush();
  }
  void flush() {
    for (const std::function<void()>& report : pending_) report();
    pending_.clear();
  }

 private:
  int uniform(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
  std::string abs(const std::string& rel) const {
    return rel.empty() ? root_ : root_ + toBackslashes("/" + rel);
  }
  std::string child(const std::string& folder, const char* kind) {
    const std::string name = kind + std::to_string(next_++);
    return folder.empty() ? name : folder + "/" + name;
  }
  std::string randomFolder() {
    std::vector<std::string> folders{""};
    for (const auto& [rel, folder] : tree_)
      if (folder) folders.push_back(rel);
    return folders[static_cast<size_t>(uniform(0, static_cast<int>(folders.size()) - 1))];
  }
  std::string randomItem() {
    auto it = tree_.begin();
    std::advance(it, uniform(0, static_cast<int>(tree_.size()) - 1));
    return it->first;
  }
  // The item and everything below it ("a/b" is below "a"; "a.txt" and "ab" are not).
  std::vector<std::string> subtree(const std::string& rel) const {
    std::vector<std::string> out{rel};
    for (auto it = tree_.lower_bound(rel + "/");
         it != tree_.end() && it->first.rfind(rel + "/", 0) == 0; ++it)
      out.push_back(it->first);
    return out;
  }

  void later(std::function<void()> report) { pending_.push_back(std::move(report)); }

  void addFile(const std::string& folder, bool report = false) {
    const std::string rel = child(folder, "f");
    writeFile(abs(rel), std::to_string(uniform(0, 1 << 30)));
    tree_[rel] = false;
    if (report) later([this, rel] { engine_.createAnItem(abs(rel)); });
  }
  void addFolder(const std::string& folder, int files, bool report) {
    const std::string rel = child(folder, "d");
    fs::create_directories(abs(rel));
    tree_[rel] = true;
    for (int i = 0; i < files; ++i) addFile(rel);
    if (uniform(0, 2) == 0) {
      const std::string sub = child(rel, "d");
      fs::create_directories(abs(sub));
      tree_[sub] = true;
      for (int i = 0; i < 5; ++i) addFile(sub);
    }
    if (report) later([this, rel] { engine_.createAnItem(abs(rel)); });
  }
  void removeOne() {
    if (tree_.empty()) return;
    const std::string rel = randomItem();
    // A scan may write a folder's marker while the folder is being removed: remove again.
    std::error_code ec;
    for (int tries = 0; tries < 100 && fs::exists(abs(rel), ec); ++tries)
      fs::remove_all(abs(rel), ec);
    for (const std::string& gone : subtree(rel)) tree_.erase(gone);
    later([this, rel] { engine_.removeAnItem(abs(rel)); });
  }
  void renameOne() {
    if (tree_.empty()) return;
    // Folders half the time: a folder renamed while a scan is inside it is the hard case.
    const std::string rel = uniform(0, 1) == 0 ? randomItem() : randomFolder();
    if (rel.empty()) return;
    const size_t slash = rel.rfind('/');
    const std::string to =
        child(slash == std::string::npos ? "" : rel.substr(0, slash), tree_[rel] ? "d" : "f");
    // Windows refuses to rename a folder that a scan holds open, as it refuses a user: the
    // change is not made, and no watcher reports it.
    std::error_code refused;
    fs::rename(abs(rel), abs(to), refused);
    if (refused) return;
    for (const std::string& moved : subtree(rel)) {
      const bool folder = tree_[moved];
      tree_.erase(moved);
      tree_[to + moved.substr(rel.size())] = folder;
    }
    later([this, rel, to] { engine_.renameAnItem(abs(rel), abs(to)); });
  }
  void rewriteOne() {
    std::vector<std::string> files;
    for (const auto& [rel, folder] : tree_)
      if (!folder) files.push_back(rel);
    if (files.empty()) return;
    const std::string rel =
        files[static_cast<size_t>(uniform(0, static_cast<int>(files.size()) - 1))];
    writeFile(abs(rel), "v" + std::to_string(uniform(0, 1 << 30)));
    testing::setMTime(abs(rel), 1000000 + uniform(0, 1000000));
    later([this, rel] { engine_.newVersion(abs(rel)); });
  }

  StorageHandler& engine_;
  const std::string root_;
  std::mt19937 rng_;
  std::map<std::string, bool> tree_;
  std::vector<std::function<void()>> pending_;  // reports not yet delivered, in order
  int next_ = 0;
};

// Stored path -> is a folder, for every item a scan should record (no markers, nothing hidden).
void listDisk(const std::string& folder, const std::string& stored,
              std::map<std::string, bool>* out) {
  for (const fs::directory_entry& e : fs::directory_iterator(folder)) {
    const std::string name = e.path().filename().string();
    if (name[0] == '.' || name == kMarker) continue;
    const bool isFolder = e.is_directory();
    std::string child = stored;
    child.append("/").append(name);
    (*out)[child] = isFolder;
    if (isFolder) listDisk(e.path().string(), child, out);
  }
}

// The invariants once everything is quiet and one more scan ran; one line per breach.
std::vector<std::string> checkInvariants(const std::string& dataFolder, const std::string& root) {
  std::vector<std::string> breaches;
  std::map<std::string, bool> disk{{"./Docs", true}};
  listDisk(root, "./Docs", &disk);
  std::map<std::string, int> present;
  for (const StoredRow& row : allRows(dataFolder)) {
    const auto onDisk = disk.find(row.path);
    const std::string what = row.path + " (row " + std::to_string(row.id) + ", l_status " +
                             std::to_string(row.lStatus) + ", r_status " +
                             std::to_string(row.rStatus) + ")";
    if (row.rStatus == REMOVED || row.lStatus == LOCAL_DELETED) {
      if (onDisk != disk.end()) breaches.push_back("removed but on disk: " + what);
      continue;
    }
    if (row.rStatus != PRESENT || notExpectedOnDisk(row.lStatus)) continue;
    if (onDisk == disk.end()) {
      breaches.push_back("present row, missing on disk: " + what);
      continue;
    }
    present[row.path] += 1;
    if ((row.type == ITEM_FOLDER) != onDisk->second)
      breaches.push_back("present row of the other type: " + what);
  }
  for (const auto& [path, folder] : disk) {
    const int n = present.count(path) ? present[path] : 0;
    if (n != 1)
      breaches.push_back(std::to_string(n) + " present rows for " + path +
                         (folder ? " (folder)" : ""));
  }
  return breaches;
}

// One run, in the child process: stdout (the engine's log) goes to log, the breaches to report.
void runInChild(uint32_t seed, const std::string& tmp, const std::string& log,
                const std::string& report) {
  if (!std::freopen(log.c_str(), "w", stdout)) _exit(90);
  const std::string data = tmp + toBackslashes("/data");
  const std::string root = tmp + toBackslashes("/A/Docs");
  fs::create_directories(data + toBackslashes("/trash"));
  fs::create_directories(root);
  appConfig().dataFolder = data;
  appConfig().markerFileName = kMarker;
  appConfig().accountId = 42;
  std::vector<std::string> breaches;
  {
    testing::FakeHost host(data);
    auto engine =
        std::make_unique<StorageHandler>(kSyncId, testing::rootRecord(19), root,
                                         std::vector<int64_t>{}, host.links(), -1, false, 99);
    Mutator mutator(*engine, root, seed);
    mutator.populate();
    engine->parseLocal(engine->eventsDb());
    testing::execSql(data, kSyncId, kAcceptSql);  // the starting tree is synchronised

    FolderDB taskDb(data, kSyncId, engine.get(), nullptr);
    taskDb.openDB();
    std::atomic<bool> done{false};
    std::thread scans([&]() {
      while (!done) engine->parseLocal(taskDb);
    });
    constexpr int kSteps = 300;
    const auto deadline = std::chrono::steady_clock::now() + 3s;
    for (int i = 0; i < kSteps && std::chrono::steady_clock::now() < deadline; ++i) {
      mutator.step();
      if (i == kSteps / 2) {  // uploads finish meanwhile
        FolderDB& db = engine->eventsDb();
        TransactionScope transaction(&db);
        (void)db.execute(kAcceptSql);
      }
    }
    mutator.flush();
    done = true;
    scans.join();
    taskDb.releaseThread();  // the scans' thread has ended: this thread takes the connection
    engine->parseLocal(taskDb);
    breaches = checkInvariants(data, root);
    taskDb.closeDB();
    engine.reset();
  }
  std::ofstream out(report);
  for (const std::string& b : breaches) out << b << "\n";
  out << "complete\n";
  out.close();
  std::fflush(stdout);
  _exit(0);
}

std::string tailOf(const std::string& path, size_t lines) {
  std::ifstream in(path);
  std::vector<std::string> all;
  for (std::string line; std::getline(in, line);) {
    all.push_back(line);
    if (all.size() > 4 * lines) all.erase(all.begin(), all.begin() + static_cast<long>(lines));
  }
  std::string out;
  for (size_t i = all.size() > lines ? all.size() - lines : 0; i < all.size(); ++i)
    out += all[i] + "\n";
  return out;
}

std::vector<uint32_t> seeds() {
  std::vector<uint32_t> table{2, 4, 5, 24};  // each of them found a fault once
  if (const char* given = std::getenv("VOREL_STRESS_SEEDS")) {
    table.clear();
    std::stringstream in(given);
    for (std::string s; std::getline(in, s, ',');) table.push_back(std::stoul(s));
  }
  return table;
}

// The process survives (no broken unique path, no lock waited out), and after a last scan on
// a quiet tree every item has exactly one present row, no present row names a missing item
// and no row marked removed names an item that is there.
TEST(ScanStressTest, ScansAgainstLocalEventsKeepOneRowPerItem) {
  for (uint32_t seed : seeds()) {
    SCOPED_TRACE("seed " + std::to_string(seed) + " (VOREL_STRESS_SEEDS=" + std::to_string(seed) +
                 " runs it again)");
    testing::TestFolder tmp;
#ifdef _WIN32
    // The death test's child is this program run again, with folders of its own: it finds the
    // parent's folder for this seed in the environment it inherited.
    const std::string variable = "VOREL_STRESS_FOLDER_" + std::to_string(seed);
    const char* inherited = std::getenv(variable.c_str());
    const std::string folder =
        ::testing::internal::InDeathTestChild() && inherited ? inherited : tmp.path();
    testutil::setEnv(variable, folder);
#else
    const std::string& folder = tmp.path();
#endif
    const std::string log = folder + toBackslashes("/engine.log");
    const std::string report = folder + toBackslashes("/report");
    // The whole log of a failed run stays for a look (the temporary folder goes).
    const std::string keptBase =
        (fs::temp_directory_path() / ("vorel-scan-stress-" + std::to_string(seed))).string();
    const std::string kept = keptBase + ".log";
    auto keep = [&]() {
      // Removed first: overwrite_existing fails on Windows with some runtimes.
      std::error_code ignored;
      fs::remove(kept, ignored);
      fs::remove(keptBase + ".sqlite", ignored);
      fs::copy_file(log, kept, ignored);
      fs::copy_file(FolderDB::pathFor(folder + toBackslashes("/data"), kSyncId),
                    keptBase + ".sqlite", ignored);
    };
#ifdef _WIN32
    const bool hadFailed = ::testing::Test::HasFailure();
    EXPECT_EXIT(runInChild(seed, folder, log, report), ::testing::ExitedWithCode(0), "")
        << "the run ended the process; the end of its log:\n"
        << tailOf(log, 25) << "(whole log: " << kept << ")";
    if (!hadFailed && ::testing::Test::HasFailure()) {
      keep();
      continue;
    }
#else
    std::fflush(stdout);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) runInChild(seed, folder, log, report);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      keep();
      ADD_FAILURE() << "the run ended the process ("
                    << (WIFEXITED(status) ? "exit " + std::to_string(WEXITSTATUS(status))
                                          : "signal " + std::to_string(WTERMSIG(status)))
                    << "); the end of its log:\n"
                    << tailOf(log, 25) << "(whole log: " << kept << ")";
      continue;
    }
#endif
    std::ifstream in(report);
    std::string breaches, line;
    bool complete = false;
    while (std::getline(in, line)) {
      if (line == "complete") {
        complete = true;
      } else {
        breaches += line + "\n";
      }
    }
    EXPECT_TRUE(complete);
    EXPECT_EQ(breaches, "");
    if (!breaches.empty()) {
      keep();
      ADD_FAILURE() << "whole log: " << kept;
    }
  }
}

}  // namespace
}  // namespace vorel
