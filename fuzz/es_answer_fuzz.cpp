#include <cstdint>
#include <string_view>

#include "fuzz/fuzz_input.h"
#include "internal/output/elasticsearch_detail.h"

// The bulk answer reader: whatever the cluster (or something pretending to
// be one) sends back, it gives a text or nothing, never a crash.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto r = zavel::output::detail::RejectedItems(std::string_view(reinterpret_cast<const char*>(data), size));
  if (r && r->rejected == 0 && !r->first.empty()) __builtin_trap();  // a reason always belongs to a count
  return 0;
}
