// Downloads against the service double, over HTTP and HTTPS: the content lands in place with
// the digest of the whole file, an interrupted download resumes, refusals count, faults of
// every step leave the item pending and the target untouched, a local edit survives.
#include "transfer/http_downloader.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>
#ifndef _WIN32
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "transfer/conflict_copy.h"
#include "transfer/retry_table.h"
#include "transfer/transfer_test_support.h"
#include "transfer/upload_task.h"
#include "util/test_support.h"

namespace vorel {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testutil::setMTime;
using transfertest::Double;
using transfertest::Json;
using transfertest::md5Of;
using transfertest::num;
using transfertest::pattern;
using transfertest::readFile;
using transfertest::sameContent;
using transfertest::TestEngine;
using transfertest::writeFile;

bool exists(const std::string& p) { return std::filesystem::exists(p); }

// The parameter chooses the scheme, false for HTTP and true for HTTPS. Server, engine and manager
// are built anew for each test, so rows, logs and faults do not carry over from one test to the
// next.
class DownloadTest : public ::testing::TestWithParam<bool> {
 protected:
  DownloadTest() : engine(server, GetParam()), manager(&engine) {}
  void SetUp() override { ASSERT_TRUE(server.ready()); }

  // A server file and its row waiting for download.
  FileRecord serverFile(const std::string& name, const std::string& content) {
    // The id the server hands out goes into the row, so that a later change made through
    // rec.fileId, such as a changed right, meets the same file on both sides.
    const int64_t id = server.addFile(server.rootId(), name, content);
    return engine.remoteFile(name, id, content);
  }
  // One complete round: scheduling turns waiting rows into queued tasks, and run works the queue
  // off before it returns. A second call is therefore a new attempt at whatever the first one left
  // pending.
  void runOnce() {
    manager.scheduleDownloads();
    manager.run();
  }
  // One entry for each content request the server saw. Its "result" object tells how the request
  // was answered, for example the offset in "start" or the HTTP code in "status".
  std::vector<Json> contentLog() { return server.log("content"); }

  // The declaration order matters: the engine is built from the server and the manager from the
  // engine, and destruction runs the other way, so the manager goes while the engine still exists.
  Double server;
  TestEngine engine;
  TransferManager manager;
};

INSTANTIATE_TEST_SUITE_P(Schemes, DownloadTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "https" : "http"; });

TEST_P(DownloadTest, ContentLandsInPlaceWithItsDigest) {
  // 3 MiB and 17 bytes make 3145745, so the content spans many writes and ends in an uneven rest.
  // The seed 1 has to match the one given to addPatternFile, because the server generates its own
  // copy instead of receiving this string.
  const std::string content = pattern((size_t{3} << 20) + 17, 1);
  const int64_t id = server.addPatternFile(server.rootId(), "a.bin", content.size(), 1);
  FileRecord rec = engine.remoteFile("a.bin", id, content);
  runOnce();
  EXPECT_TRUE(sameContent(engine.local("a.bin"), content));
  FileRecord row = engine.row(rec.id);
  EXPECT_EQ(row.l_status, SYNCED);
  EXPECT_EQ(std::string(row.digest), md5Of(content));
  EXPECT_FALSE(exists(HTTPDownloader::tempPathFor(engine.local("a.bin"), 1)));
  // The received steps must add up to exactly the content's size; a step reported twice or a last
  // step left out would show here.
  EXPECT_EQ(engine.received, static_cast<int64_t>(content.size()));
  EXPECT_EQ(engine.downloadsFinished, 1);
}

TEST_P(DownloadTest, ContentOutlastingTheQuestionsTimeLimitStillLands) {
  // The content follows its question on the same handle: the question's time limit must not
  // go with it.
  manager.setAnswerSeconds(1);
  const std::string content = pattern(30000, 9);
  FileRecord rec = serverFile("slow.bin", content);
  // The content is held back for 1.6 s, longer than the 1 s allowed for an answer. Were that limit
  // still set on the handle, the transfer would break off and the row would stay pending.
  server.fault("content", R"({"delayMs":1600,"times":1})");
  runOnce();
  ASSERT_EQ(contentLog().size(), 1u);
  EXPECT_TRUE(sameContent(engine.local("slow.bin"), content));
  EXPECT_EQ(engine.row(rec.id).l_status, SYNCED);
}

TEST_P(DownloadTest, ResumesFromTheTemporaryFile) {
  const std::string content = pattern(50000, 2);
  FileRecord rec = serverFile("r.bin", content);
  const std::string temp = HTTPDownloader::tempPathFor(engine.local("r.bin"), 1);
  // The name carries version 1, the version of the row; a temporary file of another version would
  // have another name and would not be resumed.
  writeFile(temp, content.substr(0, 1000));
  runOnce();
  auto log = contentLog();
  ASSERT_EQ(log.size(), 1u);
  // The request begins at byte 1000, so 49000 bytes travel. The digest checked below still covers
  // all 50000, which means the part already on disk has to be digested too.
  EXPECT_EQ(num(json_object_get(log[0].get(), "result"), "start"), 1000);
  ASSERT_FALSE(engine.receivedSteps.empty());
  EXPECT_EQ(engine.receivedSteps.front(), 1000);  // the part already held, reported at once
  EXPECT_TRUE(sameContent(engine.local("r.bin"), content));
  EXPECT_EQ(std::string(engine.row(rec.id).digest), md5Of(content));
  EXPECT_EQ(engine.row(rec.id).l_status, SYNCED);
}

