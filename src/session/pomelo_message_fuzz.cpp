// libFuzzer target: the message decoder. Whatever it accepts must encode back to a message
// that decodes to the same fields.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "session/pomelo_codec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vorel::pomelo;
  Message message;
  if (!decodeMessage(std::string_view(reinterpret_cast<const char*>(data), size), &message)) {
    return 0;
  }
  Message again;
  if (!decodeMessage(encodeMessage(message), &again)) __builtin_trap();
  if (again.type != message.type || again.id != message.id ||
      again.routeCompressed != message.routeCompressed || again.routeCode != message.routeCode ||
      again.route != message.route || again.body != message.body) {
    __builtin_trap();
  }
  return 0;
}
