/*
 * Holds the arguments of one script call and converts them to native values. A successful read
 * comes first, because the other methods use the environment and handles it stores, and those
 * handles are valid only during the call. The plain getters turn a failed reading into an empty or
 * zero value, while the coercing ones return nullopt so that the caller can stop.
 */
#include "addon/script_args.h"

#include <cstring>
#include <string>

namespace vorel::addon {

bool ScriptArgs::read(napi_env env, napi_callback_info info) {
  env_ = env;
  // In: the room in argv_. Out: the number passed, so count() can exceed kMax.
  argc_ = kMax;
  if (napi_get_cb_info(env, info, &argc_, argv_, &self_, nullptr) != napi_ok) return false;
  // napi_get_cb_info reports the number passed, which may exceed kMax; the rest are
  // already undefined.
  napi_value undefined;
  napi_get_undefined(env, &undefined);
  // With 3 passed this fills positions 3 to 11; with 15 it starts at 12 and writes nothing.
  for (size_t i = argc_ < kMax ? argc_ : kMax; i < kMax; ++i) argv_[i] = undefined;
  return true;
}

napi_valuetype ScriptArgs::typeOf(size_t pos) const {
  napi_valuetype type = napi_undefined;
  // The range test must precede the array access; failures read as undefined, so the kind tests
  // fail too.
  if (pos >= kMax || napi_typeof(env_, argv_[pos], &type) != napi_ok) return napi_undefined;
  return type;
}

std::string ScriptArgs::text(size_t pos) const {
  size_t length = 0;
  // Without a buffer, this call only measures the bytes, terminator excluded.
  if (napi_get_value_string_utf8(env_, argv_[pos], nullptr, 0, &length) != napi_ok) return {};
  size_t copied = 0;
  // The buffer needs room for the terminating zero that Node-API writes.
  std::string buffer(length + 1, '\0');
  if (napi_get_value_string_utf8(env_, argv_[pos], buffer.data(), buffer.size(), &copied) !=
      napi_ok) {
    return {};
  }
  buffer.resize(copied);
  // Native code sees the text up to its first NUL character.
  size_t nul = buffer.find('\0');
  // For "a", NUL, "b", 3 bytes are copied and 1 is kept.
  if (nul != std::string::npos) buffer.resize(nul);
  return buffer;
}

int64_t ScriptArgs::integer(size_t pos) const {
  double value = 0;
  if (napi_get_value_double(env_, argv_[pos], &value) != napi_ok) return 0;
  return integerValue(value);
}

int32_t ScriptArgs::integer32(size_t pos) const { return low32(integer(pos)); }

bool ScriptArgs::boolean(size_t pos) const {
  bool value = false;
  if (napi_get_value_bool(env_, argv_[pos], &value) != napi_ok) return false;
  return value;
}

std::optional<int32_t> ScriptArgs::coerceInteger32(size_t pos) const {
  napi_value number;
  // May run script code, such as an object's valueOf.
  if (napi_coerce_to_number(env_, argv_[pos], &number) != napi_ok) return std::nullopt;
  double value = 0;
  if (napi_get_value_double(env_, number, &value) != napi_ok) return std::nullopt;
  return low32(integerValue(value));
}

std::optional<bool> ScriptArgs::coerceBoolean(size_t pos) const {
  napi_value flag;
  // Follows script truthiness: the text "false" gives true, an empty one false.
  if (napi_coerce_to_bool(env_, argv_[pos], &flag) != napi_ok) return std::nullopt;
  bool value = false;
  if (napi_get_value_bool(env_, flag, &value) != napi_ok) return std::nullopt;
  return value;
}

void throwWrongArguments(napi_env env, int n) {
  const std::string message = std::to_string(n) + ": Wrong arguments";
  // Only marks the exception as pending; control returns here, so the caller must still leave its
  // method.
  napi_throw_type_error(env, nullptr, message.c_str());
}

}  // namespace vorel::addon
