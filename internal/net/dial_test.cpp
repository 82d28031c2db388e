#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "internal/common/io.h"
#include "internal/net/net.h"
#include "internal/net/tls.h"
#include "internal/testing/cancel_fd.h"
#include "internal/testing/certs.h"
#include "internal/testing/fake_clock.h"
#include "internal/testing/line_server.h"
#include "internal/testing/tempdir.h"

namespace zavel::net {
namespace {

using zavel::testing::FakeClock;
using zavel::testing::LineServer;
using Transport = zavel::testing::LineServer::Transport;

// A port with nothing listening on it.
uint16_t ClosedPort() {
  LineServer s(Transport::TCP);
  const uint16_t port = s.port();
  s.Stop();
  return port;
}

// A failed dial says what failed in the system's words and carries the kind
// of failure for the caller's decisions.
TEST(DialTest, FailuresCarryACodeBesideTheirText) {
  zavel::testing::TempDir dir;
  std::string certError;
  const auto certs = zavel::testing::MakeTestCerts(dir.path(), &certError);
  if (!certs) {
    ADD_FAILURE() << certError;
    return;
  }
  LineServer tlsServer(Transport::TLS,
                       zavel::testing::TLSServerOptions{certs->serverCert, certs->serverKey, "", false});
  auto trustsNothing = TLSClientConfig::New(false);
  ASSERT_TRUE(trustsNothing);
  ASSERT_TRUE(trustsNothing->TrustOnly(""));

  const uint16_t closed = ClosedPort();
  struct Case {
    const char* name;
    Network network;
    std::string address;
    const TLSClientConfig* tls;
    std::string error;
    ErrorCode code;
  };
  const std::vector<Case> cases = {
      {"nothing listening", Network::TCP, fmt::format("127.0.0.1:{}", closed), nullptr,
       fmt::format("dial tcp 127.0.0.1:{}: connect: connection refused", closed), ErrorCode::Refused},
      {"name that does not exist", Network::TCP, "no-such-host.invalid:5044", nullptr,
       "dial tcp: lookup no-such-host.invalid: no such host", ErrorCode::NotFound},
      {"host with its own port", Network::TCP, "127.0.0.1:1:2", nullptr,
       "dial tcp: address 127.0.0.1:1:2: too many colons in address", ErrorCode::InvalidInput},
      {"TLS without a name to check", Network::TCP, fmt::format(":{}", tlsServer.port()), &*trustsNothing,
       "tls: no server name to check the certificate against", ErrorCode::InvalidInput},
      {"TLS over UDP", Network::UDP, "127.0.0.1:5044", &*trustsNothing, "dial udp: TLS needs a stream",
       ErrorCode::InvalidInput},
      {"server not trusted", Network::TCP, fmt::format("127.0.0.1:{}", tlsServer.port()), &*trustsNothing,
       "tls: failed to verify certificate: unable to get local issuer certificate", ErrorCode::Permission},
  };
  auto clock = std::make_shared<FakeClock>();
  auto dialer = NewDialer(clock);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto conn = dialer->Dial(c.network, c.address, c.tls, clock->Now() + std::chrono::seconds(5));
    ASSERT_FALSE(conn);
    EXPECT_EQ(conn.error().message(), c.error);
    EXPECT_EQ(conn.error().code(), c.code);
  }
}

// Write deadlines are read on the dialer's clock: with the fake one standing
// at the deadline, a peer that does not read fails the write at once.
TEST(DialTest, WriteDeadlineOnTheDialersClockAndClose) {
  LineServer server(Transport::TCP);
  server.Stop();
  server.SetReceiveBuffer(64 << 10);
  server.Start();
  server.PauseReading(true);
  auto clock = std::make_shared<FakeClock>();
  auto conn = NewDialer(clock)->Dial(Network::TCP, fmt::format("127.0.0.1:{}", server.port()), nullptr, kNoDeadline);
  ASSERT_TRUE(conn) << conn.error().message();
  ASSERT_TRUE((*conn)->SetWriteDeadline(clock->Now()));
  auto st = (*conn)->Write(std::string(32 << 20, 'x'));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), fmt::format("write tcp 127.0.0.1:{}: i/o timeout", server.port()));
  EXPECT_TRUE(st.error().Is(ErrorCode::TimedOut));
  server.PauseReading(false);

  ASSERT_TRUE((*conn)->Close());
  st = (*conn)->Close();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), fmt::format("close tcp 127.0.0.1:{}: connection already closed", server.port()));
  EXPECT_TRUE(st.error().Is(ErrorCode::Closed));
}

// A cancel ends a dial and a write at once, whatever they wait for and
// however far their deadline; once fired, no dial starts.
TEST(DialTest, ACancelEndsEveryWait) {
  LineServer silent(Transport::TCP);  // takes the connection, never answers a TLS hello
  LineServer stalled(Transport::TCP);
  stalled.Stop();
  stalled.SetReceiveBuffer(64 << 10);
  stalled.Start();
  stalled.PauseReading(true);
  auto anyServer = TLSClientConfig::New(true);
  ASSERT_TRUE(anyServer);

  struct Case {
    const char* name;
    uint16_t port;
    const TLSClientConfig* tls;
    bool fireFirst;  // else while the dial or the write waits
    bool write;      // a write larger than what the peer's side holds
    std::string error;
  };
  const std::vector<Case> cases = {
      {"no dial once fired", silent.port(), nullptr, true, false,
       fmt::format("dial tcp 127.0.0.1:{}: cancelled", silent.port())},
      {"TLS handshake nobody answers", silent.port(), &*anyServer, false, false,
       fmt::format("dial tcp 127.0.0.1:{}: cancelled", silent.port())},
      {"write to a peer that does not read", stalled.port(), nullptr, false, true,
       fmt::format("write tcp 127.0.0.1:{}: cancelled", stalled.port())},
  };
  auto clock = SystemClock();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    zavel::testing::CancelFd cancel;
    ASSERT_TRUE(cancel.valid());
    auto dialer = NewDialer(clock, cancel.get());
    const auto start = std::chrono::steady_clock::now();
    if (c.fireFirst) {
      cancel.Fire();
    } else if (!c.write) {
      cancel.FireAfter(std::chrono::milliseconds(100));
    }
    auto conn =
        dialer->Dial(Network::TCP, fmt::format("127.0.0.1:{}", c.port), c.tls, clock->Now() + std::chrono::seconds(10));
    Status st;
    if (conn) {
      ASSERT_TRUE(c.write);
      ASSERT_TRUE((*conn)->SetWriteDeadline(clock->Now() + std::chrono::seconds(10)));
      cancel.FireAfter(std::chrono::milliseconds(100));
      st = (*conn)->Write(std::string(32 << 20, 'x'));
    } else {
      st = Fail(conn.error());
    }
    // Far below the deadlines, yet no bet on how loaded the machine is.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.error);
    EXPECT_EQ(st.error().code(), ErrorCode::Cancelled);
  }
  stalled.PauseReading(false);
}

}  // namespace
}  // namespace zavel::net
