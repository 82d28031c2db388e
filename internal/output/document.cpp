#include "internal/output/document.h"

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

void appendEscapedAscii(std::string& out, unsigned char c) {
  switch (c) {
    case '"':
      out.append("\\\"", 2);
      return;
    case '\\':
      out.append("\\\\", 2);
      return;
    case '\n':
      out.append("\\n", 2);
      return;
    case '\r':
      out.append("\\r", 2);
      return;
    case '\t':
      out.append("\\t", 2);
      return;
    default: {
      const char esc[6] = {'\\', 'u', '0', '0', kHexDigits[c >> 4], kHexDigits[c & 0xF]};
      out.append(esc, 6);
      return;
    }
  }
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

// Float layout from the shortest scientific digits. F is float or double.
template <typename F>
void appendFloat(std::string& out, F v) {
  if (v == 0) {
    if (std::signbit(v)) {
      out.append("-0", 2);
    } else {
      out.push_back('0');
    }
    return;
  }
  const F abs = std::fabs(v);
  // Whole numbers below 2^mantissa-bits are their own shortest form: every
  // neighbouring integer is representable, so no shorter decimal reads back.
  constexpr F kExactIntLimit = std::is_same_v<F, float> ? F(16777216.0) : F(9007199254740992.0);
  if (abs < kExactIntLimit) {
    const auto i = static_cast<int64_t>(v);
    if (static_cast<F>(i) == v) {
      char buf[24];
      auto r = std::to_chars(buf, buf + sizeof buf, i);
      out.append(buf, static_cast<size_t>(r.ptr - buf));
      return;
    }
  }

  char sci[48];
  const auto r = std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific);
  const char* const end = r.ptr;
  // The cutoffs compare at the value's own precision, as readers of the
  // 32-bit fields expect.
  const bool exponentForm = abs < F(1e-6) || abs >= F(1e21);
  if (exponentForm) {
    // to_chars writes at least two exponent digits ("1e-07"); the house form
    // has no leading zero ("1e-7").
    const size_t n = static_cast<size_t>(end - sci);
    if (n >= 4 && end[-4] == 'e' && end[-2] == '0') {
      out.append(sci, n - 2);
      out.push_back(end[-1]);
    } else {
      out.append(sci, n);
    }
    return;
  }

  // Plain notation: lay the digits out around the decimal point.
  const char* p = sci;
  char buf[64];
  char* w = buf;
  if (*p == '-') *w++ = *p++;
  char digits[24];
  int nd = 0;
  for (; p < end && *p != 'e'; ++p) {
    if (*p != '.') digits[nd++] = *p;
  }
  int exp = 0;
  std::from_chars(p + 1 + (p[1] == '+' ? 1 : 0), end, exp);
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
  out.append(buf, static_cast<size_t>(w - buf));
}

// The text a non-finite value fails with, or nullptr for a finite one.
template <typename F>
const char* unsupportedValue(F v) {
  if (std::isfinite(v)) return nullptr;
  if (std::isnan(v)) return "json: unsupported value: NaN";
  return v > 0 ? "json: unsupported value: +Inf" : "json: unsupported value: -Inf";
}

template <typename T>
void appendInteger(std::string& out, T v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, static_cast<size_t>(r.ptr - buf));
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

