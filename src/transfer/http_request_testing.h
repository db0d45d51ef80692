// Test helper: a tiny HTTP server on 127.0.0.1 with an ephemeral port that records the
// request targets it receives ("/setSyncStatus?task=..."), answers with a chosen status and
// can hold its answers back. Header-only, for the unit tests of the notifier's users.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "util/test_socket.h"

namespace vorel::testing {

using testutil::closeSocket;
using testutil::kSendFlags;
using testutil::pollOne;
using testutil::Socket;
using testutil::SocketsStarted;

class NotifyServer {
 public:
  NotifyServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&one), sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    (void)::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);  // port 0: cannot clash
    ::listen(fd_, 64);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { loop(); });
  }
  ~NotifyServer() {
    stop_ = true;
    thread_.join();
    for (auto& w : workers_) w.join();
    closeSocket(fd_);
  }

  int port() const { return port_; }
  void setStatus(int status) { status_ = status; }
  // Answers are held back this long after a request arrived.
  void setDelay(std::chrono::milliseconds d) { delayMs_ = static_cast<int>(d.count()); }

  std::vector<std::string> targets() {
    std::lock_guard<std::mutex> lock(mutex_);
    return targets_;
  }
  // Waits until at least n requests arrived; false on time-out.
  bool waitFor(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(15)) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cond_.wait_for(lock, timeout, [&] { return targets_.size() >= n; });
  }

  // A port on 127.0.0.1 where nothing listens (bound, then closed at once).
  static int deadPort() {
    SocketsStarted started;
    Socket fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    (void)::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);  // port 0: cannot clash
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    closeSocket(fd);
    return ntohs(addr.sin_port);
  }

  // Percent-decodes a query value.
  static std::string decode(const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
      if (s[i] == '%' && i + 2 < s.size()) {
        out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
        i += 2;
      } else {
        out += s[i];
      }
    }
    return out;
  }
  // The raw value of key in a request target, or "<none>".
  static std::string field(const std::string& target, const std::string& key) {
    size_t q = target.find('?');
    if (q == std::string::npos) return "<none>";
    size_t pos = q + 1;
    while (pos <= target.size()) {
      size_t amp = target.find('&', pos);
      if (amp == std::string::npos) amp = target.size();
      std::string pair = target.substr(pos, amp - pos);
      size_t eq = pair.find('=');
      if (eq != std::string::npos && pair.substr(0, eq) == key) return pair.substr(eq + 1);
      pos = amp + 1;
    }
    return "<none>";
  }

 private:
  void loop() {
    while (!stop_) {
      if (pollOne(fd_, 50) <= 0) continue;
      Socket c = ::accept(fd_, nullptr, nullptr);
      if (c == static_cast<Socket>(-1)) continue;
      workers_.emplace_back([this, c] { serve(c); });
    }
  }
  void serve(Socket c) {
    std::string req;
    char buf[4096];
    while (req.find("\r\n\r\n") == std::string::npos) {
      if (pollOne(c, 2000) <= 0) break;
      const auto n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      req.append(buf, static_cast<size_t>(n));
    }
    size_t sp1 = req.find(' ');
    size_t sp2 = sp1 == std::string::npos ? sp1 : req.find(' ', sp1 + 1);
    if (sp2 != std::string::npos) {
      std::lock_guard<std::mutex> lock(mutex_);
      targets_.push_back(req.substr(sp1 + 1, sp2 - sp1 - 1));
      cond_.notify_all();
    }
    for (int waited = 0; waited < delayMs_ && !stop_; waited += 10)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::string body = "ok";
    std::string resp = "HTTP/1.1 " + std::to_string(status_.load()) +
                       " X\r\nContent-Length: " + std::to_string(body.size()) +
                       "\r\nConnection: close\r\n\r\n" + body;
    ::send(c, resp.data(), static_cast<int>(resp.size()), kSendFlags);
    closeSocket(c);
  }

  SocketsStarted started_;
  Socket fd_;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> status_{200};
  std::atomic<int> delayMs_{0};
  std::thread thread_;
  std::vector<std::thread> workers_;  // touched by the accept thread only
  std::mutex mutex_;
  std::condition_variable cond_;
  std::vector<std::string> targets_;
};

}  // namespace vorel::testing
