// Small services of the operating system whose calls differ between POSIX (system_posix.cpp)
// and Windows (system_win.cpp): local time, the broken-pipe signal, address literals, thread
// names, the environment. Any thread.
#pragma once

#include <ctime>
#include <string>

namespace vorel {

// The local time of when (localtime_r, localtime_s). Whether it could be given.
bool localTime(std::time_t when, std::tm* out);
// A write to a socket whose peer has gone fails with an error instead of ending the process:
// POSIX ignores SIGPIPE unless the host installed a handler of its own; Windows has no such
// signal. Called once before the first connection.
void ignoreBrokenPipeSignal();
// Whether host is an IPv4 or IPv6 address literal (inet_pton), not a name.
bool isIpAddress(const std::string& host);
// Names the calling thread for profilers and /proc (at most 15 characters are kept on Linux);
// nothing where the system has no such names.
void nameThisThread(const char* name);
// The value of the environment variable name as UTF-8 (a path in it, for one, keeps every
// character: Windows holds the environment in UTF-16, and its narrow view is the ANSI code
// page); empty when it is not set.
std::string environmentUtf8(const char* name);

}  // namespace vorel
