#include "util/log.h"

#include <cstdarg>

#include "util/exit.h"
#include "util/paths.h"

namespace vorel {

void logPrint(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::vfprintf(stdout, format, args);
  va_end(args);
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