TEST_P(DownloadTest, RangeBeyondTheEndWithACompleteTemporaryFile) {
  const std::string content = pattern(4096, 3);
  FileRecord rec = serverFile("c.bin", content);
  // All 4096 bytes are already held, so the resumed range would start at byte 4096 while the last
  // one is 4095. The server answers 416, and the downloader has to take that as a finished file
  // once the content proves right, not as an error.
  writeFile(HTTPDownloader::tempPathFor(engine.local("c.bin"), 1), content);
  runOnce();
  auto log = contentLog();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(num(json_object_get(log[0].get(), "result"), "status"), 416);
  EXPECT_TRUE(sameContent(engine.local("c.bin"), content));
  EXPECT_EQ(std::string(engine.row(rec.id).digest), md5Of(content));
  EXPECT_EQ(engine.row(rec.id).l_status, SYNCED);
}

TEST_P(DownloadTest, ATemporaryFileThatIsNotTheServersContentNeverReplacesTheTarget) {
  const std::string content = pattern(8000, 4);
  FileRecord rec = serverFile("m.bin", content);
  writeFile(engine.local("m.bin"), "old");
  const std::string temp = HTTPDownloader::tempPathFor(engine.local("m.bin"), 1);
  // The server adds the remaining 7000 bytes, so the result has the right length of 8000 and only
  // the digest can reveal the wrong beginning.
  writeFile(temp, std::string(1000, 'x'));  // not the first 1000 bytes of the content
  runOnce();
  EXPECT_TRUE(sameContent(engine.local("m.bin"), "old"));
  EXPECT_FALSE(exists(temp)) << "a wrong temporary file is dropped, not resumed again";
  EXPECT_EQ(engine.row(rec.id).l_status, NOT_DOWNLOADED);
  // The next attempt starts from the beginning and succeeds.
  runOnce();
  EXPECT_TRUE(sameContent(engine.local("m.bin"), content));
  EXPECT_EQ(engine.row(rec.id).l_status, SYNCED);
}

TEST_P(DownloadTest, FourthRefusalWithoutTheRightGivesTheItemUp) {
  const std::string content = "secret";
  FileRecord rec = serverFile("no.txt", content);
  // Only the server's side changes. The row keeps its rights, so scheduling still creates a task
  // and the refusal comes as the answer to the question; a row without the right would be stopped
  // earlier, with NO_ACCESS.
  server.setActions(rec.fileId, 0x1);  // the file may be seen, not downloaded
  for (int attempt = 1; attempt <= 4; ++attempt) {
    runOnce();
    // The alert names the local path, followed by the message that the user has no right to
    // download this file. It is raised on each refusal, not just on the last.
    const std::string expectedText = engine.local("no.txt") + ": 对不起，您没有下载该文件的权限。";
    ASSERT_EQ(engine.alerts.size(), static_cast<size_t>(attempt));
    EXPECT_EQ(engine.alerts.back().first, expectedText);
    EXPECT_EQ(engine.alerts.back().second, "");
    // Refusals 1 to 3 are counted and leave the row pending; the fourth exceeds kDownloadRetries,
    // which is 3, and turns it into DOWNLOAD_FAILED.
    EXPECT_EQ(engine.row(rec.id).l_status, attempt < 4 ? NOT_DOWNLOADED : DOWNLOAD_FAILED)
        << "attempt " << attempt;
  }
  // Four refusals of one item make one failed row and one failed file, because the failure is
  // recorded when the item is given up and not at each attempt.
  EXPECT_EQ(engine.countFailedRows(), 1);
  EXPECT_EQ(engine.failedFiles, 1);
  EXPECT_FALSE(exists(engine.local("no.txt")));
}

TEST_P(DownloadTest, StoppedEngineStartsNothingAndWritesNothing) {
  FileRecord rec = serverFile("s.txt", "x");
  engine.stop = true;
  runOnce();
  EXPECT_TRUE(server.log("/zodozuzu/getOriginFileUrl.do").empty());
  // The row stays pending, so a later start of the engine finds the download still to be done.
  EXPECT_EQ(engine.row(rec.id).l_status, NOT_DOWNLOADED);
  EXPECT_EQ(manager.queueSize(), 0u);
}

// ---- scheduling ----------------------------------------------------------------------------

using ScheduleTest = DownloadTest;
// The alias makes a suite of its own, which needs its own instantiation. It runs over HTTP alone,
// as these tests are about the scheduler's decisions and not about the connection.
INSTANTIATE_TEST_SUITE_P(Http, ScheduleTest, ::testing::Values(false));

TEST_P(ScheduleTest, AMissingParentOrAMissingRightGivesAStateAndNoTask) {
  // The folder "gone" is never created, so this row has no parent to be placed in. The ids 900 and
  // 901 are unknown to the server, which does not matter as long as no request is made.
  FileRecord orphan = engine.remoteFile("gone/x.txt", 900, "abc");
  FileRecord locked = engine.remoteFile("y.txt", 901, "abc");
  locked.actions = ACT_VIEW;
  ASSERT_TRUE(engine.taskDb().setActionsAndMark(TestEngine::kSyncId, locked));
  manager.scheduleDownloads();
  EXPECT_EQ(manager.queueSize(), 0u);
  EXPECT_EQ(engine.row(orphan.id).l_status, PARENT_MISSING);
  EXPECT_EQ(engine.row(locked.id).l_status, NO_ACCESS);
  manager.run();
  EXPECT_TRUE(server.log().empty()) << "no request at all";
}

