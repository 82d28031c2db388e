/*
 * Checks the Logstash output against real listeners and against a fake network, in both cases on a
 * fake clock that the tests move by hand. The first group builds the output over real sockets and
 * compares the lines that arrive and the log text. The second group replaces the dialer, so dial
 * times, deadlines and failures of single writes can be set and read exactly. Building an output
 * already dials once, so expectations about logs and dials count that attempt too. After a
 * connection has succeeded, a test must advance the clock past the pause before a later pass can
 * reconnect.
 */
#include "internal/output/logstash.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "internal/common/io.h"
#include "internal/output/document.h"
#include "internal/testing/certs.h"
#include "internal/testing/fake_clock.h"
#include "internal/testing/line_server.h"
#include "internal/testing/send_pass.h"
#include "internal/testing/tempdir.h"

namespace zavel::output {
namespace {

using zavel::testing::CompactDocuments;
using zavel::testing::SendPass;

using collector::LabelMap;
using collector::Metric;
using collector::Metrics;
using logger::Logger;
using logger::LogLevel;
using std::chrono::milliseconds;
using std::chrono::seconds;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using zavel::testing::FakeClock;
using zavel::testing::LineServer;
using zavel::testing::TempDir;
using zavel::testing::TestCerts;
using zavel::testing::TLSServerOptions;
using Transport = zavel::testing::LineServer::Transport;

// Builds n metrics, the even ones in the CPU list and the odd ones in the memory list. The walk
// takes the CPU list first, so documents do not come in the order of i: Snapshot(4) goes out as 0,
// 2, 1, 3. Tests that alter "the second document" therefore edit entry 1 of the CPU list, which is
// i = 2.
Metrics Snapshot(int n, const std::string& labelValue = "") {
  Metrics m;
  m.Hostname = "host-a";
  for (int i = 0; i < n; ++i) {
    Metric x;
    x.Name = i % 2 == 0 ? "cpu.usage" : "memory.used";
    // Value, timestamp and the core label all depend on i, so no two documents are equal, and a
    // swapped, lost or repeated one shows up when lines are compared.
    x.Value = 10.5 + i;
    x.Timestamp = Timestamp{1700000000 + i, 250000000, 0};
    x.Labels = LabelMap{};
    x.Labels->Set("core", std::to_string(i));
    // A long labelValue is how tests make a document of a chosen size; an empty one leaves the
    // label out, so ordinary documents stay small.
    if (!labelValue.empty()) x.Labels->Set("big", labelValue);
    (i % 2 == 0 ? m.EditList(collector::kCPU) : m.EditList(collector::kMemory)).push_back(std::move(x));
  }
  return m;
}

// The base section that tests then edit. The 5 second timeout bounds the dial and each write, and
// TLS stays off unless a test turns it on.
config::LogstashConfig Config(uint16_t port, std::string protocol = "tcp") {
  config::LogstashConfig c;
  c.Enabled = true;
  c.Host = "127.0.0.1";
  c.Port = port;
  c.Protocol = std::move(protocol);
  c.Timeout = 5;
  return c;
}

// A port with nothing listening on it.
uint16_t ClosedPort() {
  // The number comes from a listener that was really open, so it is a valid port and a dial there
  // fails with a refusal rather than with an address error.
  LineServer s(Transport::TCP);
  const uint16_t port = s.port();
  s.Stop();
  return port;
}

// Returns the captured lines that start with prefix, in log order. Comparing the whole result for
// a level such as "[ERROR]" also fails when an unexpected extra line was logged, which a Contains
// check would miss.
std::vector<std::string> WithPrefix(const std::shared_ptr<Logger>& log, std::string_view prefix) {
  std::vector<std::string> out;
  for (auto& line : log->CapturedText()) {
    if (line.starts_with(prefix)) out.push_back(line);
  }
  return out;
}

// Holds what the tests over real sockets share: a capturing logger, a fake clock and the helpers
// that drive passes. An output keeps the logger it was built with, so a test that wants another
// log level replaces log_ before it calls Make.
class LogstashTest : public ::testing::Test {
 protected:
  // Over real sockets; the clock stands still until the output sleeps.
  std::unique_ptr<LogstashOutput> Make(const config::LogstashConfig& cfg) {
    // The output and the dialer get the same clock. The deadlines the output hands over are
    // instants on it, and they would mean nothing to a dialer that waits on another one.
    return NewLogstashOutput(log_, cfg, clock_, net::NewDialer(clock_));
  }

  // The pauses the output took since the last call.
  std::vector<milliseconds> TakeSleeps() {
    // The clock returns its full list of sleeps, and sleepsSeen_ marks how far earlier calls have
    // read. A call whose result is dropped thus discards everything up to now.
    const auto all = clock_->Sleeps();
    std::vector<milliseconds> out;
    for (size_t i = sleepsSeen_; i < all.size(); ++i) out.push_back(std::chrono::duration_cast<milliseconds>(all[i]));
    sleepsSeen_ = all.size();
    return out;
  }

  // Sends a pass every 100 ms of the clock until one tries a reconnection,
  // and returns how long that took; that pass's result goes to *result.
  // Passes inside the pause fail at once.
  milliseconds PassesUntilAttempt(LogstashOutput& out, Status* result) {
    // The first pass is sent before the clock moves, so the result is 0 when a reconnection is
    // already due. The answer has steps of 100 ms, and 400 steps make 40 s, which is more than the
    // longest pause of 30 s.
    milliseconds waited(0);
    for (int i = 0; i < 400; ++i) {
      *result = SendPass(out, Snapshot(1));
      // A pass refused inside the pause and a pass whose dial failed both carry the same wrapping
      // text. Only what follows it tells them apart, so the prefix must match the wording of
      // pausedText and the wrap in Deliver.
      if (*result || !result->error().message().starts_with(
                         "failed to establish connection to Logstash: reconnection paused for ")) {
        return waited;
      }
      clock_->Advance(milliseconds(100));
      waited += milliseconds(100);
    }
    ADD_FAILURE() << "no reconnection attempt within 40 s";
    return waited;
  }

  // Sends passes until one fails on a write (the peer is gone); bounded.
  Status SendUntilWriteFails(LogstashOutput& out) {
    // A write into a connection whose peer is gone can still succeed locally, so one pass may not
    // be enough to see the failure. The clock is not advanced here, so the reconnection pause
    // still runs from where it was. If no pass fails, the result is success, and callers must
    // assert that it is not.
    for (int i = 0; i < 200; ++i) {
      auto st = SendPass(out, Snapshot(3));
      if (!st) return st;
    }
    return {};
  }

  // Captures DEBUG too, since several tests look for the connection check and reconnection lines,
  // which are logged at that level.
  std::shared_ptr<Logger> log_ = Logger::NewCapturing(LogLevel::DEBUG);
  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();
  size_t sleepsSeen_ = 0;
};

// Two passes of five documents must give ten lines on a single accepted connection, which shows
// that the connection made at build time is kept from pass to pass.
TEST_F(LogstashTest, TCPWritesOneLinePerDocumentInWalkOrderOnOneConnection) {
  LineServer server(Transport::TCP);
  auto out = Make(Config(server.port()));
  const Metrics snap = Snapshot(5);
  ASSERT_TRUE(SendPass(*out, snap));
  ASSERT_TRUE(SendPass(*out, snap));

  // The expected lines have no line feed, because over TCP the server splits the stream into lines
  // and takes it off.
  const std::vector<std::string> docs = CompactDocuments(snap);
  std::vector<std::string> want = docs;
  want.insert(want.end(), docs.begin(), docs.end());
  EXPECT_EQ(server.WaitForLines(want.size()), want);
  EXPECT_EQ(server.Accepted(), 1u);
  const std::string addr = fmt::format("127.0.0.1:{}", server.port());
  EXPECT_THAT(log_->CapturedText(), Contains(fmt::format("[INFO] Connected to Logstash at {} over tcp", addr)));
  // isConnected writes this line only when it finds the connection standing, so it proves that a
  // pass used the existing connection instead of dialling.
  EXPECT_THAT(log_->CapturedText(), Contains("[DEBUG] Connection check: connected=true, conn exists=true"));
  EXPECT_TRUE(out->Close());
}

// The first half checks that each datagram holds one document, the second that a vanished listener
// is noticed and that a new one is used once the pause is over.
TEST_F(LogstashTest, UDPSendsEachDocumentAsOneDatagramAndNoticesAMissingPeer) {
  LineServer server(Transport::UDP);
  auto out = Make(Config(server.port(), "udp"));
  const Metrics snap = Snapshot(4);
  ASSERT_TRUE(SendPass(*out, snap));

  std::vector<std::string> want;
  // Over UDP the server records each datagram whole, so the line feed that Deliver appends is part
  // of the expected text.
  for (auto& d : CompactDocuments(snap)) want.push_back(d + "\n");
  EXPECT_EQ(server.WaitForLines(want.size()), want);
  EXPECT_THAT(log_->CapturedText(),
              Contains(fmt::format("[INFO] Connected to Logstash at 127.0.0.1:{} over udp", server.port())));

  // Loopback reports the closed port, so a later write fails.
  server.Stop();
  // UDP has no connection to lose: the refusal comes back only after a datagram was sent, and a
  // later call on the socket reports it. Hence passes are repeated until one fails.
  auto st = SendUntilWriteFails(*out);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), fmt::format("write udp 127.0.0.1:{}: connection refused", server.port()));
  EXPECT_THAT(log_->CapturedText(), Contains("[ERROR] Failed to send metric to Logstash: " + st.error().message()));
  log_->ClearCaptured();
  server.Start();
  // The clock has not moved since the output was built, so the time since the last success is 0.
  // After one second it equals the pause, and ensureConnection refuses only while the elapsed time
  // is less than the pause, so the next pass dials.
  clock_->Advance(seconds(1));  // past the pause after the connection
  ASSERT_TRUE(SendPass(*out, snap));
  EXPECT_THAT(log_->CapturedText(), Contains("[DEBUG] Connection lost, attempting to reconnect..."));
}

