// Uploads against the service double, over HTTP and HTTPS: small files and blocks, instant
// uploads with a batch token, the form as the server receives it, refusals and their counts,
// a file changed while it goes up, stalls, and a host killed in the middle of a block upload.
#include "transfer/upload_task.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>

#include "transfer/retry_table.h"
#include "transfer/transfer_test_support.h"

namespace vorel {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using transfertest::Double;
using transfertest::Json;
using transfertest::md5Of;
using transfertest::num;
using transfertest::pattern;
using transfertest::str;
using transfertest::TestEngine;
using transfertest::writeFile;

// json_object_get lends a reference, so the result is valid only while e lives; callers keep the
// log entries in a variable or a loop meanwhile. A missing key gives null, and json_object_get of
// null is null again, which lets lookups be nested.
const json_t* bodyOf(const Json& e) { return json_object_get(e.get(), "body"); }
const json_t* resultOf(const Json& e) { return json_object_get(e.get(), "result"); }

// The parameter is the engine's second constructor argument: false runs a test over HTTP, true
// over HTTPS.
class UploadTest : public ::testing::TestWithParam<bool> {
 protected:
  UploadTest() : engine(server, GetParam()), manager(&engine) {}
  // A fatal assertion returns from its function, which a constructor does not allow, so readiness
  // is checked here. When it fails, googletest skips the test body.
  void SetUp() override { ASSERT_TRUE(server.ready()); }

  // Only queues the task. A test that has to change the row or the file between the making of the
  // task and its start calls this and then manager.run() itself; the others use runOne.
  void upload(const FileRecord& rec) {
    manager.addTask(std::make_unique<UploadTask>(&engine, rec, manager.multi()));
  }
  void runOne(const FileRecord& rec) {
    upload(rec);
    manager.run();
  }

  // The order of declaration matters: the engine is built from the server and the manager from the
  // engine, and they are destroyed in reverse, so neither outlives what it was built from.
  Double server;
  TestEngine engine;
  TransferManager manager;
};

INSTANTIATE_TEST_SUITE_P(Schemes, UploadTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "https" : "http"; });

TEST_P(UploadTest, NewFileGoesUpWithTheServersVersionAndIsNotDueForDownload) {
  const std::string content = pattern(300000, 40);
  FileRecord rec = engine.localFile("new.bin", content, server.rootId());
  runOne(rec);
  EXPECT_EQ(server.md5OfChild(server.rootId(), "new.bin"), md5Of(content));
  FileRecord row = engine.row(rec.id);
  EXPECT_EQ(row.l_status, SYNCED);
  // Fatal, because the id is used below to ask the server for the item.
  ASSERT_NE(row.fileId, kNoId);
  EXPECT_EQ(std::string(row.digest), md5Of(content));
  // The version the server gave is recorded: a poll finds nothing newer to download.
  Json item = server.item(row.fileId);
  // Row and server are compared with each other first and then with 1, the version of an item
  // uploaded once.
  EXPECT_EQ(row.currentVersion, num(item.get(), "currentVersion"));
  EXPECT_EQ(row.currentVersion, 1);
  ASSERT_EQ(engine.reported.size(), 1u);
  EXPECT_THAT(engine.reported[0], ::testing::ElementsAre(row.fileId));
  // Progress counts each content byte once and nothing of the form around it: 300000 here.
  EXPECT_EQ(engine.sent, static_cast<int64_t>(content.size()));
  EXPECT_EQ(engine.uploadsFinished, 1);
}

TEST_P(UploadTest, NewVersionOfAKnownFile) {
  const int64_t id = server.addFile(server.rootId(), "v.txt", "version one");
  FileRecord rec = engine.localFile("v.txt", "version two", server.rootId());
  // The id, version 1 and the modified state are set on the record handed to the task. They make
  // this an upload over the existing item instead of a new one.
  rec.fileId = id;
  rec.currentVersion = 1;
  rec.l_status = LOCAL_MODIFIED;
  runOne(rec);
  auto pre = server.log("/file/filePreUpload.do");
  ASSERT_EQ(pre.size(), 1u);
  // The pre-upload names the existing item, so the server adds version 2 to it. The id is compared
  // as text, the way the body carries it.
  EXPECT_EQ(std::string(str(bodyOf(pre[0]), "fileId")), std::to_string(id));
  EXPECT_EQ(server.md5OfChild(server.rootId(), "v.txt"), md5Of("version two"));
  FileRecord row = engine.row(rec.id);
  EXPECT_EQ(row.l_status, SYNCED);
  EXPECT_EQ(row.currentVersion, 2);
  EXPECT_EQ(row.latestVersion, 2);
}

