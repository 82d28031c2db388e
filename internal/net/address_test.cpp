#include "internal/net/address.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zavel::net {
namespace {

TEST(SplitHostPortTest, Cases) {
  struct Case {
    const char* name;
    std::string address;
    std::string host;
    std::string port;
    std::string error;  // empty: splits
  };
  const std::vector<Case> cases = {
      {"name and port", "logs.example:5044", "logs.example", "5044", ""},
      {"bracketed IPv6", "[::1]:5044", "::1", "5044", ""},
      {"empty host", ":5044", "", "5044", ""},
      {"empty port is left to the port check", "host:", "host", "", ""},
      {"no port", "logs.example", "", "", "address logs.example: missing port in address"},
      {"unbracketed IPv6", "::1:5044", "", "", "address ::1:5044: too many colons in address"},
      {"host with its own port", "127.0.0.1:5044:5044", "", "",
       "address 127.0.0.1:5044:5044: too many colons in address"},
      {"unclosed bracket", "[::1:5044", "", "", "address [::1:5044: missing ']' in address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto hp = SplitHostPort(c.address);
    if (c.error.empty()) {
      ASSERT_TRUE(hp) << hp.error().message();
      EXPECT_EQ(hp->host, c.host);
      EXPECT_EQ(hp->port, c.port);
    } else {
      ASSERT_FALSE(hp);
      EXPECT_EQ(hp.error().message(), c.error);
      EXPECT_TRUE(hp.error().Is(ErrorCode::InvalidInput));
    }
  }
}

TEST(ResolveTest, Failures) {
  struct Case {
    const char* name;
    std::string address;
    std::string error;
    ErrorCode code;
  };
  const std::vector<Case> cases = {
      {"name that does not exist", "no-such-host.invalid:5044", "dial udp: lookup no-such-host.invalid: no such host",
       ErrorCode::NotFound},
      {"port above range", "127.0.0.1:65536", "dial udp: address 65536: invalid port", ErrorCode::InvalidInput},
      {"service name", "127.0.0.1:syslog", "dial udp: address syslog: invalid port", ErrorCode::InvalidInput},
      {"signed port", "127.0.0.1:+80", "dial udp: address +80: invalid port", ErrorCode::InvalidInput},
      {"bad address", "127.0.0.1", "dial udp: address 127.0.0.1: missing port in address", ErrorCode::InvalidInput},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Resolve("udp", c.address, SOCK_DGRAM);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.error);
    EXPECT_EQ(r.error().code(), c.code);
  }
}

TEST(ResolveTest, EmptyHostIsLoopback) {
  auto r = Resolve("tcp", ":5044", SOCK_STREAM);
  ASSERT_TRUE(r) << r.error().message();
  const std::string text = SockaddrText((*r)->ai_addr, (*r)->ai_addrlen);
  EXPECT_TRUE(text == "127.0.0.1:5044" || text == "[::1]:5044") << text;
}

}  // namespace
}  // namespace zavel::net
