#include <cstdint>
#include <string_view>

#include "fuzz/fuzz_input.h"
#include "internal/hoststat/host.h"

// /proc/loadavg and the interrupt and context-switch lines of /proc/stat.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)zavel::hoststat::parseLoadavg(text);
  (void)zavel::hoststat::parseInterruptTotals(text);
  return 0;
}
