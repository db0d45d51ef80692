// A fresh temporary folder for one test, removed with everything in it afterwards. Test-only.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>
#ifdef _WIN32
#include <windows.h>
#endif

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>

namespace vorel::testutil {

class TestFolder {
 public:
#ifdef _WIN32
  // Paths inside are UTF-8 with "\\" between components, as the engine's are on Windows. In
  // base, or in the system's temporary folder when base is empty.
  explicit TestFolder(const std::string& base = "") {
    const std::filesystem::path in =
        base.empty() ? std::filesystem::temp_directory_path() : std::filesystem::u8path(base);
    for (unsigned n = 0; n < 1000 && path_.empty(); ++n) {
      const std::filesystem::path p =
          in / ("vorel-util-" + std::to_string(GetCurrentProcessId()) + "-" +
                std::to_string(GetTickCount64()) + "-" + std::to_string(n));
      std::error_code ec;
      if (std::filesystem::create_directory(p, ec)) {
        const std::u8string u8 = p.u8string();
        path_.assign(u8.begin(), u8.end());
      }
    }
    if (path_.empty()) ADD_FAILURE() << "no temporary folder";
  }
  static constexpr const char* kSeparator = "\\";
#else
  // In base, or in the system's temporary folder when base is empty (another file system
  // than the test's other folders, for one).
  explicit TestFolder(const std::string& base = "") {
    const std::filesystem::path in =
        base.empty() ? std::filesystem::temp_directory_path() : std::filesystem::path(base);
    std::string pattern = (in / "vorel-util-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) ADD_FAILURE() << "mkdtemp failed";
    path_ = pattern;
  }
  static constexpr const char* kSeparator = "/";
#endif
  ~TestFolder() {
    std::error_code ec;
    // Read-only items inside must not stop the clean-up.
    for (auto it = std::filesystem::recursive_directory_iterator(fsPath(), ec);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      std::filesystem::permissions(
          it->path(), std::filesystem::perms::owner_all,
          std::filesystem::perm_options::add | std::filesystem::perm_options::nofollow, ec);
    }
    std::filesystem::permissions(fsPath(), std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(fsPath(), ec);
  }
  TestFolder(const TestFolder&) = delete;
  TestFolder& operator=(const TestFolder&) = delete;

  const std::string& path() const { return path_; }
  // name may hold "/" between its own components; on Windows they become "\\".
  std::string operator/(const std::string& name) const {
#ifdef _WIN32
    std::string local = name;
    for (char& c : local) {
      if (c == '/') c = '\\';
    }
    return path_ + kSeparator + local;
#else
    return path_ + kSeparator + name;
#endif
  }
  // The folder as a file-system path (from UTF-8, whatever the narrow code page).
  std::filesystem::path fsPath() const {
    return std::filesystem::path(std::u8string(path_.begin(), path_.end()));
  }

  // Creates (or replaces) a file with the given content; returns its path.
  std::string write(const std::string& name, const std::string& content = "") const {
    std::string p = *this / name;
    std::ofstream(std::filesystem::path(std::u8string(p.begin(), p.end())), std::ios::binary)
        << content;
    return p;
  }

 private:
  std::string path_;
};

#ifndef _WIN32
// Whether read() returns within 5 s while nobody has fifo open for writing. A reader that
// blocks instead is released by a writer's open and close, so that the test ends either way.
template <class Read>
bool returnsWithoutAWriter(const std::string& fifo, Read read) {
  std::future<void> done = std::async(std::launch::async, read);
  if (done.wait_for(std::chrono::seconds(5)) == std::future_status::ready) return true;
  const int fd = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd >= 0) ::close(fd);
  done.wait();
  return false;
}
#endif

}  // namespace vorel::testutil
