// The delivery queue under the agent binary, with real peers on loopback and
// the real store on disk: a search cluster that refuses passes or pushes
// documents back, a Logstash listener that goes away, the agent killed with
// a full queue, a queue at its bound, a damaged record, a full disk, and a
// directory the agent cannot use. One-second interval.
#include "internal/queue/queue.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "internal/testing/es_server.h"
#include "internal/testing/line_server.h"
#include "tests/e2e/harness.h"

namespace zavel::e2e {
namespace {

using namespace std::chrono_literals;
using testing::BulkDocuments;
using testing::BulkRequests;
using testing::EsServer;
using testing::HttpReply;
using testing::LineServer;
using testing::Reply;
using Clock = std::chrono::steady_clock;

// The agent with the memory collector too and a queue in queueDir;
// outputs are the "output" section's members.
std::string config(const std::string& outputs, const std::string& queueDir, int maxMegabytes = 64) {
  return OneSecondConfig(outputs, fmt::format(R"("memory": {{"enabled": true}},
    "queue": {{"enabled": true, "directory": "{}", "max_megabytes": {}}})",
                                              queueDir, maxMegabytes));
}

// A 2xx bulk answer with one item per status.
HttpReply items(const std::vector<int>& statuses) {
  std::string body = R"({"took":1,"errors":true,"items":[)";
  for (size_t i = 0; i < statuses.size(); ++i) {
    if (i > 0) body += ',';
    if (statuses[i] < 300) {
      body += fmt::format(R"({{"index":{{"status":{}}}}})", statuses[i]);
    } else {
      body +=
          fmt::format(R"({{"index":{{"status":{},"error":{{"type":"t{}","reason":"r"}}}}}})", statuses[i], statuses[i]);
    }
  }
  return Reply(200, body + "]}");
}

// Waits while the agent runs until the condition holds; true when it does.
bool waitFor(Agent& agent, const std::function<bool()>& cond, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  for (;;) {
    if (cond()) return true;
    if (!agent.Running() || Clock::now() > deadline) return cond();
    std::this_thread::sleep_for(20ms);
  }
}

// "zm-YYYYMMDD" from the date the document's time stamp carries: the host's
// local date of that instant.
std::string ownIndex(const std::string& doc) {
  std::string date = StringMember(doc, "timestamp").substr(0, 10);
  date.erase(std::remove(date.begin(), date.end(), '-'), date.end());
  return "zm-" + date;
}

// The documents the cluster accepted, counted: every bulk answered with the
// default acceptance (the scripted ones are the first `scripted`).
std::map<std::string, int> accepted(EsServer& es, size_t scripted) {
  std::map<std::string, int> out;
  const auto all = BulkRequests(es);
  for (size_t i = scripted; i < all.size(); ++i) {
    for (const auto& [index, doc] : testing::BulkPairs(all[i].body)) {
      EXPECT_EQ(index, ownIndex(doc)) << doc;
      ++out[doc];
    }
  }
  return out;
}

// Writes documents into an output's queue file as an earlier run would
// have.
void seed(const std::string& path, const std::vector<std::pair<int64_t, std::string>>& records) {
  auto q = queue::Queue::Open(path, uint64_t{64} << 20);
  ASSERT_TRUE(q) << q.error().message();
  std::vector<queue::Record> r;
  for (const auto& [stamp, doc] : records) r.push_back(queue::Record{stamp, doc});
  ASSERT_TRUE((*q)->Push(r));
}

// A document of the given instant, in the encoder's form.
std::string seedDocument(const std::string& metric, int64_t stamp, size_t padTo = 0) {
  const auto t = static_cast<std::time_t>(stamp);
  std::tm tm{};
  localtime_r(&t, &tm);
  char when[32];
  std::strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string pad(padTo > 200 ? padTo - 200 : 0, 'p');
  return fmt::format(R"({{"fields":{{"pad":"{}"}},"hostname":"seed","labels":null,"metric":"{}",)"
                     R"("timestamp":"{}Z","value":1}})",
                     pad, metric, when);
}

class QueueE2ETest : public SyslogTest {
 protected:
  const std::string queueDir = dir.Path("queue");
};

// The cluster refuses five passes, then takes them: every document of
// every pass is indexed exactly once, each in the index of its own day,
// and the failed passes still count as failed.
TEST_F(QueueE2ETest, ElasticsearchRefusingFivePassesLosesNothing) {
  EsServer es;
  ASSERT_TRUE(es.ok());
  std::vector<HttpReply> script = {EsServer::InfoReply()};
  for (int i = 0; i < 5; ++i) script.push_back(Reply(500, "refused"));
  es.Script(script);

  Agent agent(dir, {"-config", WriteConfig(dir, config(ElasticsearchOutput(es.URL()), queueDir))}, &devlog);
  ASSERT_TRUE(waitFor(
      agent, [&] { return agent.Stdout().find("Delivered ") != std::string::npos && BulkRequests(es).size() >= 8; },
      20s))
      << agent.Stdout();
  agent.Signal(SIGTERM);
  ASSERT_EQ(agent.Wait(15s), 0) << agent.Stdout();
  EXPECT_EQ(agent.Stderr(), "");

  const std::string out = agent.Stdout();
  EXPECT_EQ(CountLines(out, "[ERROR] Error sending metrics to output: attempt 1 failed: [500 Internal Server Error]"),
            5);
  EXPECT_EQ(CountLines(out, "[INFO] Queued "), 5);
  const auto all = BulkRequests(es);
  std::vector<std::string> refused;
  for (size_t i = 0; i < 5; ++i) {
    for (auto& d : BulkDocuments(all[i].body)) refused.push_back(std::move(d));
  }
  const auto taken = accepted(es, 5);
  for (const auto& d : refused) EXPECT_EQ(taken.count(d) ? taken.at(d) : 0, 1) << d;
  for (const auto& [d, n] : taken) EXPECT_EQ(n, 1) << d;
  EXPECT_GT(taken.size(), refused.size());  // the live passes too
}

// The listener down for five passes: once it is back, every line of every
// pass arrives, once, each pass whole and in walk order, the queued passes
// oldest first.
TEST_F(QueueE2ETest, LogstashDownForFivePassesLosesNothing) {
  LineServer peer(LineServer::Transport::TCP);
  peer.Start();
  Agent agent(dir,
              {"-config", WriteConfig(dir, config(fmt::format(R"("logstash": {{"enabled": true, "host": "127.0.0.1",
                  "port": {}, "protocol": "tcp", "timeout_seconds": 1}})",
                                                              peer.port()),
                                                  queueDir))},
              &devlog);
  ASSERT_FALSE(peer.WaitForLines(1).empty()) << agent.Stdout();
  // Between two passes, so that none is cut in half.
  std::this_thread::sleep_for(300ms);
  peer.Stop();
  ASSERT_TRUE(agent.WaitForLines("[ERROR] Error sending metrics to output: ", 5, 15s)) << agent.Stdout();
  peer.Start();
  ASSERT_TRUE(agent.WaitForLines("queued documents to Logstash (0 still waiting)", 1, 40s)) << agent.Stdout();
  agent.Signal(SIGTERM);
  ASSERT_EQ(agent.Wait(15s), 0) << agent.Stdout();
  EXPECT_EQ(agent.Stderr(), "");

  const std::string out = agent.Stdout();
  const int passes = CountLines(out, "[DEBUG] Metrics collected in ");
  const auto lines = peer.Lines();
  // Each collector stamps its pass with one instant: the stamps tell the
  // passes apart, in arrival order.
  std::vector<std::string> stamps;
  std::map<std::string, std::vector<std::string>> byStamp;
  for (const auto& l : lines) {
    const std::string s = StringMember(l, "timestamp");
    if (stamps.empty() || stamps.back() != s) stamps.push_back(s);
    byStamp[s].push_back(StringMember(l, "metric"));
  }
  std::set<std::string> distinct(stamps.begin(), stamps.end());
  EXPECT_EQ(distinct.size(), stamps.size()) << "a pass arrived in pieces or twice";
  // Two collectors: two stamps a pass.
  EXPECT_EQ(static_cast<int>(distinct.size()), 2 * passes) << out;
  // The queued passes arrive oldest first: wherever the order goes back in
  // time, it is a replay following the live pass it came after.
  std::vector<std::string> replayed;
  for (size_t i = 1; i < stamps.size(); ++i) {
    if (stamps[i] < stamps[i - 1]) replayed.push_back(stamps[i]);
  }
  EXPECT_FALSE(replayed.empty());
  EXPECT_TRUE(std::is_sorted(replayed.begin(), replayed.end()));
  // Every pass whole: a collector's documents arrive together, the same
  // metrics as its first pass.
  const std::vector<std::string>& cpuWalk = byStamp[stamps[0]];
  for (const auto& [stamp, metrics] : byStamp) {
    if (metrics.front() == cpuWalk.front()) {
      EXPECT_EQ(metrics, cpuWalk) << stamp;
    }
  }
}

