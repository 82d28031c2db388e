// The agent's own figures on the agent binary: one "agent" document per
// pass, last in the pass, with the failures the loop counted.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <thread>

#include "internal/testing/es_server.h"
#include "tests/e2e/harness.h"

namespace zavel::e2e {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using testing::EsServer;
using testing::HttpReply;

// The documents of a bulk body: every second line.
std::vector<json> bulkDocuments(const std::string& body) {
  std::vector<json> docs;
  std::istringstream in(body);
  std::string line;
  for (bool action = true; std::getline(in, line); action = !action) {
    if (!action) docs.push_back(json::parse(line));
  }
  return docs;
}

// Both network outputs fail every pass: the cluster refuses each bulk
// request (400, never tried again), yet keeps it, so the passes can be read
// there; Logstash is down. Every pass thus counts on the failure counter and
// on each output. The agent's document of pass k shows the k passes before
// it: their failures, the previous pass's documents and time, and a CPU
// time that grows.
TEST(AgentFiguresE2ETest, OneDocumentPerPassWithTheFailuresCounted) {
  testing::TempDir dir;
  testing::SyslogListener daemon(dir.Path("log.sock"), testing::SyslogListener::Type::Datagram);
  DevLog devlog(daemon.path());
  if (!devlog.problem().empty()) GTEST_SKIP() << devlog.problem();
  EsServer es;
  ASSERT_TRUE(es.ok());
  HttpReply refused;
  refused.status = 400;
  refused.body = R"({"error":"refused on purpose"})";
  std::vector<HttpReply> script{EsServer::InfoReply()};
  script.insert(script.end(), 20, refused);
  es.Script(script);
  const std::string cfg = WriteConfig(dir, fmt::format(R"({{
    "collection": {{"interval_seconds": 1}},
    "cpu": {{"enabled": true}}, "process": {{"enabled": true, "collect_all": true}}, "agent": {{"enabled": true}},
    "output": {{
      "elasticsearch": {{"enabled": true, "url": "{}", "index": "zm"}},
      "logstash": {{"enabled": true, "host": "127.0.0.1", "port": {}, "protocol": "tcp", "timeout_seconds": 1}}
    }},
    "log": {{"enabled": true, "level": "debug", "to_console": true}}
  }})",
                                                       es.URL(), testing::UnusedPort()));
  Agent a(dir, {"-config", cfg}, &devlog);

  // The agent's document of each pass so far, with the pass's document count.
  std::vector<std::pair<json, size_t>> passes;
  auto read = [&] {
    passes.clear();
    for (const auto& r : es.Requests()) {
      if (r.path != "/_bulk") continue;
      const std::vector<json> docs = bulkDocuments(r.body);
      size_t agents = 0;
      for (const json& d : docs) agents += d.at("metric") == "agent" ? 1 : 0;
      EXPECT_EQ(agents, 1u);
      EXPECT_EQ(docs.back().at("metric"), "agent");  // last in the walk
      passes.emplace_back(docs.back(), docs.size());
    }
  };
  // Four passes at least, and more until the CPU time has moved by a tick
  // (the failure counter would end the agent in the eleventh).
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  for (;;) {
    read();
    const bool grown = passes.size() >= 4 && passes.back().first.at("fields").at("cpu_seconds").get<double>() >
                                                 passes.front().first.at("fields").at("cpu_seconds").get<double>();
    if (grown || passes.size() >= 9 || !a.Running() || std::chrono::steady_clock::now() > deadline) break;
    std::this_thread::sleep_for(50ms);
  }
  a.Signal(SIGTERM);
  EXPECT_EQ(a.Wait(15s), 0) << a.Stdout();
  read();
  ASSERT_GE(passes.size(), 4u) << a.Stdout();

  const std::set<std::string> keys = {"cpu_seconds",   "documents",         "elasticsearch_failures",
                                      "failed_passes", "logstash_failures", "open_files",
                                      "pass_ms",       "rss_bytes",         "threads"};
  double lastCpu = 0;
  for (size_t k = 0; k < passes.size(); ++k) {
    SCOPED_TRACE(k);
    const json& doc = passes[k].first;
    const json& f = doc.at("fields");
    EXPECT_EQ(doc.at("value"), 1);
    EXPECT_EQ(doc.at("labels"), json::object());
    std::set<std::string> have;
    for (const auto& [key, v] : f.items()) have.insert(key);
    EXPECT_EQ(have, keys);
    EXPECT_EQ(f.at("failed_passes"), k);
    EXPECT_EQ(f.at("elasticsearch_failures"), k);
    EXPECT_EQ(f.at("logstash_failures"), k);
    EXPECT_EQ(f.at("documents"), k == 0 ? 0 : passes[k - 1].second);
    if (k > 0) {
      EXPECT_GT(f.at("pass_ms").get<double>(), 0);
    }
    EXPECT_GE(f.at("cpu_seconds").get<double>(), lastCpu);
    lastCpu = f.at("cpu_seconds").get<double>();
    EXPECT_GT(f.at("rss_bytes").get<uint64_t>(), 0u);
    EXPECT_GE(f.at("open_files").get<int64_t>(), 3);
    EXPECT_GE(f.at("threads").get<int64_t>(), 1);
  }
  EXPECT_GT(lastCpu, passes.front().first.at("fields").at("cpu_seconds").get<double>());
}

}  // namespace
}  // namespace zavel::e2e
