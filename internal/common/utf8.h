#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace zavel {

// The code point that stands for a byte that is not UTF-8.
inline constexpr char32_t kReplacementChar = 0xFFFD;

// One code point read from the front of a UTF-8 text.
struct DecodedRune {
  char32_t rune;
  size_t size;  // bytes read

  // A well-formed sequence; false for a lone byte read as U+FFFD (a U+FFFD
  // written out in the text takes three bytes).
  [[nodiscard]] bool valid() const { return rune != kReplacementChar || size != 1; }
};

// Decodes the code point at the front of s, which must not be empty. A byte
// that does not start a well-formed sequence (a stray continuation byte, a
// sequence cut short, an overlong form, a surrogate, a value past U+10FFFF)
// reads as U+FFFD on its own, and decoding goes on at the next byte.
[[nodiscard]] DecodedRune DecodeRune(std::string_view s);

// Appends the UTF-8 form of r; a surrogate or a value past U+10FFFF is
// written as U+FFFD.
void AppendRune(std::string& out, char32_t r);

}  // namespace zavel
