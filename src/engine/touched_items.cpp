/*
 * Turns a server answer about changed items into checked FileRecords. The fields around the list
 * are read first; an answer that is not an object or has no usable resultCode ends the reading,
 * while other bad fields are logged or passed over. Each list element then goes through type,
 * range and path checks, and the exclusion list is applied to what passes. The search for parent
 * circles comes last because it needs the paths of the surviving items together. A bad element
 * costs only itself: it is logged and counted as skipped.
 */
#include "engine/touched_items.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <map>
#include <set>

#include "db/json_forms.h"
#include "util/log.h"

namespace vorel {

namespace {

long long ll(int64_t v) { return static_cast<long long>(v); }

enum class Kind { kString, kInteger };

// The keys of an element and what each must hold. "Required" keys are those whose default
// would be read as a change of the item.
struct KeyRule {
  const char* name;
  Kind kind;
  bool required;
};

// This table settles presence and JSON type only; ranges come later. The later checks rely on it,
// since they read values without testing the type again.
const KeyRule kKeys[] = {
    {"fileId", Kind::kString, true},
    {"ownerId", Kind::kString, false},
    {"creatorId", Kind::kString, false},
    {"fileName", Kind::kString, true},
    {"parentId", Kind::kString, false},
    {"path", Kind::kString, true},
    {"type", Kind::kInteger, true},
    {"currentVersion", Kind::kInteger, true},
    {"latestVer", Kind::kInteger, false},
    {"status", Kind::kInteger, false},
    {"actions", Kind::kInteger, true},
    {"fileSize", Kind::kInteger, false},
    {"currentVersionSize", Kind::kInteger, false},
    {"ctime", Kind::kInteger, false},
    {"lockedByUser", Kind::kString, false},
    {"lockedByUserName", Kind::kString, false},
};

// The value must be a JSON string, as json_string_value gives null for other types. Passing the
// length keeps embedded zero bytes, so an id containing one fails the digit check instead of being
// cut short.
std::string textOf(const json_t* v) {
  return std::string(json_string_value(v), json_string_length(v));
}

// Both bounds are inclusive. The caller checks the type first, because json_integer_value gives 0
// for a non-integer, which could pass as a real 0.
bool inRange(const json_t* v, json_int_t low, json_int_t high) {
  const json_int_t n = json_integer_value(v);
  return n >= low && n <= high;
}

// An id field: absent is fine (default), present must be a decimal not below `low`.
bool checkId(const json_t* object, const char* key, int64_t low, std::string* why) {
  const json_t* v = json_object_get(object, key);
  if (v == nullptr) return true;
  const std::optional<int64_t> id = parseDecimalId(textOf(v));
  if (!id) {
    *why = std::string(key) + " is not a decimal id";
    return false;
  }
  if (*id < low) {
    *why = std::string(key) + " is negative";
    return false;
  }
  return true;
}

bool checkInt(const json_t* object, const char* key, json_int_t low, json_int_t high,
              std::string* why) {
  const json_t* v = json_object_get(object, key);
  if (v == nullptr || inRange(v, low, high)) return true;
  *why = std::string(key) + " is out of range";
  return false;
}

// Items whose ancestors, as the page's paths give them, run in a circle: each path on its own
// names every id once, but two items can still name each other as parent.
std::set<int64_t> idsOnCycles(const std::vector<FileRecord>& items, int64_t rootId) {
  // Maps an id to the parents that the paths give it. With root 19, the path 7/5/19 adds 5 as
  // parent of 7 and 19 as parent of 5. A set is needed because two paths may give one id different
  // parents.
  std::map<int64_t, std::set<int64_t>> parents;
  for (const FileRecord& r : items) {
    const std::vector<int64_t> ids = serverPathIds(r.path, rootId);
    for (size_t i = 0; i + 1 < ids.size(); ++i) parents[ids[i]].insert(ids[i + 1]);
  }
  // Iterative depth-first search: 1 on the current path, 2 done.
  std::map<int64_t, int> color;
  std::set<int64_t> onCycle;
  for (const auto& [start, unused] : parents) {
    if (color[start] != 0) continue;
    std::vector<std::pair<int64_t, std::set<int64_t>::const_iterator>> stack;
    color[start] = 1;
    stack.emplace_back(start, parents[start].cbegin());
    while (!stack.empty()) {
      auto& [node, next] = stack.back();
      const auto found = parents.find(node);
      if (found == parents.end() || next == found->second.cend()) {
        color[node] = 2;
        stack.pop_back();
        continue;
      }
      const int64_t up = *next;
      // Step on before the push below: emplace_back may move the stack's entries and leave this
      // reference dangling.
      ++next;
      // For 7/5/19 and 5/7/19 the walk starts at 5, goes up to 7 and meets 5 again while it is
      // still 1, so both 5 and 7 are recorded.
      if (color[up] == 1) {
        // Everything on the stack from `up` on is part of the circle.
        bool in = false;
        for (const auto& entry : stack) {
          if (entry.first == up) in = true;
          if (in) onCycle.insert(entry.first);
        }
      } else if (color[up] == 0) {
        color[up] = 1;
        // An id without known parents, such as the root, gets an empty set here. Inserting into a
        // std::map leaves the iterators on the stack and the outer loop valid.
        stack.emplace_back(up, parents[up].cbegin());
      }
    }
  }
  return onCycle;
}

}  // namespace

// Accepts an optional minus and 1 to 19 digits, nothing else: no plus sign, no spaces. Leading
// zeros pass, so 007 gives 7.
std::optional<int64_t> parseDecimalId(const std::string& text) {
  size_t i = 0;
  bool negative = false;
  if (!text.empty() && text[0] == '-') {
    negative = true;
    i = 1;
  }
  const size_t digits = text.size() - i;
  if (digits == 0 || digits > 19) return std::nullopt;
  uint64_t value = 0;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint64_t>(c - '0');  // 19 digits fit in 64 unsigned bits
  }
  // The limit applies to the magnitude, so negating below cannot overflow; the price is that
  // INT64_MIN itself is rejected.
  if (value > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
  const auto v = static_cast<int64_t>(value);
  return negative ? -v : v;
}

// Server paths run from the item up to the root. Empty pieces are skipped and reading stops at the
// root: with root 19, /7//5/19/3 gives 7, 5, 19. An id that is malformed or below 1 before the
// root makes the whole result empty, so a non-empty result ends with the root.
std::vector<int64_t> serverPathIds(const std::string& serverPath, int64_t rootId) {
  std::vector<int64_t> ids;
  size_t pos = 0;
  while (pos <= serverPath.size()) {
    size_t end = serverPath.find('/', pos);
    if (end == std::string::npos) end = serverPath.size();
    if (end > pos) {
      const std::optional<int64_t> id = parseDecimalId(serverPath.substr(pos, end - pos));
      if (!id || *id < 1) return {};
      ids.push_back(*id);
      if (*id == rootId) return ids;
    }
    pos = end + 1;
  }
  return {};  // the root never came
}

// Fills `out` only on success and `why` only on failure.
bool readRemoteItem(const json_t* element, int64_t rootId, FileRecord* out, std::string* why) {
  if (!json_is_object(element)) {
    *why = "not an object";
    return false;
  }
  for (const KeyRule& key : kKeys) {
    const json_t* v = json_object_get(element, key.name);
    // A key holding JSON null is not absent; it goes on to the type check and fails there.
    if (v == nullptr) {
      if (key.required) {
        *why = std::string(key.name) + " is missing";
        return false;
      }
      continue;
    }
    if (key.kind == Kind::kString ? !json_is_string(v) : !json_is_integer(v)) {
      *why = std::string(key.name) + " has another type";
      return false;
    }
  }
  if (!checkId(element, "fileId", 1, why) || !checkId(element, "ownerId", 0, why) ||
      !checkId(element, "creatorId", 0, why) || !checkId(element, "parentId", 0, why) ||
      !checkId(element, "lockedByUser", 0, why)) {
    return false;
  }
  const json_int_t type = json_integer_value(json_object_get(element, "type"));
  if (type != ITEM_FILE && type != ITEM_FOLDER) {
    *why = "type is neither file nor folder";
    return false;
  }
  // The upper limit of ctime leaves room to multiply it by 1000 within 64 bits.
  if (!checkInt(element, "currentVersion", 0, INT32_MAX, why) ||
      !checkInt(element, "latestVer", 0, INT32_MAX, why) ||
      !checkInt(element, "status", PRESENT, PURGED, why) ||
      // The permission bits are 32 bits, which a server may send as a signed or unsigned value.
      !checkInt(element, "actions", INT32_MIN, UINT32_MAX, why) ||
      !checkInt(element, "fileSize", 0, INT64_MAX, why) ||
      !checkInt(element, "currentVersionSize", 0, INT64_MAX, why) ||
      !checkInt(element, "ctime", 0, INT64_MAX / 1000, why)) {
    return false;
  }

  FileRecord rec = recordFromServerJson(element);
  if (rec.parentId == rec.fileId) {
    *why = "the item is its own parent";
    return false;
  }
  const std::vector<int64_t> ids = serverPathIds(rec.path, rootId);
  if (ids.empty()) {
    *why = "the path does not lead to the sync folder";
    return false;
  }
  if (ids.front() != rec.fileId) {
    *why = "the path does not begin with the item";
    return false;
  }
  if (std::set<int64_t>(ids.begin(), ids.end()).size() != ids.size()) {
    *why = "the path names an id twice";
    return false;
  }
  // A path of one id is the root itself and has no parent to compare. An absent parentId is no
  // contradiction either.
  if (ids.size() >= 2 && json_object_get(element, "parentId") != nullptr &&
      ids[1] != rec.parentId) {
    *why = "the path and the parent disagree";
    return false;
  }
  *out = std::move(rec);
  return true;
}

// A true result does not promise items: the caller must look at hasItems and resultCode, which is
// stored here without being judged.
bool readTouchedItems(const json_t* answer, int64_t rootId, const std::vector<int64_t>& excludeIds,
                      TouchedItemsPage* out) {
  *out = TouchedItemsPage();
  if (!json_is_object(answer)) {
    logPrint("touched items: the answer is not an object\n");
    return false;
  }
  const json_t* code = json_object_get(answer, "resultCode");
  if (!json_is_integer(code) || !inRange(code, INT32_MIN, INT32_MAX)) {
    logPrint("touched items: no resultCode\n");
    return false;
  }
  out->resultCode = static_cast<int32_t>(json_integer_value(code));

  const json_t* sequence = json_object_get(answer, "sequence");
  if (json_is_string(sequence)) out->sequence = parseDecimalId(textOf(sequence));
  if (sequence != nullptr && !out->sequence) logPrint("touched items: the sequence is unusable\n");

  const json_t* rootActions = json_object_get(answer, "rootActions");
  // An unsigned value keeps its bits in the cast: 4294967295 becomes -1, all permission bits set.
  if (json_is_integer(rootActions) && inRange(rootActions, INT32_MIN, UINT32_MAX)) {
    out->rootActions = static_cast<int32_t>(json_integer_value(rootActions));
  } else if (rootActions != nullptr) {
    logPrint("touched items: rootActions is unusable\n");
  }

  const json_t* interval = json_object_get(answer, "interval");
  if (json_is_integer(interval) && inRange(interval, 1, kMaxServerInterval)) {
    out->interval = static_cast<int32_t>(json_integer_value(interval));
  } else if (interval != nullptr) {
    logPrint("touched items: interval ignored\n");
  }

  const json_t* array = json_object_get(answer, "fileArr");
  if (!json_is_array(array)) return true;
  out->itemCount = json_array_size(array);
  // A refused page keeps its itemCount but leaves hasItems false, which tells it apart from an
  // empty page.
  if (out->itemCount > kPageItems) {
    logPrint("touched items: a page of %zu items is refused\n", out->itemCount);
    return true;
  }
  out->hasItems = true;
  if (out->itemCount > 0) {
    // Taken from the raw last element, so lastPath is set even if that element is skipped below.
    const json_t* last = json_object_get(json_array_get(array, out->itemCount - 1), "path");
    if (json_is_string(last)) out->lastPath = textOf(last);
  }

  const std::set<int64_t> excluded(excludeIds.begin(), excludeIds.end());
  std::vector<FileRecord> items;
  items.reserve(out->itemCount);
  for (size_t i = 0; i < out->itemCount; ++i) {
    FileRecord rec;
    std::string why;
    if (!readRemoteItem(json_array_get(array, i), rootId, &rec, &why)) {
      logPrint("touched item %zu skipped: %s\n", i, why.c_str());
      ++out->skipped;
      continue;
    }
    bool isExcluded = false;
    // The path includes the item and its ancestors, so excluding a folder also drops what lies
    // beneath it. The root id is ignored in the exclusion list, or it would drop the whole page.
    for (int64_t id : serverPathIds(rec.path, rootId)) {
      if (id != rootId && excluded.count(id) != 0) isExcluded = true;
    }
    if (isExcluded) {
      logPrint("touched item %lld skipped: excluded\n", ll(rec.fileId));
      ++out->skipped;
      continue;
    }
    items.push_back(std::move(rec));
  }
  const std::set<int64_t> cycle = idsOnCycles(items, rootId);
  for (FileRecord& rec : items) {
    bool onCycle = false;
    // Items below a circle go too, not just its members, since their path passes through it. Those
    // kept stay in page order, and together with `skipped` they add up to itemCount.
    for (int64_t id : serverPathIds(rec.path, rootId)) {
      if (cycle.count(id) != 0) onCycle = true;
    }
    if (onCycle) {
      logPrint("touched item %lld skipped: its parents run in a circle\n", ll(rec.fileId));
      ++out->skipped;
      continue;
    }
    out->items.push_back(std::move(rec));
  }
  return true;
}

}  // namespace vorel
