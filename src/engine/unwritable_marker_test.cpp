// A synchronised folder whose marker cannot be written, because a folder of the user's has
// the marker's name: each scan says so once, and leaves that folder alone.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "engine/engine_testing.h"
#include "engine/storage_handler.h"
#include "util/app_config.h"
#include "util/paths.h"

namespace vorel {
namespace {

namespace fs = std::filesystem;

constexpr int32_t kSyncId = 5;

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(UnwritableMarker, EachScanSaysItOnceAndLeavesTheFolderInItsPlace) {
  testing::TestFolder tmp;
  const std::string data = tmp.path() + toBackslashes("/data");
  const std::string root = tmp.path() + toBackslashes("/A/Docs");
  fs::create_directories(data + toBackslashes("/trash"));
  appConfig().dataFolder = data;
  appConfig().markerFileName = "folder.vsync";
  appConfig().accountId = 42;
  testing::writeFile(root + toBackslashes("/a.txt"), "alpha");
  testing::writeFile(root + toBackslashes("/sub/b.txt"), "beta");
  testing::writeFile(root + toBackslashes("/sub/folder.vsync/mine.txt"), "the user's");
  const std::string blocked = root + toBackslashes("/sub/folder.vsync");
  // Opening a folder for writing: EISDIR on POSIX, "access denied" on Windows.
#ifdef _WIN32
  const int folderOpenError = EACCES;
#else
  const int folderOpenError = EISDIR;
#endif
  const std::string line =
      "hiddenFile " + blocked + " can not be written: " + std::strerror(folderOpenError) + "\n";

  testing::FakeHost host(data);
  StorageHandler engine(kSyncId, testing::rootRecord(19), root, {}, host.links(), -1, false, 1234);
  for (int scan = 1; scan <= 3; ++scan) {
    testing::LogCapture capture;
    engine.parseLocal(engine.eventsDb());
    const std::string log = capture.take();
    // The scan ran through the folder: its other items were looked at.
    ASSERT_NE(log.find("resetHiddenFile aPath:" + root + toBackslashes("/sub") + "\n"),
              std::string::npos)
        << "scan " << scan << "\n"
        << log;
    EXPECT_EQ(count(log, line), 1u) << "scan " << scan << "\n" << log;
    EXPECT_EQ(readFile(blocked + toBackslashes("/mine.txt")), "the user's");
    EXPECT_TRUE(fs::is_directory(blocked));
  }
  auto rows = testing::readRows(data, kSyncId);
  EXPECT_TRUE(rows.count("./Docs/sub/b.txt"));
  EXPECT_FALSE(rows.count("./Docs/sub/folder.vsync"));
}

}  // namespace
}  // namespace vorel
