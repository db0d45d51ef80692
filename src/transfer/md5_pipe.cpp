/*
 * Digests a stream on the feeding thread at first and on a worker once it grows. update then
 * copies data into current_, handOver queues it, and work digests the queue in order. md5_ has no
 * lock: starting and joining the worker pass it from one thread to the other, so the feeder may
 * touch it only while no worker runs. Both sides wait on the same condition variable, for room or
 * for data.
 */
#include "transfer/md5_pipe.h"

#include <cstdio>
#include <cstring>

#include "util/paths.h"

namespace vorel {

Md5Pipe::Md5Pipe() = default;

// Destroying a std::thread that is still joinable terminates the process, so the worker is joined
// here.
Md5Pipe::~Md5Pipe() { stopWorker(); }

void Md5Pipe::reset() {
  // Must come first: the worker uses md5_ without a lock.
  stopWorker();
  md5_.reset();
  inlineFed_ = 0;
  current_.clear();
}

void Md5Pipe::update(const void* data, size_t size) {
  if (size == 0) return;
  if (!threaded_) {
    // A piece is never split between the two modes. With 4194300 bytes fed, 4 more reach the limit
    // exactly and stay inline, while 5 more go to the worker whole.
    if (inlineFed_ + size <= kInlineBytes) {
      md5_.update(data, size);
      inlineFed_ += size;
      return;
    }
    startWorker();
  }
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    if (current_.capacity() < kChunkBytes) current_.reserve(kChunkBytes);
    // A piece of 1280 KiB on an empty chunk hands over two chunks of 512 KiB and leaves 256 KiB in
    // current_.
    const size_t room = kChunkBytes - current_.size();
    const size_t n = size < room ? size : room;
    current_.append(p, n);
    p += n;
    size -= n;
    if (current_.size() == kChunkBytes) handOver();
  }
}

bool Md5Pipe::updateFromFile(const std::string& path, long long length) {
  FILE* f = openRegularFileUtf8(path);
  if (f == nullptr) return false;
  std::vector<unsigned char> buf(kChunkBytes);
  long long left = length;
  while (left > 0) {
    const size_t want =
        left < static_cast<long long>(buf.size()) ? static_cast<size_t>(left) : buf.size();
    const size_t got = std::fread(buf.data(), 1, want, f);
    // End of file and read error both stop here and give false, but the bytes read so far are
    // already in the digest.
    if (got == 0) break;
    update(buf.data(), got);
    left -= static_cast<long long>(got);
  }
  std::fclose(f);
  return left == 0;
}

std::string Md5Pipe::hex() {
  if (threaded_) {
    // The partly filled chunk has to be queued before closing_ is set, or the worker could leave
    // without it.
    if (!current_.empty()) handOver();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      closing_ = true;
    }
    changed_.notify_all();
    worker_.join();
    threaded_ = false;
    // The chunks are not needed any more: a task may wait a while before it is destroyed.
    spare_.clear();
    current_ = std::string();
  }
  return md5_.hex();
}

void Md5Pipe::startWorker() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    closing_ = false;
    queue_.clear();
    queued_ = 0;
  }
  threaded_ = true;
  // The thread's start orders the inline part of the digest before the worker's.
  worker_ = std::thread([this] { work(); });
}

void Md5Pipe::handOver() {
  std::string next;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    // Tested before adding, so 3.5 MiB queued still admits a full chunk and reaches 4 MiB. The
    // chunk being digested counts too, until work subtracts it.
    changed_.wait(lock, [this] { return queued_ < kMaxQueuedBytes; });
    queued_ += current_.size();
    queue_.push_back(std::move(current_));
    if (!spare_.empty()) {
      next = std::move(spare_.back());
      spare_.pop_back();
    }
  }
  changed_.notify_all();
  // A spare still holds its old bytes; clear drops them but keeps the capacity for refilling.
  next.clear();
  current_ = std::move(next);
}

void Md5Pipe::stopWorker() {
  if (!threaded_) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    closing_ = true;
    // What waits is not wanted any more (the chunk being digested is counted off by the
    // worker itself).
    for (const std::string& chunk : queue_) queued_ -= chunk.size();
    // With the queue emptied the worker returns after its current chunk, whereas hex leaves the
    // queue in place to be digested.
    queue_.clear();
  }
  changed_.notify_all();
  worker_.join();
  threaded_ = false;
}

void Md5Pipe::work() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    changed_.wait(lock, [this] { return closing_ || !queue_.empty(); });
    if (queue_.empty()) return;  // closing, everything digested
    std::string chunk = std::move(queue_.front());
    queue_.pop_front();
    // Digesting without the lock lets the feeder queue more chunks meanwhile.
    lock.unlock();
    md5_.update(chunk.data(), chunk.size());
    lock.lock();
    queued_ -= chunk.size();
    if (spare_.size() < 2) spare_.push_back(std::move(chunk));
    changed_.notify_all();
  }
}

}  // namespace vorel
