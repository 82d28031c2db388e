#include <fmt/format.h>

#include <charconv>
#include <cstdint>

#include "internal/common/utf8.h"
#include "internal/config/decode_detail.h"

namespace zavel::config::detail {

namespace {

bool isSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool isDigit(unsigned char c) { return c >= '0' && c <= '9'; }
bool isHex(unsigned char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The four hex digits of a \u escape, already checked.
char32_t hex4(std::string_view digits) {
  uint32_t v = 0;
  for (const char c : digits) v = v * 16 + static_cast<uint32_t>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
  return v;
}

// A byte as syntax errors show it: between single quotes, escaped the way a
// quoted string escapes it; a byte from 0x80 up stands for the code point of
// the same number (0xE9 shows as 'é').
std::string quoteByte(unsigned char c) {
  switch (c) {
    case '\'':
      return R"('\'')";
    case '"':
      return R"('"')";
    case '\\':
      return R"('\\')";
    case '\a':
      return R"('\a')";
    case '\b':
      return R"('\b')";
    case '\f':
      return R"('\f')";
    case '\n':
      return R"('\n')";
    case '\r':
      return R"('\r')";
    case '\t':
      return R"('\t')";
    case '\v':
      return R"('\v')";
    default:
      break;
  }
  if (c < 0x20 || c == 0x7F) return fmt::format("'\\x{:02x}'", c);
  // C1 controls, the no-break space and the soft hyphen do not print.
  if ((c >= 0x80 && c <= 0xA0) || c == 0xAD) return fmt::format("'\\u{:04x}'", c);
  std::string s = "'";
  AppendRune(s, c);
  s += '\'';
  return s;
}

// A byte-at-a-time JSON scanner: each state knows which bytes may come next,
// so an error names the first byte that cannot continue the value.
class Scanner {
 public:
  explicit Scanner(std::string_view in) : in_(in) {}

  Result<ScannedValue> run() {
    for (size_t i = 0; i < in_.size(); ++i) {
      switch (step(static_cast<unsigned char>(in_[i]), i)) {
        case Op::Continue:
          continue;
        case Op::End:
          return finish();
        case Op::Error:
          return Fail(error_);
      }
    }
    // A number or literal at the very end is complete once a blank follows.
    if (step(' ', in_.size()) == Op::End) return finish();
    if (in_.find_first_not_of(" \t\r\n") == std::string_view::npos) return Fail("EOF");
    return Fail("unexpected EOF");
  }

 private:
  enum class Op : uint8_t { Continue, End, Error };
  enum class State : uint8_t {
    BeginValue,
    BeginValueOrEmpty,   // after [
    BeginStringOrEmpty,  // after {
    BeginString,         // after , in an object
    EndValue,
    InString,
    InStringEsc,
    InStringEscU,
    Neg,   // -
    Zero,  // 0 or -0
    One,   // digits not starting with 0
    Dot,
    Dot0,
    E,
    ESign,
    E0,
    Literal,  // true, false, null
  };
  enum class Open : uint8_t { ObjectKey, ObjectValue, ArrayValue };  // what an open container waits for

  Op step(unsigned char c, size_t i) {
    switch (state_) {
      case State::BeginValueOrEmpty:
        if (isSpace(c)) return Op::Continue;
        if (c == ']') return endValue(c, i);
        return beginValue(c, i);
      case State::BeginValue:
        return beginValue(c, i);
      case State::BeginStringOrEmpty:
        if (isSpace(c)) return Op::Continue;
        if (c == '}') {
          open_.back() = Open::ObjectValue;
          return endValue(c, i);
        }
        return beginString(c, i);
      case State::BeginString:
        return beginString(c, i);
      case State::EndValue:
        return endValue(c, i);
      case State::InString:
        if (c == '"') {
          endString(i);
          state_ = State::EndValue;
          return Op::Continue;
        }
        if (c == '\\') {
          state_ = State::InStringEsc;
          return Op::Continue;
        }
        if (c < 0x20) return fail(c, "in string literal");
        if (c >= 0x80) stringNeedsCheck_ = true;
        return Op::Continue;
      case State::InStringEsc:
        switch (c) {
          case 'b':
          case 'f':
          case 'n':
          case 'r':
          case 't':
          case '\\':
          case '/':
          case '"':
            state_ = State::InString;
            return Op::Continue;
          case 'u':
            state_ = State::InStringEscU;
            hexDigits_ = 0;
            stringNeedsCheck_ = true;
            return Op::Continue;
          default:
            return fail(c, "in string escape code");
        }
      case State::InStringEscU:
        if (!isHex(c)) return fail(c, "in \\u hexadecimal character escape");
        if (++hexDigits_ == 4) state_ = State::InString;
        return Op::Continue;
      case State::Neg:
        if (c == '0') {
          state_ = State::Zero;
          return Op::Continue;
        }
        if (c >= '1' && c <= '9') {
          state_ = State::One;
          return Op::Continue;
        }
        return fail(c, "in numeric literal");
      case State::One:
        if (isDigit(c)) return Op::Continue;
        [[fallthrough]];
      case State::Zero:
        if (c == '.') {
          state_ = State::Dot;
          return Op::Continue;
        }
        if (c == 'e' || c == 'E') {
          state_ = State::E;
          return Op::Continue;
        }
        endNumber(i);
        return endValue(c, i);
      case State::Dot:
        if (!isDigit(c)) return fail(c, "after decimal point in numeric literal");
        state_ = State::Dot0;
        return Op::Continue;
      case State::Dot0:
        if (isDigit(c)) return Op::Continue;
        if (c == 'e' || c == 'E') {
          state_ = State::E;
          return Op::Continue;
        }
        endNumber(i);
        return endValue(c, i);
      case State::E:
        if (c == '+' || c == '-') {
          state_ = State::ESign;
          return Op::Continue;
        }
        [[fallthrough]];
      case State::ESign:
        if (!isDigit(c)) return fail(c, "in exponent of numeric literal");
        state_ = State::E0;
        return Op::Continue;
      case State::E0:
        if (isDigit(c)) return Op::Continue;
        endNumber(i);
        return endValue(c, i);
      case State::Literal:
        if (c != static_cast<unsigned char>(literal_[literalNext_])) {
          return fail(c, fmt::format("in literal {} (expecting '{}')", literal_, literal_[literalNext_]));
        }
        if (++literalNext_ == literal_.size()) state_ = State::EndValue;
        return Op::Continue;
    }
    return fail(c, "");
  }

  Op beginValue(unsigned char c, size_t i) {
    if (isSpace(c)) return Op::Continue;
    tokenStart_ = i;
    switch (c) {
      case '{':
        open_.push_back(Open::ObjectKey);
        state_ = State::BeginStringOrEmpty;
        return Op::Continue;
      case '[':
        open_.push_back(Open::ArrayValue);
        state_ = State::BeginValueOrEmpty;
        return Op::Continue;
      case '"':
        state_ = State::InString;
        stringNeedsCheck_ = false;
        return Op::Continue;
      case '-':
        state_ = State::Neg;
        return Op::Continue;
      case '0':
        state_ = State::Zero;
        return Op::Continue;
      case 't':
        return beginLiteral("true");
      case 'f':
        return beginLiteral("false");
      case 'n':
        return beginLiteral("null");
      default:
        break;
    }
    if (c >= '1' && c <= '9') {
      state_ = State::One;
      return Op::Continue;
    }
    return fail(c, "looking for beginning of value");
  }

  Op beginLiteral(std::string_view word) {
    literal_ = word;
    literalNext_ = 1;
    state_ = State::Literal;
    return Op::Continue;
  }

  Op beginString(unsigned char c, size_t i) {
    if (isSpace(c)) return Op::Continue;
    if (c != '"') return fail(c, "looking for beginning of object key string");
    tokenStart_ = i;
    state_ = State::InString;
    stringNeedsCheck_ = false;
    return Op::Continue;
  }

  // A value has ended before c (or with c when c closes its container).
  Op endValue(unsigned char c, size_t i) {
    if (open_.empty()) {
      end_ = i;
      return Op::End;
    }
    if (isSpace(c)) {
      state_ = State::EndValue;
      return Op::Continue;
    }
    switch (open_.back()) {
      case Open::ObjectKey:
        if (c != ':') return fail(c, "after object key");
        open_.back() = Open::ObjectValue;
        state_ = State::BeginValue;
        return Op::Continue;
      case Open::ObjectValue:
        if (c == ',') {
          open_.back() = Open::ObjectKey;
          state_ = State::BeginString;
          return Op::Continue;
        }
        if (c == '}') return close(i);
        return fail(c, "after object key:value pair");
      case Open::ArrayValue:
        if (c == ',') {
          state_ = State::BeginValue;
          return Op::Continue;
        }
        if (c == ']') return close(i);
        return fail(c, "after array element");
    }
    return fail(c, "");
  }

  Op close(size_t i) {
    open_.pop_back();
    if (open_.empty()) {
      end_ = i + 1;
      return Op::End;
    }
    state_ = State::EndValue;
    return Op::Continue;
  }

  Op fail(unsigned char c, std::string_view context) {
    error_ = fmt::format("invalid character {} {}", quoteByte(c), context);
    return Op::Error;
  }

  // The string between the quotes at tokenStart_ and i: bytes that are not
  // UTF-8 and lone surrogates become U+FFFD.
  void endString(size_t i) {
    if (!stringNeedsCheck_) return;
    for (size_t k = tokenStart_ + 1; k < i;) {
      const auto c = static_cast<unsigned char>(in_[k]);
      if (c == '\\') {
        if (in_[k + 1] != 'u') {
          k += 2;
          continue;
        }
        const char32_t u = hex4(in_.substr(k + 2, 4));
        if (u >= 0xD800 && u <= 0xDFFF) {
          // A high surrogate with a low one escaped right after it is one
          // code point; anything else is a lone surrogate.
          if (u <= 0xDBFF && k + 12 <= i && in_[k + 6] == '\\' && in_[k + 7] == 'u') {
            const char32_t low = hex4(in_.substr(k + 8, 4));
            if (low >= 0xDC00 && low <= 0xDFFF) {
              k += 12;
              continue;
            }
          }
          replace(k, k + 6, "\\ufffd");
        }
        k += 6;
      } else if (c < 0x80) {
        ++k;
      } else {
        const DecodedRune r = DecodeRune(in_.substr(k, i - k));
        if (!r.valid()) replace(k, k + 1, "\xEF\xBF\xBD");
        k += r.size;
      }
    }
  }

  // The number from tokenStart_ to i. Only integers in the signed 64-bit
  // range can fill a field; any other number is read as written and goes to
  // the parser as a stand-in, so that a magnitude beyond a double's range
  // fails only where a field wants the number.
  void endNumber(size_t i) {
    const std::string_view raw = in_.substr(tokenStart_, i - tokenStart_);
    int64_t v = 0;
    const auto [end, ec] = std::from_chars(raw.data(), raw.data() + raw.size(), v);
    if (ec == std::errc() && end == raw.data() + raw.size()) return;
    numbers_.push_back(raw);
    replace(tokenStart_, i, "0.0");
  }

  // Puts with in place of the input's bytes from..to in the rewritten value.
  void replace(size_t from, size_t to, std::string_view with) {
    if (!out_) out_.emplace().reserve(in_.size());
    out_->append(in_.substr(copied_, from - copied_));
    out_->append(with);
    copied_ = to;
  }

  ScannedValue finish() {
    ScannedValue v;
    v.original = in_.substr(0, end_);
    if (out_) {
      out_->append(in_.substr(copied_, end_ - copied_));
      v.rewritten = std::move(out_);
    }
    v.numbers = std::move(numbers_);
    return v;
  }

  std::string_view in_;
  State state_ = State::BeginValue;
  std::vector<Open> open_;
  size_t tokenStart_ = 0;  // the current string's opening quote or number's first byte
  bool stringNeedsCheck_ = false;
  int hexDigits_ = 0;
  std::string_view literal_;
  size_t literalNext_ = 0;
  std::string error_;
  size_t end_ = 0;  // one past the value, once it ended
  std::optional<std::string> out_;
  size_t copied_ = 0;  // input bytes before this are in out_
  std::vector<std::string_view> numbers_;
};

}  // namespace

Result<ScannedValue> ScanValue(std::string_view text) { return Scanner(text).run(); }

}  // namespace zavel::config::detail