// kill -9 while the queue holds passes (and a document an earlier run left
// from three days ago): the next run, with the cluster back, delivers all of
// it at start, oldest first, each into its own day's index, before its first
// pass.
TEST_F(QueueE2ETest, KilledWithAFullQueueDeliversItAfterRestart) {
  const int64_t threeDaysAgo = static_cast<int64_t>(std::time(nullptr)) - 3 * 86400;
  const std::string old = seedDocument("seed.old", threeDaysAgo);
  ASSERT_TRUE(queue::PrepareDirectory(queueDir));
  seed(queueDir + "/elasticsearch.db", {{threeDaysAgo, old}});

  std::vector<std::string> queued = {old};
  {
    EsServer es;
    ASSERT_TRUE(es.ok());
    std::vector<HttpReply> script = {EsServer::InfoReply()};
    for (int i = 0; i < 30; ++i) script.push_back(Reply(500, "refused"));
    es.Script(script);
    Agent agent(dir, {"-config", WriteConfig(dir, config(ElasticsearchOutput(es.URL()), queueDir))}, &devlog);
    ASSERT_TRUE(agent.WaitForLines("[INFO] Queued ", 3, 15s)) << agent.Stdout();
    agent.Signal(SIGKILL);
    (void)agent.Wait(5s);
    // Every pass whose queueing was logged is promised; the one after it
    // may or may not have been kept.
    const int promised = CountLines(agent.Stdout(), "[INFO] Queued ");
    const auto all = BulkRequests(es);
    ASSERT_GE(all.size(), static_cast<size_t>(promised + 1));  // the start-up replay, refused
    for (int i = 1; i <= promised; ++i) {
      for (auto& d : BulkDocuments(all[i].body)) queued.push_back(std::move(d));
    }
  }

  EsServer es;
  ASSERT_TRUE(es.ok());
  Agent agent(dir, {"-config", WriteConfig(dir, config(ElasticsearchOutput(es.URL()), queueDir))}, &devlog);
  ASSERT_TRUE(agent.WaitForLines("[INFO] Delivered ", 1, 10s)) << agent.Stdout();
  agent.Signal(SIGTERM);
  ASSERT_EQ(agent.Wait(15s), 0) << agent.Stdout();

  const auto all = BulkRequests(es);
  ASSERT_FALSE(all.empty());
  // The first request is the replay, before any pass.
  const auto first = testing::BulkPairs(all[0].body);
  ASSERT_GE(first.size(), queued.size());
  for (size_t i = 0; i < queued.size(); ++i) EXPECT_EQ(first[i].second, queued[i]) << i;
  EXPECT_EQ(first[0].first, ownIndex(old));
  EXPECT_NE(ownIndex(old), ownIndex(first.back().second));  // not today's
  for (const auto& [doc, n] : accepted(es, 0)) EXPECT_EQ(n, 1) << doc;
}

