// FileRequests: the typed server requests an engine makes (folders, deletion, rename, move,
// locks, the modification-time question, the touched-items pages, the report of finished
// uploads) and whether the session is online. FileHandlerClient implements it on the
// process's session; engine tests use a fake with scripted answers.
//
// Thread contract: every member may be called from any thread and returns at once. Each
// completion runs exactly once: on the session's network thread, or at once on the caller's
// thread when the request cannot be sent. A completion must be short, must not wait for
// another answer of the session and does no database or disk work there: an engine posts
// that work to its own task thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "db/file_record.h"
#include "util/json_ptr.h"

namespace vorel {

// The result code given when there is no answer to read (no session, a refused request, an
// answer that is not JSON) and when "resultCode" cannot be read.
inline constexpr int32_t kNoResultCode = -1;

// An answer whose only use is its "resultCode". answered is false when none came (or it was
// not JSON); resultCode is then kNoResultCode, as it is when the member cannot be read.
// A request the session library gave up on (time-out, reset) is answered, with its
// negative library code.
struct ResultAnswer {
  bool answered = false;
  int32_t resultCode = kNoResultCode;
};

// The answer of "zodOzuzu.fileExHandler.getRedisFileModifyTime".
struct ModifyTimeAnswer {
  bool answered = false;
  int32_t resultCode = kNoResultCode;
  std::string sequence;                   // "sequence"; empty when missing or not a string
  bool hasMTimes = false;                 // "mtimes" is an array
  size_t mTimeCount = 0;                  // its length
  std::optional<std::string> firstMTime;  // its element 0 when that is a string (seconds)
};

// The answer of one page of "zodOzuzu.fileHandler.getAllTouchedItemsByFolder".
struct TouchedItemsAnswer {
  bool answered = false;
  int32_t resultCode = kNoResultCode;
  std::string sequence;             // "sequence"; empty when missing or not a string
  int32_t rootActions = -1;         // "rootActions"; -1 when missing
  std::optional<int32_t> interval;  // "interval", when present as an integer
  JsonPtr items;                    // "fileArr" when it is an array, else null
  JsonPtr answer;                   // the whole answer object (null without one)
};

class FileRequests {
 public:
  using ResultCompletion = std::function<void(int32_t resultCode)>;
  using AnswerCompletion = std::function<void(const ResultAnswer& answer)>;
  // dirId: the new folder's server id, -1 unless resultCode is 0; info: the new folder as
  // the server describes it (a default record when the answer has none).
  using CreateDirCompletion =
      std::function<void(int32_t resultCode, int64_t dirId, const FileRecord& info)>;
  using ModifyTimeCompletion = std::function<void(ModifyTimeAnswer answer)>;
  using TouchedItemsCompletion = std::function<void(TouchedItemsAnswer answer)>;

  virtual ~FileRequests() = default;

  // Whether the server accepted the session's connect route (read without a lock).
  virtual bool sessionOnline() = 0;

  // Creates the folder rec.fileName inside the server folder rec.parentId. With no answer:
  // completion(-1, -1, a default record).
  virtual void createDir(const FileRecord& rec, CreateDirCompletion completion) = 0;
  // Deletes the server item fileId; completion(resultCode), kNoResultCode with no answer.
  virtual void deleteById(int64_t fileId, ResultCompletion completion) = 0;
  // Renames the server item rec.fileId to rec.fileName.
  virtual void rename(const FileRecord& rec, ResultCompletion completion) = 0;
  // Moves the server item rec.fileId into the server folder rec.parentId.
  virtual void move(const FileRecord& rec, ResultCompletion completion) = 0;
  // Locks / unlocks the server file fileId for this account.
  virtual void lockFile(int64_t fileId, AnswerCompletion completion) = 0;
  virtual void unLockFile(int64_t fileId, AnswerCompletion completion) = 0;
  // Asks for the modification time of the server folder rootId.
  virtual void getRedisFileModifyTime(int64_t rootId, ModifyTimeCompletion completion) = 0;
  // One page of the items touched in folderId since sequence ("-1" for a single folder's
  // whole content), excluding excludeIds; lastPath "/0/" for the first page, else the server
  // path of the previous page's last item.
  virtual void getAllTouchedItemsByFolder(const std::string& sequence, int64_t folderId,
                                          const std::vector<int64_t>& excludeIds,
                                          const std::string& lastPath,
                                          TouchedItemsCompletion completion) = 0;
  // Tells the server which uploads finished; ids that are 0 are left out; nothing is read.
  virtual void sendUploadsCompletedMessage(const int64_t* fileIds, size_t count) = 0;
};

// The routes and bodies of the requests above, and the readers of their answers: shared by
// FileHandlerClient and the test fakes so that both speak exactly the same JSON.
namespace file_routes {
inline constexpr const char* kCreateDir = "zodOzuzu.fileHandler.createDir";
inline constexpr const char* kDelete = "zodOzuzu.fileHandler.deleteByIds";
inline constexpr const char* kRename = "zodOzuzu.fileHandler.rename";
inline constexpr const char* kMove = "zodOzuzu.fileHandler.move";
inline constexpr const char* kLockFile = "zodOzuzu.fileHandler.lockFile";
inline constexpr const char* kUnLockFile = "zodOzuzu.fileHandler.unLockFile";
inline constexpr const char* kModifyTime = "zodOzuzu.fileExHandler.getRedisFileModifyTime";
inline constexpr const char* kTouchedItems = "zodOzuzu.fileHandler.getAllTouchedItemsByFolder";
inline constexpr const char* kUploadsCompleted = "zodOzuzu.fileHandler.sendUploadsCompletedMessage";
}  // namespace file_routes

namespace request_body {
JsonPtr createDir(const FileRecord& rec);  // {"dirName", "destDir", "dontNotify": true}
JsonPtr deleteById(int64_t fileId);        // {"fidArr": [id]}
JsonPtr rename(const FileRecord& rec);     // {"fid", "newName"}
JsonPtr move(const FileRecord& rec);       // {"fid", "destDirId"}
JsonPtr lock(int64_t fileId);              // {"fileId"}: lockFile and unLockFile
JsonPtr modifyTime(int64_t rootId);        // {"fileIds": [id]}
// {"sequence", "folderId", "exIds", "lastPath"}, in this order.
JsonPtr touchedItems(const std::string& sequence, int64_t folderId,
                     const std::vector<int64_t>& excludeIds, const std::string& lastPath);
// {"fileIds": [...]}; null (logged) when it cannot be built.
JsonPtr uploadsCompleted(const int64_t* fileIds, size_t count);
}  // namespace request_body

namespace read_answer {
struct CreateDir {
  int32_t resultCode = kNoResultCode;
  int64_t dirId = -1;
  FileRecord info;
};
// answer is borrowed; null means no answer.
ResultAnswer result(const json_t* answer);
CreateDir createDir(const json_t* answer);
ModifyTimeAnswer modifyTime(const json_t* answer);
TouchedItemsAnswer touchedItems(const json_t* answer);
}  // namespace read_answer

// Decimal text of a 64-bit id ("-1" for none).
std::string idText(int64_t id);

}  // namespace vorel
