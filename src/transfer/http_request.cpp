#include "transfer/http_request.h"

#include <curl/curl.h>

#include <cstdio>
#include <memory>

#include "transfer/curl_handles.h"
#include "transfer/curl_options.h"
#include "util/app_config.h"
#include "util/exit.h"
#include "util/log.h"
#include "util/paths.h"

namespace vorel {
namespace {

// libcurl may deliver one body in several calls, so the data is appended. Any return value other
// than the full byte count would make libcurl abort the transfer with a write error.
size_t appendBody(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

// Formats a notification's path and query at its full length. A fixed buffer would cut a
// long alert text and with it the action and task id that follow it ("exit", "stop").
template <class... Args>
std::string formatQuery(const char* format, Args... args) {
  // The first pass has no buffer and only measures; a negative result is a formatting error and
  // gives an empty string.
  const int length = std::snprintf(nullptr, 0, format, args...);
  if (length <= 0) return {};
  // One byte more than the text, because snprintf also writes a terminating null, which the resize
  // below drops. "handleError?err=CANT_DELETE" measures 27, is written into 28 bytes and ends as a
  // string of 27.
  std::string out(static_cast<size_t>(length) + 1, '\0');
  std::snprintf(out.data(), out.size(), format, args...);
  out.resize(static_cast<size_t>(length));
  return out;
}

// The escaped text, or an empty one when libcurl cannot escape it (out of memory).
std::string escaped(CURL* curl, const std::string& text) {
  // For a length of 0 libcurl measures the text with strlen, which still gives 0 for an empty
  // string because data() is null-terminated.
  CurlText esc(curl_easy_escape(curl, text.data(), static_cast<int>(text.size())));
  return esc ? std::string(esc.get()) : std::string();
}

}  // namespace

std::string localNotifierBaseUrl(int32_t port) {
  char buf[80];
  // Even the longest int32_t, "-2147483648", gives 29 characters, so nothing is cut here.
  std::snprintf(buf, sizeof buf, "http://127.0.0.1:%d/", port);
  return buf;
}

HttpRequest::HttpRequest()
    // UTF-8: the shared jar reads the file (useSharedCookies), libcurl never opens it.
    : cookieFile_(joinPath(appConfig().dataFolder, "cookies.txt")) {
  logPrint("%p-------HttpRequest::HttpRequest\n", static_cast<void*>(this));
}

HttpRequest::~HttpRequest() {
  logPrint("%p-------HttpRequest::~HttpRequest\n", static_cast<void*>(this));
}

int HttpRequest::internalNotify(const std::string& baseUrl, int32_t task, const std::string& text,
                                bool syncing, int32_t failed, std::string& response) {
  CurlEasy curl(curl_easy_init());
  if (!curl) exitProcess(13);
  // The temporary string from escaped lives until this whole statement ends, so its c_str() stays
  // valid through both passes of formatQuery.
  const std::string query =
      formatQuery("setSyncStatus?task=%d&text=%s&syncing=%s&failed=%d", task,
                  escaped(curl.get(), text).c_str(), syncing ? "true" : "false", failed);
  return perform(Kind::kStatus, curl.get(), baseUrl + query, response);
}

int HttpRequest::internalNotify1(const std::string& baseUrl, const std::string& text,
                                 const std::string& action, int32_t taskId, std::string& response) {
  CurlEasy curl(curl_easy_init());
  if (!curl) exitProcess(14);
  const std::string query = formatQuery("alert?text=%s&action=%s&taskId=%d",
                                        escaped(curl.get(), text).c_str(), action.c_str(), taskId);
  return perform(Kind::kAlert, curl.get(), baseUrl + query, response);
}

int HttpRequest::throwError(const std::string& baseUrl, const std::string& err,
                            std::string& response) {
  CurlEasy curl(curl_easy_init());
  if (!curl) exitProcess(16);
  const std::string query = formatQuery("handleError?err=%s", err.c_str());
  const std::string url = baseUrl + query;
  logPrint("THROW-ERROR: %s\n", url.c_str());
  return perform(Kind::kError, curl.get(), url, response);
}

int HttpRequest::perform(Kind kind, void* c, const std::string& url, std::string& response) {
  flushLog();
  shareTransferCache(c);
  useSharedCookies(c, cookieFile_);
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, appendBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &response);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, 10L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, 10L);
  // The notification server is on loopback: a proxy from the environment must never see it.
  curl_easy_setopt(c, CURLOPT_PROXY, "");
  restrictToHttp(c);

  const CURLcode rc = curl_easy_perform(c);
  if (rc != CURLE_OK) {
    switch (kind) {
      case Kind::kStatus:
        logPrint("HttpRequest::internalNotify:curl_easy_perform() failed: %s\n",
                 curl_easy_strerror(rc));
        break;
      case Kind::kAlert:
        std::fprintf(stderr, "HttpRequest::internalNotify1:curl_easy_perform() failed: %s\n",
                     curl_easy_strerror(rc));
        break;
      case Kind::kError:
        std::fprintf(stderr, "HttpRequest::throwError:curl_easy_perform() failed: %s\n",
                     curl_easy_strerror(rc));
        break;
    }
    return rc;
  }
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  if (status == 400) logPrint("Response <%ld> thrown.\n", status);
  return 0;
}

}  // namespace vorel
