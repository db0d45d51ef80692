// The heartbeat of the script side and the watchdog that ends the process when it stops.
// countHeartbeat runs on the script thread; the watchdog thread only reads the counter.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

namespace vorel {

inline constexpr std::chrono::milliseconds kWatchdogPeriod{20000};
inline constexpr int kWatchdogExitCode = 2000;  // a POSIX parent sees 208

// touch: a script side that sees the network up (1) while the session is offline is refused,
// so that a session stuck offline ends the process in time. Returns whether it counted.
bool countHeartbeat(std::atomic<int32_t>& heartbeat, int32_t networkingState, bool sessionOnline);

// The watchdog's body: ends the process with exit code 2000 at the first period in which the
// counter did not move (the first check comes one period after the start). Never returns.
// REQUIRES: heartbeat outlives the process's threads (the controller is never destroyed).
[[noreturn]] void watchdogLoop(const std::atomic<int32_t>* heartbeat,
                               std::chrono::milliseconds period);

// Starts watchdogLoop on a thread of its own; the thread is never joined.
std::thread startWatchdog(const std::atomic<int32_t>* heartbeat,
                          std::chrono::milliseconds period = kWatchdogPeriod);

}  // namespace vorel
