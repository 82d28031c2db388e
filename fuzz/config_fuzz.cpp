#include <algorithm>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string_view>

#include "fuzz/fuzz_input.h"
#include "internal/config/config.h"
#include "internal/config/decode_detail.h"

namespace {

bool hasControlByte(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20; });
}

// The scanner decides the syntax and the parser then reads what it passed:
// the two must agree on where the first value is well formed, or the decoder
// would report the parser's own error texts.
void checkScannerAgreesWithParser(std::string_view text) {
  using json = nlohmann::json;
  auto value = zavel::config::detail::ScanValue(text);
  if (value) {
    const std::string_view scanned = value->text();
    if (!json::accept(scanned.begin(), scanned.end())) __builtin_trap();
    return;
  }
  // A value the scanner refuses, the parser refuses too (it reads only the
  // first value here, as the scanner does).
  nlohmann::detail::json_sax_acceptor<json> acceptor;
  if (json::sax_parse(text.begin(), text.end(), &acceptor, json::input_format_t::json, false)) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  checkScannerAgreesWithParser(text);
  auto r = zavel::config::Parse(text);
  if (r) {
    // The defaults always hold on a loaded record.
    if (r->Collection.IntervalSeconds < 1) __builtin_trap();
    if (r->Log.Enabled && r->Log.Level.empty()) __builtin_trap();
    // An index name that loads cannot break the bulk action line.
    const auto& es = r->Output.Elasticsearch;
    if (es.Enabled && (es.Index.size() > zavel::config::kMaxIndexBytes || hasControlByte(es.Index) ||
                       es.Index.find_first_of("\"\\") != std::string::npos)) {
      __builtin_trap();
    }
    if (r->UnknownKeys.size() > zavel::config::kMaxUnknownKeys) __builtin_trap();
    for (const auto& k : r->UnknownKeys) {
      if (hasControlByte(k)) __builtin_trap();
    }
    return 0;
  }
  const std::string& message = r.error().message();
  if (message.empty()) __builtin_trap();
  // The error is printed as one line.
  if (hasControlByte(message)) __builtin_trap();
  // The parser never meets an error of its own: the scanner checked the
  // syntax first.
  if (message.starts_with("[json.exception") || message == "configuration decoder stopped early") __builtin_trap();
  return 0;
}
