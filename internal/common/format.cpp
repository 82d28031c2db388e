#include "internal/common/format.h"

namespace zavel {

std::string FormatList(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out.push_back(' ');
    out += items[i];
  }
  out.push_back(']');
  return out;
}

std::string MaskURLPassword(std::string_view url) {
  // scheme://user:password@host... ; the user information ends at the last
  // '@' before the first '/', '?' or '#' after the authority starts.
  const size_t schemeEnd = url.find("://");
  if (schemeEnd == std::string_view::npos) return std::string(url);
  const size_t authStart = schemeEnd + 3;
  size_t authEnd = url.find_first_of("/?#", authStart);
  if (authEnd == std::string_view::npos) authEnd = url.size();
  const std::string_view authority = url.substr(authStart, authEnd - authStart);
  const size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  const std::string_view userinfo = authority.substr(0, at);
  const size_t colon = userinfo.find(':');
  if (colon == std::string_view::npos) return std::string(url);
  std::string out;
  out.reserve(url.size());
  out.append(url.substr(0, authStart));
  out.append(userinfo.substr(0, colon + 1));
  out.append("xxxxx");
  out.append(url.substr(authStart + at));
  return out;
}

}  // namespace zavel
