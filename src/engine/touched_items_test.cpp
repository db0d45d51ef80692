/*
 * Feeds hand-written JSON to the reader of one item and the reader of a whole page, and checks
 * what they accept, drop or refuse. The item tests start from one good element and change a single
 * key, so a refusal can be put down to that key. The page tests join small generated elements into
 * an answer and look at order, counts and the fields beside the list. The tests share constants
 * and builders but no changing state, so they can run in any order.
 */
#include "engine/touched_items.h"

#include <gtest/gtest.h>
#include <jansson.h>

#include <string>

#include "db/json_forms.h"

namespace vorel {
namespace {

// The sync folder's id, which a server path has to reach. Ids after it do no harm: "103/57/9/0" is
// accepted with its trailing 0.
constexpr int64_t kRoot = 9;

// A well-formed element; each case below changes one key of it (or removes it with null).
const char* kGood =
    R"({"fileId": "103", "ownerId": "77", "creatorId": "78", "fileName": "y.txt",
        "parentId": "57", "path": "103/57/9/0", "type": 1, "currentVersion": 2, "latestVer": 2,
        "status": 0, "actions": 32, "fileSize": 5, "currentVersionSize": 5, "ctime": 1700000000,
        "lockedByUser": "0", "lockedByUserName": ""})";

// Parses kGood anew on each call, so one case cannot affect the next. The text "null" stores a
// JSON null under the key, which is a different case from a nullptr that removes it.
JsonPtr withKey(const char* key, const char* valueJson) {
  JsonPtr element = parseJsonAny(kGood);
  if (valueJson == nullptr) {
    json_object_del(element.get(), key);
  } else {
    // JSON_DECODE_ANY is needed because the values are bare scalars, which jansson otherwise
    // rejects. The set call takes over the new reference. A value that does not parse would leave
    // the good one in place, and the refusal expected by the caller would then fail.
    json_object_set_new(element.get(), key, json_loads(valueJson, JSON_DECODE_ANY, nullptr));
  }
  return element;
}

TEST(TouchedItemsTest, AGoodElementIsTheServerFormOfTheRecord) {
  JsonPtr element = parseJsonAny(kGood);
  FileRecord rec;
  std::string why;
  ASSERT_TRUE(readRemoteItem(element.get(), kRoot, &rec, &why)) << why;
  EXPECT_EQ(rec.fileId, 103);
  EXPECT_EQ(rec.parentId, 57);
  EXPECT_EQ(rec.path, "103/57/9/0");
  // The element gives seconds and the record holds milliseconds: 1700000000 becomes 1700000000000.
  // The LL keeps the product out of 32-bit arithmetic.
  EXPECT_EQ(rec.ctime, 1700000000LL * 1000);
  EXPECT_EQ(rec.l_status, NOT_DOWNLOADED);
}

