#include <winsock2.h>  // and windows.h, which must not come before it
#include <ws2tcpip.h>

#include "util/paths.h"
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

// From the process's own environment block, which _putenv_s and the host's runtime (libuv)
// both change, rather than the C runtime's copy of it.
std::string environmentUtf8(const char* name) {
  const std::u16string wideName = toWide(name);
  const auto* n = reinterpret_cast<const wchar_t*>(wideName.c_str());
  std::u16string value(256, u'\0');
  for (;;) {
    const DWORD got = GetEnvironmentVariableW(n, reinterpret_cast<wchar_t*>(value.data()),
                                              static_cast<DWORD>(value.size()));
    if (got == 0) return "";  // not set, or set to nothing
    if (got < value.size()) {
      value.resize(got);
      return toUtf8(value);
    }
    value.resize(got);  // the size it needs, its terminating zero included
  }
}

}  // namespace vorel
