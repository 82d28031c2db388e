#include <cstdint>
#include <string_view>

#include "fuzz/fuzz_input.h"
#include "internal/hoststat/disk.h"

// Both mount-table forms, and the escape decoding on its own.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)zavel::hoststat::parseMountinfo(text, "/proc/1/mountinfo");
  (void)zavel::hoststat::parseMounts(text);
  const std::string decoded = zavel::hoststat::unescapeMountPoint(text);
  if (decoded.size() > text.size()) __builtin_trap();  // decoding never lengthens
  return 0;
}