TEST_P(ScheduleTest, ReplacePendingWithItsTemporaryFileOnlyRenames) {
  const std::string content = "new content";
  FileRecord rec = serverFile("p.txt", content);
  writeFile(engine.local("p.txt"), "old content");
  // The row already records the size and digest of the new content while the target still holds
  // the old one. This is a download that is complete except for the replacement, with its content
  // waiting in the temporary file.
  ASSERT_TRUE(engine.taskDb().markDownloaded(TestEngine::kSyncId, rec.fileId, engine.local("p.txt"),
                                             rec.currentVersionSize, md5Of(content).c_str(),
                                             false));
  writeFile(HTTPDownloader::tempPathFor(engine.local("p.txt"), 1), content);
  manager.scheduleDownloads();
  // Scheduling does the rename itself and queues nothing, which is why this test never calls run.
  EXPECT_EQ(manager.queueSize(), 0u);
  EXPECT_TRUE(sameContent(engine.local("p.txt"), content));
  EXPECT_EQ(engine.row(rec.id).l_status, SYNCED);
  // The old content differs from the digest in the row, yet it must not be taken for a local edit
  // and set aside.
  EXPECT_TRUE(engine.conflictCopies.empty());
}

TEST_P(ScheduleTest, ReplacePendingWithoutItsTemporaryFileDownloadsFromTheStart) {
  const std::string content = pattern(5000, 5);
  FileRecord rec = serverFile("q.bin", content);
  // The state promises a finished temporary file, but none is on disk. The item has to fall back
  // to an ordinary download from byte 0 instead of waiting for a rename that can never happen.
  ASSERT_TRUE(engine.taskDb().setLStatusById(TestEngine::kSyncId, rec.id, REPLACE_PENDING));
  runOnce();
  auto log = contentLog();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(num(json_object_get(log[0].get(), "result"), "start"), 0);
  EXPECT_TRUE(sameContent(engine.local("q.bin"), content));
  EXPECT_EQ(engine.row(rec.id).l_status, SYNCED);
}

// ---- faults at every step: the item stays pending, the target untouched -------------------

struct FaultCase {
  const char* name;
  // Either the path of the question for the URL or "content" for the request that fetches the file
  // itself.
  const char* endpoint;
  // A JSON object with at least one member, since the test inserts another member and a comma
  // right after the opening brace.
  const char* fault;
  int32_t counted;  // retries counted afterwards
};
// GoogleTest finds this overload by the argument's type and prints the name on a failure; without
// it the report would show the raw bytes of the struct.
void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

class DownloadFaultTest : public ::testing::TestWithParam<FaultCase> {
 protected:
  // A server that does not answer is given up after 2 s here, not after the real windows.
  DownloadFaultTest() : engine(server), manager(&engine) {
    manager.setAnswerSeconds(2);
    // The limit for an answer ends with the question and does not cover the content, so the case
    // with an unanswered content request depends on this window.
    manager.setStallSeconds(2);
  }
  Double server;
  TestEngine engine;
  TransferManager manager;
};

