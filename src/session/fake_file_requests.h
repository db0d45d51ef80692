// A FileRequests for tests: it records every request (route and the JSON body the real
// client would send) and answers from a script: a given answer text, no answer, an answer
// held until the test releases it, each at once on the caller's thread or after a delay on a
// thread of its own (as the session's network thread would). Answers are read by the same
// readers as FileHandlerClient's, so malformed and missing members behave as they would.
// Header-only, for unit tests. Every member may be called from any thread.
#pragma once

#include <jansson.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "session/file_requests.h"

namespace vorel::testing {

class FakeFileRequests : public FileRequests {
 public:
  struct Reply {
    enum Mode { kAnswer, kNoAnswer, kHold };
    Mode mode = kAnswer;
    // The answer's text; text that is not JSON is no answer, as the session gives it.
    std::string json = R"({"resultCode":0})";
    std::chrono::milliseconds delay{0};
    bool otherThread = false;  // answered on a thread of its own, after delay
  };
  struct Call {
    std::string route;
    std::string body;  // compact JSON
  };

  FakeFileRequests() = default;
  FakeFileRequests(const FakeFileRequests&) = delete;
  FakeFileRequests& operator=(const FakeFileRequests&) = delete;
  // Waits for the answers still on their way.
  ~FakeFileRequests() override { joinAnswers(); }

  // The replies to the next requests on route, in order; then the default reply.
  void script(const std::string& route, Reply reply) {
    std::lock_guard<std::mutex> lock(mutex_);
    scripted_[route].push_back(std::move(reply));
  }
  void setDefault(Reply reply) {
    std::lock_guard<std::mutex> lock(mutex_);
    default_ = std::move(reply);
  }
  std::vector<Call> calls() {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }
  size_t callCount() {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_.size();
  }
  // The records createDir was called with.
  std::vector<FileRecord> createdDirs() {
    std::lock_guard<std::mutex> lock(mutex_);
    return createdDirs_;
  }
  size_t heldCount() {
    std::lock_guard<std::mutex> lock(mutex_);
    return held_.size();
  }
  // Answers the oldest held request with json (not JSON: no answer), on a thread of its own,
  // and waits for its completion to return. False when none is held.
  bool answerHeld(const std::string& json) {
    std::function<void(const json_t*)> deliver;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (held_.empty()) return false;
      deliver = std::move(held_.front());
      held_.pop_front();
    }
    std::thread([deliver, json] { deliverText(deliver, json); }).join();
    return true;
  }
  // Waits until every answer sent on a thread of its own has been delivered.
  void joinAnswers() {
    std::vector<std::thread> threads;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      threads.swap(threads_);
    }
    for (std::thread& t : threads) t.join();
  }

  std::atomic<bool> online{false};
  std::atomic<int64_t> onlineAsked{0};  // how often sessionOnline was asked

  // ---- FileRequests -------------------------------------------------------------------------
  bool sessionOnline() override {
    onlineAsked.fetch_add(1);
    return online.load();
  }
  void createDir(const FileRecord& rec, CreateDirCompletion completion) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      createdDirs_.push_back(rec);
    }
    send(file_routes::kCreateDir, request_body::createDir(rec), [completion](const json_t* answer) {
      const read_answer::CreateDir read = read_answer::createDir(answer);
      completion(read.resultCode, read.dirId, read.info);
    });
  }
  void deleteById(int64_t fileId, ResultCompletion completion) override {
    send(file_routes::kDelete, request_body::deleteById(fileId), resultOnly(completion));
  }
  void rename(const FileRecord& rec, ResultCompletion completion) override {
    send(file_routes::kRename, request_body::rename(rec), resultOnly(completion));
  }
  void move(const FileRecord& rec, ResultCompletion completion) override {
    send(file_routes::kMove, request_body::move(rec), resultOnly(completion));
  }
  void lockFile(int64_t fileId, AnswerCompletion completion) override {
    send(file_routes::kLockFile, request_body::lock(fileId),
         [completion](const json_t* answer) { completion(read_answer::result(answer)); });
  }
  void unLockFile(int64_t fileId, AnswerCompletion completion) override {
    send(file_routes::kUnLockFile, request_body::lock(fileId),
         [completion](const json_t* answer) { completion(read_answer::result(answer)); });
  }
  void getRedisFileModifyTime(int64_t rootId, ModifyTimeCompletion completion) override {
    send(file_routes::kModifyTime, request_body::modifyTime(rootId),
         [completion](const json_t* answer) { completion(read_answer::modifyTime(answer)); });
  }
  void getAllTouchedItemsByFolder(const std::string& sequence, int64_t folderId,
                                  const std::vector<int64_t>& excludeIds,
                                  const std::string& lastPath,
                                  TouchedItemsCompletion completion) override {
    send(file_routes::kTouchedItems,
         request_body::touchedItems(sequence, folderId, excludeIds, lastPath),
         [completion](const json_t* answer) { completion(read_answer::touchedItems(answer)); });
  }
  void sendUploadsCompletedMessage(const int64_t* fileIds, size_t count) override {
    send(file_routes::kUploadsCompleted, request_body::uploadsCompleted(fileIds, count),
         [](const json_t*) {});
  }

 private:
  static std::function<void(const json_t*)> resultOnly(const ResultCompletion& completion) {
    return
        [completion](const json_t* answer) { completion(read_answer::result(answer).resultCode); };
  }
  static void deliverText(const std::function<void(const json_t*)>& deliver,
                          const std::string& text) {
    JsonPtr answer(json_loadb(text.data(), text.size(), JSON_DECODE_ANY, nullptr));
    deliver(answer.get());
  }

  void send(const char* route, JsonPtr body, std::function<void(const json_t*)> deliver) {
    const JsonText text = jsonDump(body.get(), JSON_COMPACT);
    Reply reply;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      calls_.push_back(Call{route, text ? text.get() : ""});
      auto it = scripted_.find(route);
      if (it != scripted_.end() && !it->second.empty()) {
        reply = std::move(it->second.front());
        it->second.pop_front();
      } else {
        reply = default_;
      }
      if (reply.mode == Reply::kHold) {
        held_.push_back(std::move(deliver));
        return;
      }
    }
    const std::string answer = reply.mode == Reply::kNoAnswer ? std::string() : reply.json;
    if (!reply.otherThread) {
      if (reply.delay.count() > 0) std::this_thread::sleep_for(reply.delay);
      deliverText(deliver, answer);
      return;
    }
    std::thread t([deliver, answer, delay = reply.delay] {
      std::this_thread::sleep_for(delay);
      deliverText(deliver, answer);
    });
    std::lock_guard<std::mutex> lock(mutex_);
    threads_.push_back(std::move(t));
  }

  std::mutex mutex_;
  // guarded by mutex_
  std::map<std::string, std::deque<Reply>> scripted_;
  Reply default_;
  std::vector<Call> calls_;
  std::vector<FileRecord> createdDirs_;
  std::deque<std::function<void(const json_t*)>> held_;
  std::vector<std::thread> threads_;
};

}  // namespace vorel::testing
