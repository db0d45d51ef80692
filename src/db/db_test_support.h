// Test-only helpers of the database tests: a temporary data folder, fakes of the status sink
// and of the engine, the account schema, and a capture of the diagnostic lines.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "db/folder_status_sink.h"
#include "db/local_db.h"
#include "util/app_config.h"
#include "util/test_support.h"

namespace vorel::dbtest {

using testutil::LogCapture;
using testutil::TestFolder;

// Paths are UTF-8, whatever the narrow code page (Windows).
inline std::filesystem::path fsPathOf(const std::string& path) {
  return std::filesystem::path(std::u8string(path.begin(), path.end()));
}

inline std::string readFile(const std::string& path) {
  std::ifstream in(fsPathOf(path), std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void writeFile(const std::string& path, const std::string& content) {
  std::ofstream(fsPathOf(path), std::ios::binary) << content;
}

// One status notification as the fake saw it.
struct StatusEvent {
  std::string name;
  int32_t syncId;
  int64_t bytes;
  bool operator==(const StatusEvent&) const = default;
};
inline std::ostream& operator<<(std::ostream& os, const StatusEvent& e) {
  return os << e.name << "(" << e.syncId << ", " << e.bytes << ")";
}

class FakeStatusSink : public FolderStatusSink {
 public:
  void addDownload(int32_t s, int64_t b) override { events.push_back({"addDownload", s, b}); }
  void finishDownload(int32_t s, int64_t b) override { events.push_back({"finishDownload", s, b}); }
  void addUpload(int32_t s, int64_t b) override { events.push_back({"addUpload", s, b}); }
  void finishUpload(int32_t s, int64_t b) override { events.push_back({"finishUpload", s, b}); }
  void addFolderUpload(int32_t s) override { events.push_back({"addFolderUpload", s, 0}); }
  void finishFolderUpload(int32_t s) override { events.push_back({"finishFolderUpload", s, 0}); }
  void addRemoteDeletion(int32_t s) override { events.push_back({"addRemoteDeletion", s, 0}); }
  void addBytesReceived(int32_t s, int64_t b) override {
    events.push_back({"addBytesReceived", s, b});
  }
  void addBytesSent(int32_t s, int64_t b) override { events.push_back({"addBytesSent", s, b}); }
  void removeBytesSent(int32_t s, int64_t b) override {
    events.push_back({"removeBytesSent", s, b});
  }

  std::vector<StatusEvent> events;
};

class FakeEngine : public FolderEngineView {
 public:
  int64_t rootFileId() const override { return root; }
  std::string uniqueId() const override { return unique; }
  void countFailedFile() override { ++failed; }

  int64_t root = 500;
  std::string unique = "42_7_1600000000";
  int failed = 0;
};

// The account schema file that the script side runs too.
inline std::string accountSchema() {
  const char* dir = std::getenv("VOREL_SOURCE_DIR");
  // Without CTest's environment: three levels above this header (src/db/...).
  const std::string root =
      dir ? dir
          : std::filesystem::path(__FILE__).parent_path().parent_path().parent_path().string();
  std::string text = readFile(root + "/schema/account.sql");
  EXPECT_FALSE(text.empty()) << "schema/account.sql not found under " << root;
  return text;
}

// Runs sql on db and fails the test when it does not succeed.
inline void mustExec(sqlite3* db, const std::string& sql) {
  char* error = nullptr;
  const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error);
  EXPECT_EQ(rc, SQLITE_OK) << (error ? error : "") << " in: " << sql;
  sqlite3_free(error);
}

}  // namespace vorel::dbtest

namespace vorel::dbtest {

// In a death test's child: diagnostic lines to standard error, where the matcher looks.
inline void logToStderr() {
  std::fflush(stdout);
  ::dup2(2, 1);
}

}  // namespace vorel::dbtest