// Inside a 2xx answer the cluster pushes back one document (429) and
// rejects one for its mapping: only the pushed-back one is sent again, and
// every other document of the pass is indexed once.
TEST_F(QueueE2ETest, PushedBackDocumentsAreSentAgainAlone) {
  EsServer es;
  ASSERT_TRUE(es.ok());
  Agent agent(dir, {"-config", WriteConfig(dir, config(ElasticsearchOutput(es.URL()), queueDir))}, &devlog);
  ASSERT_TRUE(waitFor(
      agent, [&] { return !BulkRequests(es).empty(); }, 10s))
      << agent.Stdout();
  const size_t n = BulkDocuments(BulkRequests(es)[0].body).size();
  ASSERT_GE(n, 3u);
  std::vector<int> statuses(n, 201);
  statuses[1] = 429;
  statuses[2] = 400;
  es.Script({items(statuses)});
  ASSERT_TRUE(waitFor(
      agent, [&] { return BulkRequests(es).size() >= 4; }, 10s))
      << agent.Stdout();
  agent.Signal(SIGTERM);
  ASSERT_EQ(agent.Wait(15s), 0) << agent.Stdout();

  const auto all = BulkRequests(es);
  const auto pass = BulkDocuments(all[1].body);
  ASSERT_EQ(pass.size(), n);
  EXPECT_EQ(BulkDocuments(all[2].body), std::vector<std::string>{pass[1]});
  // Indexed once: what the pass's answer took, and the one sent again.
  std::map<std::string, int> indexed;
  for (size_t i = 0; i < n; ++i) {
    if (statuses[i] == 201) ++indexed[pass[i]];
  }
  ++indexed[pass[1]];
  for (const auto& d : pass) EXPECT_EQ(indexed[d], d == pass[2] ? 0 : 1) << d;
  const std::string out = agent.Stdout();
  EXPECT_EQ(CountLines(out, fmt::format("[ERROR] Elasticsearch rejected 1 of {} documents, first error: t400: r", n)),
            1)
      << out;
  EXPECT_EQ(CountLines(out, fmt::format("[WARN] Elasticsearch pushed back 1 of {} documents, first error: t429: r", n)),
            1);
  EXPECT_EQ(CountLines(out, "[ERROR] Error sending metrics to output"), 0);
}

