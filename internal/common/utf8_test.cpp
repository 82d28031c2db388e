/*
 * Runs the decoder over well-formed and malformed sequences and feeds each valid result back
 * through AppendRune, so the two functions are checked against each other.
 */
#include "internal/common/utf8.h"

#include <gtest/gtest.h>

namespace zavel {
namespace {

TEST(DecodeRuneTest, Cases) {
  struct Case {
    const char* name;
    std::string_view text;
    char32_t rune;
    size_t size;
  };
  // The NUL case gives its length explicitly, since a view made from a plain literal would stop at
  // the zero byte and be empty.
  const Case cases[] = {
      {"ASCII", "a", U'a', 1},
      {"NUL", std::string_view("\0", 1), 0, 1},
      {"two bytes", "\xc3\xa9", U'é', 2},
      {"three bytes", "\xe2\x84\xaa", 0x212A, 3},
      {"four bytes", "\xf0\x9f\x98\x80", 0x1F600, 4},
      {"U+FFFD written out", "\xef\xbf\xbd", kReplacementChar, 3},
      {"stray continuation byte", "\x80", kReplacementChar, 1},
      {"Latin-1 byte before ASCII", "\xe9x", kReplacementChar, 1},
      {"cut short", "\xe2\x82", kReplacementChar, 1},
      {"overlong two bytes", "\xc1\x81", kReplacementChar, 1},
      {"overlong three bytes", "\xe0\x80\xaf", kReplacementChar, 1},
      {"surrogate", "\xed\xa0\x80", kReplacementChar, 1},
      {"past U+10FFFF", "\xf4\x90\x80\x80", kReplacementChar, 1},
      {"never a first byte", "\xf5\x80\x80\x80", kReplacementChar, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const DecodedRune d = DecodeRune(c.text);
    EXPECT_EQ(d.rune, c.rune);
    EXPECT_EQ(d.size, c.size);
    // Every malformed case expects size 1 with U+FFFD, so this holds only for well-formed ones,
    // including the three-byte U+FFFD.
    EXPECT_EQ(d.valid(), c.size > 1 || c.rune < 0x80);
    // A malformed byte cannot round-trip: it would come back as the three bytes of U+FFFD.
    if (d.valid()) {
      std::string back;
      AppendRune(back, d.rune);
      EXPECT_EQ(back, c.text);
    }
  }
}

// Tries the first surrogate and the first value past U+10FFFF.
TEST(AppendRuneTest, NoCodePointWritesASurrogate) {
  std::string s;
  AppendRune(s, 0xD800);
  AppendRune(s, 0x110000);
  EXPECT_EQ(s, "\uFFFD\uFFFD");
}

}  // namespace
}  // namespace zavel
