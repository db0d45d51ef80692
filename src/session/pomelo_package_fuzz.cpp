// libFuzzer target: the package reassembler and the message decoder behind it, fed the way
// a socket feeds them (the first byte chooses the size of the reads).
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "session/pomelo_codec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t chunk = size_t{data[0]} + 1;
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  vorel::pomelo::PackageReader reader(4096);
  std::vector<vorel::pomelo::Package> packages;
  while (!rest.empty()) {
    const size_t n = rest.size() < chunk ? rest.size() : chunk;
    const bool ok = reader.feed(rest.substr(0, n), &packages);
    rest.remove_prefix(n);
    if (!ok) {
      if (!reader.failed()) __builtin_trap();
      break;
    }
  }
  for (const auto& package : packages) {
    if (package.body.size() > 4096) __builtin_trap();
    if (package.type == vorel::pomelo::PackageType::kData) {
      vorel::pomelo::Message message;
      (void)vorel::pomelo::decodeMessage(package.body, &message);
    }
  }
  return 0;
}
