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

// A node address split around its user information, the way the HTTP
// client reads it: the authority runs from the "//" after the scheme (or at
// the start) to the first '/', '?' or '#', and the user information is the
// authority up to its LAST '@', so that an unencoded '@' in a password
// stays in the password. The user ends at the first ':'.
struct URLUserInfo {
  bool present = false;      // the authority holds an '@'
  bool hasPassword = false;  // and the user information a ':'
  std::string user;          // as written, still percent-encoded
  std::string password;      // as written, still percent-encoded
  std::string address;       // the URL without the user information and its '@'
};
[[nodiscard]] URLUserInfo SplitURLUserInfo(std::string_view url);

// %XX sequences decoded; a '%' without two hex digits after it stays as it is.
[[nodiscard]] std::string PercentDecode(std::string_view s);

// A URL fit for a log line: the password of its user information, as
// SplitURLUserInfo reads it, replaced by "xxxxx". When the last '@' shows
// user information that the client cannot read (a '/', '?' or '#'
// unencoded in the password, no "scheme://"), everything from the
// authority's start to that '@' is replaced instead, the user too. Text with
// no '@' comes back unchanged, and so does a plain host[:port] followed by
// a path that holds one.
[[nodiscard]] std::string MaskURLPassword(std::string_view url);

// The addresses of an output with one URL or several, masked, several
// joined with ", ".
[[nodiscard]] std::string MaskURLPasswords(std::string_view url, const std::vector<std::string>& urls);

}  // namespace zavel