// A document larger than a datagram can carry is logged with its metric
// name and size (never its content) and skipped; the documents after it go
// out and the pass counts as sent. A pass in which no document could go out
// fails with the system's reason. Nothing crashes, the connection stays,
// and the next pass of ordinary documents goes out.
TEST_F(LogstashTest, UDPDocumentLargerThanADatagram) {
  LineServer server(Transport::UDP);
  auto out = Make(Config(server.port(), "udp"));
  Metrics mixed = Snapshot(4);
  // 70000 bytes exceed the 65507 that a UDP datagram over IPv4 can carry, so the system rejects
  // this write whatever the buffer sizes are.
  mixed.EditList(collector::kCPU)[1].Labels->Set("big", std::string(70000, 'x'));  // the second document of the walk
  const auto docs = CompactDocuments(mixed);
  log_->ClearCaptured();
  // The write fails with TooLarge, which Deliver hands back without calling writeFailed. The
  // output stays connected, the walk goes on to the third and fourth document, and the pass still
  // succeeds because something went out.
  ASSERT_TRUE(SendPass(*out, mixed));
  EXPECT_EQ(server.WaitForLines(3), (std::vector<std::string>{docs[0] + "\n", docs[2] + "\n", docs[3] + "\n"}));
  const std::string tooLong = fmt::format("write udp 127.0.0.1:{}: message too long", server.port());
  EXPECT_EQ(WithPrefix(log_, "[ERROR]"),
            std::vector<std::string>{fmt::format(
                "[ERROR] Skipped a metric document too large for Logstash: metric \"cpu.usage\", {} bytes: {}",
                docs[1].size(), tooLong)});

  server.Clear();
  // Both documents are too large here, so nothing goes out, and the status is the reason of the
  // skip instead of success.
  auto st = SendPass(*out, Snapshot(2, std::string(70000, 'x')));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), tooLong);
  // The log was not cleared in between: one skipped document from the mixed pass and two from this
  // one make three.
  EXPECT_EQ(WithPrefix(log_, "[ERROR] Skipped a metric document too large").size(), 3u);

  log_->ClearCaptured();
  const Metrics snap = Snapshot(2);
  ASSERT_TRUE(SendPass(*out, snap));
  std::vector<std::string> want;
  for (auto& d : CompactDocuments(snap)) want.push_back(d + "\n");
  EXPECT_EQ(server.WaitForLines(want.size()), want);
  // No reconnection line means that the skips did not mark the output disconnected; the ordinary
  // pass went out over the first socket.
  EXPECT_THAT(log_->CapturedText(), Not(Contains("[DEBUG] Connection lost, attempting to reconnect...")));
}

