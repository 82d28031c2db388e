#include "internal/common/casefold.h"

#include <algorithm>
#include <cstdint>
#include <iterator>

#include "internal/common/utf8.h"

namespace zavel {

namespace {

// Every code point from first to last, stepping by stride, folds to itself
// plus delta.
struct FoldRun {
  char32_t first, last;
  int32_t delta;
  uint8_t stride;
};

constexpr FoldRun kFoldRuns[] = {
#include "internal/common/casefold.inc"
};

}  // namespace

char32_t SimpleFold(char32_t r) {
  if (r < 0x80) return (r >= 'A' && r <= 'Z') ? r + ('a' - 'A') : r;
  // The last run that starts at or before r.
  const auto* it = std::upper_bound(std::begin(kFoldRuns), std::end(kFoldRuns), r,
                                    [](char32_t c, const FoldRun& run) { return c < run.first; });
  if (it == std::begin(kFoldRuns)) return r;
  --it;
  if (r > it->last || (r - it->first) % it->stride != 0) return r;
  return static_cast<char32_t>(static_cast<int32_t>(r) + it->delta);
}

bool EqualFold(std::string_view a, std::string_view b) {
  while (!a.empty() && !b.empty()) {
    const DecodedRune ra = DecodeRune(a), rb = DecodeRune(b);
    if (ra.valid() && rb.valid()) {
      if (ra.rune != rb.rune && SimpleFold(ra.rune) != SimpleFold(rb.rune)) return false;
    } else if (ra.valid() || rb.valid() || a[0] != b[0]) {
      return false;
    }
    a.remove_prefix(ra.size);
    b.remove_prefix(rb.size);
  }
  return a.empty() && b.empty();
}

}  // namespace zavel
