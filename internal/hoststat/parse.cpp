/*
 * Cuts text into lines and fields and converts fields to numbers. nextLine and FieldSplitter::next
 * shrink the view they work on, so each call resumes where the last one stopped. A number counts
 * only when from_chars consumes the whole field.
 */
#include "internal/hoststat/parse.h"

#include <charconv>
#include <cmath>
#include <string>

namespace zavel::hoststat {

std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

bool nextLine(std::string_view& rest, std::string_view& line) {
  // "a\n" therefore yields one line, while "\n\n" yields two empty ones.
  if (rest.empty()) return false;
  const size_t nl = rest.find('\n');
  if (nl == std::string_view::npos) {
    line = rest;
    rest = {};
  } else {
    line = rest.substr(0, nl);
    rest.remove_prefix(nl + 1);
  }
  return true;
}

bool FieldSplitter::next(std::string_view& field) {
  size_t i = 0;
  while (i < rest_.size() && isSpace(rest_[i])) ++i;
  if (i == rest_.size()) {
    rest_ = {};
    return false;
  }
  size_t j = i;
  while (j < rest_.size() && !isSpace(rest_[j])) ++j;
  field = rest_.substr(i, j - i);
  // The blank after the field stays and is skipped by the next call.
  rest_.remove_prefix(j);
  return true;
}

Result<uint64_t> parseUint64(std::string_view s) {
  uint64_t v = 0;
  const char* const begin = s.data();
  const char* const end = begin + s.size();
  const auto [p, ec] = std::from_chars(begin, end, v, 10);
  // Tested before the leftover check, so twenty nines followed by "x" read as out of range, not
  // invalid.
  if (ec == std::errc::result_out_of_range)
    return Fail("number out of range \"" + std::string(s) + "\"", ErrorCode::InvalidInput);
  if (s.empty() || ec != std::errc() || p != end)
    return Fail("invalid number \"" + std::string(s) + "\"", ErrorCode::InvalidInput);
  return v;
}

std::optional<double> parseDouble(std::string_view s) {
  double v = 0;
  const char* const begin = s.data();
  const char* const end = begin + s.size();
  const auto [p, ec] = std::from_chars(begin, end, v);
  // from_chars also accepts "inf" and "nan", hence the finite check.
  if (s.empty() || ec != std::errc() || p != end || !std::isfinite(v)) return std::nullopt;
  return v;
}

}  // namespace zavel::hoststat
