#pragma once

#include <string_view>

namespace zavel::http {

// The standard reason phrase of an HTTP status ("Service Unavailable"),
// empty for a status without one.
[[nodiscard]] std::string_view StatusText(long status);

}  // namespace zavel::http
