/*
 * Runs one table of inputs through AppendString and QuotedSize, so the written text and the
 * measured size answer to the same expected string.
 */
#include "internal/output/json.h"

#include <gtest/gtest.h>

#include <string>

namespace zavel::output::json {
namespace {

TEST(JsonTest, StringEscapes) {
  struct Case {
    const char* name;
    // A std::string can hold the NUL that opens the "other controls" input; that case passes its
    // length, 5, because a plain literal would end at once.
    std::string in;
    std::string want;  // without the surrounding quotes
  };
  const Case cases[] = {
      {"plain", "abc xyz ~", "abc xyz ~"},
      {"empty", "", ""},
      {"quote and backslash", R"(a"b\c)", R"(a\"b\\c)"},
      {"named controls", "\n\r\t", R"(\n\r\t)"},
      {"other controls", std::string("\x00\x01\x08\x0c\x1f", 5), R"(\u0000\u0001\u0008\u000c\u001f)"},
      {"delete is not a control", "\x7f", "\x7f"},
      {"html characters", "<&>", R"(\u003c\u0026\u003e)"},
      {"valid multibyte copied", "é€😀\xef\xbf\xbd", "é€😀\xef\xbf\xbd"},
      {"line and paragraph separators",
       "a\xe2\x80\xa8"
       "b\xe2\x80\xa9",
       R"(a\u2028b\u2029)"},
      {"neighbour of the separators copied", "\xe2\x80\xaa", "\xe2\x80\xaa"},
      {"lone continuation byte", "a\x80z", R"(a\ufffdz)"},
      {"invalid lead bytes", "\xc0\xc1\xf5\xff", R"(\ufffd\ufffd\ufffd\ufffd)"},
      {"overlong two-byte slash", "\xc0\xaf", R"(\ufffd\ufffd)"},
      {"overlong three-byte", "\xe0\x80\xaf", R"(\ufffd\ufffd\ufffd)"},
      {"overlong four-byte", "\xf0\x80\x80\xaf", R"(\ufffd\ufffd\ufffd\ufffd)"},
      {"surrogate U+D800", "\xed\xa0\x80", R"(\ufffd\ufffd\ufffd)"},
      {"last before surrogates U+D7FF", "\xed\x9f\xbf", "\xed\x9f\xbf"},
      {"above U+10FFFF", "\xf4\x90\x80\x80", R"(\ufffd\ufffd\ufffd\ufffd)"},
      {"U+10FFFF", "\xf4\x8f\xbf\xbf", "\xf4\x8f\xbf\xbf"},
      {"truncated at end", "x\xe2\x82", R"(x\ufffd\ufffd)"},
      {"truncated before ascii",
       "\xe2\x82"
       "A\xf0\x9f\x98"
       "B",
       R"(\ufffd\ufffdA\ufffd\ufffd\ufffdB)"},
      {"lead followed by lead", "\xc3\xc3\xa9", "\\ufffd\xc3\xa9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starting non-empty shows that existing text survives the append.
    std::string out = "prefix";
    AppendString(out, c.in);
    EXPECT_EQ(out, "prefix\"" + c.want + "\"");
    // CountingSink keeps its own escape lengths, 2 or 6, which must match putEscapedAscii: a"b\c
    // has a 7-byte body, so 9 with quotes.
    EXPECT_EQ(QuotedSize(c.in), c.want.size() + 2);
  }
}

}  // namespace
}  // namespace zavel::output::json
