#include "internal/common/format.h"

#include <algorithm>
#include <cctype>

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

namespace {

constexpr std::string_view kMask = "xxxxx";

bool isSchemeText(std::string_view s) {
  if (s.empty() || !std::isalpha(static_cast<unsigned char>(s[0]))) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
  });
}

// Where the authority starts: after "scheme://", or after a leading "//";
// npos when the text has neither.
size_t authorityStart(std::string_view url) {
  if (const size_t colon = url.find(':'); colon != std::string_view::npos && isSchemeText(url.substr(0, colon)) &&
                                          url.substr(colon + 1).starts_with("//")) {
    return colon + 3;
  }
  return url.starts_with("//") ? 2 : std::string_view::npos;
}

size_t authorityEnd(std::string_view url, size_t start) {
  const size_t end = url.find_first_of("/?#", start);
  return end == std::string_view::npos ? url.size() : end;
}

bool allDigits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// host, host:port or [v6]:port, the port possibly empty.
bool plainHostPort(std::string_view auth) {
  if (auth.starts_with('[')) {
    const size_t close = auth.find(']');
    if (close == std::string_view::npos) return false;
    const std::string_view rest = auth.substr(close + 1);
    return rest.empty() || (rest[0] == ':' && allDigits(rest.substr(1)));
  }
  const size_t colon = auth.find(':');
  return colon == std::string_view::npos || allDigits(auth.substr(colon + 1));
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

URLUserInfo SplitURLUserInfo(std::string_view url) {
  URLUserInfo info;
  info.address = std::string(url);
  const size_t start = authorityStart(url);
  if (start == std::string_view::npos) return info;
  const std::string_view auth = url.substr(start, authorityEnd(url, start) - start);
  const size_t at = auth.rfind('@');
  if (at == std::string_view::npos) return info;
  const std::string_view userinfo = auth.substr(0, at);
  const size_t colon = userinfo.find(':');
  info.present = true;
  info.hasPassword = colon != std::string_view::npos;
  info.user = std::string(userinfo.substr(0, colon));
  if (info.hasPassword) info.password = std::string(userinfo.substr(colon + 1));
  info.address = std::string(url.substr(0, start)) + std::string(url.substr(start + at + 1));
  return info;
}

std::string PercentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hexValue(s[i + 1]) >= 0 && hexValue(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

std::string MaskURLPassword(std::string_view url) {
  const size_t lastAt = url.rfind('@');
  if (lastAt == std::string_view::npos) return std::string(url);
  size_t start = authorityStart(url);
  if (start != std::string_view::npos) {
    const size_t end = authorityEnd(url, start);
    // The last '@' in the authority, or in a path: the user information
    // (if any) is what the client reads. An '@' in a query or fragment, or
    // in a path behind an authority that is no host[:port], ends user
    // information with an unencoded '?', '#' or '/' in it.
    const bool inPath = lastAt >= end && url[end] == '/' && url.find_first_of("?#", end) > lastAt;
    const auto info = SplitURLUserInfo(url);
    if (lastAt < end || (inPath && info.present)) {
      std::string out(url.substr(0, start));
      out += info.user;
      if (info.hasPassword) out.append(":").append(kMask);
      out += url.substr(start + info.user.size() + (info.hasPassword ? 1 + info.password.size() : 0));
      return out;
    }
    if (inPath && plainHostPort(url.substr(start, end - start))) return std::string(url);
  } else {
    start = 0;
  }
  std::string out(url.substr(0, start));
  out += kMask;
  out += url.substr(lastAt);
  return out;
}

std::string MaskURLPasswords(std::string_view url, const std::vector<std::string>& urls) {
  if (urls.empty()) return MaskURLPassword(url);
  std::string out;
  for (const auto& u : urls) {
    if (!out.empty()) out += ", ";
    out += MaskURLPassword(u);
  }
  return out;
}

}  // namespace zavel
