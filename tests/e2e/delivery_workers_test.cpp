// Each network output delivers on a worker of its own, against the agent
// binary and real peers on loopback: a cluster that refuses, hangs or
// answers 503 holds up neither Logstash nor stdout, and a stop with the
// queue is prompt whatever the cluster does; a cluster down for thirty
// passes costs no pass with the queue; a replay of thirty thousand queued
// documents indexes each once, to a slow cluster too; a UDP replay does not
// overrun a receiver's default buffer; and a stop without the queue lets
// the pass in flight finish within its own limit. One-second interval.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <ctime>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include "internal/queue/queue.h"
#include "internal/testing/es_server.h"
#include "internal/testing/line_server.h"
#include "tests/e2e/harness.h"

namespace zavel::e2e {
namespace {

using namespace std::chrono_literals;
using testing::BulkCount;
using testing::EsServer;
using testing::HttpReply;
using testing::HttpRequest;
using testing::LineServer;
using testing::Reply;
using Clock = std::chrono::steady_clock;

constexpr char kSlow[] = "[ERROR] Collection interval exceeded twice the configured value";
constexpr char kSignalLine[] = "[INFO] Received signal terminated, shutting down...";

// The agent with the CPU collector alone; outputs are the "output"
// section's members, and an empty queueDir leaves the queue off.
std::string config(const std::string& outputs, const std::string& queueDir = "") {
  const std::string queue =
      queueDir.empty() ? "" : fmt::format(R"("queue": {{"enabled": true, "directory": "{}"}})", queueDir);
  return OneSecondConfig(outputs, queue);
}

std::string logstash(int port, const char* protocol) {
  return fmt::format(R"("logstash": {{"enabled": true, "host": "127.0.0.1", "port": {}, "protocol": "{}"}})", port,
                     protocol);
}

constexpr char kStdout[] = R"("stdout": {"enabled": true})";

HttpReply accepted(std::chrono::milliseconds delay) { return Reply(200, EsServer::BulkAccepted().body, delay); }

// The start-up check answered, then the bulk answer n times.
std::vector<HttpReply> script(const HttpReply& bulk, int n) {
  std::vector<HttpReply> out = {EsServer::InfoReply()};
  out.insert(out.end(), n, bulk);
  return out;
}

// The documents of every bulk request, in arrival order.
std::vector<std::string> bulkDocs(EsServer& es) {
  std::vector<std::string> out;
  for (const HttpRequest& r : es.Requests()) {
    if (r.path != "/_bulk") continue;
    std::istringstream in(r.body);
    std::string action;
    std::string doc;
    while (std::getline(in, action) && std::getline(in, doc)) out.push_back(std::move(doc));
  }
  return out;
}

// The documents the stdout output printed: whole lines that are documents
// (a log line starts with its date).
std::vector<std::string> stdoutDocs(const std::string& out) {
  std::vector<std::string> docs;
  size_t at = 0;
  for (size_t nl; (nl = out.find('\n', at)) != std::string::npos; at = nl + 1) {
    if (out.compare(at, 2, "{\"") == 0) docs.push_back(out.substr(at, nl - at));
  }
  return docs;
}

// The passes the documents carry, in arrival order, each once: the CPU
// collector stamps its whole pass with one instant.
std::vector<std::string> passStamps(const std::vector<std::string>& docs) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& d : docs) {
    if (StringMember(d, "metric") != "cpu.usage") continue;
    if (std::string s = StringMember(d, "timestamp"); seen.insert(s).second) out.push_back(std::move(s));
  }
  return out;
}

std::set<std::string> asSet(const std::vector<std::string>& v) { return {v.begin(), v.end()}; }

// Documents counted by their text.
std::map<std::string, int> counted(const std::vector<std::string>& docs) {
  std::map<std::string, int> out;
  for (const auto& d : docs) ++out[d];
  return out;
}

// When each pass first showed at a receiver, as the test polls it.
class Arrivals {
 public:
  void Observe(const std::vector<std::string>& stamps) {
    const auto now = Clock::now();
    for (const auto& s : stamps) {
      if (seen_.insert(s).second) times_.push_back(now);
    }
  }
  [[nodiscard]] size_t count() const { return times_.size(); }
  // The longest stretch without a new pass, up to `end`.
  [[nodiscard]] std::chrono::milliseconds LongestGap(Clock::time_point end) const {
    Clock::duration longest{};
    for (size_t i = 1; i <= times_.size(); ++i) {
      const auto to = i < times_.size() ? times_[i] : end;
      longest = std::max(longest, to - times_[i - 1]);
    }
    return std::chrono::duration_cast<std::chrono::milliseconds>(longest);
  }

 private:
  std::set<std::string> seen_;
  std::vector<Clock::time_point> times_;
};

