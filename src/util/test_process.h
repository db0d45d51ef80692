// Test support: a child process (the test servers are Node scripts, and a test may run part of
// itself in this program started again) with its standard input and output as pipes to this
// process and its standard error shared with it. posix_spawn on POSIX, CreateProcessW on
// Windows; on both only the child's own pipe ends reach the child, so that a pipe sees its end
// when its child ends. Header-only, test-only; one object per child, used by one test thread
// (reading may go on in another thread).
#pragma once

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <cstdlib>
#include <cwchar>
#include <string>
#include <utility>
#include <vector>

#include "util/paths.h"

#ifndef _WIN32
extern char** environ;
#endif

namespace vorel::testutil {

// The Node program that runs the test servers: VOREL_TEST_NODE, else "node" (node.exe) from
// the search path.
inline std::string testNodeProgram() {
  const char* node = std::getenv("VOREL_TEST_NODE");
  return node && *node ? node : "node";
}

// The environment of this process (and of children started later); UTF-8 on both, whatever
// Windows' narrow code page.
inline void setEnv(const std::string& name, const std::string& value) {
#ifdef _WIN32
  (void)_wputenv_s(reinterpret_cast<const wchar_t*>(toWide(name).c_str()),
                   reinterpret_cast<const wchar_t*>(toWide(value).c_str()));
#else
  (void)::setenv(name.c_str(), value.c_str(), 1);
#endif
}
inline void unsetEnv(const std::string& name) {
#ifdef _WIN32
  (void)_putenv_s(name.c_str(), "");
#else
  (void)::unsetenv(name.c_str());
#endif
}

// This program's own file (a test binary), for a child that runs part of a test again.
inline std::string thisProgram() {
#ifdef _WIN32
  std::wstring name(32768, L'\0');
  const DWORD n = GetModuleFileNameW(nullptr, name.data(), static_cast<DWORD>(name.size()));
  return toUtf8(std::u16string(reinterpret_cast<const char16_t*>(name.data()), n));
#else
  std::string name(4096, '\0');
  const ssize_t n = ::readlink("/proc/self/exe", name.data(), name.size());
  name.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return name;
#endif
}

// Changes of a child's environment against this process's own: name and value, an empty
// value leaving the name out.
using EnvironmentChanges = std::vector<std::pair<std::string, std::string>>;

class TestProcess {
 public:
  TestProcess() = default;
  ~TestProcess() {
    stop();
    closeOutput();
  }
  TestProcess(const TestProcess&) = delete;
  TestProcess& operator=(const TestProcess&) = delete;

