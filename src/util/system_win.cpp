#include <winsock2.h>
#include <ws2tcpip.h>

#include "util/system.h"

namespace vorel {

bool localTime(std::time_t when, std::tm* out) { return ::localtime_s(out, &when) == 0; }

void ignoreBrokenPipeSignal() {}  // a broken connection is an error of the call on Windows

bool isIpAddress(const std::string& host) {
  unsigned char buf[sizeof(IN6_ADDR)];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

// The host's own tools name its threads; the engine's stay unnamed here.
void nameThisThread(const char*) {}

}  // namespace vorel
