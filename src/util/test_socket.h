// Test support: the few socket calls that differ between winsock and POSIX, for the tests'
// own small servers. Header-only, test-only.
#pragma once

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace vorel::testutil {

#ifdef _WIN32
using Socket = SOCKET;
inline void closeSocket(Socket s) { ::closesocket(s); }
inline int pollOne(Socket s, int timeoutMs) {
  WSAPOLLFD p{s, POLLRDNORM, 0};
  return ::WSAPoll(&p, 1, timeoutMs);
}
inline constexpr int kSendFlags = 0;
// Winsock is ready from construction on (curl_global_init would start it too, later).
struct SocketsStarted {
  SocketsStarted() {
    WSADATA data;
    (void)WSAStartup(MAKEWORD(2, 2), &data);
  }
};
#else
using Socket = int;
inline void closeSocket(Socket s) { ::close(s); }
inline int pollOne(Socket s, int timeoutMs) {
  pollfd p{s, POLLIN, 0};
  return ::poll(&p, 1, timeoutMs);
}
inline constexpr int kSendFlags = MSG_NOSIGNAL;
struct SocketsStarted {};
#endif

}  // namespace vorel::testutil
