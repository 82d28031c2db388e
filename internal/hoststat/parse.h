#pragma once

// Small text helpers shared by the /proc parsers of this module. They never
// allocate: every piece they hand out is a view into the text read.

#include <cstdint>
#include <optional>
#include <string_view>

#include "internal/common/error.h"

namespace zavel::hoststat {

// White space as the kernel's files use it (and as a field split treats it).
[[nodiscard]] constexpr bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

[[nodiscard]] std::string_view trimSpace(std::string_view s);

// Takes the next line off the front of rest, without its line feed. A last
// line without a line feed counts when it is not empty. False when no line
// is left.
[[nodiscard]] bool nextLine(std::string_view& rest, std::string_view& line);

// Walks the fields of a line separated by runs of white space.
class FieldSplitter {
 public:
  explicit FieldSplitter(std::string_view text) : rest_(text) {}
  // The next field, false when none is left.
  [[nodiscard]] bool next(std::string_view& field);

 private:
  std::string_view rest_;
};

// A base-10 unsigned number and nothing else (no sign, no blanks). Errors
// read `invalid number "<text>"` or `number out of range "<text>"`.
[[nodiscard]] Result<uint64_t> parseUint64(std::string_view s);

// A finite decimal number ("12", "-3", "0.25", "1e3") and nothing else.
[[nodiscard]] std::optional<double> parseDouble(std::string_view s);

}  // namespace zavel::hoststat