// The JSON writer for one layout. Compact writes no white space; Pretty
// writes the two-space indented form, one member per line.
template <bool Pretty>
class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}

  // Starts a member: the separator, the line break and indent, then the
  // key. key is a plain ASCII key that needs no escaping.
  void plainKey(std::string_view key, int depth, bool first) {
    separate(depth, first);
    out_.push_back('"');
    out_.append(key);
    out_.append(Pretty ? "\": " : "\":");
  }

  void key(std::string_view key, int depth, bool first) {
    separate(depth, first);
    detail::AppendString(out_, key);
    if constexpr (Pretty) {
      out_.append(": ", 2);
    } else {
      out_.push_back(':');
    }
  }

  void close(int depth, bool empty) {
    if constexpr (Pretty) {
      if (!empty) newline(depth);
    }
    out_.push_back('}');
  }

  void labels(const LabelMap& labels, int depth) {
    out_.push_back('{');
    bool first = true;
    for (const auto& [k, v] : labels) {
      key(k, depth + 1, first);
      detail::AppendString(out_, v);
      first = false;
    }
    close(depth, labels.empty());
  }

  // A process's labels: "name" is written as "process_name", in the place
  // that key sorts to. Should both be set, "name" wins.
  void processLabels(const LabelMap& labels, int depth) {
    static constexpr std::string_view kRenamed = "process_name";
    const std::string* name = labels.Find("name");
    bool pending = name != nullptr;
    bool first = true;
    out_.push_back('{');
    for (const auto& [k, v] : labels) {
      if (pending) {
        if (k == "name" || k == kRenamed) continue;
        if (std::string_view(k) > kRenamed) {
          plainKey(kRenamed, depth + 1, first);
          detail::AppendString(out_, *name);
          first = false;
          pending = false;
        }
      }
      key(k, depth + 1, first);
      detail::AppendString(out_, v);
      first = false;
    }
    if (pending) {
      plainKey(kRenamed, depth + 1, first);
      detail::AppendString(out_, *name);
      first = false;
    }
    close(depth, first);
  }

  // Returns the failure text for a non-finite number, nullptr on success.
  const char* fields(const FieldMap& fields, int depth) {
    out_.push_back('{');
    bool first = true;
    for (const auto& [k, v] : fields) {
      key(k, depth + 1, first);
      first = false;
      if (const char* err = value(v)) return err;
    }
    close(depth, fields.empty());
    return nullptr;
  }

 private:
  void separate(int depth, bool first) {
    if (!first) out_.push_back(',');
    if constexpr (Pretty) newline(depth);
  }

  void newline(int depth) {
    out_.push_back('\n');
    out_.append(static_cast<size_t>(depth) * 2, ' ');
  }

  const char* value(const FieldValue& v) {
    switch (v.index()) {
      case 0:
        appendInteger(out_, *std::get_if<int32_t>(&v));
        return nullptr;
      case 1:
        appendInteger(out_, *std::get_if<int64_t>(&v));
        return nullptr;
      case 2:
        appendInteger(out_, *std::get_if<uint64_t>(&v));
        return nullptr;
      case 3: {
        const float f = *std::get_if<float>(&v);
        if (const char* err = unsupportedValue(f)) return err;
        appendFloat(out_, f);
        return nullptr;
      }
      case 4: {
        const double d = *std::get_if<double>(&v);
        if (const char* err = unsupportedValue(d)) return err;
        appendFloat(out_, d);
        return nullptr;
      }
      case 5:
        if (*std::get_if<bool>(&v)) {
          out_.append("true", 4);
        } else {
          out_.append("false", 5);
        }
        return nullptr;
      case 6:
        detail::AppendString(out_, *std::get_if<std::string>(&v));
        return nullptr;
      default:
        // valueless_by_exception: cannot happen for records built normally.
        out_.append("null", 4);
        return nullptr;
    }
  }

  std::string& out_;
};

template <bool Pretty>
Status encode(std::string& out, const DocumentView& doc) {
  const size_t start = out.size();
  auto fail = [&](auto&& err) -> Status {
    out.resize(start);
    return Fail(std::forward<decltype(err)>(err));
  };
  Writer<Pretty> w(out);
  out.push_back('{');
  w.plainKey("fields", 1, true);
  if (doc.fields != nullptr) {
    if (const char* err = w.fields(*doc.fields, 1)) return fail(std::string(err));
  } else {
    out.append("null", 4);
  }
  w.plainKey("hostname", 1, false);
  detail::AppendString(out, doc.hostname);
  w.plainKey("labels", 1, false);
  if (doc.labels == nullptr) {
    // A process document always carries an object, if only to hold
    // "process_name" for those that have one.
    out.append(doc.processLabels ? "{}" : "null");
  } else if (doc.processLabels) {
    w.processLabels(*doc.labels, 1);
  } else {
    w.labels(*doc.labels, 1);
  }
  w.plainKey("metric", 1, false);
  detail::AppendString(out, doc.metric);
  w.plainKey("timestamp", 1, false);
  static const Timestamp kZero{};
  if (auto st = detail::AppendTimestamp(out, doc.timestamp != nullptr ? *doc.timestamp : kZero); !st) {
    return fail(st.error());
  }
  // Checked in member order, so the failure named is the first bad number
  // a reader of the document would meet.
  if (const char* err = unsupportedValue(doc.value)) return fail(std::string(err));
  w.plainKey("value", 1, false);
  appendFloat(out, doc.value);
  w.close(0, false);
  return {};
}

}  // namespace

