// The scrape endpoint on the agent binary, scraped by a real Prometheus:
// the series it stores hold the values the agent printed for the same pass,
// and promtool finds nothing to say of the exposition.
#include <arpa/inet.h>
#include <crypt.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "internal/common/fd.h"
#include "internal/testing/certs.h"
#include "tests/e2e/harness.h"

namespace zavel::e2e {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

// Both tests look here for an executable file and skip when there is none, so a host without these
// tools reports a skip instead of a failure.
constexpr const char* kPrometheus = "/usr/bin/prometheus";
constexpr const char* kPromtool = "/usr/bin/promtool";

// Percent-encodes every byte except ASCII-style letters, digits, '_', '-' and '.', so `up{`
// becomes `up%7B`. The loop variable is unsigned because std::isalnum is undefined for negative
// values, and because a byte above 0x7F must format as two hex digits without a sign.
std::string urlEncode(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '_' || c == '-' || c == '.') {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// Makes a PromQL string literal, quotes included, from a label value: `a"b` becomes `"a\"b"`.
// Device names and mount points come from the host, so they can hold characters that would
// otherwise end the literal early.
std::string promQuote(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// The value of a PromQL instant query at the given time: none when the
// answer holds no single sample.
std::optional<double> query(uint16_t port, const std::string& q, const std::string& at) {
  // The time goes in unencoded: callers pass seconds with three decimals, and digits and a dot
  // need no escape.
  auto [status, body] = HttpGet(port, "/api/v1/query?query=" + urlEncode(q) + "&time=" + at);
  if (status != 200) return std::nullopt;
  // With exceptions turned off, a body that is not JSON comes back as a discarded value, which the
  // next line turns into "no answer" so that polling callers can try again.
  const json j = json::parse(body, nullptr, false);
  if (j.is_discarded() || j.value("status", "") != "success") return std::nullopt;
  const auto& result = j["data"]["result"];
  // An empty result means no series matched at that time; more than one means the selector was too
  // loose to name a single value.
  if (!result.is_array() || result.size() != 1) return std::nullopt;
  // Prometheus sends a sample as a pair of time and value, with the value as a string, hence the
  // conversion from text.
  return std::stod(result[0]["value"][1].get<std::string>());
}

// The agent's documents of one pass, keyed by metric name and labels.
struct PrintedPass {
  // The key is the metric name directly followed by the labels as compact JSON, for example
  // `memory.used{"type":"virtual"}`. The JSON library sorts object keys, so the same labels give
  // the same key.
  std::map<std::string, json> docs;
};

// Cuts the agent's stdout into passes: a total CPU document opens a new entry, and the documents
// after it go into that entry until the next one. A key repeated within a pass keeps its last
// document.
std::vector<PrintedPass> printedPasses(const std::string& stdoutText) {
  std::vector<PrintedPass> passes;
  std::istringstream in(stdoutText);
  for (std::string line; std::getline(in, line);) {
    // The log goes to the console too, so lines that do not open like a document are passed over.
    if (!line.starts_with("{\"fields\"")) continue;
    json d = json::parse(line, nullptr, false);
    if (d.is_discarded()) continue;
    const std::string metric = d["metric"];
    // Each pass starts with the CPU's total.
    if (metric == "cpu.usage" && d["labels"].value("type", "") == "total") passes.emplace_back();
    // Documents ahead of the first CPU total have no pass to join and are dropped.
    if (passes.empty()) continue;
    const std::string key = metric + d["labels"].dump();
    passes.back().docs[key] = std::move(d);
  }
  return passes;
}

class PrometheusE2ETest : public ListenerTest {};

TEST_F(PrometheusE2ETest, ARealPrometheusStoresWhatTheAgentPrinted) {
  if (::access(kPrometheus, X_OK) != 0 || ::access(kPromtool, X_OK) != 0) {
    GTEST_SKIP() << "prometheus and promtool are not installed (Debian package prometheus; scripts/install-deps)";
  }
  const uint16_t agentPort = FreeLoopbackPort();
  const uint16_t promPort = FreeLoopbackPort();
  ASSERT_NE(agentPort, 0);
  ASSERT_NE(promPort, 0);
  // Doubled braces are fmt's escape for the JSON's own; the single pair takes the port. The pass
  // interval is longer than the scrape interval set below, so one pass can be scraped more than
  // once.
  const std::string cfg = WriteConfig(dir_, fmt::format(R"({{
    "collection": {{"interval_seconds": 2}},
    "cpu": {{"enabled": true}}, "memory": {{"enabled": true}},
    "disk": {{"enabled": true, "collect_all": true}}, "network": {{"enabled": true, "collect_all": true}},
    "system": {{"enabled": true}}, "agent": {{"enabled": true}},
    "process": {{"enabled": true, "name_regexes": ["^zavel-monitor$"]}},
    "output": {{
      "stdout": {{"enabled": true}},
      "prometheus": {{"enabled": true, "listen": "127.0.0.1:{}", "processes": true}}
    }},
    "log": {{"enabled": true, "level": "info", "to_console": true}}
  }})",
                                                        agentPort));
  Agent agent(dir_, {"-config", cfg}, devlog_.get());
  ASSERT_TRUE(agent.WaitForStdout("Successfully initialized Prometheus output, serving http://127.0.0.1:", 10s))
      << agent.Stdout();
  // Waiting for the process document ensures that a pass has got as far as the agent's own process
  // before anything is scraped.
  ASSERT_TRUE(agent.WaitForLines("\"metric\":\"zavel-monitor\"", 1, 15s)) << agent.Stdout();

