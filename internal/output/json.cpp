#include "internal/output/json.h"

#include <array>
#include <cmath>
#include <cstdint>
#include <type_traits>

namespace zavel::output::json {

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

// What a string byte needs: copied as is, escaped (ASCII), or checked as the
// lead of a UTF-8 sequence.
enum ByteClass : uint8_t { kPlain = 0, kEscape = 1, kHigh = 2 };

constexpr std::array<uint8_t, 256> makeByteClasses() {
  std::array<uint8_t, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = kEscape;
  t['"'] = kEscape;
  t['\\'] = kEscape;
  // <, > and & are escaped so a document can sit inside HTML or a script.
  t['<'] = kEscape;
  t['>'] = kEscape;
  t['&'] = kEscape;
  for (int c = 0x80; c < 0x100; ++c) t[c] = kHigh;
  return t;
}

constexpr std::array<uint8_t, 256> kByteClass = makeByteClasses();

char* putEscapedAscii(char* w, unsigned char c) {
  w[0] = '\\';
  switch (c) {
    case '"':
    case '\\':
      w[1] = static_cast<char>(c);
      return w + 2;
    case '\n':
      w[1] = 'n';
      return w + 2;
    case '\r':
      w[1] = 'r';
      return w + 2;
    case '\t':
      w[1] = 't';
      return w + 2;
    default:
      w[1] = 'u';
      w[2] = '0';
      w[3] = '0';
      w[4] = kHexDigits[c >> 4];
      w[5] = kHexDigits[c & 0xF];
      return w + 6;
  }
}

// Whether any of the eight bytes at p is not plain: a control byte, one of
// the quote, backslash, <, > or &, or a byte >= 0x80. The bit tricks tell
// exactly whether such a byte exists, which is all that is asked.
inline bool needsAttention(const unsigned char* p) {
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  constexpr uint64_t kHighBits = 0x8080808080808080ULL;
  uint64_t v;
  std::memcpy(&v, p, sizeof v);
  auto hasZero = [](uint64_t x) { return (x - kOnes) & ~x & kHighBits; };
  auto hasByte = [&](unsigned char c) { return hasZero(v ^ (kOnes * c)); };
  const uint64_t below20 = (v - kOnes * 0x20) & ~v & kHighBits;
  return ((v & kHighBits) | below20 | hasByte('"') | hasByte('\\') | hasByte('<') | hasByte('>') | hasByte('&')) != 0;
}

inline bool isContinuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// Length of the valid UTF-8 sequence starting at p (lead byte >= 0x80), or 0
// when the lead byte does not start one. Overlong forms, surrogates and code
// points above U+10FFFF are invalid.
size_t utf8SequenceLength(const unsigned char* p, size_t avail) {
  const unsigned char b0 = p[0];
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    return avail >= 2 && isContinuation(p[1]) ? 2 : 0;
  }
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (avail < 3) return 0;
    const unsigned char lo = b0 == 0xE0 ? 0xA0 : 0x80;
    const unsigned char hi = b0 == 0xED ? 0x9F : 0xBF;
    return p[1] >= lo && p[1] <= hi && isContinuation(p[2]) ? 3 : 0;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (avail < 4) return 0;
    const unsigned char lo = b0 == 0xF0 ? 0x90 : 0x80;
    const unsigned char hi = b0 == 0xF4 ? 0x8F : 0xBF;
    return p[1] >= lo && p[1] <= hi && isContinuation(p[2]) && isContinuation(p[3]) ? 4 : 0;
  }
  return 0;
}

// The bytes of s as a JSON string's content, handed to the sink in runs
// (copied as they are) and escapes. One scan serves both writing a string
// and measuring it, so the two can never disagree.
template <typename Sink>
void scanString(Sink& sink, std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  size_t runStart = 0;
  size_t i = 0;
  auto flushRun = [&] { sink.run(p + runStart, i - runStart); };
  while (i < n) {
    // Most text (command lines, paths, names) is plain ASCII: skip it eight
    // bytes at a time.
    while (i + 8 <= n && !needsAttention(p + i)) i += 8;
    if (i >= n) break;
    const uint8_t cls = kByteClass[p[i]];
    if (cls == kPlain) {
      ++i;
      continue;
    }
    if (cls == kHigh) {
      const size_t len = utf8SequenceLength(p + i, n - i);
      // U+2028 and U+2029 end lines in JavaScript source; escape them.
      const bool lineSeparator = len == 3 && p[i] == 0xE2 && p[i + 1] == 0x80 && (p[i + 2] & 0xFE) == 0xA8;
      if (len != 0 && !lineSeparator) {
        i += len;
        continue;
      }
      flushRun();
      if (lineSeparator) {
        sink.text(p[i + 2] == 0xA8 ? "\\u2028" : "\\u2029");
        i += 3;
      } else {
        sink.text("\\ufffd");
        ++i;
      }
      runStart = i;
      continue;
    }
    flushRun();
    sink.escape(p[i]);
    ++i;
    runStart = i;
  }
  flushRun();
}

