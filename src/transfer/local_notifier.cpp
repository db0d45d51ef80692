/*
 * Moves notifications off the posting thread: each post becomes a job on a pool of one thread,
 * which builds an HttpRequest, sends it and logs the answer. The single instance is published
 * through an atomic pointer that the free functions read on each call. The return codes of the
 * requests are not used, so a notification that fails to send is not retried.
 */
#include "transfer/local_notifier.h"

#include <atomic>
#include <cstdio>
#include <mutex>

#include "transfer/http_request.h"
#include "util/log.h"
#include "util/shell.h"
#include "util/thread_pool.h"

namespace vorel {
namespace {
std::atomic<LocalNotifier*> gNotifier{nullptr};
std::mutex gCreateMutex;
}  // namespace

LocalNotifier& LocalNotifier::create(int32_t notifierPort) {
  // Serialises creators only; readers use the atomic pointer without this lock.
  std::lock_guard<std::mutex> lock(gCreateMutex);
  if (LocalNotifier* existing = gNotifier.load()) return *existing;
  // Deliberately leaked: engine threads may post while the host process exits.
  auto* notifier = new LocalNotifier(notifierPort);
  // Stored only after construction, so a thread that sees the pointer sees a complete notifier.
  gNotifier.store(notifier);
  // The raw pointer stays valid in the sender because the notifier is never deleted.
  setErrorSender([notifier](const std::string& name) { notifier->postError(name); });
  return *notifier;
}

LocalNotifier* LocalNotifier::instance() { return gNotifier.load(); }

LocalNotifier::LocalNotifier(int32_t notifierPort) : pool_(std::make_unique<ThreadPool>(1)) {
  std::snprintf(baseUrl_, sizeof baseUrl_, "http://127.0.0.1:%d/", notifierPort);
}

// The job captures copies of the strings, since the caller's own may be gone by the time the
// worker runs it.
void LocalNotifier::postAlert(const std::string& text, const std::string& action, int32_t taskId) {
  (void)pool_->enqueue([this, text, action, taskId] {
    std::string response;
    {
      HttpRequest request;
      request.internalNotify1(baseUrl_, text, action, taskId, response);
      logPrint("strResp:%s\n", response.c_str());
    }
  });
}

void LocalNotifier::postError(const std::string& err) {
  (void)pool_->enqueue([this, err] {
    std::string response;
    {
      HttpRequest request;
      request.throwError(baseUrl_, err, response);
      logPrint("strResp:%s\n", response.c_str());
    }
  });
}

void postAlert(const std::string& text, const std::string& action, int32_t taskId) {
  if (LocalNotifier* n = LocalNotifier::instance()) {
    n->postAlert(text, action, taskId);
  } else {
    logPrint("alert before the notifier exists:%s, %s, %d\n", text.c_str(), action.c_str(), taskId);
  }
}

void postError(const std::string& err) {
  if (LocalNotifier* n = LocalNotifier::instance()) {
    n->postError(err);
  } else {
    logPrint("error before the notifier exists:%s\n", err.c_str());
  }
}

}  // namespace vorel
