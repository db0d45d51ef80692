// RetryTable: failed attempts per record id, shared by the tasks of all engines of one kind
// (downloads, uploads), each table behind its own mutex. Any thread.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>

namespace vorel {

class RetryTable {
 public:
  // Counts one more failure of id. True when id had already failed `allowed` times: the item
  // is given up and its entry removed; false when the failure only counted.
  bool failedAgain(int64_t id, int32_t allowed) {
    std::lock_guard<std::mutex> lock(mutex_);
    int32_t& count = counts_[id];
    if (count >= allowed) {
      counts_.erase(id);
      return true;
    }
    ++count;
    return false;
  }
  void forget(int64_t id) {
    std::lock_guard<std::mutex> lock(mutex_);
    counts_.erase(id);
  }
  // Forgets every id (a new database, whose ids start again).
  void clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    counts_.clear();
  }
  int32_t count(int64_t id) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = counts_.find(id);
    return it == counts_.end() ? 0 : it->second;
  }

 private:
  std::mutex mutex_;
  std::map<int64_t, int32_t> counts_;  // guarded by mutex_
};

// The two process-wide tables; never destroyed (engine threads use them until the end).
inline RetryTable& downloadRetries() {
  static auto* table = new RetryTable;
  return *table;
}
inline RetryTable& uploadRetries() {
  static auto* table = new RetryTable;
  return *table;
}

}  // namespace vorel