  // promtool on the text format, as a scrape with no preference gets it.
  auto [status, exposition] = HttpGet(agentPort, "/metrics");
  ASSERT_EQ(status, 200);
  const std::string expoFile = dir_.WriteFile("exposition.txt", exposition);
  {
    // The harness class runs other programs as well. The shell is there for the redirect, since
    // promtool reads the exposition from its standard input.
    Agent promtool(dir_, {"-c", std::string(kPromtool) + " check metrics < " + expoFile}, nullptr, {}, "/bin/sh");
    EXPECT_EQ(promtool.Wait(30s), 0) << promtool.Stdout() << promtool.Stderr();
    EXPECT_EQ(promtool.Stdout() + promtool.Stderr(), "") << "promtool has findings";
  }

  // The timeout is set along with the interval because Prometheus does not accept a timeout longer
  // than the interval.
  const std::string promCfg = dir_.WriteFile("prometheus.yml", fmt::format(R"(global:
  scrape_interval: 1s
  scrape_timeout: 1s
scrape_configs:
  - job_name: zavel
    static_configs:
      - targets: ['127.0.0.1:{}']
)",
                                                                           agentPort));
  Agent prometheus(dir_,
                   {"--config.file=" + promCfg, "--storage.tsdb.path=" + dir_.Path("tsdb"),
                    fmt::format("--web.listen-address=127.0.0.1:{}", promPort), "--log.level=warn"},
                   nullptr, {}, kPrometheus);

  // Two scrapes went through, and the agent has printed the pass they saw.
  std::string now;
  bool scraped = false;
  for (auto end = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < end;) {
    std::this_thread::sleep_for(500ms);
    // The value outlives the loop: later queries reuse this instant, so they read the samples
    // current at that moment even though Prometheus goes on scraping.
    now = fmt::format("{:.3f}",
                      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count());
    // `up` gets a sample for failed scrapes too, so the count shows that scrapes were tried and
    // the second query shows that the latest one succeeded.
    const auto n = query(promPort, "count_over_time(up{job=\"zavel\"}[1m])", now);
    const auto up = query(promPort, "up{job=\"zavel\"}", now);
    if (n && *n >= 2 && up && *up == 1) {
      scraped = true;
      break;
    }
  }
  ASSERT_TRUE(scraped) << prometheus.Stderr();
  // Leaves time for that pass's lines to reach the captured stdout, which is read once below.
  std::this_thread::sleep_for(300ms);

  // The pass that the last scrape saw: the one printed with the same
  // memory in use, to the byte.
  const auto used = query(promPort, "zavel_memory_used_bytes{type=\"virtual\"}", now);
  ASSERT_TRUE(used);
  const std::vector<PrintedPass> passes = printedPasses(agent.Stdout());
  const PrintedPass* pass = nullptr;
  // There is no early exit, so when two passes print the same figure the later one is taken. Exact
  // comparison works because a double holds whole byte counts up to 2^53.
  for (const PrintedPass& p : passes) {
    auto it = p.docs.find("memory.used{\"type\":\"virtual\"}");
    if (it != p.docs.end() && it->second["value"].get<double>() == *used) pass = &p;
  }
  ASSERT_NE(pass, nullptr) << "no printed pass of " << passes.size() << " has memory.used " << *used;

  auto value = [&](const std::string& key) -> std::optional<double> {
    auto it = pass->docs.find(key);
    if (it == pass->docs.end()) return std::nullopt;
    return it->second["value"].get<double>();
  };
  EXPECT_EQ(query(promPort, "zavel_cpu_usage_percent{type=\"total\"}", now), value("cpu.usage{\"type\":\"total\"}"));
  EXPECT_EQ(query(promPort, "zavel_memory_total_bytes{type=\"virtual\"}", now),
            value("memory.total{\"type\":\"virtual\"}"));
  // The scrapes themselves run over loopback and move this counter, so equality ties the stored
  // value to the matched pass and not to a later reading.
  EXPECT_EQ(query(promPort, "zavel_network_receive_bytes_total{interface=\"lo\"}", now),
            value("network.bytes_recv{\"interface\":\"lo\"}"));

  // A disk: the first file system the pass printed.
  const json* disk = nullptr;
  // The map is ordered by key, so the first hit is the lowest key among the disk.total documents,
  // whatever order they were printed in.
  for (const auto& [key, d] : pass->docs) {
    if (d["metric"] == "disk.total") {
      disk = &d;
      break;
    }
  }
  ASSERT_NE(disk, nullptr);
  const auto& dl = (*disk)["labels"];
  EXPECT_EQ(
      query(promPort,
            fmt::format("zavel_disk_total_bytes{{device={},mountpoint={}}}", promQuote(dl["device"].get<std::string>()),
                        promQuote(dl["mountpoint"].get<std::string>())),
            now),
      (*disk)["value"].get<double>());

  // The agent's own process, asked for by name.
  const json* self = nullptr;
  // A process document carries the process name as its metric. If several processes match, the
  // last in key order is kept, and its pid label picks the same process in the query.
  for (const auto& [key, d] : pass->docs) {
    if (d["metric"] == "zavel-monitor") self = &d;
  }
  ASSERT_NE(self, nullptr);
  EXPECT_EQ(query(promPort,
                  fmt::format("zavel_process_resident_memory_bytes{{process_name=\"zavel-monitor\",pid={}}}",
                              promQuote((*self)["labels"]["pid"].get<std::string>())),
                  now),
            (*self)["fields"]["rss"].get<double>());

  // The agent's own figures, read live.
  EXPECT_TRUE(query(promPort, "zavel_build_info", now));
  const auto passesJudged = query(promPort, "zavel_agent_passes_total", now);
  ASSERT_TRUE(passesJudged);
  // This counter moves on apart from the printed documents, so a lower bound is checked instead of
  // an exact value.
  EXPECT_GE(*passesJudged, 1);

  // The scraper stops first, so that it is not scraping an agent that is shutting down. For
  // Prometheus it is enough to end in time; the agent must also exit with status 0.
  prometheus.Signal(SIGTERM);
  EXPECT_TRUE(prometheus.Wait(20s).has_value());
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(10s), 0);
}

