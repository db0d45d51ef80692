/*
 * Turns messages and packages into bytes and back. The two layers nest: the output of
 * encodeMessage travels as the body of a data package, and the body of a data package cut out by
 * PackageReader is what decodeMessage parses. Package lengths and route codes are big-endian,
 * while message ids go least significant group first. The reader keeps unconsumed bytes and its
 * failure state between feeds; the other functions hold no state. Bad input is reported by
 * returning false.
 */
#include "session/pomelo_codec.h"

namespace vorel::pomelo {

namespace {

constexpr uint8_t kFlagRouteCompressed = 0x01;
constexpr uint8_t kFlagTypeShift = 1;
constexpr uint8_t kFlagTypeMask = 0x07;
// Bits above the type (bit 4 is the gzip mark of some servers): never negotiated here.
constexpr uint8_t kFlagUnknownBits = 0xF0;
constexpr int kMaxVarintGroups = 5;

// A response has an id and no route, a notify or push has a route and no id, and a request has
// both. Encoder and decoder share these two tests, so a change here moves both layouts together.
bool hasId(MessageType type) {
  return type == MessageType::kRequest || type == MessageType::kResponse;
}

bool hasRoute(MessageType type) {
  return type == MessageType::kRequest || type == MessageType::kNotify ||
         type == MessageType::kPush;
}

bool knownPackageType(uint8_t type) {
  return type >= static_cast<uint8_t>(PackageType::kHandshake) &&
         type <= static_cast<uint8_t>(PackageType::kKick);
}

}  // namespace

std::string encodePackage(PackageType type, std::string_view body) {
  std::string out;
  out.reserve(kPackageHeadBytes + body.size());
  const size_t length = body.size();
  out.push_back(static_cast<char>(type));
  out.push_back(static_cast<char>((length >> 16) & 0xFF));
  out.push_back(static_cast<char>((length >> 8) & 0xFF));
  out.push_back(static_cast<char>(length & 0xFF));
  out.append(body);
  return out;
}

bool PackageReader::feed(std::string_view bytes, std::vector<Package>* out) {
  if (failed_) return false;
  buffer_.append(bytes);
  while (buffer_.size() - start_ >= kPackageHeadBytes) {
    const auto* head = reinterpret_cast<const uint8_t*>(buffer_.data() + start_);
    if (!knownPackageType(head[0])) {
      failed_ = true;
      break;
    }
    const size_t length = (size_t{head[1]} << 16) | (size_t{head[2]} << 8) | size_t{head[3]};
    // The head alone decides this, so an oversized package is refused without waiting for its
    // body.
    if (length > maxBody_) {
      failed_ = true;
      break;
    }
    // start_ still points at the head, so the next feed parses the same head again with more bytes
    // behind it.
    if (buffer_.size() - start_ < kPackageHeadBytes + length) break;
    Package package;
    package.type = static_cast<PackageType>(head[0]);
    package.body.assign(buffer_, start_ + kPackageHeadBytes, length);
    out->push_back(std::move(package));
    start_ += kPackageHeadBytes + length;
  }
  if (failed_) {
    buffer_.clear();
    start_ = 0;
    return false;
  }
  // Compact once the consumed prefix dominates, so a long stream does not grow the buffer.
  if (start_ == buffer_.size()) {
    buffer_.clear();
    start_ = 0;
  } else if (start_ > 4096 && start_ * 2 > buffer_.size()) {
    // With 5000 of 9000 bytes consumed, this moves the other 4000; the move is always shorter than
    // the prefix it drops.
    buffer_.erase(0, start_);
    start_ = 0;
  }
  return true;
}

// Runs at least once, so 0 still yields one byte. 300 gives 0xAC (low seven bits 0x2C plus the
// continuation bit), then 0x02.
void appendVarint(uint32_t value, std::string* out) {
  do {
    uint8_t group = value & 0x7F;
    value >>= 7;
    if (value != 0) group |= 0x80;
    out->push_back(static_cast<char>(group));
  } while (value != 0);
}

std::string encodeMessage(const Message& message) {
  std::string out;
  out.reserve(1 + kMaxVarintGroups + 1 + message.route.size() + message.body.size());
  uint8_t flag = static_cast<uint8_t>(static_cast<uint8_t>(message.type) << kFlagTypeShift);
  const bool compressed = hasRoute(message.type) && message.routeCompressed;
  if (compressed) flag |= kFlagRouteCompressed;
  out.push_back(static_cast<char>(flag));
  if (hasId(message.type)) appendVarint(message.id, &out);
  if (hasRoute(message.type)) {
    if (compressed) {
      out.push_back(static_cast<char>((message.routeCode >> 8) & 0xFF));
      out.push_back(static_cast<char>(message.routeCode & 0xFF));
    } else {
      out.push_back(static_cast<char>(message.route.size() & 0xFF));
      out.append(message.route);
    }
  }
  out.append(message.body);
  return out;
}

bool decodeMessage(std::string_view bytes, Message* out) {
  if (bytes.empty()) return false;
  const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
  const size_t size = bytes.size();
  const uint8_t flag = data[0];
  if (flag & kFlagUnknownBits) return false;
  const auto type = static_cast<MessageType>((flag >> kFlagTypeShift) & kFlagTypeMask);
  if (static_cast<uint8_t>(type) > static_cast<uint8_t>(MessageType::kPush)) return false;
  const bool compressed = (flag & kFlagRouteCompressed) != 0;
  if (compressed && !hasRoute(type)) return false;

  // Filled locally, so `out` keeps its old value when a later check fails.
  Message message;
  message.type = type;
  size_t offset = 1;
  if (hasId(type)) {
    uint64_t id = 0;
    int groups = 0;
    for (;;) {
      // Five groups carry 35 bits, which fit the 64-bit id, so the range check below sees the full
      // value and not a truncated one.
      if (offset >= size || groups == kMaxVarintGroups) return false;
      const uint8_t group = data[offset++];
      id |= uint64_t{group & 0x7Fu} << (7 * groups);
      ++groups;
      if ((group & 0x80) == 0) break;
    }
    if (id == 0 || id > kMaxMessageId) return false;
    message.id = static_cast<uint32_t>(id);
  }
  if (hasRoute(type)) {
    if (compressed) {
      // offset never exceeds size here, so the subtraction cannot wrap.
      if (size - offset < 2) return false;
      message.routeCompressed = true;
      message.routeCode = static_cast<uint16_t>((data[offset] << 8) | data[offset + 1]);
      offset += 2;
    } else {
      if (offset >= size) return false;
      const size_t length = data[offset++];
      if (size - offset < length) return false;
      message.route.assign(bytes.substr(offset, length));
      offset += length;
    }
  }
  // offset may equal size, which gives an empty body.
  message.body.assign(bytes.substr(offset));
  *out = std::move(message);
  return true;
}

}  // namespace vorel::pomelo