// Follows the host and protocol settings into the address that is dialled. One prefix at most is
// removed, the match is case-sensitive, and the port is appended to whatever is left, so a host
// that brings its own port ends up with too many colons.
TEST_F(LogstashTest, HostPrefixAndProtocolNames) {
  LineServer server(Transport::TCP);
  const auto port = server.port();
  struct Case {
    const char* name;
    std::string host;
    std::string protocol;
    std::vector<std::string> wantLines;  // each must appear
    bool connects;
  };
  const std::string addr = fmt::format("127.0.0.1:{}", port);
  const std::vector<Case> cases = {
      {"http prefix stripped",
       "http://127.0.0.1",
       "tcp",
       {"[DEBUG] Stripping protocol prefix from host: http://127.0.0.1 -> 127.0.0.1",
        "[INFO] Connected to Logstash at " + addr + " over tcp"},
       true},
      {"https prefix stripped",
       "https://127.0.0.1",
       "tcp",
       {"[DEBUG] Stripping protocol prefix from host: https://127.0.0.1 -> 127.0.0.1"},
       true},
      {"only one prefix removed",
       "http://https://127.0.0.1",
       "tcp",
       {"[DEBUG] Stripping protocol prefix from host: http://https://127.0.0.1 -> https://127.0.0.1",
        fmt::format("[ERROR] Failed to connect to Logstash at https://127.0.0.1:{}: dial tcp: address "
                    "https://127.0.0.1:{}: too many colons in address",
                    port, port)},
       false},
      {"prefix case matters",
       "HTTP://127.0.0.1",
       "tcp",
       {fmt::format("[ERROR] Failed to connect to Logstash at HTTP://127.0.0.1:{}: dial tcp: address "
                    "HTTP://127.0.0.1:{}: too many colons in address",
                    port, port)},
       false},
      {"host with its own port",
       addr,
       "tcp",
       {fmt::format("[ERROR] Failed to connect to Logstash at {}:{}: dial tcp: address {}:{}: too many colons in "
                    "address",
                    addr, port, addr, port)},
       false},
      {"unknown protocol dials TCP",
       "127.0.0.1",
       "sctp",
       {"[INFO] Connected to Logstash at " + addr + " over sctp"},
       true},
      {"empty protocol dials TCP", "127.0.0.1", "", {"[INFO] Connected to Logstash at " + addr + " over "}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log_->ClearCaptured();
    // All cases use one server, so lines of the previous case must go before the wait for one line
    // can say anything about this one.
    server.Clear();
    auto cfg = Config(port, c.protocol);
    cfg.Host = c.host;
    auto out = Make(cfg);
    // The constructor has already tried the connection, so the lines are there before any pass is
    // sent.
    for (const auto& line : c.wantLines) EXPECT_THAT(log_->CapturedText(), Contains(line));
    const bool strips = c.host.starts_with("http://") || c.host.starts_with("https://");
    EXPECT_EQ(WithPrefix(log_, "[DEBUG] Stripping").size(), strips ? 1u : 0u);
    // For the cases that cannot connect, this pass dials again at once: without an earlier success
    // there is no instant to measure a pause from.
    EXPECT_EQ(static_cast<bool>(SendPass(*out, Snapshot(1))), c.connects);
    if (c.connects) {
      EXPECT_EQ(server.WaitForLines(1).size(), 1u);
    }
    (void)out->Close();
  }
}

// Settings that cannot work give the connect error at build time and at
// every Send, and never end the process.
TEST_F(LogstashTest, BadSettingsFailTheConnectionWithTheirError) {
  TempDir dir;
  // The file exists but holds no certificate. In the "client key missing" case the expected error
  // still names the key, so a missing key must be reported before the content of the certificate
  // file is judged.
  const std::string cert = dir.WriteFile("c.pem", "not a certificate\n");
  // With nothing listening, even settings that got as far as dialling could not connect, so no
  // case can pass by reaching a real server.
  const uint16_t port = ClosedPort();
  struct Case {
    const char* name;
    config::LogstashConfig cfg;
    std::string address;
    std::string error;
    std::string firstLine;  // logged before the connect error, when not empty
  };
  // Each case starts from a fresh copy of the same section and changes only what it is about. The
  // edit runs on the struct, so it can set ports such as 70000 or -1 that the uint16_t parameter
  // of Config could not carry.
  auto cfg = [&](auto edit) {
    auto c = Config(port);
    edit(c);
    return c;
  };
  const std::string local = fmt::format("127.0.0.1:{}", port);
  const std::vector<Case> cases = {
      {"unresolvable host", cfg([](auto& c) { c.Host = "no-such-host.invalid"; }),
       fmt::format("no-such-host.invalid:{}", port), "dial tcp: lookup no-such-host.invalid: no such host", ""},
      {"port above range", cfg([](auto& c) { c.Port = 70000; }), "127.0.0.1:70000",
       "dial tcp: address 70000: invalid port", ""},
      {"negative port", cfg([](auto& c) { c.Port = -1; }), "127.0.0.1:-1", "dial tcp: address -1: invalid port", ""},
      {"udp port above range", cfg([](auto& c) { c.Port = 65536, c.Protocol = "udp"; }), "127.0.0.1:65536",
       "dial udp: address 65536: invalid port", ""},
      {"nothing listening", cfg([](auto&) {}), local, fmt::format("dial tcp {}: connect: connection refused", local),
       ""},
      {"tls over udp", cfg([](auto& c) { c.Protocol = "udp", c.EnableTLS = true; }), local,
       "TLS is not supported with UDP protocol", ""},
      {"client certificate missing",
       cfg([&](auto& c) { c.EnableTLS = true, c.CertFile = dir.Path("none.pem"), c.KeyFile = cert; }), local,
       "open " + dir.Path("none.pem") + ": no such file or directory",
       "[ERROR] Failed to load client certificate: open " + dir.Path("none.pem") + ": no such file or directory"},
      {"client key missing",
       cfg([&](auto& c) { c.EnableTLS = true, c.CertFile = cert, c.KeyFile = dir.Path("none.key"); }), local,
       "open " + dir.Path("none.key") + ": no such file or directory",
       "[ERROR] Failed to load client certificate: open " + dir.Path("none.key") + ": no such file or directory"},
      {"CA file missing", cfg([&](auto& c) { c.EnableTLS = true, c.CAFile = dir.Path("none-ca.pem"); }), local,
       "open " + dir.Path("none-ca.pem") + ": no such file or directory",
       "[ERROR] Failed to read CA certificate: open " + dir.Path("none-ca.pem") + ": no such file or directory"},
      {"CA path is a folder", cfg([&](auto& c) { c.EnableTLS = true, c.CAFile = dir.path(); }), local,
       "read " + dir.path() + ": is a directory",
       "[ERROR] Failed to read CA certificate: read " + dir.path() + ": is a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log_->ClearCaptured();
    auto out = Make(c.cfg);
    // The whole log is compared, not just searched. The order follows the call chain: connectTLS
    // names the file first, connect then gives the address and the reason, and the constructor
    // adds the warning last.
    std::vector<std::string> want;
    if (!c.firstLine.empty()) want.push_back(c.firstLine);
    want.push_back(fmt::format("[ERROR] Failed to connect to Logstash at {}: {}", c.address, c.error));
    want.push_back(fmt::format("[WARN] Initial connection to Logstash failed: {}. Will retry automatically.", c.error));
    EXPECT_EQ(log_->CapturedText(), want);

    // No connection ever succeeded, so there is no pause and the pass tries again itself. Its
    // error is the real cause and not the text about a paused reconnection.
    auto st = SendPass(*out, Snapshot(2));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "failed to establish connection to Logstash: " + c.error);
    EXPECT_TRUE(out->Close());
  }
}

// Adds a set of test certificates to the socket tests. They are made once for the suite and
// shared, so tests may read the files but must not change them.
class LogstashTLSTest : public LogstashTest {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    std::string error;
    // A failure here is only stored, and SetUp then fails each test with its text. The stored
    // error exists exactly when certs_ is null, so SetUp may dereference it in its failure
    // message.
    auto c = zavel::testing::MakeTestCerts(dir_->path(), &error);
    if (!c) {
      setupError_ = new std::string(error);
      return;
    }
    certs_ = new TestCerts(*c);
  }
  // Deleting a null pointer does nothing, so this also works after a failed setup. The pointers
  // are reset because they are static and outlive the objects they point to.
  static void TearDownTestSuite() {
    delete certs_;
    delete setupError_;
    delete dir_;
    certs_ = nullptr;
    setupError_ = nullptr;
    dir_ = nullptr;
  }
  void SetUp() override { ASSERT_NE(certs_, nullptr) << *setupError_; }

  // Trusts the test CA and nothing else. Without CAFile the output would fall back to the system's
  // authorities, which do not know that CA.
  config::LogstashConfig TLSConfig(uint16_t port) {
    auto c = Config(port);
    c.EnableTLS = true;
    c.CAFile = certs_->caCert;
    return c;
  }

  // Static because the suite-wide setup and teardown are static functions and run outside any
  // single test object.
  static TempDir* dir_;
  static TestCerts* certs_;
  static std::string* setupError_;
};

TempDir* LogstashTLSTest::dir_ = nullptr;
TestCerts* LogstashTLSTest::certs_ = nullptr;
std::string* LogstashTLSTest::setupError_ = nullptr;

// Varies what the server shows, which name is dialled and which authorities are trusted. Where the
// check fails, the connection must fail with the reason and nothing may reach the server.
TEST_F(LogstashTLSTest, ServerCertificateVerification) {
  // The real CA stands last in this file, so it is trusted only if the text, the private key and
  // the unusable certificate block before it are passed over instead of ending the read.
  const std::string caWithJunk =
      dir_->WriteFile("mixed-ca.pem", "some text\n" + zavel::testing::ReadFile(certs_->clientKey) +
                                          "-----BEGIN CERTIFICATE-----\nbm90IGEgY2VydA==\n-----END CERTIFICATE-----\n" +
                                          zavel::testing::ReadFile(certs_->caCert));
  // This file can be read but contributes no authority. The expected result is a failed
  // verification: a CA file without certificates must not fall back to the system's authorities,
  // nor let everything through.
  const std::string caWithoutCerts = dir_->WriteFile("no-certs.pem", zavel::testing::ReadFile(certs_->clientKey));
  const std::string caAfterBrokenBlock =
      dir_->WriteFile("broken-then-ca.pem", "-----BEGIN CERTIFICATE-----\nnot*base64!\n-----END CERTIFICATE-----\n" +
                                                zavel::testing::ReadFile(certs_->caCert));
  // What the server shows: a certificate naming localhost and 127.0.0.1 as
  // SANs, one naming neither, one naming localhost only in its subject CN.
  enum ServerCert { Named, OtherName, CNOnly };
  struct Case {
    const char* name;
    ServerCert serverCert;
    std::string host;
    std::string caFile;
    bool skipVerify;
    std::string error;  // empty: the connection is made and the pass arrives
  };
  const std::vector<Case> cases = {
      {"IP address checked against IP SAN", Named, "127.0.0.1", certs_->caCert, false, ""},
      {"name checked against DNS SAN", Named, "localhost", certs_->caCert, false, ""},
      {"CA file with junk, a key and a broken block", Named, "127.0.0.1", caWithJunk, false, ""},
      {"CA after a block whose base64 is broken", Named, "127.0.0.1", caAfterBrokenBlock, false, ""},
      {"wrong CA", Named, "127.0.0.1", certs_->otherCACert, false,
       "tls: failed to verify certificate: unable to get local issuer certificate"},
      {"CA file without certificates", Named, "127.0.0.1", caWithoutCerts, false,
       "tls: failed to verify certificate: unable to get local issuer certificate"},
      {"system trust store does not know the test CA", Named, "127.0.0.1", "", false,
       "tls: failed to verify certificate: unable to get local issuer certificate"},
      {"IP address mismatch", OtherName, "127.0.0.1", certs_->caCert, false,
       "tls: failed to verify certificate: IP address mismatch"},
      {"name mismatch", OtherName, "localhost", certs_->caCert, false,
       "tls: failed to verify certificate: hostname mismatch"},
      {"name only in the subject CN", CNOnly, "localhost", certs_->caCert, false,
       "tls: failed to verify certificate: hostname mismatch"},
      {"skip_verify accepts a wrong name and an unknown CA", OtherName, "127.0.0.1", certs_->otherCACert, true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log_->ClearCaptured();
    // Both arrays are indexed by the ServerCert value, so their order must stay that of the enum:
    // Named, OtherName, CNOnly.
    const std::string* cert[] = {&certs_->serverCert, &certs_->otherNameCert, &certs_->cnOnlyCert};
    const std::string* key[] = {&certs_->serverKey, &certs_->otherNameKey, &certs_->cnOnlyKey};
    LineServer server(Transport::TLS, TLSServerOptions{*cert[c.serverCert], *key[c.serverCert], "", false});
    auto cfg = TLSConfig(server.port());
    cfg.Host = c.host;
    cfg.CAFile = c.caFile;
    cfg.SkipVerify = c.skipVerify;
    auto out = Make(cfg);
    const Metrics snap = Snapshot(3);
    // In the failing cases this is already the second handshake. The first one was made at build
    // time, and as it did not succeed, no pause stands in the way of another.
    auto st = SendPass(*out, snap);
    const std::string address = fmt::format("{}:{}", c.host, server.port());
    if (c.error.empty()) {
      ASSERT_TRUE(st) << st.error().message();
      EXPECT_EQ(server.WaitForLines(3), CompactDocuments(snap));
      EXPECT_THAT(log_->CapturedText(), Contains("[INFO] Connected to Logstash at " + address + " over tcp+tls"));
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), "failed to establish connection to Logstash: " + c.error);
      EXPECT_THAT(log_->CapturedText(),
                  Contains(fmt::format("[ERROR] Failed to connect to Logstash at {}: {}", address, c.error)));
      // The certificate is checked before the connection is handed to the output, so no document
      // may have been sent to a server that failed the check.
      EXPECT_TRUE(server.Lines().empty());
    }
  }
}

