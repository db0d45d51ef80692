// Diagnostic lines on standard output, and the process-wide holder of log/debug.log.
// logPrint may be called from any thread at any time, also before initialize.
#pragma once

#include <cstdio>
#include <string>

namespace vorel {

// printf-style; the caller writes the line end. One formatted write per call, so the C
// library's stream lock keeps a call's text together. Never flushes explicitly.
void logPrint(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Makes standard output fully buffered and starts the thread that writes it out: at most
// kLogFlushDelay after a line, whatever the stream's buffer holds goes out in one write. A
// transfer logs some twenty lines, and a write per line was a fifth of the task thread's work
// on small files. Lines stay whole and in order (one stream, one lock); exitProcess and a normal
// exit write out what is held, a kill loses at most the last kLogFlushDelay of lines. Once per
// process, before standard output's first use; the thread lives until the process ends.
constexpr int kLogFlushDelayMs = 10;
void bufferLogOutput();

// Writes out at once what standard output holds: before the engine tells anyone something
// (a call from the script side returning, a notification going out), the lines logged
// before it are out, in order with what the listener writes itself.
void flushLog();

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
