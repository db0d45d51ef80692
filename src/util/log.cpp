#include "util/log.h"

#include <atomic>
#include <chrono>
#include <cstdarg>
#include <thread>

#include "util/exit.h"
#include "util/paths.h"
#include "util/system.h"

namespace vorel {
namespace {

// Set once by bufferLogOutput, never reset.
std::atomic<bool> outputBuffered{false};
// Something was written since the flusher last wrote the stream out. Atomics only: the
// flusher may still wait on it while the process's static objects are destroyed.
std::atomic<bool> outputPending{false};

void flushLoop() {
  nameThisThread("vorel-log");
  for (;;) {
    outputPending.wait(false);
    // The lines of the next few milliseconds go out in the same write.
    std::this_thread::sleep_for(std::chrono::milliseconds(kLogFlushDelayMs));
    // Cleared before the write: a line that comes during it asks for the next one.
    outputPending.store(false);
    std::fflush(stdout);
  }
}

}  // namespace

void logPrint(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::vfprintf(stdout, format, args);
  va_end(args);
  // Only the first line after a write wakes the flusher.
  if (outputBuffered.load(std::memory_order_relaxed) && !outputPending.exchange(true)) {
    outputPending.notify_one();
  }
}

void flushLog() { std::fflush(stdout); }

void bufferLogOutput() {
  if (outputBuffered.exchange(true)) return;
  // A buffer of its own: Node makes standard output unbuffered at its start, and the C
  // library keeps that one-byte buffer when given none, which writes a line in pieces.
  static char buffer[64 << 10];
  std::setvbuf(stdout, buffer, _IOFBF, sizeof buffer);
  std::thread(flushLoop).detach();
}

DebugLogFile::DebugLogFile(const std::string& dataFolder) {
  const std::string folder = joinPath(dataFolder, "log");
  PathStat st;
  // An empty data folder would make the log folder "/log", at the root of the file system; the
  // long-path form of such a path names no folder on the engine's first platform, where the
  // creation fails, so it fails here as well.
  if (dataFolder.empty() || (statPath(folder, &st) != 0 && makeFolder(folder) != 0)) {
    logPrint("can not create the log path...\n");
    exitProcess(50);
  }
  file_ = openFileUtf8(joinPath(folder, "debug.log"), "a");
}

}  // namespace vorel
