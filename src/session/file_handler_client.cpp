/*
 * Sends the file requests through the session and turns each JSON answer into typed values for the
 * caller. Each operation builds its body, picks a route and wraps the caller's completion in a
 * lambda, which reads the answer with read_answer and passes the result on. Both request overloads
 * hand this to the session, or answer with null when there is none. The lambdas capture the
 * completion and not the client, so a late answer does not touch this object.
 */
#include "session/file_handler_client.h"

#include <string>

#include "util/log.h"

namespace vorel {

// Without a session the completion runs inside this call, before it returns, so a caller must not
// hold a lock that its completion takes. An empty completion is allowed.
void FileHandlerClient::request(const char* route, JsonPtr body, RequestCompletion completion) {
  if (!session_) {
    if (completion) completion(nullptr);
    return;
  }
  session_->request(route, std::move(body), std::move(completion));
}

// Behaves like the overload above, but gives the session an explicit time limit for this request.
void FileHandlerClient::request(const char* route, JsonPtr body, std::chrono::milliseconds timeout,
                                RequestCompletion completion) {
  if (!session_) {
    if (completion) completion(nullptr);
    return;
  }
  session_->request(route, std::move(body), timeout, std::move(completion));
}

// The qualifier is needed, as the plain name would find this method itself. The flag is separate
// from session_, so true does not prove that this client has a session.
bool FileHandlerClient::sessionOnline() { return vorel::sessionOnline.load(); }

// With no answer these report kNoResultCode rather than staying silent, so that every
// caller's completion runs exactly once.
void FileHandlerClient::deleteById(int64_t fileId, ResultCompletion completion) {
  request(kDeleteRoute, request_body::deleteById(fileId),
          [completion = std::move(completion)](json_t* answer) {
            const int32_t resultCode = read_answer::result(answer).resultCode;
            // Success is logged before the completion runs, so this line precedes whatever the
            // completion logs. Other codes are left to the caller to report.
            if (resultCode == 0) logPrint("remove, resultCode:%d...\n", resultCode);
            if (completion) completion(resultCode);
          });
}

void FileHandlerClient::rename(const FileRecord& rec, ResultCompletion completion) {
  request(kRenameRoute, request_body::rename(rec),
          [completion = std::move(completion)](json_t* answer) {
            const int32_t resultCode = read_answer::result(answer).resultCode;
            if (resultCode == 0) logPrint("the item has been renamed on the server...\n");
            if (completion) completion(resultCode);
          });
}

void FileHandlerClient::move(const FileRecord& rec, ResultCompletion completion) {
  request(kMoveRoute, request_body::move(rec),
          [completion = std::move(completion)](json_t* answer) {
            const int32_t resultCode = read_answer::result(answer).resultCode;
            if (resultCode == 0) logPrint("the path has been moved on the server...\n");
            if (completion) completion(resultCode);
          });
}

void FileHandlerClient::createDir(const FileRecord& rec, CreateDirCompletion completion) {
  request(kCreateDirRoute, request_body::createDir(rec),
          [completion = std::move(completion)](json_t* answer) {
            const read_answer::CreateDir read = read_answer::createDir(answer);
            if (read.resultCode == 0) {
              logPrint("the new folder has been synchronized to the server...\n");
            }
            // The id and info are passed on whatever the code is, so the caller must check
            // resultCode before using them.
            if (completion) completion(read.resultCode, read.dirId, read.info);
          });
}

void FileHandlerClient::lockFile(int64_t fileId, AnswerCompletion completion) {
  request(file_routes::kLockFile, request_body::lock(fileId),
          [completion = std::move(completion)](json_t* answer) {
            if (completion) completion(read_answer::result(answer));
          });
}

void FileHandlerClient::unLockFile(int64_t fileId, AnswerCompletion completion) {
  // Unlocking sends the same body as locking; the route alone tells them apart.
  request(file_routes::kUnLockFile, request_body::lock(fileId),
          [completion = std::move(completion)](json_t* answer) {
            if (completion) completion(read_answer::result(answer));
          });
}

void FileHandlerClient::getRedisFileModifyTime(int64_t rootId, ModifyTimeCompletion completion) {
  request(file_routes::kModifyTime, request_body::modifyTime(rootId),
          [completion = std::move(completion)](json_t* answer) {
            if (completion) completion(read_answer::modifyTime(answer));
          });
}

// The arguments are used up in building the body before the request goes out, so the caller need
// not keep them alive. To fetch the following page, pass the lastPath read from the previous one.
void FileHandlerClient::getAllTouchedItemsByFolder(const std::string& sequence, int64_t folderId,
                                                   const std::vector<int64_t>& excludeIds,
                                                   const std::string& lastPath,
                                                   TouchedItemsCompletion completion) {
  request(file_routes::kTouchedItems,
          request_body::touchedItems(sequence, folderId, excludeIds, lastPath),
          [completion = std::move(completion)](json_t* answer) {
            if (completion) completion(read_answer::touchedItems(answer));
          });
}

// The answer is dropped, so the caller does not learn whether the message arrived. The ids are
// read into the body during the call, and the array may be released afterwards.
void FileHandlerClient::sendUploadsCompletedMessage(const int64_t* fileIds, size_t count) {
  request(kUploadsCompletedRoute, request_body::uploadsCompleted(fileIds, count), [](json_t*) {});
}

}  // namespace vorel