// The row renamed after its task was made (a server item took the name, and the new file went
// aside): the upload goes from the row's present path under its present name. From the old
// path it sent the server's item that is there now, as this row's new file.
TEST_P(UploadTest, ANewFileRenamedAfterItsTaskWasMadeGoesUpFromItsPresentPath) {
  FileRecord rec = engine.localFile("taken.txt", "the new file's words", server.rootId());
  upload(rec);
  // The row is moved in the database while the queued task was made from the old record, so only a
  // fresh look at the row can tell the task the new path.
  FileRecord now = engine.row(rec.id);
  now.path = "./Sync/aside.txt";
  now.fileName = "aside.txt";
  ASSERT_TRUE(engine.taskDb().updateFromServer(TestEngine::kSyncId, now));
  // The file on disk follows its row, and other content then takes the old path. A task still
  // reading the old path would find a file there and send the wrong words without any error.
  ASSERT_EQ(renameFileUtf8(engine.local("taken.txt"), engine.local("aside.txt")), 0);
  writeFile(engine.local("taken.txt"), "the server item's words");
  manager.run();
  EXPECT_EQ(server.md5OfChild(server.rootId(), "aside.txt"), md5Of("the new file's words"));
  // An empty digest means that the server has no child of this name: nothing went up from the old
  // path.
  EXPECT_EQ(server.md5OfChild(server.rootId(), "taken.txt"), "");
  const FileRecord row = engine.row(rec.id);
  EXPECT_EQ(row.l_status, SYNCED);
  EXPECT_EQ(row.path, "./Sync/aside.txt");
  EXPECT_EQ(std::string(row.digest), md5Of("the new file's words"));
}

// ---- block mode --------------------------------------------------------------------------------

struct BlockCase {
  const char* name;
  size_t size;
  // Sets the process-wide block size to kNoBlockUploads, a threshold that no file size exceeds.
  bool blocksOff;
  // The preparing request expected exactly once; it tells which of the two ways was taken.
  const char* preUpload;
  // The number of content posts expected: one for a file in one piece, otherwise one for each
  // block.
  size_t posts;
};
// googletest finds this by argument-dependent lookup and prints the case's name in failures;
// without it the struct would be shown as raw bytes.
void PrintTo(const BlockCase& c, std::ostream* os) { *os << c.name; }

class BlockModeTest : public ::testing::TestWithParam<BlockCase> {
 protected:
  BlockModeTest() : engine(server), manager(&engine) {}
  Double server;
  TestEngine engine;
  TransferManager manager;
};

// The cases sit on the edge of the default block size of 16777216. A file of exactly that size is
// not split; one byte more gives a full block and a second block of 1 byte, hence two posts. With
// blocks off, the same 16777217 bytes go in one post.
const BlockCase kBlockCases[] = {
    {"Exactly16MiBIsOnePiece", 16777216, false, "/file/filePreUpload.do", 1},
    {"OneByteMoreGoesInBlocks", 16777217, false, "/file/preBlockUpload.do", 2},
    {"BlocksOffGivesOnePiece", 16777217, true, "/file/filePreUpload.do", 1},
};

