// The native values of script arguments, computed without Node-API so that they can be tested
// alone. Pure functions; any thread.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>

namespace vorel::addon {

// The script engine's 64-bit integer value of a number: the fraction dropped, NaN 0, and
// values beyond the 64-bit range (the infinities included) held at its ends. Node-API's own
// int64 reading gives 0 for the infinities, which is not the value the methods are defined on.
inline int64_t integerValue(double d) {
  if (std::isnan(d)) return 0;
  // 2^63 is exact as a double; every double below it converts without overflow.
  constexpr double kTwo63 = 9223372036854775808.0;
  if (d >= kTwo63) return std::numeric_limits<int64_t>::max();
  if (d <= -kTwo63) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(d);
}

// The low 32 bits of a 64-bit integer, as a signed value.
inline int32_t low32(int64_t v) { return static_cast<int32_t>(static_cast<uint32_t>(v)); }

// C atoll rules: leading blanks and a sign, digits up to the first other character, 0 if none.
inline int64_t decimalValue(const std::string& text) { return std::atoll(text.c_str()); }

// The account id: decimal text read as unsigned 64-bit (strtoull, base 10, so "-1" and every
// text beyond the range give the largest value) and held as a signed value.
inline int64_t accountIdValue(const std::string& text) {
  return static_cast<int64_t>(std::strtoull(text.c_str(), nullptr, 10));
}

}  // namespace vorel::addon
