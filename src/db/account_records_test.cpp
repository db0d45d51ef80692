/*
 * Checks AccountDB against real SQLite files: the fixture creates the schema, tests insert rows
 * with plain SQL, and the results of the typed reads are compared with them. Reads that must end
 * the process run in death-test children with databases of their own. The exclude-list parser is
 * tested without a database. The last test lets a node script write the database and print its
 * contents as JSON, then compares that JSON with what AccountDB reads.
 */
#include "db/account_records.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "db/db_test_support.h"
#include "db/json_forms.h"
#include "db/local_db.h"
#include "util/app_config.h"

namespace vorel {
namespace {

using dbtest::LogCapture;
using dbtest::logToStderr;
using dbtest::mustExec;
using dbtest::TestFolder;
using testing::ElementsAre;
using testing::ExitedWithCode;
using testing::HasSubstr;
using testing::IsEmpty;

// The account database as the script side makes it: the shared schema file, then rows.
class AccountTest : public testing::Test {
 protected:
  void SetUp() override {
    // getSyncFolders with just a callback selects by these two values, so rows that folders()
    // should find carry account 42 and enterprise 3.
    appConfig().accountId = 42;
    appConfig().enterpriseId = 3;
    db_.openDB();
    mustExec(db_.handle(), dbtest::accountSchema());
  }
  void setting(const std::string& key, const std::string& value) {
    // The strings are joined into the SQL unescaped, so neither may contain a single quote.
    // Replacing lets a test change a key it has already set.
    mustExec(db_.handle(),
             "insert or replace into settings(key, value) values('" + key + "', '" + value + "')");
  }
  std::vector<SyncFolderEntry> folders() {
    std::vector<SyncFolderEntry> out;
    // The callback receives a reference to a local of readSyncFolders, so the entry is copied into
    // the result.
    db_.getSyncFolders([&out](const SyncFolderEntry& e) { out.push_back(e); });
    return out;
  }
  // Must stay declared before db_: members are built in this order and destroyed in reverse, so
  // the folder object outlives the database that uses its path.
  TestFolder dir_;
  AccountDB db_{dir_.path()};
};

TEST_F(AccountTest, LoadSettingsReadsFourValuesAndZeroesTheDeleteStrategies) {
  setting("syncTimeInterval", "0.5");
  setting("replaceStrategy", "2");
  setting("localDeleteStrategy", "1");
  setting("remoteDeleteStrategy", "1");
  SyncSettings settings;
  LogCapture log;
  db_.loadSettings(&settings);
  // The order is replace, local delete, remote delete, interval. Both delete values are 0 although
  // their rows hold 1. The comparison is exact, so any further log output during the load would
  // fail it.
  EXPECT_EQ(log.take(), "--2--0--0--0.500000--\n");
  EXPECT_FLOAT_EQ(settings.syncTimeInterval, 0.5f);
  EXPECT_EQ(settings.replaceStrategy, 2);
  EXPECT_EQ(settings.localDeleteStrategy, DELETE_STRATEGY_DEFAULT);
  EXPECT_EQ(settings.remoteDeleteStrategy, DELETE_STRATEGY_DEFAULT);
  // A reload after the script side changed the settings zeroes them again.
  setting("localDeleteStrategy", "2");
  setting("remoteDeleteStrategy", "3");
  // With 5 in memory and 2 in the table, a result of 0 shows that neither source survives a load.
  settings.localDeleteStrategy = 5;
  db_.loadSettings(&settings);
  EXPECT_EQ(settings.localDeleteStrategy, DELETE_STRATEGY_DEFAULT);
  EXPECT_EQ(settings.remoteDeleteStrategy, DELETE_STRATEGY_DEFAULT);
}

TEST_F(AccountTest, MissingKeysKeepTheirFields) {
  SyncSettings settings;
  db_.loadSettings(&settings);
  EXPECT_FLOAT_EQ(settings.syncTimeInterval, -1.0f);
  EXPECT_EQ(settings.replaceStrategy, -1);
  // Unlike the two fields above, this one does not keep -1, because loadSettings assigns the
  // delete strategies whether or not a row exists.
  EXPECT_EQ(settings.localDeleteStrategy, 0);
  setting("replaceStrategy", "3");
  db_.loadSettings(&settings);
  mustExec(db_.handle(), "delete from settings");
  db_.loadSettings(&settings);  // a reload without rows keeps the last values
  EXPECT_EQ(settings.replaceStrategy, 3);
}

// Each read that fails ends the process with its own code. A view over the real table makes
// exactly one key's read fail (abs() of the smallest integer is an error, evaluated per row).
// Each child opens a database of its own: a connection must not be used across fork.
TEST_F(AccountTest, EachFailingReadEndsWithItsCode) {
  struct Case {
    const char* key;
    int code;
  };
  for (const Case c :
       {Case{"syncTimeInterval", 45}, Case{"replaceStrategy", 46}, Case{"localDeleteStrategy", 47},
        Case{"remoteDeleteStrategy", 48}, Case{"sessionId", 49}}) {
    // A folder per key keeps the children from sharing one database file.
    const std::string folder = dir_ / c.key;
    // For the four settings keys the child ends inside loadSettings. For sessionId those four
    // reads succeed, so getSessionId is reached and exits with 49. The dot in the pattern matches
    // either quote mark, since the session query uses double quotes and the others single ones.
    EXPECT_EXIT(
        {
          logToStderr();
          AccountDB own(folder);
          own.openDB();
          mustExec(own.handle(), dbtest::accountSchema());
          mustExec(own.handle(),
                   std::string("alter table settings rename to kept;"
                               "insert into kept values('") +
                       c.key +
                       "', '1');"
                       "create view settings as select key, case when key='" +
                       c.key +
                       "' then abs(-9223372036854775807-1+0*length(key)) else value end "
                       "as value from kept;");
          SyncSettings settings;
          own.loadSettings(&settings);
          (void)own.getSessionId();
        },
        ExitedWithCode(c.code),
        std::string("failed:1----select value from settings where key=.") + c.key);
  }
  // The first of the four reads already fails without a settings table, hence 45. The empty
  // pattern accepts any output.
  EXPECT_EXIT(
      {
        AccountDB own(dir_ / "none");
        own.openDB();  // no tables at all
        SyncSettings settings;
        own.loadSettings(&settings);
      },
      ExitedWithCode(45), "");
}

TEST_F(AccountTest, SessionAndUser) {
  // Empty tables are a normal state: both reads return their defaults and the process goes on.
  EXPECT_EQ(db_.getSessionId(), "");
  EXPECT_EQ(db_.getUserId(), 0);
  setting("sessionId", "s-1");
  // The expected id, 9000000001, is above the 32-bit range, so a narrowed read would fail the
  // test.
  mustExec(db_.handle(), "insert into user(id) values(5); insert into user(id) values(9000000001)");
  EXPECT_EQ(db_.getSessionId(), "s-1");
  EXPECT_EQ(db_.getUserId(), 9000000001);
}

TEST_F(AccountTest, SyncFoldersOfTheAccountWithStatusZeroOrNull) {
  // Rows 1 and 2 should be reported. Row 3 is selected but dropped for its status; the SQL leaves
  // out row 4 for its fileId, row 5 for its account and row 6 for its enterprise.
  mustExec(db_.handle(),
           "insert into syncFolders(id, account, enterpriseId, fileId, localPath, fileInfo, "
           "exludeIds, status, firstSyncTime, createTime) values"
           "(1, 42, 3, 100, '/home/u/Docs', "
           "'{\"fileId\": \"100\", \"fileName\": \"Docs\", \"type\": 2, \"actions\": 1}', "
           "'12,34', 0, 111, 222),"
           "(2, 42, 3, 101, '/home/u/B', NULL, '', NULL, NULL, NULL),"
           "(3, 42, 3, 102, '/home/u/C', NULL, NULL, 1, 0, 0),"       // stopped
           "(4, 42, 3, 0, '/home/u/D', 'not json', '1,x', 0, 0, 0),"  // no server folder yet
           "(5, 43, 3, 103, '/home/u/E', NULL, NULL, 0, 0, 0),"       // another account
           "(6, 42, 4, 104, '/home/u/F', NULL, NULL, 0, 0, 0);");     // another enterprise
  LogCapture log;
  const std::vector<SyncFolderEntry> found = folders();
  // A substring is enough because other selected rows log a line too, including the stopped row 3,
  // which is logged before its status is tested.
  EXPECT_THAT(log.take(), HasSubstr("firstSeq:111, createTime:222\n"));
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].id, 1);
  EXPECT_EQ(found[0].localPath, "/home/u/Docs");
  // fileInfo holds the id as the string "100"; the reader turns it into a number.
  EXPECT_EQ(found[0].root.fileId, 100);
  EXPECT_EQ(found[0].root.fileName, "Docs");
  EXPECT_EQ(found[0].root.l_status, NOT_DOWNLOADED);
  EXPECT_THAT(found[0].excludeIds, ElementsAre(12, 34));
  EXPECT_EQ(found[0].firstSyncTime, 111);
  EXPECT_EQ(found[0].createTime, 222);
  EXPECT_EQ(found[1].id, 2);
  EXPECT_EQ(found[1].root.fileId, kNoId);  // NULL fileInfo: a default record
  EXPECT_THAT(found[1].excludeIds, IsEmpty());
  EXPECT_EQ(found[1].firstSyncTime, 0);

