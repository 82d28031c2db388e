#include "internal/output/document.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "internal/output/document_detail.h"

namespace zavel::output {

namespace {

using collector::FieldMap;
using collector::FieldValue;
using collector::LabelMap;

// The encoder writes through a raw pointer into the caller's buffer, grown
// beforehand: no capacity check per byte, and no allocation once the buffer
// has grown to fit. Each step (a member, a brace) first checks the most it
// can write against the end of the buffer, one compare per step; when a
// step finds too little room, the steps after it only add up what they
// would ask for, and the document is written again into exactly that much.
// Nothing is ever written past the end.

// The longest number text: "-1.2345678901234567e-308" in exponent form,
// "-0.0000012345678901234567" or "-123456789012345680000" in plain form,
// "-9223372036854775808" as an integer.
constexpr size_t kMaxNumberBytes = 32;
// The longest time stamp: "9999-12-31T23:59:59.999999999-23:59" and quotes.
constexpr size_t kMaxTimestampBytes = 40;

// Every input byte becomes at most six output bytes ("\u0001", "\ufffd"):
// the room a string may take, quotes included, known without reading it.
constexpr size_t stringBound(size_t n) { return 6 * n + 2; }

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

inline char* put(char* w, std::string_view s) {
  std::memcpy(w, s.data(), s.size());
  return w + s.size();
}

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
  void text(std::string_view t) { w = put(w, t); }
  void escape(unsigned char c) { w = putEscapedAscii(w, c); }
};

// Counts what the scan hands it.
struct CountingSink {
  size_t n = 0;
  void run(const unsigned char*, size_t k) { n += k; }
  void text(std::string_view t) { n += t.size(); }
  void escape(unsigned char c) { n += (c == '"' || c == '\\' || c == '\n' || c == '\r' || c == '\t') ? 2 : 6; }
};

// Writes s as a JSON string; needs quotedSize(s) (at most
// stringBound(s.size())) bytes at w.
char* putString(char* w, std::string_view s) {
  *w++ = '"';
  WritingSink sink{w};
  scanString(sink, s);
  w = sink.w;
  *w++ = '"';
  return w;
}

// The exact size of s written as a JSON string, quotes included: one read
// of s, for strings too long to be given six bytes a byte.
size_t quotedSize(std::string_view s) {
  CountingSink sink;
  scanString(sink, s);
  return sink.n + 2;
}

template <typename T>
inline char* putInteger(char* w, T v) {
  return std::to_chars(w, w + kMaxNumberBytes, v).ptr;
}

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
    if (static_cast<F>(i) == v) return putInteger(w, i);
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

// Days since 1970-01-01 to the proleptic Gregorian date (H. Hinnant's
// civil_from_days): no time zone database in the hot path.
struct CivilDate {
  int64_t year;
  unsigned month;
  unsigned day;
};

CivilDate civilFromDays(int64_t days) {
  days += 719468;
  const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const auto doe = static_cast<unsigned>(days - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned day = doy - (153 * mp + 2) / 5 + 1;
  const unsigned month = mp < 10 ? mp + 3 : mp - 9;
  return {static_cast<int64_t>(yoe) + era * 400 + (month <= 2 ? 1 : 0), month, day};
}

inline char* put2(char* w, unsigned v) {
  w[0] = static_cast<char>('0' + v / 10);
  w[1] = static_cast<char>('0' + v % 10);
  return w + 2;
}

// Seconds of 0000-01-01T00:00:00 and 10000-01-01T00:00:00 from the epoch:
// the instants RFC 3339 can write lie between them.
constexpr int64_t kMinRFC3339Seconds = -62167219200;
constexpr int64_t kMaxRFC3339Seconds = 253402300800;

constexpr const char* kYearOutOfRange = "timestamp: year outside of range [0,9999]";
constexpr const char* kOffsetOutOfRange = "timestamp: time zone offset hour outside of range [0,23]";

// Writes the time stamp as a JSON string (kMaxTimestampBytes at w). On
// failure sets *err and returns nullptr.
char* putTimestamp(char* w, const Timestamp& t, const char** err) {
  int64_t seconds = t.seconds;
  int64_t nanos = t.nanos;
  if (nanos < 0 || nanos >= 1000000000) {
    const int64_t carry = nanos >= 0 ? nanos / 1000000000 : (nanos - 999999999) / 1000000000;
    seconds += carry;  // |carry| <= 3: cannot overflow before the range check below
    nanos -= carry * 1000000000;
  }
  // Range-check before adding the offset so that nothing can overflow.
  constexpr int64_t kTwoDays = int64_t{2} * 86400;
  if (seconds < kMinRFC3339Seconds - kTwoDays || seconds > kMaxRFC3339Seconds + kTwoDays) {
    *err = kYearOutOfRange;
    return nullptr;
  }
  const int64_t local = seconds + t.utcOffset;
  if (local < kMinRFC3339Seconds || local >= kMaxRFC3339Seconds) {
    *err = kYearOutOfRange;
    return nullptr;
  }
  // The offset is written in whole minutes, truncated toward zero.
  const int32_t offsetMinutes = t.utcOffset / 60;
  const auto absOffsetMinutes =
      static_cast<unsigned>(offsetMinutes < 0 ? -static_cast<int64_t>(offsetMinutes) : offsetMinutes);
  if (absOffsetMinutes / 60 >= 24) {
    *err = kOffsetOutOfRange;
    return nullptr;
  }

  int64_t days = local / 86400;
  int64_t secondOfDay = local % 86400;
  if (secondOfDay < 0) {
    secondOfDay += 86400;
    --days;
  }
  const CivilDate date = civilFromDays(days);
  const auto sod = static_cast<unsigned>(secondOfDay);
  const auto year = static_cast<unsigned>(date.year);

  *w++ = '"';
  w = put2(w, year / 100);
  w = put2(w, year % 100);
  *w++ = '-';
  w = put2(w, date.month);
  *w++ = '-';
  w = put2(w, date.day);
  *w++ = 'T';
  w = put2(w, sod / 3600);
  *w++ = ':';
  w = put2(w, sod / 60 % 60);
  *w++ = ':';
  w = put2(w, sod % 60);
  if (nanos != 0) {
    auto frac = static_cast<uint32_t>(nanos);
    int digits = 9;
    while (frac % 10 == 0) {
      frac /= 10;
      --digits;
    }
    *w++ = '.';
    for (int i = digits - 1; i >= 0; --i) {
      w[i] = static_cast<char>('0' + frac % 10);
      frac /= 10;
    }
    w += digits;
  }
  if (t.utcOffset == 0) {
    *w++ = 'Z';
  } else {
    *w++ = offsetMinutes < 0 ? '-' : '+';
    w = put2(w, absOffsetMinutes / 60);
    *w++ = ':';
    w = put2(w, absOffsetMinutes % 60);
  }
  *w++ = '"';
  return w;
}

// Room a member takes besides its key and value in either layout: a comma,
// a line break, the indentation at depth, the key's quotes, colon and blank.
constexpr size_t memberRoom(int depth) { return 2 * static_cast<size_t>(depth) + 6; }

// Room the closing brace takes at depth: a line break, the indentation, '}'.
constexpr size_t closeRoom(int depth) { return 2 * static_cast<size_t>(depth) + 2; }

// What a write step leaves: the end of what it wrote, or the failure text
// of a value that cannot be encoded, or neither when the buffer was too
// small; then need is the room that would have done.
struct Written {
  char* end = nullptr;
  const char* err = nullptr;
  size_t need = 0;
};

// Room a plain key takes at depth: its text and memberRoom.
constexpr size_t plainKeyRoom(std::string_view key, int depth) { return key.size() + memberRoom(depth); }

// The JSON writer for one layout. Compact writes no white space; Pretty
// writes the two-space indented form, one member per line.
//
// The writes go through a raw pointer, in blocks: each block first asks
// room() for the most it can write (computed from the very values it
// writes) and writes only when it got it. A buffer too small makes the
// block write nothing, and every block after it, never past the end; those
// blocks still ask, so the writer knows the room that would have done.
template <bool Pretty>
class Writer {
 public:
  Writer(char* w, char* end) : start_(w), w_(w), end_(end) {}

  // Whether n more bytes fit. Once one block found too little room, none
  // after it gets any; what they ask for is added up.
  bool room(size_t n) {
    if (static_cast<size_t>(end_ - w_) >= n) [[likely]]
      return true;
    if (!full_) {
      full_ = true;
      end_ = w_;
      need_ = static_cast<size_t>(w_ - start_);
    }
    need_ += n;
    return false;
  }

  // The room for a block of fixed bytes and the strings: six bytes for each
  // of their bytes while that fits, with no read of them; else their exact
  // written size, so that a long string grows the buffer only by what it
  // takes.
  template <typename... S>
  [[nodiscard]] size_t roomWith(size_t fixed, const S&... s) const {
    const size_t rough = (fixed + ... + stringBound(std::string_view(s).size()));
    if (rough <= static_cast<size_t>(end_ - w_)) return rough;
    return (fixed + ... + quotedSize(s));
  }

  // The outcome: err when a value could not be encoded, the end of the
  // text otherwise; neither when some block did not get its room (a value
  // check may then have been skipped, so a failure found is not trusted
  // either), and then the room it would have taken.
  [[nodiscard]] Written done(const char* err) const {
    if (full_) return {nullptr, nullptr, need_};
    if (err != nullptr) return {nullptr, err};
    return {w_, nullptr};
  }

  // Checked blocks.

  void labels(const LabelMap& labels, int depth) {
    bool first = true;
    for (const auto& [k, v] : labels) {
      label(k, v, depth + 1, first);
      first = false;
    }
  }

  // A process's labels: "name" is written as "process_name", in the place
  // that key sorts to. Should both be set, "name" wins.
  void processLabels(const LabelMap& labels, int depth) {
    static constexpr std::string_view kRenamed = "process_name";
    const std::string* name = labels.Find("name");
    bool pending = name != nullptr;
    bool first = true;
    for (const auto& [k, v] : labels) {
      if (pending) {
        if (k == "name" || k == kRenamed) continue;
        if (std::string_view(k) > kRenamed) {
          renamed(kRenamed, *name, depth + 1, first);
          first = false;
          pending = false;
        }
      }
      label(k, v, depth + 1, first);
      first = false;
    }
    if (pending) renamed(kRenamed, *name, depth + 1, first);
  }

  // The members of fields. Returns the failure text for a non-finite
  // number, nullptr on success.
  const char* fields(const FieldMap& fields, int depth) {
    bool first = true;
    for (const auto& [k, v] : fields) {
      const auto* text = std::get_if<std::string>(&v);
      const size_t n = text != nullptr ? roomWith(memberRoom(depth + 1), k, *text)
                                       : roomWith(memberRoom(depth + 1) + kMaxNumberBytes, k);
      if (!room(n)) continue;
      key(k, depth + 1, first);
      if (const char* err = value(v)) return err;
      first = false;
    }
    return nullptr;
  }

  // Unchecked writes, each within the room its block asked for.

  void open() { *w_++ = '{'; }
  // Closes the object whose members began at openedAt.
  void close(int depth, const char* openedAt) {
    if constexpr (Pretty) {
      if (w_ != openedAt) newline(depth);
    }
    *w_++ = '}';
  }
  [[nodiscard]] char* pos() const { return w_; }

  void raw(std::string_view s) { w_ = put(w_, s); }
  void string(std::string_view s) { w_ = putString(w_, s); }

  // A member's start with a key that is plain ASCII needing no escaping.
  void plainKey(std::string_view key, int depth, bool first) {
    separate(depth, first);
    *w_++ = '"';
    w_ = put(w_, key);
    w_ = put(w_, Pretty ? "\": " : "\":");
  }

  const char* timestamp(const Timestamp& t) {
    const char* err = nullptr;
    char* w = putTimestamp(w_, t, &err);
    if (w == nullptr) return err;
    w_ = w;
    return nullptr;
  }

  template <typename F>
  const char* number(F v) {
    if (const char* err = unsupportedValue(v)) return err;
    w_ = putFloat(w_, v);
    return nullptr;
  }

 private:
  void key(std::string_view key, int depth, bool first) {
    separate(depth, first);
    w_ = putString(w_, key);
    w_ = put(w_, Pretty ? ": " : ":");
  }

  void label(std::string_view k, std::string_view v, int depth, bool first) {
    if (!room(roomWith(memberRoom(depth), k, v))) return;
    key(k, depth, first);
    w_ = putString(w_, v);
  }

  void renamed(std::string_view plain, std::string_view v, int depth, bool first) {
    if (!room(roomWith(plainKeyRoom(plain, depth), v))) return;
    plainKey(plain, depth, first);
    w_ = putString(w_, v);
  }

  void separate(int depth, bool first) {
    if (!first) *w_++ = ',';
    if constexpr (Pretty) newline(depth);
  }

  void newline(int depth) {
    *w_++ = '\n';
    const size_t indent = static_cast<size_t>(depth) * 2;
    std::memset(w_, ' ', indent);
    w_ += indent;
  }

  const char* value(const FieldValue& v) {
    switch (v.index()) {
      case 0:
        w_ = putInteger(w_, *std::get_if<int32_t>(&v));
        return nullptr;
      case 1:
        w_ = putInteger(w_, *std::get_if<int64_t>(&v));
        return nullptr;
      case 2:
        w_ = putInteger(w_, *std::get_if<uint64_t>(&v));
        return nullptr;
      case 3:
        return number(*std::get_if<float>(&v));
      case 4:
        return number(*std::get_if<double>(&v));
      case 5:
        raw(*std::get_if<bool>(&v) ? "true" : "false");
        return nullptr;
      case 6:
        string(*std::get_if<std::string>(&v));
        return nullptr;
      default:
        // valueless_by_exception: cannot happen for records built normally.
        raw("null");
        return nullptr;
    }
  }

  char* start_;
  char* w_;
  char* end_;
  bool full_ = false;
  size_t need_ = 0;  // once full_: the room the whole text would take
};

// Writes the document into [buf, end), in three blocks around the members
// of "fields" and "labels". Members are checked for values that cannot be
// encoded in their order, so the failure named is the first one a reader
// would meet.
template <bool Pretty>
Written writeDocument(char* buf, char* end, const DocumentView& doc) {
  Writer<Pretty> w(buf, end);
  constexpr size_t kObjectOrNull = 4;  // "{" now or "null"; the closing brace is in the next block

  // "{" and the start of "fields".
  const char* fieldsAt = nullptr;
  if (w.room(1 + plainKeyRoom("fields", 1) + kObjectOrNull)) {
    w.open();
    w.plainKey("fields", 1, true);
    if (doc.fields == nullptr) {
      w.raw("null");
    } else {
      w.open();
      fieldsAt = w.pos();
    }
  }
  if (doc.fields != nullptr) {
    if (const char* err = w.fields(*doc.fields, 1)) return w.done(err);
  }

  // The end of "fields", "hostname", and the start of "labels".
  const char* labelsAt = nullptr;
  if (w.room(w.roomWith(closeRoom(1) + plainKeyRoom("hostname", 1) + plainKeyRoom("labels", 1) + kObjectOrNull,
                        doc.hostname))) {
    if (fieldsAt != nullptr) w.close(1, fieldsAt);
    w.plainKey("hostname", 1, false);
    w.string(doc.hostname);
    w.plainKey("labels", 1, false);
    if (doc.labels == nullptr) {
      // A process document always carries an object, if only to hold
      // "process_name" for those that have one.
      w.raw(doc.processLabels ? "{}" : "null");
    } else {
      w.open();
      labelsAt = w.pos();
    }
  }
  if (doc.labels != nullptr) {
    if (doc.processLabels) {
      w.processLabels(*doc.labels, 1);
    } else {
      w.labels(*doc.labels, 1);
    }
  }

  // The end of "labels", "metric", "timestamp", "value" and "}".
  if (!w.room(w.roomWith(closeRoom(1) + plainKeyRoom("metric", 1) + plainKeyRoom("timestamp", 1) + kMaxTimestampBytes +
                             plainKeyRoom("value", 1) + kMaxNumberBytes + closeRoom(0),
                         doc.metric))) {
    return w.done(nullptr);
  }
  if (labelsAt != nullptr) w.close(1, labelsAt);
  w.plainKey("metric", 1, false);
  w.string(doc.metric);
  w.plainKey("timestamp", 1, false);
  static constexpr Timestamp kZero{};
  if (const char* err = w.timestamp(doc.timestamp != nullptr ? *doc.timestamp : kZero)) return w.done(err);
  w.plainKey("value", 1, false);
  if (const char* err = w.number(doc.value)) return w.done(err);
  w.raw(Pretty ? "\n}" : "}");
  return w.done(nullptr);
}

Written writeDocument(char* buf, char* end, const DocumentView& doc, Layout layout) {
  return layout == Layout::Pretty ? writeDocument<true>(buf, end, doc) : writeDocument<false>(buf, end, doc);
}

// Appends what write writes into bound bytes past out's end, growing out
// once. On failure out is left as it was and the failure text returned.
// When write finds too little room it runs again with the room it asked for.
template <typename Write>
const char* appendBounded(std::string& out, size_t bound, Write&& write) {
  const size_t start = out.size();
  for (;;) {
    Written got;
    out.resize_and_overwrite(start + bound, [&](char* buf, size_t n) -> size_t {
      got = write(buf + start, buf + n);
      return got.end == nullptr ? start : static_cast<size_t>(got.end - buf);
    });
    if (got.end != nullptr || got.err != nullptr) return got.err;
    // It asked for more than bound, or it would have fitted.
    bound = std::max(got.need, bound + 1);
  }
}

// The first try's room for a document: what the buffer already holds
// beyond its content (a buffer reused from document to document has grown
// to fit the largest), and never less than a usual document needs.
constexpr size_t kFirstTryBytes = 1024;

// A reused buffer that some document grew past this is given back when the
// next document starts it afresh: one process's huge command line must not
// keep its size for the rest of the run. Usual documents stay far below.
constexpr size_t kKeptCapacityBytes = size_t{64} * 1024;

}  // namespace

namespace detail {

void AppendString(std::string& out, std::string_view s) {
  (void)appendBounded(out, quotedSize(s), [&](char* buf, char* end) {
    Writer<false> w(buf, end);
    if (w.room(w.roomWith(0, s))) w.string(s);
    return w.done(nullptr);
  });
}

size_t QuotedSize(std::string_view s) { return quotedSize(s); }

void AppendFloat64(std::string& out, double v) {
  (void)appendBounded(out, kMaxNumberBytes, [&](char* buf, char* end) {
    Writer<false> w(buf, end);
    return w.done(w.room(kMaxNumberBytes) ? w.number(v) : nullptr);
  });
}

void AppendFloat32(std::string& out, float v) {
  (void)appendBounded(out, kMaxNumberBytes, [&](char* buf, char* end) {
    Writer<false> w(buf, end);
    return w.done(w.room(kMaxNumberBytes) ? w.number(v) : nullptr);
  });
}

Status AppendTimestamp(std::string& out, const Timestamp& t) {
  const char* err = appendBounded(out, kMaxTimestampBytes, [&](char* buf, char* end) {
    Writer<false> w(buf, end);
    return w.done(w.room(kMaxTimestampBytes) ? w.timestamp(t) : nullptr);
  });
  if (err != nullptr) return Fail(err);
  return {};
}

std::optional<size_t> WriteDocumentInto(std::span<char> buf, const DocumentView& doc, Layout layout) {
  const Written got = writeDocument(buf.data(), buf.data() + buf.size(), doc, layout);
  if (got.end == nullptr) return std::nullopt;
  return static_cast<size_t>(got.end - buf.data());
}

}  // namespace detail

Status AppendDocument(std::string& out, const DocumentView& doc, Layout layout) {
  if (out.empty() && out.capacity() > kKeptCapacityBytes) std::string().swap(out);
  const char* err = appendBounded(out, std::max(out.capacity() - out.size(), kFirstTryBytes),
                                  [&](char* buf, char* end) { return writeDocument(buf, end, doc, layout); });
  if (err != nullptr) return Fail(err);
  return {};
}

}  // namespace zavel::output
