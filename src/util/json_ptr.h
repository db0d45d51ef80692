// JsonPtr: the owner of one jansson reference. A reference that is not released is a leak
// and one released twice a crash, so every json_t* the system keeps lives in one of these.
// JsonText owns a text that jansson made (json_dumps), which is released with free.
// Like any unique_ptr, one thread at a time per object; jansson values themselves are not
// safe to change from two threads at once.
#pragma once

#include <jansson.h>

#include <cstdlib>
#include <memory>

namespace vorel {

struct JsonDecref {
  void operator()(json_t* value) const { json_decref(value); }
};
using JsonPtr = std::unique_ptr<json_t, JsonDecref>;

// A new reference to a value borrowed from elsewhere (a member of an object, say); null
// stays null.
inline JsonPtr jsonRef(json_t* borrowed) { return JsonPtr(json_incref(borrowed)); }

struct JsonTextFree {
  void operator()(char* text) const { std::free(text); }
};
using JsonText = std::unique_ptr<char, JsonTextFree>;

// json_dumps of value with flags; null when value is null or the text could not be made.
inline JsonText jsonDump(const json_t* value, size_t flags) {
  return JsonText(value ? json_dumps(value, flags) : nullptr);
}

}  // namespace vorel
