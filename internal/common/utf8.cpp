/*
 * Converts between UTF-8 bytes and code points, one code point per call. Decoding picks the length
 * and the second byte's limits from the first byte, then gathers six bits from each later byte;
 * appending does the reverse. Both fall back to U+FFFD, so neither reports an error of its own.
 */
#include "internal/common/utf8.h"

namespace zavel {

DecodedRune DecodeRune(std::string_view s) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1};
  constexpr DecodedRune kBad{kReplacementChar, 1};
  size_t size = 0;
  char32_t r = 0;
  // The second byte's range depends on the first: it is what rules out
  // overlong forms, surrogates and values past U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;
  // 0xC0 and 0xC1 are left out because they could only encode values below 0x80, which take one
  // byte.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    size = 2, r = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    size = 3, r = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    size = 4, r = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return kBad;
  }
  // Must come before the loop, which reads s[k] unchecked.
  if (s.size() < size) return kBad;
  for (size_t k = 1; k < size; ++k) {
    const auto b = static_cast<unsigned char>(s[k]);
    if (b < lo || b > hi) return kBad;
    // Only the second byte has a narrowed range; later ones take any continuation byte.
    lo = 0x80, hi = 0xBF;
    r = (r << 6) | (b & 0x3F);
  }
  return {r, size};
}

void AppendRune(std::string& out, char32_t r) {
  if ((r >= 0xD800 && r <= 0xDFFF) || r > 0x10FFFF) r = kReplacementChar;
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

}  // namespace zavel