  // Starts program (looked up on the search path) with args, args[0] being the program's name
  // as it sees itself (POSIX; on Windows program stands there), in this process's environment
  // with changes. withInput: a pipe to its standard input, else it reads nothing. False when it
  // could not start.
  bool start(const std::string& program, const std::vector<std::string>& args, bool withInput,
             const EnvironmentChanges& changes = {}) {
#ifdef _WIN32
    SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
    HANDLE outRead = nullptr, outWrite = nullptr, inRead = nullptr, inWrite = nullptr;
    if (!CreatePipe(&outRead, &outWrite, &inheritable, 0)) return false;
    (void)SetHandleInformation(outRead, HANDLE_FLAG_INHERIT, 0);
    if (withInput) {
      if (!CreatePipe(&inRead, &inWrite, &inheritable, 0)) {
        CloseHandle(outRead);
        CloseHandle(outWrite);
        return false;
      }
      (void)SetHandleInformation(inWrite, HANDLE_FLAG_INHERIT, 0);
    } else {
      inRead = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable,
                           OPEN_EXISTING, 0, nullptr);
    }
    HANDLE err = nullptr;
    (void)DuplicateHandle(GetCurrentProcess(), GetStdHandle(STD_ERROR_HANDLE), GetCurrentProcess(),
                          &err, 0, TRUE, DUPLICATE_SAME_ACCESS);
    // Only these handles are inherited, whatever else of this process is inheritable.
    std::vector<HANDLE> handles = {inRead, outWrite};
    if (err) handles.push_back(err);
    SIZE_T size = 0;
    (void)InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    std::vector<char> list(size);
    auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(list.data());
    bool ok =
        InitializeProcThreadAttributeList(attributes, 1, 0, &size) &&
        UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles.data(),
                                  handles.size() * sizeof(HANDLE), nullptr, nullptr);
    STARTUPINFOEXW info{};
    info.StartupInfo.cb = sizeof info;
    info.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    info.StartupInfo.hStdInput = inRead;
    info.StartupInfo.hStdOutput = outWrite;
    info.StartupInfo.hStdError = err ? err : outWrite;
    // The program in place of args[0]; CreateProcessW looks it up on the search path.
    std::u16string line = quoted(toWide(program));
    for (size_t i = 1; i < args.size(); ++i) line += u' ' + quoted(toWide(args[i]));
    std::u16string environment = environmentBlock(changes);
    PROCESS_INFORMATION pi{};
    ok = ok && CreateProcessW(
                   nullptr, reinterpret_cast<wchar_t*>(line.data()), nullptr, nullptr, TRUE,
                   EXTENDED_STARTUPINFO_PRESENT | CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT,
                   environment.data(), nullptr, &info.StartupInfo, &pi);
    DeleteProcThreadAttributeList(attributes);
    CloseHandle(outWrite);
    if (inRead && inRead != INVALID_HANDLE_VALUE) CloseHandle(inRead);
    if (err) CloseHandle(err);
    if (!ok) {
      CloseHandle(outRead);
      if (inWrite) CloseHandle(inWrite);
      return false;
    }
    CloseHandle(pi.hThread);
    process_ = pi.hProcess;
    out_ = outRead;
    in_ = inWrite;
    return true;
#else
    int in[2] = {-1, -1}, out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return false;
    if (withInput && pipe2(in, O_CLOEXEC) != 0) {
      ::close(out[0]);
      ::close(out[1]);
      return false;
    }
    std::vector<std::string> copy = args;
    std::vector<char*> argv;
    argv.reserve(copy.size() + 1);
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (withInput) {
      posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    } else {
      posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    }
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::vector<std::string> entries;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string entry = *e;
      bool changed = false;
      for (const auto& [name, value] : changes) changed = changed || entry.starts_with(name + "=");
      if (!changed) entries.push_back(entry);
    }
    for (const auto& [name, value] : changes) {
      if (value.empty()) continue;
      std::string entry = name;
      entry += '=';
      entry += value;
      entries.push_back(std::move(entry));
    }
    std::vector<char*> envp;
    envp.reserve(entries.size() + 1);
    for (auto& e : entries) envp.push_back(e.data());
    envp.push_back(nullptr);
    const int rc =
        posix_spawnp(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (withInput) ::close(in[0]);
    if (rc != 0) {
      pid_ = -1;
      ::close(out[0]);
      if (withInput) ::close(in[1]);
      return false;
    }
    out_ = out[0];
    in_ = in[1];
    return true;
#endif
  }

  // Up to size bytes of the child's standard output; 0 or less at its end.
  long read(char* buf, size_t size) {
#ifdef _WIN32
    DWORD n = 0;
    if (!out_ || !ReadFile(out_, buf, static_cast<DWORD>(size), &n, nullptr)) return -1;
    return static_cast<long>(n);
#else
    return out_ < 0 ? -1 : static_cast<long>(::read(out_, buf, size));
#endif
  }

  // Writes all of data to the child's standard input.
  bool write(const std::string& data) {
#ifdef _WIN32
    DWORD n = 0;
    return in_ && WriteFile(in_, data.data(), static_cast<DWORD>(data.size()), &n, nullptr) &&
           n == data.size();
#else
    return in_ >= 0 && ::write(in_, data.data(), data.size()) == static_cast<ssize_t>(data.size());
#endif
  }

  // Waits until the child has ended by itself; its exit code (-1 when it did not exit).
  int wait() {
#ifdef _WIN32
    if (!process_) return -1;
    DWORD code = 0;
    const bool ended = WaitForSingleObject(process_, INFINITE) == WAIT_OBJECT_0 &&
                       GetExitCodeProcess(process_, &code);
    CloseHandle(process_);
    process_ = nullptr;
    return ended ? static_cast<int>(code) : -1;
#else
    if (pid_ <= 0) return -1;
    int status = 0;
    const pid_t ended = ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return ended > 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
#endif
  }

  // Ends the child (SIGTERM; TerminateProcess on Windows) and waits for it; its input closes.
  void stop() {
#ifdef _WIN32
    if (in_) CloseHandle(in_);
    in_ = nullptr;
    if (process_) {
      (void)TerminateProcess(process_, 1);
      (void)WaitForSingleObject(process_, INFINITE);
      CloseHandle(process_);
      process_ = nullptr;
    }
#else
    if (in_ >= 0) ::close(in_);
    in_ = -1;
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status;
      ::waitpid(pid_, &status, 0);
      pid_ = -1;
    }
