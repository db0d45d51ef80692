// The reader of one page of "zodOzuzu.fileHandler.getAllTouchedItemsByFolder" as the remote
// application uses it. Server answers are outside input: every
// field is checked, an unusable item is logged and left out, and a page that cannot be used
// as a whole is refused, so that nothing is written for it.
// Free functions without shared state: any thread.
#pragma once

#include <jansson.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "db/file_record.h"

namespace vorel {

// The server pages its answers by at most this many items; a page of exactly this many asks
// for the next one, and a longer one is refused.
inline constexpr size_t kPageItems = 1000;
// The largest poll interval a server may ask for, in seconds; larger values are ignored.
inline constexpr int32_t kMaxServerInterval = 86400;

struct TouchedItemsPage {
  int32_t resultCode = -1;
  std::optional<int64_t> sequence;  // absent, or not a decimal id: not known
  int32_t rootActions = -1;         // -1: not given
  std::optional<int32_t> interval;  // only 1 to kMaxServerInterval seconds
  bool hasItems = false;            // "fileArr" was an array of at most kPageItems
  size_t itemCount = 0;             // elements of "fileArr", the skipped ones included
  // The usable items in page order; their path holds the server path (own id first).
  std::vector<FileRecord> items;
  // The raw "path" of the last element, sent back for the next page; empty when it has none.
  std::string lastPath;
  size_t skipped = 0;
};

// Reads one page. False when the answer is not an object or has no integer "resultCode";
// otherwise true, with hasItems false when "fileArr" is missing, not an array or too long.
// Items are checked one by one (readRemoteItem) and as a page: items whose parents form a
// cycle are left out. An item of excludeIds, or below one, is left out.
bool readTouchedItems(const json_t* answer, int64_t rootId, const std::vector<int64_t>& excludeIds,
                      TouchedItemsPage* out);

// One element of "fileArr" as a remote record (the server form of a file record, with its
// permission check). False, with the reason in why, when the element is unusable: not an
// object; "fileId", "fileName", "path", "type", "currentVersion" or "actions" missing (the
// last two would read as a new version or as every right lost); a key of another JSON type;
// ids that are not decimal or negative (a server id below 1); a type other than file or
// folder; a status other than 0 to 2; negative versions, sizes or creation time; a path that
// does not begin with the item's id, does not reach rootId, names an id twice before rootId,
// or whose second id is not "parentId"; a parent that is the item itself.
bool readRemoteItem(const json_t* element, int64_t rootId, FileRecord* out, std::string* why);

// The ids of a server path up to and including rootId, the item's own first; empty when the
// path is malformed or does not reach rootId.
std::vector<int64_t> serverPathIds(const std::string& serverPath, int64_t rootId);

// A decimal id as the server sends it: an optional "-" and 1 to 19 digits within 64 bits.
std::optional<int64_t> parseDecimalId(const std::string& text);

}  // namespace vorel
