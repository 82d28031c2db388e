/*
 * Turns a complete answer body into a result by streaming its JSON events through a reader object.
 * Both bulk functions scan the raw text for a true flag and parse only when it is found. For them
 * a refused parse or an exception becomes an empty optional, while the cluster info function
 * returns an error with a text.
 */
#include "internal/output/elasticsearch/answer.h"

#include <fmt/format.h>

#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "internal/http/excerpt.h"
#include "internal/output/elasticsearch/answer_readers.h"

namespace zavel::output {

namespace {

// Whether the top-level "errors" member of a bulk answer is true, found by a
// scan instead of a parse. The cluster writes "errors" before "items", so the
// first unescaped occurrence is the top-level one.
bool errorsFlagSet(std::string_view body) {
  constexpr std::string_view key = "\"errors\"";
  for (size_t at = body.find(key); at != std::string_view::npos; at = body.find(key, at + 1)) {
    // A quote after a backslash is a character inside a JSON string, so it cannot open a member
    // name.
    if (at > 0 && body[at - 1] == '\\') continue;
    size_t i = at + key.size();
    while (i < body.size() && (body[i] == ' ' || body[i] == '\n' || body[i] == '\r' || body[i] == '\t')) ++i;
    if (i >= body.size() || body[i] != ':') continue;
    ++i;
    while (i < body.size() && (body[i] == ' ' || body[i] == '\n' || body[i] == '\r' || body[i] == '\t')) ++i;
    // The first name followed by a colon decides, even when its value is false. A prefix is
    // enough: "truex" passes here and then fails in the parse.
    return body.substr(i).starts_with("true");
  }
  return false;
}

using detail::BulkAnswerReader;
using detail::ClusterInfoReader;
using Json = nlohmann::json;

}  // namespace

std::optional<Rejection> RejectedItems(std::string_view body) {
  if (!errorsFlagSet(body)) return std::nullopt;
  try {
    BulkAnswerReader reader;
    if (!Json::sax_parse(body, &reader)) return std::nullopt;
    // The reader checks the flag again at depth 1, so a nested "errors": true that satisfied the
    // scan still gives nothing.
    return reader.result();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<BulkItems> ReadBulkItems(std::string_view body) {
  if (!errorsFlagSet(body)) return std::nullopt;
  try {
    BulkAnswerReader reader;
    if (!Json::sax_parse(body, &reader)) return std::nullopt;
    return reader.items();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

Result<ClusterInfo> ReadClusterInfo(std::string_view body) {
  if (body.empty()) return Fail("empty body", ErrorCode::InvalidInput);
  try {
    ClusterInfoReader reader;
    if (!Json::sax_parse(body, &reader)) {
      return Fail(reader.error().empty() ? std::string("cannot read the answer") : reader.error(),
                  ErrorCode::InvalidInput);
    }
    if (reader.topType() != "object") {
      return Fail(fmt::format("the answer is a JSON {}, not an object", reader.topType()), ErrorCode::InvalidInput);
    }
    // Missing members are no error: {} succeeds with both fields empty.
    return std::move(reader.info());
  } catch (const std::exception& e) {
    return Fail(e.what(), ErrorCode::InvalidInput);
  }
}

}  // namespace zavel::output
