// Owners of the libcurl handles: an easy handle, a multi handle, a MIME form, a header list
// and a text that libcurl allocated. Each owner frees its handle exactly once; an easy handle
// must be removed from its multi handle before its owner lets go of it (Task does that).
// Plain values: owned by whoever holds them, no synchronisation of their own.
#pragma once

#include <curl/curl.h>

#include <memory>

namespace vorel {

struct CurlEasyCleanup {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct CurlMultiCleanup {
  void operator()(CURLM* handle) const { curl_multi_cleanup(handle); }
};
struct CurlMimeFree {
  void operator()(curl_mime* mime) const { curl_mime_free(mime); }
};
struct CurlSlistFree {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
struct CurlTextFree {
  void operator()(char* text) const { curl_free(text); }
};

using CurlEasy = std::unique_ptr<CURL, CurlEasyCleanup>;
using CurlMulti = std::unique_ptr<CURLM, CurlMultiCleanup>;
using CurlMime = std::unique_ptr<curl_mime, CurlMimeFree>;
using CurlText = std::unique_ptr<char, CurlTextFree>;

// A header list grows by appending; a failed append keeps the list it had.
class CurlSlist {
 public:
  CurlSlist() = default;
  // False when libcurl could not allocate the new entry.
  [[nodiscard]] bool append(const char* line) {
    curl_slist* grown = curl_slist_append(list_.get(), line);
    if (grown == nullptr) return false;
    (void)list_.release();  // grown begins with the old entries: it takes them over
    list_.reset(grown);
    return true;
  }
  curl_slist* get() const { return list_.get(); }
  void reset() { list_.reset(); }

 private:
  std::unique_ptr<curl_slist, CurlSlistFree> list_;
};

}  // namespace vorel
