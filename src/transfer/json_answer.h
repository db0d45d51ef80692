// JsonAnswer: one JSON answer of the file server, parsed with jansson (any top-level value),
// with typed reads that refuse a member of the wrong type instead of guessing. Owns its
// jansson reference. A plain value for one thread.
// judgeableAnswer: the checks every question makes before it judges its answer, written once.
#pragma once

#include <jansson.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "util/json_ptr.h"

namespace vorel {

class JsonAnswer {
 public:
  explicit JsonAnswer(const std::string& body)
      : root_(json_loadb(body.data(), body.size(), JSON_DECODE_ANY, nullptr)) {}

  bool parsed() const { return root_ != nullptr; }
  // "success" is true; false when it is absent, false or of another type.
  bool success() const { return json_is_true(member("success")); }
  // The string member, or null when absent or not a string.
  const char* string(const char* key) const { return json_string_value(stringMember(key)); }
  // The integer member; false (out untouched) when absent or not an integer.
  bool integer(const char* key, int64_t* out) const {
    const json_t* value = member(key);
    if (!json_is_integer(value)) return false;
    *out = json_integer_value(value);
    return true;
  }
  bool has(const char* key) const { return member(key) != nullptr; }

 private:
  const json_t* member(const char* key) const {
    return json_is_object(root_.get()) ? json_object_get(root_.get(), key) : nullptr;
  }
  const json_t* stringMember(const char* key) const {
    const json_t* value = member(key);
    return json_is_string(value) ? value : nullptr;
  }

  JsonPtr root_;
};

// The log lines of one kind of question whose answer cannot be judged, printf formats:
// curlFailed with the libcurl code (%d) and the subject (%s), httpFailed with the HTTP status
// (%ld) and the subject (%s), notJson with the masked body (%s).
struct AnswerTexts {
  const char* curlFailed;
  const char* httpFailed;
  const char* notJson;
  // Whether the body is logged before the status is checked (else after it).
  bool bodyBeforeStatus = false;
};

// The answer of an ended question when there is one to judge. None (each case logged) after
// a libcurl failure, an HTTP status other than 200, an empty body, or a body that is not JSON.
// The body is logged masked, "strResp: %s\n", once the transfer is known to have ended well.
std::optional<JsonAnswer> judgeableAnswer(const AnswerTexts& texts, const std::string& subject,
                                          int32_t curlCode, long httpCode, const std::string& body);

}  // namespace vorel
