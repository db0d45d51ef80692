/*
 * Checks the status texts, the counters and the throttled reports behind them. The text tests fill
 * a FolderStatus by hand and need no reporter. The fixture tests drive a real reporter whose clock
 * moves only when a test moves it, then wait for the pool and read what the notification server
 * received. The last test measures the real one-second pause in a child process, since the flag it
 * depends on outlives a single reporter.
 */
#include "controller/status_reporter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "transfer/http_request.h"
#include "transfer/http_request_testing.h"
#include "util/thread_pool.h"

namespace vorel {
namespace {

using testing::NotifyServer;
constexpr int64_t kMiB = 1048576;

// Each case sets fields on a fresh status and compares the complete text, including the trailing
// spaces that follow each part.
TEST(StatusText, Composition) {
  struct Case {
    const char* name;
    std::function<void(FolderStatus&)> set;
    std::string text;
  } cases[] = {
      {"idle and empty", [](FolderStatus&) {}, "已同步"},
      {"syncing with nothing counted", [](FolderStatus& s) { s.syncing = true; },
       "正在同步...... "},
      {"two downloads, nothing received",
       [](FolderStatus& s) {
         s.syncing = true;
         s.filesToDownload = 2;
         s.bytesToDownload = 3 * kMiB;
       },
       "正在同步...... 待下载文件:2个    0.0M / 3.0M  "},
      {"more received than the batch holds",
       [](FolderStatus& s) {
         s.syncing = true;
         s.filesToDownload = 1;
         s.bytesToDownload = 3 * kMiB;
         // 5 MiB received of 3 is lowered to the total.
         s.bytesDownloaded = 5 * kMiB;
       },
       "正在同步...... 待下载文件:1个    3.0M / 3.0M  "},
      {"every part, in order",
       [](FolderStatus& s) {
         s.syncing = true;
         s.foldersToCreate = 1;
         s.filesToDownload = 2;
         s.bytesToDownload = 10 * kMiB;
         s.bytesDownloaded = kMiB / 2;
         s.filesToUpload = 3;
         s.bytesToUpload = 4 * kMiB;
         // A single byte still rounds to 0.0M.
         s.bytesUploaded = 1;
         s.renamesPending = 4;
         s.deletionsPending = 5;
       },
       "正在同步...... 待新建目录:1  待下载文件:2个    0.5M / 10.0M  "
       "待上传文件:3个    0.0M / 4.0M  待重命名:4  待删除:5  "},
      {"idle but an open file still listed",
       [](FolderStatus& s) {
         s.filesToUpload = 1;
         // Equal upload counts mean no pending work, yet the text lists the file, because it goes
         // by filesToUpload alone.
         s.lockedUploads = 1;
         s.bytesToUpload = 2 * kMiB;
       },
       "等待同步...... 待上传文件:1个    0.0M / 2.0M  "},
      {"idle with deletions", [](FolderStatus& s) { s.deletionsPending = 12; },
       "等待同步...... 待删除:12  "},
      {"scan with counts",
       [](FolderStatus& s) {
         // The scan text wins over both the syncing flag and the 3 downloads, which must not
         // appear.
         s.scanning = true;
         s.syncing = true;
         s.filesToDownload = 3;
         s.scannedFolders = 12;
         s.scannedFiles = 345;
       },
       "正在扫描本地目录...... 12个文件夹 345个文件"},
      {"idle scan with files only",
       [](FolderStatus& s) {
         s.scanning = true;
         s.scannedFiles = 7;
       },
       "正在扫描本地目录...... 7个文件"},
      {"scan before anything counted", [](FolderStatus& s) { s.scanning = true; },
       "正在扫描本地目录...... "},
  };
  for (const Case& c : cases) {
    // The composition never reads the controller, so null will do here.
    FolderStatus s(nullptr, 1);
    c.set(s);
    EXPECT_EQ(composeStatusTextLocked(s), c.text) << c.name;
  }
}

TEST(StatusText, ProgressGoesThroughSinglePrecision) {
  EXPECT_EQ(progressText(0, 0), "0.0M / 0.0M");
  // 1572864 bytes are exactly 1.5 MiB. 16777217 is 2^24 + 1, which a float cannot hold; it becomes
  // 16777216, shown as 16.0M.
  EXPECT_EQ(progressText(kMiB * 3 / 2, 16777217), "1.5M / 16.0M");
  // 2^53 + 1 bytes is not representable as float; the text still shows its rounded value.
  EXPECT_EQ(progressText(0, (int64_t{1} << 53) + 1), "0.0M / 8589934592.0M");
}

TEST(FolderStatus, PendingWorkIgnoresUploadsHeldBackByAnOpenFile) {
  FolderStatus s(nullptr, 1);
  EXPECT_FALSE(s.hasPendingWorkLocked());
  s.filesToUpload = 2;
  s.lockedUploads = 2;
  EXPECT_FALSE(s.hasPendingWorkLocked());
  // One of the 2 uploads is now free to run, so there is work again.
  s.lockedUploads = 1;
  EXPECT_TRUE(s.hasPendingWorkLocked());
}

// A reporter with a real pool, a real notification server and a clock the test moves.
class StatusReporterTest : public ::testing::Test {
 protected:
  StatusReporterTest()
      : reporter_(localNotifierBaseUrl(server_.port()), [this] { return clock_.load(); }) {
    // The new entry's last report time is 0 and the clock starts at 1000000, so the first report
    // in each test passes the throttle.
    reporter_.setPool(&pool_);
    reporter_.createStatus(5);
  }
  // Everything composed so far has been sent.
  void drain() {
    // The pool has one worker and takes jobs in order: once this empty job is done, the reports
    // queued before it have been sent.
    pool_.enqueue([] {}).wait();
  }
  // The decoded text of every notification received so far, in order of arrival.
  std::vector<std::string> texts() {
    drain();
    std::vector<std::string> out;
    for (const auto& t : server_.targets())
      out.push_back(NotifyServer::decode(NotifyServer::field(t, "text")));
    return out;
  }
  // The raw request, for checking fields other than the text; empty when nothing was sent.
  std::string lastTarget() {
    drain();
    auto t = server_.targets();
    return t.empty() ? "" : t.back();
  }