// The last column separates two kinds of failure. Broken connections, unusable answers and refused
// schemes count 0, so they can recur without the item ever being given up. A refusal with a code
// and a body that is not the announced content count 1, and the fourth such result ends the item.
const FaultCase kDownloadFaults[] = {
    {"MalformedJson", "/zodozuzu/getOriginFileUrl.do", R"({"malformed":true})", 0},
    {"MissingUrl", "/zodozuzu/getOriginFileUrl.do", R"({"body":"{\"success\":true}"})", 0},
    {"UrlOfWrongType", "/zodozuzu/getOriginFileUrl.do",
     R"({"body":"{\"success\":true,\"url\":5}"})", 0},
    {"SuccessOfWrongType", "/zodozuzu/getOriginFileUrl.do",
     R"({"body":"{\"success\":\"yes\",\"url\":\"http://127.0.0.1/\"}"})", 0},
    {"RefusalWithoutCode", "/zodozuzu/getOriginFileUrl.do", R"({"body":"{\"success\":false}"})", 0},
    {"NotJsonAtAll", "/zodozuzu/getOriginFileUrl.do", R"({"body":"<html>oops</html>"})", 0},
    {"ResetAtTheQuestion", "/zodozuzu/getOriginFileUrl.do", R"({"reset":true})", 0},
    {"NoAnswerToTheQuestion", "/zodozuzu/getOriginFileUrl.do", R"({"noAnswer":true})", 0},
    {"NoAnswerToTheContentRequest", "content", R"({"noAnswer":true})", 0},
    {"FileUrl", "/zodozuzu/getOriginFileUrl.do", R"({"url":"file:///etc/passwd"})", 0},
    {"FtpUrl", "/zodozuzu/getOriginFileUrl.do", R"({"url":"ftp://127.0.0.1/x"})", 0},
    {"RedirectToFile", "content", R"({"redirect":"file:///etc/passwd"})", 0},
    {"RedirectToGopher", "content", R"({"redirect":"gopher://127.0.0.1/x"})", 0},
    {"HttpErrorPage", "content", R"({"code":500})", 0},
    {"ResetDuringContent", "content", R"({"reset":true,"times":2})",
     0},  // a reused connection is retried once
    {"TruncatedBody", "content", R"({"truncateAfterBytes":3000})", 0},
    {"HttpErrorPageAtTheQuestion", "/zodozuzu/getOriginFileUrl.do", R"({"status":502})", 0},
    // Not the content the question named: counted like a refusal, never put in place.
    {"BodyLongerThanAnnounced", "content", R"({"extraBytes":100})", 1},
    {"ServerCodeCounts", "/zodozuzu/getOriginFileUrl.do", R"({"code":9})", 1},
};

// GoogleTest takes the case names as parts of test names, so they must be unique and consist of
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Faults, DownloadFaultTest, ::testing::ValuesIn(kDownloadFaults),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_P(DownloadFaultTest, ItemStaysPendingAndTheTargetUntouched) {
  ASSERT_TRUE(server.ready());
  const FaultCase& c = GetParam();
  const std::string content = pattern(20000, 6);
  const int64_t id = server.addFile(server.rootId(), "f.bin", content);
  // The local file is the synchronised earlier version.
  writeFile(engine.local("f.bin"), "earlier version");
  FileRecord rec = engine.remoteFile("f.bin", id, content);
  FileRecord synced = rec;
  // The row gets the digest of the earlier version, and further down the time of the file on disk.
  // Together they mark the local file as unedited; otherwise the download would set it aside and
  // the check for conflict copies would fail.
  synced.setDigest(md5Of("earlier version").c_str());
  ASSERT_TRUE(engine.taskDb().setLStatusAndDigest(TestEngine::kSyncId, synced, NOT_DOWNLOADED));
  PathStat st;
  ASSERT_EQ(statPath(engine.local("f.bin"), &st), 0);
  ASSERT_TRUE(engine.taskDb().setMTime(TestEngine::kSyncId, rec.id, st.mtime));
  // The text {"reset":true} becomes {"times":1,"reset":true}, so the fault strikes once and the
  // second round meets a healthy server. The case that brings its own "times":2 then holds the key
  // twice and relies on the later value being used.
  server.fault(c.endpoint, std::string(c.fault).insert(1, "\"times\":1,"));
  manager.scheduleDownloads();
  manager.run();
  EXPECT_TRUE(sameContent(engine.local("f.bin"), "earlier version"));
  EXPECT_EQ(engine.row(rec.id).l_status, NOT_DOWNLOADED);
  EXPECT_EQ(downloadRetries().count(rec.id), c.counted);
  EXPECT_TRUE(engine.conflictCopies.empty());
  // Nothing of another scheme was fetched into the temporary file.
  const std::string temp = HTTPDownloader::tempPathFor(engine.local("f.bin"), 1);
  if (exists(temp)) {
    // Whatever was kept must be a true beginning of the content, or the next round would resume
    // from rubbish. An error page fails the comparison, and so does a file longer than 20000
    // bytes, because substr stops at the content's end.
    EXPECT_TRUE(sameContent(temp, content.substr(0, readFile(temp).size())));
  }
  // The next round brings the content.
  manager.scheduleDownloads();
  manager.run();
  EXPECT_TRUE(sameContent(engine.local("f.bin"), content));
  EXPECT_EQ(engine.row(rec.id).l_status, SYNCED);
  // The retry table belongs neither to this engine nor to this manager, so the count is cleared
  // here rather than left for a later test whose row may have the same id.
  downloadRetries().forget(rec.id);
}

// ---- a local edit is never destroyed ------------------------------------------------------------

// When the user's save lands, against the second the row recorded the synchronised file in.
enum class EditTime { kNone, kLaterSecond, kRecordedSecond };
void PrintTo(EditTime t, std::ostream* os) {
  *os << (t == EditTime::kNone ? "none" : t == EditTime::kLaterSecond ? "later" : "recorded");
}

struct EditCase {
  const char* name;
  int32_t state;  // the row's state when the download ends
  EditTime edit;  // the local file differs from the row
  const char* editText;
  bool expectCopy;
};
void PrintTo(const EditCase& c, std::ostream* os) { *os << c.name; }

class LocalEditTest : public ::testing::TestWithParam<EditCase> {
 protected:
  LocalEditTest() : engine(server), manager(&engine) {}
  Double server;
  TestEngine engine;
  TransferManager manager;
};

// "version 1" is the synchronised content; an edit of the same length saved within the second
// the row recorded keeps both the row's time and its size.
const EditCase kEdits[] = {
    {"UnreportedEdit", NOT_DOWNLOADED, EditTime::kLaterSecond, "the user's unsaved work", true},
    {"UnreportedEditInTheRecordedSecond", NOT_DOWNLOADED, EditTime::kRecordedSecond, "version 2",
     true},
    {"PendingNewVersion", LOCAL_MODIFIED, EditTime::kLaterSecond, "the user's unsaved work", true},
    {"UnchangedFile", NOT_DOWNLOADED, EditTime::kNone, "", false},
};

INSTANTIATE_TEST_SUITE_P(Edits, LocalEditTest, ::testing::ValuesIn(kEdits),
                         [](const auto& info) { return std::string(info.param.name); });

// A new empty folder of this test's own in the temporary folder.
std::string newTempFolder(const char* prefix) {
  std::random_device random;
  for (;;) {
    const std::filesystem::path p =
        std::filesystem::temp_directory_path() / (std::string(prefix) + std::to_string(random()));
    if (std::filesystem::create_directory(p)) return p.string();
  }
}

TEST_P(LocalEditTest, BothContentsExistAfterwards) {
  ASSERT_TRUE(server.ready());
  const EditCase& c = GetParam();
  const std::string server2 = "the server's version 2";
  const int64_t id = server.addFile(server.rootId(), "notes.txt", server2);
  FileRecord rec = engine.remoteFile("notes.txt", id, server2);
  // The row remembers the synchronised version 1 of the local file, saved at 0.1 s into its
  // second.
  const std::string synced = "version 1";
  constexpr time_t kSecond = 1798700000;
  writeFile(engine.local("notes.txt"), synced);
  setMTime(engine.local("notes.txt"), kSecond, 100000000);
  FileRecord withDigest = rec;
  withDigest.setDigest(md5Of(synced).c_str());
  ASSERT_TRUE(engine.taskDb().setLStatusAndDigest(TestEngine::kSyncId, withDigest, NOT_DOWNLOADED));
  ASSERT_TRUE(engine.taskDb().setMTime(TestEngine::kSyncId, rec.id, kSecond));
  const std::string edit = c.editText;
  if (c.edit != EditTime::kNone) {
    writeFile(engine.local("notes.txt"), edit);
    if (c.edit == EditTime::kLaterSecond) {
      setMTime(engine.local("notes.txt"), kSecond + 5, 0);
    } else {
      setMTime(engine.local("notes.txt"), kSecond, 600000000);
    }
  }
  manager.scheduleDownloads();
  if (c.state != NOT_DOWNLOADED) {
    ASSERT_TRUE(engine.taskDb().setLStatusById(TestEngine::kSyncId, rec.id, c.state));
  }
  manager.run();

  EXPECT_TRUE(sameContent(engine.local("notes.txt"), server2))
      << "the server's version takes its place";
  EXPECT_FALSE(exists(HTTPDownloader::tempPathFor(engine.local("notes.txt"), 1)))
      << "nothing of the old content is left under the temporary name";
  if (!c.expectCopy) {
    EXPECT_TRUE(engine.conflictCopies.empty());
    return;
  }
  ASSERT_EQ(engine.conflictCopies.size(), 1u);
  const std::string copy = engine.conflictCopies[0];
  EXPECT_TRUE(sameContent(copy, edit));
  const std::string name = copy.substr(copy.rfind(kSep) + 1);
  // std::regex: GoogleTest's own expressions on Windows know no classes or counts.
  EXPECT_TRUE(std::regex_match(
      name, std::regex("notes \\(conflict copy [0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{6}\\)\\.txt")))
      << name;
  FileRecord copyRow;
  ASSERT_TRUE(engine.taskDb().getFileByPath("./Sync/" + name, -1, &copyRow));
  EXPECT_EQ(copyRow.l_status, LOCAL_NEW);
  EXPECT_EQ(copyRow.fileId, kNoId);
}

// A save of the file right after the download put it in place, while the download is being
// recorded: its event came while the row still waited for the download and was dropped, so the
// recording itself must not take the saved file for the downloaded one. The save has the
// length of the server's version; it falls into the second of the placement or a later one.
class SaveWhileRecordedTest : public ::testing::TestWithParam<EditTime> {
 protected:
  SaveWhileRecordedTest() : engine(server), manager(&engine) {}
  Double server;
  TestEngine engine;
  TransferManager manager;
};

INSTANTIATE_TEST_SUITE_P(Saves, SaveWhileRecordedTest,
                         ::testing::Values(EditTime::kRecordedSecond, EditTime::kLaterSecond),
                         [](const auto& info) {
                           return info.param == EditTime::kRecordedSecond ? "PlacementSecond"
                                                                          : "LaterSecond";
                         });

TEST_P(SaveWhileRecordedTest, GoesUpAsANewVersion) {
  ASSERT_TRUE(server.ready());
  const std::string server2 = "the server's version 2";
  const int64_t id = server.addFile(server.rootId(), "notes.txt", server2);
  FileRecord rec = engine.remoteFile("notes.txt", id, server2);
  const std::string target = engine.local("notes.txt");
  const std::string edit = std::string(server2.size(), 'e');
  bool saved = false;
  engine.whileRecordingDownload = [&] {
    if (saved) return;
    saved = true;
    PathStat st;
    ASSERT_EQ(statPath(target, &st), 0);
    writeFile(target, edit);
    if (GetParam() == EditTime::kRecordedSecond) {
      setMTime(target, st.mtime, st.mtimeNs < 999999999 ? st.mtimeNs + 1 : st.mtimeNs - 1);
    } else {
      setMTime(target, st.mtime + 2, 0);
    }
  };
  manager.scheduleDownloads();
  manager.run();
  ASSERT_TRUE(saved);
  EXPECT_TRUE(sameContent(target, edit));
  FileRecord row = engine.row(rec.id);
  EXPECT_EQ(row.l_status, LOCAL_MODIFIED) << "the save is a new version to upload";
  EXPECT_EQ(std::string(row.digest), md5Of(edit));
}

// A replacement that waited (the old file could not be removed then) and a save of the old file
// since: the save is kept, and the row records the time of the content put in place.
TEST_P(ScheduleTest, ReplacePendingKeepsASaveMadeSince) {
  const std::string content = "new content";
  FileRecord rec = serverFile("p.txt", content);
  const std::string target = engine.local("p.txt");
  writeFile(target, "old content");
  setMTime(target, 1798700000, 0);
  ASSERT_TRUE(engine.taskDb().markDownloaded(TestEngine::kSyncId, rec.fileId, target,
                                             rec.currentVersionSize, md5Of(content).c_str(),
                                             false));
  const std::string temp = HTTPDownloader::tempPathFor(target, 1);
  writeFile(temp, content);
  setMTime(temp, 1798700003, 0);
  writeFile(target, "saved while it waited");
  setMTime(target, 1798700007, 0);
  manager.scheduleDownloads();
  EXPECT_EQ(manager.queueSize(), 0u);
  EXPECT_TRUE(sameContent(target, content));
  ASSERT_EQ(engine.conflictCopies.size(), 1u);
  EXPECT_TRUE(sameContent(engine.conflictCopies[0], "saved while it waited"));
  const FileRecord row = engine.row(rec.id);
  EXPECT_EQ(row.l_status, SYNCED);
  EXPECT_EQ(row.mTime, 1798700003) << "the time of the content in place";
}

TEST(PlaceDownloadedFileTest, TheTargetIsNeverMissingAndASaveAtTheReplaceIsNotLost) {
  const std::string base = newTempFolder("vorel-place-");
  const std::string target = joinPath(base, "doc.txt");
  const std::string temp = HTTPDownloader::tempPathFor(target, 2);
  writeFile(target, "synchronised");
  writeFile(temp, "the server's content");
  FileRecord row(ITEM_FILE, 0, "doc.txt", 1, "./doc.txt", 12);
  row.setDigest(md5Of("synchronised").c_str());
  // The row is read right before the replace: a program saving the file then finds it there,
  // and its save is either kept as the conflict copy or lies on top of the placed content.
  bool targetThere = false;
  const PlaceResult r = placeDownloadedFile(
      temp, target,
      [&] {
        targetThere = exists(target);
        writeFile(target, "saved at the replace");
        return row;
      },
      md5Of("the server's content").c_str());
  ASSERT_EQ(r.placement, Placement::kPlaced);
  EXPECT_TRUE(targetThere);
  EXPECT_FALSE(exists(temp));
  const bool savedOnTop = sameContent(target, "saved at the replace");
  if (savedOnTop) {
    EXPECT_FALSE(stampOf(target) == r.placed) << "the caller sees the save since the placement";
    EXPECT_TRUE(r.conflictCopy.empty());
  } else {
    EXPECT_TRUE(sameContent(target, "the server's content"));
    ASSERT_FALSE(r.conflictCopy.empty());
    EXPECT_TRUE(sameContent(r.conflictCopy, "saved at the replace"));
  }
  std::filesystem::remove_all(base);
}

TEST(PlaceDownloadedFileTest, AFolderAtTheTargetIsLeftAlone) {
  const std::string base = newTempFolder("vorel-place-");
  const std::string target = joinPath(base, "doc.txt");
  const std::string temp = HTTPDownloader::tempPathFor(target, 2);
  std::filesystem::create_directory(target);  // empty: a removal would succeed
  writeFile(temp, "the server's content");
  FileRecord row(ITEM_FILE, 0, "doc.txt", 1, "./doc.txt", 12);
  const PlaceResult r = placeDownloadedFile(
      temp, target, [&] { return row; }, md5Of("the server's content").c_str());
  EXPECT_EQ(r.placement, Placement::kTargetBlocked);
  EXPECT_TRUE(std::filesystem::is_directory(target));
  EXPECT_TRUE(sameContent(temp, "the server's content"));
  std::filesystem::remove_all(base);
}

// ---- concurrency
// ----------------------------------------------------------------------------------

TEST(DownloadManagerTest, NineDownloadsRunAtMostSixAtATime) {
  Double server;
  ASSERT_TRUE(server.ready());
  TestEngine engine(server);
  TransferManager manager(&engine);
  std::vector<FileRecord> recs;
  for (int i = 0; i < 9; ++i) {
    const std::string name = "n" + std::to_string(i) + ".bin";
    const std::string content = pattern(10000 + i, 10 + i);
    recs.push_back(
        engine.remoteFile(name, server.addFile(server.rootId(), name, content), content));
  }
  // The fault names no number of times and so applies to all nine requests. Without the delay,
  // small files could finish before the next ones start, and the peak would stay below the limit.
  server.fault("content", R"({"delayMs":400})");  // every transfer lasts, so they overlap
  manager.scheduleDownloads();
  EXPECT_EQ(manager.queueSize(), 9u);
  manager.run();
  // Equality checks both sides: more than six would break the limit, fewer would mean that the
  // room is not used. The other three downloads wait in the queue until a handle is free.
  EXPECT_EQ(manager.peakHandles(), 6);
  for (const FileRecord& r : recs) EXPECT_EQ(engine.row(r.id).l_status, SYNCED) << r.path;
}

// ---- stalls
// ---------------------------------------------------------------------------------------

TEST(DownloadStallTest, AStalledTransferIsAbortedWithoutADatabaseWrite) {
  Double server;
  ASSERT_TRUE(server.ready());
  TestEngine engine(server);
  TransferManager manager(&engine);
  manager.setStallSeconds(1.5);
  const std::string content = pattern(200000, 20);
  FileRecord rec =
      engine.remoteFile("st.bin", server.addFile(server.rootId(), "st.bin", content), content);
  // The server sends 50000 of 200000 bytes and then falls silent with the connection open, so no
  // network error ends the transfer and only the stall window can.
  server.fault("content", R"({"stallAfterBytes":50000,"times":1})");
  // The message goes to standard output, so it is captured. The capture has to be ended before
  // another one starts, which GetCapturedStdout does once the run is over.
  testing::internal::CaptureStdout();
  const auto start = std::chrono::steady_clock::now();
  manager.scheduleDownloads();
  manager.run();
  const auto took = std::chrono::steady_clock::now() - start;
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_THAT(out, HasSubstr("long time no new data, quit this task now...\n"));
  EXPECT_GE(took, 1500ms);
  EXPECT_EQ(engine.row(rec.id).l_status, NOT_DOWNLOADED);
  // A stall is not a refusal: it leaves the count alone, so a poor connection cannot lead to the
  // item being given up.
  EXPECT_EQ(downloadRetries().count(rec.id), 0);
  EXPECT_EQ(engine.downloadsFinished, 0);
  // The part received stays and the next attempt resumes from it.
  const std::string temp = HTTPDownloader::tempPathFor(engine.local("st.bin"), 1);
  EXPECT_TRUE(sameContent(temp, content.substr(0, 50000)));
  manager.scheduleDownloads();
  manager.run();
  EXPECT_TRUE(sameContent(engine.local("st.bin"), content));
}

// The detector's real window, for a download and an upload stalled in the same run. This is
// the one test that lasts 45 seconds, by design: the other stall tests shorten the window.
TEST(DownloadStallTest, RealWindowOf45SecondsEndsAStalledDownloadAndUploadTogether) {
  Double server;
  ASSERT_TRUE(server.ready());
  TestEngine engine(server);
  TransferManager manager(&engine);
  const std::string content = pattern(100000, 21);
  FileRecord down =
      engine.remoteFile("l.bin", server.addFile(server.rootId(), "l.bin", content), content);
  FileRecord up = engine.localFile("u.bin", pattern(8 << 20, 22), server.rootId());
  server.fault("content", R"({"stallAfterBytes":1000,"times":1})");
  server.fault("upload", R"({"stallAfterBytes":100000,"times":1})");
  testing::internal::CaptureStdout();
  const auto start = std::chrono::steady_clock::now();
  manager.scheduleDownloads();
  manager.addTask(std::make_unique<UploadTask>(&engine, up, manager.multi()));
  manager.run();
  const auto took = std::chrono::steady_clock::now() - start;
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_GE(took, 45s);
#ifdef _WIN32
  EXPECT_LT(took,
            55s);  // under wine, with the other binaries running at once, round trips are slow
#else
  EXPECT_LT(took, 50s);
#endif
  size_t aborts = 0;
  for (size_t at = 0; (at = out.find("long time no new data", at)) != std::string::npos; ++at)
    ++aborts;
  EXPECT_EQ(aborts, 2u) << "both transfers ended by the detector";
  EXPECT_EQ(engine.row(down.id).l_status, NOT_DOWNLOADED);
  EXPECT_EQ(engine.row(up.id).l_status, LOCAL_NEW);
  EXPECT_EQ(downloadRetries().count(down.id), 0);
  EXPECT_EQ(uploadRetries().count(up.id), 0);
  EXPECT_EQ(engine.downloadsFinished + engine.uploadsFinished, 0);
}

// ---- the host's end in the middle, and a full disk -------------------------------------------

// One round of downloads in the engine of the test that started this host (ChildHost); whether
// the item of row id is still waiting for its download afterwards.
void downloadInChildHost(TestEngine& engine, int64_t id) {
  TransferManager manager(&engine);
  manager.scheduleDownloads();
  manager.run();
  EXPECT_EQ(engine.row(id).l_status, NOT_DOWNLOADED) << "the item stays pending";
}

TEST(DownloadCrashTest, KilledInTheMiddleThenResumedFromTheTemporaryFile) {
  int64_t id = 0;
  if (auto engine = TestEngine::inChild(&id)) {
    // Stalled by the server in the middle: the host is killed while it waits.
    downloadInChildHost(*engine, id);
    return;
  }
  Double server;
  ASSERT_TRUE(server.ready());
  TestEngine engine(server);
  const std::string content = pattern(size_t{6} << 20, 30);
  FileRecord rec = engine.remoteFile(
      "k.bin", server.addPatternFile(server.rootId(), "k.bin", content.size(), 30), content);
  server.fault("content", R"({"stallAfterBytes":3500000,"times":1})");
  const std::string temp = HTTPDownloader::tempPathFor(engine.local("k.bin"), 1);
  transfertest::ChildHost host(engine, rec.id);
  ASSERT_TRUE(host.started());
  ASSERT_TRUE(transfertest::eventually([&] {
    std::error_code ec;
    return std::filesystem::file_size(transfertest::fsPathOf(temp), ec) >= (uintmax_t{2} << 20) &&
           !ec;
  })) << host.output();
  ASSERT_TRUE(host.kill()) << "the host ended before it was killed:\n" << host.output();
  const auto held = std::filesystem::file_size(transfertest::fsPathOf(temp));
  EXPECT_FALSE(exists(engine.local("k.bin")));
  EXPECT_EQ(engine.row(rec.id).l_status, NOT_DOWNLOADED);

  TransferManager manager(&engine);
  manager.scheduleDownloads();
  manager.run();
  auto log = server.log("content");
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(num(json_object_get(log[1].get(), "result"), "start"), static_cast<long long>(held));
  EXPECT_TRUE(sameContent(engine.local("k.bin"), content));
  EXPECT_EQ(std::string(engine.row(rec.id).digest), md5Of(content));
  EXPECT_FALSE(exists(temp));
}

// The disk is full for the content: on POSIX the host's files may not grow beyond 1 MiB (a
// file size limit of a host of its own); on Windows, which has no such limit, the sync folder
// lies on a small volume (VOREL_TEST_SMALL_VOLUME, scripts/test-win.sh makes one) that a filler
// fills up to 1 MiB, taken away again afterwards.
TEST(DownloadCrashTest, AFullDiskLeavesTheTargetAndTheEngineGoesOn) {
#ifndef _WIN32
  int64_t id = 0;
  if (auto engine = TestEngine::inChild(&id)) {
    signal(SIGXFSZ, SIG_IGN);
    rlimit limit{1 << 20, 1 << 20};
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
    downloadInChildHost(*engine, id);
    return;
  }
  const std::string volume;
#else
  const char* small = std::getenv("VOREL_TEST_SMALL_VOLUME");
  if (!small || !*small) GTEST_SKIP() << "VOREL_TEST_SMALL_VOLUME names no small volume";
  const std::string volume = small;
#endif
  Double server;
  ASSERT_TRUE(server.ready());
  TestEngine engine(server, false, volume);
  const std::string content = pattern(size_t{3} << 20, 31);
  FileRecord rec = engine.remoteFile(
      "d.bin", server.addPatternFile(server.rootId(), "d.bin", content.size(), 31), content);
  writeFile(engine.local("d.bin"), "earlier");
  FileRecord synced = rec;
  synced.setDigest(md5Of("earlier").c_str());
  ASSERT_TRUE(engine.taskDb().setLStatusAndDigest(TestEngine::kSyncId, synced, NOT_DOWNLOADED));
#ifdef _WIN32
  const std::string filler = joinPath(engine.base(), "filler");
  {
    const auto room = std::filesystem::space(transfertest::fsPathOf(engine.base())).available;
    ASSERT_GT(room, uintmax_t{2} << 20) << "the small volume has no room for the filler";
    writeFile(filler, std::string(room - (uintmax_t{1} << 20), 'f'));
  }
  downloadInChildHost(engine, rec.id);
  std::filesystem::remove(transfertest::fsPathOf(filler));
#else
  transfertest::ChildHost host(engine, rec.id);
  ASSERT_TRUE(host.started());
  ASSERT_TRUE(host.passed());
#endif
  EXPECT_TRUE(sameContent(engine.local("d.bin"), "earlier"));
  EXPECT_EQ(engine.row(rec.id).l_status, NOT_DOWNLOADED);
  // With room again, the next round resumes and completes.
  TransferManager manager(&engine);
  manager.scheduleDownloads();
  manager.run();
  EXPECT_TRUE(sameContent(engine.local("d.bin"), content));
  EXPECT_EQ(engine.row(rec.id).l_status, SYNCED);
}

TEST(LeftAsideTest, OnlyTheSwapsOwnNamesNameATarget) {
  const std::string dir = std::string("d") + kSep;
  const std::pair<std::string, std::string> cases[] = {
      {dir + "a.txt.replaced.voreltemp", dir + "a.txt"},
      {dir + "a.txt.replaced 2.voreltemp", dir + "a.txt"},
      {dir + "a b.replaced 100.voreltemp", dir + "a b"},
      {dir + "a.txt.replaced 02.voreltemp", ""},
      {dir + "a.txt.replaced x.voreltemp", ""},
      {dir + "a.txt.v3.voreltemp", ""},
      {dir + "a.txt.replaced", ""},
      {dir + ".replaced.voreltemp", ""},
      {dir + "a.txt.replaced.voreltemp.txt", ""},
  };
  for (const auto& [path, target] : cases) EXPECT_EQ(replacedTargetOf(path), target) << path;
}

// The old content under the swap's name is judged as the swap's examination judges it: the
// target's row and the content the target holds now (the server's).
TEST(LeftAsideTest, AnEditBecomesAConflictCopyAndAnythingElseIsRemoved) {
  struct Case {
    const char* what;
    const char* aside;
    const char* rowDigestOf;  // the content whose digest the row holds
    int32_t state;
    bool kept;
  };
  const Case cases[] = {
      {"an edit", "edited", "synced", SYNCED, true},
      {"the synchronised content", "synced", "synced", SYNCED, false},
      {"the server's content", "server", "synced", SYNCED, false},
      {"an edit the row recorded as a new version", "edited", "edited", LOCAL_MODIFIED, true},
      {"no row", "edited", nullptr, NOT_DOWNLOADED, true},
  };
  for (const Case& c : cases) {
    const std::string base = newTempFolder("vorel-aside-");
    const std::string target = joinPath(base, "doc.txt");
    const std::string aside = target + ".replaced.voreltemp";
    writeFile(target, "server");
    writeFile(aside, c.aside);
    FileRecord row;
    if (c.rowDigestOf != nullptr) {
      row = FileRecord(ITEM_FILE, 0, "doc.txt", 1, "./doc.txt", 6);
      row.id = 5;
      row.l_status = c.state;
      row.setDigest(md5Of(c.rowDigestOf).c_str());
    }
    const std::string copy = settleLeftAside(aside, row);
    EXPECT_FALSE(exists(aside)) << c.what;
    EXPECT_TRUE(sameContent(target, "server")) << c.what;
    EXPECT_EQ(!copy.empty(), c.kept) << c.what;
    if (!copy.empty()) {
      EXPECT_EQ(parentOf(copy), base) << c.what;
      EXPECT_TRUE(sameContent(copy, c.aside)) << c.what;
    }
    std::filesystem::remove_all(base);
  }
}

TEST(ConflictCopyNameTest, NamesKeepTheirExtension) {
  std::tm t{};
  t.tm_year = 2026 - 1900;
  t.tm_mon = 11;
  t.tm_mday = 24;
  t.tm_hour = 9;
  t.tm_min = 5;
  t.tm_sec = 7;
  t.tm_isdst = -1;
  const std::time_t when = std::mktime(&t);
  struct Case {
    const char* name;
    int n;
    const char* expected;
  } cases[] = {
      {"a.txt", 1, "a (conflict copy 2026-12-24 090507).txt"},
      {"archive.tar.gz", 1, "archive.tar (conflict copy 2026-12-24 090507).gz"},
      {"Makefile", 1, "Makefile (conflict copy 2026-12-24 090507)"},
      {".profile", 1, ".profile (conflict copy 2026-12-24 090507)"},
      {"报告 一.docx", 2, "报告 一 (conflict copy 2026-12-24 090507 2).docx"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(conflictCopyName(c.name, when, c.n), c.expected) << c.name;
    EXPECT_TRUE(isConflictCopyName(c.expected, c.name)) << c.name;
  }
  // Names that only look alike are no copies of the name.
  const std::pair<const char*, const char*> others[] = {
      {"a (conflict copy 2026-12-24 090507).doc", "a.txt"},
      {"ab (conflict copy 2026-12-24 090507).txt", "a.txt"},
      {"a (conflict copy ).txt", "a.txt"},
      {"a.txt", "a.txt"},
      {"Makefile (conflict copy 2026-12-24 090507).txt", "Makefile"},
  };
  for (const auto& [candidate, name] : others) {
    EXPECT_FALSE(isConflictCopyName(candidate, name)) << candidate;
  }
}

}  // namespace
}  // namespace vorel
