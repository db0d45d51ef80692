#include "util/shell.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace vorel {
namespace {

TEST(ShellErrorNames, Table) {
  EXPECT_STREQ(shellErrorName(CANT_CREATE_FOLDER), "CANT_CREATE_FOLDER");
  EXPECT_STREQ(shellErrorName(CANT_UPLOAD), "CANT_UPLOAD");
  EXPECT_STREQ(shellErrorName(CANT_DELETE), "CANT_DELETE");
  EXPECT_STREQ(shellErrorName(CANT_RENAME), "CANT_RENAME");
  EXPECT_STREQ(shellErrorName(CANT_NEWVERSION), "CANT_NEWVERSION");
  EXPECT_EQ(shellErrorName(-1), nullptr);
  EXPECT_EQ(shellErrorName(5), nullptr);
}

TEST(NotifyExplorer, DecodesEscapedPaths) {
  struct Case {
    std::string in, out;
  } const cases[] = {
      {"C%3A%5Ca", "C:\\a"}, {"%2Fhome%2F%E4%B8%AD.txt", "/home/\xE4\xB8\xAD.txt"},
      {"plain", "plain"},    {"a+b%20c", "a+b c"},
      {"%zz%", "%zz%"},      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(decodeShellPath(c.in), c.out) << c.in;
}

// ---- error reports --------------------------------------------------------------------------

TEST(ReportError, LogsAndHandsTheNameToTheSender) {
  ::testing::internal::CaptureStdout();
  reportError(CANT_NEWVERSION);  // no sender yet: only logged
  std::vector<std::string> sent;
  setErrorSender([&sent](const std::string& name) { sent.push_back(name); });
  for (int n : {4, 0, 1, 2, 3, 9}) reportError(n);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "errNo:4\nerrNo:4\nerrNo:0\nerrNo:1\nerrNo:2\nerrNo:3\nerrNo:9\n");
  EXPECT_EQ(sent, (std::vector<std::string>{"CANT_NEWVERSION", "CANT_CREATE_FOLDER", "CANT_UPLOAD",
                                            "CANT_DELETE", "CANT_RENAME"}));

  setErrorSender(
      [](const std::string&) { throw std::runtime_error("enqueue on stopped ThreadPool"); });
  ::testing::internal::CaptureStdout();
  EXPECT_NO_THROW(reportError(CANT_DELETE));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "errNo:2\n");

  setErrorSender(nullptr);
  ::testing::internal::CaptureStdout();
  reportError(CANT_DELETE);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "errNo:2\n");
  EXPECT_EQ(sent.size(), 5u);
}

}  // namespace
}  // namespace vorel
