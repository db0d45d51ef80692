// What the remote polling and the remote application of one engine share: the folders to
// poll by themselves after the root poll, the order of a full re-scan, the name cache, the
// sequence of the last complete root fetch and the count of finished scans.
//
// Thread contract: server answers are handled on the engine's task thread (as closures), and
// the round reads these fields on the same thread between polls, so nothing here is locked.
// REQUIRES: used by the task thread only, or by one thread while the task thread is not
// running (tests).
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>

namespace vorel {

struct RemoteShared {
  // Server ids of folders to poll one by one after the next root poll, in ascending order.
  std::set<int64_t> foldersToPoll;
  // A full scan is due at the next round instead of the database check.
  bool reparse = false;
  // Server id -> name of folders met in fetches (the root under its local name), used to
  // build the local path of an item whose parent has no row yet. Survives between fetches.
  std::map<int64_t, std::string> nameCache;
  // The sequence of the last complete fetch of the whole sync folder; -1 until known (or when
  // it must be read again from the account database).
  int64_t sequence = -1;
  // Folders removed here whose removal had not been sent when a server item new to this side
  // came into them: the folder came back for the new item, and what was in it when it was
  // removed here is removed by itself when the folder's own poll reports it. Forgotten once
  // the folder was polled.
  std::set<int64_t> splitRemovals;
  // Server ids of the items that brought such folders back, and of the folders between them
  // and the folder: the folder's poll keeps them. Forgotten with the last split.
  std::set<int64_t> unseenItems;
  // Full scans finished since the engine started: a remote change that waits for a scan to
  // settle what is missing here waits until this has moved on.
  uint64_t scans = 0;
};

}  // namespace vorel
