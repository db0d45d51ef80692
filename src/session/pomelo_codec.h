// The two wire layers of the Pomelo protocol: packages (type, 3-byte length, body) and the
// messages carried in data packages (flag, message id, route, body). Pure functions and one
// stream reassembler; no I/O. Everything here may be used from any thread; a PackageReader
// belongs to one connection and is used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vorel::pomelo {

// ---- packages ---------------------------------------------------------------------------
enum class PackageType : uint8_t {
  kHandshake = 1,
  kHandshakeAck = 2,
  kHeartbeat = 3,
  kData = 4,
  kKick = 5,
};

inline constexpr size_t kPackageHeadBytes = 4;
// The largest body the 3-byte length can describe.
inline constexpr size_t kMaxPackageBody = 0xFFFFFF;

// Head and body. REQUIRES: body.size() <= kMaxPackageBody.
std::string encodePackage(PackageType type, std::string_view body);

struct Package {
  PackageType type = PackageType::kData;
  std::string body;
};

// Cuts a byte stream into packages: several packages may share one read and one package
// may span many. A package of an unknown type or with a body longer than the reader's
// limit is a protocol error; after one the reader refuses every further byte.
class PackageReader {
 public:
  explicit PackageReader(size_t maxBody = kDefaultMaxBody) : maxBody_(maxBody) {}

  // Appends the bytes and moves every complete package to `out`. False on a protocol error
  // (the packages completed before the fault are still in `out`).
  [[nodiscard]] bool feed(std::string_view bytes, std::vector<Package>* out);

  bool failed() const { return failed_; }
  // Bytes of an incomplete package waiting for the rest.
  size_t buffered() const { return buffer_.size() - start_; }

  static constexpr size_t kDefaultMaxBody = 8u << 20;

 private:
  size_t maxBody_;
  std::string buffer_;
  size_t start_ = 0;  // first byte of buffer_ not yet consumed
  bool failed_ = false;
};

// ---- messages ---------------------------------------------------------------------------
enum class MessageType : uint8_t {
  kRequest = 0,
  kNotify = 1,
  kResponse = 2,
  kPush = 3,
};

// Ids travel as a base-128 varint; we use 1 to 2^31-1 (0 means "no id" to servers).
inline constexpr uint32_t kMaxMessageId = 0x7FFFFFFF;

struct Message {
  MessageType type = MessageType::kRequest;
  uint32_t id = 0;               // requests and responses only
  bool routeCompressed = false;  // route travels as a 2-byte dictionary code
  uint16_t routeCode = 0;        // when routeCompressed
  std::string route;             // when not routeCompressed
  std::string body;
};

// The bytes of a message. Routes of requests, notifies and pushes travel as `routeCode`
// when `routeCompressed`, else as one length byte and the route's bytes.
// REQUIRES: route.size() <= 255 for an uncompressed route; id <= kMaxMessageId.
std::string encodeMessage(const Message& message);

// Parses one message. False for an empty buffer, a flag with bits we do not speak (an
// unknown type, compressed bodies), an id that is missing, zero, longer than five groups or
// above kMaxMessageId, or a route that runs past the end.
[[nodiscard]] bool decodeMessage(std::string_view bytes, Message* out);

// Base-128 varint, least significant group first. Appends to `out`.
void appendVarint(uint32_t value, std::string* out);

}  // namespace vorel::pomelo