// A client certificate is presented only when both cert_file and key_file are set; one alone is
// ignored without an error. Those cases use a server that does not insist on a certificate, so the
// pass succeeds and the server sees an empty client name.
TEST_F(LogstashTLSTest, ClientCertificate) {
  struct Case {
    const char* name;
    std::string certFile;
    std::string keyFile;
    bool required;
    std::string wantClient;  // CN the server saw, "" for none
    bool mutualLine;
    // With TLS 1.3 a server's session tickets are the first thing it sends after the handshake.
    // With 0 tickets nothing follows, so connecting must not depend on receiving any.
    int sessionTickets = -1;  // -1: the server's default
  };
  const std::vector<Case> cases = {
      {"mutual TLS", certs_->clientCert, certs_->clientKey, true, "zavel-client", true},
      {"mutual TLS, server sends no session ticket", certs_->clientCert, certs_->clientKey, true, "zavel-client", true,
       0},
      {"certificate without key presents none", certs_->clientCert, "", false, "", false},
      {"key without certificate presents none", "", certs_->clientKey, false, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log_->ClearCaptured();
    LineServer server(Transport::TLS, TLSServerOptions{certs_->serverCert, certs_->serverKey, certs_->caCert,
                                                       c.required, false, c.sessionTickets});
    auto cfg = TLSConfig(server.port());
    cfg.CertFile = c.certFile;
    cfg.KeyFile = c.keyFile;
    auto out = Make(cfg);
    ASSERT_TRUE(SendPass(*out, Snapshot(2)));
    EXPECT_EQ(server.WaitForLines(2).size(), 2u);
    // Exactly one entry is allowed, so this also fails if the output connected twice.
    EXPECT_THAT(server.ClientNames(), ElementsAre(c.wantClient));
    // connect logs this line after the dial has succeeded and only with both files set, so a lone
    // certificate or key must not produce it.
    EXPECT_EQ(WithPrefix(log_, "[DEBUG] Using client certificate authentication (mutual TLS)").size(),
              c.mutualLine ? 1u : 0u);
  }
}

// A server that requires a client certificate, and a client with none to
// show (cert_file without key_file). With TLS 1.2 the server refuses it
// within the handshake; with TLS 1.3 only after the client's side of the
// handshake has ended, whether or not the server sends session tickets.
// Either way the connection fails, no pass counts as sent, nothing arrives.
TEST_F(LogstashTLSTest, ServerThatRefusesTheClientForItsCertificate) {
  struct Case {
    const char* name;
    bool tls12Only;
    int sessionTickets;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"TLS 1.3", false, -1, "tls: tlsv13 alert certificate required"},
      {"TLS 1.3, no session tickets", false, 0, "tls: tlsv13 alert certificate required"},
      {"TLS 1.2", true, -1, "tls: sslv3 alert handshake failure"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log_->ClearCaptured();
    LineServer server(Transport::TLS, TLSServerOptions{certs_->serverCert, certs_->serverKey, certs_->caCert, true,
                                                       c.tls12Only, c.sessionTickets});
    auto cfg = TLSConfig(server.port());
    // Without KeyFile the output leaves the certificate out, and the server, which demands one,
    // turns the client away.
    cfg.CertFile = certs_->clientCert;
    auto out = Make(cfg);
    const std::string address = fmt::format("127.0.0.1:{}", server.port());
    EXPECT_THAT(log_->CapturedText(),
                Contains(fmt::format("[ERROR] Failed to connect to Logstash at {}: {}", address, c.error)));
    // The clock stands still, yet each pass tries again: since no connection has succeeded,
    // lastConnectTime_ is empty and the growing pause is not applied.
    for (int pass = 0; pass < 4; ++pass) {
      auto st = SendPass(*out, Snapshot(2));
      ASSERT_FALSE(st) << "pass " << pass;
      EXPECT_EQ(st.error().message(), "failed to establish connection to Logstash: " + c.error);
    }
    // One attempt at build time and one for each of the four passes make five refused handshakes.
    // A smaller count would mean that a pass failed without trying.
    EXPECT_EQ(server.WaitForHandshakeFailures(5), 5u);
    EXPECT_EQ(server.Accepted(), 0u);
    EXPECT_TRUE(server.Lines().empty());
    EXPECT_TRUE(WithPrefix(log_, "[INFO] Connected").empty());
  }
}

// A peer that ended the connection in good order (TLS: close_notify first)
// while the output was idle: the next pass fails before writing, since the
// peer would drop its lines, and the pass after the pause reconnects.
TEST_F(LogstashTLSTest, PeerThatEndedTheConnectionFailsTheNextPass) {
  for (const Transport transport : {Transport::TCP, Transport::TLS}) {
    const bool tls = transport == Transport::TLS;
    SCOPED_TRACE(tls ? "tls" : "tcp");
    log_->ClearCaptured();
    LineServer server(transport, TLSServerOptions{certs_->serverCert, certs_->serverKey, "", false});
    auto out = Make(tls ? TLSConfig(server.port()) : Config(server.port()));
    ASSERT_TRUE(SendPass(*out, Snapshot(2)));
    ASSERT_EQ(server.WaitForLines(2).size(), 2u);

    // Nothing is written between this and the next pass, so only the peer check at the start of
    // Deliver can notice that the connection has ended.
    server.Disconnect();
    auto st = SendPass(*out, Snapshot(2));
    ASSERT_FALSE(st);
    const std::string error = fmt::format("write tcp 127.0.0.1:{}: connection closed by peer", server.port());
    // The error has no "failed to establish connection" in front: the output still believed itself
    // connected, and the failure came from the peer check and not from ensureConnection.
    EXPECT_EQ(st.error().message(), error);
    EXPECT_THAT(log_->CapturedText(), Contains("[ERROR] Failed to send metric to Logstash: " + error));

    clock_->Advance(seconds(1));
    ASSERT_TRUE(SendPass(*out, Snapshot(2)));
    // Two lines from the first pass and two from the last. A fifth would mean that the failed pass
    // had written something.
    EXPECT_EQ(server.WaitForLines(4).size(), 4u);
    EXPECT_EQ(server.Accepted(), 2u);
  }
}

// The key belongs to another certificate. The mismatch is found while the TLS settings are
// prepared, before any dial, so a closed port is enough and no server is needed.
TEST_F(LogstashTLSTest, ClientKeyThatDoesNotMatchTheCertificate) {
  auto cfg = TLSConfig(ClosedPort());
  cfg.CertFile = certs_->clientCert;
  cfg.KeyFile = certs_->serverKey;
  auto out = Make(cfg);
  EXPECT_THAT(log_->CapturedText(),
              Contains("[ERROR] Failed to load client certificate: tls: private key does not match public key"));
}

// A peer that goes away: the failed write marks the output disconnected,
// the next pass reconnects after the pause and goes out whole.
TEST_F(LogstashTLSTest, ListenerKilledAndRestarted) {
  // Both rounds use the fixture's one clock, which keeps running forward; the pause in each round
  // counts from that round's own connection. On that scale the passes below come at 0, 0.2, 1.0,
  // 1.0 and 2.0 s.
  for (const Transport transport : {Transport::TCP, Transport::TLS}) {
    const bool tls = transport == Transport::TLS;
    SCOPED_TRACE(tls ? "tls" : "tcp");
    log_->ClearCaptured();
    // Drops the sleeps of the round before, so that the check near the end covers this round
    // alone.
    TakeSleeps();
    LineServer server(transport, TLSServerOptions{certs_->serverCert, certs_->serverKey, "", false});
    auto cfg = tls ? TLSConfig(server.port()) : Config(server.port());
    auto out = Make(cfg);
    ASSERT_TRUE(SendPass(*out, Snapshot(3)));
    ASSERT_EQ(server.WaitForLines(3).size(), 3u);

    server.Stop();  // resets the connection; no SIGPIPE may follow
    auto st = SendUntilWriteFails(*out);
    ASSERT_FALSE(st);
    // Only the start of the message is fixed, because the reason depends on how the system reports
    // the vanished peer.
    EXPECT_THAT(st.error().message(), HasSubstr(fmt::format("write tcp 127.0.0.1:{}: ", server.port())));
    EXPECT_THAT(log_->CapturedText(), Contains("[ERROR] Failed to send metric to Logstash: " + st.error().message()));

    // Within a second of the connection no reconnection is tried: the pass
    // fails at once, and the one 800 ms later tries.
    clock_->Advance(milliseconds(200));
    st = SendPass(*out, Snapshot(3));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(),
              "failed to establish connection to Logstash: reconnection paused for 0.8 s more after the connection "
              "was lost");
    // 200 ms and 800 ms make one full second since the connection, so the pause is over and this
    // pass dials. The listener is still down, so the pause doubles to 2 s, still counted from the
    // connection and not from this failure.
    clock_->Advance(milliseconds(800));
    st = SendPass(*out, Snapshot(3));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(),
              fmt::format("failed to establish connection to Logstash: dial tcp 127.0.0.1:{}: connect: connection "
                          "refused",
                          server.port()));
    EXPECT_THAT(log_->CapturedText(), Contains("[DEBUG] Reconnection failed, next attempt in 2s"));

    // The listener is back, but only 1 s of the 2 s pause has passed. The next pass must be
    // refused all the same, which shows that the pause and not the state of the peer decides.
    server.Start();
    server.Clear();
    log_->ClearCaptured();
    const Metrics snap = Snapshot(6);
    st = SendPass(*out, snap);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(),
              "failed to establish connection to Logstash: reconnection paused for 1.0 s more after 1 failed attempt");
    clock_->Advance(milliseconds(1000));  // two seconds after the last success
    ASSERT_TRUE(SendPass(*out, snap));
    EXPECT_THAT(TakeSleeps(), IsEmpty());  // nothing was waited out inside a pass
    EXPECT_EQ(server.WaitForLines(6), CompactDocuments(snap));
    EXPECT_THAT(log_->CapturedText(), Contains("[INFO] Successfully reconnected to Logstash"));
    // A success puts the pause back to 1 s; the doubled value from the failed attempt must not
    // carry over to the next loss.
    EXPECT_EQ(out->reconnectDelay(), seconds(1));
  }
}

