/*
 * Checks the codec against fixed hex strings and against streams it builds itself. Message cases
 * run in both directions from one table, so encoder and decoder are each held to the same bytes
 * and cannot merely agree with each other. Malformed input is tabled separately for messages and
 * packages, since a refused message leaves nothing behind while a refused package ends its reader.
 * Stream tests feed one reader repeatedly and look at what it emits and still buffers.
 */
#include "session/pomelo_codec.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vorel::pomelo {
namespace {

// Takes two digits at a time; an empty string gives no bytes and an odd last digit is ignored.
// std::stoi throws if a pair does not start with a hex digit.
std::string fromHex(std::string_view hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

std::string toHex(std::string_view bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  // unsigned char keeps bytes from 0x80 up positive, so both halves are valid indexes into digits.
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

// Byte strings cross-checked against the encoder of the npm package pomelo-protocol.
struct MessageCase {
  const char* name;
  Message message;
  const char* hex;
};

Message makeMessage(MessageType type, uint32_t id, std::string route, std::string body,
                    bool compressed = false, uint16_t code = 0) {
  Message m;
  m.type = type;
  m.id = id;
  m.route = std::move(route);
  m.body = std::move(body);
  m.routeCompressed = compressed;
  m.routeCode = code;
  return m;
}

// The largest id, 0x7FFFFFFF, has 31 bits: four full groups of seven (ff ff ff ff) and the last
// three bits as 07. Its route code 513 is 0x0201, sent as 02 01.
const MessageCase kMessageCases[] = {
    {"request", makeMessage(MessageType::kRequest, 1, "a.b", "{}"), "000103612e627b7d"},
    {"request_two_byte_id", makeMessage(MessageType::kRequest, 300, "a.b", "{}"),
     "00ac0203612e627b7d"},
    {"request_largest_id_compressed_route",
     makeMessage(MessageType::kRequest, kMaxMessageId, "", "{}", true, 513),
     "01ffffffff0702017b7d"},
    {"notify", makeMessage(MessageType::kNotify, 0, "n", "x"), "02016e78"},
    {"response", makeMessage(MessageType::kResponse, 128, "", "{}"), "0480017b7d"},
    {"push", makeMessage(MessageType::kPush, 0, "onMessage", "{}"), "06096f6e4d6573736167657b7d"},
    {"push_compressed_route", makeMessage(MessageType::kPush, 0, "", "{}", true, 7), "0700077b7d"},
};

TEST(PomeloMessage, EncodesAndDecodesTheWireForm) {
  for (const auto& c : kMessageCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(toHex(encodeMessage(c.message)), c.hex);
    Message decoded;
    ASSERT_TRUE(decodeMessage(fromHex(c.hex), &decoded));
    EXPECT_EQ(decoded.type, c.message.type);
    // Notifies and pushes carry no id on the wire, so the decoded field stays at its default of 0.
    EXPECT_EQ(decoded.id,
              c.message.type == MessageType::kRequest || c.message.type == MessageType::kResponse
                  ? c.message.id
                  : 0u);
    EXPECT_EQ(decoded.routeCompressed, c.message.routeCompressed);
    EXPECT_EQ(decoded.routeCode, c.message.routeCode);
    // Holds for compressed cases because their table entries leave the route empty; encodeMessage
    // would not send it.
    EXPECT_EQ(decoded.route, c.message.route);
    EXPECT_EQ(decoded.body, c.message.body);
  }
}

// Each string fails at a different point. 08 is type 4, 14 is a response with bit 4 set, and 05 is
// a response with the compressed-route bit. 80 80 80 80 08 decodes to 2^31, one above the limit,
// while the six-group id is stopped after its fifth group. In 0001056162 the route claims five
// bytes and two remain.
TEST(PomeloMessage, RefusesMalformedMessages) {
  const struct {
    const char* name;
    const char* hex;
  } cases[] = {
      {"empty", ""},
      {"unknown_type", "08017b7d"},
      {"gzip_flag", "14017b7d"},
      {"compressed_response", "05017b7d"},
      {"response_without_id", "04"},
      {"id_zero", "04007b7d"},
      {"id_unterminated", "048080"},
      {"id_six_groups", "0480808080807f"},
      {"id_above_31_bits", "0480808080087b7d"},
      {"route_past_end", "0001056162"},
      {"route_length_missing", "0001"},
      {"compressed_route_cut", "070b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Message m;
    EXPECT_FALSE(decodeMessage(fromHex(c.hex), &m));
  }
}

// 06 is a push and 00 its route length, after which no bytes are left for the body.
TEST(PomeloMessage, EmptyBodyAndEmptyRouteAreValid) {
  Message m;
  ASSERT_TRUE(decodeMessage(fromHex("0600"), &m));
  EXPECT_EQ(m.type, MessageType::kPush);
  EXPECT_EQ(m.route, "");
  EXPECT_EQ(m.body, "");
}

TEST(PomeloPackage, EncodesHeadAndBody) {
  EXPECT_EQ(toHex(encodePackage(PackageType::kData, "abc")), "04000003616263");
  EXPECT_EQ(toHex(encodePackage(PackageType::kHeartbeat, "")), "03000000");
  EXPECT_EQ(toHex(encodePackage(PackageType::kHandshake, std::string(0x10203, 'x')).substr(0, 4)),
            "01010203");
}

TEST(PomeloPackage, ReassemblesAStreamCutAnywhere) {
  const std::string stream = encodePackage(PackageType::kHandshake, "{\"code\":200}") +
                             encodePackage(PackageType::kHeartbeat, "") +
                             encodePackage(PackageType::kData, std::string(70000, 'd')) +
                             encodePackage(PackageType::kKick, "{}");
  // Sizes 1 and 3 split the 4-byte heads, and stream.size() delivers all packages in one feed.
  // With 5, the data package ends one byte before the end of a chunk, so the reader drops its
  // 70004 consumed bytes and keeps the first byte of the kick head.
  for (size_t chunk : {size_t{1}, size_t{3}, size_t{4}, size_t{5}, size_t{4096}, stream.size()}) {
    SCOPED_TRACE(chunk);
    PackageReader reader;
    std::vector<Package> packages;
    for (size_t at = 0; at < stream.size(); at += chunk) {
      ASSERT_TRUE(reader.feed(std::string_view(stream).substr(at, chunk), &packages));
    }
    ASSERT_EQ(packages.size(), 4u);
    EXPECT_EQ(packages[0].type, PackageType::kHandshake);
    EXPECT_EQ(packages[0].body, "{\"code\":200}");
    EXPECT_EQ(packages[1].type, PackageType::kHeartbeat);
    EXPECT_EQ(packages[1].body, "");
    EXPECT_EQ(packages[2].body.size(), 70000u);
    EXPECT_EQ(packages[3].type, PackageType::kKick);
    EXPECT_EQ(reader.buffered(), 0u);
  }
}

TEST(PomeloPackage, ProtocolErrorsStopTheReader) {
  const struct {
    const char* name;
    std::string bytes;
    size_t packagesBefore;
  } cases[] = {
      {"type_zero", fromHex("00000000"), 0},
      {"type_six", fromHex("0300000006000000"), 1},
      {"type_ff", fromHex("ff000001"), 0},
      {"oversized", fromHex("04000401"), 0},  // 1025 bytes with a 1024-byte limit
  };
  // packagesBefore counts what must survive the fault: in type_six a whole heartbeat precedes the
  // bad head, so one package is still delivered.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PackageReader reader(1024);
    std::vector<Package> packages;
    EXPECT_FALSE(reader.feed(c.bytes, &packages));
    EXPECT_EQ(packages.size(), c.packagesBefore);
    EXPECT_TRUE(reader.failed());
    // A well-formed heartbeat is refused too, because the failure outlasts the feed that caused
    // it.
    EXPECT_FALSE(reader.feed(encodePackage(PackageType::kHeartbeat, ""), &packages));
    EXPECT_EQ(packages.size(), c.packagesBefore);
  }
}

TEST(PomeloPackage, TruncatedPackageWaitsForTheRest) {
  PackageReader reader;
  std::vector<Package> packages;
  // The head announces ten bytes and two arrive, so the four head bytes and those two stay
  // buffered.
  ASSERT_TRUE(reader.feed(fromHex("0400000a6162"), &packages));
  EXPECT_TRUE(packages.empty());
  EXPECT_EQ(reader.buffered(), 6u);
}

}  // namespace
}  // namespace vorel::pomelo