// Ids must be JSON strings and the numeric fields JSON integers, so a bare 103 and a quoted "1"
// both fail. 4294967296 is 2^32, which would turn into 0 if cut to 32 bits. The largest ctime fits
// 64 bits but overflows once multiplied by 1000.
TEST(TouchedItemsTest, ElementsWithAMissingMistypedOrAbsurdFieldAreRefused) {
  const struct {
    const char* key;
    const char* value;  // JSON text, or null: the key is left out
  } cases[] = {
      {"fileId", nullptr},
      {"fileName", nullptr},
      {"path", nullptr},
      {"type", nullptr},
      {"currentVersion", nullptr},
      {"actions", nullptr},
      {"fileId", "103"},
      {"fileId", R"("-103")"},
      {"fileId", R"("0")"},
      {"fileId", R"("12ab")"},
      {"fileId", R"("99999999999999999999")"},
      {"fileId", R"("")"},
      {"ownerId", R"("-2")"},
      {"parentId", R"("-1")"},
      {"parentId", R"("103")"},  // its own parent
      {"parentId", R"("58")"},   // not the parent the path names
      {"lockedByUser", "7"},
      {"fileName", "5"},
      {"type", "3"},
      {"type", R"("1")"},
      {"status", "3"},
      {"status", "-1"},
      {"currentVersion", "-1"},
      {"currentVersion", "4294967296"},
      {"latestVer", "1.5"},
      {"actions", "4294967296"},
      {"fileSize", "-5"},
      {"currentVersionSize", "-1"},
      {"ctime", "-1"},
      {"ctime", "9223372036854775807"},
      {"lockedByUserName", "null"},
      {"path", R"("57/103/9")"},      // does not begin with the item
      {"path", R"("103/57/12/0")"},   // another sync folder
      {"path", R"("103/57/103/9")"},  // the item is its own ancestor
      {"path", R"("103/57/57/9")"},
      {"path", R"("103/x/9")"},
      {"path", R"("103/-57/9")"},
      {"path", R"("")"},
  };
  for (const auto& c : cases) {
    JsonPtr element = withKey(c.key, c.value);
    FileRecord rec;
    std::string why;
    EXPECT_FALSE(readRemoteItem(element.get(), kRoot, &rec, &why))
        << c.key << "=" << (c.value ? c.value : "(missing)");
  }
  FileRecord rec;
  std::string why;
  // The temporary JsonPtr lives until the whole expression ends, so the pointer stays valid during
  // the call.
  EXPECT_FALSE(readRemoteItem(parseJsonAny("[1]").get(), kRoot, &rec, &why));
  EXPECT_FALSE(readRemoteItem(nullptr, kRoot, &rec, &why));
}

// Leaving a key out is accepted where a wrong value is not: lockedByUserName may be absent but not
// null. Without parentId there is nothing to compare with the path's second id, 57.
TEST(TouchedItemsTest, OptionalFieldsMayBeLeftOut) {
  for (const char* key : {"ownerId", "creatorId", "parentId", "latestVer", "status", "fileSize",
                          "currentVersionSize", "ctime", "lockedByUser", "lockedByUserName"}) {
    JsonPtr element = withKey(key, nullptr);
    FileRecord rec;
    std::string why;
    EXPECT_TRUE(readRemoteItem(element.get(), kRoot, &rec, &why)) << key << ": " << why;
  }
}

// The text in extra goes in verbatim after rootActions, so it must begin with its own comma; items
// is a comma-separated list without a trailing one.
std::string page(const std::string& items, const std::string& extra = "") {
  return R"({"resultCode": 0, "sequence": "1700000000123", "rootActions": 5)" + extra +
         R"(, "fileArr": [)" + items + "]}";
}

// Keep parent equal to the second id of path. Otherwise the element is refused on its own and the
// checks across a page are not reached.
std::string element(int64_t id, int64_t parent, const std::string& path) {
  return R"({"fileId": ")" + std::to_string(id) + R"(", "fileName": "n)" + std::to_string(id) +
         R"(", "parentId": ")" + std::to_string(parent) + R"(", "path": ")" + path +
         R"(", "type": 2, "currentVersion": 0, "actions": 1})";
}

TEST(TouchedItemsTest, APageKeepsItsGoodItemsInOrderAndTheRawLastPath) {
  const std::string text =
      page(element(57, 9, "57/9/0") + R"(, 5, {"fileId": "x"}, )" + element(103, 57, "103/57/9/0"),
           R"(, "interval": 60)");
  JsonPtr answer = parseJsonAny(text.c_str());
  TouchedItemsPage out;
  ASSERT_TRUE(readTouchedItems(answer.get(), kRoot, {}, &out));
  EXPECT_EQ(out.resultCode, 0);
  EXPECT_EQ(out.sequence, 1700000000123);
  EXPECT_EQ(out.rootActions, 5);
  EXPECT_EQ(out.interval, 60);
  EXPECT_TRUE(out.hasItems);
  // Four elements: 57, the bare number 5, an object with a bad id, and 103. The two unusable ones
  // still count here, so itemCount is items plus skipped.
  EXPECT_EQ(out.itemCount, 4u);
  EXPECT_EQ(out.skipped, 2u);
  ASSERT_EQ(out.items.size(), 2u);
  EXPECT_EQ(out.items[0].fileId, 57);
  EXPECT_EQ(out.items[1].fileId, 103);
  EXPECT_EQ(out.lastPath, "103/57/9/0");
}