  // The order of the members matters: reporter_ needs the server's port when it is built, and on
  // destruction the pool goes before the server its jobs talk to.
  NotifyServer server_;
  std::atomic<int64_t> clock_{1000000};
  ThreadPool pool_{1};
  StatusReporter reporter_;
};

TEST_F(StatusReporterTest, DownloadBatchEndsWithAForcedIdleReport) {
  reporter_.setSyncing(5, true);  // forced
  // Throttled, being in the same second as the forced report, but still counted: the next text
  // shows 2 files and 3.0M.
  reporter_.addDownload(5, kMiB);
  clock_ += 3;
  reporter_.addDownload(5, 2 * kMiB);   // 3 s later: sent
  reporter_.addBytesReceived(5, kMiB);  // within 3 s: throttled
  reporter_.finishDownload(5, kMiB);    // one left: still syncing, not forced
  // The count reaches 0, so the folder turns idle and the report is forced although the clock has
  // not moved since the last one.
  reporter_.finishDownload(5, 2 * kMiB);
  auto t = texts();
  ASSERT_EQ(t.size(), 3u);
  EXPECT_EQ(t[0], "正在同步...... ");
  EXPECT_EQ(t[1], "正在同步...... 待下载文件:2个    0.0M / 3.0M  ");
  EXPECT_EQ(t[2], "已同步");
  EXPECT_EQ(NotifyServer::field(server_.targets()[2], "syncing"), "false");
  // The end of the batch also clears its byte totals, so that a later batch starts from zero.
  reporter_.snapshot(5, [](const FolderStatus& s) {
    EXPECT_EQ(s.filesToDownload, 0);
    EXPECT_EQ(s.bytesToDownload, 0);
    EXPECT_EQ(s.bytesDownloaded, 0);
  });
}

TEST_F(StatusReporterTest, LastFolderCreationIsNotForced) {
  reporter_.addFolderUpload(5);  // first report of the entry: sent (idle, not forced)
  reporter_.setSyncing(5, true);
  // Nothing is pending any more and the flag drops, but the report falls within 3 s and is not
  // forced: the server still has 2 texts.
  reporter_.finishFolderUpload(5);
  EXPECT_EQ(texts().size(), 2u);
  reporter_.snapshot(5, [](const FolderStatus& s) { EXPECT_FALSE(s.syncing); });
  // Forces out the idle state that the throttle held back.
  reporter_.roundFinished(5);
  auto t = texts();
  ASSERT_EQ(t.size(), 3u);
  EXPECT_EQ(t[2], "已同步");
}

TEST_F(StatusReporterTest, RoundFinishedWithOnlyAnOpenFileIsIdleButListsIt) {
  reporter_.setSyncing(5, true);
  reporter_.addUpload(5, 100);
  // Makes the counts 1 and 1, which roundFinished takes as no pending work. The 100 bytes show as
  // 0.0M.
  reporter_.addLockedUpload(5);
  reporter_.roundFinished(5);
  auto t = texts();
  ASSERT_FALSE(t.empty());
  EXPECT_EQ(t.back(), "等待同步...... 待上传文件:1个    0.0M / 0.0M  ");
  EXPECT_EQ(NotifyServer::field(lastTarget(), "syncing"), "false");
}

TEST_F(StatusReporterTest, CountsReplaceTheBatchesAndCarryTheFailedCount) {
  // Leaves 77 sent bytes and the syncing flag set; the counts below must clear the first and keep
  // the second.
  reporter_.addBytesSent(5, 77);
  reporter_.addLockedUpload(5);
  // The different values 1 to 5 would show two swapped arguments.
  reporter_.reportCounts(5, 1, 2, 3, 4, 5, 10 * kMiB, 20 * kMiB, 9);
  reporter_.snapshot(5, [](const FolderStatus& s) {
    EXPECT_EQ(s.filesToDownload, 1);
    EXPECT_EQ(s.filesToUpload, 2);
    EXPECT_EQ(s.foldersToCreate, 3);
    EXPECT_EQ(s.renamesPending, 4);
    EXPECT_EQ(s.deletionsPending, 5);
    EXPECT_EQ(s.bytesUploaded, 0);
    EXPECT_EQ(s.lockedUploads, 0);
    EXPECT_TRUE(s.syncing);  // left as addBytesSent made it
  });
  const std::string target = lastTarget();
  // The failed count travels in a field of its own and is not part of the text.
  EXPECT_EQ(NotifyServer::field(target, "failed"), "9");
  EXPECT_EQ(NotifyServer::field(target, "task"), "5");
}

TEST_F(StatusReporterTest, DecrementsAtZeroAndUnknownIdsDoNothing) {
  // A finish without a matching add returns before reporting, so no count turns negative and no
  // text goes out.
  reporter_.finishDownload(5, 1);
  reporter_.finishUpload(5, 1);
  reporter_.finishFolderUpload(5);
  reporter_.finishRename(5);
  // Folder 6 was never created: even a forced report and a direct text must send nothing.
  reporter_.setSyncing(6, true);
  reporter_.addDownload(6, 1);
  reporter_.showStatusText(6, "x");
  EXPECT_TRUE(texts().empty());
  EXPECT_FALSE(reporter_.snapshot(6, [](const FolderStatus&) {}));
  reporter_.snapshot(5, [](const FolderStatus& s) {
    EXPECT_EQ(s.filesToDownload + s.filesToUpload + s.foldersToCreate + s.renamesPending, 0);
  });
}

// The throttle compares with the last report sent, at 1000000. The calls at 999900 and 1000002 are
// dropped without moving that time, and the one at 1000003 passes.
TEST_F(StatusReporterTest, BackwardClockSuppressesUnforcedReports) {
  reporter_.addRename(5);  // sent
  clock_ -= 100;
  reporter_.addRename(5);
  clock_ += 102;  // 2 s after the first report
  reporter_.addRename(5);
  EXPECT_EQ(texts().size(), 1u);
  clock_ += 1;
  reporter_.addRename(5);
  auto t = texts();
  ASSERT_EQ(t.size(), 2u);
  // Dropped reports lose no counts: all 4 renames are there.
  EXPECT_EQ(t[1], "等待同步...... 待重命名:4  ");
}

TEST_F(StatusReporterTest, ShowStatusTextGoesOutAtOnceAsSyncing) {
  reporter_.setSyncing(5, false);
  // Waits for the forced report first, so that exactly one more request can be expected
  // afterwards.
  const size_t before = texts().size();
  reporter_.showStatusText(5, "正在与服务器同步文件信息...");
  auto t = server_.targets();  // sent on this thread: already there
  ASSERT_EQ(t.size(), before + 1);
  EXPECT_EQ(NotifyServer::decode(NotifyServer::field(t.back(), "text")),
            "正在与服务器同步文件信息...");
  // Sent as syncing although the entry was just set to idle: the direct text does not consult it.
  EXPECT_EQ(NotifyServer::field(t.back(), "syncing"), "true");
  EXPECT_EQ(NotifyServer::field(t.back(), "failed"), "0");
}

// The idle pause depends on the process-wide lastReportIdle, so it is checked from the start
// of a fresh process.
TEST(StatusReporterIdlePause, FirstUnforcedIdleReportWaitsOneSecond) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // re-executed: no state of earlier tests
  // The child passes with exit code 0 and result:1 on stderr; it leaves through _Exit, so nothing
  // is torn down there. It runs on real time. The second report uses a new folder because the 3 s
  // throttle is kept per entry and would drop another one for folder 1; only the idle flag is
  // shared, and it now removes the pause.
  EXPECT_EXIT(
      {
        NotifyServer server;
        ThreadPool pool(1);
        StatusReporter reporter(localNotifierBaseUrl(server.port()));
        reporter.setPool(&pool);
        reporter.createStatus(1);
        auto start = std::chrono::steady_clock::now();
        reporter.addRemoteDeletion(1);  // idle, unforced, lastReportIdle false: pauses
        pool.enqueue([] {}).wait();
        auto first = std::chrono::steady_clock::now() - start;
        bool idle = StatusReporter::lastReportIdle();
        reporter.createStatus(2);
        start = std::chrono::steady_clock::now();
        reporter.addRemoteDeletion(2);  // lastReportIdle now true: no pause
        pool.enqueue([] {}).wait();
        auto second = std::chrono::steady_clock::now() - start;
        bool ok = first >= std::chrono::milliseconds(1000) && idle &&
                  second < std::chrono::milliseconds(500) && server.targets().size() == 2;
        std::fprintf(stderr, "result:%d\n", ok ? 1 : 0);
        std::_Exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "result:1");
}

}  // namespace
}  // namespace vorel
