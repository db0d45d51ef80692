/*
 * Runs storeConfiguration over the four combinations of its two flags, with the other arguments
 * fixed, and compares the printed text and the stored fields.
 */
#include "addon/initialize_args.h"

#include <gtest/gtest.h>

namespace vorel::addon {
namespace {

TEST(StoreConfiguration, StoresTheValuesLogsTheFlagsAndSetsTheBlockRule) {
  struct Case {
    bool useHttps, simpleTransfer;
    const char* flags;
    uint64_t blockSize;
  } const cases[] = {
      {true, false, "1,0", 16777216},
      {false, true, "0,1", AppConfig::kNoBlockUploads},
      {true, true, "1,1", AppConfig::kNoBlockUploads},
      {false, false, "0,0", 16777216},
  };
  for (const Case& c : cases) {
    InitializeArgs args;
    // This is 2^64 - 1, stored as -1 only when read by accountIdValue; decimalValue would give the
    // largest signed value.
    args.accountId = "18446744073709551615";
    args.sessionId = "sid";
    args.dataFolder = "/data";
    args.markerFileName = ".marker";
    args.fileServerHost = "files.test";
    args.sessionServerHost = "session.test";
    args.notifierPort = 8123;
    args.enterpriseId = -7;
    args.useHttps = c.useHttps;
    args.simpleTransfer = c.simpleTransfer;
    // Must be new for each case: the block size is written only for simple transfers, so a reused
    // object would carry kNoBlockUploads into the last case.
    AppConfig config;
    ::testing::internal::CaptureStdout();
    // Passed as a copy, so the moves inside leave this args intact.
    storeConfiguration(args, config);
    // Ends the capture as well as returning the text, so it must run before the next case starts
    // another.
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              std::string("99999999999999999999999999999999999\n") + c.flags +
                  "\n999999999999999999999999999999999999999999\n");
    EXPECT_EQ(config.accountId, -1);
    EXPECT_EQ(config.sessionId, "sid");
    EXPECT_EQ(config.dataFolder, "/data");
    EXPECT_EQ(config.markerFileName, ".marker");
    EXPECT_EQ(config.fileServerHost, "files.test");
    EXPECT_EQ(config.sessionServerHost, "session.test");
    EXPECT_EQ(config.notifierPort, 8123);
    EXPECT_EQ(config.enterpriseId, -7);
    EXPECT_EQ(config.useHttps, c.useHttps);
    EXPECT_EQ(config.simpleTransfer, c.simpleTransfer);
    EXPECT_EQ(config.uploadBlockSize, c.blockSize) << c.flags;
  }
}

}  // namespace
}  // namespace vorel::addon
