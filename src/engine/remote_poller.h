// RemotePoller: asks the server what changed in one sync folder since the last complete
// fetch, and fetches the touched items page by page, handing every page to the
// RemoteApplier. Keeps the sequence (how far the folder was fetched), the first sequence
// ever received, the server's poll interval and the root's actions, and raises the alerts
// of a sync folder the server no longer serves.
//
// Thread contract: pollRemote runs on the engine's task thread; the answers are handled on
// the task thread too (the engine posts them there), and the request of a following page is
// sent from a worker of the controller's pool while the task thread waits for the poll.
// One poll at a time. An answer that arrives once the engine stops changes nothing.
#pragma once

#include <jansson.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "db/file_record.h"
#include "engine/remote_shared.h"
#include "session/file_requests.h"

namespace vorel {

class RemoteApplier;

// Completion of a poll: true when it ended normally (nothing to fetch, or the last page
// applied), false when it ended early (stopping, no answer, a failure). Called exactly once.
using PollCompletion = std::function<void(bool)>;
// An answer of the server: the JSON object, or null when none came. Borrowed for the call.
using PollAnswer = std::function<void(const json_t* answer)>;

// The calls the poller makes into its engine and, through it, into the controller.
// requestTouchedItems also runs on a pool worker (the request of a following page): it and
// postToPool must hold nothing that ends with the engine, and must hand an answer to the
// task thread only while the engine lives.
struct RemotePollerHooks {
  std::function<bool()> stopped;
  // "zodOzuzu.fileExHandler.getRedisFileModifyTime" for the root id; its answer (answered
  // false when none came) reaches done on the task thread.
  std::function<void(int64_t rootId, std::function<void(const ModifyTimeAnswer&)> done)>
      requestModifyTime;
  // "zodOzuzu.fileHandler.getAllTouchedItemsByFolder" with its four values; the answer object
  // (null when none came) reaches answer on the task thread.
  std::function<void(const std::string& sequence, int64_t folderId,
                     const std::vector<int64_t>& exIds, const std::string& lastPath,
                     PollAnswer answer)>
      requestTouchedItems;
  // Runs job on a worker of the controller's pool.
  std::function<void(std::function<void()> job)> postToPool;
  std::function<void(const std::string& text, const std::string& action)> alert;
  std::function<void(const std::string& text)> showStatusText;
  std::function<void(int32_t seconds)> setServerInterval;
  // The account database's records of the sync folder.
  std::function<int64_t()> loadLastSyncTime;
  std::function<void(int64_t)> storeLastSyncTime;
  std::function<void(int64_t)> storeFirstSyncTime;
  std::function<void()> storeLastParseTime;
  std::function<void(const FileRecord& root)> storeRoot;
  // Seconds since 1970 (a clock of the test's own in tests).
  std::function<int64_t()> now;
};

class RemotePoller {
 public:
  // firstSeq: the folder's stored firstSyncTime, or -1. root is the engine's root record,
  // whose actions the poller updates; root, shared and applier must outlive the poller.
  RemotePoller(int64_t firstSeq, std::vector<int64_t> excludeIds, FileRecord* root,
               RemoteShared* shared, RemoteApplier* applier, RemotePollerHooks hooks);
  RemotePoller(const RemotePoller&) = delete;
  RemotePoller& operator=(const RemotePoller&) = delete;

  // One poll of the whole sync folder (folderId -1) or of one folder.
  void pollRemote(int64_t folderId, const PollCompletion& completion);
  // Requests one page of the touched items below folderId (-1: the whole sync folder),
  // continuing after lastPath ("/0/": the first page); its answer applies the page and asks
  // for the next one or ends the poll.
  void fetchTouchedItems(int64_t folderId, const std::string& lastPath,
                         const PollCompletion& completion);

  int64_t firstSeq() const { return firstSeq_; }
  int64_t lastFetchTime() const { return lastFetchTime_; }

  // After this many seconds without a complete fetch the next poll fetches at once, with
  // the sequence stored in the account database.
  static constexpr int64_t kRefetchAfterSeconds = 1780;

 private:
  void onModifyTime(const ModifyTimeAnswer& answer, const PollCompletion& completion);
  void onTouchedItems(int64_t folderId, const json_t* answer, const PollCompletion& completion);
  // Asks for the page after lastPath; its answer continues the fetch unless the returned
  // flag was set first (the fetch ended before that answer came).
  std::shared_ptr<bool> requestNextPage(int64_t folderId, const std::string& lastPath,
                                        const PollCompletion& completion);

  int64_t firstSeq_;
  const std::vector<int64_t> excludeIds_;
  FileRecord* const root_;
  RemoteShared* const shared_;
  RemoteApplier* const applier_;
  const RemotePollerHooks hooks_;
  int64_t lastFetchTime_ = -1;
  // Items of the current fetch whose writes failed (rolled back by the applier).
  size_t itemsFailed_ = 0;
  // Folders whose poll left items unwritten, due again from the next root poll on.
  std::set<int64_t> retryFolders_;
};

}  // namespace vorel