  std::vector<SyncFolderEntry> one;
  auto keep = [&one](const SyncFolderEntry& e) { one.push_back(e); };
  db_.getSyncFolder(4, keep);  // fileId 0 is reported when asked for by id
  db_.getSyncFolder(3, keep);  // status 1 is not
  ASSERT_EQ(one.size(), 1u);
  // Row 4 has "not json" as its fileInfo and "1,x" as its exclude list. Both fall back to
  // defaults, and the entry is still reported.
  EXPECT_EQ(one[0].root.fileId, kNoId);
  EXPECT_THAT(one[0].excludeIds, IsEmpty());
}

TEST_F(AccountTest, UpdateSyncFolderInfoAndTimeStamps) {
  // No fileId is given here; folders() needs a nonzero one, which updateSyncFolderInfo supplies as
  // 77.
  mustExec(db_.handle(), "insert into syncFolders(id, account, enterpriseId) values(1, 42, 3)");
  FileRecord root;
  root.fileId = 77;
  // The single quote would end a literal in SQL built as text, and the double quote has to be
  // escaped in the JSON, so the name exercises both the binding and the stored form.
  root.fileName = "Tom's \"Docs\"";
  root.path = "./Tom's \"Docs\"";
  root.type = ITEM_FOLDER;
  root.actions = 0x1;
  db_.updateSyncFolderInfo(1, 77, root);
  std::vector<SyncFolderEntry> found = folders();
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].root.fileId, 77);
  EXPECT_EQ(found[0].root.fileName, root.fileName);
  EXPECT_EQ(found[0].root.path, root.path);
  std::string name;
  // SyncFolderEntry does not carry the name column, so it is queried directly; fileInfo holds the
  // name separately.
  db_.queryValue("select name from syncFolders where id=1", &name);
  EXPECT_EQ(name, root.fileName);

  EXPECT_EQ(db_.getLastSyncTime(1), 0);
  // An id without a row gives the same 0 as a folder with no sync time.
  EXPECT_EQ(db_.getLastSyncTime(99), 0);
  // The sync and parse times differ, so swapped columns would show, and both exceed 32 bits, so
  // truncation would too.
  db_.setLastSyncTime(1, 1700000000123);
  db_.setLastParseTime(1, 1700000000456);
  db_.setFirstSyncTime(1, 5);
  EXPECT_EQ(db_.getLastSyncTime(1), 1700000000123);
  EXPECT_EQ(db_.getLastParseTime(1), 1700000000456);
  EXPECT_EQ(folders()[0].firstSyncTime, 5);
}

