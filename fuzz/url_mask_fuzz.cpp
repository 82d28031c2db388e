#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_input.h"
#include "internal/common/format.h"

// The masking of a URL for log lines: what the HTTP client would send as
// the password never shows. The input is a URL whose first 0x01 byte is
// replaced by a marker; when the client reads the marker as part of the
// password, the masked text must not hold it.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  constexpr std::string_view kMarker = "SeCrEt";
  std::string url(reinterpret_cast<const char*>(data), size);
  // The marker appears once at most, where the input asks for it.
  for (size_t at = url.find(kMarker); at != std::string::npos; at = url.find(kMarker, at)) url[at] = '_';
  if (const size_t slot = url.find('\x01'); slot != std::string::npos) url.replace(slot, 1, kMarker);

  const std::string masked = zavel::MaskURLPassword(url);
  const auto info = zavel::SplitURLUserInfo(url);
  if (info.password.find(kMarker) != std::string::npos && masked.find(kMarker) != std::string::npos) {
    __builtin_trap();
  }
  // Only user information is ever touched.
  if (url.find('@') == std::string::npos && masked != url) __builtin_trap();
  return 0;
}
