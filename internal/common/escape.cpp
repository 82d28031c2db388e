/*
 * Turns text into a printable form on one line by decoding it a rune at a time and replacing
 * control characters and undecodable bytes with backslash escapes. One walk is bounded, counts its
 * limit in bytes written and carries the excerpts; the other has no bound. Both append to the
 * caller's string and advance by the decoded size, so they rely on DecodeRune giving a size above
 * 0 for an invalid byte too.
 */
#include "internal/common/escape.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <iterator>

#include "internal/common/utf8.h"

namespace zavel {

namespace {

void appendEscapedBytes(std::string& out, std::string_view bytes) {
  for (const char c : bytes) {
    switch (c) {
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        fmt::format_to(std::back_inserter(out), "\\x{:02x}", static_cast<unsigned char>(c));
    }
  }
}

bool plainASCII(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u >= 0x20 && u < 0x7f;
  });
}

}  // namespace

bool AppendEscaped(std::string& out, std::string_view text, size_t maxBytes) {
  // Most texts are printable ASCII: one copy, no decoding.
  if (text.size() <= maxBytes && plainASCII(text)) {
    out.append(text);
    return true;
  }
  const size_t start = out.size();
  std::string piece;
  for (size_t i = 0; i < text.size();) {
    const DecodedRune r = DecodeRune(text.substr(i));
    piece.clear();
    const bool control = r.rune < 0x20 || r.rune == 0x7f || (r.rune >= 0x80 && r.rune < 0xa0);
    if (!r.valid() || control) {
      appendEscapedBytes(piece, text.substr(i, r.size));
    } else {
      piece.assign(text.substr(i, r.size));
    }
    // The bound counts only what this call appended, escapes at their written length. With
    // "abcdef\n" and a bound of 7, six bytes are out and the two of \n would make 8, so "abcdef"
    // stays and the result is false.
    if (out.size() - start + piece.size() > maxBytes) return false;
    out += piece;
    i += r.size;
  }
  return true;
}

void AppendPrintable(std::string& out, std::string_view s, bool quoted) {
  while (!s.empty()) {
    const DecodedRune r = DecodeRune(s);
    // The first byte is the whole character for ASCII and for an invalid byte; a C1 control takes
    // two bytes, so its branch prints the rune instead.
    const auto c = static_cast<unsigned char>(s[0]);
    // An invalid byte prints like a control character, but must be told
    // apart before the rune is looked at.
    // NOLINTNEXTLINE(bugprone-branch-clone)
    if (!r.valid()) {
      out += fmt::format("\\x{:02x}", c);
    } else if (r.rune == '\n') {
      out += "\\n";
    } else if (r.rune == '\r') {
      out += "\\r";
    } else if (r.rune == '\t') {
      out += "\\t";
    } else if (r.rune < 0x20 || r.rune == 0x7F) {
      out += fmt::format("\\x{:02x}", c);
    } else if (r.rune >= 0x80 && r.rune <= 0x9F) {
      out += fmt::format("\\u{:04x}", static_cast<uint32_t>(r.rune));
    } else if (quoted && (r.rune == '"' || r.rune == '\\')) {
      out += '\\';
      out += static_cast<char>(c);
    } else {
      out.append(s.substr(0, r.size));
    }
    s.remove_prefix(r.size);
  }
}

std::string Excerpt(std::string_view text, size_t maxBytes) { return Excerpt(text, maxBytes, text.size()); }

std::string Excerpt(std::string_view text, size_t maxBytes, size_t wholeBytes) {
  std::string out;
  out.reserve(std::min(text.size(), maxBytes) + 32);
  // AppendEscaped stands first because it must run even when wholeBytes alone already calls for
  // the mark.
  if (!AppendEscaped(out, text, maxBytes) || wholeBytes > text.size()) {
    fmt::format_to(std::back_inserter(out), "... ({} bytes)", std::max(wholeBytes, text.size()));
  }
  return out;
}

}  // namespace zavel
