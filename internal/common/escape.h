#pragma once

// Text from outside the agent (a peer's answer, a mount point, a process
// name, a file's content) made fit for one log line or error text.

#include <cstddef>
#include <string>
#include <string_view>

namespace zavel {

// About 1 KiB of a body is enough to tell what went wrong.
inline constexpr size_t kExcerptBytes = 1024;

// Appends text to out with every control character (C0, DEL, C1) and every
// byte that is not UTF-8 written as \n, \r, \t or \xNN, so that it can never
// start a line of its own or steer a terminal. Appends at most maxBytes,
// never cutting a character or an escape; false when text did not fit whole.
bool AppendEscaped(std::string& out, std::string_view text, size_t maxBytes);

// The text escaped as AppendEscaped does and cut after maxBytes of that, the
// cut marked "... (<n> bytes)" with the text's whole size. Text that needs
// neither comes back unchanged.
[[nodiscard]] std::string Excerpt(std::string_view text, size_t maxBytes = kExcerptBytes);
// The same for the start of a longer text, wholeBytes in all (a peer's
// answer of which only the start was kept): the cut is marked with the
// whole size whenever text is not all of it.
[[nodiscard]] std::string Excerpt(std::string_view text, size_t maxBytes, size_t wholeBytes);

// Why a second form: AppendEscaped serves log lines, which carry bytes from
// peers and the host, so a C1 control shows as the bytes that carry it
// (\xc2\x85). AppendPrintable serves the configuration's errors and key
// paths, which speak of the characters of a JSON file, so a C1 control shows
// as its code point (\u0085), the way the file can write it and the way the
// scanner's "invalid character" errors name it; quoted, it also escapes " and
// \ so that a quoted value reads back. Both escape the same characters and
// keep a text on one line; merging them would change texts already printed.
//
// Appends s with each control character escaped (\n, \x01, \u0085) and a
// byte that is not UTF-8 as \xNN; with quoted, a quotation mark and a
// backslash are escaped too. Unbounded: callers cut s first.
void AppendPrintable(std::string& out, std::string_view s, bool quoted);

}  // namespace zavel
