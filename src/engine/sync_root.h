// Whether a sync folder on disk is still the folder that was synchronised. A drive that is
// unplugged or unmounted leaves the sync folder missing, or a bare mount point that may even
// receive new files; scanning either would take every known item for a local deletion. The
// marker file that the first scan writes into the sync folder itself tells the folder apart
// from such a stand-in.
#pragma once

#include <cstdint>
#include <string>

#include "db/local_db.h"

namespace vorel {

// Null when the sync folder localPath may be scanned and its removals acted on; otherwise why
// not ("is missing", "has no marker file"). A folder without its marker counts as a stand-in
// only while the database of syncId knows items below it: a folder never synchronised has
// nothing to lose. Runs on the thread that owns db.
const char* syncRootProblem(FolderDB& db, int32_t syncId, const std::string& localPath,
                            const std::string& markerName);

}  // namespace vorel