// Measures how much time passes before each of seven reconnection attempts, all of which fail. The
// pause doubles in all three cases, but it costs time only while it is longer than the time since
// the last success.
TEST_F(LogstashTest, ReconnectPauseDoublesToThirtySecondsFromTheLastSuccess) {
  struct Case {
    const char* name;
    bool connectedFirst;
    milliseconds brokeAfter;  // since the connection was made
    std::vector<milliseconds> wantSleeps;
  };
  const std::vector<milliseconds> none(7, milliseconds(0));
  // In the last case the attempts fall at 1, 2, 4, 8, 16 and 30 s after the connection. Starting
  // at 100 ms, the waits are 900 ms, then 1, 2, 4, 8 and 14 s. The seventh is 0, because 30 s have
  // passed by then and the pause grows no further.
  const std::vector<Case> cases = {
      {"never connected: no pause", false, milliseconds(0), none},
      {"connected hours ago: no pause", true, std::chrono::hours(3), none},
      {"broke at once: waits from the last success",
       true,
       milliseconds(100),
       {milliseconds(900), milliseconds(1000), milliseconds(2000), milliseconds(4000), milliseconds(8000),
        milliseconds(14000), milliseconds(0)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LineServer server(Transport::TCP);
    const uint16_t port = server.port();
    // With the listener stopped first, the attempt in the constructor fails. That one does not
    // double the pause, which is why the first line expected below says 2s in this case too.
    if (!c.connectedFirst) server.Stop();
    auto out = Make(Config(port));
    if (c.connectedFirst) {
      server.Stop();
      ASSERT_FALSE(SendUntilWriteFails(*out));
    }
    clock_->Advance(c.brokeAfter);
    // Only what happens from here on counts, so sleeps and log lines from building and breaking
    // the connection are dropped.
    TakeSleeps();
    log_->ClearCaptured();

    std::vector<milliseconds> sleeps;
    for (size_t i = 0; i < c.wantSleeps.size(); ++i) {
      Status st;
      sleeps.push_back(PassesUntilAttempt(*out, &st));
      ASSERT_FALSE(st);
      EXPECT_THAT(st.error().message(), HasSubstr("failed to establish connection to Logstash: dial tcp"));
    }
    // The lists match to the millisecond because the helper moves in steps of 100 ms and each due
    // time lies on such a step.
    EXPECT_EQ(sleeps, c.wantSleeps);
    EXPECT_THAT(TakeSleeps(), IsEmpty());
    EXPECT_EQ(
        WithPrefix(log_, "[DEBUG] Reconnection failed"),
        (std::vector<std::string>{
            "[DEBUG] Reconnection failed, next attempt in 2s", "[DEBUG] Reconnection failed, next attempt in 4s",
            "[DEBUG] Reconnection failed, next attempt in 8s", "[DEBUG] Reconnection failed, next attempt in 16s",
            "[DEBUG] Reconnection failed, next attempt in 30s", "[DEBUG] Reconnection failed, next attempt in 30s",
            "[DEBUG] Reconnection failed, next attempt in 30s"}));
    // The line is logged once for each dial. Passes refused inside the pause return before it,
    // however many there were.
    EXPECT_EQ(WithPrefix(log_, "[DEBUG] Connection lost, attempting to reconnect...").size(), c.wantSleeps.size());
  }
}

// The count of logged documents is local to Deliver, so it starts again with each pass. All seven
// documents are sent, but only the first five are shown, with two lines for each.
TEST_F(LogstashTest, LogsTheFirstFiveDocumentsOfEachPass) {
  // At INFO the connection check, a DEBUG line, stays out of the capture, so the log can be
  // compared as a whole: ten lines for each pass.
  log_ = Logger::NewCapturing(LogLevel::INFO);
  LineServer server(Transport::TCP);
  auto out = Make(Config(server.port()));
  const Metrics snap = Snapshot(7);
  const auto docs = CompactDocuments(snap);
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass);
    log_->ClearCaptured();
    ASSERT_TRUE(SendPass(*out, snap));
    std::vector<std::string> want;
    for (size_t i = 0; i < 5; ++i) {
      want.push_back("[INFO] DEBUG: Sending to Logstash: " + docs[i]);
      want.push_back(fmt::format("[INFO] DEBUG: Data length: {} bytes", docs[i].size()));
    }
    EXPECT_EQ(log_->CapturedText(), want);
  }
  // Two passes of seven documents: the limit of five applies to the log and not to what is sent.
  EXPECT_EQ(server.WaitForLines(14).size(), 14u);
}

