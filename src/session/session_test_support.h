// Test support shared by the session's tests: waiting for what must happen, the text of an
// answer, one completion's outcome, the log the session writes, session settings against a
// test server. Tests wait for conditions; the limits only matter when something is wrong, so
// they are generous (a loaded machine runs slowly, a correct client still gets there).
#pragma once

#include <gtest/gtest.h>
#include <jansson.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "db/file_record.h"
#include "session/server_session.h"
#include "session/session_test_server.h"
#include "util/test_support.h"

namespace vorel::testing {

using testutil::eventually;
using testutil::kPatience;
using testutil::LogCapture;

// Compact JSON text in the order the members came, or "(none)".
inline std::string dump(const json_t* value) {
  const JsonText text = jsonDump(value, JSON_COMPACT | JSON_ENCODE_ANY);
  return text ? text.get() : "(none)";
}

// One value delivered by a completion (on the network thread or at once); counts the calls.
template <typename T>
class Outcome {
 public:
  void set(T value) {
    std::lock_guard<std::mutex> lock(mutex_);
    ++calls_;
    value_ = std::move(value);
    cv_.notify_all();
  }
  std::optional<T> wait(std::chrono::milliseconds timeout = kPatience) {
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait_for(lock, timeout, [&] { return value_.has_value(); });
    return value_;
  }
  int calls() {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::optional<T> value_;
  int calls_ = 0;
};

// Session settings against a test server: its CA, short delays, a short request time-out.
inline SessionOptions sessionOptionsFor(
    const TestServer& server, std::chrono::milliseconds requestTimeout = std::chrono::seconds(2),
    std::chrono::milliseconds reconnectDelay = std::chrono::milliseconds(50)) {
  SessionOptions options;
  options.requestTimeout = requestTimeout;
  options.client.caFile = server.caFile();
  options.client.reconnectDelay = reconnectDelay;
  options.client.reconnectDelayMax = std::chrono::milliseconds(1600);
  return options;
}

// A request on `session` that is answered (or refused, or timed out) after everything the
// network thread had to do before it: once this returns, earlier answers and events have been
// handled in full.
inline void settle(ServerSession& session) {
  Outcome<bool> done;
  session.request("test.settle", JsonPtr(json_object()), [&](json_t*) { done.set(true); });
  EXPECT_TRUE(done.wait());
}

inline FileRecord recordOf(const std::string& name, int64_t parentId, int64_t fileId = -1) {
  FileRecord rec;
  rec.fileName = name;
  rec.parentId = parentId;
  rec.fileId = fileId;
  return rec;
}

}  // namespace vorel::testing
