#include "transfer/curl_options.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string_view>

#include "transfer/curl_handles.h"
#include "util/app_config.h"
#include "util/file_handles.h"
#include "util/log.h"
#include "util/paths.h"
#include "util/system.h"
#include "util/trust_store.h"

namespace vorel {
namespace {

constexpr const char* kMask = "***";

// The system's bundle with the extra one appended, for a libcurl built without a default
// certificate folder (where the two cannot be given as a file and a folder).
struct CombinedRoots {
  std::mutex mutex;
  std::string extraPath;  // guarded by mutex
  std::string pem;        // guarded by mutex
};
CombinedRoots& combinedRoots() {
  static auto* roots = new CombinedRoots;  // never destroyed: engine threads use it to the end
  return *roots;
}

// What the cookie jar holds of the cookie file: the file's path, size, time and content when
// it was last read, and whether that reading can stand for the file as long as its size and
// time stay the same.
struct CookieFileRead {
  std::mutex mutex;
  std::string path;      // guarded by mutex
  uint64_t size = 0;     // guarded by mutex
  int64_t mtimeNs = 0;   // guarded by mutex
  std::string content;   // guarded by mutex
  bool loaded = false;   // guarded by mutex
  bool current = false;  // guarded by mutex
};
CookieFileRead& cookieFileRead() {
  static auto* read = new CookieFileRead;  // never destroyed: engine threads use it to the end
  return *read;
}

// A file written this shortly before it was read may be written again with the same size and
// time (file times are coarse, 2 s on FAT): such a reading is repeated at the next request.
constexpr auto kCoarseFileTime = std::chrono::seconds(3);

// Puts the cookies of the cookie file's content into the shared jar now, line by line through
// a handle of its own on the share: libcurl never opens the file, whose narrow path (the ANSI
// code page on Windows) would lose every character of the data folder outside that code page.
// A cookie is a line of the Netscape format (fields between tabs, "#HttpOnly_" in front of an
// HTTP-only one) or a "Set-Cookie:" header line, as libcurl's own reading of a file takes
// them; anything else is left out: comments, blank lines, and bare words, which libcurl would
// take for commands ("ALL" empties the jar).
void readCookies(const std::string& content) {
  CurlEasy reader(curl_easy_init());
  if (!reader) return;
  shareTransferCache(reader.get());
  constexpr std::string_view kHeader = "set-cookie:";
  size_t start = 0;
  while (start < content.size()) {
    size_t end = content.find('\n', start);
    if (end == std::string::npos) end = content.size();
    std::string line = content.substr(start, end - start);
    start = end + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    line.erase(0, line.find_first_not_of(" \t"));
    const bool header =
        line.size() >= kHeader.size() &&
        std::equal(kHeader.begin(), kHeader.end(), line.begin(),
                   [](char a, char b) { return a == std::tolower(static_cast<unsigned char>(b)); });
    if (header || line.find('\t') != std::string::npos)
      curl_easy_setopt(reader.get(), CURLOPT_COOKIELIST, line.c_str());
  }
}

// The whole file at a UTF-8 path; empty when it cannot be read.
std::string readUtf8File(const std::string& path) {
  std::string out;
  FilePtr f(openFileUtf8(path, "rb"));
  if (!f) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f.get())) > 0) out.append(buf, n);
  return out;
}

bool isNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Masks the value after every "name=" that starts a query or form field.
void maskField(std::string& text, std::string_view name) {
  const std::string key = std::string(name) + "=";
  size_t pos = 0;
  while ((pos = text.find(key, pos)) != std::string::npos) {
    // A letter, digit or underscore before the match means a longer name: for "sid", "lastsid=7"
    // is passed over while "?sid=7&x=1" becomes "?sid=***&x=1".
    if (pos > 0 && isNameChar(text[pos - 1])) {
      pos += key.size();
      continue;
    }
    const size_t start = pos + key.size();
    size_t end = start;
    while (end < text.size() && text[end] != '&' && text[end] != ' ' && text[end] != '\r' &&
           text[end] != '\n' && text[end] != ';' && text[end] != '"')
      ++end;
    text.replace(start, end - start, kMask);
    // 3 is the length of kMask: the search goes on behind the mask, so replaced text is not
    // matched again.
    pos = start + 3;
  }
}

// Masks the string value of the JSON member "name".
void maskJsonMember(std::string& text, std::string_view name) {
  const std::string key = "\"" + std::string(name) + "\"";
  size_t pos = 0;
  while ((pos = text.find(key, pos)) != std::string::npos) {
    size_t p = pos + key.size();
    while (p < text.size() && (text[p] == ' ' || text[p] == '\t')) ++p;
    // Quoted text without a colon after it is a value that happens to equal the name, not a
    // member.
    if (p >= text.size() || text[p] != ':') {
      pos = p;
      continue;
    }
    ++p;
    while (p < text.size() && (text[p] == ' ' || text[p] == '\t')) ++p;
    if (p >= text.size() || text[p] != '"') {
      pos = p;
      continue;
    }
    // A backslash takes the next character with it, so an escaped quote does not end the value. If
    // the text is cut right after a backslash, end lands one past it and is clamped below.
    size_t end = p + 1;
    while (end < text.size() && text[end] != '"') end += text[end] == '\\' ? 2 : 1;
    if (end > text.size()) end = text.size();
    text.replace(p + 1, end - p - 1, kMask);
    pos = p + 1 + 3;
  }
}

