// Test helpers for the engine: a temporary folder, the fakes an engine works through (its
// status, the file requests, the shared objects), and a reader of a folder database's rows.
// Header-only, for unit tests.
#pragma once

#include <jansson.h>
#include <sqlite3.h>
#include <stdlib.h>
#ifndef _WIN32
#include <unistd.h>
#endif

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "db/account_records.h"
#include "db/local_db.h"
#include "engine/shared_objects.h"
#include "engine/storage_handler.h"
#include "engine/sync_status.h"
#include "engine/task_executor.h"
#include "session/fake_file_requests.h"
#include "util/shell.h"
#include "util/test_support.h"
#include "util/thread_pool.h"

namespace vorel::testing {

using testutil::eventually;
using testutil::LogCapture;
using testutil::setMTime;
using testutil::TestFolder;

// Every right a sync folder's root can give.
inline constexpr int32_t kAllActions =
    ACT_VIEW | ACT_CREATE_FOLDER | ACT_UPLOAD | ACT_DELETE | ACT_RENAME | ACT_DOWNLOAD;

// The record of a sync folder's root on the server, synchronised, as the controller hands it
// to a new engine.
inline FileRecord rootRecord(int64_t fileId, const std::string& name = "Docs",
                             int32_t actions = kAllActions) {
  FileRecord root;
  root.fileId = fileId;
  root.ownerId = 77;
  root.type = ITEM_FOLDER;
  root.fileName = name;
  root.actions = actions;
  root.l_status = SYNCED;
  return root;
}

// The root's row in a folder database, as an engine records it from rootRecord.
inline FileRecord rootRow(int64_t fileId, const std::string& name = "Docs",
                          int32_t actions = kAllActions) {
  FileRecord row = rootRecord(fileId, name, actions);
  row.path = "./" + name;
  return row;
}

// A UTF-8 path as a file-system path (on Windows a narrow string would be read in the ANSI
// code page).
inline std::filesystem::path fsPath(const std::string& path) {
  return std::filesystem::path(std::u8string(path.begin(), path.end()));
}

inline void writeFile(const std::string& path, const std::string& content) {
  std::filesystem::create_directories(fsPath(path).parent_path());
  std::ofstream(fsPath(path), std::ios::binary) << content;
}

// What an engine told the status of its sync folder, counted; alerts and error names kept.
class FakeStatus : public SyncStatus {
 public:
  void addDownload(int32_t, int64_t) override { ++downloads; }
  void finishDownload(int32_t, int64_t) override {}
  void addUpload(int32_t, int64_t) override { ++uploads; }
  void finishUpload(int32_t, int64_t) override {}
  void addFolderUpload(int32_t) override { ++folderUploads; }
  void finishFolderUpload(int32_t) override {}
  void addRemoteDeletion(int32_t) override { ++remoteDeletions; }
  void addBytesReceived(int32_t, int64_t bytes) override { bytesReceived += bytes; }
  void addBytesSent(int32_t, int64_t bytes) override { bytesSent += bytes; }
  void removeBytesSent(int32_t, int64_t bytes) override { bytesSent -= bytes; }
  void createStatus(int32_t) override { ++statusesCreated; }
  void addRename(int32_t) override { ++renames; }
  void finishRename(int32_t) override {}
  void addLockedUpload(int32_t) override { ++lockedUploads; }
  void setSyncing(int32_t, bool) override {}
  void setParsing(int32_t, bool p) override { parsing = p; }
  void reportScanProgress(int32_t, int32_t, int32_t) override {}
  void reportCounts(int32_t, int32_t, int32_t, int32_t, int32_t, int32_t, int64_t, int64_t,
                    int32_t) override {
    ++countsReported;
  }
  void roundFinished(int32_t) override { ++roundsFinished; }
  void showStatusText(int32_t, const std::string& text) override {
    std::lock_guard<std::mutex> lock(mutex);
    statusTexts.push_back(text);
  }
  void postAlert(const std::string& text, const std::string& action, int32_t taskId) override {
    std::lock_guard<std::mutex> lock(mutex);
    alerts.push_back(Alert{text, action, taskId});
  }
  void reportError(int errNo) override {
    const char* name = shellErrorName(errNo);
    std::lock_guard<std::mutex> lock(mutex);
    errors.push_back(name ? name : std::to_string(errNo));
  }

