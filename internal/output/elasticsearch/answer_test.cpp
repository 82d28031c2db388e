/*
 * Checks the whole-body rejection reader against a table of small answers, comparing the count and
 * the first error's text together. Two oversized errors then check that the quoted text stays
 * bounded, one by nesting and one by length.
 */
#include "internal/output/elasticsearch/answer.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

namespace zavel::output {
namespace {

TEST(RejectedItemsTest, OnlyErrorsTrueIsRead) {
  struct Case {
    const char* name;
    std::string_view body;
    // Empty means the answer reports nothing or cannot be read. That differs from Rejection{0,
    // ""}, which is expected when the flag is true but no items follow.
    std::optional<Rejection> want;
  };
  const Case cases[] = {
      {"all accepted", R"({"took":3,"errors":false,"items":[{"index":{"status":201}}]})", std::nullopt},
      {"not json", "<html>", std::nullopt},
      {"errors true but not json", R"({"errors":true,)", std::nullopt},
      {"errors mentioned only inside a reason",
       R"({"errors":false,"items":[{"index":{"error":{"reason":""errors":true"}}}]})", std::nullopt},
      {"one of two rejected",
       R"({"errors" : true,"items":[{"index":{"status":201}},{"index":{"status":400,"error":)"
       R"({"type":"mapper_parsing_exception","reason":"failed to parse field [value]"}}}]})",
       Rejection{1, "mapper_parsing_exception: failed to parse field [value]"}},
      {"first error named",
       R"({"errors":true,"items":[{"create":{"error":{"type":"a","reason":"x"}}},)"
       R"({"index":{"error":{"type":"b","reason":"y"}}}]})",
       Rejection{2, "a: x"}},
      {"errors without items", R"({"errors":true})", Rejection{0, ""}},
      {"error that is a text", R"({"errors":true,"items":[{"index":{"error":"boom"}}]})", Rejection{1, "boom"}},
      {"error that is an array", R"({"errors":true,"items":[{"index":{"error":[1,"a",{"b":null}]}}]})",
       Rejection{1, R"([1,"a",{"b":null}])"}},
      {"error object without type or reason", R"({"errors":true,"items":[{"index":{"error":{"code":7}}}]})",
       Rejection{1, R"({"code":7})"}},
      {"line feed in a reason", R"({"errors":true,"items":[{"index":{"error":{"type":"t","reason":"a\n[ERROR] b"}}}]})",
       Rejection{1, "t: a\\n[ERROR] b"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(RejectedItems(c.body), c.want);
  }

  // An outside value is never re-encoded whole: an error nested 100,000
  // deep is quoted in part, and a reason of any length is cut.
  const std::string deep =
      R"({"errors":true,"items":[{"index":{"error":)" + std::string(100000, '[') + std::string(100000, ']') + "}}]}";
  auto r = RejectedItems(deep);
  // Stops the test here on an empty result, since the lines below dereference it.
  ASSERT_TRUE(r.has_value());
  // The 100,000 nested arrays are one error value of one item, so they count once.
  EXPECT_EQ(r->rejected, 1u);
  // The error has no type or reason, so its JSON is quoted. The writer keeps 1024 one-byte
  // brackets, drops the next one because it would pass the bound, and marks the cut with "...".
  EXPECT_EQ(r->first, std::string(1024, '[') + "...");
  const std::string longReason =
      R"({"errors":true,"items":[{"index":{"error":{"type":"t","reason":")" + std::string(5000, 'r') + R"("}}}]})";
  r = RejectedItems(longReason);
  ASSERT_TRUE(r.has_value());
  // The excerpt keeps 1024 bytes: 3 for "t: " and 1021 of the reason. The size in brackets is that
  // of the whole joined text, 3 + 5000 = 5003, not of the part kept.
  EXPECT_EQ(r->first, "t: " + std::string(1021, 'r') + "... (5003 bytes)");
}

}  // namespace
}  // namespace zavel::output
