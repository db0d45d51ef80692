// The JSON forms of a FileRecord: the server form (read only), the stored form written into
// syncFolders.fileInfo, and the hidden marker file of every synchronised local folder.
// All functions are free of shared state and may be called from any thread.
#pragma once

#include <jansson.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "db/file_record.h"
#include "util/json_ptr.h"

namespace vorel {

// Parses text as JSON, any value at the top level accepted; null when it is not JSON.
JsonPtr parseJsonAny(const char* text);

// A record from a server object. Keys are read in a fixed order; a missing key keeps its
// default, the first key with another JSON type ends the reading (it and every later key
// keep their defaults). Not an object, or null: a default record. Otherwise the permission
// check: a file without ACT_DOWNLOAD, or anything else without ACT_VIEW, gets NO_ACCESS.
FileRecord recordFromServerJson(const json_t* value);

// The stored form of rec: one line, ", " and ": " separators. A failed serialization ends
// the process with exit code 6.
std::string recordToStoredJson(const FileRecord& rec);

// The marker form: {"id": "<rec.id>", "root": "<rootId>", "uSyncId": "<uniqueId>"}.
std::string markerJson(const FileRecord& rec, int64_t rootId, const std::string& uniqueId);

// The JSON value in the first 1023 bytes of the file at path; null when the file cannot be
// opened or its text is not JSON.
JsonPtr readJsonFile(const std::string& path);

// The marker file's content as read back.
struct HiddenMarker {
  int64_t id = kNoId;
  int64_t root = kNoId;
  std::optional<std::string> uSyncId;
};

// Fills marker from a parsed marker value: "id", "root", "uSyncId" as strings in this order,
// stopping at the first one that is missing or not a string.
void markerFromJson(const json_t* value, HiddenMarker* marker);

// Reads the marker file (appConfig().markerFileName) of the local folder folderPath.
// False when the file is missing or holds no JSON; the marker then keeps its defaults.
bool readHiddenMarker(const std::string& folderPath, HiddenMarker* marker);

}  // namespace vorel
