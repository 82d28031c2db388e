#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zavel {

// A list printed the way the system's log lines show one: its elements
// separated by single blanks inside square brackets, [] when empty.
[[nodiscard]] std::string FormatList(const std::vector<std::string>& items);

// A boolean as the log lines print it.
[[nodiscard]] inline std::string_view FormatBool(bool b) { return b ? "true" : "false"; }

// A URL with the password of its user information replaced by "xxxxx", so
// that no log line shows it. Text that is not a URL with credentials is
// returned unchanged.
[[nodiscard]] std::string MaskURLPassword(std::string_view url);

}  // namespace zavel
