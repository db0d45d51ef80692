/*
 * Checks the pool's promises on order, concurrency, exceptions, argument copies and shutdown.
 * Tasks report through locals captured by reference, guarded by a mutex or atomic where threads
 * share them. Where timing matters, a Gate holds the workers busy, so the test can look at or
 * change things while other tasks are still queued, and then opens it to let the queue drain.
 */
#include "util/thread_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace vorel {
namespace {

using namespace std::chrono_literals;

// A gate that tasks wait at until the test opens it.
class Gate {
 public:
  void open() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      open_ = true;
    }
    // Wakes all waiters, since several workers can be blocked here at once.
    cv_.notify_all();
  }
  void wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    // The gate never closes again, so a task that arrives after open() passes straight through.
    cv_.wait(lock, [this] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool open_ = false;
};

TEST(ThreadPool, OneWorkerRunsTasksInOrderOneAfterAnother) {
  std::mutex mutex;
  std::vector<std::string> events;
  auto record = [&](const std::string& e) {
    std::lock_guard<std::mutex> lock(mutex);
    events.push_back(e);
  };
  {
    // The inner scope joins the worker before events is read, so that read needs no lock.
    ThreadPool pool(1);
    for (int i = 1; i <= 3; ++i) {
      // The futures are dropped at once, as every caller does; that neither waits nor cancels.
      (void)pool.enqueue([&record, i] {
        record("start " + std::to_string(i));
        // Later tasks sleep less (30, 15, 10 ms), so if they overlapped, "end 3" would come before
        // "end 1".
        std::this_thread::sleep_for(std::chrono::milliseconds(30 / i));
        record("end " + std::to_string(i));
      });
    }
  }  // the destructor lets the queue drain
  EXPECT_EQ(events,
            (std::vector<std::string>{"start 1", "end 1", "start 2", "end 2", "start 3", "end 3"}));
}

TEST(ThreadPool, TenWorkersRunAtMostTenAtOnce) {
  ThreadPool pool(10);
  Gate gate;
  std::mutex mutex;
  std::condition_variable changed;
  int running = 0, most = 0, done = 0;
  std::vector<std::future<void>> futures;
  futures.reserve(20);
  for (int i = 0; i < 20; ++i) {
    futures.push_back(pool.enqueue([&] {
      {
        std::lock_guard<std::mutex> lock(mutex);
        // Counts itself before taking the maximum, under the mutex, so most holds the true peak.
        most = std::max(most, ++running);
      }
      changed.notify_all();
      gate.wait();
      std::lock_guard<std::mutex> lock(mutex);
      --running;
      ++done;
    }));
  }
  {
    std::unique_lock<std::mutex> lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, 10s, [&] { return running == 10; }));
    // Ten are blocked at the gate; an eleventh must not start however long we wait.
    EXPECT_FALSE(changed.wait_for(lock, 100ms, [&] { return running > 10; }));
  }
  gate.open();
  // get() returns once its task has finished, so most and done can then be read without the mutex.
  for (auto& f : futures) f.get();
  EXPECT_EQ(most, 10);
  EXPECT_EQ(done, 20);
}

TEST(ThreadPool, ThrowingTaskDoesNotEndItsWorker) {
  ThreadPool pool(1);
  std::future<int> failed = pool.enqueue([]() -> int { throw std::runtime_error("boom"); });
  (void)pool.enqueue([] { throw 42; });  // dropped, and not even a std::exception
  // Queued behind both throwing tasks on the only worker, so its result shows that the worker
  // survived them.
  std::future<std::string> next = pool.enqueue(
      [](const std::string& a, int b) { return a + std::to_string(b); }, std::string("still "), 1);
  EXPECT_EQ(next.get(), "still 1");
  try {
    failed.get();
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "boom");
  }
}

TEST(ThreadPool, ArgumentsAreCopiedIntoTheTask) {
  ThreadPool pool(1);
  // Occupies the only worker, so text changes while the next task is still queued.
  Gate gate;
  (void)pool.enqueue([&gate] { gate.wait(); });
  std::string text = "before";
  std::future<std::string> f = pool.enqueue([](const std::string& s) { return s; }, text);
  text = "after";  // the task has not run yet
  gate.open();
  EXPECT_EQ(f.get(), "before");
}

TEST(ThreadPool, ShutdownRunsWhatIsQueuedThenRefusesWork) {
  ThreadPool pool(2);
  std::atomic<int> ran{0};
  Gate gate;
  (void)pool.enqueue([&] { gate.wait(); });
  (void)pool.enqueue([&] { gate.wait(); });
  for (int i = 0; i < 50; ++i) (void)pool.enqueue([&] { ++ran; });
  // Both workers wait at the gate and shutdown() blocks this thread, so another thread must open
  // it; the 50 ms delay lets shutdown() begin with the counting tasks still queued.
  std::thread opener([&] {
    std::this_thread::sleep_for(50ms);
    gate.open();
  });
  pool.shutdown();
  EXPECT_EQ(ran.load(), 50);
  opener.join();
  try {
    (void)pool.enqueue([] {});
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "enqueue on stopped ThreadPool");
  }
  pool.shutdown();  // again: nothing happens, and the destructor after it neither
}

}  // namespace
}  // namespace vorel
