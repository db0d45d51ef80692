// initialize's arguments once converted, and the configuration they make. No Node-API here, so
// that the configuration step can be tested alone. Script thread, before the controller exists.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "addon/arg_values.h"
#include "util/app_config.h"
#include "util/log.h"

namespace vorel::addon {

// Positions 0 to 5 as UTF-8 text, 8 and 9 as 32-bit numbers, 10 and 11 as flags; positions 6
// and 7 are converted and dropped by the caller.
struct InitializeArgs {
  std::string accountId;  // decimal text, read by accountIdValue
  std::string sessionId;
  std::string dataFolder;
  std::string markerFileName;
  std::string fileServerHost;
  std::string sessionServerHost;
  int32_t notifierPort = 0;
  int32_t enterpriseId = 0;
  bool useHttps = false;
  bool simpleTransfer = false;
};

// Stores the values into config, logs the two flags, and turns block uploads off for simple
// transfers. Everything initialize does before the log holder and the controller.
inline void storeConfiguration(InitializeArgs args, AppConfig& config) {
  config.accountId = accountIdValue(args.accountId);
  config.sessionId = std::move(args.sessionId);
  config.dataFolder = std::move(args.dataFolder);
  config.markerFileName = std::move(args.markerFileName);
  config.fileServerHost = std::move(args.fileServerHost);
  config.sessionServerHost = std::move(args.sessionServerHost);
  config.notifierPort = args.notifierPort;
  config.enterpriseId = args.enterpriseId;
  config.useHttps = args.useHttps;
  config.simpleTransfer = args.simpleTransfer;
  logPrint(
      "99999999999999999999999999999999999\n%d,%d\n"
      "999999999999999999999999999999999999999999\n",
      config.useHttps ? 1 : 0, config.simpleTransfer ? 1 : 0);
  if (config.simpleTransfer) config.uploadBlockSize = AppConfig::kNoBlockUploads;
}

}  // namespace vorel::addon
