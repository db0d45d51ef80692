// 100,000 new items inserted in one transaction through FolderDB::insertFile, then 100,000
// lookups by path through the cached statement (getFileByPath), against a plain loop of the
// same statements on the SQLite C API, on separate but identical files. Goal: within 1.5x.
// The engine's per-insert diagnostic line and status notification are part of its time.
#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "db/folder_status_sink.h"
#include "db/local_db.h"
#include "db_bench_support.h"

namespace {

using vorel::FileRecord;
using vorel::FolderDB;

// Both runs compare their lookup count with this number, so each item has to be found exactly
// once.
constexpr int kItems = 100000;
constexpr int kRounds = 3;

// Stands in for the receiver of the engine's status notifications, so the virtual calls and the
// additions count as part of the engine's time. The totals are plain integers without a lock, so
// calls must not overlap.
class CountingSink : public vorel::FolderStatusSink {
 public:
  void addDownload(int32_t, int64_t b) override { bytes += b; }
  void finishDownload(int32_t, int64_t) override {}
  void addUpload(int32_t, int64_t b) override { bytes += b; }
  void finishUpload(int32_t, int64_t) override {}
  void addFolderUpload(int32_t) override { ++folders; }
  void finishFolderUpload(int32_t) override {}
  void addRemoteDeletion(int32_t) override {}
  void addBytesReceived(int32_t, int64_t) override {}
  void addBytesSent(int32_t, int64_t) override {}
  void removeBytesSent(int32_t, int64_t) override {}
  int64_t bytes = 0;
  int64_t folders = 0;
};

// Builds the rows once so that both sides write and look up the same data. Paths spread over 97
// folders: i = 100 gives "./Docs/3/file-100.txt" with parentId 1003, because 100 % 97 is 3. The
// index in the file name keeps every path unique, which the lookup counts depend on. Fields not
// set here keep FileRecord's defaults on both sides.
std::vector<FileRecord> makeItems() {
  std::vector<FileRecord> items;
  items.reserve(kItems);
  for (int i = 0; i < kItems; ++i) {
    FileRecord r;
    r.type = vorel::ITEM_FILE;
    r.l_status = vorel::LOCAL_NEW;
    r.fileName = "file-" + std::to_string(i) + ".txt";
    r.path = "./Docs/" + std::to_string(i % 97) + "/" + r.fileName;
    r.parentId = 1000 + i % 97;
    r.currentVersionSize = i;
    r.mTime = 1700000000 + i;
    r.actions = 0xB25;
    r.mark = 0;
    items.push_back(r);
  }
  return items;
}

struct Times {
  double insert = 0;
  double lookup = 0;
};

// Times the engine side on a folder that must hold no earlier rows. Opening the database and
// preparing the schema happen before the clock starts, as in runRaw, so only the row work is
// compared.
Times runEngine(const std::string& folder, const std::vector<FileRecord>& items) {
  CountingSink sink;
  // The database keeps a pointer to the sink, which is declared first and so outlives it.
  FolderDB db(folder, 1, nullptr, &sink);
  Times t;
  vorel::bench::QuietStdout quiet;
  db.openDB();
  db.prepareSchema();
  double start = vorel::bench::seconds();
  {
    // The inner block ends the scope before the clock is read, so ending the transaction counts as
    // insert time, just as the raw loop times its commit.
    vorel::TransactionScope scope(&db);
    for (const FileRecord& r : items) db.insertFile(1, r);
  }
  t.insert = vorel::bench::seconds() - start;
  start = vorel::bench::seconds();
  int64_t found = 0;
  FileRecord out;
  // One record is reused for all lookups, so its strings can keep their capacity from one call to
  // the next.
  for (const FileRecord& r : items) found += db.getFileByPath(r.path, -1, &out) ? 1 : 0;
  t.lookup = vorel::bench::seconds() - start;
  // A missed row would make the loop look faster than it is, so a wrong count ends the program
  // instead of giving a time.
  if (found != kItems) std::abort();
  return t;
}

// The same statements, bound and stepped to completion by hand; rows read into a record by
// column index.
Times runRaw(const std::string& folder, const std::vector<FileRecord>& items) {
  Times t;
  vorel::bench::QuietStdout quiet;
  {
    // The block destroys this engine object before the raw connection opens, so the two never hold
    // the file at once.
    FolderDB schema(folder, 1, nullptr, nullptr);  // the same tables and indexes
    schema.openDB();
    schema.prepareSchema();
  }
  sqlite3* db = nullptr;
  sqlite3_open_v2(FolderDB::pathFor(folder, 1).c_str(), &db,
                  SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
  // Waits up to 30 seconds for a lock held by another connection before a statement returns busy.
  sqlite3_busy_timeout(db, 30000);
  const char* insertSql =
      "INSERT into vorel_files(syncId, fileId, type, fileType, currentVersion, "
      "currentVersionSize, latestVersion, ownerId, creatorId, fileName, l_status, r_status, "
      "parentId,path, actions, fileSize, mTime, mark, batchId, lockUser, lockUserName) "
      "VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db, insertSql, -1, &insert, nullptr);
  double start = vorel::bench::seconds();
  sqlite3_exec(db, "begin exclusive transaction", nullptr, nullptr, nullptr);
  for (const FileRecord& r : items) {
    // A statement that has been stepped must be reset before it is bound again, or SQLite refuses
    // the binds. On the first pass this has no effect.
    sqlite3_reset(insert);
    sqlite3_bind_int64(insert, 1, 1);
    sqlite3_bind_int64(insert, 2, r.fileId);
    sqlite3_bind_int64(insert, 3, r.type);
    sqlite3_bind_int64(insert, 4, r.fileType);
    sqlite3_bind_int64(insert, 5, r.currentVersion);
    sqlite3_bind_int64(insert, 6, r.currentVersionSize);
    sqlite3_bind_int64(insert, 7, r.latestVersion);
    sqlite3_bind_int64(insert, 8, r.ownerId);
    sqlite3_bind_int64(insert, 9, r.creatorId);
    // SQLITE_STATIC makes SQLite keep the pointer without copying. That holds because r refers to
    // an element of items, which outlives the statement and does not change.
    sqlite3_bind_text(insert, 10, r.fileName.data(), static_cast<int>(r.fileName.size()),
                      SQLITE_STATIC);
    sqlite3_bind_int64(insert, 11, r.l_status);
    sqlite3_bind_int64(insert, 12, r.r_status);
    sqlite3_bind_int64(insert, 13, r.parentId);
    sqlite3_bind_text(insert, 14, r.path.data(), static_cast<int>(r.path.size()), SQLITE_STATIC);
    sqlite3_bind_int64(insert, 15, r.actions);
    sqlite3_bind_int64(insert, 16, r.fileSize);
    sqlite3_bind_int64(insert, 17, r.mTime);
    sqlite3_bind_int64(insert, 18, r.mark);
    sqlite3_bind_int64(insert, 19, r.batchId);
    sqlite3_bind_int64(insert, 20, r.lockUser);
    sqlite3_bind_text(insert, 21, r.lockUserName.data(), static_cast<int>(r.lockUserName.size()),
                      SQLITE_STATIC);
    // An INSERT returns no rows, so one step runs it to the end and SQLITE_DONE is the one good
    // result.
    if (sqlite3_step(insert) != SQLITE_DONE) std::abort();
  }
  sqlite3_exec(db, "commit transaction", nullptr, nullptr, nullptr);
  // Read after the commit, so writing the transaction out is part of the insert time.
  t.insert = vorel::bench::seconds() - start;

  sqlite3_stmt* byPath = nullptr;
  sqlite3_prepare_v2(db, "select * from vorel_files where path=? and r_status=0", -1, &byPath,
                     nullptr);
  start = vorel::bench::seconds();
  int64_t found = 0;
  for (const FileRecord& r : items) {
    sqlite3_reset(byPath);
    sqlite3_bind_text(byPath, 1, r.path.data(), static_cast<int>(r.path.size()), SQLITE_STATIC);
    // Stepped to the end like every single-row read, which must notice a second match.
    while (sqlite3_step(byPath) == SQLITE_ROW) {
      // Built anew for each row, so allocating its strings is part of the raw lookup time.
      FileRecord out;
      // Result columns count from 0 and bind parameters from 1. Column 0 is the row id, which the
      // INSERT does not list, so up to mark a column has the same number as its bind parameter:
      // fileName is 10 in both.
      out.id = sqlite3_column_int64(byPath, 0);
      out.syncId = sqlite3_column_int(byPath, 1);
      out.fileId = sqlite3_column_int64(byPath, 2);
      out.type = sqlite3_column_int(byPath, 3);
      out.fileType = sqlite3_column_int(byPath, 4);
      out.currentVersion = sqlite3_column_int(byPath, 5);
      out.currentVersionSize = sqlite3_column_int64(byPath, 6);
      out.latestVersion = sqlite3_column_int(byPath, 7);
      out.ownerId = sqlite3_column_int64(byPath, 8);
      out.creatorId = sqlite3_column_int64(byPath, 9);
      // sqlite3_column_text returns null for SQL NULL, which a std::string cannot take. The insert
      // above binds text for fileName and path in each row, so neither is NULL here.
      out.fileName = reinterpret_cast<const char*>(sqlite3_column_text(byPath, 10));
      out.l_status = sqlite3_column_int(byPath, 11);
      out.r_status = sqlite3_column_int(byPath, 12);
      out.parentId = sqlite3_column_int64(byPath, 13);
      out.path = reinterpret_cast<const char*>(sqlite3_column_text(byPath, 14));
      out.actions = sqlite3_column_int(byPath, 15);
      out.fileSize = sqlite3_column_int64(byPath, 16);
      out.mTime = sqlite3_column_int64(byPath, 17);
      out.mark = sqlite3_column_int(byPath, 18);
      // Column 19 is not read, so from here the numbers run one ahead of the bind parameters:
      // batchId is bound as 19 and read as 20.
      out.batchId = sqlite3_column_int64(byPath, 20);
      out.lockUser = sqlite3_column_int64(byPath, 21);
      found += out.id != -1 ? 1 : 0;
    }
  }
  t.lookup = vorel::bench::seconds() - start;
  // The count goes up per row, not per lookup, so a duplicate path would exceed kItems and abort
  // just as a missing one would.
  if (found != kItems) std::abort();
  // Statements are finalized first; sqlite3_close_v2 would otherwise keep the connection alive
  // until the last one is gone.
  sqlite3_finalize(byPath);
  sqlite3_finalize(insert);
  sqlite3_close_v2(db);
  return t;
}

}  // namespace

int main() {
  const std::vector<FileRecord> items = makeItems();
  // Starting values far above a real run, so the first round always replaces them.
  Times best{1e9, 1e9}, bestRaw{1e9, 1e9};
  for (int round = 0; round < kRounds; ++round) {
    // New folders in each round mean that every insert run starts with an empty table.
    const std::string a = vorel::bench::scratchFolder("vorel-bench-db");
    const std::string b = vorel::bench::scratchFolder("vorel-bench-raw");
    const Times raw = runRaw(b, items);
    const Times engine = runEngine(a, items);
    // Insert and lookup keep their minimum separately, so the two best times may come from
    // different rounds.
    best = {std::min(best.insert, engine.insert), std::min(best.lookup, engine.lookup)};
    bestRaw = {std::min(bestRaw.insert, raw.insert), std::min(bestRaw.lookup, raw.lookup)};
    std::filesystem::remove_all(a);
    std::filesystem::remove_all(b);
  }
  std::printf("db insert+lookup, %d items, best of %d rounds\n", kItems, kRounds);
  std::printf("  insertFile in one transaction: %.3f s   raw C API: %.3f s   ratio %.2f\n",
              best.insert, bestRaw.insert, best.insert / bestRaw.insert);
  std::printf("  getFileByPath lookups:         %.3f s   raw C API: %.3f s   ratio %.2f\n",
              best.lookup, bestRaw.lookup, best.lookup / bestRaw.lookup);
  // Weighs each half by its duration. With 0.6 s and 0.3 s against 0.5 s and 0.1 s, the ratio is
  // 0.9 / 0.6 = 1.5, not the mean of 1.2 and 3.
  const double total = (best.insert + best.lookup) / (bestRaw.insert + bestRaw.lookup);
  std::printf("  together: ratio %.2f (goal: within 1.5)\n", total);
  return 0;
}
