// The file-handler requests on the process's server session: folder creation, deletion,
// rename, move and the report of finished uploads, plus the plain request helper that the
// engine's lock and polling requests use. A thin handle: it holds only the session pointer.
//
// Thread contract: every member may be called from any thread and returns at once. Each
// completion is called exactly once, on the session's network thread, or at once on the
// caller's thread when the request cannot be sent; it must be short and must not wait for
// another answer of this session.
#pragma once

#include <jansson.h>

#include <chrono>
#include <cstdint>
#include <functional>

#include "db/file_record.h"
#include "session/server_session.h"

namespace vorel {

class FileHandlerClient {
 public:
  static constexpr const char* kCreateDirRoute = "zodOzuzu.fileHandler.createDir";
  static constexpr const char* kDeleteRoute = "zodOzuzu.fileHandler.deleteByIds";
  static constexpr const char* kRenameRoute = "zodOzuzu.fileHandler.rename";
  static constexpr const char* kMoveRoute = "zodOzuzu.fileHandler.move";
  static constexpr const char* kUploadsCompletedRoute =
      "zodOzuzu.fileHandler.sendUploadsCompletedMessage";

  // The result code given when there is no answer to read (no session, a refused
  // request, an answer that is not JSON) and when "resultCode" cannot be read.
  static constexpr int32_t kNoResultCode = -1;

  using ResultCompletion = std::function<void(int32_t resultCode)>;
  // dirId: the new folder's server id, -1 unless resultCode is 0; info: the new folder as
  // the server describes it (a default record when the answer has none).
  using CreateDirCompletion =
      std::function<void(int32_t resultCode, int64_t dirId, const FileRecord& info)>;

  // REQUIRES: session outlives every request made through this handle (null: every request
  // completes at once with no answer).
  explicit FileHandlerClient(ServerSession* session) : session_(session) {}

  // The session's request helper; takes over the reference to `body`.
  void request(const char* route, json_t* body, RequestCompletion completion);
  void request(const char* route, json_t* body, std::chrono::milliseconds timeout,
               RequestCompletion completion);

  // Creates the folder rec.fileName inside the server folder rec.parentId. With no answer:
  // completion(-1, -1, a default record).
  void createDir(const FileRecord& rec, CreateDirCompletion completion);
  // Deletes the server item `fileId`; completion(resultCode).
  void deleteById(int64_t fileId, ResultCompletion completion);
  // Renames the server item rec.fileId to rec.fileName; completion(resultCode).
  void rename(const FileRecord& rec, ResultCompletion completion);
  // Moves the server item rec.fileId into the server folder rec.parentId; completion(resultCode).
  void move(const FileRecord& rec, ResultCompletion completion);
  // Tells the server which uploads finished; ids that are 0 are left out; no answer is read.
  void sendUploadsCompletedMessage(const int64_t* fileIds, size_t count);

  ServerSession* session() const { return session_; }

 private:
  ServerSession* session_;
};

// Decimal text of a 64-bit id ("-1" for none).
std::string idText(int64_t id);

}  // namespace vorel