namespace detail {

void AppendString(std::string& out, std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  out.push_back('"');
  size_t runStart = 0;
  size_t i = 0;
  while (i < n) {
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
      out.append(s.data() + runStart, i - runStart);
      if (lineSeparator) {
        out.append(p[i + 2] == 0xA8 ? "\\u2028" : "\\u2029", 6);
        i += 3;
      } else {
        out.append("\\ufffd", 6);
        ++i;
      }
      runStart = i;
      continue;
    }
    out.append(s.data() + runStart, i - runStart);
    appendEscapedAscii(out, p[i]);
    ++i;
    runStart = i;
  }
  out.append(s.data() + runStart, n - runStart);
  out.push_back('"');
}

void AppendFloat64(std::string& out, double v) { appendFloat(out, v); }

void AppendFloat32(std::string& out, float v) { appendFloat(out, v); }

Status AppendTimestamp(std::string& out, const Timestamp& t) {
  int64_t seconds = t.seconds;
  int64_t nanos = t.nanos;
  if (nanos < 0 || nanos >= 1000000000) {
    const int64_t carry = nanos >= 0 ? nanos / 1000000000 : (nanos - 999999999) / 1000000000;
    seconds += carry;  // |carry| <= 3, cannot overflow once range-checked below
    nanos -= carry * 1000000000;
  }
  // Range-check before adding the offset so that nothing can overflow.
  if (seconds < kMinRFC3339Seconds - 2 * 86400 || seconds > kMaxRFC3339Seconds + 2 * 86400) {
    return Fail("timestamp: year outside of range [0,9999]");
  }
  const int64_t local = seconds + t.utcOffset;
  if (local < kMinRFC3339Seconds || local >= kMaxRFC3339Seconds) {
    return Fail("timestamp: year outside of range [0,9999]");
  }
  // The offset is written in whole minutes, truncated toward zero.
  const int32_t offsetMinutes = t.utcOffset / 60;
  const unsigned absOffsetMinutes =
      static_cast<unsigned>(offsetMinutes < 0 ? -static_cast<int64_t>(offsetMinutes) : offsetMinutes);
  if (absOffsetMinutes / 60 >= 24) {
    return Fail("timestamp: time zone offset hour outside of range [0,23]");
  }

  int64_t days = local / 86400;
  int64_t secondOfDay = local % 86400;
  if (secondOfDay < 0) {
    secondOfDay += 86400;
    --days;
  }
  const CivilDate date = civilFromDays(days);
  const auto sod = static_cast<unsigned>(secondOfDay);

  char buf[48];
  char* w = buf;
  *w++ = '"';
  const auto year = static_cast<unsigned>(date.year);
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
  out.append(buf, static_cast<size_t>(w - buf));
  return {};
}

}  // namespace detail

Status AppendDocument(std::string& out, const DocumentView& doc, Layout layout) {
  return layout == Layout::Pretty ? encode<true>(out, doc) : encode<false>(out, doc);
}

size_t DocumentCount(const collector::Metrics& m) {
  return m.CPU.size() + m.Memory.size() + m.Disk.size() + m.Network.size() + m.System.size() + m.Processes.size();
}

}  // namespace zavel::output
