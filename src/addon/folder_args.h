// The JSON arguments of addASync, read without Node-API so that they can be tested alone.
#pragma once

#include <jansson.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "addon/arg_values.h"
#include "db/json_forms.h"

namespace vorel::addon {

// The exclude list: a JSON array of decimal strings, each read with C atoll rules (so "x3"
// gives 0). An element that is not a string is skipped; anything but an array gives none.
inline std::vector<int64_t> parseExcludeIds(const std::string& text) {
  std::vector<int64_t> ids;
  JsonPtr value = parseJsonAny(text.c_str());
  if (!value || !json_is_array(value.get())) return ids;
  size_t index;
  json_t* element;
  json_array_foreach(value.get(), index, element) {
    if (json_is_string(element)) ids.push_back(decimalValue(json_string_value(element)));
  }
  return ids;
}

}  // namespace vorel::addon
