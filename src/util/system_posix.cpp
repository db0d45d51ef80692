#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>

#include <cstdlib>

#include "util/system.h"

namespace vorel {

bool localTime(std::time_t when, std::tm* out) { return ::localtime_r(&when, out) != nullptr; }

void ignoreBrokenPipeSignal() {
  struct sigaction current {};
  // A null new action only reads the current one, so a host's own handler stays.
  if (sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) {
    signal(SIGPIPE, SIG_IGN);
  }
}

bool isIpAddress(const std::string& host) {
  unsigned char buf[sizeof(struct in6_addr)];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

void nameThisThread(const char* name) {
#if defined(__linux__)
  (void)pthread_setname_np(pthread_self(), name);
#else
  (void)name;
#endif
}

std::string environmentUtf8(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

}  // namespace vorel