// A document that cannot be encoded says nothing about the peer, so the pass ends there with its
// error while the output stays connected.
TEST_F(LogstashTest, DocumentThatCannotBeEncodedStopsThePassButKeepsTheConnection) {
  LineServer server(Transport::TCP);
  auto out = Make(Config(server.port()));
  Metrics snap = Snapshot(3);
  // JSON has no way to write NaN, so encoding this document fails. The first document has gone out
  // by then, and the third is not sent.
  snap.EditList(collector::kCPU)[1].Value = std::nan("");  // the second document of the walk
  auto st = SendPass(*out, snap);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "json: unsupported value: NaN");
  EXPECT_THAT(log_->CapturedText(), Contains("[ERROR] Failed to marshal metric data: json: unsupported value: NaN"));
  // The expected line comes from an unaltered Snapshot(3), whose first document equals the one in
  // snap.
  EXPECT_EQ(server.WaitForLines(1), std::vector<std::string>{CompactDocuments(Snapshot(3))[0]});

  log_->ClearCaptured();
  ASSERT_TRUE(SendPass(*out, Snapshot(2)));
  EXPECT_THAT(log_->CapturedText(), Not(Contains("[DEBUG] Connection lost, attempting to reconnect...")));
  // One line from the broken pass and two from this one, all over the single connection checked
  // next.
  EXPECT_EQ(server.WaitForLines(3).size(), 3u);
  EXPECT_EQ(server.Accepted(), 1u);
}

// A line far larger than the socket buffers goes out whole, in pieces; a
// peer that stops reading makes the write fail at its deadline.
TEST_F(LogstashTLSTest, LargeDocumentsAndTheWriteDeadline) {
  // 8 << 20 is 8388608 bytes, and both documents of the snapshot carry a label of that length, so
  // one write cannot fit into the socket buffers and has to continue as the peer reads.
  const std::string big(8 << 20, 'x');
  const Metrics snap = Snapshot(2, big);
  for (const Transport transport : {Transport::TCP, Transport::TLS}) {
    const bool tls = transport == Transport::TLS;
    SCOPED_TRACE(tls ? "tls" : "tcp");
    log_ = Logger::NewCapturing(LogLevel::WARN);  // no copies of 8 MB lines in the log
    LineServer server(transport, TLSServerOptions{certs_->serverCert, certs_->serverKey, "", false});
    // The listener is closed and opened again around the change, since a receive buffer size has
    // to be set on the listening socket before connections are accepted from it.
    server.Stop();
    server.SetReceiveBuffer(64 << 10);
    server.Start();
    auto cfg = tls ? TLSConfig(server.port()) : Config(server.port());
    cfg.Timeout = 30;
    auto out = Make(cfg);
    ASSERT_TRUE(SendPass(*out, snap));
    EXPECT_EQ(server.WaitForLines(2), CompactDocuments(snap));

    server.PauseReading(true);
    // The output copied its section when it was built, so changing cfg does not touch the first
    // one. A second output is needed for the 1 s limit.
    cfg.Timeout = 1;
    auto stalled = Make(cfg);
    auto st = SendPass(*stalled, snap);
    ASSERT_FALSE(st);
    // The error names the write, so connecting still has to work while the server has stopped
    // reading; what runs into the limit is the document that nobody takes.
    EXPECT_EQ(st.error().message(), fmt::format("write tcp 127.0.0.1:{}: i/o timeout", server.port()));
    EXPECT_THAT(log_->CapturedText(), Contains("[ERROR] Failed to send metric to Logstash: " + st.error().message()));
    server.PauseReading(false);
  }
}

// Close leaves the output usable: it marks it disconnected, and a later pass treats that like a
// lost connection, with the pause counted from the last success.
TEST_F(LogstashTest, CloseMarksTheOutputDisconnected) {
  LineServer server(Transport::TCP);
  auto out = Make(Config(server.port()));
  EXPECT_TRUE(out->Close());
  log_->ClearCaptured();
  clock_->Advance(seconds(1));               // past the pause after the connection
  ASSERT_TRUE(SendPass(*out, Snapshot(1)));  // a Send after Close would connect anew
  EXPECT_THAT(log_->CapturedText(), Contains("[INFO] Successfully reconnected to Logstash"));
  EXPECT_EQ(server.WaitForAccepted(2), 2u);

  // This output never had a connection, so Close has nothing to close and reports success.
  auto never = Make(Config(ClosedPort()));
  EXPECT_TRUE(never->Close());
}

// ---- the connection rules over a fake network ----

// What the fake connections saw and how they behave, shared by the dialer
// and every connection it made.
struct FakeNet {
  // The fields are filled by position in FakeDialer::Dial, so a change of their order has to be
  // made there too.
  struct Dial {
    net::Network network;
    std::string address;
    bool tls;
    Clock::TimePoint at;  // when the dial happened
    Clock::TimePoint deadline;
  };
  // Dials are recorded even when they fail, writes only when they succeed. Comparing writes with
  // the expected documents therefore shows exactly what went out.
  std::vector<Dial> dials;
  std::vector<std::string> writes;
  std::vector<Clock::TimePoint> writeDeadlines;
  int closes = 0;
  bool down = false;    // dials fail
  int writesLeft = -1;  // writes that succeed before every later one fails; -1: no limit
  int checksLeft = -1;  // peer checks that pass before every later one fails; -1: no limit
  bool deadlineFails = false;
};

// The fakes return these texts unchanged, whatever address was dialled. Tests compare against them
// to show that the output passes on the cause, with at most its own prefix in front.
const std::string kDialError = "dial tcp 10.0.0.1:5044: connect: connection refused";
const std::string kWriteError = "write tcp 10.0.0.1:5044: broken pipe";
const std::string kPeerError = "write tcp 10.0.0.1:5044: tls: tlsv13 alert certificate required";

// Keeps no state of its own: its behaviour comes from the shared FakeNet, so a test can make an
// open connection fail between two passes.
class FakeConn final : public net::Conn {
 public:
  explicit FakeConn(std::shared_ptr<FakeNet> net) : net_(std::move(net)) {}
  Status SetWriteDeadline(Clock::TimePoint deadline) override {
    if (net_->deadlineFails) return Fail("set tcp 10.0.0.1:5044: bad file descriptor", ErrorCode::Io);
    net_->writeDeadlines.push_back(deadline);
    return {};
  }
  Status Write(std::string_view data) override {
    // The counter is tested before it is lowered. With writesLeft at 3, three writes succeed and
    // bring it to 0, and then the fourth and all later ones fail until the test sets it anew. A
    // negative value is never lowered and means no limit.
    if (net_->writesLeft == 0) return Fail(kWriteError, ErrorCode::Refused, EPIPE);
    if (net_->writesLeft > 0) --net_->writesLeft;
    net_->writes.emplace_back(data);
    return {};
  }
  Status CheckPeer() override {
    // Counts like writesLeft. A pass that reaches its writes asks once before and once after them,
    // so the value chooses which of the two checks fails.
    if (net_->checksLeft == 0) return Fail(kPeerError, ErrorCode::Refused);
    if (net_->checksLeft > 0) --net_->checksLeft;
    return {};
  }
  Status Close() override {
    // A replaced connection must be closed once, and the count shows when that happens.
    ++net_->closes;
    return {};
  }

 private:
  std::shared_ptr<FakeNet> net_;
};

// Stands in for the network and makes no handshake. Of the TLS settings it records only whether
// any were given, so certificate checks are left to the tests over real sockets.
class FakeDialer final : public net::Dialer {
 public:
  FakeDialer(std::shared_ptr<FakeNet> net, std::shared_ptr<Clock> clock)
      : net_(std::move(net)), clock_(std::move(clock)) {}
  Result<std::unique_ptr<net::Conn>> Dial(net::Network network, std::string_view address,
                                          const net::TLSClientConfig* tls, Clock::TimePoint deadline) override {
    // Recorded before the check of down, so refused attempts appear in the dial times as well.
    net_->dials.push_back({network, std::string(address), tls != nullptr, clock_->Now(), deadline});
    if (net_->down) return Fail(kDialError, ErrorCode::Refused, ECONNREFUSED);
    return std::make_unique<FakeConn>(net_);
  }

 private:
  std::shared_ptr<FakeNet> net_;
  std::shared_ptr<Clock> clock_;
};

