// The digest computed beside its feeder equals the one computed in one go, for every way the
// data can arrive: below and across the point where the worker takes over, in uneven pieces,
// after a restart, and with part of it read from a file first.
#include "transfer/md5_pipe.h"

#include <gtest/gtest.h>

#include <fstream>
#include <random>

#include "util/test_folder.h"

namespace vorel {
namespace {

std::string randomBytes(size_t size, uint32_t seed) {
  std::mt19937 gen(seed);
  std::string out(size, '\0');
  for (char& c : out) c = static_cast<char>(gen());
  return out;
}

std::string md5Of(const std::string& data) {
  Md5Stream md5;
  md5.update(data.data(), data.size());
  return md5.hex();
}

// Feeds data in pieces of up to `piece` bytes, of varying sizes.
void feed(Md5Pipe& pipe, const std::string& data, size_t piece, uint32_t seed) {
  std::mt19937 gen(seed);
  size_t at = 0;
  while (at < data.size()) {
    const size_t n = std::min<size_t>(data.size() - at, 1 + gen() % piece);
    pipe.update(data.data() + at, n);
    at += n;
  }
}

TEST(Md5PipeTest, EqualsTheDigestInOneGo) {
  const size_t inlineLimit = Md5Pipe::kInlineBytes;
  struct Case {
    size_t size;
    size_t piece;
  } cases[] = {
      {0, 1},
      {3, 1},
      {inlineLimit, 16384},
      {inlineLimit + 1, 16384},
      {inlineLimit - 10, 100},  // the piece that crosses the limit goes to the worker
      {size_t{21} << 20, 262144},
      {size_t{13} << 20, 3 * Md5Pipe::kChunkBytes},  // pieces larger than a chunk
  };
  for (const Case& c : cases) {
    const std::string data = randomBytes(c.size, static_cast<uint32_t>(c.size));
    Md5Pipe pipe;
    feed(pipe, data, c.piece, 1);
    EXPECT_EQ(pipe.hex(), md5Of(data)) << c.size << " bytes in pieces of up to " << c.piece;
  }
}

TEST(Md5PipeTest, ARestartForgetsWhatCameBefore) {
  const std::string first = randomBytes(size_t{12} << 20, 2);
  const std::string second = randomBytes(size_t{9} << 20, 3);
  Md5Pipe pipe;
  feed(pipe, first, 1 << 20, 4);  // the worker runs
  pipe.reset();
  feed(pipe, second, 1 << 18, 5);
  EXPECT_EQ(pipe.hex(), md5Of(second));
  // Used again after a digest ended.
  pipe.reset();
  feed(pipe, first, 1 << 16, 6);
  EXPECT_EQ(pipe.hex(), md5Of(first));
}

TEST(Md5PipeTest, APrefixFromAFileThenTheRest) {
  const std::string data = randomBytes(size_t{10} << 20, 7);
  testutil::TestFolder dir;
  const size_t prefix = size_t{6} << 20;
  const std::string path = dir.write("prefix", data.substr(0, prefix));
  Md5Pipe pipe;
  ASSERT_TRUE(pipe.updateFromFile(path, static_cast<long long>(prefix)));
  feed(pipe, data.substr(prefix), 1 << 17, 8);
  EXPECT_EQ(pipe.hex(), md5Of(data));
  Md5Pipe missing;
  EXPECT_FALSE(missing.updateFromFile(std::string(path) + ".none", 10));
  EXPECT_FALSE(pipe.updateFromFile(path, static_cast<long long>(prefix) + 1)) << "too short";
}

}  // namespace
}  // namespace vorel
