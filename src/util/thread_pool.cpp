#include "util/thread_pool.h"

#include "util/system.h"

namespace vorel {

ThreadPool::ThreadPool(size_t n) {
  workers_.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    workers_.emplace_back([this] {
      nameThisThread("vorel-pool");
      workerLoop();
    });
  }
}

ThreadPool::~ThreadPool() { shutdown(); }

void ThreadPool::shutdown() {
  std::lock_guard<std::mutex> joining(joinMutex_);
  {
    std::lock_guard<std::mutex> lock(queueMutex_);
    stop_ = true;
  }
  condition_.notify_all();
  // The workers drain the queue before they leave, so everything queued so far has run when
  // the joins return.
  for (std::thread& worker : workers_) {
    if (worker.joinable()) worker.join();
  }
  workers_.clear();
}

void ThreadPool::workerLoop() {
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock<std::mutex> lock(queueMutex_);
      condition_.wait(lock, [this] { return stop_ || !tasks_.empty(); });
      if (stop_ && tasks_.empty()) return;
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    // A packaged task keeps its exception in its future; nothing reaches the worker from there.
    // The guard is for the wrapper itself, so that no task can end a worker.
    try {
      task();
    } catch (...) {
    }
  }
}

}  // namespace vorel
