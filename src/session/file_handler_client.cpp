#include "session/file_handler_client.h"

#include <charconv>
#include <string>

#include "db/json_forms.h"
#include "util/log.h"

namespace vorel {

namespace {

// "resultCode" of an answer, or kNoResultCode when there is none or it cannot be read.
int32_t resultCodeOf(json_t* answer) {
  int resultCode = FileHandlerClient::kNoResultCode;
  if (!answer || json_unpack(answer, "{s:i}", "resultCode", &resultCode) != 0) {
    return FileHandlerClient::kNoResultCode;
  }
  return resultCode;
}

// A decimal 64-bit id in text; -1 when the text is not exactly one.
int64_t idFromText(const char* text) {
  if (!text || !*text) return -1;
  const char* end = text + std::char_traits<char>::length(text);
  int64_t value = -1;
  auto [at, ec] = std::from_chars(text, end, value);
  return ec == std::errc() && at == end ? value : -1;
}

}  // namespace

std::string idText(int64_t id) { return std::to_string(static_cast<long long>(id)); }

void FileHandlerClient::request(const char* route, json_t* body, RequestCompletion completion) {
  if (!session_) {
    json_decref(body);
    if (completion) completion(nullptr);
    return;
  }
  session_->request(route, body, std::move(completion));
}

void FileHandlerClient::request(const char* route, json_t* body, std::chrono::milliseconds timeout,
                                RequestCompletion completion) {
  if (!session_) {
    json_decref(body);
    if (completion) completion(nullptr);
    return;
  }
  session_->request(route, body, timeout, std::move(completion));
}

// With no answer these report kNoResultCode rather than staying silent, so that every
// caller's completion runs exactly once.
void FileHandlerClient::deleteById(int64_t fileId, ResultCompletion completion) {
  const std::string id = idText(fileId);
  request(kDeleteRoute, json_pack("{s:[s]}", "fidArr", id.c_str()),
          [completion = std::move(completion)](json_t* answer) {
            const int32_t resultCode = resultCodeOf(answer);
            if (resultCode == 0) logPrint("remove, resultCode:%d...\n", resultCode);
            if (completion) completion(resultCode);
          });
}

void FileHandlerClient::rename(const FileRecord& rec, ResultCompletion completion) {
  const std::string id = idText(rec.fileId);
  request(kRenameRoute,
          json_pack("{s:s,s:s%}", "fid", id.c_str(), "newName", rec.fileName.data(),
                    rec.fileName.size()),
          [completion = std::move(completion)](json_t* answer) {
            const int32_t resultCode = resultCodeOf(answer);
            if (resultCode == 0) logPrint("the item has been renamed on the server...\n");
            if (completion) completion(resultCode);
          });
}

void FileHandlerClient::move(const FileRecord& rec, ResultCompletion completion) {
  const std::string id = idText(rec.fileId);
  const std::string parent = idText(rec.parentId);
  request(kMoveRoute, json_pack("{s:s,s:s}", "fid", id.c_str(), "destDirId", parent.c_str()),
          [completion = std::move(completion)](json_t* answer) {
            const int32_t resultCode = resultCodeOf(answer);
            if (resultCode == 0) logPrint("the path has been moved on the server...\n");
            if (completion) completion(resultCode);
          });
}

void FileHandlerClient::createDir(const FileRecord& rec, CreateDirCompletion completion) {
  const std::string parent = idText(rec.parentId);
  request(kCreateDirRoute,
          json_pack("{s:s%,s:s,s:b}", "dirName", rec.fileName.data(), rec.fileName.size(),
                    "destDir", parent.c_str(), "dontNotify", 1),
          [completion = std::move(completion)](json_t* answer) {
            if (!answer) {
              if (completion) completion(kNoResultCode, -1, FileRecord{});
              return;
            }
            const int32_t resultCode = resultCodeOf(answer);
            const char* did = json_string_value(json_object_get(answer, "did"));
            const FileRecord info = recordFromServerJson(json_object_get(answer, "fileInfo"));
            int64_t dirId = -1;
            if (resultCode == 0) {
              logPrint("the new folder has been synchronized to the server...\n");
              dirId = idFromText(did);
            }
            if (completion) completion(resultCode, dirId, info);
          });
}

void FileHandlerClient::sendUploadsCompletedMessage(const int64_t* fileIds, size_t count) {
  json_t* ids = json_array();
  for (size_t i = 0; i < count; ++i) {
    if (fileIds[i] != 0) json_array_append_new(ids, json_string(idText(fileIds[i]).c_str()));
  }
  json_t* body = json_pack("{s:o}", "fileIds", ids);  // "o" takes over `ids`, also on failure
  if (!body) logPrint("json_pack didn't return the right value\n");
  request(kUploadsCompletedRoute, body, [](json_t*) {});
}

}  // namespace vorel