// The documents a queue file holds, oldest first (the agent that held it
// has ended).
std::vector<std::string> queuedDocs(const std::string& path) {
  auto q = queue::Queue::Open(path, uint64_t{64} << 20);
  EXPECT_TRUE(q) << q.error().message();
  if (!q || (*q)->Documents() == 0) return {};
  auto batch = (*q)->Peek(100000, size_t{1} << 30);
  EXPECT_TRUE(batch) << batch.error().message();
  std::vector<std::string> out;
  if (batch) {
    for (auto& r : batch->records) out.push_back(std::move(r.document));
  }
  return out;
}

// Fills an output's queue file with n documents of this instant, as an
// earlier run would have left them; their metrics are "seed.00000" on.
void seed(const std::string& queueDir, const std::string& file, int n) {
  ASSERT_TRUE(queue::PrepareDirectory(queueDir));
  auto q = queue::Queue::Open(queueDir + "/" + file, uint64_t{64} << 20);
  ASSERT_TRUE(q) << q.error().message();
  const auto now = static_cast<std::time_t>(std::time(nullptr));
  std::tm tm{};
  localtime_r(&now, &tm);
  char when[32];
  std::strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%S", &tm);
  std::vector<std::string> docs;
  docs.reserve(n);
  for (int i = 0; i < n; ++i) {
    docs.push_back(fmt::format(R"({{"fields":{{}},"hostname":"seed","labels":null,"metric":"seed.{:05d}",)"
                               R"("timestamp":"{}Z","value":{}}})",
                               i, when, i));
  }
  std::vector<queue::Record> records;
  records.reserve(n);
  for (const auto& d : docs) records.push_back(queue::Record{now, d});
  auto dropped = (*q)->Push(records);
  ASSERT_TRUE(dropped) << dropped.error().message();
  ASSERT_EQ(*dropped, 0u);
}

// How many times each seeded document arrived, with any other document
// that arrived more than once.
struct SeedCount {
  int distinct = 0;
  int duplicates = 0;
};

SeedCount countSeeds(const std::map<std::string, int>& docs) {
  SeedCount c;
  for (const auto& [doc, n] : docs) {
    if (StringMember(doc, "metric").starts_with("seed.")) ++c.distinct;
    c.duplicates += n - 1;
  }
  return c;
}

class DeliveryWorkersE2ETest : public SyslogTest {};

