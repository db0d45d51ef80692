// The process-wide configuration that initialize fills before the controller exists.
// Written on the script thread before any engine thread starts; read everywhere without a lock.
#pragma once

#include <cstdint>
#include <limits>
#include <string>

namespace vorel {

struct AppConfig {
  int64_t accountId = -1;
  std::string sessionId;
  std::string dataFolder;
  std::string markerFileName;
  std::string fileServerHost;
  std::string sessionServerHost;
  int32_t notifierPort = 0;
  int32_t enterpriseId = 0;
  bool useHttps = true;
  bool simpleTransfer = false;
  uint64_t uploadBlockSize = 16777216;  // 16 MiB; the largest value turns block uploads off

  static constexpr uint64_t kNoBlockUploads = std::numeric_limits<uint64_t>::max();
};

// The one instance. Never destroyed (engine threads read it while the host exits).
AppConfig& appConfig();

}  // namespace vorel