#endif
  }

  // Whether the child was started and has not ended yet.
  bool running() {
#ifdef _WIN32
    return process_ && WaitForSingleObject(process_, 0) == WAIT_TIMEOUT;
#else
    if (pid_ <= 0) return false;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == 0) return true;
    pid_ = -1;  // ended, and its status taken
    return false;
#endif
  }

  // Ends the child at once, as a crash or a kill from outside would (SIGKILL; TerminateProcess
  // on Windows), and waits for it: nothing of it runs after this. Whether it was running and
  // ended so (not by itself before).
  bool kill() {
#ifdef _WIN32
    if (!process_) return false;
    const bool running = WaitForSingleObject(process_, 0) == WAIT_TIMEOUT;
    const bool killed = running && TerminateProcess(process_, kKilledCode) &&
                        WaitForSingleObject(process_, INFINITE) == WAIT_OBJECT_0;
    DWORD code = 0;
    const bool ended = killed && GetExitCodeProcess(process_, &code) && code == kKilledCode;
    CloseHandle(process_);
    process_ = nullptr;
    return ended;
#else
    if (pid_ <= 0) return false;
    ::kill(pid_, SIGKILL);
    int status = 0;
    const pid_t ended = ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return ended > 0 && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
#endif
  }

  // Closes this side of the child's output (a reader must be done with it).
  void closeOutput() {
#ifdef _WIN32
    if (out_) CloseHandle(out_);
    out_ = nullptr;
#else
    if (out_ >= 0) ::close(out_);
    out_ = -1;
#endif
  }

 private:
#ifdef _WIN32
  // The exit code TerminateProcess gives in kill(), one no test program ends with by itself.
  static constexpr UINT kKilledCode = 0xDEAD;

  // This process's environment with changes, as CreateProcessW takes it (UTF-16, each entry
  // ended by a NUL, the block by another); names compare without case there.
  static std::u16string environmentBlock(const EnvironmentChanges& changes) {
    auto sameName = [](const std::u16string& entry, const std::u16string& name) {
      if (entry.size() <= name.size() || entry[name.size()] != u'=') return false;
      for (size_t i = 0; i < name.size(); ++i) {
        char16_t a = entry[i], b = name[i];
        if (a >= u'a' && a <= u'z') a = static_cast<char16_t>(a - 32);
        if (b >= u'a' && b <= u'z') b = static_cast<char16_t>(b - 32);
        if (a != b) return false;
      }
      return true;
    };
    std::u16string block;
    wchar_t* own = GetEnvironmentStringsW();
    for (const wchar_t* e = own; e && *e; e += std::wcslen(e) + 1) {
      const std::u16string entry(reinterpret_cast<const char16_t*>(e));
      bool changed = false;
      for (const auto& [name, value] : changes) changed = changed || sameName(entry, toWide(name));
      if (!changed) block += entry + u'\0';
    }
    if (own) FreeEnvironmentStringsW(own);
    for (const auto& [name, value] : changes) {
      if (!value.empty()) block += toWide(name) + u'=' + toWide(value) + u'\0';
    }
    block += u'\0';
    return block;
  }

  // One argument as the C runtime splits a command line: in quotes, a quote escaped, the
  // backslashes before a quote (and before the closing quote) doubled.
  static std::u16string quoted(const std::u16string& arg) {
    std::u16string out = u"\"";
    size_t backslashes = 0;
    for (char16_t c : arg) {
      if (c == u'\\') {
        ++backslashes;
        continue;
      }
      if (c == u'"') backslashes = backslashes * 2 + 1;
      out.append(backslashes, u'\\');
      backslashes = 0;
      out += c;
    }
    out.append(backslashes * 2, u'\\');
    out += u'"';
    return out;
  }
  HANDLE process_ = nullptr;
  HANDLE out_ = nullptr;
  HANDLE in_ = nullptr;
#else
  pid_t pid_ = -1;
  int out_ = -1;
  int in_ = -1;
#endif
};

}  // namespace vorel::testutil
