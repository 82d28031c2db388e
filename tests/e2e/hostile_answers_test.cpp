// Answers a peer makes as large as it likes, under the agent binary: the
// agent's peak resident memory (VmHWM) may grow by a bounded amount only,
// whatever the cluster sends.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "internal/testing/es_server.h"
#include "tests/e2e/harness.h"

namespace zavel::e2e {
namespace {

using namespace std::chrono_literals;
using testing::EsServer;
using testing::HttpReply;

// The peak resident set of a process, in KiB; -1 when unknown.
int64_t peakKiB(pid_t pid) {
  std::ifstream f(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stoll(line.substr(6));
  }
  return -1;
}

constexpr int64_t kMaxGrowthKiB = 16 * 1024;

class HostileAnswersE2ETest : public SyslogTest {};

// A bulk answer of 2xx listing as many rejected items as fit in n bytes.
std::string rejectedItems(size_t n) {
  std::string body = R"({"took":1,"errors":true,"items":[)";
  const std::string item = R"({"index":{"status":400,"error":{"type":"mapper_parsing_exception","reason":"bad"}}})";
  body.reserve(n + item.size());
  while (body.size() + item.size() + 3 < n) body += item + ",";
  body += item + "]}";
  return body;
}

// Whatever the cluster answers, at start or to a bulk request, plain or
// compressed, the agent's peak grows by a bounded amount: it reads each
// answer as it arrives and keeps only what it needs of it.
TEST_F(HostileAnswersE2ETest, LargeAnswersLeaveThePeakNearlyWhereItWas) {
  HttpReply busy;
  busy.status = 503;
  busy.body = std::string(size_t{48} << 20, 'b');
  HttpReply busyGzip = busy;
  busyGzip.gzip = true;
  HttpReply items;
  items.body = rejectedItems(size_t{60} << 20);
  HttpReply itemsGzip = items;
  itemsGzip.gzip = true;
  HttpReply pastTheCap;  // cut at the client's 64 MiB bound
  pastTheCap.body = rejectedItems(size_t{68} << 20);
  HttpReply info = EsServer::InfoReply();
  info.delay = 1500ms;  // time to measure the agent before it reads it
  info.body =
      R"({"name":")" + std::string(size_t{60} << 20, 'n') + R"(","cluster_name":"c","version":{"number":"8.1.0"}})";
  HttpReply infoGzip = info;
  infoGzip.gzip = true;

  struct Case {
    const char* name;
    std::vector<HttpReply> script;
    size_t requests;  // answered, and the one after them sent, once all were read
  };
  const Case cases[] = {
      {"503 answers", {EsServer::InfoReply(), busy, busy, busy}, 5},
      {"503 answers compressed", {EsServer::InfoReply(), busyGzip, busyGzip, busyGzip}, 5},
      {"a bulk answer of 60 MiB", {EsServer::InfoReply(), items}, 3},
      {"a bulk answer of 60 MiB compressed", {EsServer::InfoReply(), itemsGzip}, 3},
      {"a bulk answer of 68 MiB", {EsServer::InfoReply(), pastTheCap}, 3},
      {"a start-up answer of 60 MiB", {info}, 2},
      {"a start-up answer of 60 MiB compressed", {infoGzip}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EsServer es;
    ASSERT_TRUE(es.ok());
    es.Script(c.script);
    Agent agent(dir,
                {"-config", WriteConfig(dir, fmt::format(R"({{
                  "collection": {{"interval_seconds": 1}},
                  "cpu": {{"enabled": true}},
                  "output": {{"elasticsearch": {{"enabled": true, "url": "{}", "index": "zm"}}}},
                  "log": {{"enabled": true, "level": "info", "to_console": true}}
                }})",
                                                         es.URL()))},
                &devlog);
    // The agent waits for the start-up answer: its figures before any
    // answer came.
    ASSERT_GE(es.WaitForRequests(1, 10s).size(), 1u);
    const int64_t before = peakKiB(agent.pid());
    ASSERT_GT(before, 0);
    ASSERT_GE(es.WaitForRequests(c.requests, 30s).size(), c.requests) << agent.Stdout();
    ASSERT_TRUE(agent.Running()) << agent.Stdout();
    const int64_t after = peakKiB(agent.pid());
    agent.Signal(SIGTERM);
    ASSERT_EQ(agent.Wait(15s), 0) << agent.Stdout();
    EXPECT_EQ(CountLines(agent.Stdout(), "Successfully connected to Elasticsearch"), 1) << agent.Stdout();
    std::string key = c.name;
    std::replace(key.begin(), key.end(), ' ', '_');
    RecordProperty(key, std::to_string(after - before));
    EXPECT_LE(after - before, kMaxGrowthKiB) << "peak before " << before << " KiB, after " << after << " KiB";
  }
}

}  // namespace
}  // namespace zavel::e2e