// Like the socket fixture, but the test sets the network's behaviour through net_. Resetting it
// means assigning a new FakeNet to the object, not replacing the pointer, because connections
// already made hold the same one.
class LogstashFakeNetTest : public ::testing::Test {
 protected:
  std::unique_ptr<LogstashOutput> Make(const config::LogstashConfig& cfg) {
    // The dialer reads the clock only to stamp each dial, and it must be the output's own for
    // those stamps to be comparable with the pause.
    return NewLogstashOutput(log_, cfg, clock_, std::make_shared<FakeDialer>(net_, clock_));
  }
  // When each dial happened, counted from start.
  std::vector<milliseconds> DialTimes(Clock::TimePoint start) const {
    std::vector<milliseconds> out;
    for (const auto& d : net_->dials) out.push_back(std::chrono::duration_cast<milliseconds>(d.at - start));
    return out;
  }

  std::shared_ptr<Logger> log_ = Logger::NewCapturing(LogLevel::DEBUG);
  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();
  std::shared_ptr<FakeNet> net_ = std::make_shared<FakeNet>();
};

// The section picks the transport and the address; timeout_seconds bounds
// the dial and each write, counted on the output's clock when they start.
TEST_F(LogstashFakeNetTest, DialsWithTheSectionsTransportAndDeadlines) {
  struct Case {
    const char* name;
    std::string host;
    std::string protocol;
    bool tls;
    int64_t timeout;
    net::Network wantNetwork;
    std::string wantAddress;
  };
  const std::vector<Case> cases = {
      {"tcp", "127.0.0.1", "tcp", false, 5, net::Network::TCP, "127.0.0.1:5044"},
      {"udp", "127.0.0.1", "udp", false, 5, net::Network::UDP, "127.0.0.1:5044"},
      {"any other protocol is tcp", "127.0.0.1", "sctp", false, 5, net::Network::TCP, "127.0.0.1:5044"},
      {"empty protocol is tcp", "127.0.0.1", "", false, 5, net::Network::TCP, "127.0.0.1:5044"},
      {"tls over tcp", "https://logs.example", "tcp", true, 5, net::Network::TCP, "logs.example:5044"},
      {"no timeout: no dial deadline, writes due at once", "127.0.0.1", "tcp", false, 0, net::Network::TCP,
       "127.0.0.1:5044"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    *net_ = FakeNet{};
    // The "tls over tcp" case sets no CA file, so it goes through the system's authorities, and
    // its https prefix is stripped although TLS is on.
    auto cfg = Config(5044, c.protocol);
    cfg.Host = c.host;
    cfg.EnableTLS = c.tls;
    cfg.Timeout = c.timeout;
    // The fake clock stands still during the build, so this instant is also the one from which the
    // dial's limit is counted.
    const Clock::TimePoint built = clock_->Now();
    auto out = Make(cfg);
    ASSERT_EQ(net_->dials.size(), 1u);
    const auto& d = net_->dials[0];
    EXPECT_EQ(d.network, c.wantNetwork);
    EXPECT_EQ(d.address, c.wantAddress);
    EXPECT_EQ(d.tls, c.tls);
    // Without a timeout the dial has no limit at all, while a write gets the current instant as
    // its deadline. The two treat a timeout of 0 in opposite ways.
    EXPECT_EQ(d.deadline, c.timeout > 0 ? built + seconds(c.timeout) : kNoDeadline);

    // Moves the clock between the dial and the writes. With a timeout of 5 s the writes are due 12
    // s after the build, so a deadline kept from the dial would be noticed.
    clock_->Advance(seconds(7));
    const Metrics snap = Snapshot(2);
    ASSERT_TRUE(SendPass(*out, snap));
    std::vector<std::string> want;
    for (auto& doc : CompactDocuments(snap)) want.push_back(doc + "\n");
    EXPECT_EQ(net_->writes, want);
    const Clock::TimePoint due = clock_->Now() + seconds(c.timeout);
    // Two documents give two entries, as the deadline is set anew before each write.
    EXPECT_EQ(net_->writeDeadlines, (std::vector<Clock::TimePoint>{due, due}));
  }

  // TLS over UDP is refused before anything is dialled.
  *net_ = FakeNet{};
  auto cfg = Config(5044, "udp");
  cfg.EnableTLS = true;
  auto out = Make(cfg);
  auto st = SendPass(*out, Snapshot(1));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "failed to establish connection to Logstash: TLS is not supported with UDP protocol");
  // Both the build and the pass have tried by now, and neither reached the dialer: connectTLS
  // refuses UDP as its first step.
  EXPECT_TRUE(net_->dials.empty());
}

// Three documents go out, the fourth fails and ends the pass; the failed
// connection is closed only by the next pass's reconnection, which starts
// again from that pass's own first document.
TEST_F(LogstashFakeNetTest, WriteFailingOnTheFourthDocument) {
  auto out = Make(Config(5044));
  const Metrics snap = Snapshot(6);
  std::vector<std::string> docs;
  for (auto& doc : CompactDocuments(snap)) docs.push_back(doc + "\n");

  // Set after the build; connecting writes nothing, so all three allowed writes belong to this
  // pass.
  net_->writesLeft = 3;
  auto st = SendPass(*out, snap);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), kWriteError);
  // Callers can tell the kind of failure by its code, so the code must survive writeFailed and not
  // just the text.
  EXPECT_TRUE(st.error().Is(ErrorCode::Refused));
  EXPECT_EQ(net_->writes, std::vector<std::string>(docs.begin(), docs.begin() + 3));
  EXPECT_EQ(WithPrefix(log_, "[ERROR]"),
            std::vector<std::string>{"[ERROR] Failed to send metric to Logstash: " + kWriteError});
  // A failed write only clears the connected mark. The old connection stays open until connect
  // replaces it, which is why the count is still 0 here and 1 after the next pass.
  EXPECT_EQ(net_->closes, 0);
  EXPECT_EQ(net_->dials.size(), 1u);

  net_->writesLeft = -1;
  net_->writes.clear();
  log_->ClearCaptured();
  clock_->Advance(seconds(1));  // past the pause after the connection
  ASSERT_TRUE(SendPass(*out, snap));
  // All six documents go out, including the three that were already written before the failure:
  // the output remembers nothing of an earlier pass, and each delivery begins with the first
  // document it is given.
  EXPECT_EQ(net_->writes, docs);
  EXPECT_EQ(net_->closes, 1);
  EXPECT_EQ(net_->dials.size(), 2u);
  EXPECT_THAT(log_->CapturedText(), Contains("[INFO] Successfully reconnected to Logstash"));
}

