#pragma once

#include <string_view>

namespace zavel {

// The last element of a path, trailing slashes ignored: "sda1" for
// "/dev/sda1", the whole text when it holds no slash, "/" for slashes only
// and "." for the empty path.
[[nodiscard]] std::string_view BaseName(std::string_view path);

}  // namespace zavel