// Over HTTPS with basic auth: the scraper with the CA and the password is
// served, one with a wrong password is not.
TEST_F(PrometheusE2ETest, TLSAndBasicAuthAsAScraperUsesThem) {
  if (::access(kPrometheus, X_OK) != 0) {
    GTEST_SKIP() << "prometheus is not installed (Debian package prometheus; scripts/install-deps)";
  }
  std::string error;
  ::mkdir(dir_.Path("certs").c_str(), 0700);
  auto certs = testing::MakeTestCerts(dir_.Path("certs"), &error);
  if (!certs) GTEST_SKIP() << "no test certificates: " << error;
  // Cost 4 is the lowest bcrypt takes, which keeps the password hashing cheap. The null pointer
  // and zero length let the library draw its own random bytes.
  const char* salt = ::crypt_gensalt("$2b$", 4, nullptr, 0);
  ASSERT_NE(salt, nullptr);
  const std::string hash = ::crypt("scrape-secret", salt);
  // A bcrypt hash has 60 characters: 7 of prefix and cost, 22 of salt and 31 of digest. The short
  // token that crypt returns on failure is caught here.
  ASSERT_EQ(hash.size(), 60U);

  const uint16_t agentPort = FreeLoopbackPort();
  const uint16_t promPort = FreeLoopbackPort();
  const std::string cfg = WriteConfig(dir_, fmt::format(R"({{
    "collection": {{"interval_seconds": 1}}, "memory": {{"enabled": true}},
    "output": {{"prometheus": {{"enabled": true, "listen": "127.0.0.1:{}", "cert_file": "{}", "key_file": "{}",
                                "basic_auth_users": ["prom:{}"]}}}},
    "log": {{"enabled": true, "level": "info", "to_console": true}}
  }})",
                                                        agentPort, certs->serverCert, certs->serverKey, hash));
  Agent agent(dir_, {"-config", cfg}, devlog_.get());
  ASSERT_TRUE(agent.WaitForStdout("serving https://127.0.0.1:", 10s)) << agent.Stdout();

  const std::string pass = dir_.WriteFile("pass", "scrape-secret");
  // Differs from the right password in the case of its last letter alone.
  const std::string wrong = dir_.WriteFile("wrong", "scrape-secreT");
  // Builds one entry for the scrape_configs list, indented to fit under it. The two jobs share
  // target, CA and user, so a difference in their `up` values comes from the password file.
  auto job = [&](const char* name, const std::string& passwordFile) {
    return fmt::format(R"(  - job_name: {}
    scheme: https
    tls_config:
      ca_file: {}
    basic_auth:
      username: prom
      password_file: {}
    static_configs:
      - targets: ['127.0.0.1:{}']
)",
                       name, certs->caCert, passwordFile, agentPort);
  };
  const std::string promCfg =
      dir_.WriteFile("prometheus.yml", "global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\nscrape_configs:\n" +
                                           job("right", pass) + job("wrong", wrong));
  Agent prometheus(dir_,
                   {"--config.file=" + promCfg, "--storage.tsdb.path=" + dir_.Path("tsdb"),
                    fmt::format("--web.listen-address=127.0.0.1:{}", promPort), "--log.level=warn"},
                   nullptr, {}, kPrometheus);

  // Declared outside the loop so that the last answers can be judged after it, also when the time
  // runs out.
  std::optional<double> right;
  std::optional<double> refused;
  for (auto end = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < end;) {
    std::this_thread::sleep_for(500ms);
    const std::string now = fmt::format(
        "{:.3f}", std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count());
    right = query(promPort, "up{job=\"right\"}", now);
    refused = query(promPort, "up{job=\"wrong\"}", now);
    // Any sample from the wrong-password job ends the wait; its value is judged below. The memory
    // series is asked for as well because a scrape can succeed before the first pass has given it
    // a value.
    if (right && *right == 1 && refused &&
        query(promPort, "zavel_memory_total_bytes{job=\"right\",type=\"virtual\"}", now)) {
      break;
    }
  }
  EXPECT_EQ(right, 1.0) << prometheus.Stderr();
  // A failed scrape is stored as 0, while a job not yet scraped gives an empty optional, which
  // does not equal 0.0. The check therefore needs an attempt that was turned away.
  EXPECT_EQ(refused, 0.0);
  prometheus.Signal(SIGTERM);
  EXPECT_TRUE(prometheus.Wait(20s).has_value());
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(10s), 0);
}

}  // namespace
}  // namespace zavel::e2e
