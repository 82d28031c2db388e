#include "internal/config/config.h"

#include <fmt/format.h>

#include <exception>
#include <new>
#include <string>

#include "internal/common/file.h"
#include "internal/config/decode_detail.h"

namespace zavel::config {

namespace {

Result<Config> parseText(std::string_view text) {
  Config c;
  if (auto st = detail::Decode(text, c); !st) return Fail(st.error());
  ApplyDefaults(c);
  if (auto st = detail::CheckValues(c); !st) return Fail(st.error());
  return c;
}

}  // namespace

Result<Config> Parse(std::string_view text) {
  // Decoding allocates in proportion to the text: a file as large as Load
  // takes still fits, but a failed allocation must not end the agent unsaid.
  try {
    return parseText(text);
  } catch (const std::bad_alloc&) {
    return Fail("out of memory decoding the configuration");
  } catch (const std::exception& e) {
    return Fail(e.what());
  }
}

Result<Config> Load(const std::string& path) {
  // The bound is on the file, whatever follows the first value in it; a
  // device or a pipe has no size, so the read itself stops past the bound.
  auto text = ReadFile(path, kMaxFileBytes);
  if (!text) {
    if (text.error().Is(ErrorCode::TooLarge)) {
      return Fail(fmt::format("read {}: file is larger than {} MiB", path, kMaxFileBytes >> 20), ErrorCode::TooLarge);
    }
    return Fail(text.error());
  }
  return Parse(*text);
}

}  // namespace zavel::config
