#include <cstdint>
#include <string_view>

#include "fuzz/fuzz_input.h"
#include "internal/output/elasticsearch/answer.h"

// The readers of the cluster's answers: whatever the cluster (or something
// pretending to be one) sends back, they give a text or nothing, never a
// crash, and the rejection text is fit for one log line: short, with no
// control character left in it.
namespace {

void checkLine(const std::string& text) {
  if (text.size() > 4096) __builtin_trap();
  for (const char c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  auto r = zavel::output::RejectedItems(body);
  if (r) {
    if (r->rejected == 0 && !r->first.empty()) __builtin_trap();  // a reason always belongs to a count
    checkLine(r->first);
  }
  // The queued pass and the replay index the documents sent by these
  // positions: out of order or past the end would resend the wrong ones.
  if (auto items = zavel::output::ReadBulkItems(body)) {
    if (items->retryable.size() > items->rejected || items->rejected > items->items) __builtin_trap();
    for (size_t i = 0; i < items->retryable.size(); ++i) {
      if (items->retryable[i] >= items->items) __builtin_trap();
      if (i > 0 && items->retryable[i] <= items->retryable[i - 1]) __builtin_trap();
    }
    // The item by item reading agrees with the counting one.
    if (!r || r->rejected != items->rejected || r->first != items->first) __builtin_trap();
    checkLine(items->first);
    checkLine(items->firstRetryable);
    checkLine(items->firstOther);
  } else if (r) {
    __builtin_trap();
  }
  (void)zavel::output::ReadClusterInfo(body);
  return 0;
}
