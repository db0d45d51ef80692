// Argument checks and conversions of the script methods, on raw Node-API values.
// Script thread only (every Node-API call is).
#pragma once

#include <node_api.h>

#include <cstdint>
#include <optional>
#include <string>

#include "addon/arg_values.h"

namespace vorel::addon {

// The arguments of one call; positions not passed read as undefined.
class ScriptArgs {
 public:
  static constexpr size_t kMax = 12;

  // Reads the receiver and up to kMax arguments. False when Node-API refused the call info.
  bool read(napi_env env, napi_callback_info info);

  napi_value self() const { return self_; }
  size_t count() const { return argc_; }
  napi_value at(size_t pos) const { return argv_[pos]; }

  // Kind tests: primitives only, so a String object is not a string. A missing argument
  // fails every test.
  bool isString(size_t pos) const { return typeOf(pos) == napi_string; }
  bool isNumber(size_t pos) const { return typeOf(pos) == napi_number; }
  bool isBoolean(size_t pos) const { return typeOf(pos) == napi_boolean; }

  // REQUIRES: isString(pos). The UTF-8 text up to its first NUL.
  std::string text(size_t pos) const;
  // REQUIRES: isNumber(pos). The 64-bit integer value (integerValue).
  int64_t integer(size_t pos) const;
  // REQUIRES: isNumber(pos). The low 32 bits of integer(pos), as a signed value.
  int32_t integer32(size_t pos) const;
  // REQUIRES: isBoolean(pos).
  bool boolean(size_t pos) const;

  // Unchecked positions take any value through the host's coercions. Empty when the
  // coercion threw (the exception is pending; the method must return at once).
  std::optional<int32_t> coerceInteger32(size_t pos) const;
  std::optional<bool> coerceBoolean(size_t pos) const;

 private:
  napi_valuetype typeOf(size_t pos) const;

  napi_env env_ = nullptr;
  napi_value self_ = nullptr;
  size_t argc_ = 0;
  napi_value argv_[kMax] = {};
};

// Throws a script TypeError "<n>: Wrong arguments".
void throwWrongArguments(napi_env env, int n);

}  // namespace vorel::addon
