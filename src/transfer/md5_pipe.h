// Md5Pipe: an MD5 digest of a stream, computed beside the thread that feeds it. The first
// bytes are digested at once, on the feeding thread; past kInlineBytes the digest moves to a
// worker thread of its own, which takes the data in copied chunks through a bounded queue, so
// that writing a large download and digesting it overlap instead of taking turns.
//
// Thread contract: one thread feeds it (update, updateFromFile, reset, hex); the worker is
// internal. At most kMaxQueuedBytes wait in the queue: the feeder waits when they are reached.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "transfer/md5_stream.h"

namespace vorel {

class Md5Pipe {
 public:
  static constexpr size_t kInlineBytes = size_t{4} << 20;
  static constexpr size_t kChunkBytes = size_t{512} << 10;
  static constexpr size_t kMaxQueuedBytes = size_t{4} << 20;

  Md5Pipe();
  ~Md5Pipe();
  Md5Pipe(const Md5Pipe&) = delete;
  Md5Pipe& operator=(const Md5Pipe&) = delete;

  // Starts again from no data (the worker, if any, is stopped first).
  void reset();
  void update(const void* data, size_t size);
  // Adds the first `length` bytes of the file at path; false when they cannot be read.
  bool updateFromFile(const std::string& path, long long length);
  // The 32 lowercase hex digits of everything fed; empty when the digest failed. Ends it.
  std::string hex();

 private:
  void startWorker();
  // Hands the current chunk to the worker, waiting while the queue is full.
  void handOver();
  void stopWorker();
  void work();

  Md5Stream md5_;  // the feeder's until the worker starts, then the worker's
  size_t inlineFed_ = 0;
  bool threaded_ = false;
  std::string current_;  // feeder only: the chunk being filled
  std::thread worker_;

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::string> queue_;   // guarded by mutex_
  std::vector<std::string> spare_;  // guarded by mutex_: emptied chunks to fill again
  size_t queued_ = 0;               // guarded by mutex_: bytes in queue_
  bool closing_ = false;            // guarded by mutex_
};

}  // namespace vorel
