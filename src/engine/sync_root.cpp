/*
 * Looks at the disk first and queries the database only when the folder exists but its marker
 * cannot be found.
 */
#include "engine/sync_root.h"

#include <string>

#include "util/paths.h"

namespace vorel {

const char* syncRootProblem(FolderDB& db, int32_t syncId, const std::string& localPath,
                            const std::string& markerName) {
  PathStat st;
  if (statPath(localPath, &st) != 0 || !(st.mode & kModeFolder)) return "is missing";
  PathStat marker;
  if (statPath(joinPath(localPath, markerName), &marker) == 0) return nullptr;
  // Stored paths below the sync folder have a "/" after the one of "./<root>".
  int32_t below = 0;
  // Position 3 skips the "./": "./root/a" leaves "root/a", slash at 5, so it counts; "./root"
  // leaves "root", giving 0.
  const std::string sql =
      "select exists(select 1 from vorel_files where syncId=" + std::to_string(syncId) +
      " and instr(substr(path, 3), '/') > 0)";
  // A failed query blocks the scan, since below would still read 0, as if nothing were known.
  if (db.queryValue(sql, &below) != SQLITE_OK) return "cannot be checked against its database";
  return below != 0 ? "has no marker file" : nullptr;
}

}  // namespace vorel
