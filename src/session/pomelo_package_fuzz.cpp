// libFuzzer target: the package reassembler and the message decoder behind it, fed the way
// a socket feeds them (the first byte chooses the size of the reads). However the stream is
// cut, the reader must find the same packages and the same fault as from one read.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "session/pomelo_codec.h"

namespace {

struct Outcome {
  std::vector<vorel::pomelo::Package> packages;
  bool failed = false;
};

Outcome readAll(std::string_view stream, size_t chunk) {
  vorel::pomelo::PackageReader reader(4096);
  Outcome outcome;
  while (!stream.empty()) {
    const size_t n = stream.size() < chunk ? stream.size() : chunk;
    const bool ok = reader.feed(stream.substr(0, n), &outcome.packages);
    stream.remove_prefix(n);
    if (ok == reader.failed()) __builtin_trap();
    if (!ok) {
      outcome.failed = true;
      if (reader.buffered() != 0 || reader.feed("\x04", &outcome.packages)) __builtin_trap();
      break;
    }
  }
  return outcome;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t chunk = size_t{data[0]} + 1;
  const std::string_view stream(reinterpret_cast<const char*>(data + 1), size - 1);
  const Outcome cut = readAll(stream, chunk);
  const Outcome whole = readAll(stream, stream.size() + 1);
  if (cut.failed != whole.failed || cut.packages.size() != whole.packages.size()) {
    __builtin_trap();
  }
  for (size_t i = 0; i < cut.packages.size(); ++i) {
    const auto& package = cut.packages[i];
    if (package.type != whole.packages[i].type || package.body != whole.packages[i].body ||
        package.body.size() > 4096) {
      __builtin_trap();
    }
    if (package.type == vorel::pomelo::PackageType::kData) {
      vorel::pomelo::Message message;
      (void)vorel::pomelo::decodeMessage(package.body, &message);
    }
  }
  return 0;
}