// Items 57 and 58 each pass alone, since neither path repeats an id, but each names the other as
// its parent. Item 60 hangs below that circle, 70 is excluded and 71 lies below 70. That makes
// five skipped, and 80 remains.
TEST(TouchedItemsTest, ItemsWhoseParentsRunInACircleAndExcludedItemsAreLeftOut) {
  const std::string items = element(57, 58, "57/58/9") + ", " + element(58, 57, "58/57/9") + ", " +
                            element(60, 57, "60/57/58/9") + ", " + element(70, 9, "70/9") + ", " +
                            element(71, 70, "71/70/9") + ", " + element(80, 9, "80/9");
  JsonPtr answer = parseJsonAny(page(items).c_str());
  TouchedItemsPage out;
  ASSERT_TRUE(readTouchedItems(answer.get(), kRoot, {70}, &out));
  ASSERT_EQ(out.items.size(), 1u);
  EXPECT_EQ(out.items[0].fileId, 80);
  EXPECT_EQ(out.skipped, 5u);
}

TEST(TouchedItemsTest, UnusableAnswersAndPages) {
  // One page object serves all the calls, so the later expectations also show that old values are
  // cleared: the interval of 30 must be gone after the answer that sends 0.
  TouchedItemsPage out;
  EXPECT_FALSE(readTouchedItems(nullptr, kRoot, {}, &out));
  EXPECT_FALSE(readTouchedItems(parseJsonAny("[]").get(), kRoot, {}, &out));
  EXPECT_FALSE(readTouchedItems(parseJsonAny(R"({"resultCode": "0"})").get(), kRoot, {}, &out));

  ASSERT_TRUE(readTouchedItems(parseJsonAny(R"({"resultCode": 12, "interval": 30})").get(), kRoot,
                               {}, &out));
  EXPECT_EQ(out.resultCode, 12);
  EXPECT_EQ(out.interval, 30);  // a failed answer still carries the interval
  EXPECT_FALSE(out.hasItems);

  // Each member here has a wrong type or range, yet the integer resultCode keeps the answer
  // readable. The bad members read as not given.
  ASSERT_TRUE(readTouchedItems(
      parseJsonAny(R"({"resultCode": 0, "sequence": 5, "rootActions": "7", "interval": 0,
                       "fileArr": {}})")
          .get(),
      kRoot, {}, &out));
  EXPECT_FALSE(out.sequence.has_value());
  EXPECT_EQ(out.rootActions, -1);
  EXPECT_FALSE(out.interval.has_value());
  EXPECT_FALSE(out.hasItems);

  // A page longer than the server's page size is refused as a whole.
  JsonPtr big(
      json_pack("{s:i, s:s, s:o}", "resultCode", 0, "sequence", "1", "fileArr", json_array()));
  // A borrowed reference: big owns the array, so it must outlive the loop.
  json_t* array = json_object_get(big.get(), "fileArr");
  const std::string one = element(103, 9, "103/9");
  for (int i = 0; i < 100000; ++i)
    json_array_append_new(array, json_loads(one.c_str(), 0, nullptr));
  // Still true, because the result code was readable. Each element is well formed, so the empty
  // list comes from the length alone.
  ASSERT_TRUE(readTouchedItems(big.get(), kRoot, {}, &out));
  EXPECT_FALSE(out.hasItems);
  EXPECT_TRUE(out.items.empty());
}

}  // namespace
}  // namespace vorel