INSTANTIATE_TEST_SUITE_P(Sizes, BlockModeTest, ::testing::ValuesIn(kBlockCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_P(BlockModeTest, TheSizeChoosesTheWay) {
  ASSERT_TRUE(server.ready());
  const BlockCase& c = GetParam();
  // The setting is shared by the whole process and read without a lock, so it is changed before
  // the task is made and run.
  if (c.blocksOff) appConfig().uploadBlockSize = AppConfig::kNoBlockUploads;
  const std::string content = pattern(c.size, 41);
  FileRecord rec = engine.localFile("b.bin", content, server.rootId());
  manager.addTask(std::make_unique<UploadTask>(&engine, rec, manager.multi()));
  manager.run();
  EXPECT_EQ(server.log(c.preUpload).size(), 1u);
  EXPECT_EQ(server.log("/file/upload.do").size(), c.posts);
  EXPECT_EQ(server.md5OfChild(server.rootId(), "b.bin"), md5Of(content));
  EXPECT_EQ(engine.row(rec.id).l_status, SYNCED);
  // For the block case this is 16777216 + 1: the progress of the blocks adds up to the file's
  // size, with nothing counted twice.
  EXPECT_EQ(engine.sent, static_cast<int64_t>(c.size));
}

TEST(BlockUploadTest, ContinuesFromTheOffsetTheServerNames) {
  Double server;
  ASSERT_TRUE(server.ready());
  TestEngine engine(server);
  // Two full blocks of 16777216 bytes make 33554432, and the last 5000 bytes are the third block,
  // the one that is cut off.
  const std::string content = pattern(33554432 + 5000, 42);
  FileRecord rec = engine.localFile("big.bin", content, server.rootId());
  // Two blocks arrive, the third is cut off (a reused connection is tried twice).
  server.fault("upload", R"({"reset":true,"after":2,"times":2})");
  {
    // The inner scope ends the first manager before the second one is made, so the continuation
    // cannot lean on anything that manager held. What carries over is the row, the file and the
    // server's blocks.
    TransferManager manager(&engine);
    manager.addTask(std::make_unique<UploadTask>(&engine, rec, manager.multi()));
    manager.run();
  }
  EXPECT_EQ(engine.row(rec.id).l_status, LOCAL_NEW);
  EXPECT_EQ(engine.sent, 33554432) << "the cut block is taken back from the progress";
  // Whether the retry met the second reset depends on the connection libcurl chose for it:
  // the continuation must not meet a reset left over.
  server.clearFaults();
  server.clearLog();
  // Progress starts from zero again, so that the figures below belong to the second round alone:
  // 33554432 at once and then 5000, together the size of the file.
  engine.sent = 0;
  engine.sentSteps.clear();
  TransferManager manager(&engine);
  manager.addTask(std::make_unique<UploadTask>(&engine, rec, manager.multi()));
  manager.run();
  auto pre = server.log("/file/preBlockUpload.do");
  ASSERT_EQ(pre.size(), 1u);
  // The offset comes from the server's answer to the pre-upload, not from anything the first round
  // left in the engine.
  EXPECT_EQ(num(resultOf(pre[0]), "start"), 33554432);
  // Fatal, because front() of an empty vector is undefined.
  ASSERT_FALSE(engine.sentSteps.empty());
  EXPECT_EQ(engine.sentSteps.front(), 33554432) << "what the server holds counts as sent at once";
  auto posts = server.log("/file/upload.do");
  ASSERT_EQ(posts.size(), 1u);
  // The start is a form field and therefore text, while the length of the file part is recorded as
  // a number. One post of 5000 bytes from 33554432 shows that the two finished blocks were not
  // sent again.
  EXPECT_STREQ(str(bodyOf(posts[0]), "start"), "33554432");
  EXPECT_EQ(num(json_object_get(bodyOf(posts[0]), "file"), "bytes"), 5000);
  EXPECT_EQ(server.md5OfChild(server.rootId(), "big.bin"), md5Of(content));
  EXPECT_EQ(engine.row(rec.id).l_status, SYNCED);
  EXPECT_EQ(engine.sent, static_cast<int64_t>(content.size()));
}

// ---- batch tokens and instant uploads -----------------------------------------------------

TEST(InstantUploadTest, ABatchTokenAsksForTheContentByItsDigest) {
  Double server;
  ASSERT_TRUE(server.ready());
  // The second argument is the scheme flag that UploadTest passes too: this test runs over HTTPS.
  TestEngine engine(server, true);
  const int64_t folder = server.mkdir(server.rootId(), "dst");
  const std::string held = pattern(70000, 43);
  server.addFile(server.rootId(), "elsewhere.bin", held);  // the server holds this content
  FileRecord a = engine.localFile("a.bin", held, folder, folder);
  FileRecord b = engine.localFile("b.bin", "bee", folder, folder);
  FileRecord c = engine.localFile("c.bin", "sea", folder, folder);
  TransferManager manager(&engine);
  // Capturing begins before the tasks are made, so lines written by their constructors are
  // searched as well.
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  // All three tasks are queued before run, so that they form one batch under one token.
  for (const FileRecord* r : {&a, &b, &c}) {
    manager.addTask(std::make_unique<UploadTask>(&engine, *r, manager.multi()));
  }
  manager.run();
  const std::string out = testing::internal::GetCapturedStdout();
  const std::string err = testing::internal::GetCapturedStderr();

  auto all = server.log();
  // The two first positions begin at all.size(), which stands for not found, so that std::min
  // takes the first match; lastToken simply keeps the latest one.
  size_t firstToken = all.size(), lastToken = 0, firstPre = all.size();
  for (size_t i = 0; i < all.size(); ++i) {
    const std::string what = str(all[i].get(), "what");
    if (what == "/file/batchUploadCheck.do") {
      firstToken = std::min(firstToken, i);
      lastToken = i;
    }
    // The match depends on the capital letter: it takes in filePreUpload.do, preBlockUpload.do and
    // isFileCanSecUpload.do but not batchUploadCheck.do. firstPre is thus the earliest request
    // that prepares a single file.
    if (what.find("Upload.do") != std::string::npos && what != "/file/upload.do") {
      firstPre = std::min(firstPre, i);
    }
  }
  ASSERT_LT(firstToken, all.size());
  EXPECT_LT(lastToken, firstPre) << "the token comes before any upload starts";
  auto sec = server.log("/file/isFileCanSecUpload.do");
  ASSERT_EQ(sec.size(), 3u);  // all three are new small files of a batch with a token
  for (auto& e : sec) {
    // The token stands in for the folder: a request that carries it leaves the folder id out.
    EXPECT_TRUE(json_object_get(bodyOf(e), "uploadToken") != nullptr);
    EXPECT_TRUE(json_object_get(bodyOf(e), "folderId") == nullptr);
  }
  // The held content went without a file part, and counts as sent in full.
  bool heldPostWithoutFile = false;
  // The flag starts out false, so the test fails both when a.bin is posted with a file part and
  // when it is not posted at all.
  for (auto& e : server.log("/file/upload.do")) {
    if (std::string(str(bodyOf(e), "fileName")) == "a.bin") {
      heldPostWithoutFile = json_object_get(bodyOf(e), "file") == nullptr;
    }
  }
  EXPECT_TRUE(heldPostWithoutFile);
  // 70000 bytes that never travelled plus the two files of 3 bytes: 70006. An instant upload moves
  // the progress by its full size, or the total would never be reached.
  EXPECT_EQ(engine.sent, static_cast<int64_t>(held.size() + 3 + 3));
  for (const FileRecord* r : {&a, &b, &c}) EXPECT_EQ(engine.row(r->id).l_status, SYNCED);
  EXPECT_EQ(server.md5OfChild(folder, "a.bin"), md5Of(held));

  // No secret in any line written: neither the session id nor a token.
  EXPECT_EQ(out.find(server.sid()), std::string::npos);
  EXPECT_EQ(err.find(server.sid()), std::string::npos);
  // Finds a token as a query parameter (uploadToken=...) or as a JSON member ("uploadToken":
  // "..."). At least six characters of the token alphabet must follow, so a masked value of
  // asterisks does not match.
  const std::regex token("uploadToken(=|\"\\s*:\\s*\")[A-Za-z0-9_-]{6,}");
  EXPECT_FALSE(std::regex_search(out, token));
  EXPECT_FALSE(std::regex_search(err, token));
  // Shows that request headers did reach standard error, so the searches of it above were not made
  // on empty output.
  EXPECT_THAT(err, HasSubstr("Cookie: ***"));
}

TEST(UploadFormTest, NamesAreEscapedInTheQueryAndPlainInTheForm) {
  Double server;
  ASSERT_TRUE(server.ready());
  TestEngine engine(server);
  const std::string name = "a b 报告.txt";
  FileRecord rec = engine.localFile(name, "content", server.rootId());
  TransferManager manager(&engine);
  testing::internal::CaptureStderr();
  manager.addTask(std::make_unique<UploadTask>(&engine, rec, manager.multi()));
  manager.run();
  const std::string err = testing::internal::GetCapturedStderr();
  // A space becomes %20 and not a plus sign, and each of the two Chinese characters becomes its
  // three UTF-8 bytes. The closing & pins the end of the name.
  EXPECT_THAT(err, HasSubstr("fileName=a%20b%20%E6%8A%A5%E5%91%8A.txt&"));
  auto posts = server.log("/file/upload.do");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(std::string(str(bodyOf(posts[0]), "fileName")), name);
  // The name stands in the form twice, as the fileName field and as the filename of the file part,
  // and both must carry the raw UTF-8.
  EXPECT_EQ(std::string(str(json_object_get(bodyOf(posts[0]), "file"), "filename")), name);
  EXPECT_STREQ(str(bodyOf(posts[0]), "sid"), "***") << "the session id travels in the form";
  EXPECT_EQ(server.md5OfChild(server.rootId(), name), md5Of("content"));
}

// ---- refusals
// ------------------------------------------------------------------------------------

TEST(UploadRefusalTest, TheSeventhQuotaRefusalGivesTheItemUp) {
  Double server;
  ASSERT_TRUE(server.ready());
  TestEngine engine(server);
  FileRecord rec = engine.localFile("q.txt", "too much", server.rootId());
  // No "times" is given, since the refusal has to meet all seven attempts.
  server.fault("/file/filePreUpload.do", R"({"code":7})");
  // Every attempt has a new manager and a new task, so the count that reaches seven has to be kept
  // outside both.
  for (int attempt = 1; attempt <= 7; ++attempt) {
    TransferManager manager(&engine);
    manager.addTask(std::make_unique<UploadTask>(&engine, rec, manager.multi()));
    manager.run();
    // One alert for each attempt, also while the item is still pending. Fatal, because back()
    // needs an element.
    ASSERT_EQ(engine.alerts.size(), static_cast<size_t>(attempt));
    EXPECT_EQ(engine.alerts.back(),
              std::make_pair(std::string("当前用户空间不足"), std::string("stop")));
    // Attempts 1 to 6 leave the row LOCAL_NEW, to be tried again; the seventh turns it to
    // UPLOAD_FAILED, and only then does it count as a failed row.
    EXPECT_EQ(engine.row(rec.id).l_status, attempt < 7 ? LOCAL_NEW : UPLOAD_FAILED) << attempt;
    EXPECT_EQ(engine.countFailedRows(), attempt < 7 ? 0 : 1) << attempt;
  }
}

struct RefusalCase {
  const char* name;
  int code;
  // Whether the record already belongs to an item on the server. It alone decides between the two
  // outcomes of code 5.
  bool serverId;
  int32_t state;
  // What countFailedRows gives afterwards: the two states of denial are not counted as failures,
  // an incomplete file is.
  int failedRows;
  // The text that follows the file's full local path in the alert.
  const char* alertEnd;
};
void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

class UploadRefusalStateTest : public ::testing::TestWithParam<RefusalCase> {};

// These refusals settle the item at the first answer, unlike the quota refusal, which takes seven.
const RefusalCase kRefusals[] = {
    {"NoRightForANewFile", 5, false, UPLOAD_DENIED, 0, ": 您没有权限上传文件"},
    {"NoRightForANewVersion", 5, true, NEW_VERSION_DENIED, 0, ": 您没有权限上传该文件的新版本"},
    {"Incomplete", 117, false, UPLOAD_INCOMPLETE, 1, ": 该文件数据不完整，不能同步到Vorel"},
};

INSTANTIATE_TEST_SUITE_P(Codes, UploadRefusalStateTest, ::testing::ValuesIn(kRefusals),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_P(UploadRefusalStateTest, ARefusalSetsItsState) {
  Double server;
  ASSERT_TRUE(server.ready());
  TestEngine engine(server);
  const RefusalCase& c = GetParam();
  FileRecord rec = engine.localFile("r.txt", "data", server.rootId());
  // With an id and the modified state the upload is a new version, so code 5 has to end in
  // NEW_VERSION_DENIED instead of UPLOAD_DENIED.
  if (c.serverId) {
    rec.fileId = server.addFile(server.rootId(), "r.txt", "old");
    rec.l_status = LOCAL_MODIFIED;
  }
  server.fault("/file/filePreUpload.do", "{\"code\":" + std::to_string(c.code) + "}");
  TransferManager manager(&engine);
  manager.addTask(std::make_unique<UploadTask>(&engine, rec, manager.multi()));
  manager.run();
  EXPECT_EQ(engine.row(rec.id).l_status, c.state);
  EXPECT_EQ(engine.countFailedRows(), c.failedRows);
  ASSERT_EQ(engine.alerts.size(), 1u);
  EXPECT_EQ(engine.alerts[0].first, engine.local("r.txt") + c.alertEnd);
  // The row holds the digest of the content even though the server took none of it.
  EXPECT_STREQ(std::string(engine.row(rec.id).digest).c_str(), md5Of("data").c_str());
}

TEST(UploadRefusalTest, AFileGoneSevenTimesLeavesTheDatabase) {
  Double server;
  ASSERT_TRUE(server.ready());
  TestEngine engine(server);
  FileRecord rec = engine.localFile("gone.txt", "x", server.rootId());
  // The row stays while its file goes, so every attempt finds a row without a file.
  std::filesystem::remove(engine.local("gone.txt"));
  for (int attempt = 1; attempt <= 7; ++attempt) {
    TransferManager manager(&engine);
    manager.addTask(std::make_unique<UploadTask>(&engine, rec, manager.multi()));
    manager.run();
    EXPECT_EQ(engine.row(rec.id).found(), attempt < 7) << attempt;
  }
  // The missing file is noticed before anything is asked of the server, so none of the seven
  // attempts leaves a request in the log.
  EXPECT_TRUE(server.log().empty());
}

// ---- faults at every step: the item stays pending
// ------------------------------------------------

struct UploadFault {
  const char* name;
  // Where the fault strikes: a path for the pre-upload, the word "upload" for the post of the
  // content.
  const char* endpoint;
  // The text of a JSON object with at least one member. The test inserts "times" right after the
  // opening brace, which would not give valid JSON for an empty object.
  const char* fault;
};
void PrintTo(const UploadFault& c, std::ostream* os) { *os << c.name; }

class UploadFaultTest : public ::testing::TestWithParam<UploadFault> {};

// The first group of faults hits the pre-upload, before any content is sent, and the others the
// post itself. Two answers are valid JSON with a wrong type: the code as the string "0", and the
// file id as the number 12. Neither may be taken for a success, nor for a refusal that counts
// against the item.
const UploadFault kUploadFaults[] = {
    {"MalformedPreUpload", "/file/filePreUpload.do", R"({"malformed":true})"},
    {"PreUploadWithoutUrl", "/file/filePreUpload.do",
     R"({"body":"{\"success\":true,\"code\":0}"})"},
    {"CodeOfWrongType", "/file/filePreUpload.do",
     R"({"body":"{\"success\":true,\"code\":\"0\",\"url\":\"http://127.0.0.1/\"}"})"},
    {"UploadUrlOfAnotherScheme", "/file/filePreUpload.do", R"({"url":"file:///tmp/x"})"},
    {"ResetAtThePreUpload", "/file/filePreUpload.do", R"({"reset":true})"},
    {"NoAnswerToThePreUpload", "/file/filePreUpload.do", R"({"noAnswer":true})"},
    {"NoAnswerToThePost", "upload", R"({"noAnswer":true})"},
    {"MalformedContentAnswer", "upload", R"({"malformed":true})"},
    {"FileIdOfWrongType", "upload", R"({"body":"{\"success\":true,\"fileId\":12,\"version\":1}"})"},
    {"ResetDuringContent", "upload", R"({"reset":true,"times":2})"},
    {"NotJson", "upload", R"({"body":"<html>busy</html>"})"},
    {"HttpErrorPageAtThePreUpload", "/file/filePreUpload.do", R"({"status":503})"},
    {"HttpErrorPageAtThePost", "upload", R"({"status":500})"},
};

INSTANTIATE_TEST_SUITE_P(Faults, UploadFaultTest, ::testing::ValuesIn(kUploadFaults),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_P(UploadFaultTest, ItemStaysPendingUncountedAndGoesUpLater) {
  Double server;
  ASSERT_TRUE(server.ready());
  TestEngine engine(server);
  const UploadFault& c = GetParam();
  const std::string content = pattern(100000, 44);
  FileRecord rec = engine.localFile("p.bin", content, server.rootId());
  std::string fault = c.fault;
  // Limits the fault to one request unless the case sets its own number: {"reset":true} becomes
  // {"times":1,"reset":true}, while ResetDuringContent keeps its 2.
  if (fault.find("\"times\"") == std::string::npos) fault.insert(1, "\"times\":1,");
  server.fault(c.endpoint, fault);
  {
    TransferManager manager(&engine);
    // A server that does not answer is given up after 2 s here, not after the real windows.
    manager.setAnswerSeconds(2);
    manager.setStallSeconds(2);
    manager.addTask(std::make_unique<UploadTask>(&engine, rec, manager.multi()));
    manager.run();
  }
  EXPECT_EQ(engine.row(rec.id).l_status, LOCAL_NEW);
  // No entry at all, so a fault of the connection or of an answer brings the item no nearer to
  // being given up, however often it happens.
  EXPECT_EQ(uploadRetries().count(rec.id), 0);
  EXPECT_EQ(engine.countFailedRows(), 0);
  EXPECT_EQ(engine.sent, 0) << "what went up is taken back from the progress";
  // The fault has passed. (Whether libcurl tries a reset post again on a fresh connection
  // depends on timing: a fault of two resets may not be used up by the first round.)
  server.clearFaults();
  TransferManager manager(&engine);
  manager.addTask(std::make_unique<UploadTask>(&engine, rec, manager.multi()));
  manager.run();
  EXPECT_EQ(engine.row(rec.id).l_status, SYNCED);
  EXPECT_EQ(server.md5OfChild(server.rootId(), "p.bin"), md5Of(content));
}

// ---- a file that changes while it goes up -------------------------------------------------------

TEST(UploadChangeTest, AChangedFileNeverLeavesAWrongDigestAndGoesUpAgain) {
  Double server;
  ASSERT_TRUE(server.ready());
  TestEngine engine(server);
  // With blocks off the 32 MiB travel in one post, so the change falls into a single upload and
  // not between two blocks.
  appConfig().uploadBlockSize = AppConfig::kNoBlockUploads;
  // Both contents have the same length, so the size alone cannot give the change away.
  const std::string before = pattern(32 << 20, 45);
  const std::string after = pattern(32 << 20, 46);
  FileRecord rec = engine.localFile("c.bin", before, server.rootId());
  // The delay keeps the only post of the first round open long enough for the edit to fall into
  // it. Where exactly it falls still varies, which is why two outcomes are accepted below.
  server.fault("upload", R"({"delayMs":700,"times":1})");
  // run() blocks this thread, so the edit needs its own. It waits for the pre-upload to be logged,
  // so that the file changes only after its upload has begun. A fatal assertion in here leaves the
  // lambda only, not the test.
  std::thread edit([&] {
    ASSERT_TRUE(
        transfertest::eventually([&] { return !server.log("/file/filePreUpload.do").empty(); }));
    writeFile(engine.local("c.bin"), after);
  });
  {
    TransferManager manager(&engine);
    manager.addTask(std::make_unique<UploadTask>(&engine, rec, manager.multi()));
    manager.run();
  }
  // The thread uses locals by reference and has to have written the new content before the results
  // are read; destroying a thread that was not joined would also end the process.
  edit.join();
  const std::string onServer = server.md5OfChild(server.rootId(), "c.bin");
  FileRecord row = engine.row(rec.id);
  if (onServer.empty()) {
    // Refused as not matching its digest: not counted, the item waits for the next round.
    EXPECT_EQ(row.l_status, LOCAL_NEW);
    EXPECT_EQ(uploadRetries().count(rec.id), 0);
    EXPECT_EQ(engine.countFailedRows(), 0);
  } else {
    EXPECT_EQ(onServer, std::string(row.digest)) << "the digest recorded is the server's content";
    // The server holds one consistent content, but the file on disk has moved on, so the row must
    // not read SYNCED or the new content would never go up.
    EXPECT_EQ(row.l_status, LOCAL_MODIFIED);
  }
  // The first round may have given the row a file id, a version and a digest. The second task has
  // to start from these and not from the record made before it.
  rec = engine.row(rec.id);
  TransferManager manager(&engine);
  manager.addTask(std::make_unique<UploadTask>(&engine, rec, manager.multi()));
  manager.run();
  EXPECT_EQ(server.md5OfChild(server.rootId(), "c.bin"), md5Of(after));
  EXPECT_EQ(std::string(engine.row(rec.id).digest), md5Of(after));
  EXPECT_EQ(engine.row(rec.id).l_status, SYNCED);
}

// ---- a digest recorded with the local change -------------------------------------------------

struct RecordedDigestCase {
  const char* name;
  size_t size;
  // Compared with the size, it picks the way: 3 << 20 bytes with blocks of 1 << 20 go in three
  // blocks, and kNoBlockUploads keeps the 300000 bytes in one piece.
  uint64_t blockSize;
  bool stale;  // the row's digest is another content's of the same size and time
};
void PrintTo(const RecordedDigestCase& c, std::ostream* os) { *os << c.name; }

class RecordedDigestTest : public ::testing::TestWithParam<RecordedDigestCase> {};

const RecordedDigestCase kRecordedDigests[] = {
    {"RightInOnePiece", 300000, AppConfig::kNoBlockUploads, false},
    {"StaleInOnePiece", 300000, AppConfig::kNoBlockUploads, true},
    {"RightInBlocks", 3 << 20, 1 << 20, false},
    {"StaleInBlocks", 3 << 20, 1 << 20, true},
};

INSTANTIATE_TEST_SUITE_P(Digests, RecordedDigestTest, ::testing::ValuesIn(kRecordedDigests),
                         [](const auto& info) { return std::string(info.param.name); });

// The file need not be read for a digest recorded with its time and size; one that proves
// not to be the content's (a second save in the same second) never leaves the server with
// other content than the digest says, and is corrected without counting against the item.
TEST_P(RecordedDigestTest, UsedWhileItIsTheContents) {
  Double server;
  ASSERT_TRUE(server.ready());
  TestEngine engine(server);
  const RecordedDigestCase& c = GetParam();
  appConfig().uploadBlockSize = c.blockSize;
  const std::string content = pattern(c.size, 50);
  const std::string other = pattern(c.size, 51);
  writeFile(engine.local("d.bin"), content);
  PathStat st;
  ASSERT_EQ(statPath(engine.local("d.bin"), &st), 0);
  // The record is built by hand, so that its size and time are those of the file while the digest
  // is left to the case. A digest is believed on the strength of that match.
  FileRecord rec(ITEM_FILE, 0, "d.bin", server.rootId(), "./Sync/d.bin",
                 static_cast<int64_t>(c.size));
  rec.mTime = st.mtime;
  // The row is inserted first, and the digest is then written to it together with the state
  // LOCAL_NEW.
  rec = engine.insert(rec);
  rec.setDigest(md5Of(c.stale ? other : content).c_str());
  ASSERT_TRUE(engine.taskDb().setLStatusAndDigest(TestEngine::kSyncId, rec, LOCAL_NEW));

  // The row is read anew for each run, so that a second run works with the digest that the first
  // one corrected. The output returned covers run() alone.
  const auto runOnce = [&] {
    TransferManager manager(&engine);
    manager.addTask(std::make_unique<UploadTask>(&engine, engine.row(rec.id), manager.multi()));
    testing::internal::CaptureStdout();
    manager.run();
    return testing::internal::GetCapturedStdout();
  };
  const std::string out = runOnce();
  // Expected in the stale cases too: the wrong digest is believed at first and found out only
  // during the upload.
  EXPECT_THAT(out, HasSubstr("the digest recorded for " + engine.local("d.bin") + " is used"));
  if (c.stale) {
    // No item appears under a digest that is not its content's. The round ends without an outcome
    // and only the row's digest changes; the second run then uploads with the right one.
    EXPECT_EQ(server.md5OfChild(server.rootId(), "d.bin"), "");
    FileRecord row = engine.row(rec.id);
    EXPECT_EQ(row.l_status, LOCAL_NEW);
    EXPECT_EQ(std::string(row.digest), md5Of(content)) << "the digest is recorded anew";
    EXPECT_EQ(uploadRetries().count(rec.id), 0);
    EXPECT_EQ(engine.countFailedRows(), 0);
    EXPECT_TRUE(engine.alerts.empty());
    (void)runOnce();
  }
  EXPECT_EQ(server.md5OfChild(server.rootId(), "d.bin"), md5Of(content));
  FileRecord row = engine.row(rec.id);
  EXPECT_EQ(row.l_status, SYNCED);
  EXPECT_EQ(std::string(row.digest), md5Of(content));
}

// ---- stalls and a killed host
// ---------------------------------------------------------------------

TEST(UploadStallTest, AStalledPostIsAbortedWithoutAnOutcome) {
  Double server;
  ASSERT_TRUE(server.ready());
  TestEngine engine(server);
  const std::string content = pattern(8 << 20, 47);
  FileRecord rec = engine.localFile("s.bin", content, server.rootId());
  // The server stops reading after 100000 of 8388608 bytes, so by far the greater part is still
  // waiting to be sent when the upload comes to a halt.
  server.fault("upload", R"({"stallAfterBytes":100000,"times":1})");
  TransferManager manager(&engine);
  // Shortens the wait to 1.5 s; the abort comes from this window, as the server neither answers
  // nor closes the connection by itself.
  manager.setStallSeconds(1.5);
  testing::internal::CaptureStdout();
  manager.addTask(std::make_unique<UploadTask>(&engine, rec, manager.multi()));
  manager.run();
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_THAT(out, HasSubstr("long time no new data, quit this task now...\n"));
  EXPECT_EQ(engine.row(rec.id).l_status, LOCAL_NEW);
  EXPECT_EQ(uploadRetries().count(rec.id), 0);
  // Bytes that left before the abort are taken back, so the next round does not count them twice.
  EXPECT_EQ(engine.sent, 0);
}

TEST(UploadCrashTest, KilledInTheMiddleOfABlockUploadThenResumedFromTheServersOffset) {
  int64_t id = 0;
  // The test's body runs in two processes. In the child inChild gives an engine and the row's id,
  // and the child does nothing but upload that row until it is killed. In the parent it gives
  // null, and the test goes on below.
  if (auto engine = TestEngine::inChild(&id)) {
    // Stalled by the server in the fourth block: the host is killed while it waits.
    appConfig().uploadBlockSize = 1 << 20;
    TransferManager manager(engine.get());
    manager.addTask(std::make_unique<UploadTask>(engine.get(), engine->row(id), manager.multi()));
    manager.run();
    return;
  }
  Double server;
  ASSERT_TRUE(server.ready());
  TestEngine engine(server);
  // Configuration belongs to a process, so the parent sets the same block size as the child; the
  // offsets and counts below rest on blocks of 1 MiB in both.
  appConfig().uploadBlockSize = 1 << 20;
  const std::string content = pattern(8 << 20, 48);
  FileRecord rec = engine.localFile("k.bin", content, server.rootId());
  // The file has eight blocks. Three posts are answered, and the fourth stalls after 200000 of its
  // 1048576 bytes.
  server.fault("upload", R"({"stallAfterBytes":200000,"after":3,"times":1})");
  transfertest::ChildHost host(engine, rec.id);
  ASSERT_TRUE(host.started());
  // The stalled fourth post has reached the server once its fault is taken. Three answered
  // posts do not tell that: the host may not have begun the fourth, and a host killed before
  // it leaves no post for the server to see go away.
  ASSERT_TRUE(transfertest::eventually([&] {
    Json faults = server.control("GET", "/control/faults");
    return faults && json_array_size(json_object_get(faults.get(), "faults")) == 0;
  })) << host.output();
  // The fourth post is not in the log yet; it shows up with its error once the server has given it
  // up, which the second wait looks for.
  EXPECT_EQ(server.log("/file/upload.do").size(), 3u);
  ASSERT_TRUE(host.kill()) << "the host ended before it was killed:\n" << host.output();
  EXPECT_EQ(engine.row(rec.id).l_status, LOCAL_NEW);
  // The server notices the dead connection before the host comes back (the stalled post is
  // not being read, so its end shows only when the server closes it).
  server.control("POST", "/control/files/drop");
  ASSERT_TRUE(transfertest::eventually([&] {
    for (auto& e : server.log("/file/upload.do")) {
      if (std::string(str(e.get(), "error")).find("went away") != std::string::npos) return true;
    }
    return false;
  }));
  // Cleared only after the broken post was logged. Its entry would otherwise come in late and be
  // counted among the posts of the resumed upload.
  server.clearLog();

  TransferManager manager(&engine);
  manager.addTask(std::make_unique<UploadTask>(&engine, rec, manager.multi()));
  manager.run();
  auto pre = server.log("/file/preBlockUpload.do");
  ASSERT_EQ(pre.size(), 1u);
  // 3 << 20 is 3145728, three whole blocks: the 200000 bytes of the broken fourth block do not
  // count, and that block is sent again from its beginning.
  EXPECT_EQ(num(resultOf(pre[0]), "start"), 3 << 20);
  auto posts = server.log("/file/upload.do");
  ASSERT_FALSE(posts.empty());
  EXPECT_STREQ(str(bodyOf(posts[0]), "start"), "3145728");
  // Eight blocks less the three already held.
  EXPECT_EQ(posts.size(), 5u);
  EXPECT_EQ(server.md5OfChild(server.rootId(), "k.bin"), md5Of(content));
  int named = 0;
  for (auto& kid : server.children(server.rootId()))
    named += std::string(str(kid.get(), "name")) == "k.bin";
  // A resumed upload has to complete the one item; a second k.bin beside it would have the right
  // digest too and pass the check above.
  EXPECT_EQ(named, 1) << "nothing duplicated";
  EXPECT_EQ(engine.row(rec.id).l_status, SYNCED);
}

}  // namespace
}  // namespace vorel
