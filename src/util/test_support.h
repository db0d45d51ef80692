// Shared support of the C++ unit tests: waiting for a condition instead of sleeping.
// Header-only, test-only.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace vorel::testing {

// Polls condition until it holds or limit passed; whether it held. The limit is generous on
// purpose: it only bounds a failing test, and a loaded machine may be slow to get there.
inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return condition();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace vorel::testing