TEST(ExcludeIds, CommaSeparatedIntegers) {
  struct Case {
    const char* text;
    std::vector<int64_t> ids;
  };
  // 9007199254740993 is 2^53 + 1, which a double cannot hold exactly, so it shows that ids are
  // read as integers. The last text, "]", becomes "[]]", which is not valid JSON.
  const Case cases[] = {
      {"12,34", {12, 34}},
      {"", {}},
      {nullptr, {}},
      {"1,x", {}},               // not JSON: nothing
      {"1,\"2\",3", {1, 0, 3}},  // an element that is not an integer gives 0
      {"9007199254740993", {9007199254740993}},
      {"]", {}},
  };
  for (const Case& c : cases) {
    // Streaming a null char pointer is not allowed, so the message replaces it with a word.
    EXPECT_EQ(parseExcludeIds(c.text), c.ids) << (c.text ? c.text : "(null)");
  }
}

}  // namespace
}  // namespace vorel

namespace vorel {
namespace {

// The account database as the reference script side really writes it (through its own
// store and the shared schema file): what it says it holds is what the reads find.
TEST(AccountFromScriptSide, ReadsWhatTheScriptSideWrote) {
  // The shell returns nonzero when node cannot be run, and the test is then skipped instead of
  // failing.
  if (std::system("node --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "no node";
  const char* sourceDir = std::getenv("VOREL_SOURCE_DIR");
  // Without the variable the root comes from this file's own path: three parent_path calls lead
  // from src/db/account_records_test.cpp to src/db, to src, and to the root.
  const std::string source =
      sourceDir
          ? sourceDir
          : std::filesystem::path(__FILE__).parent_path().parent_path().parent_path().string();
  dbtest::TestFolder dir;
  const std::string data = dir / "data";
  // The script's error output is merged into the pipe so that the assertion messages below can
  // show it.
  const std::string command =
      "node '" + source + "/scriptside/sample_account.js' '" + data + "' 2>&1";
  std::string output;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
    // pclose waits for the script to exit, so its writes are finished before the database is
    // opened here.
    ASSERT_EQ(::pclose(pipe), 0) << output;
  }
  JsonPtr sample = parseJsonAny(output.c_str());
  // If the pipe could not be opened, output is empty and the test stops here, because no object
  // was parsed.
  ASSERT_TRUE(json_is_object(sample.get())) << output;
  // A missing key or a value that is not a string gives "", so a wrong sample shows up as a failed
  // comparison, not as a null pointer.
  auto text = [](const json_t* o, const char* key) {
    const json_t* v = json_object_get(o, key);
    return std::string(json_is_string(v) ? json_string_value(v) : "");
  };
  // The sample gives the account id as a string and the enterprise id as a JSON number, so they
  // are read differently.
  const int64_t account = std::atoll(text(sample.get(), "accountId").c_str());
  const int32_t enterprise =
      static_cast<int32_t>(json_integer_value(json_object_get(sample.get(), "enterpriseId")));

  AccountDB db(data);
  db.openDB();
  EXPECT_EQ(db.getSessionId(), text(sample.get(), "sessionId"));
  EXPECT_EQ(db.getUserId(), account);
  SyncSettings settings;
  db.loadSettings(&settings);
  const json_t* expected = json_object_get(sample.get(), "settings");
  EXPECT_FLOAT_EQ(settings.syncTimeInterval, std::atof(text(expected, "syncTimeInterval").c_str()));
  EXPECT_EQ(settings.replaceStrategy, std::atoi(text(expected, "replaceStrategy").c_str()));

  std::vector<SyncFolderEntry> listed;
  // Passing account and enterprise explicitly keeps the test independent of appConfig.
  db.getSyncFolders(account, enterprise, [&](const SyncFolderEntry& e) { listed.push_back(e); });
  const json_t* listedIds = json_object_get(sample.get(), "listed");
  // Stops the test on a size mismatch, because the loop below uses one index for both lists.
  ASSERT_EQ(listed.size(), json_array_size(listedIds));
  for (size_t i = 0; i < listed.size(); ++i) {
    EXPECT_EQ(listed[i].id, json_integer_value(json_array_get(listedIds, i)));
  }

  const json_t* folders = json_object_get(sample.get(), "folders");
  for (size_t i = 0; i < json_array_size(folders); ++i) {
    const json_t* f = json_array_get(folders, i);
    const int32_t id = static_cast<int32_t>(json_integer_value(json_object_get(f, "id")));
    std::vector<SyncFolderEntry> one;
    db.getSyncFolder(id, [&](const SyncFolderEntry& e) { one.push_back(e); });
    // Stopped folders are looked up as well and must produce no entry, even when asked for by id.
    const bool running = json_integer_value(json_object_get(f, "status")) == 0;
    ASSERT_EQ(one.size(), running ? 1u : 0u) << "folder " << id;
    if (!running) continue;
    EXPECT_EQ(one[0].localPath, text(f, "localPath"));
    EXPECT_EQ(one[0].createTime, json_integer_value(json_object_get(f, "createTime")));
    const json_t* ids = json_object_get(f, "excludeIds");
    ASSERT_EQ(one[0].excludeIds.size(), json_array_size(ids));
    for (size_t k = 0; k < json_array_size(ids); ++k) {
      // The sample lists these ids as strings, so they are converted before being compared with
      // the parsed integers.
      EXPECT_EQ(one[0].excludeIds[k], std::atoll(json_string_value(json_array_get(ids, k))));
    }
    // fileInfo is a string that itself contains JSON, so it needs a second parse.
    JsonPtr info = parseJsonAny(text(f, "fileInfo").c_str());
    EXPECT_EQ(one[0].root.fileId, std::atoll(text(info.get(), "fileId").c_str()));
    EXPECT_EQ(one[0].root.fileName, text(info.get(), "fileName"));
  }

  // A name and fileInfo written back read back through the same row.
  FileRecord root = listed.at(0).root;
  // Both kinds of quote must survive the bound parameter and the JSON text. The file id is passed
  // back unchanged, so the name is the only field this test alters.
  root.fileName = "Renamed \"it's\"";
  db.updateSyncFolderInfo(listed[0].id, root.fileId, root);
  std::vector<SyncFolderEntry> again;
  db.getSyncFolder(listed[0].id, [&](const SyncFolderEntry& e) { again.push_back(e); });
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].root.fileName, root.fileName);
}

}  // namespace
}  // namespace vorel
