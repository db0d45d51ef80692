/*
 * Counts heartbeats into a shared atomic counter and ends the process from a second thread once
 * that counter stays unchanged for a period.
 */
#include "controller/watchdog.h"

#include "util/exit.h"
#include "util/log.h"

namespace vorel {

bool countHeartbeat(std::atomic<int32_t>& heartbeat, int32_t networkingState, bool sessionOnline) {
  if (networkingState == 1 && !sessionOnline) {
    logPrint("pomelo outside is connected, but inside is not...\n");
    return false;
  }
  const int32_t count = heartbeat.fetch_add(1) + 1;
  logPrint("_internalBEAT:%d, networkingStat:%d\n", count, networkingState);
  return true;
}

void watchdogLoop(const std::atomic<int32_t>* heartbeat, std::chrono::milliseconds period) {
  std::this_thread::sleep_for(period);
  int32_t seen = heartbeat->load();
  // A counter still 0 after the first period skips the loop, so a host without a counted heartbeat
  // ends after one period. A nonzero count becomes the value the next period must change.
  if (seen != 0) {
    for (;;) {
      std::this_thread::sleep_for(period);
      const int32_t now = heartbeat->load();
      if (now == seen) break;
      seen = now;
    }
  }
  logPrint("_internalBEAT HAS NOT BEEN UPDATED FOR A LONG TIME\n");
  exitProcess(kWatchdogExitCode);
}

std::thread startWatchdog(const std::atomic<int32_t>* heartbeat, std::chrono::milliseconds period) {
  return std::thread([heartbeat, period] { watchdogLoop(heartbeat, period); });
}

}  // namespace vorel
