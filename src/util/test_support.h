// Shared support of the C++ unit tests: one temporary folder type (TestFolder, in
// util/test_folder.h), waiting for a condition instead of sleeping (eventually), a file's
// modification time set to the nanosecond (setMTime), and the capture of the diagnostic lines
// (LogCapture). Header-only, test-only.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>
#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <fstream>
#include <sstream>
#else
#include <fcntl.h>
#include <sys/stat.h>
#endif

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "util/test_folder.h"

namespace vorel::testutil {

// How long a test waits for something that should happen: generous on purpose, since it
// only bounds a failing test, and a machine running the whole suite on every core is slow.
inline constexpr std::chrono::milliseconds kPatience{30000};

// Polls condition until it holds or limit passed; whether it held.
inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds limit = kPatience) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return condition();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// Sets the modification (and access) time of the file at path to seconds since 1970 and
// nanoseconds within that second (on Windows to the 100 ns its file times hold); a failure
// fails the test.
inline void setMTime(const std::string& path, int64_t seconds, int64_t nanoseconds = 0) {
#ifdef _WIN32
  std::error_code ec;
  std::filesystem::last_write_time(
      std::filesystem::path(std::u8string(path.begin(), path.end())),
      std::chrono::file_clock::from_sys(std::chrono::sys_time<std::chrono::nanoseconds>(
          std::chrono::seconds(seconds) + std::chrono::nanoseconds(nanoseconds))),
      ec);
  if (ec) ADD_FAILURE() << "setMTime " << path << ": " << ec.message();
#else
  const timespec times[2] = {{static_cast<time_t>(seconds), static_cast<long>(nanoseconds)},
                             {static_cast<time_t>(seconds), static_cast<long>(nanoseconds)}};
  if (::utimensat(AT_FDCWD, path.c_str(), times, 0) != 0) ADD_FAILURE() << "setMTime " << path;
#endif
}

// Standard output (where logPrint writes) from construction on, into a file of its own that
// can be read while the capture goes on; take() and takeWhen() end it, and so does the end of
// the object.
class LogCapture {
 public:
#ifdef _WIN32
  // The capture file is read by name (an open file cannot be unlinked here) and removed at the
  // end; binary, so that lines end in "\n" as logPrint writes them.
  LogCapture() {
    std::fflush(stdout);
    wchar_t folder[MAX_PATH];
    wchar_t name[MAX_PATH];
    if (GetTempPathW(MAX_PATH, folder) == 0 || GetTempFileNameW(folder, L"vlg", 0, name) == 0)
      return;
    name_ = name;
    fd_ = _wopen(name, _O_RDWR | _O_BINARY | _O_TRUNC);
    if (fd_ < 0) return;
    saved_ = _dup(1);
    _dup2(fd_, 1);
  }
  ~LogCapture() {
    stop();
    if (fd_ >= 0) _close(fd_);
    if (!name_.empty()) DeleteFileW(name_.c_str());
  }
#else
  LogCapture() {
    std::fflush(stdout);
    char pattern[] = "/tmp/vorel-log-XXXXXX";
    fd_ = mkstemp(pattern);
    if (fd_ < 0) return;
    unlink(pattern);
    saved_ = dup(STDOUT_FILENO);
    dup2(fd_, STDOUT_FILENO);
  }
  ~LogCapture() {
    stop();
    if (fd_ >= 0) close(fd_);
  }
#endif
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Everything captured, once `text` is part of it or `timeout` passed.
  std::string takeWhen(const std::string& text, std::chrono::milliseconds timeout = kPatience) {
    std::string out;
    (void)eventually(
        [&] {
          out = read();
          return out.find(text) != std::string::npos;
        },
        timeout);
    stop();
    return out;
  }
  // Everything captured so far.
  std::string take() {
    std::string out = read();
    stop();
    return out;
  }

 private:
#ifdef _WIN32
  std::string read() {
    std::fflush(stdout);
    if (fd_ < 0) return {};
    std::ifstream in(name_.c_str(), std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  std::wstring name_;
#else
  std::string read() {
    std::fflush(stdout);
    std::string out;
    char buf[4096];
    ssize_t n;
    for (off_t at = 0; fd_ >= 0 && (n = pread(fd_, buf, sizeof buf, at)) > 0; at += n) {
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }
#endif
  void stop() {
    if (saved_ < 0) return;
    std::fflush(stdout);
    dup2(saved_, STDOUT_FILENO);
    close(saved_);
    saved_ = -1;
  }

  int fd_ = -1;
  int saved_ = -1;
};

}  // namespace vorel::testutil
