#include <cstdint>
#include <string_view>

#include "fuzz/fuzz_input.h"
#include "internal/hoststat/cpu.h"
#include "internal/hoststat/memory.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)zavel::hoststat::parseCPUStat(text, 100);
  return 0;
}
