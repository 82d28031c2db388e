#include "internal/common/escape.h"

#include <fmt/format.h>

#include <algorithm>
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
    if (out.size() - start + piece.size() > maxBytes) return false;
    out += piece;
    i += r.size;
  }
  return true;
}

std::string Excerpt(std::string_view text, size_t maxBytes) {
  std::string out;
  out.reserve(std::min(text.size(), maxBytes) + 32);
  if (!AppendEscaped(out, text, maxBytes)) fmt::format_to(std::back_inserter(out), "... ({} bytes)", text.size());
  return out;
}

}  // namespace zavel
