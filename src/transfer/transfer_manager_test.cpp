// The transfer driver against the service double: the queue, the token phase and its order,
// the handle limit, the report of uploaded files; and the safe forms every handle gets.
#include "transfer/transfer_manager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <optional>
#include <set>

#include "transfer/curl_options.h"
#include "transfer/transfer_test_support.h"
#include "transfer/upload_task.h"
#include "util/test_trusted_root.h"

namespace vorel {
namespace {

using transfertest::Double;
using transfertest::Json;
using transfertest::pattern;
using transfertest::str;
using transfertest::TestEngine;
using transfertest::writeFile;

// Puts a manager to work against a server double and an engine of its own for each test. The
// members are built in the order server, engine, manager and destroyed in reverse, so the engine
// outlives its manager, as TransferManager needs.
class ManagerTest : public ::testing::Test {
 protected:
  ManagerTest() : engine(server), manager(&engine) {}
  void SetUp() override { ASSERT_TRUE(server.ready()); }
  void queueUpload(const FileRecord& rec) {
    manager.addTask(std::make_unique<UploadTask>(&engine, rec, manager.multi()));
  }
  size_t count(const std::string& what) { return server.log(what).size(); }

  Double server;
  TestEngine engine;
  TransferManager manager;
};

TEST_F(ManagerTest, AnEmptyRunReturnsAtOnceWithoutARequest) {
  const auto start = std::chrono::steady_clock::now();
  manager.run();
  // The limit lies below the 1000 ms that run may spend in one poll, so a needless wait would
  // show.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
  EXPECT_TRUE(server.log().empty());
  EXPECT_TRUE(engine.reported.empty());
}

// Both tasks carry the same record id, so addTaskLocked destroys the second and the run sends one
// request for the file.
TEST_F(ManagerTest, ASecondTaskForAQueuedRecordLeavesTheQueue) {
  FileRecord rec = engine.localFile("d.txt", "x", server.rootId());
  queueUpload(rec);
  queueUpload(rec);
  EXPECT_EQ(manager.queueSize(), 1u);
  manager.run();
  EXPECT_EQ(count("/file/filePreUpload.do"), 1u);
}

// Two queued tasks stay below kTokenPhaseQueueSize (3), so begin starts them directly although
// they belong to a batch.
TEST_F(ManagerTest, TwoUploadsOfABatchGoWithoutAToken) {
  const int64_t folder = server.mkdir(server.rootId(), "two");
  queueUpload(engine.localFile("1.txt", "1", folder, folder));
  queueUpload(engine.localFile("2.txt", "2", folder, folder));
  manager.run();
  EXPECT_EQ(count("/file/batchUploadCheck.do"), 0u);
  EXPECT_EQ(count("/file/filePreUpload.do"), 2u);
}

TEST_F(ManagerTest, TokensAreAskedInAscendingBatchOrderBeforeAnyUpload) {
  const int64_t low = server.mkdir(server.rootId(), "low");
  const int64_t high = server.mkdir(server.rootId(), "high");
  ASSERT_LT(low, high);
  // The higher batch is queued first, so asking in queue order would fail the test.
  queueUpload(engine.localFile("h1.txt", "a", high, high));
  queueUpload(engine.localFile("l1.txt", "b", low, low));
  queueUpload(engine.localFile("h2.txt", "c", high, high));
  queueUpload(engine.localFile("l2.txt", "d", low, low));
  // The order is read from the printed output, since the requests run at once and may reach the
  // server in either order.
  testing::internal::CaptureStdout();
  manager.run();
  const std::string out = testing::internal::GetCapturedStdout();
  // The newline closes the number: without it a search for 12 would also find 123.
  const size_t lowAt = out.find("batchUploadCheck.do?folderId=" + std::to_string(low) + "\n");
  const size_t highAt = out.find("batchUploadCheck.do?folderId=" + std::to_string(high) + "\n");
  ASSERT_NE(lowAt, std::string::npos);
  ASSERT_NE(highAt, std::string::npos);
  EXPECT_LT(lowAt, highAt);
  auto all = server.log();
  size_t tokens = 0;
  for (auto& e : all) {
    const std::string what = str(e.get(), "what");
    if (what == "/file/batchUploadCheck.do") {
      ++tokens;
    } else {
      EXPECT_EQ(tokens, 2u) << what << " came before both tokens";
    }
  }
  EXPECT_EQ(count("/file/isFileCanSecUpload.do"), 4u) << "every upload used its batch's token";
  EXPECT_LE(manager.peakHandles(), TransferManager::kMaxHandles);
}

// Seven batches with one upload each meet kMaxTokenRequests (6). Six uploads then go by the token
// path and the seventh by filePreUpload, in one run.
TEST_F(ManagerTest, AtMostSixTokensAreAskedForARun) {
  std::vector<int64_t> folders;
  std::vector<FileRecord> recs;
  for (int i = 0; i < 7; ++i) {
    folders.push_back(server.mkdir(server.rootId(), "b" + std::to_string(i)));
    recs.push_back(engine.localFile("b" + std::to_string(i) + ".txt", "b" + std::to_string(i),
                                    folders.back(), folders.back()));
    queueUpload(recs.back());
  }
  manager.run();
  auto tokens = server.log("/file/batchUploadCheck.do");
  ASSERT_EQ(tokens.size(), 6u);
  // The six lowest batches have their tokens (the requests run at once: any arrival order);
  // the last one goes without.
  std::set<std::string> asked, lowest;
  for (auto& e : tokens) asked.insert(str(json_object_get(e.get(), "body"), "folderId"));
  // Relies on mkdir handing out ascending ids, which makes the first six folders the lowest
  // batches.
  for (size_t i = 0; i < 6; ++i) lowest.insert(std::to_string(folders[i]));
  EXPECT_EQ(asked, lowest);
  EXPECT_EQ(count("/file/isFileCanSecUpload.do"), 6u);
  EXPECT_EQ(count("/file/filePreUpload.do"), 1u);
  for (const FileRecord& r : recs) EXPECT_EQ(engine.row(r.id).l_status, SYNCED) << r.path;
  EXPECT_LE(manager.peakHandles(), TransferManager::kMaxHandles);
}

// A token request refused, unanswered, failed or answered with nonsense: the batch goes without a
// token, every upload by "/file/filePreUpload.do".
TEST_F(ManagerTest, AFailedTokenRequestLeavesTheBatchWithoutOne) {
  manager.setAnswerSeconds(2);  // the unanswered request ends after 2 s, not 60
  // The last fault is well-formed JSON that reports success, but its uploadToken is a number where
  // a string belongs.
  const char* const faults[] = {R"({"code":5})", R"({"noAnswer":true})", R"({"status":500})",
                                R"({"malformed":true})",
                                R"({"body":"{\"success\":true,\"uploadToken\":7}"})"};
  int round = 0;
  for (const char* fault : faults) {
    SCOPED_TRACE(fault);
    server.clearLog();
    // The manager lives through all rounds, so each round takes a new folder and with it a batch
    // that has no token stored from before.
    const int64_t folder = server.mkdir(server.rootId(), "f" + std::to_string(round));
    std::string once = fault;
    // Position 1 is just behind the opening brace: {"code":5} becomes {"times":1,"code":5}.
    if (once.find("\"times\"") == std::string::npos) once.insert(1, "\"times\":1,");
    server.fault("/file/batchUploadCheck.do", once);
    std::vector<FileRecord> recs;
    // Three uploads are the fewest that start the token phase.
    for (int i = 0; i < 3; ++i) {
      recs.push_back(engine.localFile("t" + std::to_string(round) + "_" + std::to_string(i),
                                      "x" + std::to_string(i), folder, folder));
      queueUpload(recs.back());
    }
    manager.run();
    EXPECT_EQ(count("/file/batchUploadCheck.do"), 1u);
    EXPECT_EQ(count("/file/isFileCanSecUpload.do"), 0u);
    EXPECT_EQ(count("/file/filePreUpload.do"), 3u);
    for (const FileRecord& r : recs) EXPECT_EQ(engine.row(r.id).l_status, SYNCED) << r.path;
    ++round;
  }
}

// ended keeps the ids of the first three uploads to succeed, and run reports them in one call.
// Which files those are depends on the order in which they end, so only the count and the presence
// of an id are checked.
TEST_F(ManagerTest, FiveUploadsReportThreeIds) {
  std::vector<FileRecord> recs;
  for (int i = 0; i < 5; ++i) {
    recs.push_back(engine.localFile("f" + std::to_string(i), pattern(1000, i), server.rootId()));
    queueUpload(recs.back());
  }
  manager.run();
  ASSERT_EQ(engine.reported.size(), 1u);
  EXPECT_EQ(engine.reported[0].size(), 3u);
  for (int64_t id : engine.reported[0]) EXPECT_NE(id, kNoId);
  for (const FileRecord& r : recs) EXPECT_EQ(engine.row(r.id).l_status, SYNCED);
}

// Outcomes of many files are recorded together; a caller's open transaction takes them in
// instead of a second one being begun on the same connection.
TEST_F(ManagerTest, OutcomesOfManyFilesAreRecordedWithOrWithoutTheCallersTransaction) {
  // Alone, flushFinished opens a transaction when more than one outcome waits. Inside the
  // caller's, SQLite's autocommit is off, so it opens none and the outcomes join the open one.
  for (const bool callerTransaction : {false, true}) {
    SCOPED_TRACE(callerTransaction ? "in the caller's transaction" : "alone");
    std::vector<FileRecord> recs;
    const std::string prefix = callerTransaction ? "t" : "a";
    for (int i = 0; i < 20; ++i) {
      recs.push_back(
          engine.localFile(prefix + std::to_string(i), pattern(500, 60 + i), server.rootId()));
      queueUpload(recs.back());
    }
    {
      // Ends with this block, so the rows below are read after the caller's transaction is over.
      std::optional<TransactionScope> scope;
      if (callerTransaction) scope.emplace(&engine.taskDb());
      manager.run();
    }
    for (const FileRecord& r : recs) {
      FileRecord row = engine.row(r.id);
      EXPECT_EQ(row.l_status, SYNCED) << r.path;
      EXPECT_NE(row.fileId, kNoId) << r.path;
    }
  }
  EXPECT_EQ(engine.uploadsFinished, 40);
}

// More files than one batch of outcomes: the first batch is written while the transfers go
// on, and the tasks that end meanwhile are recorded with a later batch; every outcome counts.
TEST_F(ManagerTest, OutcomesOfMoreFilesThanABatchAreAllRecorded) {
  const int files = static_cast<int>(TransferManager::kOutcomeBatch) + 44;
  for (const bool callerTransaction : {false, true}) {
    SCOPED_TRACE(callerTransaction ? "in the caller's transaction" : "alone");
    const std::string prefix = callerTransaction ? "t" : "a";
    std::vector<FileRecord> recs;
    {
      TransactionScope rows(&engine.taskDb());
      for (int i = 0; i < files; ++i) {
        const std::string name = prefix + std::to_string(i);
        const std::string content = name + " content";
        recs.push_back(
            engine.remoteFile(name, server.addFile(server.rootId(), name, content), content));
      }
    }
    {
      std::optional<TransactionScope> scope;
      if (callerTransaction) scope.emplace(&engine.taskDb());
      manager.scheduleDownloads();
      manager.run();
    }
    for (const FileRecord& r : recs) {
      EXPECT_EQ(engine.row(r.id).l_status, SYNCED) << r.path;
      EXPECT_TRUE(transfertest::sameContent(engine.local(r.fileName), r.fileName + " content"));
    }
  }
  EXPECT_EQ(engine.downloadsFinished, 2 * files);
}

// next gives out no task while the flag is set, so run skips its loop and clears the queue. The
// tasks are destroyed without a request, and their rows stay LOCAL_NEW.
TEST_F(ManagerTest, AStopEndsTheRunAndDropsTheRestOfTheQueue) {
  std::vector<FileRecord> recs;
  for (int i = 0; i < 8; ++i) {
    recs.push_back(engine.localFile("s" + std::to_string(i), "x", server.rootId()));
    queueUpload(recs.back());
  }
  engine.stop = true;
  manager.run();
  EXPECT_EQ(manager.queueSize(), 0u);
  EXPECT_TRUE(server.log().empty());
  for (const FileRecord& r : recs) EXPECT_EQ(engine.row(r.id).l_status, LOCAL_NEW);
}

// The cookie file is not read by every request, but a file written anew (here: the same size,
// another session) is read for the next one: as soon as its time differs, and also with the
// time unchanged when it was written just before it was read (coarse file times).
TEST_F(ManagerTest, ACookieFileWrittenAnewIsReadForTheNextRequest) {
  namespace fs = std::filesystem;
  const std::string cookies = appConfig().dataFolder + "/cookies.txt";
  const std::string good = server.cookieFileText();
  std::string other = good;
  other.replace(other.rfind(server.sid()), server.sid().size(),
                std::string(server.sid().size(), '0'));
  struct Case {
    const char* name;
    std::chrono::hours firstAge;   // of the file as first read, when it is written
    std::chrono::hours secondAge;  // of the same-sized file written after that
  } cases[] = {
      {"an older file, its time moved on", std::chrono::hours(2), std::chrono::hours(1)},
      {"a file just written, the same time again", std::chrono::hours(0), std::chrono::hours(0)},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string tag = std::to_string(n++);
    // Taken at each case: a time taken once would be seconds old by the second case on a
    // slow machine, and the file no longer just written.
    const auto now = fs::file_time_type::clock::now();
    writeFile(cookies, good);
    fs::last_write_time(cookies, now - c.firstAge);
    queueUpload(engine.localFile("c" + tag + "a", "x", server.rootId()));
    manager.run();
    writeFile(cookies, other);
    fs::last_write_time(cookies, now - c.secondAge);
    queueUpload(engine.localFile("c" + tag + "b", "y", server.rootId()));
    manager.run();
    std::vector<Json> asked = server.log("/file/filePreUpload.do");
    ASSERT_EQ(asked.size(), 2u * n);
    // The double names the user its cookie showed, and none for a session it does not know.
    EXPECT_STREQ(str(asked[asked.size() - 2].get(), "user"), server.userId().c_str());
    EXPECT_STREQ(str(asked.back().get(), "user"), "");
  }
}

// The jar takes the cookie of every line form a cookie file holds (libcurl's own reading of a
// file takes them alike), and nothing else of it: a bare word after the cookie is no command
// that empties the jar.
TEST_F(ManagerTest, TheCookieFilesLineFormsGiveTheSession) {
  const std::string cookies = appConfig().dataFolder + "/cookies.txt";
  const std::string line = server.address() + "\tFALSE\t/\tFALSE\t0\tVORELSID\t" + server.sid();
  struct Case {
    const char* name;
    std::string text;
  } const cases[] = {
      {"CRLF line ends", "# Netscape HTTP Cookie File\r\n\r\n" + line + "\r\n"},
      {"HTTP-only, no last line end", "#HttpOnly_" + line},
      {"blanks in front, bare words after", "  \t" + line + "\nALL\nSESS\n\n"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Another session first, so that each case's file is read anew and replaces its cookie.
    std::string other = server.cookieFileText();
    other.replace(other.rfind(server.sid()), server.sid().size(),
                  std::string(server.sid().size(), '0'));
    writeFile(cookies, other);
    queueUpload(engine.localFile("o" + std::to_string(n), "o", server.rootId()));
    manager.run();
    writeFile(cookies, c.text);
    queueUpload(engine.localFile("l" + std::to_string(n++), "l", server.rootId()));
    manager.run();
    std::vector<Json> asked = server.log("/file/filePreUpload.do");
    ASSERT_EQ(asked.size(), 2u * n);
    EXPECT_STREQ(str(asked[asked.size() - 2].get(), "user"), "");
    EXPECT_STREQ(str(asked.back().get(), "user"), server.userId().c_str());
  }
}

// The cookie file of a data folder whose path holds characters outside ASCII (in Windows'
// ANSI code page, outside it, beyond 16 bits) gives the requests their session.
TEST(CookieFileTest, ADataFolderOutsideAsciiGivesTheSession) {
  testutil::TestFolder base;
  for (const char* name : {"caf\xC3\xA9", "\xE4\xB8\xAD\xE6\x96\x87", "emoji \xF0\x9F\x8E\x89"}) {
    SCOPED_TRACE(name);
    // A server of its own: the jar, shared by the whole process, holds no cookie of it yet.
    Double server;
    ASSERT_TRUE(server.ready());
    const std::string under = base / name;
    ASSERT_EQ(makeFolder(under), 0);
    TestEngine engine(server, false, under);
    ASSERT_NE(appConfig().dataFolder.find(name), std::string::npos);
    server.clearLog();
    const FileRecord rec = engine.localFile(std::string(name) + ".txt", "u", server.rootId());
    TransferManager manager(&engine);
    manager.addTask(std::make_unique<UploadTask>(&engine, rec, manager.multi()));
    manager.run();
    std::vector<Json> asked = server.log("/file/filePreUpload.do");
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_STREQ(str(asked[0].get(), "user"), server.userId().c_str());
    EXPECT_EQ(engine.row(rec.id).l_status, SYNCED);
  }
}

// ---- safe forms ------------------------------------------------------------------------------

TEST(CurlOptionsTest, OnlyHttpAndHttpsAreSpoken) {
  for (const char* url : {"file:///etc/hostname", "ftp://127.0.0.1/", "gopher://127.0.0.1/",
                          "dict://127.0.0.1/", "scp://127.0.0.1/x"}) {
    CurlEasy curl(curl_easy_init());
    restrictToHttp(curl.get());
    curl_easy_setopt(curl.get(), CURLOPT_URL, url);
    // The unary plus turns the lambda into a plain function pointer, which a variadic call such as
    // curl_easy_setopt needs. The callback swallows the data, so a scheme that got through would
    // not write to stdout.
    curl_easy_setopt(
        curl.get(), CURLOPT_WRITEFUNCTION, +[](char*, size_t s, size_t n, void*) { return s * n; });
    EXPECT_EQ(curl_easy_perform(curl.get()), CURLE_UNSUPPORTED_PROTOCOL) << url;
  }
}

TEST(CurlOptionsTest, SecretsAreMasked) {
  // maskSecrets has to know the current id to hide it in plain text, where no field name marks it.
  appConfig().sessionId = "s3cr3tSessionId";
  // The last two cases guard against masking too much: sidecar begins with sid and nosid ends with
  // it, yet both must come through unchanged.
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"GET /x?fileHash=ab&uploadToken=tok123&fileSize=3",
       "GET /x?fileHash=ab&uploadToken=***&fileSize=3"},
      {"{\"success\":true,\"uploadToken\":\"tok123\"}",
       "{\"success\":true,\"uploadToken\":\"***\"}"},
      {"Cookie: VORELSID=abc\r\nHost: h\r\n", "Cookie: ***\r\nHost: h\r\n"},
      {"set-cookie: a=b; Path=/\r\n", "set-cookie: ***\r\n"},
      {"sid=s3cr3tSessionId&x=1", "sid=***&x=1"},
      {"the id s3cr3tSessionId anywhere", "the id *** anywhere"},
      {"fileName=a&sidecar=1", "fileName=a&sidecar=1"},
      {"nosid=1", "nosid=1"},
  };
  for (const Case& c : cases) EXPECT_EQ(maskSecrets(c.in), c.out) << c.in;
}

TEST(CurlOptionsTest, TheCookieFileIsKeptToItsOwner) {
#ifdef _WIN32
  GTEST_SKIP() << "POSIX modes; a Windows file's access comes from its folder (the user's own)";
#else
  char pattern[] = "/tmp/vorel-cookie-XXXXXX";
  const int fd = mkstemp(pattern);
  ASSERT_GE(fd, 0);
  close(fd);
  chmod(pattern, 0644);
  keepCookieFilePrivate(pattern);
  struct stat st;
  ASSERT_EQ(stat(pattern, &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  unlink(pattern);
  keepCookieFilePrivate(pattern);  // a missing file is left alone
#endif
}

// A download over HTTPS from server, VOREL_CA_FILE naming caFile (unset when empty): whether
// it went through, as the file, its row and the server's log tell alike.
::testing::AssertionResult downloadGoesThrough(Double& server, const std::string& caFile) {
  TestEngine engine(server, true);
  if (caFile.empty()) {
    testutil::unsetEnv("VOREL_CA_FILE");
  } else {
    testutil::setEnv("VOREL_CA_FILE", caFile);
  }
  static int downloads = 0;
  const std::string name = "t" + std::to_string(++downloads) + ".txt";
  const int64_t id = server.addFile(server.rootId(), name, "x");
  FileRecord rec = engine.remoteFile(name, id, "x");
  server.clearLog();
  TransferManager manager(&engine);
  manager.scheduleDownloads();
  manager.run();
  const bool there = std::filesystem::exists(transfertest::fsPathOf(engine.local(name)));
  const bool synced = engine.row(rec.id).l_status == SYNCED;
  const bool asked = !server.log("/zodozuzu/getOriginFileUrl.do").empty();
  if (there && synced && asked) return ::testing::AssertionSuccess() << "it went through";
  if (!there && !synced && !asked) return ::testing::AssertionFailure() << "it was refused";
  return ::testing::AssertionFailure() << "half done: file " << there << ", row synced " << synced
                                       << ", the server asked " << asked;
}

// No CA file named: the system's store alone, which does not hold the double's CA. With
// libcurl's Schannel (Windows) that check is the one Schannel makes by itself in the handshake,
// which wine's Schannel leaves out (scripts/test-win.sh).
TEST(CurlOptionsTest, AnUntrustedCertificateIsRefused) {
  Double server;
  ASSERT_TRUE(server.ready());
  EXPECT_FALSE(downloadGoesThrough(server, ""));
}

// A CA file named: libcurl checks the chain against it itself (on Windows against the file and
// the system's roots, since a CA file is all libcurl's Schannel trusts).
TEST(CurlOptionsTest, TheNamedCaFileDecides) {
  Double server;
  Double other;
  ASSERT_TRUE(server.ready());
  ASSERT_TRUE(other.ready());
  EXPECT_TRUE(downloadGoesThrough(server, server.caFile()));
  EXPECT_FALSE(downloadGoesThrough(server, other.caFile())) << "another CA's file";
  // The file named by a path outside ASCII (in Windows' ANSI code page, outside it, beyond 16
  // bits): the same file, the same answer.
  testutil::TestFolder dir;
  for (const char* name :
       {"caf\xC3\xA9.pem", "\xE4\xB8\xAD\xE6\x96\x87.pem", "\xF0\x9F\x8E\x89.pem"}) {
    const std::string copy = dir.write(name, transfertest::readFile(server.caFile()));
    EXPECT_TRUE(downloadGoesThrough(server, copy)) << copy;
  }
}

// A CA file named keeps the system's roots trusted (a file server with a public certificate
// goes on working): the double's CA among the system's roots, another CA named.
TEST(CurlOptionsTest, ANamedCaFileAddsToTheSystemsRoots) {
  Double server;
  Double other;
  ASSERT_TRUE(server.ready());
  ASSERT_TRUE(other.ready());
  testutil::TrustedRootForTest root(server.caFile());
  if (!root.added()) {
    GTEST_SKIP() << "the system's roots are not the test's to change here (POSIX: the "
                    "distribution's bundle, which libcurl reads itself with a CA file named; "
                    "wine: made from the host's bundle; Windows: the administrator's rights)";
  }
  EXPECT_TRUE(downloadGoesThrough(server, other.caFile()));
}

}  // namespace
}  // namespace vorel