// Writes what the scan hands it.
struct WritingSink {
  char* w;
  void run(const unsigned char* p, size_t n) {
    std::memcpy(w, p, n);
    w += n;
  }
  void text(std::string_view t) { w = PutRaw(w, t); }
  void escape(unsigned char c) { w = putEscapedAscii(w, c); }
};

// Counts what the scan hands it.
struct CountingSink {
  size_t n = 0;
  void run(const unsigned char*, size_t k) { n += k; }
  void text(std::string_view t) { n += t.size(); }
  void escape(unsigned char c) { n += (c == '"' || c == '\\' || c == '\n' || c == '\r' || c == '\t') ? 2 : 6; }
};

// Shortest round-trip decimal; F is float or double, v finite. Needs
// kMaxNumberBytes at w.
template <typename F>
char* putFloat(char* w, F v) {
  if (v == 0) {
    if (std::signbit(v)) *w++ = '-';
    *w++ = '0';
    return w;
  }
  const F abs = std::fabs(v);
  // Whole numbers below 2^(mantissa bits) are their own shortest form: every
  // neighbouring integer is representable, so no shorter decimal reads back.
  constexpr F kExactIntLimit = std::is_same_v<F, float> ? F(16777216.0) : F(9007199254740992.0);
  if (abs < kExactIntLimit) {
    const auto i = static_cast<int64_t>(v);
    if (static_cast<F>(i) == v) return PutInteger(w, i);
  }

  char sci[kMaxNumberBytes];
  const char* const end = std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific).ptr;
  // The cutoffs compare at the value's own precision.
  if (abs < F(1e-6) || abs >= F(1e21)) {
    // to_chars writes at least two exponent digits ("1e-07"); the house form
    // has no leading zero ("1e-7").
    const auto n = static_cast<size_t>(end - sci);
    if (n >= 4 && end[-4] == 'e' && end[-2] == '0') {
      std::memcpy(w, sci, n - 2);
      w += n - 2;
      *w++ = end[-1];
    } else {
      std::memcpy(w, sci, n);
      w += n;
    }
    return w;
  }

  // Plain notation: lay the significant digits out around the point.
  const char* p = sci;
  if (*p == '-') *w++ = *p++;
  char digits[24];
  int nd = 0;
  for (; p < end && *p != 'e'; ++p) {
    if (*p != '.') digits[nd++] = *p;
  }
  // The exponent after the 'e': to_chars always writes its sign, then two
  // or three digits (read by hand: from_chars costs more than the rest of
  // this number's layout).
  int exp = 0;
  for (const char* d = p + 2; d < end; ++d) exp = exp * 10 + (*d - '0');
  if (p[1] == '-') exp = -exp;
  if (exp >= 0) {
    const int intDigits = exp + 1;
    if (nd <= intDigits) {
      std::memcpy(w, digits, static_cast<size_t>(nd));
      w += nd;
      std::memset(w, '0', static_cast<size_t>(intDigits - nd));
      w += intDigits - nd;
    } else {
      std::memcpy(w, digits, static_cast<size_t>(intDigits));
      w += intDigits;
      *w++ = '.';
      std::memcpy(w, digits + intDigits, static_cast<size_t>(nd - intDigits));
      w += nd - intDigits;
    }
  } else {
    *w++ = '0';
    *w++ = '.';
    std::memset(w, '0', static_cast<size_t>(-exp - 1));
    w += -exp - 1;
    std::memcpy(w, digits, static_cast<size_t>(nd));
    w += nd;
  }
  return w;
}

// The text a non-finite value fails with, or nullptr for a finite one.
template <typename F>
const char* unsupportedValue(F v) {
  if (std::isfinite(v)) return nullptr;
  if (std::isnan(v)) return "json: unsupported value: NaN";
  return v > 0 ? "json: unsupported value: +Inf" : "json: unsupported value: -Inf";
}

template <typename F>
void appendFloat(std::string& out, F v) {
  if (unsupportedValue(v) != nullptr) return;
  const size_t start = out.size();
  out.resize_and_overwrite(start + kMaxNumberBytes,
                           [&](char* buf, size_t) { return static_cast<size_t>(putFloat(buf + start, v) - buf); });
}

}  // namespace

char* PutString(char* w, std::string_view s) {
  *w++ = '"';
  WritingSink sink{w};
  scanString(sink, s);
  w = sink.w;
  *w++ = '"';
  return w;
}

size_t QuotedSize(std::string_view s) {
  CountingSink sink;
  scanString(sink, s);
  return sink.n + 2;
}

char* PutFloat(char* w, double v) { return putFloat(w, v); }
char* PutFloat(char* w, float v) { return putFloat(w, v); }

const char* UnsupportedValue(double v) { return unsupportedValue(v); }
const char* UnsupportedValue(float v) { return unsupportedValue(v); }

void AppendString(std::string& out, std::string_view s) {
  const size_t start = out.size();
  out.resize_and_overwrite(start + QuotedSize(s),
                           [&](char* buf, size_t) { return static_cast<size_t>(PutString(buf + start, s) - buf); });
}

void AppendFloat64(std::string& out, double v) { appendFloat(out, v); }
void AppendFloat32(std::string& out, float v) { appendFloat(out, v); }

}  // namespace zavel::output::json
