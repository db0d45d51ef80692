// SharedObjects: the objects of the controller that every engine uses: the account
// database, the settings and the task pool. The controller implements it; all three live
// longer than every engine, and each is safe to use from any thread (the account database
// serializes on its connection, the settings are atomics, the pool's queue has its lock).
#pragma once

namespace vorel {

class AccountDB;
class ThreadPool;
struct SyncSettings;

class SharedObjects {
 public:
  virtual ~SharedObjects() = default;

  virtual AccountDB& accountDb() = 0;
  virtual const SyncSettings& settings() = 0;
  virtual ThreadPool& taskPool() = 0;
};

}  // namespace vorel
