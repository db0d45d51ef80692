/*
 * Checks the argument conversions against two tables of inputs and exact results. The number table
 * sends a double through integerValue and then low32, the path that script numbers take; the text
 * table reads one string by both decimal rules, so that their differences stand side by side.
 */
#include "addon/arg_values.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace vorel::addon {
namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

TEST(ArgValues, NumbersToIntegerAndLow32) {
  struct Case {
    double in;
    int64_t integer;
    // Keeps the bits modulo 2^32: -4294967295 plus 2^32 is 1, and 2147483648 has only the sign bit
    // set. Held values differ by end: kMax ends in all ones, giving -1, and kMin in zeros, giving
    // 0.
    int32_t low;
  } const cases[] = {
      {0.5, 0, 0},
      {-0.5, 0, 0},
      {-1.9, -1, -1},
      {3.99, 3, 3},
      {4294967297.0, 4294967297LL, 1},
      {4294967296.0, 4294967296LL, 0},
      {2147483648.0, 2147483648LL, -2147483647 - 1},
      {-4294967295.0, -4294967295LL, 1},
      {9007199254740993.0, 9007199254740992LL, 0},            // the double nearest to 2^53 + 1
      {9223372036854774784.0, 9223372036854774784LL, -1024},  // the largest double below 2^63
      {9223372036854775808.0, kMax, -1},                      // 2^63
      {1e20, kMax, -1},
      {-9223372036854775808.0, kMin, 0},
      {-1e300, kMin, 0},
      {INFINITY, kMax, -1},
      {-INFINITY, kMin, 0},
      {NAN, 0, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(integerValue(c.in), c.integer) << c.in;
    EXPECT_EQ(low32(integerValue(c.in)), c.low) << c.in;
  }
}

TEST(ArgValues, DecimalTexts) {
  struct Case {
    const char* text;
    // The columns part at 2^63: atoll is expected to stop at kMax, while strtoull still fits it
    // and the signed reading is kMin.
    int64_t atoll, account;
  } const cases[] = {
      {"12", 12, 12},
      {"  \t+7x", 7, 7},
      {" -42abc", -42, -42},
      {"x3", 0, 0},
      {"", 0, 0},
      {"0x10", 0, 0},
      {"1 2", 1, 1},
      {"9223372036854775807", kMax, kMax},
      // strtoull wraps a sign into the unsigned range and holds what lies beyond it at the top.
      {"-1", -1, -1},
      {"9223372036854775808", kMax, kMin},
      {"18446744073709551615", kMax, -1},
      {"99999999999999999999", kMax, -1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(decimalValue(c.text), c.atoll) << c.text;
    EXPECT_EQ(accountIdValue(c.text), c.account) << c.text;
  }
}

}  // namespace
}  // namespace vorel::addon
