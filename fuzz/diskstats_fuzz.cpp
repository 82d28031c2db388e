/*
 * Feeds raw fuzzer bytes to the diskstats parser.
 */
#include <cstdint>
#include <string_view>

#include "fuzz/fuzz_input.h"
#include "internal/hoststat/disk.h"

// The parsed result is dropped, so only a crash or hang fails.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)zavel::hoststat::parseDiskstats(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
