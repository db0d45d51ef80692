// The rule that keeps a local edit when a download is about to replace the local file: a
// file whose content differs from what the database last recorded for it is moved aside as
// "<name> (conflict copy <YYYY-MM-DD HHMMSS>)<extension>" in its folder before the server's
// version takes its place. Stateless; any thread.
#pragma once

#include <ctime>
#include <string>

#include "db/file_record.h"

namespace vorel {

// "<stem> (conflict copy <YYYY-MM-DD HHMMSS>)<extension>" with the local time of when; the
// extension is the part from the last "." on, unless that "." begins the name. A number n > 1
// is added inside the brackets (" 2", " 3", ...) for a second copy made in the same second.
std::string conflictCopyName(const std::string& name, std::time_t when, int n = 1);

// Whether the local file at path holds an edit that replacing it would lose. row is the item's
// database row (its last synchronised time and digest); newDigest the digest of the content
// that replaces it. A missing file holds none; a file in LOCAL_MODIFIED, or one whose time and
// content both differ from the row and whose content is not newDigest, does.
bool holdsLocalEdit(const FileRecord& row, const std::string& path, const char* newDigest);

// Moves the file at path aside under its conflict-copy name in the same folder (never over an
// existing item); the new path, or empty when it could not be moved (logged).
std::string moveAsideAsConflictCopy(const std::string& path);

}  // namespace vorel
