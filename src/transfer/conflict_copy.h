// The rule that keeps a local edit when a download is about to replace the local file: a
// file whose content differs from what the database last recorded for it is moved aside as
// "<name> (conflict copy <YYYY-MM-DD HHMMSS>)<extension>" in its folder before the server's
// version takes its place. Stateless; any thread.
#pragma once

#include <ctime>
#include <functional>
#include <string>

#include "db/file_record.h"

namespace vorel {

// "<stem> (conflict copy <YYYY-MM-DD HHMMSS>)<extension>" with the local time of when; the
// extension is the part from the last "." on, unless that "." begins the name. A number n > 1
// is added inside the brackets (" 2", " 3", ...) for a second copy made in the same second.
std::string conflictCopyName(const std::string& name, std::time_t when, int n = 1);

// Whether candidate is a conflict-copy name of name (any time, any number).
bool isConflictCopyName(const std::string& candidate, const std::string& name);

// Whether the local file at path holds an edit that replacing it would lose. row is the item's
// database row (its last synchronised digest); newDigest the digest of the content that
// replaces it. A missing file holds none; a file in LOCAL_MODIFIED, or one whose content is
// neither the row's digest nor newDigest, does. The content decides: the row keeps its time in
// whole seconds, and a save within the recorded second leaves that time as it was.
bool holdsLocalEdit(const FileRecord& row, const std::string& path, const char* newDigest);

// Moves the file at path aside under the conflict-copy name of namedAfter (path itself when
// empty), in namedAfter's folder, never over an existing item; the new path, or empty when it
// could not be moved (logged).
std::string moveAsideAsConflictCopy(const std::string& path, const std::string& namedAfter = {});

// The target whose old content a swap left at path: "<target>.replaced.voreltemp" or
// "<target>.replaced N.voreltemp" (N from 2 on) give <target>; any other name gives empty.
std::string replacedTargetOf(const std::string& path);

// Settles the old content at aside (a name replacedTargetOf knows) that a download's swap put
// there, when the host ended before examining it: nothing else reads such a file, and the
// scan and the events pass over it. A local edit (the target's row and its present content
// as holdsLocalEdit judges them; row is a default record when the target has none) is moved
// aside as the target's conflict copy, whose path is returned; anything else is removed, and
// an empty path returned. A file that cannot be read stays where it is.
std::string settleLeftAside(const std::string& aside, const FileRecord& row);

// What a file looked like when it was examined: enough to tell that it was written since.
struct FileStamp {
  bool valid = false;
  uint64_t size = 0;
  int64_t mtime = 0;
  int32_t mtimeNs = 0;
  bool operator==(const FileStamp& o) const {
    return valid == o.valid && size == o.size && mtime == o.mtime && mtimeNs == o.mtimeNs;
  }
};
FileStamp stampOf(const std::string& path);

enum class Placement {
  kPlaced,         // the content is at the target (a local edit kept as its conflict copy)
  kWaiting,        // the target as it was: a local edit could not be moved aside (the temp
                   // waits), or the content could not be put back under the temp's name
  kTargetBlocked,  // the old target cannot be replaced (open or read-only elsewhere)
  kRenameFailed,   // the temporary file cannot take the target's name
};
struct PlaceResult {
  Placement placement = Placement::kRenameFailed;
  FileStamp placed;          // the content as it was put in place
  std::string conflictCopy;  // the local edit moved aside, when there was one
};

// Puts the downloaded content at temp in place of target with one rename, so that the target
// is never missing (a program saving it at that moment would create a file of its own, which
// the rename then destroyed). Where the file system swaps names, the old content is examined
// after the swap, under the temporary name, where no save by the target's name reaches it any
// more; elsewhere it is examined right before the replacing rename. currentRow reads the row
// then (its state and digest decide what an edit is); newDigest is the content's digest.
PlaceResult placeDownloadedFile(const std::string& temp, const std::string& target,
                                const std::function<FileRecord()>& currentRow,
                                const char* newDigest);

}  // namespace vorel
