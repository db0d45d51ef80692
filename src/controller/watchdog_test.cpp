#include "controller/watchdog.h"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <chrono>
#include <cstdio>

namespace vorel {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(Heartbeat, RefusedOnlyWhenTheScriptSeesTheNetworkButTheSessionIsOffline) {
  struct Case {
    int32_t state;
    bool online;
    bool counts;
  } cases[] = {
      {1, false, false}, {1, true, true}, {0, false, true}, {2, false, true}, {-1, true, true}};
  for (const Case& c : cases) {
    std::atomic<int32_t> beat{5};
    EXPECT_EQ(countHeartbeat(beat, c.state, c.online), c.counts) << c.state << c.online;
    EXPECT_EQ(beat.load(), c.counts ? 6 : 5);
  }
}

#ifdef _WIN32
TEST(Watchdog, EndsTheHostWith2000) {
  GTEST_SKIP() << "each case runs in a forked copy of this process and times its life: POSIX only";
}
#else
// Runs body in a forked child and returns its exit status as a POSIX parent sees it, and how
// long the child lived.
struct ChildResult {
  int code;
  Clock::duration lived;
};
template <class Body>
ChildResult runChild(Body body) {
  std::fflush(nullptr);
  const auto start = Clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    body();
    _exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, Clock::now() - start};
}

TEST(Watchdog, EndsAHostThatNeverTouchesWith2000AfterTwentySeconds) {
  ChildResult r = runChild([] {
    std::atomic<int32_t> beat{0};
    std::thread t = startWatchdog(&beat);
    t.join();  // never returns
  });
  EXPECT_EQ(r.code, 208);  // 2000 & 0xff
  EXPECT_GE(r.lived, 19500ms);
  EXPECT_LT(r.lived, 25s);
}

// The same rules with a short period, so the cases that need several periods stay quick.
constexpr auto kPeriod = 300ms;

TEST(Watchdog, NeverEndsAHostThatKeepsTouching) {
  ChildResult r = runChild([] {
    std::atomic<int32_t> beat{0};
    std::thread t = startWatchdog(&beat, kPeriod);
    t.detach();
    for (int i = 0; i < 20; ++i) {  // ten periods, a heartbeat every half period
      countHeartbeat(beat, 0, false);
      std::this_thread::sleep_for(kPeriod / 2);
    }
    _exit(0);
  });
  EXPECT_EQ(r.code, 0);
}

TEST(Watchdog, RefusedHeartbeatsEndTheHostAtTheFirstCheck) {
  ChildResult r = runChild([] {
    std::atomic<int32_t> beat{0};
    std::thread t = startWatchdog(&beat, kPeriod);
    t.detach();
    for (;;) {
      countHeartbeat(beat, 1, false);  // the session never gets online
      std::this_thread::sleep_for(kPeriod / 3);
    }
  });
  EXPECT_EQ(r.code, 208);
  EXPECT_LT(r.lived, kPeriod * 2);
}

TEST(Watchdog, OneHeartbeatBeforeTheFirstCheckGivesOneMorePeriod) {
  ChildResult r = runChild([] {
    std::atomic<int32_t> beat{0};
    std::thread t = startWatchdog(&beat, kPeriod);
    t.detach();
    std::this_thread::sleep_for(kPeriod * 2 / 3);
    countHeartbeat(beat, 0, false);
    std::this_thread::sleep_for(kPeriod * 10);
    _exit(0);
  });
  EXPECT_EQ(r.code, 208);
  EXPECT_GE(r.lived, kPeriod * 2);
  EXPECT_LT(r.lived, kPeriod * 3);
}
#endif

}  // namespace
}  // namespace vorel
