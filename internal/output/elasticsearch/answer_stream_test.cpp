#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "internal/output/elasticsearch/answer.h"

namespace zavel::output {
namespace {

// The body fed in pieces of the given size (0: whole).
template <class Stream>
auto feed(Stream& s, std::string_view body, size_t piece) {
  s.Reset();
  if (piece == 0) piece = body.size() + 1;
  for (size_t at = 0; at < body.size(); at += piece) s.Feed(body.substr(at, piece));
  return s.Finish();
}

void expectSame(const std::optional<BulkItems>& got, const std::optional<BulkItems>& want) {
  ASSERT_EQ(got.has_value(), want.has_value());
  if (!want) return;
  EXPECT_EQ(got->items, want->items);
  EXPECT_EQ(got->rejected, want->rejected);
  EXPECT_EQ(got->retryable, want->retryable);
  EXPECT_EQ(got->first, want->first);
  EXPECT_EQ(got->firstRetryable, want->firstRetryable);
  EXPECT_EQ(got->firstOther, want->firstOther);
}

// Read as it arrives, however cut, a bulk answer says what the whole body
// says; JSON that the whole-body parser refuses is refused too.
TEST(AnswerStreamTest, BulkAnswerInPiecesReadsAsWhole) {
  const std::string deep = R"({"errors":true,"items":[{"index":{"status":400,"error":)" + std::string(5000, '[') +
                           std::string(5000, ']') + "}}]}";
  const std::string_view bodies[] = {
      R"({"took":3,"errors":false,"items":[{"index":{"status":201}}]})",
      R"({"errors":true,"items":[{"index":{"status":201}},{"index":{"status":429,"error":{"type":"es_rejected",)"
      R"("reason":"queue full"}}},{"create":{"status":400,"error":{"type":"mapper","reason":"bad \"x\" \u00e9"}}}]})",
      R"({"errors":true,"items":[{"index":{"status":503,"error":"boom"}},{"index":{"error":[1,-2,3.5e1,true,null]}}]})",
      "\xEF\xBB\xBF{\"errors\":true,\"items\":[{\"index\":{\"status\":500,\"error\":{\"reason\":\"\\ud83d\\ude00\"}}}]"
      "}",
      R"({"errors":true,"items":[{"index":{"status":18446744073709551616,"error":{"code":-9223372036854775809}}}]})",
      deep,
      // A NUL byte after the value ends the text for both.
      std::string_view("{\"errors\":true,\"items\":[{\"index\":{\"status\":429,\"error\":1}}]}\0 junk", 66),
      // Refused by both: cut short, trailing text, a leading zero, a lone
      // surrogate, bytes that are not UTF-8, a control character, a bad
      // literal, an unclosed container.
      R"({"errors":true,"items":[{"index":{"status":400)",
      R"({"errors":true,"items":[]} x)",
      R"({"errors":true,"items":[{"index":{"status":0400}}]})",
      R"({"errors":true,"items":[{"index":{"error":"\ud800x"}}]})",
      "{\"errors\":true,\"items\":[{\"index\":{\"error\":\"\xC0\xAF\"}}]}",
      "{\"errors\":true,\"items\":[{\"index\":{\"error\":\"a\x01\"}}]}",
      R"({"errors":tru,"items":[]})",
      R"({"errors":true,"items":[})",
      "",
  };
  for (const std::string_view body : bodies) {
    SCOPED_TRACE(body.substr(0, 80));
    const auto want = ReadBulkItems(body);
    BulkAnswerStream stream(100);
    for (size_t piece : {0, 1, 7}) {
      SCOPED_TRACE(piece);
      expectSame(feed(stream, body, piece), want);
    }
  }
}

// An answer with more items than documents sent keeps no positions past
// them: it cannot be matched anyway, and its list must not grow.
TEST(AnswerStreamTest, PositionsPastTheDocumentsSentAreNotKept) {
  std::string body = R"({"errors":true,"items":[)";
  for (int i = 0; i < 10; ++i) body += std::string(i > 0 ? "," : "") + R"({"index":{"status":429,"error":"busy"}})";
  body += "]}";
  BulkAnswerStream stream(3);
  const auto items = feed(stream, body, 0);
  ASSERT_TRUE(items);
  EXPECT_EQ(items->items, 10u);
  EXPECT_EQ(items->rejected, 10u);
  EXPECT_EQ(items->retryable, (std::vector<size_t>{0, 1, 2}));
}

TEST(AnswerStreamTest, ClusterInfoInPiecesReadsAsWhole) {
  const std::string_view bodies[] = {
      R"({"name":"n","cluster_name":"c","version":{"number":"8.1.0","x":[1,{"number":"no"}]}})",
      R"({"version":{"number":"7"},"version":{"build":1}})",
      R"([1,2])",
      R"("text")",
      R"({"cluster_name":"c")",
      "<html>",
      "",
  };
  for (const std::string_view body : bodies) {
    SCOPED_TRACE(body);
    const auto want = ReadClusterInfo(body);
    ClusterInfoStream stream;
    for (size_t piece : {0, 1, 5}) {
      SCOPED_TRACE(piece);
      const auto got = feed(stream, body, piece);
      ASSERT_EQ(got.has_value(), want.has_value());
      if (want) {
        EXPECT_EQ(got->version, want->version);
        EXPECT_EQ(got->clusterName, want->clusterName);
      } else if (want.error().message().starts_with("the answer is a JSON") || want.error().message() == "empty body") {
        EXPECT_EQ(got.error().message(), want.error().message());
      }
    }
  }
}

}  // namespace
}  // namespace zavel::output
