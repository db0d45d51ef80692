#include "transfer/conflict_copy.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "util/log.h"
#include "util/paths.h"
#include "util/system.h"

namespace vorel {

std::string conflictCopyName(const std::string& name, std::time_t when, int n) {
  std::tm local{};
  (void)localTime(when, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H%M%S", &local);
  const size_t dot = name.rfind('.');
  const bool hasExtension = dot != std::string::npos && dot > 0;
  const std::string stem = hasExtension ? name.substr(0, dot) : name;
  const std::string extension = hasExtension ? name.substr(dot) : std::string();
  std::string copy = stem + " (conflict copy " + stamp;
  if (n > 1) copy += " " + std::to_string(n);
  return copy + ")" + extension;
}

bool holdsLocalEdit(const FileRecord& row, const std::string& path, const char* newDigest) {
  PathStat st;
  if (statPath(path, &st) != 0 || (st.mode & kModeFile) == 0) return false;
  const std::string recorded = row.digest;
  const bool pendingEdit = row.editPending();
  // The engine's own rule for an unchanged file: its time is the one recorded.
  if (!pendingEdit && !recorded.empty() && row.mTime == st.mtime) return false;
  const std::string local = fileDigest(path);
  if (local.empty()) return true;  // unreadable: keep it rather than guess
  if (newDigest != nullptr && local == newDigest) return false;
  if (pendingEdit) return true;
  return local != recorded;
}

std::string moveAsideAsConflictCopy(const std::string& path) {
  const std::string folder = parentOf(path);
  const std::string name = path.substr(folder.size() + 1);
  const std::time_t now = std::time(nullptr);
  for (int n = 1; n <= 100; ++n) {
    std::string target = joinPath(folder, conflictCopyName(name, now, n));
    PathStat st;
    if (statPath(target, &st) == 0) continue;
    if (renameFileUtf8(path, target) == 0) {
      logPrint("a local edit was kept as the conflict copy %s\n", target.c_str());
      return target;
    }
    if (errno != EEXIST) break;
  }
  logPrint("the local edit of %s cannot be moved aside: %s\n", path.c_str(), std::strerror(errno));
  return {};
}

}  // namespace vorel
