// getUnmarkedFiles on a sync folder of 1,000,000 rows of which a scan marked 999,000, against
// one "select * ... order by path" over the same table stepped on the SQLite C API (every
// column of every row read). Goal: under 2x. Also prints the peak memory that the call adds
// (the marked set itself is built before the first measurement).
#include <sqlite3.h>

#include <cstdio>
#include <filesystem>
#include <random>
#include <set>
#include <string>

#include "db/local_db.h"
#include "db_bench_support.h"

namespace {

using vorel::FileRecord;
using vorel::FolderDB;

constexpr int kRows = 1000000;
constexpr int kUnmarked = 1000;
constexpr int32_t kSync = 1;

void fill(FolderDB* db) {
  // Path order differs from id order, as in a real folder scanned in directory order.
  char sql[1024];
  std::snprintf(sql, sizeof sql,
                "with recursive c(i) as (select 1 union all select i+1 from c where i<%d) "
                "insert into vorel_files(syncId, fileId, type, fileType, currentVersion, "
                "currentVersionSize, latestVersion, ownerId, creatorId, fileName, l_status, "
                "r_status, parentId, path, actions, fileSize, mTime, mark, digest) "
                "select %d, 100000+i, 1, 0, 1, i*13, 1, 5, 5, printf('f%%07d.txt', i), 0, 0, "
                "50000+(i*7919)%%1000, printf('./Docs/%%03d/f%%07d.txt', (i*7919)%%1000, i), "
                "2853, i*13, 1700000000+i, 1, '0123456789abcdef0123456789abcdef' from c",
                kRows, kSync);
  vorel::TransactionScope scope(db);
  if (db->execute(sql) != SQLITE_OK) std::abort();
}

double baseline(FolderDB* db, int64_t* rows) {
  char sql[256];
  std::snprintf(sql, sizeof sql, "select * from vorel_files where syncId=%d order by path", kSync);
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(db->handle(), sql, -1, &stmt, nullptr);
  const double start = vorel::bench::seconds();
  int64_t sum = 0;
  *rows = 0;
  while (sqlite3_step(stmt) == SQLITE_ROW) {
    for (int c = 0; c < sqlite3_column_count(stmt); ++c) {
      if (sqlite3_column_type(stmt, c) == SQLITE_TEXT) {
        sum += sqlite3_column_bytes(stmt, c);
      } else {
        sum += sqlite3_column_int64(stmt, c);
      }
    }
    ++*rows;
  }
  const double elapsed = vorel::bench::seconds() - start;
  sqlite3_finalize(stmt);
  if (sum == 42) std::puts("");  // keep the reads
  return elapsed;
}

}  // namespace

int main() {
  const std::string folder = vorel::bench::scratchFolder("vorel-bench-unmarked");
  double best = 1e9, bestBase = 1e9;
  double peakBefore = 0, peakAfter = 0;
  size_t reported = 0;
  {
    FolderDB db(folder, kSync, nullptr, nullptr);
    vorel::bench::QuietStdout quiet;
    db.openDB();
    db.prepareSchema();
    fill(&db);

    // Every row but kUnmarked random ones was met by the scan.
    std::set<int64_t> marked;
    for (int64_t id = 1; id <= kRows; ++id) marked.insert(id);
    std::mt19937_64 random(7);
    while (marked.size() > static_cast<size_t>(kRows - kUnmarked)) {
      marked.erase(1 + static_cast<int64_t>(random() % kRows));
    }

    for (int round = 0; round < 3; ++round) {
      int64_t rows = 0;
      bestBase = std::min(bestBase, baseline(&db, &rows));
      if (rows != kRows) std::abort();
    }
    peakBefore = vorel::bench::peakMiB();
    for (int round = 0; round < 3; ++round) {
      reported = 0;
      const double start = vorel::bench::seconds();
      db.getUnmarkedFiles(kSync, marked, [&reported](const FileRecord&) { ++reported; });
      best = std::min(best, vorel::bench::seconds() - start);
      if (reported != kUnmarked) std::abort();
    }
    peakAfter = vorel::bench::peakMiB();
  }
  std::filesystem::remove_all(folder);
  std::printf("db getUnmarkedFiles, %d rows, %d marked, best of 3 rounds\n", kRows,
              kRows - kUnmarked);
  std::printf(
      "  getUnmarkedFiles: %.3f s (%zu rows)   select * order by path: %.3f s   "
      "ratio %.2f (goal: under 2)\n",
      best, reported, bestBase, best / bestBase);
  std::printf("  peak memory: %.1f MiB before the calls, %.1f MiB after (+%.1f MiB)\n", peakBefore,
              peakAfter, peakAfter - peakBefore);
  return 0;
}