// A queue at its bound drops its oldest documents with one WARN line a
// pass, and a flipped byte costs its record alone, with a WARN; what is
// left is delivered, oldest first.
TEST_F(QueueE2ETest, BoundAndDamageCostOnlyWhatTheyMust) {
  const int64_t now = static_cast<int64_t>(std::time(nullptr));
  struct Case {
    const char* name;
    int seeded;
    size_t docBytes;
    int maxMegabytes;
    bool flip;  // a byte of the fifth seeded document
    std::vector<HttpReply> script;
  };
  const Case cases[] = {
      {"full", 2400, 500, 1, false, {EsServer::InfoReply(), Reply(500, "refused"), Reply(500, "refused")}},
      {"damaged", 10, 300, 64, true, {EsServer::InfoReply()}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir run;
    const std::string qdir = run.Path("queue");
    ASSERT_TRUE(queue::PrepareDirectory(qdir));
    std::vector<std::pair<int64_t, std::string>> records;
    for (int i = 0; i < c.seeded; ++i) {
      records.emplace_back(now, seedDocument(fmt::format("seed.{:05d}", i), now, c.docBytes));
    }
    const std::string db = qdir + "/elasticsearch.db";
    seed(db, records);
    if (c.flip) {
      std::string bytes = testing::ReadFile(db);
      const size_t at = bytes.find("seed.00004");
      ASSERT_NE(at, std::string::npos);
      bytes[at + 9] = '9';
      std::ofstream(db, std::ios::binary | std::ios::trunc) << bytes;
    }

    EsServer es;
    ASSERT_TRUE(es.ok());
    es.Script(c.script);
    Agent agent(run, {"-config", WriteConfig(run, config(ElasticsearchOutput(es.URL()), qdir, c.maxMegabytes))},
                &devlog);
    ASSERT_TRUE(agent.WaitForLines("(0 still waiting)", 1, 20s)) << agent.Stdout();
    agent.Signal(SIGTERM);
    ASSERT_EQ(agent.Wait(15s), 0) << agent.Stdout();
    const std::string out = agent.Stdout();

    std::vector<std::string> seedsDelivered;
    for (const auto& [doc, n] : accepted(es, c.script.size() - 1)) {
      EXPECT_EQ(n, 1) << doc;
      if (StringMember(doc, "metric").starts_with("seed.")) seedsDelivered.push_back(StringMember(doc, "metric"));
    }
    std::sort(seedsDelivered.begin(), seedsDelivered.end());
    std::vector<std::string> want;
    if (c.flip) {
      EXPECT_EQ(CountLines(out, "[WARN] Skipped 1 damaged document in the queue for Elasticsearch"), 1) << out;
      for (int i = 0; i < c.seeded; ++i) {
        if (i != 4) want.push_back(fmt::format("seed.{:05d}", i));
      }
    } else {
      const std::string warn = "[WARN] Queue for Elasticsearch is full: dropped the ";
      ASSERT_EQ(CountLines(out, warn), 1) << out;  // one refused pass, one line
      const size_t at = out.find(warn) + warn.size();
      const int dropped = std::stoi(out.substr(at));
      ASSERT_GT(dropped, 0);
      ASSERT_LT(dropped, c.seeded);
      for (int i = dropped; i < c.seeded; ++i) want.push_back(fmt::format("seed.{:05d}", i));
    }
    EXPECT_EQ(seedsDelivered, want);
  }
}

// A disk that fills up under a running agent: each pass that cannot be
// queued says so at ERROR and is dropped, and the agent goes on.
TEST_F(QueueE2ETest, FullDiskGivesErrorsAndARunningAgent) {
  ASSERT_TRUE(queue::PrepareDirectory(queueDir));
  ASSERT_EQ(::mount("tmpfs", queueDir.c_str(), "tmpfs", 0, "size=1m"), 0) << ErrnoText(errno);
  struct Unmount {
    std::string at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{queueDir};

  EsServer es;
  ASSERT_TRUE(es.ok());
  std::vector<HttpReply> script = {EsServer::InfoReply()};
  for (int i = 0; i < 60; ++i) script.push_back(Reply(500, "refused"));
  es.Script(script);
  Agent agent(dir,
              {"-config",
               WriteConfig(dir, config(R"("stdout": {"enabled": true}, )" + ElasticsearchOutput(es.URL()), queueDir))},
              &devlog);
  ASSERT_TRUE(agent.WaitForLines("[INFO] Queued ", 1, 10s)) << agent.Stdout();
  {
    std::ofstream f(queueDir + "/filler", std::ios::binary);
    const std::string block(4096, 'f');
    while (f.write(block.data(), block.size()) && f.flush()) {
    }
  }
  ASSERT_TRUE(agent.WaitForLines("[ERROR] Failed to queue ", 3, 15s)) << agent.Stdout();
  EXPECT_TRUE(agent.Running());
  agent.Signal(SIGTERM);
  ASSERT_EQ(agent.Wait(15s), 0) << agent.Stdout();
  EXPECT_EQ(agent.Stderr(), "");
  const std::string out = agent.Stdout();
  EXPECT_GE(CountLines(out, "documents for Elasticsearch, they are dropped: write to " + queueDir +
                                "/elasticsearch.db: database or disk is full"),
            3)
      << out;
  EXPECT_EQ(CountLines(out, "exiting"), 0);
}

// A queue directory the agent cannot create or write: a clear line at start,
// and the agent runs without the queue. One another agent holds: status 1.
TEST_F(QueueE2ETest, UnusableDirectoryIsAnErrorAndAHeldQueueStopsTheAgent) {
  const std::string file = dir.WriteFile("file", "x");
  const std::string ro = dir.Path("ro");
  ASSERT_TRUE(queue::PrepareDirectory(ro));
  ASSERT_EQ(::mount("tmpfs", ro.c_str(), "tmpfs", MS_RDONLY, "size=64k"), 0) << ErrnoText(errno);
  struct Unmount {
    std::string at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{ro};
  const std::string logstash = fmt::format(
      R"("logstash": {{"enabled": true, "host": "127.0.0.1", "port": {}, "protocol": "tcp"}})", testing::UnusedPort());

  struct Case {
    const char* name;
    std::string directory;
    std::string error;
  };
  const Case cases[] = {
      {"a file on the way", file + "/queue", "create directory " + file + "/queue: not a directory"},
      {"a read-only file system", ro + "/queue", "create directory " + ro + "/queue: read-only file system"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Agent agent(dir, {"-config", WriteConfig(dir, config(logstash, c.directory))}, &devlog);
    ASSERT_TRUE(agent.WaitForLines("[ERROR] Error sending metrics to output: ", 2, 15s)) << agent.Stdout();
    agent.Signal(SIGTERM);
    EXPECT_EQ(agent.Wait(15s), 0) << agent.Stdout();
    EXPECT_EQ(CountLines(agent.Stdout(), "[ERROR] Failed to open the delivery queue: " + c.error +
                                             "; logstash runs without it and tries again each pass"),
              1)
        << agent.Stdout();
  }

  const std::string cfg = WriteConfig(dir, config(logstash, queueDir));
  Agent first(dir, {"-config", cfg}, &devlog);
  ASSERT_TRUE(first.WaitForStdout("[INFO] Queue for Logstash at ", 10s)) << first.Stdout();
  Agent second(dir, {"-config", cfg}, &devlog);
  EXPECT_EQ(second.Wait(10s), 1) << second.Stdout();
  EXPECT_EQ(CountLines(second.Stdout(), "[ERROR] Failed to open the delivery queue: "), 1) << second.Stdout();
  EXPECT_EQ(CountLines(second.Stdout(), queueDir + "/logstash.db: database is locked"), 1) << second.Stdout();
  EXPECT_TRUE(first.Running());
  first.Signal(SIGTERM);
  EXPECT_EQ(first.Wait(15s), 0);
}

}  // namespace
}  // namespace zavel::e2e
