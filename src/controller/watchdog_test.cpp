#include "controller/watchdog.h"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <chrono>
#include <cstdio>
#ifdef _WIN32
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "util/test_folder.h"
#include "util/test_process.h"
#endif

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

// Runs body in a child and returns its exit status as the parent sees it (POSIX: the low 8
// bits, 2000 arrives as 208), and how long the child lived. POSIX forks; Windows has no fork,
// so there the child is a death test's (this program run again), and its life is counted from
// the moment it reached body (it writes that time into a file the parent names): the start of
// a program takes long and varies under load.
struct ChildResult {
  int code;
  Clock::duration lived;
};
#ifdef _WIN32
constexpr int kWatchdogExit = 2000;
int lastExitCode = -1;
bool recordExitCode(int code) {
  lastExitCode = code;
  return true;
}
template <class Body>
ChildResult runChild(Body body) {
  testutil::TestFolder dir;
  const char* inherited = std::getenv("VOREL_CHILD_STARTED");
  const std::string started = ::testing::internal::InDeathTestChild() && inherited
                                  ? std::string(inherited)
                                  : dir / "started";
  testutil::setEnv("VOREL_CHILD_STARTED", started);
  std::fflush(nullptr);
  EXPECT_EXIT(
      {
        std::ofstream(std::filesystem::path(std::u8string(started.begin(), started.end())))
            << Clock::now().time_since_epoch().count() << std::endl;
        body();
        std::_Exit(0);
      },
      recordExitCode, "");
  const auto end = Clock::now();
  long long ticks = 0;
  std::ifstream(std::filesystem::path(std::u8string(started.begin(), started.end()))) >> ticks;
  return {lastExitCode, end - Clock::time_point(Clock::duration(ticks))};
}
#else
constexpr int kWatchdogExit = 2000 & 0xff;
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
#endif

TEST(Watchdog, EndsAHostThatNeverTouchesWith2000AfterTwentySeconds) {
  ChildResult r = runChild([] {
    std::atomic<int32_t> beat{0};
    std::thread t = startWatchdog(&beat);
    t.join();  // never returns
  });
  EXPECT_EQ(r.code, kWatchdogExit);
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
  EXPECT_EQ(r.code, kWatchdogExit);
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
  EXPECT_EQ(r.code, kWatchdogExit);
  EXPECT_GE(r.lived, kPeriod * 2);
  EXPECT_LT(r.lived, kPeriod * 3);
}

}  // namespace
}  // namespace vorel
