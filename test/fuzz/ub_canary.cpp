// A check of the fuzz build itself, not of the engine: undefined behaviour on the input "ub"
// (a signed overflow) must end the fuzzer's run and leave the input as a crash artifact, as a
// fault in a real target would. scripts/fuzz.sh runs it before the targets.
#include <climits>
#include <cstddef>
#include <cstdint>

namespace {
volatile int gBig = INT_MAX;
volatile int gSink = 0;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 2 && data[0] == 'u' && data[1] == 'b') gSink = gBig + static_cast<int>(size);
  return 0;
}
