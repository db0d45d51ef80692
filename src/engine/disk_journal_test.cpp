/*
 * Writes journals in temporary folders and compares what unsettled() reads back with an expected
 * string built by describe(). The first test runs a table of write sequences, each on a journal of
 * its own and with its own committed token. The second cuts one written file at successive lengths
 * to imitate a process that ended in the middle of a record.
 */
#include "engine/disk_journal.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>

#include "util/file_handles.h"
#include "util/paths.h"
#include "util/test_folder.h"

namespace vorel {
namespace {

using Entry = DiskJournal::Entry;

// Joins the entries in order, so a wrong order fails as well as a wrong entry: a move and then a
// folder give "M(/r/a>/r/b)F(/r/n)".
std::string describe(const std::vector<Entry>& entries) {
  std::string out;
  for (const Entry& e : entries) {
    out += std::string(1, static_cast<char>(e.kind)) + "(" + e.path;
    if (e.kind == Entry::kMove) out += ">" + e.moved;
    if (e.kind == Entry::kReadOnly) out += e.readOnly ? ",ro" : ",rw";
    out += ")";
  }
  return out;
}

// Which entries the next start takes back, for what was written and the token committed.
TEST(DiskJournalTest, TheGroupsAfterTheCommittedOneAreUnsettled) {
  // Names hold any byte but '/' and NUL: newlines, colons and digits are no separators.
  const std::string odd = "a\n3:b c";
  struct Case {
    const char* what;
    // A failed ASSERT inside write leaves only that lambda; the loop below still goes on to
    // compare the entries.
    std::function<void(DiskJournal&)> write;
    int32_t committed;
    std::string unsettled;
  };
  const Case cases[] = {
      {"nothing committed since the journal began",
       [&](DiskJournal& j) {
         // No group has token 5, so both groups are kept, oldest first.
         ASSERT_TRUE(j.beginGroup(6));
         ASSERT_TRUE(j.record({Entry::kMove, "/r/y", "/r/z"}));
         ASSERT_TRUE(j.beginGroup(7));
         ASSERT_TRUE(j.record({Entry::kFolder, "/r/n", {}}));
       },
       5, "M(/r/y>/r/z)F(/r/n)"},
      {"the committed group and those before it are settled",
       [&](DiskJournal& j) {
         ASSERT_TRUE(j.beginGroup(6));
         ASSERT_TRUE(j.record({Entry::kMove, "/r/a", "/r/b"}));
         ASSERT_TRUE(j.beginGroup(7));
         ASSERT_TRUE(j.record({Entry::kMove, "/r/c", "/r/d"}));
         ASSERT_TRUE(j.beginGroup(8));
         // The path is 10 bytes long and holds a newline and "3:", so this passes only if the
         // reader goes by the length and not by the next separator.
         Entry ro{Entry::kReadOnly, "/r/" + odd, {}};
         ro.readOnly = true;
         ASSERT_TRUE(j.record(ro));
       },
       7, "R(/r/" + odd + ",ro)"},
      {"a cancelled change is none",
       [&](DiskJournal& j) {
         ASSERT_TRUE(j.beginGroup(2));
         ASSERT_TRUE(j.record({Entry::kMove, "/r/a", "/r/b"}));
         ASSERT_TRUE(j.record({Entry::kMove, "/r/c", "/r/d"}));
         j.cancelLast();
       },
       1, "M(/r/a>/r/b)"},
      {"everything settled",
       [&](DiskJournal& j) {
         ASSERT_TRUE(j.beginGroup(3));
         ASSERT_TRUE(j.record({Entry::kMove, "/r/a", "/r/b"}));
       },
       3, ""},
      {"emptied after the page",
       [&](DiskJournal& j) {
         ASSERT_TRUE(j.beginGroup(3));
         ASSERT_TRUE(j.record({Entry::kMove, "/r/a", "/r/b"}));
         // The records that follow also show that the journal can be written again after clear().
         // Token 3 is no longer in the file, so group 4 is kept whole.
         j.clear();
         ASSERT_TRUE(j.beginGroup(4));
         ASSERT_TRUE(j.record({Entry::kMove, "/r/c", "/r/" + odd}));
       },
       3, "M(/r/c>/r/" + odd + ")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testutil::TestFolder tmp;
    const std::string path = joinPath(tmp.path(), "data4.sqlite.undo");
    DiskJournal journal(path);
    c.write(journal);
    // The journal is still open here, so the read depends on the flush after each record.
    EXPECT_EQ(describe(DiskJournal::unsettled(path, c.committed)), c.unsettled);
  }
}

// A process ended while it wrote a record leaves it cut short: the entries before it count,
// the cut one does not (its change was never made: it follows the record).
TEST(DiskJournalTest, ARecordCutShortEndsTheReading) {
  testutil::TestFolder tmp;
  const std::string path = joinPath(tmp.path(), "j");
  {
    DiskJournal journal(path);
    ASSERT_TRUE(journal.beginGroup(1));
    ASSERT_TRUE(journal.record({Entry::kMove, "/r/a", "/r/b"}));
    ASSERT_TRUE(journal.record({Entry::kMove, "/r/c", "/r/long name"}));
  }
  std::string text;
  {
    FilePtr in(openFileUtf8(path, "rb"));
    char buf[512];
    text.assign(buf, std::fread(buf, 1, sizeof buf, in.get()));
  }
  const size_t secondEnd = text.size();
  // The group record takes 5 bytes and the first move 14, so firstEnd is 19; the second move takes
  // 23 more, which makes secondEnd 42.
  const size_t firstEnd = text.find('\n', text.find('M')) + 1;
  // The cuts run from 19, where nothing of the second move is left, to 41, where just its newline
  // is missing.
  for (size_t cut = firstEnd; cut < secondEnd; ++cut) {
    FilePtr out(openFileUtf8(path, "wb"));
    ASSERT_EQ(std::fwrite(text.data(), 1, cut, out.get()), cut);
    // Closing the file writes out the buffered bytes before unsettled() opens it.
    out.reset();
    EXPECT_EQ(describe(DiskJournal::unsettled(path, 0)), "M(/r/a>/r/b)") << cut;
  }
  // A journal that was never written reads as one with nothing to take back.
  EXPECT_TRUE(DiskJournal::unsettled(joinPath(tmp.path(), "none"), 0).empty());
}

}  // namespace
}  // namespace vorel
