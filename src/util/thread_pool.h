// A fixed-size pool of worker threads taking callables from one FIFO queue.
// enqueue may be called from any thread, also while the caller holds locks of its own.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <type_traits>
#include <vector>

namespace vorel {

class ThreadPool {
 public:
  explicit ThreadPool(size_t n);
  // Stops the pool: the queued tasks still run, then the workers are joined.
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  // Queues f(args...) and returns its future; callers may drop it at once (dropping neither
  // waits nor cancels). An exception from the task goes into the future. Throws
  // std::runtime_error("enqueue on stopped ThreadPool") after shutdown().
  template <class F, class... Args>
  auto enqueue(F&& f, Args&&... args) -> std::future<std::invoke_result_t<F, Args...>>;

  // Refuses new work, lets the workers finish what is queued, joins them. Idempotent.
  // REQUIRES: not called from one of this pool's workers.
  void shutdown();

 private:
  void workerLoop();

  std::vector<std::thread> workers_;  // constant after construction until shutdown joins them
  std::deque<std::function<void()>> tasks_;  // guarded by queueMutex_
  std::mutex queueMutex_;  // the innermost lock of the system: nothing is taken while it is held
  std::condition_variable condition_;  // a task arrived, or stop_ was set
  bool stop_ = false;                  // guarded by queueMutex_
  std::mutex joinMutex_;               // serialises shutdown calls
};

template <class F, class... Args>
auto ThreadPool::enqueue(F&& f, Args&&... args) -> std::future<std::invoke_result_t<F, Args...>> {
  using R = std::invoke_result_t<F, Args...>;
  auto task = std::make_shared<std::packaged_task<R()>>(
      [fn = std::forward<F>(f), ... a = std::forward<Args>(args)]() mutable -> R {
        return std::invoke(fn, a...);
      });
  std::future<R> result = task->get_future();
  {
    std::lock_guard<std::mutex> lock(queueMutex_);
    if (stop_) throw std::runtime_error("enqueue on stopped ThreadPool");
    tasks_.emplace_back([task] { (*task)(); });
  }
  condition_.notify_one();
  return result;
}

}  // namespace vorel
