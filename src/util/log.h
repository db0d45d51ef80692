// Diagnostic lines on standard output, and the process-wide holder of log/debug.log.
// logPrint may be called from any thread at any time, also before initialize.
#pragma once

#include <cstdio>
#include <string>

namespace vorel {

// printf-style; the caller writes the line end. One formatted write per call, so the C
// library's stream lock keeps a call's text together. Never flushes explicitly.
void logPrint(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Creates <dataFolder>/log (one level) and holds log/debug.log open for appending until the
// process ends. A log folder that cannot be created (an empty data folder included) ends the
// process with exit code 50.
class DebugLogFile {
 public:
  explicit DebugLogFile(const std::string& dataFolder);
  DebugLogFile(const DebugLogFile&) = delete;
  DebugLogFile& operator=(const DebugLogFile&) = delete;

  // Null when debug.log could not be opened.
  FILE* handle() const { return file_; }

 private:
  FILE* file_ = nullptr;  // never closed: the holder lives until the process ends
};

}  // namespace vorel
