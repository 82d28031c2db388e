/*
 * Runs CheckOutputs against loopback peers and compares the text it reports for each enabled
 * output. Both tests fill in a Config, pass it with the dependencies from capturingDeps, and read
 * back a list whose entries pair an output name with either a detail string or an error. The first
 * test enables four outputs at once and then asks the peers what reached them. The second runs a
 * table of cases, each leaving exactly one output enabled, against one HTTP server and one TLS
 * server shared by the whole table.
 */
#include "internal/output/check.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/config/config.h"
#include "internal/logger/logger.h"
#include "internal/testing/certs.h"
#include "internal/testing/es_server.h"
#include "internal/testing/line_server.h"
#include "internal/testing/syslog_listener.h"
#include "internal/testing/tempdir.h"

namespace zavel::output {
namespace {

using testing::EsServer;
using testing::HttpReply;
using testing::LineServer;
using testing::SyslogListener;

// The sockets are the syslog candidates, tried in list order. Only the logger factory is replaced,
// so the checks still dial real sockets.
Dependencies capturingDeps(std::vector<syslog::SocketAddress> sockets) {
  Dependencies d = DependenciesFor(std::move(sockets));
  d.newLogger = [](std::string_view, std::string_view, bool) -> Result<std::shared_ptr<logger::Logger>> {
    return logger::Logger::NewCapturing();
  };
  return d;
}

// Every enabled output, in build order; the syslog socket found is the
// first of the list that takes a connection (here the stream one, after a
// datagram path nobody listens on). Nothing reaches a peer but the checks.
TEST(CheckOutputsTest, EveryEnabledOutputInBuildOrder) {
  // Declared before the listener so that it is destroyed after it: the listener's socket path lies
  // in this folder.
  testing::TempDir dir;
  SyslogListener daemon(dir.Path("log.sock"), SyslogListener::Type::Stream);
  EsServer es;
  ASSERT_TRUE(es.ok());
  LineServer ls(LineServer::Transport::TCP);
  ls.Start();

  config::Config cfg;
  cfg.Output.Stdout.Enabled = true;
  cfg.Output.Elasticsearch.Enabled = true;
  cfg.Output.Elasticsearch.URL = es.URL();
  cfg.Output.Elasticsearch.Index = "metrics";
  cfg.Output.Syslog.Enabled = true;
  cfg.Output.Logstash.Enabled = true;
  cfg.Output.Logstash.Host = "127.0.0.1";
  cfg.Output.Logstash.Port = ls.port();
  cfg.Output.Logstash.Timeout = 5;
  const auto checks = CheckOutputs(cfg, capturingDeps({{dir.Path("absent.sock"), syslog::SocketType::Datagram},
                                                       {daemon.path(), syslog::SocketType::Stream}}));

  // Fatal on a mismatch, because the loop below indexes the four-entry want array by position in
  // checks.
  ASSERT_EQ(checks.size(), 4u);
  const std::pair<std::string, std::string> want[] = {
      {"stdout", ""},
      {"elasticsearch", "the cluster answered, version 8.11.1, cluster test-cluster"},
      {"syslog", daemon.path() + " (stream)"},
      {"logstash", "connected over tcp"},
  };
  for (size_t i = 0; i < checks.size(); ++i) {
    SCOPED_TRACE(want[i].first);
    EXPECT_EQ(checks[i].output, want[i].first);
    // Must stop the test on failure: the next line dereferences the result, which holds no value
    // when the check failed.
    ASSERT_TRUE(checks[i].result) << checks[i].result.error().message();
    EXPECT_EQ(*checks[i].result, want[i].second);
  }
  const auto requests = es.Requests();
  // A single GET / means that the check asked the cluster for its identity and sent no bulk
  // request.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method + " " + requests[0].target, "GET /");
  EXPECT_EQ(ls.WaitForAccepted(1), 1u);
  EXPECT_TRUE(ls.Lines().empty());
  EXPECT_TRUE(daemon.Messages().empty());

  // A default Config enables no output, so the list is empty rather than holding failed or skipped
  // entries.
  EXPECT_TRUE(CheckOutputs(config::Config{}, capturingDeps({})).empty());
}

// A failed check says why; a cluster that refuses the credentials fails it
// although the output would be built, and a TLS peer fails it on the
// certificate checks on either side.
TEST(CheckOutputsTest, FailuresSayWhy) {
  testing::TempDir dir;
  std::string error;
  auto certs = testing::MakeTestCerts(dir.path(), &error);
  ASSERT_TRUE(certs) << error;
  EsServer es;
  ASSERT_TRUE(es.ok());
  LineServer tls(LineServer::Transport::TLS,
                 testing::TLSServerOptions{certs->serverCert, certs->serverKey, certs->caCert, true});
  tls.Start();

  struct Case {
    const char* name;
    // A plain function pointer, so the lambdas cannot capture; the certificate paths therefore
    // come in as a parameter.
    void (*edit)(config::Config&, const testing::TestCerts&);
    std::string want;  // the result's text; "OK: " before it when the check passed
  };
  const Case cases[] = {
      {"cluster refuses", [](config::Config& c, const testing::TestCerts&) { c.Output.Elasticsearch.Enabled = true; },
       "GET / answered 401 Unauthorized"},
      {"no syslog socket", [](config::Config& c, const testing::TestCerts&) { c.Output.Syslog.Enabled = true; },
       "failed to connect to syslog: Unix syslog delivery error"},
      {"server certificate from another CA",
       [](config::Config& c, const testing::TestCerts& t) { c.Output.Logstash.CAFile = t.otherCACert; },
       "failed to connect to Logstash: tls: failed to verify certificate: self-signed certificate in certificate "
       "chain"},
      {"no client certificate", [](config::Config&, const testing::TestCerts&) {},
       "failed to connect to Logstash: tls: tlsv13 alert certificate required"},
      {"client certificate accepted",
       [](config::Config& c, const testing::TestCerts& t) {
         // Certificate and key are set together. The CA file stays the one from the shared setup,
         // so this case differs from the one before it only in the client's identity.
         c.Output.Logstash.CertFile = t.clientCert;
         c.Output.Logstash.KeyFile = t.clientKey;
       },
       "OK: connected over tcp+tls, server certificate verified"},
  };
  HttpReply refused;
  refused.status = 401;
  refused.body = R"({"error":"unauthorized"})";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    es.Script({refused});
    config::Config cfg;
    cfg.Output.Elasticsearch.URL = es.URL();
    auto& ls = cfg.Output.Logstash;
    ls.Host = "127.0.0.1";
    ls.Port = tls.port();
    ls.Timeout = 5;
    ls.EnableTLS = true;
    ls.CAFile = certs->caCert;
    // Runs after the shared settings so that a case can override them, as the one with the other
    // CA does with CAFile.
    c.edit(cfg, *certs);
    // Worked out after the edit, so that one output is on per case: "cluster refuses" turns
    // Elasticsearch on, which leaves Logstash off, while "no client certificate" edits nothing and
    // gets Logstash.
    ls.Enabled = !cfg.Output.Elasticsearch.Enabled && !cfg.Output.Syslog.Enabled;
    const auto checks = CheckOutputs(cfg, capturingDeps({{dir.Path("absent.sock"), syslog::SocketType::Datagram}}));
    ASSERT_EQ(checks.size(), 1u);
    const auto& r = checks[0].result;
    // Folds success and failure into one string; the prefix keeps a check that passed from
    // matching an expected error text.
    EXPECT_EQ(r ? "OK: " + *r : r.error().message(), c.want);
  }
}

}  // namespace
}  // namespace zavel::output
