// JsonPtr: the owner of one jansson reference. A reference that is not released is a leak
// and one released twice a crash, so every json_t* the system keeps lives in one of these.
// Like any unique_ptr, one thread at a time per object; jansson values themselves are not
// safe to change from two threads at once.
#pragma once

#include <jansson.h>

#include <memory>

namespace vorel {

struct JsonDecref {
  void operator()(json_t* value) const { json_decref(value); }
};
using JsonPtr = std::unique_ptr<json_t, JsonDecref>;

// A new reference to a value borrowed from elsewhere (a member of an object, say); null
// stays null.
inline JsonPtr jsonRef(json_t* borrowed) { return JsonPtr(json_incref(borrowed)); }

}  // namespace vorel
