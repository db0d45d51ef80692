/*
 * Writes each disk change as a length-prefixed record and, at the next start, replays the file
 * into the list of changes still to be taken back. append() flushes before it returns true, so a
 * caller may then make the change it recorded. unsettled() goes through the text once: a group
 * record may empty the list, a cancel record drops its last entry, and the other kinds add one.
 * Writer and reader share nothing but the record format, so a new kind needs its field count in
 * fieldCount() and a case in record().
 */
#include "engine/disk_journal.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "util/log.h"
#include "util/paths.h"

namespace vorel {

namespace {

// A record: its kind, then each field as its length in decimal, ':' and its bytes, then a
// newline. Names may hold any byte but '/' and NUL, so no separator alone would do.
constexpr char kGroup = 'T';
constexpr char kCancel = 'X';

struct Reader {
  const std::string& text;
  size_t pos = 0;

  // Reads one field at pos and moves past it; on failure pos and out stay as they were. For
  // "4:/r/a" at 0 the colon is at 1, out becomes "/r/a" and pos 6.
  bool field(std::string* out) {
    size_t colon = text.find(':', pos);
    if (colon == std::string::npos || colon == pos || colon - pos > 12) return false;
    size_t len = 0;
    for (size_t i = pos; i < colon; ++i) {
      if (text[i] < '0' || text[i] > '9') return false;
      len = len * 10 + static_cast<size_t>(text[i] - '0');
    }
    // A length that reaches past the end means the record was cut short. Ending exactly at the end
    // passes here, and the caller then misses the newline.
    if (colon + 1 + len > text.size()) return false;
    *out = text.substr(colon + 1, len);
    pos = colon + 1 + len;
    return true;
  }
};

size_t fieldCount(char kind) {
  switch (kind) {
    case kGroup:
    case DiskJournal::Entry::kFolder:
      return 1;
    case DiskJournal::Entry::kMove:
    case DiskJournal::Entry::kReadOnly:
      return 2;
    case kCancel:
      return 0;
    default:
      // Not 0, which is the valid count of a cancel record.
      return SIZE_MAX;
  }
}

}  // namespace

DiskJournal::DiskJournal(std::string path) : path_(std::move(path)) {}

bool DiskJournal::append(char kind, const std::vector<std::string>& fields) {
  // Append mode keeps the groups already in the file from an earlier run.
  if (!file_) file_.reset(openFileUtf8(path_, "ab"));
  if (!file_) {
    logPrint("the journal %s cannot be opened, errno:%d\n", path_.c_str(), errno);
    return false;
  }
  // A move from /r/a to /r/b becomes "M4:/r/a4:/r/b" and a newline.
  std::string line(1, kind);
  for (const std::string& f : fields) line += std::to_string(f.size()) + ":" + f;
  line += '\n';
  // Flushed at once: what the process wrote survives its end, and the change follows.
  if (std::fwrite(line.data(), 1, line.size(), file_.get()) != line.size() ||
      std::fflush(file_.get()) != 0) {
    logPrint("the journal %s cannot be written, errno:%d\n", path_.c_str(), errno);
    return false;
  }
  return true;
}

bool DiskJournal::beginGroup(int32_t token) { return append(kGroup, {std::to_string(token)}); }

bool DiskJournal::record(const Entry& entry) {
  switch (entry.kind) {
    case Entry::kMove:
      return append(entry.kind, {entry.path, entry.moved});
    case Entry::kFolder:
      return append(entry.kind, {entry.path});
    case Entry::kReadOnly:
      return append(entry.kind, {entry.path, entry.readOnly ? "1" : "0"});
  }
  return false;
}

void DiskJournal::cancelLast() { (void)append(kCancel, {}); }

void DiskJournal::clear() {
  // The append handle is closed before the file is truncated; the next append() opens it anew.
  file_.reset();
  FilePtr emptied(openFileUtf8(path_, "wb"));
  if (!emptied) logPrint("the journal %s cannot be emptied, errno:%d\n", path_.c_str(), errno);
}

std::vector<DiskJournal::Entry> DiskJournal::unsettled(const std::string& path, int32_t committed) {
  std::string text;
  {
    FilePtr file(openFileUtf8(path, "rb"));
    if (!file) return {};
    char buf[8192];
    size_t n = 0;
    while ((n = std::fread(buf, 1, sizeof buf, file.get())) > 0) text.append(buf, n);
  }
  std::vector<Entry> entries;
  bool settledGroup = false;  // inside the committed group
  Reader reader{text};
  while (reader.pos < text.size()) {
    const char kind = text[reader.pos++];
    const size_t count = fieldCount(kind);
    if (count == SIZE_MAX) break;
    std::vector<std::string> fields(count);
    bool whole = true;
    for (std::string& f : fields) whole = whole && reader.field(&f);
    // Complete fields are not enough: without its newline a record still counts as cut short.
    if (!whole || reader.pos >= text.size() || text[reader.pos] != '\n') break;
    ++reader.pos;
    if (kind == kGroup) {
      // The committed group and everything before it are settled.
      settledGroup = fields[0] == std::to_string(committed);
      // Tokens are compared for equality, not order. With groups 6, 7 and 8 and 7 committed, the
      // entries of 6 are dropped here, those of 7 skipped below, and those of 8 kept.
      if (settledGroup) entries.clear();
      continue;
    }
    if (settledGroup) continue;
    if (kind == kCancel) {
      if (!entries.empty()) entries.pop_back();
      continue;
    }
    Entry entry;
    // The cast holds because fieldCount() let only known kinds through, and group and cancel
    // records were handled above.
    entry.kind = static_cast<Entry::Kind>(kind);
    entry.path = fields[0];
    if (kind == Entry::kMove) entry.moved = fields[1];
    if (kind == Entry::kReadOnly) entry.readOnly = fields[1] == "1";
    entries.push_back(std::move(entry));
  }
  return entries;
}

}  // namespace vorel
