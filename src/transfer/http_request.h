// One GET request (or a few in a row) to the script side's local notification server.
// An HttpRequest belongs to the thread that made it; every request uses an easy handle of its
// own, made for the request and cleaned up after it, so requests on other threads share
// nothing but the cookie file, which libcurl only reads.
#pragma once

#include <cstdint>
#include <string>

namespace vorel {

class HttpRequest {
 public:
  HttpRequest();
  ~HttpRequest();
  HttpRequest(const HttpRequest&) = delete;
  HttpRequest& operator=(const HttpRequest&) = delete;

  // "setSyncStatus?task=%d&text=%s&syncing=%s&failed=%d". 0 or the libcurl error code.
  // A handle that cannot be made ends the process with exit code 13.
  int internalNotify(const std::string& baseUrl, int32_t task, const std::string& text,
                     bool syncing, int32_t failed, std::string& response);
  // "alert?text=%s&action=%s&taskId=%d". Exit code 14 without a handle.
  int internalNotify1(const std::string& baseUrl, const std::string& text,
                      const std::string& action, int32_t taskId, std::string& response);
  // "handleError?err=%s". Exit code 16 without a handle.
  int throwError(const std::string& baseUrl, const std::string& err, std::string& response);

 private:
  enum class Kind { kStatus, kAlert, kError };
  int perform(Kind kind, void* curl, const std::string& url, std::string& response);

  std::string cookieFile_;  // constant after construction
};

// "http://127.0.0.1:%d/", cut to 79 bytes as the fixed 80-byte buffers of the callers hold it.
std::string localNotifierBaseUrl(int32_t port);

}  // namespace vorel