// Masks the rest of every line that begins with header (compared without regard to case).
void maskHeader(std::string& text, std::string_view header) {
  size_t lineStart = 0;
  while (lineStart < text.size()) {
    size_t lineEnd = text.find('\n', lineStart);
    if (lineEnd == std::string::npos) lineEnd = text.size();
    if (lineEnd - lineStart >= header.size()) {
      bool same = true;
      for (size_t i = 0; i < header.size() && same; ++i) {
        const char a = text[lineStart + i];
        const char b = header[i];
        same = (a == b) || (a >= 'A' && a <= 'Z' && a + 32 == b) ||
               (b >= 'A' && b <= 'Z' && b + 32 == a);
      }
      if (same) {
        const size_t start = lineStart + header.size();
        size_t end = lineEnd;
        if (end > start && text[end - 1] == '\r') --end;
        text.replace(start, end - start, std::string(" ") + kMask);
        // The mask changed the line's length, so the old lineEnd no longer points at its line
        // break.
        lineEnd = text.find('\n', start);
        if (lineEnd == std::string::npos) lineEnd = text.size();
      }
    }
    lineStart = lineEnd + 1;
  }
}

int verboseToStderr(CURL*, curl_infotype type, char* data, size_t size, void*) {
  const char* prefix = nullptr;
  switch (type) {
    case CURLINFO_TEXT:
      prefix = "* ";
      break;
    case CURLINFO_HEADER_IN:
      prefix = "< ";
      break;
    case CURLINFO_HEADER_OUT:
      prefix = "> ";
      break;
    default:
      return 0;  // bodies and TLS records are never written
  }
  // data has no terminating null; its length comes from size alone.
  const std::string text = maskSecrets(std::string_view(data, size));
  std::fprintf(stderr, "%s%s", prefix, text.c_str());
  return 0;
}

}  // namespace

void restrictToHttp(CURL* handle) {
  curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
}

void applyTrustedRoots(CURL* handle) {
  curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
  // UTF-8, whatever the narrow code page: this process reads the file itself.
  const std::string extra = environmentUtf8("VOREL_CA_FILE");
  if (extra.empty()) return;  // the system's store alone
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  if (info->capath != nullptr) {
    // The extra bundle as the file, the system's hashed folder as the folder: both are used.
    curl_easy_setopt(handle, CURLOPT_CAINFO, toNarrowPath(extra).c_str());
    curl_easy_setopt(handle, CURLOPT_CAPATH, info->capath);
    return;
  }
  CombinedRoots& roots = combinedRoots();
  std::lock_guard<std::mutex> lock(roots.mutex);
  if (roots.extraPath != extra) {
    // Without a bundle of libcurl's own (Schannel on Windows), the system's store as text:
    // a CA file is all that libcurl trusts then.
    roots.pem = info->cainfo != nullptr ? readUtf8File(info->cainfo) : systemRootsPem();
    roots.pem += "\n" + readUtf8File(extra);
    roots.extraPath = extra;
  }
  curl_blob blob{roots.pem.data(), roots.pem.size(), CURL_BLOB_COPY};
  curl_easy_setopt(handle, CURLOPT_CAINFO_BLOB, &blob);
}

void enableMaskedVerbose(CURL* handle) {
  curl_easy_setopt(handle, CURLOPT_DEBUGFUNCTION, verboseToStderr);
  curl_easy_setopt(handle, CURLOPT_VERBOSE, 1L);
}

std::string maskSecrets(std::string_view in) {
  std::string text(in);
  const std::string& sid = appConfig().sessionId;
  // An empty id would match at every position and the loop would never end; one of up to three
  // characters could mask ordinary text too.
  if (sid.size() >= 4) {
    size_t pos = 0;
    while ((pos = text.find(sid, pos)) != std::string::npos) {
      text.replace(pos, sid.size(), kMask);
      pos += 3;
    }
  }
  maskField(text, "sid");
  maskField(text, "uploadToken");
  maskJsonMember(text, "uploadToken");
  maskHeader(text, "Cookie:");
  maskHeader(text, "Set-Cookie:");
  return text;
}

void useSharedCookies(CURL* handle, const std::string& path) {
  CookieFileRead& read = cookieFileRead();
  {
    std::lock_guard<std::mutex> lock(read.mutex);
    // One look-up per request: every question and content of a small file comes here.
    ItemStat st;
    if (itemStat(path, &st, true) != 0 || st.kind != EntryKind::kFile) {
      // Nothing to read (as libcurl finds it); the jar keeps what it holds.
      read.current = false;
    } else if (!read.current || read.path != path || read.size != st.size ||
               read.mtimeNs != st.mtimeNs) {
      // A file written shortly before its last reading may have changed without a new size or
      // time: its content tells, and reading it costs less than libcurl's parse of it.
      std::string content = readUtf8File(path);
      if (!read.loaded || read.path != path || content != read.content) readCookies(content);
      read.content = std::move(content);
      read.loaded = true;
      read.path = path;
      read.size = st.size;
      read.mtimeNs = st.mtimeNs;
      const int64_t nowNs = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                std::chrono::system_clock::now().time_since_epoch())
                                .count();
      read.current = nowNs - st.mtimeNs > std::chrono::nanoseconds(kCoarseFileTime).count();
    }
  }
  // An empty name turns the handle's cookie engine on (the shared jar) without a file.
  curl_easy_setopt(handle, CURLOPT_COOKIEFILE, "");
}

void keepCookieFilePrivate(const std::string& path) {
  const int rc = keepToOwner(path);
  if (rc > 0) {
    logPrint("the cookie file was open to other users, now only to its owner: %s\n", path.c_str());
  } else if (rc < 0) {
    logPrint("the cookie file is open to other users and cannot be changed: %s\n", path.c_str());
  }
}

}  // namespace vorel
