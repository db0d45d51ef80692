/*
 * Builds the JSON bodies of the file requests and reads the answers back into plain structs. Ids
 * are written and read as decimal text, not as JSON numbers. A reader given null returns a struct
 * of defaults, and a member that is missing or has the wrong type leaves its field at the default,
 * so callers need no JSON checks of their own.
 */
#include "session/file_requests.h"

#include <charconv>

#include "db/json_forms.h"
#include "util/log.h"

namespace vorel {
namespace {

// A decimal 64-bit id in text; -1 when the text is not exactly one.
int64_t idFromText(const char* text) {
  // Also covers a member that is missing or not a string, for which json_string_value returns
  // null.
  if (!text || !*text) return -1;
  const char* end = text + std::char_traits<char>::length(text);
  int64_t value = -1;
  auto [at, ec] = std::from_chars(text, end, value);
  // from_chars stops at the first character that does not fit, so "12a" parses as 12 but ends
  // before the text does and gives -1. A number too large for 64 bits sets ec and gives -1 as
  // well.
  return ec == std::errc() && at == end ? value : -1;
}

// The "i" format accepts only a JSON integer, so the text "0" counts as unreadable and does not
// pass for success. Other members of the object are ignored.
int32_t resultCodeOf(const json_t* answer) {
  int resultCode = kNoResultCode;
  if (!answer ||
      json_unpack(const_cast<json_t*>(answer), "{s:i}", "resultCode", &resultCode) != 0) {
    return kNoResultCode;
  }
  return resultCode;
}

std::string stringMember(const json_t* answer, const char* key) {
  const char* text = json_string_value(json_object_get(answer, key));
  return text ? text : "";
}

// With skipZero, {5, 0, 9} becomes ["5","9"]; without it every id is kept. Appending hands each
// new string over to the array.
JsonPtr idArray(const int64_t* ids, size_t count, bool skipZero) {
  JsonPtr array(json_array());
  for (size_t i = 0; i < count; ++i) {
    if (skipZero && ids[i] == 0) continue;
    json_array_append_new(array.get(), json_string(idText(ids[i]).c_str()));
  }
  return array;
}

}  // namespace

std::string idText(int64_t id) { return std::to_string(static_cast<long long>(id)); }

namespace request_body {

JsonPtr createDir(const FileRecord& rec) {
  const std::string parent = idText(rec.parentId);
  // "s%" takes an explicit length as size_t, so the name is not cut at an embedded zero byte by a
  // length scan.
  return JsonPtr(json_pack("{s:s%,s:s,s:b}", "dirName", rec.fileName.data(), rec.fileName.size(),
                           "destDir", parent.c_str(), "dontNotify", 1));
}

JsonPtr deleteById(int64_t fileId) {
  const std::string id = idText(fileId);
  return JsonPtr(json_pack("{s:[s]}", "fidArr", id.c_str()));
}

JsonPtr rename(const FileRecord& rec) {
  const std::string id = idText(rec.fileId);
  return JsonPtr(json_pack("{s:s,s:s%}", "fid", id.c_str(), "newName", rec.fileName.data(),
                           rec.fileName.size()));
}

JsonPtr move(const FileRecord& rec) {
  const std::string id = idText(rec.fileId);
  const std::string parent = idText(rec.parentId);
  return JsonPtr(json_pack("{s:s,s:s}", "fid", id.c_str(), "destDirId", parent.c_str()));
}

JsonPtr lock(int64_t fileId) {
  const std::string id = idText(fileId);
  return JsonPtr(json_pack("{s:s}", "fileId", id.c_str()));
}

JsonPtr modifyTime(int64_t rootId) {
  const std::string id = idText(rootId);
  return JsonPtr(json_pack("{s:[s]}", "fileIds", id.c_str()));
}

JsonPtr touchedItems(const std::string& sequence, int64_t folderId,
                     const std::vector<int64_t>& excludeIds, const std::string& lastPath) {
  const std::string folder = idText(folderId);
  // "o" takes over the array's reference, also when packing fails.
  JsonPtr ex = idArray(excludeIds.data(), excludeIds.size(), false);
  return JsonPtr(json_pack("{s:s%,s:s,s:o,s:s%}", "sequence", sequence.data(), sequence.size(),
                           "folderId", folder.c_str(), "exIds", ex.release(), "lastPath",
                           lastPath.data(), lastPath.size()));
}

JsonPtr uploadsCompleted(const int64_t* fileIds, size_t count) {
  JsonPtr ids = idArray(fileIds, count, true);
  JsonPtr body(json_pack("{s:o}", "fileIds", ids.release()));
  if (!body) logPrint("json_pack didn't return the right value\n");
  return body;
}

}  // namespace request_body

namespace read_answer {

ResultAnswer result(const json_t* answer) {
  ResultAnswer out;
  out.answered = answer != nullptr;
  out.resultCode = resultCodeOf(answer);
  return out;
}

CreateDir createDir(const json_t* answer) {
  CreateDir out;
  if (!answer) return out;
  out.resultCode = resultCodeOf(answer);
  // The folder description is read whatever the code says, while the id is taken only on success:
  // code 7 with "did":"12345" leaves dirId at -1.
  out.info = recordFromServerJson(json_object_get(answer, "fileInfo"));
  if (out.resultCode == 0)
    out.dirId = idFromText(json_string_value(json_object_get(answer, "did")));
  return out;
}

ModifyTimeAnswer modifyTime(const json_t* answer) {
  ModifyTimeAnswer out;
  if (!answer) return out;
  out.answered = true;
  out.resultCode = resultCodeOf(answer);
  out.sequence = stringMember(answer, "sequence");
  const json_t* mtimes = json_object_get(answer, "mtimes");
  if (json_is_array(mtimes)) {
    out.hasMTimes = true;
    out.mTimeCount = json_array_size(mtimes);
    // An empty array needs no check of its own: json_array_get returns null past the end, and
    // json_string_value passes null on.
    const char* first = json_string_value(json_array_get(mtimes, 0));
    if (first) out.firstMTime = first;
  }
  return out;
}

TouchedItemsAnswer touchedItems(const json_t* answer) {
  TouchedItemsAnswer out;
  if (!answer) return out;
  out.answered = true;
  // Takes a reference, so the struct stays valid after the caller releases the answer. The cast is
  // needed because counting references modifies the value.
  out.answer = jsonRef(const_cast<json_t*>(answer));
  out.resultCode = resultCodeOf(answer);
  out.sequence = stringMember(answer, "sequence");
  const json_t* actions = json_object_get(answer, "rootActions");
  if (json_is_integer(actions)) out.rootActions = static_cast<int32_t>(json_integer_value(actions));
  const json_t* interval = json_object_get(answer, "interval");
  if (json_is_integer(interval)) out.interval = static_cast<int32_t>(json_integer_value(interval));
  json_t* items = json_object_get(answer, "fileArr");
  if (json_is_array(items)) out.items = jsonRef(items);
  return out;
}

}  // namespace read_answer
}  // namespace vorel
