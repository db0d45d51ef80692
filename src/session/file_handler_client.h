// The file-handler requests on the process's server session: FileRequests (folder creation,
// deletion, rename, move, locks, the remote-change queries, the report of finished uploads)
// plus the plain request helper they all use. A thin handle: it holds only the session
// pointer.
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
#include "session/file_requests.h"
#include "session/server_session.h"

namespace vorel {

class FileHandlerClient : public FileRequests {
 public:
  static constexpr const char* kCreateDirRoute = file_routes::kCreateDir;
  static constexpr const char* kDeleteRoute = file_routes::kDelete;
  static constexpr const char* kRenameRoute = file_routes::kRename;
  static constexpr const char* kMoveRoute = file_routes::kMove;
  static constexpr const char* kUploadsCompletedRoute = file_routes::kUploadsCompleted;
  static constexpr int32_t kNoResultCode = vorel::kNoResultCode;

  // REQUIRES: session outlives every request made through this handle (null: every request
  // completes at once with no answer).
  explicit FileHandlerClient(ServerSession* session) : session_(session) {}

  // The session's request helper.
  void request(const char* route, JsonPtr body, RequestCompletion completion);
  void request(const char* route, JsonPtr body, std::chrono::milliseconds timeout,
               RequestCompletion completion);

  // ---- FileRequests ------------------------------------------------------------------------
  bool sessionOnline() override;
  void createDir(const FileRecord& rec, CreateDirCompletion completion) override;
  void deleteById(int64_t fileId, ResultCompletion completion) override;
  void rename(const FileRecord& rec, ResultCompletion completion) override;
  void move(const FileRecord& rec, ResultCompletion completion) override;
  void lockFile(int64_t fileId, AnswerCompletion completion) override;
  void unLockFile(int64_t fileId, AnswerCompletion completion) override;
  void getRedisFileModifyTime(int64_t rootId, ModifyTimeCompletion completion) override;
  void getAllTouchedItemsByFolder(const std::string& sequence, int64_t folderId,
                                  const std::vector<int64_t>& excludeIds,
                                  const std::string& lastPath,
                                  TouchedItemsCompletion completion) override;
  void sendUploadsCompletedMessage(const int64_t* fileIds, size_t count) override;

  ServerSession* session() const { return session_; }

 private:
  ServerSession* session_;
};

}  // namespace vorel
