#include "engine/remote_poller.h"

#include <climits>
#include <optional>

#include "engine/remote_applier.h"
#include "engine/touched_items.h"
#include "util/log.h"

namespace vorel {

namespace {

// printf's %lld needs a long long, while int64_t is a plain long on some platforms.
long long ll(int64_t v) { return static_cast<long long>(v); }

const char kExitText[] = "无法获取同步信息，程序将退出。";
const char kFetchingText[] = "正在与服务器同步文件信息...";

// True when a bit of the mask is set in after but not in before. Going from 1 to 1029 adds the
// bits 1028, which are then tested against the mask; going back from 1029 to 1 adds nothing and
// gives false.
bool gainedScanRights(int32_t before, int32_t after) {
  const int32_t bits = ACT_CREATE_FOLDER | ACT_UPLOAD | ACT_DELETE;
  return ((after & ~before) & bits) != 0;
}

}  // namespace

// A firstSeq of 0 is turned into -1, so both mean that no first sequence is stored yet, and the
// first complete whole fetch will store one.
RemotePoller::RemotePoller(int64_t firstSeq, std::vector<int64_t> excludeIds, FileRecord* root,
                           RemoteShared* shared, RemoteApplier* applier, RemotePollerHooks hooks)
    : firstSeq_(firstSeq == 0 ? -1 : firstSeq),
      excludeIds_(std::move(excludeIds)),
      root_(root),
      shared_(shared),
      applier_(applier),
      hooks_(std::move(hooks)) {}

void RemotePoller::pollRemote(int64_t folderId, const PollCompletion& completion) {
  // lastFetchTime_ starts at -1, so with a real clock the first poll sees a huge interval and
  // takes the direct fetch below.
  const int64_t sinceFetch = hooks_.now() - lastFetchTime_;
  logPrint("reqInterval:%ld\n", static_cast<long>(sinceFetch));
  // -1 does two things: it skips the question for the modification time, and it makes
  // fetchTouchedItems reload the sequence from the account database. An interval of exactly 1780
  // does not trigger it, 1781 does.
  if (sinceFetch > kRefetchAfterSeconds) shared_->sequence = -1;
  if (folderId == kNoId && !retryFolders_.empty()) {
    // Folders whose poll could not write everything are polled again in this round.
    shared_->foldersToPoll.insert(retryFolders_.begin(), retryFolders_.end());
    // Emptied at once; a folder whose new poll fails to write items again is put back by
    // onTouchedItems.
    retryFolders_.clear();
  }
  if (folderId == kNoId && shared_->sequence >= 0) {
    logPrint("****************zodOzuzu.fileExHandler.getRedisFileModifyTime*******************\n");
    hooks_.requestModifyTime(root_->fileId, [this, completion](const ModifyTimeAnswer& answer) {
      onModifyTime(answer, completion);
    });
    return;
  }
  fetchTouchedItems(folderId, "/0/", completion);
}

// Decides between ending the poll and starting a fetch. On the fetch path the completion is handed
// on and not called here, which keeps it to one call per poll.
void RemotePoller::onModifyTime(const ModifyTimeAnswer& answer, const PollCompletion& completion) {
  logPrint("I AM HERE...\n");
  if (hooks_.stopped() || !answer.answered) {
    completion(false);
    return;
  }
  if (answer.resultCode != 0) {
    logPrint("resultCode:%d...\n", answer.resultCode);
    if (answer.resultCode == 1) hooks_.alert(kExitText, "exit");
  }
  if (!answer.hasMTimes) {
    completion(false);
    return;
  }
  logPrint("-------------arraySize:%ld-------------\n", static_cast<long>(answer.mTimeCount));
  if (answer.firstMTime) {
    logPrint("strMTime:%s\n", answer.firstMTime->c_str());
    // Seconds from the server; what is no decimal number of them counts as no update.
    const std::optional<int64_t> seconds = parseDecimalId(*answer.firstMTime);
    // The bound is tested before the multiplication, which could otherwise overflow. The server
    // counts seconds and the sequence milliseconds: 1700000000 becomes 1700000000000, newer than
    // 1699999999999 but not than an equal sequence.
    if (seconds && *seconds >= 0 && *seconds <= INT64_MAX / 1000 &&
        *seconds * 1000 > shared_->sequence) {
      const int64_t t = *seconds * 1000;
      logPrint("%lld----%lld: THERE ARE updates on the SERVER, go fetch it...\n", ll(t),
               ll(shared_->sequence));
      hooks_.showStatusText(kFetchingText);
      fetchTouchedItems(kNoId, "/0/", completion);
      return;
    }
  }
  logPrint("%lld:THERE no UPDATE ON the server\n", ll(shared_->sequence));
  // Nothing new is a normal end. lastFetchTime_ stays as it was, so the refetch interval keeps
  // running from the last complete fetch.
  completion(true);
}

void RemotePoller::fetchTouchedItems(int64_t folderId, const std::string& lastPath,
                                     const PollCompletion& completion) {
  if (hooks_.stopped()) {
    completion(false);
    return;
  }
  if (shared_->sequence == -1) shared_->sequence = hooks_.loadLastSyncTime();
  // Reset here and not per page: following pages are requested from onTouchedItems without passing
  // through this method, so the count covers the whole fetch.
  itemsFailed_ = 0;
  const bool whole = folderId == kNoId;
  // A poll of a single folder sends "-1" in place of the sequence, which describes the whole sync
  // folder.
  const std::string sequence = whole ? std::to_string(shared_->sequence) : "-1";
  logPrint("****************zodOzuzu.fileHandler.getAllTouchedItemsByFolder*******************\n");
  hooks_.requestTouchedItems(sequence, whole ? root_->fileId : folderId, excludeIds_, lastPath,
                             [this, folderId, completion](const json_t* answer) {
                               onTouchedItems(folderId, answer, completion);
                             });
}

void RemotePoller::onTouchedItems(int64_t folderId, const json_t* answer,
                                  const PollCompletion& completion) {
  logPrint("I AM HERE...\n");
  if (hooks_.stopped() || answer == nullptr) {
    completion(false);
    return;
  }
  const bool whole = folderId == kNoId;
  TouchedItemsPage page;
  if (!readTouchedItems(answer, root_->fileId, excludeIds_, &page)) {
    completion(false);
    return;
  }
  // The interval counts from every answer, a failed one too.
  if (page.interval) hooks_.setServerInterval(*page.interval);
  if (page.resultCode != 0) {
    logPrint("resultCode:%d...\n", page.resultCode);
    if (page.resultCode == 1) {
      hooks_.alert(kExitText, "exit");
    } else if (whole && page.resultCode == 12) {
      hooks_.alert(
          "您的同步文件夹 '" + root_->fileName + "' 其权限已被拥有者收回，请联系文件夹的拥有者。",
          "delete");
    } else if (whole && page.resultCode == 404) {
      hooks_.alert("您的同步文件夹 '" + root_->fileName + "' 已经在远程被删除。", "delete");
    }
    completion(false);
    return;
  }

  if (whole && page.rootActions != -1) {
    logPrint("Root-Action=======================%d\n", page.rootActions);
    if (page.rootActions != root_->actions) {
      logPrint("1:RootAction changed, we need to refresh something\n");
      const int32_t before = root_->actions;
      root_->actions = page.rootActions;
      hooks_.storeRoot(*root_);
      if (shared_->sequence > 0) {
        logPrint("2:RootAction changed, we need to refresh something\n");
        shared_->foldersToPoll.insert(root_->fileId);
        if (gainedScanRights(before, page.rootActions)) {
          logPrint("WE NEED TO re-PARSE THE SYNC-FOLDER");
          shared_->reparse = true;
        }
      }
    }
  }

  if (!page.hasItems) {
    completion(false);
    return;
  }
  const size_t n = page.itemCount;
  logPrint("-------------arraySize:%ld-------------\n", static_cast<long>(n));
  if (n > 0) hooks_.showStatusText(kFetchingText);
  const std::string lastPath = n == 0 ? "ERROR" : page.lastPath;

  // A full page asks for the next one before it is applied, so that the server prepares
  // that page while this one's rows are written. Its answer comes to the task thread as
  // posted work, which runs after this page's; it is dropped when this page ends the fetch.
  std::shared_ptr<bool> fetchEnded;
  if (n == kPageItems && !lastPath.empty())
    fetchEnded = requestNextPage(folderId, lastPath, completion);

  const PageOutcome outcome = applier_->applyPage(page.items, !whole, hooks_.stopped);
  if (outcome.applied < page.items.size()) {
    if (fetchEnded) *fetchEnded = true;
    completion(false);
    return;
  }
  // The items that could not be written are rolled back; the following pages are still
  // applied, but the fetch does not count as complete: the sequence stays where it was, or
  // the folder is polled again, so that those items come again.
  itemsFailed_ += outcome.failed;
  logPrint("-------------over----------------\n");

  if (n == kPageItems) {
    if (lastPath.empty()) {
      // Without the last item's path the server cannot continue after it.
      logPrint("the last item of a full page has no path, the fetch ends here\n");
      completion(false);
    }
    return;  // the next page was asked for before this one was applied
  }

  if (itemsFailed_ > 0) {
    if (whole) {
      logPrint("%ld items of the fetch were not written, the sequence stays at %lld\n",
               static_cast<long>(itemsFailed_), ll(shared_->sequence));
    } else {
      logPrint("%ld items of the poll of %lld were not written, it is polled again\n",
               static_cast<long>(itemsFailed_), ll(folderId));
      retryFolders_.insert(folderId);
    }
    completion(false);
    return;
  }

  if (whole) {
    if (!page.sequence) {
      logPrint("the last page has no usable sequence, it is fetched again\n");
      completion(false);
      return;
    }
    if (*page.sequence < shared_->sequence) {
      // The next fetch asks from the sequence kept; what the server sends again is applied
      // again to the same result.
      logPrint("the sequence went backwards (%lld after %lld), the old one is kept\n",
               ll(*page.sequence), ll(shared_->sequence));
    } else {
      shared_->sequence = *page.sequence;
    }
    lastFetchTime_ = hooks_.now();
    hooks_.storeLastSyncTime(shared_->sequence);
    if (firstSeq_ == -1) {
      firstSeq_ = shared_->sequence;
      hooks_.storeFirstSyncTime(firstSeq_);
    }
    hooks_.storeLastParseTime();
  }
  completion(true);
}

std::shared_ptr<bool> RemotePoller::requestNextPage(int64_t folderId, const std::string& lastPath,
                                                    const PollCompletion& completion) {
  const bool whole = folderId == kNoId;
  auto fetchEnded = std::make_shared<bool>(false);
  // The worker only sends the request: it holds copies of what it needs, never the poller,
  // which may be gone by the time the worker runs. The answer comes back to the task
  // thread, and only while the engine lives.
  const auto request = hooks_.requestTouchedItems;
  const std::string sequence = whole ? std::to_string(shared_->sequence) : "-1";
  const int64_t target = whole ? root_->fileId : folderId;
  const std::vector<int64_t> exIds = excludeIds_;
  PollAnswer onAnswer = [this, folderId, completion, fetchEnded](const json_t* next) {
    if (*fetchEnded) {
      logPrint("the page after a fetch that ended is dropped\n");
      return;
    }
    onTouchedItems(folderId, next, completion);
  };
  logPrint("****************zodOzuzu.fileHandler.getAllTouchedItemsByFolder*******************\n");
  hooks_.postToPool([request, sequence, target, exIds, lastPath, onAnswer] {
    request(sequence, target, exIds, lastPath, onAnswer);
  });
  return fetchEnded;
}

}  // namespace vorel
