#include <cstdint>
#include <string_view>

#include "fuzz/fuzz_input.h"
#include "internal/output/elasticsearch/answer.h"

// The readers of the cluster's answers: whatever the cluster (or something
// pretending to be one) sends back, they give a text or nothing, never a
// crash, and the rejection text is fit for one log line: short, with no
// control character left in it.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  auto r = zavel::output::RejectedItems(body);
  if (r) {
    if (r->rejected == 0 && !r->first.empty()) __builtin_trap();  // a reason always belongs to a count
    if (r->first.size() > 4096) __builtin_trap();
    for (const char c : r->first) {
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) __builtin_trap();
    }
  }
  (void)zavel::output::ReadClusterInfo(body);
  return 0;
}
