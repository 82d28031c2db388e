// Builds a metric document from the input, encodes it in both layouts, and
// checks that each encoding parses as JSON and reads back to the same values,
// that writing into a buffer of any size never passes its end, and that a
// fresh buffer grows to about the document's size (the measured size of
// every string being exactly what is written for it).
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <span>
#include <string>

#include "fuzz/fuzz_input.h"
#include "internal/output/document.h"
#include "internal/output/document_detail.h"
#include "internal/output/json.h"

namespace {

using zavel::collector::FieldMap;
using zavel::collector::LabelMap;
using json = nlohmann::json;

void check(bool ok) {
  if (!ok) __builtin_trap();
}

// What a string reads back as: every byte that does not start a valid UTF-8
// sequence stands for U+FFFD.
std::string expectedText(std::string_view s) {
  std::string out;
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    size_t n = 0;
    uint32_t cp = 0;
    if (c < 0x80) {
      n = 1;
      cp = c;
    } else if (c >= 0xC2 && c <= 0xDF) {
      n = 2;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      n = 3;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      n = 4;
      cp = c & 0x07;
    }
    bool valid = n > 0 && i + n <= s.size();
    for (size_t k = 1; valid && k < n; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) valid = false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    if (valid && n == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) valid = false;
    if (valid && n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) valid = false;
    if (valid) {
      out.append(s.substr(i, n));
      i += n;
    } else {
      out.append("\xEF\xBF\xBD");
      ++i;
    }
  }
  return out;
}

bool sameNumber(const json& j, double want) {
  if (!j.is_number()) return false;
  return j.get<double>() == want;
}

void checkDocument(const std::string& text, const zavel::output::DocumentView& d) {
  json j;
  try {
    j = json::parse(text);
  } catch (const std::exception&) {
    __builtin_trap();
  }
  check(j.is_object());
  check(j.at("hostname") == expectedText(d.hostname));
  check(j.at("metric") == expectedText(d.metric));
  check(j.at("timestamp").is_string());
  check(sameNumber(j.at("value"), d.value));
  if (d.labels == nullptr) {
    check(d.processLabels ? j.at("labels") == json::object() : j.at("labels").is_null());
  } else {
    std::map<std::string, int> encodedKeys;
    for (const auto& [k, v] : *d.labels)
      ++encodedKeys[(d.processLabels && k == "name") ? "process_name" : expectedText(k)];
    for (const auto& [k, v] : *d.labels) {
      const std::string key = (d.processLabels && k == "name") ? "process_name" : expectedText(k);
      check(j.at("labels").contains(key));
      if (encodedKeys[key] == 1) check(j.at("labels").at(key) == expectedText(v));
    }
  }
  if (d.fields == nullptr) {
    check(j.at("fields").is_null());
    return;
  }
  // Keys that differ only in invalid bytes encode alike; JSON readers keep
  // one of the duplicates, so only their presence can be checked.
  std::map<std::string, int> encodedKeys;
  for (const auto& [k, v] : *d.fields) ++encodedKeys[expectedText(k)];
  for (const auto& [k, v] : *d.fields) {
    if (encodedKeys[expectedText(k)] > 1) {
      check(j.at("fields").contains(expectedText(k)));
      continue;
    }
    const json& got = j.at("fields").at(expectedText(k));
    std::visit(
        [&](const auto& x) {
          using T = std::decay_t<decltype(x)>;
          if constexpr (std::is_same_v<T, std::string>) {
            check(got == expectedText(x));
          } else if constexpr (std::is_same_v<T, bool>) {
            check(got == x);
          } else if constexpr (std::is_same_v<T, float>) {
            check(got.is_number() && static_cast<float>(got.get<double>()) == x);
          } else if constexpr (std::is_same_v<T, double>) {
            check(sameNumber(got, x));
          } else {
            check(got.is_number_integer() && got.get<T>() == x);
          }
        },
        v);
  }
}

