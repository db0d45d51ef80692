/*
 * Converts between JSON and the program's records and folder markers. Server objects are read
 * through the table kServerKeys, marker files through readJsonFile and markerFromJson. Unusable
 * input is tolerated: reading stops and the remaining fields keep their earlier values. Writing is
 * strict: recordToStoredJson and markerJson both end in dump, which exits the process when no text
 * can be produced.
 */
#include "db/json_forms.h"

#include <cstdlib>
#include <cstring>

#include "util/app_config.h"
#include "util/exit.h"
#include "util/file_handles.h"
#include "util/log.h"
#include "util/paths.h"

namespace vorel {

namespace {

enum class Kind { kString, kInteger };

// One key of the server form and where its value goes.
struct ServerKey {
  const char* name;
  Kind kind;
  // Called only once the value's JSON type has matched kind; the helpers below do not check it
  // themselves.
  void (*store)(FileRecord*, const json_t*);
};

// Ids travel as decimal strings. Text without leading digits gives 0, "12x" gives 12, and values
// beyond 64 bits stop at the nearest limit.
int64_t decimal64(const json_t* v) { return std::strtoll(json_string_value(v), nullptr, 10); }
int32_t int32Of(const json_t* v) { return static_cast<int32_t>(json_integer_value(v)); }
std::string textOf(const json_t* v) {
  return std::string(json_string_value(v), json_string_length(v));
}

// In reading order: the first key present with another type ends the reading.
const ServerKey kServerKeys[] = {
    {"fileId", Kind::kString, [](FileRecord* r, const json_t* v) { r->fileId = decimal64(v); }},
    {"ownerId", Kind::kString, [](FileRecord* r, const json_t* v) { r->ownerId = decimal64(v); }},
    {"creatorId", Kind::kString,
     [](FileRecord* r, const json_t* v) { r->creatorId = decimal64(v); }},
    {"fileName", Kind::kString, [](FileRecord* r, const json_t* v) { r->fileName = textOf(v); }},
    {"parentId", Kind::kString, [](FileRecord* r, const json_t* v) { r->parentId = decimal64(v); }},
    {"path", Kind::kString, [](FileRecord* r, const json_t* v) { r->path = textOf(v); }},
    {"type", Kind::kInteger, [](FileRecord* r, const json_t* v) { r->type = int32Of(v); }},
    {"currentVersion", Kind::kInteger,
     [](FileRecord* r, const json_t* v) { r->currentVersion = int32Of(v); }},
    {"latestVer", Kind::kInteger,
     [](FileRecord* r, const json_t* v) { r->latestVersion = int32Of(v); }},
    {"status", Kind::kInteger, [](FileRecord* r, const json_t* v) { r->r_status = int32Of(v); }},
    {"actions", Kind::kInteger, [](FileRecord* r, const json_t* v) { r->actions = int32Of(v); }},
    {"fileSize", Kind::kInteger,
     [](FileRecord* r, const json_t* v) { r->fileSize = json_integer_value(v); }},
    {"currentVersionSize", Kind::kInteger,
     [](FileRecord* r, const json_t* v) { r->currentVersionSize = json_integer_value(v); }},
    {"ctime", Kind::kInteger,
     // Unsigned arithmetic: a huge value from outside wraps instead of overflowing.
     [](FileRecord* r, const json_t* v) {
       // Turns seconds into the milliseconds the field holds: 1700000000 becomes 1700000000000.
       r->ctime = static_cast<int64_t>(static_cast<uint64_t>(json_integer_value(v)) * 1000u);
     }},
    {"lockedByUser", Kind::kString,
     [](FileRecord* r, const json_t* v) { r->lockUser = decimal64(v); }},
    {"lockedByUserName", Kind::kString,
     [](FileRecord* r, const json_t* v) { r->lockUserName = textOf(v); }},
};

// Takes ownership of the object. Null arrives here when json_pack failed, for instance on a name
// that is not valid UTF-8, and is handled like a failed dump.
std::string dump(JsonPtr object) {
  if (object != nullptr) {
    const JsonText raw = jsonDump(object.get(), 0);  // one line, ", " and ": " separators
    if (raw) return raw.get();
  }
  logPrint("recordToStoredJson: serializing failed\n");
  exitProcess(6);
}

}  // namespace

JsonPtr parseJsonAny(const char* text) {
  if (text == nullptr) return nullptr;
  json_error_t error;
  // JSON_DECODE_ANY also accepts a bare string or number at the top level, so a non-null result
  // need not be an object.
  return JsonPtr(json_loads(text, JSON_DECODE_ANY, &error));
}

FileRecord recordFromServerJson(const json_t* value) {
  FileRecord rec;
  // Null or a non-object gives a default record, which stays NOT_DOWNLOADED because the permission
  // check below is skipped.
  if (!json_is_object(value)) return rec;
  for (const ServerKey& key : kServerKeys) {
    const json_t* v = json_object_get(value, key.name);
    // An absent key keeps its default and reading goes on; a key holding JSON null counts as
    // present and fails the type check.
    if (v == nullptr) continue;
    const bool typed = key.kind == Kind::kString ? json_is_string(v) : json_is_integer(v);
    // Fields stored so far are kept. If "type" comes as the string "1", fileId to path are filled,
    // while type and actions stay 0 and the record ends up NO_ACCESS.
    if (!typed) break;
    key.store(&rec, v);
  }
  logPrint("fileSize:%llu, actions:%d, cTime:%lld\n", static_cast<unsigned long long>(rec.fileSize),
           rec.actions, static_cast<long long>(rec.ctime));
  // Any type other than ITEM_FILE, including an unset 0, is judged as a folder. Actions 0x20
  // therefore let a file through, but a folder with the same bits becomes NO_ACCESS because it
  // needs 0x1.
  if (rec.type == ITEM_FILE) {
    if ((rec.actions & ACT_DOWNLOAD) == 0) {
      logPrint("not allowed to download this file\n");
      rec.l_status = NO_ACCESS;
    }
  } else if ((rec.actions & ACT_VIEW) == 0) {
    logPrint("not allowed to see this folder\n");
    rec.l_status = NO_ACCESS;
  }
  return rec;
}

// Uses the key names of the server form and adds fileType. Ids are written as strings and sizes as
// 64-bit integers; l_status, ctime and the lock fields are left out.
std::string recordToStoredJson(const FileRecord& rec) {
  const std::string fileId = std::to_string(rec.fileId);
  const std::string ownerId = std::to_string(rec.ownerId);
  const std::string creatorId = std::to_string(rec.creatorId);
  const std::string parentId = std::to_string(rec.parentId);
  JsonPtr object(json_pack(
      "{s:s, s:s, s:s, s:s%, s:s, s:s%, s:i, s:i, s:i, s:i, s:i, s:i, s:I, s:I}",  //
      "fileId", fileId.c_str(), "ownerId", ownerId.c_str(), "creatorId", creatorId.c_str(),
      "fileName", rec.fileName.data(), rec.fileName.size(), "parentId", parentId.c_str(), "path",
      rec.path.data(), rec.path.size(), "type", rec.type, "fileType", rec.fileType,
      "currentVersion", rec.currentVersion, "latestVer", rec.latestVersion, "status", rec.r_status,
      "actions", rec.actions, "fileSize", static_cast<json_int_t>(rec.fileSize),
      "currentVersionSize", static_cast<json_int_t>(rec.currentVersionSize)));
  return dump(std::move(object));
}

// The id written is the local row id, not the server's fileId. Both numbers are strings, as
// markerFromJson expects.
std::string markerJson(const FileRecord& rec, int64_t rootId, const std::string& uniqueId) {
  const std::string id = std::to_string(rec.id);
  const std::string root = std::to_string(rootId);
  JsonPtr object(json_pack("{s:s, s:s, s:s%}", "id", id.c_str(), "root", root.c_str(), "uSyncId",
                           uniqueId.data(), uniqueId.size()));
  return dump(std::move(object));
}

JsonPtr readJsonFile(const std::string& path) {
  // A regular file only: a FIFO in the marker's place must not hold up the engine.
  FilePtr file(openRegularFileUtf8(path));
  if (file == nullptr) return nullptr;
  // Zero-filled and read one byte short, so the text is always terminated. At most 1023 bytes are
  // used, and an empty file parses to null.
  char buffer[1024] = {};
  (void)std::fread(buffer, 1, sizeof buffer - 1, file.get());
  return parseJsonAny(buffer);
}

// Reads in a fixed order and stops at the first key that is missing or not a string. {"id":"7"}
// sets id to 7 and leaves root and uSyncId as the caller had them; a non-object changes nothing.
void markerFromJson(const json_t* value, HiddenMarker* marker) {
  const json_t* id = json_object_get(value, "id");
  if (!json_is_string(id)) return;
  marker->id = decimal64(id);
  const json_t* root = json_object_get(value, "root");
  if (!json_is_string(root)) return;
  marker->root = decimal64(root);
  const json_t* unique = json_object_get(value, "uSyncId");
  if (!json_is_string(unique)) return;
  marker->uSyncId = textOf(unique);
}

// True means that the file held parseable JSON, not that every field was found, so callers should
// initialise the marker and check its fields.
bool readHiddenMarker(const std::string& folderPath, HiddenMarker* marker) {
  JsonPtr value = readJsonFile(joinPath(folderPath, appConfig().markerFileName));
  if (!value) return false;
  markerFromJson(value.get(), marker);
  return true;
}

}  // namespace vorel
