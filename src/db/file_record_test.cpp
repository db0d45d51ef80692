/*
 * Checks what a record holds right after construction, for the default constructor and for the one
 * that makes a new local item. A shared helper covers the fields on which both agree, and each
 * test adds the fields that differ.
 */
#include "db/file_record.h"

#include <gtest/gtest.h>

#include <cstring>

#include "util/app_config.h"

namespace vorel {
namespace {

// Fields every record starts from; the new-local-item constructor overrides some of them.
void expectDefaultsExceptNewItemFields(const FileRecord& r) {
  EXPECT_EQ(r.syncId, -1);
  EXPECT_EQ(r.id, -1);
  EXPECT_EQ(r.fileId, -1);
  EXPECT_EQ(r.r_status, PRESENT);
  EXPECT_EQ(r.currentVersion, 0);
  EXPECT_EQ(r.latestVersion, 0);
  EXPECT_EQ(r.fileType, 0);
  EXPECT_EQ(r.fileSize, 0);
  EXPECT_EQ(r.actions, 0);
  EXPECT_EQ(r.mTime, 0);
  EXPECT_EQ(r.ctime, 0);
  // Compares the whole 33-byte array, so a stray byte behind the first zero fails too.
  EXPECT_EQ(std::memcmp(r.digest, std::string(33, '\0').data(), sizeof r.digest), 0);
  EXPECT_EQ(r.batchId, 0);
  EXPECT_EQ(r.mark, MARK_SERVER);
  EXPECT_EQ(r.lockUser, 0);
  EXPECT_EQ(r.lockUserName, "");
  EXPECT_FALSE(r.found());
}

TEST(FileRecord, DefaultRecord) {
  const FileRecord r;
  expectDefaultsExceptNewItemFields(r);
  EXPECT_EQ(r.ownerId, -1);
  EXPECT_EQ(r.creatorId, -1);
  EXPECT_EQ(r.fileName, "");
  EXPECT_EQ(r.l_status, NOT_DOWNLOADED);
  EXPECT_EQ(r.parentId, -1);
  EXPECT_EQ(r.path, "");
  EXPECT_EQ(r.currentVersionSize, 0);
  EXPECT_EQ(r.type, 0);
}

TEST(FileRecord, NewLocalItem) {
  // The constructor reads the account id from this global, so it must be set before the record is
  // built.
  appConfig().accountId = 9000000001;
  // 5000000000 does not fit in 32 bits, so a narrowed size would fail below.
  const FileRecord r(ITEM_FOLDER, 12, "n", 34, "./D/n", 5000000000);
  expectDefaultsExceptNewItemFields(r);
  EXPECT_EQ(r.type, ITEM_FOLDER);
  EXPECT_EQ(r.ownerId, 12);
  EXPECT_EQ(r.creatorId, 9000000001);
  EXPECT_EQ(r.fileName, "n");
  EXPECT_EQ(r.parentId, 34);
  EXPECT_EQ(r.path, "./D/n");
  EXPECT_EQ(r.currentVersionSize, 5000000000);
  EXPECT_EQ(r.l_status, LOCAL_NEW);
}

}  // namespace
}  // namespace vorel