// Writing into exactly n bytes (on the heap, where the address sanitizer
// sees every byte past them) gives the document or nothing, never a write
// past the end; a buffer shorter than the document gives nothing, and one
// far larger always gives the document.
void checkExactBuffers(const std::string& doc, const zavel::output::DocumentView& d, zavel::output::Layout layout,
                       size_t room) {
  for (size_t n : {size_t{0}, room % (doc.size() + 1), doc.size() - 1, doc.size(), 7 * doc.size() + 65}) {
    const auto buf = std::make_unique<char[]>(n);
    const auto got = zavel::output::detail::WriteDocumentInto(std::span<char>(buf.get(), n), d, layout);
    if (n < doc.size()) check(!got);
    if (n > 7 * doc.size() + 64) check(got.has_value());
    if (got) check(std::string_view(buf.get(), *got) == doc);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zavel::fuzz::Input in(data, size);
  const std::string hostname = in.String();
  const std::string metric = in.String();
  zavel::Timestamp ts;
  ts.seconds = static_cast<int64_t>(in.Take<uint64_t>() % 253402300800ULL);  // years 1970..9999
  ts.nanos = static_cast<int32_t>(in.Take<uint32_t>() % 1000000000U);
  ts.utcOffset = (static_cast<int32_t>(in.Take<uint16_t>() % 1681) - 840) * 60;  // -14h..+14h
  const auto flags = in.Take<uint8_t>();
  const double value = in.Take<double>();
  const auto room = static_cast<size_t>(in.Take<uint16_t>());

  LabelMap labels;
  for (int n = in.Take<uint8_t>() % 5; n > 0; --n) {
    const std::string k = in.String(16);
    labels.Set(k, in.String());
  }
  FieldMap fields;
  bool finite = std::isfinite(value);
  for (int n = in.Take<uint8_t>() % 8; n > 0; --n) {
    const std::string k = in.String(16);
    switch (in.Take<uint8_t>() % 7) {
      case 0:
        fields.Set(k, in.Take<int32_t>());
        break;
      case 1:
        fields.Set(k, in.Take<int64_t>());
        break;
      case 2:
        fields.Set(k, in.Take<uint64_t>());
        break;
      case 3: {
        const float f = in.Take<float>();
        fields.Set(k, f);
        break;
      }
      case 4: {
        const double f = in.Take<double>();
        fields.Set(k, f);
        break;
      }
      case 5:
        fields.Set(k, (in.Take<uint8_t>() & 1) != 0);
        break;
      default:
        fields.Set(k, in.String());
        break;
    }
  }
  for (const auto& [k, v] : fields) {
    if (const auto* f = std::get_if<float>(&v); f && !std::isfinite(*f)) finite = false;
    if (const auto* f = std::get_if<double>(&v); f && !std::isfinite(*f)) finite = false;
  }

  zavel::output::DocumentView d;
  d.hostname = hostname;
  d.metric = metric;
  d.timestamp = &ts;
  d.value = value;
  d.labels = (flags & 1) ? &labels : nullptr;
  d.fields = (flags & 2) ? &fields : nullptr;
  d.processLabels = (flags & 4) != 0;
  if (d.fields == nullptr) finite = std::isfinite(value);
  // RFC 3339 has four-digit years: an instant whose local time falls
  // outside 0000..9999 cannot be encoded either.
  const int64_t localSeconds = ts.seconds + ts.utcOffset;
  if (localSeconds < -62167219200 || localSeconds >= 253402300800) finite = false;

  auto checkSize = [](std::string_view s) {
    std::string out;
    zavel::output::json::AppendString(out, s);
    check(zavel::output::json::QuotedSize(s) == out.size());
  };
  checkSize(hostname);
  checkSize(metric);
  for (const auto& [k, v] : labels) {
    checkSize(k);
    checkSize(v);
  }
  for (const auto& [k, v] : fields) {
    checkSize(k);
    if (const auto* text = std::get_if<std::string>(&v)) checkSize(*text);
  }

  for (auto layout : {zavel::output::Layout::Compact, zavel::output::Layout::Pretty}) {
    std::string out = "prefix";
    auto st = zavel::output::AppendDocument(out, d, layout);
    if (!finite) {
      check(!st && out == "prefix");
      continue;
    }
    check(st.has_value() && out.starts_with("prefix"));
    check(out.capacity() <= std::max<size_t>(4096, out.size() + 2048));
    const std::string doc = out.substr(6);
    checkDocument(doc, d);
    checkExactBuffers(doc, d, layout, room);
  }
  return 0;
}
