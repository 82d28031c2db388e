#pragma once

// A JSON reader fed as bytes arrive: it hands the events of one JSON value
// (RFC 8259, strings checked to be UTF-8, a byte-order mark at the start
// skipped) to a reader with the event methods of nlohmann's SAX interface,
// whatever the pieces the text comes in. It keeps only the token being
// read, a string's first maxString bytes (the rest is checked and let go),
// and one bit per open container up to maxDepth: a peer's answer of any
// size is read in bounded memory.

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace zavel::output {

template <class Sax>
class JsonPush {
 public:
  explicit JsonPush(Sax& sax, size_t maxString = size_t{64} << 10, size_t maxDepth = size_t{1} << 20)
      : sax_(sax), maxString_(maxString), maxDepth_(maxDepth) {}

  // False once the text cannot be the one value (or the reader stopped);
  // later pieces are then ignored.
  bool Feed(std::string_view piece) {
    for (const char ch : piece) {
      if (failed_) return false;
      if (ended_) return true;
      step(static_cast<unsigned char>(ch));
      if (!failed_) ++offset_;
    }
    return !failed_;
  }

  // Bytes read before the one that could not continue the value (all of
  // them when the text ended too early).
  [[nodiscard]] uint64_t Offset() const { return offset_; }

  // True when the text was exactly one complete value.
  bool Finish() {
    if (!failed_ && token_ == Token::Number) endNumber();
    return !failed_ && token_ == Token::None && expect_ == Expect::Done;
  }

 private:
  enum class Expect : uint8_t { Value, ValueOrClose, KeyOrClose, Key, Colon, CommaOrClose, Done };
  enum class Token : uint8_t { None, String, Number, Literal };

  void fail() { failed_ = true; }

  static bool blank(unsigned c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

  void step(unsigned c) {
    switch (token_) {
      case Token::String:
        return stringByte(c);
      case Token::Number:
        if ((c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-') {
          // Far longer than any number a cluster writes; the bound keeps
          // the token small.
          if (number_.size() >= 8192) return fail();
          number_.push_back(static_cast<char>(c));
          return;
        }
        endNumber();
        if (failed_) return;
        break;
      case Token::Literal:
        if (c != static_cast<unsigned char>(literal_[literalAt_])) return fail();
        if (++literalAt_ == literal_.size()) {
          token_ = Token::None;
          valueDone(literal_ == "null" ? sax_.null() : sax_.boolean(literal_ == "true"));
        }
        return;
      case Token::None:
        break;
    }
    if (offset_ < 3 && bom_ == offset_ && c == static_cast<unsigned char>("\xEF\xBB\xBF"[offset_])) {
      ++bom_;
      return;
    }
    if (bom_ != 0 && bom_ < 3) return fail();
    bom_ = 3;
    if (blank(c)) return;
    // A NUL byte between tokens ends the text, as for the whole-body
    // parser, which reads a C string's end there: what follows is not read.
    if (c == 0) {
      if (expect_ != Expect::Done) return fail();
      ended_ = true;
      return;
    }
    switch (expect_) {
      case Expect::Done:
        return fail();
      case Expect::Colon:
        if (c != ':') return fail();
        expect_ = Expect::Value;
        return;
      case Expect::CommaOrClose:
        if (c == ',') {
          expect_ = inObject() ? Expect::Key : Expect::Value;
          return;
        }
        return close(c);
      case Expect::KeyOrClose:
        if (c == '}') return close(c);
        [[fallthrough]];
      case Expect::Key:
        if (c != '"') return fail();
        return startString(true);
      case Expect::ValueOrClose:
        if (c == ']') return close(c);
        [[fallthrough]];
      case Expect::Value:
        return startValue(c);
    }
  }

  [[nodiscard]] bool inObject() const { return !stack_.empty() && stack_.back(); }

  void startValue(unsigned c) {
    if (c == '{' || c == '[') {
      if (stack_.size() >= maxDepth_) return fail();
      const bool object = c == '{';
      stack_.push_back(object);
      if (!(object ? sax_.start_object(static_cast<size_t>(-1)) : sax_.start_array(static_cast<size_t>(-1)))) {
        return fail();
      }
      expect_ = object ? Expect::KeyOrClose : Expect::ValueOrClose;
      return;
    }
    if (c == '"') return startString(false);
    if (c == '-' || (c >= '0' && c <= '9')) {
      token_ = Token::Number;
      number_.assign(1, static_cast<char>(c));
      return;
    }
    literal_ = c == 't' ? "true" : c == 'f' ? "false" : c == 'n' ? "null" : "";
    if (literal_.empty()) return fail();
    token_ = Token::Literal;
    literalAt_ = 1;
  }

  void close(unsigned c) {
    if (stack_.empty() || (c == '}') != stack_.back() || (c != '}' && c != ']')) return fail();
    stack_.pop_back();
    valueDone(c == '}' ? sax_.end_object() : sax_.end_array());
  }

  // A value ended: what may follow it.
  void valueDone(bool ok) {
    if (!ok) return fail();
    expect_ = stack_.empty() ? Expect::Done : Expect::CommaOrClose;
  }

  // The number grammar of RFC 8259, then the value as the SAX interface
  // has it: an integer that fits, else a float with its text.
  void endNumber() {
    token_ = Token::None;
    const std::string_view n = number_;
    size_t i = n[0] == '-' ? 1 : 0;
    auto digits = [&] {
      const size_t from = i;
      while (i < n.size() && n[i] >= '0' && n[i] <= '9') ++i;
      return i - from;
    };
    const size_t intStart = i;
    const size_t intDigits = digits();
    if (intDigits == 0 || (intDigits > 1 && n[intStart] == '0')) return fail();
    bool integer = true;
    if (i < n.size() && n[i] == '.') {
      ++i;
      if (digits() == 0) return fail();
      integer = false;
    }
    if (i < n.size() && (n[i] == 'e' || n[i] == 'E')) {
      ++i;
      if (i < n.size() && (n[i] == '+' || n[i] == '-')) ++i;
      if (digits() == 0) return fail();
      integer = false;
    }
    if (i != n.size()) return fail();
    if (integer && n[0] == '-') {
      int64_t v = 0;
      if (auto r = std::from_chars(n.data(), n.data() + n.size(), v); r.ec == std::errc()) {
        return valueDone(sax_.number_integer(v));
      }
    } else if (integer) {
      uint64_t v = 0;
      if (auto r = std::from_chars(n.data(), n.data() + n.size(), v); r.ec == std::errc()) {
        return valueDone(sax_.number_unsigned(v));
      }
    }
    valueDone(sax_.number_float(std::strtod(number_.c_str(), nullptr), number_));
  }

  void startString(bool key) {
    token_ = Token::String;
    key_ = key;
    text_.clear();
    escape_ = 0;
    utf8Left_ = 0;
    high_ = 0;
  }

  void put(char ch) {
    if (text_.size() < maxString_) text_.push_back(ch);
  }

  void putCode(uint32_t cp) {
    if (cp < 0x80) {
      put(static_cast<char>(cp));
    } else if (cp < 0x800) {
      put(static_cast<char>(0xC0 | (cp >> 6)));
      put(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      put(static_cast<char>(0xE0 | (cp >> 12)));
      put(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      put(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      put(static_cast<char>(0xF0 | (cp >> 18)));
      put(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      put(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      put(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }

  // escape_: 0 none, 1 after a backslash, 2..5 the hex digits of \u.
  void stringByte(unsigned c) {
    if (escape_ == 1) return escapeByte(c);
    if (escape_ >= 2) return hexByte(c);
    // A high surrogate must be followed at once by the low one's \u.
    if (high_ != 0 && c != '\\') return fail();
    if (utf8Left_ > 0) {
      if (c < lo_ || c > hi_) return fail();
      lo_ = 0x80;
      hi_ = 0xBF;
      --utf8Left_;
      return put(static_cast<char>(c));
    }
    if (c == '"') return endString();
    if (c == '\\') {
      escape_ = 1;
      return;
    }
    if (c < 0x20) return fail();
    if (c >= 0x80) {
      // Well-formed UTF-8 (RFC 3629): no overlong form, no surrogate, at
      // most U+10FFFF; lo_/hi_ bound the next byte.
      lo_ = 0x80;
      hi_ = 0xBF;
      if (c >= 0xC2 && c <= 0xDF) {
        utf8Left_ = 1;
      } else if (c >= 0xE0 && c <= 0xEF) {
        utf8Left_ = 2;
        if (c == 0xE0) lo_ = 0xA0;
        if (c == 0xED) hi_ = 0x9F;
      } else if (c >= 0xF0 && c <= 0xF4) {
        utf8Left_ = 3;
        if (c == 0xF0) lo_ = 0x90;
        if (c == 0xF4) hi_ = 0x8F;
      } else {
        return fail();
      }
    }
    put(static_cast<char>(c));
  }

  void escapeByte(unsigned c) {
    escape_ = 0;
    if (high_ != 0 && c != 'u') return fail();
    switch (c) {
      case '"':
        return put('"');
      case '\\':
        return put('\\');
      case '/':
        return put('/');
      case 'b':
        return put('\b');
      case 'f':
        return put('\f');
      case 'n':
        return put('\n');
      case 'r':
        return put('\r');
      case 't':
        return put('\t');
      case 'u':
        escape_ = 2;
        code_ = 0;
        return;
      default:
        return fail();
    }
  }

  void hexByte(unsigned c) {
    const unsigned lower = c | 0x20;
    const bool digit = c >= '0' && c <= '9';
    if (!digit && (lower < 'a' || lower > 'f')) return fail();
    const uint32_t v = digit ? c - '0' : lower - 'a' + 10;
    code_ = (code_ << 4) | v;
    if (++escape_ < 6) return;
    escape_ = 0;
    if (high_ != 0) {
      if (code_ < 0xDC00 || code_ > 0xDFFF) return fail();
      putCode(0x10000 + ((high_ - 0xD800) << 10) + (code_ - 0xDC00));
      high_ = 0;
    } else if (code_ >= 0xD800 && code_ <= 0xDBFF) {
      high_ = code_;
    } else if (code_ >= 0xDC00 && code_ <= 0xDFFF) {
      fail();
    } else {
      putCode(code_);
    }
  }

  void endString() {
    token_ = Token::None;
    if (key_) {
      if (!sax_.key(text_)) return fail();
      expect_ = Expect::Colon;
      return;
    }
    valueDone(sax_.string(text_));
  }

  Sax& sax_;
  size_t maxString_;
  size_t maxDepth_;
  bool failed_ = false;
  bool ended_ = false;
  uint64_t offset_ = 0;
  uint64_t bom_ = 0;
  Expect expect_ = Expect::Value;
  Token token_ = Token::None;
  std::vector<bool> stack_;  // true: an object
  std::string number_;
  std::string_view literal_;
  size_t literalAt_ = 0;
  std::string text_;
  bool key_ = false;
  int escape_ = 0;
  uint32_t code_ = 0;
  uint32_t high_ = 0;
  int utf8Left_ = 0;
  unsigned lo_ = 0x80;
  unsigned hi_ = 0xBF;
};

}  // namespace zavel::output
