// Benchmark of the Pomelo client: N sequential requests over loopback TLS through our client
// against the same through a Node client built on pomelo-protocol (bench/pomelo_node_client.js),
// both to one test server started here; then requests from 8 threads at once.
// Run from the repository root: ./build/bench_pomelo_bench [N]
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "session/pomelo_client.h"
#include "session/session_test_server.h"

namespace {

using namespace std::chrono_literals;
using vorel::pomelo::PomeloClient;
using Clock = std::chrono::steady_clock;

// Returns the milliseconds that the Node script reports about itself, so starting the process is
// not measured here. The result is -1 when the command cannot start or its first line has another
// form.
double nodeClientMs(const vorel::testing::TestServer& server, int count) {
  const std::string command = "node " + vorel::testing::sourceDir() +
                              "/bench/pomelo_node_client.js --address " + server.address() +
                              " --ca " + server.caFile() + " --count " + std::to_string(count);
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return -1;
  char line[256] = {};
  double ms = -1;
  // A line starting with {"ms":812.5 gives 812.5; without a match ms keeps its -1.
  if (std::fgets(line, sizeof line, pipe)) std::sscanf(line, "{\"ms\":%lf", &ms);
  pclose(pipe);
  return ms;
}

// One request at a time from this thread; returns false when one failed.
bool sequential(PomeloClient& client, int count, int thread) {
  std::mutex mutex;
  std::condition_variable cv;
  for (int i = 0; i < count; ++i) {
    bool done = false;
    // Starts as a failure, so only a callback with status 0 lets the loop go on.
    int rc = 1;
    // Gives each thread its own range of ids: thread 3, request 42 sends 3000042. Ranges stay
    // apart up to a million requests per thread.
    const std::string body =
        "{\"fid\":\"" + std::to_string(thread * 1000000 + i) + "\",\"newName\":\"bench\"}";
    if (client.request("bench.route", body, 30s, [&](int status, const std::string&) {
          // The callback uses this function's locals by reference, which is why the loop waits for
          // it. Notifying under the lock keeps the waiter from returning and destroying cv during
          // the call.
          std::lock_guard<std::mutex> lock(mutex);
          rc = status;
          done = true;
          cv.notify_one();
        }) != vorel::pomelo::kRcOk) {
      return false;
    }
    std::unique_lock<std::mutex> lock(mutex);
    // The answer may arrive before this wait begins; the predicate then returns at once instead of
    // missing the notification.
    cv.wait(lock, [&] { return done; });
    if (rc != 0) return false;
  }
  return true;
}

// Times the whole run of requests, or returns -1 if one failed, the same signal that nodeClientMs
// gives.
double oursMs(PomeloClient& client, int count) {
  const auto start = Clock::now();
  if (!sequential(client, count, 0)) return -1;
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::atoi(argv[1]) : 10000;
  vorel::testing::TestServer::Options options;
  options.quiet = true;
  vorel::testing::TestServer server(options);
  if (!server.ready()) {
    std::fprintf(stderr, "the test server did not start (run from the repository root)\n");
    return 1;
  }

  vorel::pomelo::ClientConfig config;
  config.caFile = server.caFile();
  PomeloClient client(config);
  std::mutex mutex;
  std::condition_variable cv;
  bool connected = false;
  // Registered before connect, so the event cannot fire unseen.
  client.addEventHandler([&](vorel::pomelo::Event event, const std::string&, const std::string&) {
    if (event != vorel::pomelo::Event::kConnected) return;
    std::lock_guard<std::mutex> lock(mutex);
    connected = true;
    cv.notify_all();
  });
  if (client.connect(server.address(), 3080) != 0) return 1;
  {
    std::unique_lock<std::mutex> lock(mutex);
    // A zero from connect is not taken as a finished connection; the event has to arrive within 10
    // seconds.
    if (!cv.wait_for(lock, 10s, [&] { return connected; })) {
      std::fprintf(stderr, "no connection\n");
      return 1;
    }
  }
  if (!sequential(client, 500, 0)) return 1;  // warm both ends up

  // Best of three for each side, interleaved.
  double ours = 1e18, node = 1e18;
  for (int round = 0; round < 3; ++round) {
    const double n = nodeClientMs(server, count);
    const double o = oursMs(client, count);
    // Checked before the minimum is taken, because -1 would otherwise win as the best time.
    if (n < 0 || o < 0) {
      std::fprintf(stderr, "a run failed (node %.1f, ours %.1f)\n", n, o);
      return 1;
    }
    node = std::min(node, n);
    ours = std::min(ours, o);
  }
  std::printf(
      "pomelo: %d sequential requests over loopback TLS: ours %.1f ms, node client %.1f ms\n",
      count, ours, node);
  std::printf("pomelo: ratio ours/node = %.2fx (goal <= 1.0x)\n", ours / node);

  const int threads = 8;
  // Integer division drops the remainder: 10000 requests give 1250 per thread, while 10001 still
  // give 1250. The rate below therefore uses threads * perThread, not count.
  const int perThread = count / threads;
  std::vector<std::thread> workers;
  // char rather than bool, since vector<bool> packs neighbours into one word and the threads'
  // writes would race.
  std::vector<char> ok(threads, 0);
  const auto start = Clock::now();
  for (int t = 0; t < threads; ++t) {
    // t is copied because the loop changes it; t + 1 keeps the ids apart from the sequential runs,
    // which use 0.
    workers.emplace_back([&, t] { ok[t] = sequential(client, perThread, t + 1); });
  }
  for (auto& worker : workers) worker.join();
  // Read after the joins, so it covers starting the threads and waiting for the slowest one.
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  for (char good : ok) {
    if (!good) {
      std::fprintf(stderr, "a thread's request failed\n");
      return 1;
    }
  }
  std::printf("pomelo: %d threads x %d requests: %.0f requests/s\n", threads, perThread,
              threads * perThread / seconds);
  return 0;
}
