/*
 * Feeds small JSON texts to Parse and checks what becomes of the Prometheus output's settings. One
 * test follows the defaults with the endpoint off, on, and on with values given; the other runs a
 * table of bad values and compares the error text. Each text goes through the whole of Parse, so
 * the expected messages are those a user of the loader would get.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/config/config.h"

namespace zavel::config {
namespace {

using ::testing::HasSubstr;

// The refusal test searches the messages for this value's "$2y$" prefix. A replacement with
// another prefix would leave that check passing without testing anything.
constexpr std::string_view kHash = "$2y$10$abcdefghijklmnopqrstuuGLhVwTeN0dPV3wT6oOmG6MlWyX4XKyC";

TEST(PrometheusConfigTest, OffByDefaultAndDefaultsOnlyWhenOn) {
  auto off = Parse(R"({"output":{"prometheus":{"enabled":false}}})");
  ASSERT_TRUE(off) << off.error().message();
  EXPECT_FALSE(off->Output.Prometheus.Enabled);
  EXPECT_EQ(off->Output.Prometheus.Listen, "");
  // Zero here and 64 below show that the default depends on enabled, not just on the key being
  // absent.
  EXPECT_EQ(off->Output.Prometheus.MaxConnections, 0);

  auto on = Parse(R"({"output":{"prometheus":{"enabled":true}}})");
  ASSERT_TRUE(on) << on.error().message();
  const auto& p = on->Output.Prometheus;
  EXPECT_EQ(p.Listen, "127.0.0.1:9464");
  EXPECT_EQ(p.Path, "/metrics");
  EXPECT_FALSE(p.Processes);
  EXPECT_EQ(p.MaxConnections, 64);
  EXPECT_EQ(p.TimeoutSeconds, 10);

  // The last piece closes the string, the list and the three objects. A listen value of ":9100",
  // with no host before the colon, must be accepted.
  const std::string text = std::string(R"({"output":{"prometheus":{"enabled":true,"listen":":9100","path":"/m",)") +
                           R"("processes":true,"basic_auth_users":["prom:)" + std::string(kHash) + "\"]}}}";
  auto given = Parse(text);
  ASSERT_TRUE(given) << given.error().message();
  EXPECT_EQ(given->Output.Prometheus.Listen, ":9100");
  EXPECT_EQ(given->Output.Prometheus.Path, "/m");
  EXPECT_TRUE(given->Output.Prometheus.Processes);
  ASSERT_EQ(given->Output.Prometheus.BasicAuthUsers.size(), 1U);
}

TEST(PrometheusConfigTest, ValuesThatCannotServeAreRefused) {
  struct Case {
    std::string name, section, error;
  };
  // Each section is pasted in after "enabled":true, and error needs to be only a part of the
  // message.
  const std::vector<Case> cases = {
      {"listen without a port", R"("listen":"127.0.0.1")", "output.prometheus.listen \"127.0.0.1\" must be host:port"},
      {"listen with an empty port", R"("listen":"127.0.0.1:")", "must be host:port"},
      {"relative path", R"("path":"metrics")", "output.prometheus.path \"metrics\" must start with '/'"},
      {"path with a query", R"("path":"/metrics?x=1")", "must start with '/'"},
      {"path with a blank", R"("path":"/a b")", "must start with '/'"},
      {"certificate without key", R"("cert_file":"/c.pem")", "cert_file and key_file must be set together"},
      {"key without certificate", R"("key_file":"/k.pem")", "cert_file and key_file must be set together"},
      {"no connections", R"("max_connections":-1)", "output.prometheus.max_connections -1 is out of range (1 to 1024)"},
      {"too many connections", R"("max_connections":5000)", "max_connections 5000 is out of range"},
      {"timeout too long", R"("timeout_seconds":7200)", "timeout_seconds 7200 is out of range"},
      {"user without a hash", R"("basic_auth_users":["prom"])", "basic_auth_users entry"},
      {"a clear password", R"("basic_auth_users":["prom:secret"])",
       "output.prometheus.basic_auth_users entry \"prom\""},
      {"no user", std::string(R"("basic_auth_users":[":)") + std::string(kHash) + "\"]", "must be user:bcrypt-hash"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Parse(R"({"output":{"prometheus":{"enabled":true,)" + c.section + "}}}");
    // A case that parses by mistake ends the whole test here, because error() is read next; the
    // cases after it do not run.
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().message(), HasSubstr(c.error));
    // The hash never shows in an error.
    EXPECT_THAT(r.error().message(), ::testing::Not(HasSubstr("$2y$")));
  }
  // The same values with the endpoint off are not looked at.
  EXPECT_TRUE(Parse(R"({"output":{"prometheus":{"enabled":false,"listen":"x","path":"y"}}})"));
}

}  // namespace
}  // namespace zavel::config
