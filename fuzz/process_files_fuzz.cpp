#include <cstdint>
#include <string_view>

#include "fuzz/fuzz_input.h"
#include "internal/hoststat/process.h"

// Every per-process file parser over the same bytes: stat, statm, the
// status Name line and the command line's first argument.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)zavel::hoststat::parsePidStat(text);
  (void)zavel::hoststat::parseStatm(text, 4096);
  if (auto name = zavel::hoststat::parseStatusName(text)) {
    // The name is a view into the file's text.
    if (!name->empty() && (name->data() < text.data() || name->data() + name->size() > text.data() + text.size())) {
      __builtin_trap();
    }
  }
  const std::string_view base = zavel::hoststat::firstArgBase(text);
  if (base.size() > text.size()) __builtin_trap();
  return 0;
}
