#pragma once

// The JSON string and number primitives the document encoder is built on.
// They write through a raw pointer into room the caller has made: no
// capacity check per byte, and no allocation. Each says how much room it
// needs, so that a caller can check once per step.

#include <charconv>
#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>

namespace zavel::output::json {

// The longest number text: "-1.2345678901234567e-308" in exponent form,
// "-0.0000012345678901234567" or "-123456789012345680000" in plain form,
// "-9223372036854775808" as an integer.
inline constexpr size_t kMaxNumberBytes = 32;

// Every input byte becomes at most six output bytes ("\u0001", "\ufffd"):
// the room a string may take, quotes included, known without reading it.
constexpr size_t StringBound(size_t n) { return 6 * n + 2; }

// Copies s as it is; needs s.size() bytes at w. Returns the end.
inline char* PutRaw(char* w, std::string_view s) {
  std::memcpy(w, s.data(), s.size());
  return w + s.size();
}

// Writes s as a JSON string literal, quotes included, escaped for safe
// embedding in HTML and with every byte outside valid UTF-8 replaced by
// \ufffd. Needs QuotedSize(s) bytes at w (at most StringBound(s.size())).
// Returns the end.
char* PutString(char* w, std::string_view s);

// The exact size PutString writes for s: one read of s, for strings too
// long to be given six bytes a byte.
[[nodiscard]] size_t QuotedSize(std::string_view s);

// An integer in decimal; needs kMaxNumberBytes at w. Returns the end.
template <typename T>
inline char* PutInteger(char* w, T v) {
  return std::to_chars(w, w + kMaxNumberBytes, v).ptr;
}

// The shortest decimal that reads back as v, plain in [1e-6, 1e21) and as
// 1e-7 / 1e+21 outside it. v must be finite; needs kMaxNumberBytes at w.
// Returns the end.
char* PutFloat(char* w, double v);
char* PutFloat(char* w, float v);

// The text a non-finite value fails with ("json: unsupported value: NaN",
// "+Inf", "-Inf"), or nullptr for a finite one: JSON has no form for it.
[[nodiscard]] const char* UnsupportedValue(double v);
[[nodiscard]] const char* UnsupportedValue(float v);

// The same, appended to out.
void AppendString(std::string& out, std::string_view s);
// Appends nothing for a value that is not finite.
void AppendFloat64(std::string& out, double v);
void AppendFloat32(std::string& out, float v);

}  // namespace zavel::output::json