// No dial happens inside the pause: it doubles with every failed
// reconnection up to 30 s, counts from the last successful connection, and
// starts again at 1 s after a success. A pass inside it fails at once,
// saying how long the pause still lasts, and nothing sleeps.
TEST_F(LogstashFakeNetTest, NoReconnectionInsideThePause) {
  auto out = Make(Config(5044));
  const Clock::TimePoint firstSuccess = clock_->Now();
  clock_->Advance(milliseconds(500));
  net_->writesLeft = 0;
  net_->down = true;
  // The connection still counts as good, so this pass gets as far as writing. Its failure marks
  // the output disconnected 500 ms after the connection.
  ASSERT_FALSE(SendPass(*out, Snapshot(1)));  // the write fails; no dial yet
  // A pass every half second from 1 s to 30.5 s after the connection.
  std::map<milliseconds, std::string> paused;
  // Sixty passes, half a second apart. Whether a pass tried to reconnect is read from the number
  // of dials and not from its error text, so the text can be checked separately for both outcomes.
  for (milliseconds at(1000); at <= milliseconds(30500); at += milliseconds(500)) {
    clock_->Advance(milliseconds(500));
    const size_t dials = net_->dials.size();
    auto st = SendPass(*out, Snapshot(1));
    ASSERT_FALSE(st);
    if (net_->dials.size() > dials) {
      EXPECT_EQ(st.error().message(), "failed to establish connection to Logstash: " + kDialError);
      EXPECT_TRUE(st.error().Is(ErrorCode::Refused));
    } else {
      EXPECT_THAT(st.error().message(),
                  ::testing::StartsWith("failed to establish connection to Logstash: reconnection paused for "));
      paused[at] = st.error().message();
    }
  }
  // The 0 is the dial at build time. From 30 s on the time since the last success is at least the
  // longest pause, so each pass dials, as the one at 30.5 s shows.
  EXPECT_EQ(DialTimes(firstSuccess),
            (std::vector<milliseconds>{milliseconds(0), seconds(1), seconds(2), seconds(4), seconds(8), seconds(16),
                                       seconds(30), milliseconds(30500)}));
  // At 1.5 s one attempt has failed and the pause is 2 s, so 0.5 s are left. At 5 s three have
  // failed (at 1, 2 and 4 s) and the pause is 8 s, so 3.0 s are left. At 29.5 s five have failed
  // and the pause is 30 s.
  EXPECT_EQ(paused[milliseconds(1500)],
            "failed to establish connection to Logstash: reconnection paused for 0.5 s more after 1 failed attempt");
  EXPECT_EQ(paused[milliseconds(5000)],
            "failed to establish connection to Logstash: reconnection paused for 3.0 s more after 3 failed attempts");
  EXPECT_EQ(paused[milliseconds(29500)],
            "failed to establish connection to Logstash: reconnection paused for 0.5 s more after 5 failed attempts");
  EXPECT_EQ(out->reconnectDelay(), seconds(30));
  EXPECT_TRUE(clock_->Sleeps().empty());

  // Up again: the reconnection is due at once and the pause starts over.
  net_->down = false;
  net_->writesLeft = -1;
  ASSERT_TRUE(SendPass(*out, Snapshot(1)));
  EXPECT_EQ(out->reconnectDelay(), seconds(1));
  const Clock::TimePoint secondSuccess = clock_->Now();
  net_->writesLeft = 0;
  ASSERT_FALSE(SendPass(*out, Snapshot(1)));
  // Writes would work again from here, so the failure of the next pass can come only from the
  // pause.
  net_->writesLeft = -1;
  net_->dials.clear();
  auto st = SendPass(*out, Snapshot(1));
  ASSERT_FALSE(st);
  // The success has also cleared the count of failed attempts, so the message speaks of the lost
  // connection and not of attempts.
  EXPECT_EQ(st.error().message(),
            "failed to establish connection to Logstash: reconnection paused for 1.0 s more after the connection was "
            "lost");
  // A pass refused by the pause has its own code, Unavailable, while a failed dial keeps the
  // dialer's code, as checked in the loop above.
  EXPECT_TRUE(st.error().Is(ErrorCode::Unavailable));
  clock_->Advance(seconds(1));
  ASSERT_TRUE(SendPass(*out, Snapshot(1)));
  // The dials were cleared after the second success, so the single entry proves that the refused
  // pass did not dial and that the pause is 1 s again.
  EXPECT_EQ(DialTimes(secondSuccess), std::vector<milliseconds>{seconds(1)});
}

// The peer is asked before and after each pass's writes whether it has
// refused or ended the connection: writes into such a connection are lost,
// so the pass fails and the output reconnects after the pause.
TEST_F(LogstashFakeNetTest, PeerThatRefusedTheConnectionFailsThePass) {
  struct Case {
    const char* name;
    int checksLeft;
    size_t wantWrites;
  };
  // With 0 the check before the writes fails and nothing is written. With 1 that check passes, all
  // three documents are written, and the check after them fails the pass although each write
  // succeeded.
  const std::vector<Case> cases = {{"before the writes", 0, 0}, {"after the writes", 1, 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    *net_ = FakeNet{};
    log_->ClearCaptured();
    auto out = Make(Config(5044));
    // Set after the build, where no peer check is made, so the count applies to the checks of the
    // pass alone.
    net_->checksLeft = c.checksLeft;
    auto st = SendPass(*out, Snapshot(3));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), kPeerError);
    EXPECT_EQ(net_->writes.size(), c.wantWrites);
    EXPECT_EQ(WithPrefix(log_, "[ERROR]"),
              std::vector<std::string>{"[ERROR] Failed to send metric to Logstash: " + kPeerError});

    net_->checksLeft = -1;
    clock_->Advance(seconds(1));
    ASSERT_TRUE(SendPass(*out, Snapshot(3)));
    // The failed check marked the output disconnected just as a failed write does, so the next
    // pass makes a second connection.
    EXPECT_EQ(net_->dials.size(), 2u);
  }
}

// A write deadline that cannot be set is reported and the write goes out.
TEST_F(LogstashFakeNetTest, WriteDeadlineThatCannotBeSet) {
  auto out = Make(Config(5044));
  net_->deadlineFails = true;
  // Drops the lines from building the output, so the warnings counted below belong to the pass.
  log_->ClearCaptured();
  ASSERT_TRUE(SendPass(*out, Snapshot(2)));
  // Both documents go out without a deadline, and there is one warning for each, since the
  // deadline is set separately before each write.
  EXPECT_EQ(net_->writes.size(), 2u);
  EXPECT_EQ(
      WithPrefix(log_, "[WARN]"),
      std::vector<std::string>(2, "[WARN] Failed to set write deadline: set tcp 10.0.0.1:5044: bad file descriptor"));
}

// TLS files that cannot be read are named at start on the output-init
// logger, before the output is reported built; it is built all the same.
// Files that TLS does not use are not looked at.
TEST(LogstashOutputTest, UnreadableTLSFilesAreReportedAtStart) {
  TempDir dir;
  // Readable but no certificate: the check at start only reads the files. Whether their content is
  // of use shows when the connection is tried.
  const std::string readable = dir.WriteFile("ok.pem", "x\n");
  struct Case {
    const char* name;
    bool tls;
    std::string caFile, certFile, keyFile;
    std::vector<std::string> wantErrors;
  };
  // The errors come in the fixed order ca_file, cert_file, key_file, and empty paths are left out.
  // The file without end shows that reading stops at a size limit instead of going on for ever.
  const std::vector<Case> cases = {
      {"all three unreadable",
       true,
       dir.Path("none-ca.pem"),
       dir.path(),
       dir.Path("none.key"),
       {"[ERROR] Cannot read Logstash ca_file: open " + dir.Path("none-ca.pem") + ": no such file or directory",
        "[ERROR] Cannot read Logstash cert_file: read " + dir.path() + ": is a directory",
        "[ERROR] Cannot read Logstash key_file: open " + dir.Path("none.key") + ": no such file or directory"}},
      {"certificate alone",
       true,
       "",
       dir.Path("none.crt"),
       "",
       {"[ERROR] Cannot read Logstash cert_file: open " + dir.Path("none.crt") + ": no such file or directory"}},
      {"CA file without end",
       true,
       "/dev/zero",
       "",
       "",
       {"[ERROR] Cannot read Logstash ca_file: read /dev/zero: file larger than 16777216 bytes"}},
      {"readable files", true, readable, readable, readable, {}},
      {"TLS off", false, dir.Path("none-ca.pem"), dir.path(), dir.Path("none.key"), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    config::Config cfg;
    // The connection fails in all cases, which must not keep the output from being built.
    cfg.Output.Logstash = Config(ClosedPort());
    cfg.Output.Logstash.EnableTLS = c.tls;
    cfg.Output.Logstash.CAFile = c.caFile;
    cfg.Output.Logstash.CertFile = c.certFile;
    cfg.Output.Logstash.KeyFile = c.keyFile;
    Dependencies deps;
    // INFO hides the DEBUG lines that list the settings, so the captured text can be compared as a
    // whole.
    deps.initLog = Logger::NewCapturing(LogLevel::INFO);
    auto outputLog = Logger::NewCapturing(LogLevel::DEBUG);
    // The output's own logger is kept apart from the one for start-up. The failed connection is
    // reported there, so it does not appear among the lines compared below.
    deps.newLogger = [&](std::string_view, std::string_view, bool) -> Result<std::shared_ptr<Logger>> {
      return outputLog;
    };
    deps.clock = std::make_shared<FakeClock>();
    auto out = NewLogstashOutput(cfg, deps);
    ASSERT_TRUE(out);
    // The success line has to come last: unreadable files are named first and do not turn the
    // result into an error.
    std::vector<std::string> want = c.wantErrors;
    want.push_back("[INFO] Successfully initialized Logstash output");
    EXPECT_EQ(deps.initLog->CapturedText(), want);
  }
}

// Uses the system's clock in place of the fake one. The build succeeds with nothing listening, and
// the pass reports the failure, having tried again at once because no earlier success starts a
// pause.
TEST(LogstashOutputTest, BuiltEvenWhenTheEndpointIsDown) {
  auto log = Logger::NewCapturing(LogLevel::DEBUG);
  auto out = NewLogstashOutput(log, Config(ClosedPort()), SystemClock(), net::NewDialer(SystemClock()));
  ASSERT_NE(out, nullptr);
  EXPECT_FALSE(SendPass(*out, Snapshot(1)));
}

}  // namespace
}  // namespace zavel::output
