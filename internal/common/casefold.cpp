#include "internal/common/casefold.h"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <utility>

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

// Lowercase letters whose simple folding is another code point (µ, ſ, ς,
// the Greek symbol variants, the Cherokee small letters): lowering leaves
// them as they are.
constexpr std::pair<char32_t, char32_t> kLowerButFolded[] = {
    {0x00B5, 0x00B5}, {0x017F, 0x017F}, {0x0345, 0x0345}, {0x03C2, 0x03C2}, {0x03D0, 0x03D1},
    {0x03D5, 0x03D6}, {0x03F0, 0x03F1}, {0x03F5, 0x03F5}, {0x13F8, 0x13FD}, {0x1C80, 0x1C88},
    {0x1E9B, 0x1E9B}, {0x1FBE, 0x1FBE}, {0xAB70, 0xABBF},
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

bool LowersToOther(char32_t r) {
  if (r == 0x0130) return true;                 // İ lowers to i and a dot above; it has no simple folding
  if (r >= 0x13A0 && r <= 0x13F5) return true;  // Cherokee capitals: their small letters fold onto them
  if (SimpleFold(r) == r) return false;
  for (const auto& [first, last] : kLowerButFolded) {
    if (r >= first && r <= last) return false;
  }
  return true;
}

}  // namespace zavel
