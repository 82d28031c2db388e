#include "internal/net/address.h"

#include <fmt/format.h>

#include <cctype>
#include <cerrno>
#include <charconv>

namespace zavel::net {

namespace {

// A port number 0..65535 in plain decimal.
Status checkPort(const std::string& port) {
  unsigned value = 0;
  const auto* end = port.data() + port.size();
  const auto [ptr, ec] = std::from_chars(port.data(), end, value);
  if (port.empty() || ec != std::errc() || ptr != end || value > 65535) {
    return Fail(fmt::format("address {}: invalid port", port), ErrorCode::InvalidInput);
  }
  return {};
}

}  // namespace

Result<HostPort> SplitHostPort(std::string_view address) {
  auto bad = [&](std::string_view why) {
    return Fail(fmt::format("address {}: {}", address, why), ErrorCode::InvalidInput);
  };
  const size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return bad("missing port in address");
  std::string_view host = address.substr(0, colon);
  if (!host.empty() && host.front() == '[') {
    if (host.back() != ']') return bad("missing ']' in address");
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    return bad("too many colons in address");
  }
  return HostPort{std::string(host), std::string(address.substr(colon + 1))};
}

Result<AddrInfoPtr> Resolve(std::string_view network, std::string_view address, int socktype) {
  auto hp = SplitHostPort(address);
  if (!hp) return Fail(hp.error().wrap(fmt::format("dial {}", network)));
  if (auto st = checkPort(hp->port); !st) return Fail(st.error().wrap(fmt::format("dial {}", network)));
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = socktype;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* res = nullptr;
  const int rc = ::getaddrinfo(hp->host.empty() ? nullptr : hp->host.c_str(), hp->port.c_str(), &hints, &res);
  if (rc == 0) return AddrInfoPtr(res);

  std::string why;
  ErrorCode code = ErrorCode::Unknown;
  int err = 0;
  if (rc == EAI_NONAME || rc == EAI_NODATA) {
    why = "no such host";
    code = ErrorCode::NotFound;
  } else if (rc == EAI_SYSTEM) {
    err = errno;
    why = ErrnoText(err);
    code = CodeForErrno(err);
  } else {
    if (rc == EAI_AGAIN) code = ErrorCode::Unavailable;  // the resolver could not answer now
    why = ::gai_strerror(rc);
    if (!why.empty()) why[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(why[0])));
  }
  return Fail(fmt::format("dial {}: lookup {}: {}", network, hp->host, why), code, err);
}

std::string SockaddrText(const sockaddr* sa, socklen_t len) {
  char host[NI_MAXHOST];
  char serv[NI_MAXSERV];
  if (::getnameinfo(sa, len, host, sizeof host, serv, sizeof serv, NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
    return "?";
  }
  if (sa->sa_family == AF_INET6) return fmt::format("[{}]:{}", host, serv);
  return fmt::format("{}:{}", host, serv);
}

}  // namespace zavel::net
