#include "util/log.h"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <poll.h>
#include <unistd.h>
#endif

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>

#include "util/exit.h"
#include "util/paths.h"
#include "util/test_folder.h"

namespace vorel {
namespace {

using testutil::TestFolder;

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(LogPrint, FormatsWithoutAddingAnything) {
  ::testing::internal::CaptureStdout();
  logPrint("a");  // no line end: the next call continues the line
  logPrint("b%d %lld %llu %s %.1f\n", -1, -5000000000LL, 18446744073709551615ULL, "文件", 0.25);
  logPrint("%s", "");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "ab-1 -5000000000 18446744073709551615 文件 0.2\n");
}

// The buffered output's test reads a pipe with a time limit (poll): POSIX only. The buffer
// and its writer are the same code on Windows.
#ifndef _WIN32
// Reads from fd until what came holds want, or a minute passed (a write that never comes).
bool readUntil(int fd, const std::string& want, std::string* got) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (got->find(want) == std::string::npos) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char buf[4096];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return false;
    got->append(buf, static_cast<size_t>(n));
  }
  return true;
}

TEST(BufferedLogDeathTest, LinesGoOutWithoutAFlushAndAnExitKeepsTheRest) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // In the child: standard output is a pipe the child reads itself. Every line logged must
  // reach it on its own, also after the flusher's first write; a line logged just before the
  // process ends with its exit code must not stay in the buffer.
  EXPECT_EXIT(
      {
        int fds[2];
        if (::pipe(fds) != 0 || ::dup2(fds[1], 1) < 0) std::_Exit(2);
        bufferLogOutput();
        std::string got;
        logPrint("first line\n");
        if (!readUntil(fds[0], "first line\n", &got)) std::_Exit(3);
        logPrint("second %s\n", "line");
        logPrint("third line\n");
        if (!readUntil(fds[0], "second line\nthird line\n", &got)) std::_Exit(4);
        // Through standard error, where the parent looks for it: the last line after the exit.
        if (::dup2(2, 1) < 0) std::_Exit(2);
        logPrint("the last line\n");
        exitProcess(7);
      },
      ::testing::ExitedWithCode(7), "the last line");
}
#endif

TEST(DebugLogFile, CreatesTheLogFolderAndFile) {
  TestFolder data;
  DebugLogFile log(data.path());
  ASSERT_NE(log.handle(), nullptr);
  PathStat st;
  ASSERT_EQ(statPath(data / "log", &st), 0);
  EXPECT_EQ(st.mode & kModeFolder, kModeFolder);
  EXPECT_EQ(statPath(data / "log/debug.log", &st), 0);
}

TEST(DebugLogFile, ExistingFolderKeepsEarlierContent) {
  TestFolder data;
  ASSERT_EQ(makeFolder(data / "log"), 0);
  data.write("log/debug.log", "earlier\n");
  DebugLogFile log(data.path());
  ASSERT_NE(log.handle(), nullptr);
  std::fputs("later\n", log.handle());
  std::fflush(log.handle());
#ifdef _WIN32
  // A text file on Windows: the stream writes its line ends as "\r\n".
  EXPECT_EQ(readAll(data / "log/debug.log"), "earlier\nlater\r\n");
#else
  EXPECT_EQ(readAll(data / "log/debug.log"), "earlier\nlater\n");
#endif
}

TEST(DebugLogFile, UnopenableFileLeavesNoHandle) {
  TestFolder data;
  ASSERT_EQ(makeFolder(data / "log"), 0);
  ASSERT_EQ(makeFolder(data / "log/debug.log"), 0);  // a folder where the file should be
  DebugLogFile log(data.path());
  EXPECT_EQ(log.handle(), nullptr);
}

TEST(DebugLogFileDeathTest, MissingOrEmptyDataFolderEndsWithCode50) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Fixed names: the threadsafe style runs this test again in the child, which never cleans up.
  // An empty data folder must not become "/log".
  for (const std::string data : {"/nonexistent-vorel-data-folder/data", ""}) {
    // The message goes to standard output; the child sends it to standard error for the check.
    EXPECT_EXIT(
        {
          ::dup2(2, 1);
          DebugLogFile log(data);
        },
        ::testing::ExitedWithCode(50), "can not create the log path\\.\\.\\.")
        << data;
  }
  PathStat st;
  EXPECT_EQ(statPath("/nonexistent-vorel-data-folder", &st), -1);  // only one level is created
}

}  // namespace
}  // namespace vorel
