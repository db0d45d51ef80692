#include "util/shell.h"

#include <curl/curl.h>

#include <climits>
#include <memory>
#include <mutex>

#include "util/log.h"

// The platform's own shell calls are in shell_posix.cpp and shell_win.cpp.

namespace vorel {

const char* shellErrorName(int errNo) {
  static const char* const kNames[] = {"CANT_CREATE_FOLDER", "CANT_UPLOAD", "CANT_DELETE",
                                       "CANT_RENAME", "CANT_NEWVERSION"};
  if (errNo < 0 || errNo >= static_cast<int>(sizeof kNames / sizeof kNames[0])) return nullptr;
  return kNames[errNo];
}

// ---- file-manager refreshes -----------------------------------------------------------------

std::optional<std::string> decodeShellPath(const std::string& escapedPath) {
  if (escapedPath.size() > static_cast<size_t>(INT_MAX)) return std::nullopt;
  int length = 0;
  // libcurl ignores the handle argument (since 7.82.0): no easy handle is made for a decode.
  char* decoded = curl_easy_unescape(nullptr, escapedPath.data(),
                                     static_cast<int>(escapedPath.size()), &length);
  if (!decoded) return std::nullopt;
  std::string result(decoded, static_cast<size_t>(length));
  curl_free(decoded);
  return result;
}

// ---- error reports --------------------------------------------------------------------------

namespace {

using Sender = std::function<void(const std::string&)>;

// Never destroyed: engine threads may report while the process exits.
std::mutex& senderMutex() {
  static std::mutex* const m = new std::mutex;
  return *m;
}
std::shared_ptr<const Sender>& senderSlot() {
  static auto* const slot = new std::shared_ptr<const Sender>;
  return *slot;
}

}  // namespace

void setErrorSender(Sender sender) {
  auto installed = sender ? std::make_shared<const Sender>(std::move(sender)) : nullptr;
  std::lock_guard<std::mutex> lock(senderMutex());
  senderSlot() = std::move(installed);
}

void reportError(int errNo) {
  logPrint("errNo:%d\n", errNo);
  const char* name = shellErrorName(errNo);
  if (!name) return;
  std::shared_ptr<const Sender> sender;
  {
    std::lock_guard<std::mutex> lock(senderMutex());
    sender = senderSlot();
  }
  if (!sender) return;
  try {
    (*sender)(name);
  } catch (...) {
    // A sender that cannot queue the report (a stopped pool) loses it; the caller goes on.
  }
}

}  // namespace vorel
