#include "internal/common/escape.h"

#include <gtest/gtest.h>

#include <string>

namespace zavel {
namespace {

TEST(ExcerptTest, EscapesControlsAndCutsLongText) {
  struct Case {
    const char* name;
    std::string in;
    size_t max;
    std::string want;
  };
  const Case cases[] = {
      {"plain text unchanged", R"({"error":"bad \"x\""} é €)", 1024, R"({"error":"bad \"x\""} é €)"},
      {"line breaks and tab", "a\nb\r\nc\td", 1024, "a\\nb\\r\\nc\\td"},
      {"other controls", std::string("\x1b[2J\x7f\0z", 7), 1024, "\\x1b[2J\\x7f\\x00z"},
      {"C1 control", "a\xc2\x85z", 1024, "a\\xc2\\x85z"},
      {"bytes that are not UTF-8", "a\xff\xc3z", 1024, "a\\xff\\xc3z"},
      {"exactly the bound", std::string(8, 'e'), 8, std::string(8, 'e')},
      {"past the bound", std::string(9, 'e'), 8, "eeeeeeee... (9 bytes)"},
      {"never cuts a character", "abcdefg\xc3\xa9", 8, "abcdefg... (9 bytes)"},
      {"never cuts an escape", "abcdef\n", 7, "abcdef... (7 bytes)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Excerpt(c.in, c.max), c.want);
  }
}

// Only the start of a peer's answer was kept: the mark gives the whole size,
// also when the start alone would fit.
TEST(ExcerptTest, StartOfALongerTextGivesTheWholeSize) {
  EXPECT_EQ(Excerpt("abc", 8, 3), "abc");
  EXPECT_EQ(Excerpt("abc", 8, 50331648), "abc... (50331648 bytes)");
  EXPECT_EQ(Excerpt(std::string(9, 'e'), 8, 4096), "eeeeeeee... (4096 bytes)");
}

// The configuration's form: the same characters escaped as in a log line,
// but a C1 control named by its code point, and quotes escaped on request.
TEST(AppendPrintableTest, Cases) {
  struct Case {
    const char* name;
    std::string in;
    bool quoted;
    std::string want;
  };
  const Case cases[] = {
      {"plain text unchanged", "caf\xc3\xa9 \xe2\x82\xac", false, "caf\xc3\xa9 \xe2\x82\xac"},
      {"line breaks and tab", "a\nb\r\nc\td", false, "a\\nb\\r\\nc\\td"},
      {"other controls", std::string("\x1b\x7f\0z", 4), false, "\\x1b\\x7f\\x00z"},
      {"C1 control by its code point", "a\xc2\x85z", false, "a\\u0085z"},
      {"bytes that are not UTF-8", "a\xff\xc3z", false, "a\\xff\\xc3z"},
      {"quotes left alone unquoted", R"(a"b\c)", false, R"(a"b\c)"},
      {"quotes escaped quoted", R"(a"b\c)", true, R"(a\"b\\c)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out = "<";
    AppendPrintable(out, c.in, c.quoted);
    EXPECT_EQ(out, "<" + c.want);
  }
}

}  // namespace
}  // namespace zavel