  struct Alert {
    std::string text, action;
    int32_t taskId = 0;
  };
  std::vector<Alert> alertLog() {
    std::lock_guard<std::mutex> lock(mutex);
    return alerts;
  }
  std::vector<std::string> errorNames() {
    std::lock_guard<std::mutex> lock(mutex);
    return errors;
  }

  std::atomic<bool> parsing{false};
  std::atomic<int> statusesCreated{0}, countsReported{0}, roundsFinished{0}, renames{0},
      lockedUploads{0}, uploads{0}, downloads{0}, folderUploads{0}, remoteDeletions{0};
  std::atomic<int64_t> bytesReceived{0}, bytesSent{0};
  std::mutex mutex;
  std::vector<Alert> alerts;             // guarded by mutex
  std::vector<std::string> errors;       // guarded by mutex
  std::vector<std::string> statusTexts;  // guarded by mutex
};

// The shared objects: an account database in dataFolder, settings, a small pool.
class FakeShared : public SharedObjects {
 public:
  explicit FakeShared(const std::string& dataFolder) : accounts(dataFolder) {
    accounts.openDB();
    syncSettings.syncTimeInterval = 1.0f;
  }
  AccountDB& accountDb() override { return accounts; }
  const SyncSettings& settings() override { return syncSettings; }
  ThreadPool& taskPool() override { return pool; }

  AccountDB accounts;
  SyncSettings syncSettings;
  ThreadPool pool{2};
};

// The three fakes an engine works through, and their links.
struct FakeHost {
  explicit FakeHost(const std::string& dataFolder) : shared(dataFolder) {}
  EngineLinks links() { return EngineLinks{&status, &files, &shared}; }

  FakeStatus status;
  FakeFileRequests files;
  FakeShared shared;
};

// One row of vorel_files as the tests look at it.
struct Row {
  int64_t id = -1;
  int64_t fileId = -1;
  int32_t type = 0;
  int32_t l_status = -1;
  int32_t r_status = -1;
  int64_t parentId = -1;
  int64_t batchId = 0;
  int64_t lockUser = 0;
  std::string fileName;
};

// Every row of the folder database of syncId, by stored path (the last row of a path wins).
inline std::map<std::string, Row> readRows(const std::string& dataFolder, int32_t syncId) {
  std::map<std::string, Row> rows;
  sqlite3* db = nullptr;
  const std::string file = FolderDB::pathFor(dataFolder, syncId);
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    return rows;
  }
  sqlite3_busy_timeout(db, 30000);
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(db,
                     "select path, id, fileId, type, l_status, r_status, parentId, batchId, "
                     "lockUser, fileName from vorel_files order by path",
                     -1, &stmt, nullptr);
  while (stmt && sqlite3_step(stmt) == SQLITE_ROW) {
    Row r;
    r.id = sqlite3_column_int64(stmt, 1);
    r.fileId = sqlite3_column_int64(stmt, 2);
    r.type = sqlite3_column_int(stmt, 3);
    r.l_status = sqlite3_column_int(stmt, 4);
    r.r_status = sqlite3_column_int(stmt, 5);
    r.parentId = sqlite3_column_int64(stmt, 6);
    r.batchId = sqlite3_column_int64(stmt, 7);
    r.lockUser = sqlite3_column_int64(stmt, 8);
    const unsigned char* name = sqlite3_column_text(stmt, 9);
    r.fileName = name ? reinterpret_cast<const char*>(name) : "";
    rows[reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0))] = r;
  }
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return rows;
}

// Runs sql on the folder database of syncId (to stand in for what the server side would do).
inline void execSql(const std::string& dataFolder, int32_t syncId, const std::string& sql) {
  sqlite3* db = nullptr;
  sqlite3_open(FolderDB::pathFor(dataFolder, syncId).c_str(), &db);
  sqlite3_busy_timeout(db, 30000);
  sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
  sqlite3_close(db);
}

}  // namespace vorel::testing
