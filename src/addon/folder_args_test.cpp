#include "addon/folder_args.h"

#include <gtest/gtest.h>

namespace vorel::addon {
namespace {

TEST(ExcludeIds, ReadsDecimalStringsWithAtollRules) {
  struct Case {
    const char* text;
    std::vector<int64_t> ids;
  } cases[] = {
      {R"(["12","x3"])", {12, 0}},
      {R"([" -7abc", "+5", "9223372036854775807"])", {-7, 5, 9223372036854775807LL}},
      {"12,3", {}},                 // a plain list is not JSON
      {R"({"a":"1"})", {}},         // not an array
      {R"([12, "4", null])", {4}},  // elements that are not strings are skipped
      {"", {}},
      {"[", {}},
      {R"("12")", {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parseExcludeIds(c.text), c.ids) << c.text;
  }
}

}  // namespace
}  // namespace vorel::addon