// A cluster that refuses connections, takes requests and never answers, or
// answers 503 to everything, beside a Logstash listener and stdout: for six
// seconds both get a pass every second, no pass is slow but for the
// cluster's own deliveries, and SIGTERM ends the agent at once with the
// cluster's passes in its queue, the one called off included, and no pass
// collected after the signal.
TEST_F(DeliveryWorkersE2ETest, StalledClusterHoldsUpNeitherLogstashNorStdout) {
  struct Case {
    const char* name;
    std::optional<HttpReply> bulk;  // none: nobody listens
  };
  const Case cases[] = {
      {"refusing", std::nullopt},
      {"hanging", accepted(60s)},  // the server's Stop cuts the wait short
      {"answering 503", Reply(503, R"({"error":"busy"})")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir run;
    std::unique_ptr<EsServer> es;
    std::string url = fmt::format("http://127.0.0.1:{}", testing::UnusedPort());
    if (c.bulk) {
      es = std::make_unique<EsServer>();
      ASSERT_TRUE(es->ok());
      es->Script(script(*c.bulk, 200));
      url = es->URL();
    }
    LineServer peer(LineServer::Transport::TCP);
    const std::string queueDir = run.Path("queue");
    Agent agent(run,
                {"-config", WriteConfig(run, config(fmt::format("{}, {}, {}", kStdout, logstash(peer.port(), "tcp"),
                                                                ElasticsearchOutput(url)),
                                                    queueDir))},
                &devlog);

    ASSERT_FALSE(peer.WaitForLines(1, 10s).empty()) << agent.Stdout();
    Arrivals atLogstash;
    Arrivals atStdout;
    const auto end = Clock::now() + 6s;
    while (Clock::now() < end && agent.Running()) {
      atLogstash.Observe(passStamps(peer.Lines()));
      atStdout.Observe(passStamps(stdoutDocs(agent.Stdout())));
      std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(agent.Running()) << agent.Stdout();
    const std::string before = agent.Stdout();
    // A pass every second at both (six or seven in the six seconds from the
    // first; one late pass is let go), none more than two intervals after
    // the one before it or before the end: none waited for the cluster.
    EXPECT_GE(atLogstash.count(), 5u) << before;
    EXPECT_GE(atStdout.count(), 5u) << before;
    EXPECT_LT(atLogstash.LongestGap(end), 5s) << before;
    EXPECT_LT(atStdout.LongestGap(end), 5s) << before;
    // A pass is slow only for a slow delivery to the cluster, one that ran
    // its attempts or its time out: never for Logstash or stdout.
    const int clusterDone = CountLines(before, "[ERROR] Error sending metrics to output: all attempts failed") +
                            CountLines(before, "[ERROR] Error sending metrics to output: operation timed out");
    EXPECT_LE(CountLines(before, kSlow), clusterDone) << before;
    EXPECT_EQ(CountLines(before, "All outputs failed"), 0) << before;

    const auto signalled = Clock::now();
    agent.Signal(SIGTERM);
    const std::optional<int> status = agent.Wait(15s);
    const auto stopTook = Clock::now() - signalled;
    ASSERT_EQ(status, 0) << agent.Stdout();
    EXPECT_LT(stopTook, 5s) << agent.Stdout();
    EXPECT_EQ(agent.Stderr(), "");

    const std::string out = agent.Stdout();
    ASSERT_EQ(CountLines(out, kSignalLine), 1) << out;
    const std::string after = out.substr(out.find(kSignalLine));
    EXPECT_EQ(stdoutDocs(after).size(), 0u) << after;
    EXPECT_EQ(CountLines(after, "Metrics collected in"), 0) << after;
    // The cluster took none of it: every pass collected waits in its queue,
    // once, the delivery called off at the stop included.
    const std::vector<std::string> queued = queuedDocs(queueDir + "/elasticsearch.db");
    EXPECT_EQ(asSet(passStamps(queued)), asSet(passStamps(stdoutDocs(out)))) << out;
    EXPECT_EQ(asSet(queued).size(), queued.size());
  }
}

// The cluster down (nothing listens on its port) for thirty passes, with
// the cluster as the only output and the queue on: no pass counts as
// failed and the agent runs on; once the cluster listens on that port
// again, every pass collected reaches it whole and exactly once, but for
// what the stop left in the queue.
TEST_F(DeliveryWorkersE2ETest, ClusterDownForThirtyPassesLosesNoPassWithTheQueue) {
  const int port = testing::UnusedPort();
  const std::string queueDir = dir.Path("queue");
  Agent agent(
      dir,
      {"-config", WriteConfig(dir, config(ElasticsearchOutput(fmt::format("http://127.0.0.1:{}", port)), queueDir))},
      &devlog);
  ASSERT_TRUE(agent.WaitForLines("[DEBUG] Metrics collected in ", 30, 50s)) << agent.Stdout();
  ASSERT_TRUE(agent.Running()) << agent.Stdout();
  EXPECT_EQ(CountLines(agent.Stdout(), "All outputs failed"), 0) << agent.Stdout();

  EsServer::Options back;
  back.port = port;
  EsServer es(back);
  ASSERT_TRUE(es.ok()) << "port " << port << " was taken meanwhile";
  ASSERT_TRUE(agent.WaitForLines("queued documents to Elasticsearch (0 still waiting)", 1, 30s)) << agent.Stdout();
  agent.Signal(SIGTERM);
  ASSERT_EQ(agent.Wait(15s), 0) << agent.Stdout();
  EXPECT_EQ(agent.Stderr(), "");

  const std::string out = agent.Stdout();
  EXPECT_EQ(CountLines(out, "All outputs failed"), 0) << out;
  EXPECT_EQ(CountLines(out, "exiting"), 0) << out;
  const std::vector<std::string> indexed = bulkDocs(es);
  const std::vector<std::string> left = queuedDocs(queueDir + "/elasticsearch.db");
  std::vector<std::string> all = indexed;
  all.insert(all.end(), left.begin(), left.end());
  for (const auto& [doc, n] : counted(all)) EXPECT_EQ(n, 1) << doc;

  // Every pass collected, each whole: the same number of CPU documents as
  // the first.
  std::map<std::string, int> perPass;
  for (const auto& d : all) {
    if (StringMember(d, "metric") == "cpu.usage") ++perPass[StringMember(d, "timestamp")];
  }
  const int passes = CountLines(out, "[DEBUG] Metrics collected in ");
  EXPECT_EQ(static_cast<int>(perPass.size()), passes) << out;
  ASSERT_FALSE(indexed.empty());
  for (const auto& [stamp, n] : perPass) EXPECT_EQ(n, perPass.begin()->second) << stamp;
  // Only the pass in flight and the one waiting at the stop may be left.
  EXPECT_LE(passStamps(left).size(), 2u);
  EXPECT_GE(static_cast<int>(passStamps(indexed).size()), passes - 2);
}

// Thirty thousand documents an earlier run queued, replayed to a cluster
// that answers at once and to one that takes 0.8 s over every bulk answer:
// each arrives exactly once, and so does every live pass.
TEST_F(DeliveryWorkersE2ETest, ReplayOfThirtyThousandDocumentsIndexesEachOnce) {
  constexpr int kSeeded = 30000;
  struct Case {
    const char* name;
    std::chrono::milliseconds delay;
  };
  const Case cases[] = {{"healthy", 0ms}, {"slow", 800ms}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir run;
    const std::string queueDir = run.Path("queue");
    ASSERT_NO_FATAL_FAILURE(seed(queueDir, "elasticsearch.db", kSeeded));
    EsServer es;
    ASSERT_TRUE(es.ok());
    if (c.delay > 0ms) es.Script(script(accepted(c.delay), 200));

    Agent agent(run, {"-config", WriteConfig(run, config(ElasticsearchOutput(es.URL()), queueDir))}, &devlog);
    ASSERT_TRUE(agent.WaitForLines("queued documents to Elasticsearch (0 still waiting)", 1, 60s)) << agent.Stdout();
    agent.Signal(SIGTERM);
    ASSERT_EQ(agent.Wait(15s), 0) << agent.Stdout();
    EXPECT_EQ(agent.Stderr(), "");

    const SeedCount seeds = countSeeds(counted(bulkDocs(es)));
    EXPECT_EQ(seeds.distinct, kSeeded);
    EXPECT_EQ(seeds.duplicates, 0);
  }
}

// A few thousand queued Logstash documents replayed over UDP to a listener
// with the default socket buffer: every one arrives, once.
TEST_F(DeliveryWorkersE2ETest, UdpReplayOverrunsNoDefaultBuffer) {
  constexpr int kSeeded = 4000;
  const std::string queueDir = dir.Path("queue");
  ASSERT_NO_FATAL_FAILURE(seed(queueDir, "logstash.db", kSeeded));
  LineServer peer(LineServer::Transport::UDP);
  Agent agent(dir, {"-config", WriteConfig(dir, config(logstash(peer.port(), "udp"), queueDir))}, &devlog);
  ASSERT_TRUE(agent.WaitForLines("queued documents to Logstash (0 still waiting)", 1, 30s)) << agent.Stdout();
  const auto deadline = Clock::now() + 5s;
  SeedCount seeds;
  do {
    std::this_thread::sleep_for(50ms);
    seeds = countSeeds(counted(peer.Lines()));
  } while (seeds.distinct < kSeeded && Clock::now() < deadline);
  agent.Signal(SIGTERM);
  ASSERT_EQ(agent.Wait(15s), 0) << agent.Stdout();
  EXPECT_EQ(agent.Stderr(), "");
  EXPECT_EQ(seeds.distinct, kSeeded);
  EXPECT_EQ(seeds.duplicates, 0);
}

// Without the queue, SIGTERM while the cluster holds the pass: the agent
// lets the pass finish, ending with it, or with its ten-second limit when
// the cluster never answers; no pass starts after the signal.
TEST_F(DeliveryWorkersE2ETest, StopWithoutTheQueueLetsThePassInFlightFinishWithinItsLimit) {
  struct Case {
    const char* name;
    std::chrono::milliseconds answerAfter;
    // From the request's arrival to the agent's end.
    std::chrono::milliseconds atLeast;
    std::chrono::milliseconds below;
  };
  const Case cases[] = {
      {"hanging", 60s, 9s, 14s},
      {"answering after 3 s", 3s, 2500ms, 8s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir run;
    EsServer es;
    ASSERT_TRUE(es.ok());
    es.Script(script(accepted(c.answerAfter), 1));
    Agent agent(run,
                {"-config", WriteConfig(run, config(fmt::format("{}, {}", kStdout, ElasticsearchOutput(es.URL()))))},
                &devlog);
    const auto giveUp = Clock::now() + 10s;
    while (BulkCount(es) == 0 && agent.Running() && Clock::now() < giveUp) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(BulkCount(es), 1u) << agent.Stdout();
    const auto arrived = Clock::now();
    agent.Signal(SIGTERM);
    const std::optional<int> status = agent.Wait(20s);
    const auto took = Clock::now() - arrived;
    ASSERT_EQ(status, 0) << agent.Stdout();
    EXPECT_GE(took, c.atLeast) << agent.Stdout();
    EXPECT_LT(took, c.below) << agent.Stdout();
    EXPECT_EQ(agent.Stderr(), "");

    const std::string out = agent.Stdout();
    ASSERT_EQ(CountLines(out, kSignalLine), 1) << out;
    const std::string after = out.substr(out.find(kSignalLine));
    EXPECT_EQ(stdoutDocs(after).size(), 0u) << after;
    EXPECT_EQ(CountLines(after, "Metrics collected in"), 0) << after;
    EXPECT_EQ(BulkCount(es), 1u);
  }
}

}  // namespace
}  // namespace zavel::e2e
