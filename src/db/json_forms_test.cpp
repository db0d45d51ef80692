/*
 * Pins down how the JSON readers and writers treat good, partial and malformed text, and which log
 * lines and record states follow. Server-form cases go through fromText, which parses and converts
 * in one step, while a LogCapture opened beforehand collects what the reader logs. The stored form
 * is compared as exact text and then read back with the server reader, so both directions must
 * agree on key names and types. Marker cases write a real file into a temporary folder and read it
 * through the process-wide marker name that the fixture sets.
 */
#include "db/json_forms.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "db/db_test_support.h"
#include "util/app_config.h"
#include "util/test_folder.h"

namespace vorel {
namespace {

using dbtest::LogCapture;
using dbtest::TestFolder;
using testing::HasSubstr;
using testing::Not;

// A failed parse is reported with its text but does not stop the test: the null value then goes on
// to recordFromServerJson, which accepts it and gives a default record.
FileRecord fromText(const char* text) {
  JsonPtr value = parseJsonAny(text);
  EXPECT_NE(value, nullptr) << text;
  return recordFromServerJson(value.get());
}

// The sizes go beyond 32 bits on purpose: 9000000000 would be cut if fileSize passed through an
// int. The server's ctime is in seconds and the record's in milliseconds, so 1700000000 becomes
// 1700000000000.
TEST(ServerForm, ReadsEveryKeyWithItsType) {
  LogCapture log;
  const FileRecord r = fromText(
      "{\"fileId\": \"123\", \"ownerId\": \"4\", \"creatorId\": \"5\", \"fileName\": \"a "
      "\\\"b\\\"\","
      " \"parentId\": \"6\", \"path\": \"/x/a\", \"type\": 1, \"currentVersion\": 7,"
      " \"latestVer\": 8, \"status\": 1, \"actions\": 32, \"fileSize\": 9000000000,"
      " \"currentVersionSize\": 10, \"ctime\": 1700000000, \"lockedByUser\": \"11\","
      " \"lockedByUserName\": \"ann\", \"fileType\": 99}");
  // Compares the whole captured log, so an extra permission line would fail here too; actions 32
  // is ACT_DOWNLOAD, which a file needs.
  EXPECT_EQ(log.take(), "fileSize:9000000000, actions:32, cTime:1700000000000\n");
  EXPECT_EQ(r.fileId, 123);
  EXPECT_EQ(r.ownerId, 4);
  EXPECT_EQ(r.creatorId, 5);
  EXPECT_EQ(r.fileName, "a \"b\"");
  EXPECT_EQ(r.parentId, 6);
  EXPECT_EQ(r.path, "/x/a");
  EXPECT_EQ(r.type, ITEM_FILE);
  EXPECT_EQ(r.currentVersion, 7);
  EXPECT_EQ(r.latestVersion, 8);
  EXPECT_EQ(r.r_status, REMOVED);
  EXPECT_EQ(r.actions, ACT_DOWNLOAD);
  EXPECT_EQ(r.fileSize, 9000000000);
  EXPECT_EQ(r.currentVersionSize, 10);
  EXPECT_EQ(r.ctime, 1700000000000);
  EXPECT_EQ(r.lockUser, 11);
  EXPECT_EQ(r.lockUserName, "ann");
  EXPECT_EQ(r.fileType, 0);  // not read
  EXPECT_EQ(r.l_status, NOT_DOWNLOADED);
}

// The type picks the right that is needed and the wording of the log line. A file with actions 32
// passes and one with 0 does not; a folder passes with actions 1.
TEST(ServerForm, PermissionCheck) {
  struct Case {
    const char* json;
    int32_t lStatus;
    const char* line;  // null: no permission line
  };
  const Case cases[] = {
      {"{\"fileId\": \"123\", \"type\": 1, \"actions\": 32}", NOT_DOWNLOADED, nullptr},
      {"{\"fileId\": \"123\", \"type\": 1, \"actions\": 0}", NO_ACCESS,
       "not allowed to download this file\n"},
      {"{\"type\": 2, \"actions\": 0}", NO_ACCESS, "not allowed to see this folder\n"},
      {"{\"type\": 2, \"actions\": 1}", NOT_DOWNLOADED, nullptr},
      {"{}", NO_ACCESS, "not allowed to see this folder\n"},  // type 0 is not a file
  };
  for (const Case& c : cases) {
    // A capture per case keeps a "not allowed" line of one case from being found in the next.
    LogCapture log;
    const FileRecord r = fromText(c.json);
    const std::string text = log.take();
    EXPECT_EQ(r.l_status, c.lStatus) << c.json;
    if (c.line) {
      EXPECT_THAT(text, HasSubstr(c.line)) << c.json;
    } else {
      EXPECT_THAT(text, Not(HasSubstr("not allowed"))) << c.json;
    }
  }
}

// "type" holds a string here, so reading ends there and actions stays 0 although the text says 32.
// The permission check still runs on the half-filled record: type 0 counts as a non-file without
// ACT_VIEW, hence the folder message and NO_ACCESS.
TEST(ServerForm, FirstMistypedKeyEndsTheReading) {
  LogCapture log;
  const FileRecord r = fromText(
      "{\"fileId\": \"1\", \"ownerId\": \"2\", \"creatorId\": \"3\", \"fileName\": \"n\","
      " \"parentId\": \"4\", \"path\": \"p\", \"type\": \"1\", \"currentVersion\": 5,"
      " \"actions\": 32, \"lockedByUserName\": \"x\"}");
  EXPECT_THAT(log.take(), HasSubstr("not allowed to see this folder\n"));
  EXPECT_EQ(r.fileId, 1);
  EXPECT_EQ(r.ownerId, 2);
  EXPECT_EQ(r.creatorId, 3);
  EXPECT_EQ(r.fileName, "n");
  EXPECT_EQ(r.parentId, 4);
  EXPECT_EQ(r.path, "p");
  EXPECT_EQ(r.type, 0);
  EXPECT_EQ(r.currentVersion, 0);
  EXPECT_EQ(r.actions, 0);
  EXPECT_EQ(r.lockUserName, "");
  EXPECT_EQ(r.l_status, NO_ACCESS);

  // Numbers where ids are strings, and a real where a size is an integer, stop just the same.
  EXPECT_EQ(fromText("{\"fileId\": 1, \"type\": 1}").type, 0);
  // The type read before the stop is kept, while ctime stays 0 because it is read after fileSize.
  const FileRecord real = fromText("{\"type\": 1, \"fileSize\": 1.5, \"ctime\": 2}");
  EXPECT_EQ(real.type, ITEM_FILE);
  EXPECT_EQ(real.fileSize, 0);
  EXPECT_EQ(real.ctime, 0);
}

// These values skip the permission check, so l_status stays NOT_DOWNLOADED, unlike an empty
// object, which ends as NO_ACCESS.
TEST(ServerForm, AnythingButAnObjectGivesADefaultRecord) {
  for (const char* text : {"[1, 2]", "\"text\"", "12", "null", "true"}) {
    const FileRecord r = fromText(text);
    EXPECT_EQ(r.fileId, kNoId) << text;
    EXPECT_EQ(r.l_status, NOT_DOWNLOADED) << text;
  }
  EXPECT_EQ(recordFromServerJson(nullptr).l_status, NOT_DOWNLOADED);
  // Here the parser itself must refuse: an unfinished object, a missing value, text after a
  // complete value, and a byte that is not valid UTF-8.
  for (const char* text : {"", "{", "{\"fileId\": }", "{\"a\": 1} trailing", "\xff"}) {
    EXPECT_EQ(parseJsonAny(text), nullptr) << text;
  }
}

// Fixes the exact text, since key order and spacing are part of the form. Ids are written as
// strings and sizes, versions and flags as numbers; an id never set appears as "-1". Quotes and
// backslashes are escaped, but é stays as plain UTF-8.
TEST(StoredForm, TextLayoutAndRoundTrip) {
  FileRecord rec;
  rec.fileId = 77;
  rec.ownerId = 2;
  rec.fileName = "Tom's \"Docs\" é";
  rec.path = "./Docs/a\\b";
  rec.type = ITEM_FOLDER;
  rec.fileType = 5;
  rec.currentVersion = 3;
  rec.latestVersion = 4;
  rec.r_status = REMOVED;
  // Two rights at once: 0x21 is 32 + 1, written as the decimal 33.
  rec.actions = 0x21;
  rec.fileSize = 9000000000;
  rec.currentVersionSize = 12;
  rec.lockUser = 8;
  const std::string text = recordToStoredJson(rec);
  EXPECT_EQ(text,
            "{\"fileId\": \"77\", \"ownerId\": \"2\", \"creatorId\": \"-1\", \"fileName\": "
            "\"Tom's \\\"Docs\\\" é\", \"parentId\": \"-1\", \"path\": \"./Docs/a\\\\b\", "
            "\"type\": 2, \"fileType\": 5, \"currentVersion\": 3, \"latestVer\": 4, \"status\": "
            "1, \"actions\": 33, \"fileSize\": 9000000000, \"currentVersionSize\": 12}");
  const FileRecord back = fromText(text.c_str());
  EXPECT_EQ(back.fileId, 77);
  EXPECT_EQ(back.ownerId, 2);
  EXPECT_EQ(back.creatorId, -1);
  EXPECT_EQ(back.fileName, rec.fileName);
  EXPECT_EQ(back.path, rec.path);
  EXPECT_EQ(back.currentVersion, 3);
  EXPECT_EQ(back.latestVersion, 4);
  EXPECT_EQ(back.r_status, REMOVED);
  EXPECT_EQ(back.actions, 0x21);
  EXPECT_EQ(back.fileSize, 9000000000);
  EXPECT_EQ(back.currentVersionSize, 12);
  EXPECT_EQ(back.fileType, 0);  // not carried back
  EXPECT_EQ(back.lockUser, 0);  // not stored
}

// A name that is not UTF-8 cannot become JSON text.
TEST(StoredForm, SerializingThatFailsEndsWithSix) {
  FileRecord rec;
  rec.fileName = "bad \xff name";
  // The block runs in a child process, so the exit does not end the test run. The log has to go to
  // stderr there, because that is the stream the expected message is matched against.
  EXPECT_EXIT(
      {
        dbtest::logToStderr();
        (void)recordToStoredJson(rec);
      },
      testing::ExitedWithCode(6), "serializing failed");
}

// The marker's "id" comes from rec.id, the local row id, not from fileId; both numbers are written
// as strings, negative ones included.
TEST(MarkerForm, Text) {
  FileRecord rec;
  rec.id = 12;
  EXPECT_EQ(markerJson(rec, -1, "42_7_99"),
            "{\"id\": \"12\", \"root\": \"-1\", \"uSyncId\": \"42_7_99\"}");
}

// The marker name lives in the shared configuration, so it is set before each test; the folder
// belongs to the fixture object and is new for each test.
class MarkerFileTest : public testing::Test {
 protected:
  void SetUp() override { appConfig().markerFileName = ".vorelmarker"; }
  void write(const std::string& text) { dbtest::writeFile(dir_ / ".vorelmarker", text); }
  TestFolder dir_;
};

// The return value tells whether the file held JSON, not whether the marker is complete: an array
// or a numeric "id" still gives true with all fields at their defaults. With "root" missing, id 5
// is kept but the uSyncId that follows is not read.
TEST_F(MarkerFileTest, ReadsTheStringsInOrderUntilOneIsMissing) {
  struct Case {
    const char* text;
    bool read;
    int64_t id, root;
    const char* unique;  // null: absent
  };
  const Case cases[] = {
      {"{\"id\": \"5\", \"root\": \"500\", \"uSyncId\": \"u\"}", true, 5, 500, "u"},
      {"{\"id\": \"5\", \"uSyncId\": \"u\"}", true, 5, -1, nullptr},  // root missing
      {"{\"id\": 5, \"root\": \"500\", \"uSyncId\": \"u\"}", true, -1, -1, nullptr},
      {"[\"5\"]", true, -1, -1, nullptr},
      {"not json", false, -1, -1, nullptr},
      {"", false, -1, -1, nullptr},
  };
  for (const Case& c : cases) {
    write(c.text);
    // A fresh marker per case, because the reader leaves fields it does not reach as they were.
    HiddenMarker m;
    EXPECT_EQ(readHiddenMarker(dir_.path(), &m), c.read) << c.text;
    EXPECT_EQ(m.id, c.id) << c.text;
    EXPECT_EQ(m.root, c.root) << c.text;
    EXPECT_EQ(m.uSyncId.has_value(), c.unique != nullptr) << c.text;
    if (c.unique && m.uSyncId) {
      EXPECT_EQ(*m.uSyncId, c.unique);
    }
  }
  HiddenMarker m;
  EXPECT_FALSE(readHiddenMarker(dir_ / "missing", &m));
}

#ifndef _WIN32  // no FIFOs there
// A marker name taken by a FIFO (or a folder) is a mismatch, and reading it never waits.
TEST_F(MarkerFileTest, AMarkerThatIsNoFileReadsAsNone) {
  // Opening a FIFO for reading normally blocks until a writer appears, so the read runs under a
  // helper that detects waiting. read starts as true so that the later check proves it was set to
  // false.
  ASSERT_EQ(::mkfifo((dir_ / ".vorelmarker").c_str(), 0644), 0);
  bool read = true;
  HiddenMarker m;
  EXPECT_TRUE(testutil::returnsWithoutAWriter(dir_ / ".vorelmarker",
                                              [&] { read = readHiddenMarker(dir_.path(), &m); }));
  EXPECT_FALSE(read);
  EXPECT_EQ(m.id, -1);
  // A folder's own path stands for the other kind of non-file and must give null as well.
  EXPECT_EQ(readJsonFile(dir_.path()), nullptr);
}
#endif

// Tests both sides of the limit. The head has 37 characters and the tail 2, so 984 filler
// characters make exactly 1023 bytes, which still parse.
TEST_F(MarkerFileTest, OnlyTheFirst1023BytesAreRead) {
  const std::string head = "{\"id\": \"5\", \"root\": \"1\", \"uSyncId\": \"";
  const std::string tail = "\"}";
  std::string fits = head + std::string(1023 - head.size() - tail.size(), 'u') + tail;
  ASSERT_EQ(fits.size(), 1023u);
  write(fits);
  HiddenMarker m;
  EXPECT_TRUE(readHiddenMarker(dir_.path(), &m));
  EXPECT_EQ(m.uSyncId->size(), 1023 - head.size() - tail.size());
  // One more filler character makes 1024 bytes: the closing brace falls outside the part that is
  // read, and the rest is not valid JSON.
  write(head + std::string(1024 - head.size() - tail.size(), 'u') + tail);
  HiddenMarker cut;
  EXPECT_FALSE(readHiddenMarker(dir_.path(), &cut));
  EXPECT_EQ(readJsonFile(dir_ / ".vorelmarker"), nullptr);
}

}  // namespace
}  // namespace vorel
