/*
 * Finds the last element without allocating: the result views the caller's text or a string
 * literal.
 */
#include "internal/common/path.h"

namespace zavel {

std::string_view BaseName(std::string_view path) {
  if (path.empty()) return ".";
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  if (path.empty()) return "/";
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace zavel
