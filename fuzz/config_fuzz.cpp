#include <cstdint>
#include <string_view>

#include "fuzz/fuzz_input.h"
#include "internal/config/config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto r = zavel::config::Parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (r) {
    // The defaults always hold on a loaded record.
    if (r->Collection.IntervalSeconds < 1) __builtin_trap();
    if (r->Log.Enabled && r->Log.Level.empty()) __builtin_trap();
  } else if (r.error().message().empty()) {
    __builtin_trap();
  }
  return 0;
}
