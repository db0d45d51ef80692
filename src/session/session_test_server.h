// Test support: runs test/session/pomelo_test_server.js (a scripted Pomelo server) or
// test/session/double_for_session.js (the service double) as a child process on a loopback
// address of its own, collects the JSON lines it prints and sends it commands. Used by the
// session's tests and benchmarks only; one object per server, used by one test thread.
#pragma once

#include <jansson.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "util/json_ptr.h"
#include "util/test_folder.h"
#include "util/test_process.h"

namespace vorel::testing {

// The older name of JsonPtr in these tests.
using Json = JsonPtr;

inline std::string sourceDir() {
  const char* dir = std::getenv("VOREL_SOURCE_DIR");
  return dir ? dir : ".";
}

// 127.a.b.c with a, b, c random, never 127.0.0.1: several engineers' tests share port 3080.
inline std::string randomLoopbackAddress() {
  std::random_device device;
  std::uniform_int_distribution<int> part(2, 253);
  return "127." + std::to_string(part(device)) + "." + std::to_string(part(device)) + "." +
         std::to_string(part(device));
}

inline const char* stringOf(const json_t* object, const char* key) {
  const char* value = json_string_value(json_object_get(object, key));
  return value ? value : "";
}

inline long long integerOf(const json_t* object, const char* key) {
  return json_integer_value(json_object_get(object, key));
}

class TestServer {
 public:
#ifdef _WIN32
  static constexpr int kStarts = 2;
#else
  static constexpr int kStarts = 1;
#endif
  struct Options {
    std::string cert = "good";  // good, wronghost, untrusted
    int heartbeat = 0;          // seconds; 0 turns heartbeats off
    int port = 3080;
    bool quiet = false;  // no lines for requests, notifies and heartbeats
    std::string script = "test/session/pomelo_test_server.js";
  };

  explicit TestServer(const Options& options) : TestServer(randomLoopbackAddress(), options) {}

  TestServer(std::string address, const Options& options) : address_(std::move(address)) {
    const std::string script = sourceDir() + "/" + options.script;
    const std::vector<std::string> args = {"node",        script,
                                           "--address",   address_,
                                           "--port",      std::to_string(options.port),
                                           "--dir",       dir_.path(),
                                           "--cert",      options.cert,
                                           "--heartbeat", std::to_string(options.heartbeat),
                                           "--quiet",     options.quiet ? "1" : "0"};
    // Under wine a start now and then fails in the server's making of its certificates (a
    // file it has just written is not found by openssl.exe): a second start is made then.
    for (int attempt = 0; attempt < kStarts && !ready(); ++attempt) {
      if (attempt > 0) {
        process_.stop();
        if (reader_.joinable()) reader_.join();
        process_.closeOutput();
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.clear();
        done_ = false;
      }
      if (!process_.start(testutil::testNodeProgram(), args, true)) return;
      reader_ = std::thread([this] { readLines(); });
      JsonPtr ready =
          waitFor([](const json_t* e) { return std::string(stringOf(e, "ev")) == "ready"; },
                  std::chrono::seconds(30));
      if (ready) caFile_ = stringOf(ready.get(), "ca");
      ready_ = std::move(ready);
    }
  }

  ~TestServer() {
    process_.stop();
    if (reader_.joinable()) reader_.join();
  }

  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  bool ready() const { return !caFile_.empty(); }
  const std::string& address() const { return address_; }
  const std::string& caFile() const { return caFile_; }
  // The server's "ready" line (null when it did not start).
  const json_t* readyLine() const { return ready_.get(); }

  // Sends a command object (without "seq") and waits until the server has carried it out.
  void command(const std::string& jsonObject) {
    const int seq = ++seq_;
    std::string line = jsonObject;
    line.insert(line.rfind('}'),
                std::string(line.size() > 2 ? "," : "") + "\"seq\":" + std::to_string(seq));
    line += "\n";
    if (!process_.write(line)) return;
    waitFor([seq](const json_t* e) {
      return std::string(stringOf(e, "ev")) == "done" && integerOf(e, "seq") == seq;
    });
  }

  // The n-th line (1-based, counted from the start of the run) that matches, or null after
  // `timeout`.
  JsonPtr waitFor(const std::function<bool(const json_t*)>& match,
                  std::chrono::milliseconds timeout = std::chrono::seconds(30), int n = 1) {
    std::unique_lock<std::mutex> lock(mutex_);
    JsonPtr found;
    cv_.wait_for(lock, timeout, [&] {
      int seen = 0;
      for (auto& line : lines_) {
        if (match(line.get()) && ++seen == n) {
          found.reset(json_incref(line.get()));
          return true;
        }
      }
      return done_;
    });
    return found;
  }

  // The n-th (1-based) line with "ev" == ev.
  JsonPtr waitForEvent(const std::string& ev, int n = 1,
                       std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    return waitFor([&](const json_t* e) { return ev == stringOf(e, "ev"); }, timeout, n);
  }

  // Lines with "ev" == ev so far (and, when route is given, that "route").
  std::vector<JsonPtr> events(const std::string& ev, const std::string& route = {}) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<JsonPtr> out;
    for (auto& line : lines_) {
      if (ev == stringOf(line.get(), "ev") &&
          (route.empty() || route == stringOf(line.get(), "route"))) {
        out.emplace_back(json_incref(line.get()));
      }
    }
    return out;
  }

  size_t count(const std::string& ev, const std::string& route = {}) {
    return events(ev, route).size();
  }

 private:
  void readLines() {
    std::string pending;
    char buf[4096];
    for (;;) {
      const long n = process_.read(buf, sizeof buf);
      if (n <= 0) break;
      pending.append(buf, static_cast<size_t>(n));
      size_t end;
      while ((end = pending.find('\n')) != std::string::npos) {
        json_t* line = json_loadb(pending.data(), end, 0, nullptr);
        pending.erase(0, end + 1);
        if (!line) continue;
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.emplace_back(line);
        cv_.notify_all();
      }
    }
    std::lock_guard<std::mutex> lock(mutex_);
    done_ = true;
    cv_.notify_all();
  }

  std::string address_;
  testutil::TestFolder dir_;  // the server's files
  std::string caFile_;
  JsonPtr ready_;
  testutil::TestProcess process_;
  int seq_ = 0;
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<JsonPtr> lines_;
  bool done_ = false;
};

}  // namespace vorel::testing
