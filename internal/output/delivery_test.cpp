// The delivery layer. Its queue with the Elasticsearch and Logstash peers:
// real loopback peers, a real store in a temporary folder, a clock that
// moves only when told, each pass delivered on the test's thread. Then its
// worker: the hand-off of passes to a peer that is slow, and Close.
#include "internal/output/delivery.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <ctime>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/config/config.h"
#include "internal/output/document.h"
#include "internal/output/elasticsearch/output.h"
#include "internal/output/logstash.h"
#include "internal/testing/es_server.h"
#include "internal/testing/fake_clock.h"
#include "internal/testing/line_server.h"
#include "internal/testing/send_pass.h"
#include "internal/testing/tempdir.h"

namespace zavel::output {
namespace {

using collector::LabelMap;
using collector::Metric;
using collector::Metrics;
using std::chrono::seconds;
using ::testing::Contains;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::Not;
using zavel::testing::BulkDocuments;
using zavel::testing::BulkPairs;
using zavel::testing::BulkRequests;
using zavel::testing::CompactDocuments;
using zavel::testing::EsServer;
using zavel::testing::FakeClock;
using zavel::testing::HttpReply;
using zavel::testing::LineServer;
using zavel::testing::Reply;
using zavel::testing::TempDir;

// Noon of the given day, host time.
Timestamp Noon(int year, int month, int day) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = 12;
  tm.tm_isdst = -1;
  return Timestamp{std::mktime(&tm), 0, 0};
}

// n documents stamped at the given instant, told apart by their value.
Metrics Snapshot(int n, Timestamp stamp, double firstValue = 0) {
  Metrics m;
  m.Hostname = "web-1";
  for (int i = 0; i < n; ++i) {
    Metric x;
    x.Name = "cpu.usage";
    x.Value = firstValue + i;
    x.Timestamp = stamp;
    x.Labels = LabelMap{{"core", std::to_string(i)}};
    m.EditList(collector::kCPU).push_back(std::move(x));
  }
  return m;
}

std::vector<std::string> Concat(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A 2xx bulk answer with one item per status.
HttpReply Items(const std::vector<int>& statuses) {
  std::string body = R"({"took":1,"errors":true,"items":[)";
  for (size_t i = 0; i < statuses.size(); ++i) {
    if (i > 0) body += ',';
    const int s = statuses[i];
    if (s < 300) {
      body += fmt::format(R"({{"index":{{"status":{}}}}})", s);
    } else {
      body += fmt::format(R"({{"index":{{"status":{},"error":{{"type":"{}","reason":"item {}"}}}}}})", s,
                          s == 429 ? "es_rejected_execution_exception" : "mapper_parsing_exception", i);
    }
  }
  return Reply(200, body + "]}");
}

class DeliveryTest : public ::testing::Test {
 protected:
  std::unique_ptr<queue::Queue> OpenQueue(const std::string& name) {
    auto q = queue::Queue::Open(dir.Path(name + ".db"), 1 << 20);
    EXPECT_TRUE(q) << q.error().message();
    return q ? std::move(*q) : nullptr;
  }

  // The output as the factory builds it, never started: each pass is
  // delivered on the test's thread.
  std::unique_ptr<DeliveringOutput> Elasticsearch(const EsServer& es, bool withQueue = true) {
    return Elasticsearch(es.URL(), withQueue);
  }
  std::unique_ptr<DeliveringOutput> Elasticsearch(const std::string& url, bool withQueue,
                                                  bool buildUnreachable = false) {
    config::ElasticsearchConfig c;
    c.URL = url;
    c.Index = "metrics";
    auto peer = NewElasticsearchOutput(c, log, clock, {}, buildUnreachable);
    if (!peer) return nullptr;
    auto out = std::make_unique<DeliveringOutput>("elasticsearch", std::move(*peer), nullptr, log, clock);
    if (withQueue) out->UseQueue(OpenQueue("elasticsearch"));
    return out;
  }

  // One live pass into the daily index of the fake clock's day.
  Status Send(Output& out, const Metrics& m) { return zavel::testing::SendPass(out, m, clock->WallNow().seconds); }

  [[nodiscard]] bool Logged(const std::string& line) const {
    const auto lines = log->CapturedText();
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }

  TempDir dir;
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>(Noon(2024, 5, 1));
  std::shared_ptr<logger::Logger> log = logger::Logger::NewCapturing();
};

// A pass the cluster refused is queued whole, the pass still fails as it
// would without the queue; right after the next delivered pass, a day
// later, the queued documents go out in their own day's index, the live
// pass in today's.
TEST_F(DeliveryTest, ElasticsearchFailedPassGoesOutLaterIntoItsOwnDay) {
  EsServer es;
  ASSERT_TRUE(es.ok());
  auto out = Elasticsearch(es);
  ASSERT_NE(out, nullptr);
  const Metrics first = Snapshot(3, Noon(2024, 5, 1));
  es.Script({Reply(400, R"({"error":"bad"})")});
  const auto st = Send(*out, first);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), R"(attempt 1 failed: [400 Bad Request] {"error":"bad"})");
  EXPECT_TRUE(Logged("[INFO] Queued 3 undelivered documents for Elasticsearch (3 waiting)"));
  EXPECT_EQ(out->Figures()->documents, 3u);

  clock->SetWall(Noon(2024, 5, 2));
  const Metrics second = Snapshot(2, Noon(2024, 5, 2), 10);
  ASSERT_TRUE(Send(*out, second));
  EXPECT_EQ(out->Figures()->documents, 0u);
  EXPECT_EQ(out->Figures()->dropped, 0u);
  EXPECT_TRUE(Logged("[INFO] Delivered 3 queued documents to Elasticsearch (0 still waiting)"));

  const auto bulks = BulkRequests(es);
  ASSERT_EQ(bulks.size(), 3u);
  const auto live = BulkPairs(bulks[1].body);
  const auto replayed = BulkPairs(bulks[2].body);
  EXPECT_EQ(BulkDocuments(bulks[1].body), CompactDocuments(second));
  EXPECT_EQ(BulkDocuments(bulks[2].body), CompactDocuments(first));
  for (const auto& [index, doc] : live) EXPECT_EQ(index, "metrics-20240502");
  for (const auto& [index, doc] : replayed) EXPECT_EQ(index, "metrics-20240501");
  EXPECT_EQ(bulks[2].target, "/_bulk?refresh=true");

  // Nothing left: a further replay sends nothing.
  out->ReplayNow();
  EXPECT_EQ(BulkRequests(es).size(), 3u);
}

// Inside a 2xx answer, documents pushed back (429, 5xx) are sent again, and
// only those, within the pass's attempts and pauses; a mapping conflict is
// logged and never resent; what is still pushed back after the last attempt
// is queued, and the pass counts as delivered when any of it was taken (so
// the queue is replayed right after it). Without a queue, nothing is sent
// again.
TEST_F(DeliveryTest, ElasticsearchPushedBackDocumentsAreSentAgainAlone) {
  struct Case {
    const char* name;
    bool withQueue;
    std::vector<HttpReply> script;
    // The documents of each bulk request, by position in the pass; the
    // replay after the pass included.
    std::vector<std::vector<size_t>> sent;
    size_t queued;
    std::vector<seconds> pauses;
  };
  const std::vector<size_t> all = {0, 1, 2, 3};
  const Case cases[] = {
      {"one 429 and one 503 taken on the second attempt",
       true,
       {Items({201, 429, 201, 503}), Items({201, 201})},
       {all, {1, 3}},
       0,
       {seconds(1)}},
      {"mapping conflict beside a 429: only the 429 again",
       true,
       {Items({400, 429, 201, 201}), Items({201})},
       {all, {1}},
       0,
       {seconds(1)}},
      {"pushed back on every attempt: queued, and pushed back again by the replay",
       true,
       {Items({201, 429, 201, 201}), Items({429}), Items({429}), Items({429}), Items({429})},
       {all, {1}, {1}, {1}, {1}},
       1,
       {seconds(1), seconds(2), seconds(4)}},
      {"without a queue: logged, not sent again", false, {Items({201, 429, 201, 201})}, {all}, 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EsServer es;
    ASSERT_TRUE(es.ok());
    clock = std::make_shared<FakeClock>(Noon(2024, 5, 1));
    log->ClearCaptured();
    TempDir fresh;
    auto out = Elasticsearch(es, false);
    ASSERT_NE(out, nullptr);
    if (c.withQueue) {
      auto q = queue::Queue::Open(fresh.Path("es.db"), 1 << 20);
      ASSERT_TRUE(q);
      out->UseQueue(std::move(*q));
    }
    es.Script(c.script);
    const Metrics m = Snapshot(4, Noon(2024, 5, 1));
    const auto docs = CompactDocuments(m);
    const auto st = Send(*out, m);
    EXPECT_TRUE(st) << st.error().message();
    const auto bulks = BulkRequests(es);
    ASSERT_EQ(bulks.size(), c.sent.size());
    for (size_t i = 0; i < bulks.size(); ++i) {
      std::vector<std::string> want;
      for (size_t at : c.sent[i]) want.push_back(docs[at]);
      EXPECT_EQ(BulkDocuments(bulks[i].body), want) << "request " << i;
    }
    std::vector<seconds> pauses;
    for (const auto d : clock->Sleeps()) pauses.push_back(std::chrono::duration_cast<seconds>(d));
    EXPECT_EQ(pauses, c.pauses);
    EXPECT_EQ(out->Figures() ? out->Figures()->documents : 0, c.queued);
  }
  // The mapping conflict's line is the one a pass without a queue logs.
  EXPECT_THAT(log->CapturedText(), Contains("[ERROR] Elasticsearch rejected 1 of 4 documents, first error: "
                                            "es_rejected_execution_exception: item 1"));
}

// Every way a whole request fails queues the whole pass, with the error a
// pass without a queue returns.
TEST_F(DeliveryTest, ElasticsearchFailedRequestsQueueThePass) {
  struct Case {
    const char* name;
    std::vector<HttpReply> script;
    std::string error;
  };
  const Case cases[] = {
      {"refused by status", {Reply(403, "no")}, "attempt 1 failed: [403 Forbidden] no"},
      {"always busy", std::vector<HttpReply>(12, Reply(503, "busy")),
       "all attempts failed, last error: attempt 4 failed: [503 Service Unavailable] busy"},
      {"every document rejected for a mapping",
       {Items({400, 400})},
       "attempt 1 failed: [200 OK] all 2 documents rejected, first error: mapper_parsing_exception: item 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EsServer es;
    ASSERT_TRUE(es.ok());
    TempDir fresh;
    auto out = Elasticsearch(es, false);
    ASSERT_NE(out, nullptr);
    auto q = queue::Queue::Open(fresh.Path("es.db"), 1 << 20);
    ASSERT_TRUE(q);
    out->UseQueue(std::move(*q));
    es.Script(c.script);
    const auto st = Send(*out, Snapshot(2, Noon(2024, 5, 1)));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.error);
    // Rejected documents are never queued: the cluster would refuse them
    // again.
    EXPECT_EQ(out->Figures()->documents, std::string_view(c.name).starts_with("every") ? 0u : 2u);
  }
}

// A replay sends what is queued in batches, keeps what the cluster pushes
// back and stops there, drops what it rejects for good, stops at a failed
// request with everything still queued, and waits for each answer within
// the request's own limit.
TEST_F(DeliveryTest, ElasticsearchReplayStopsAndKeepsWhatWasNotTaken) {
  EsServer es;
  ASSERT_TRUE(es.ok());
  auto out = Elasticsearch(es);
  ASSERT_NE(out, nullptr);
  es.Script({Reply(400, "no")});
  const Metrics m = Snapshot(4, Noon(2024, 5, 1));
  const auto docs = CompactDocuments(m);
  ASSERT_FALSE(Send(*out, m));
  ASSERT_EQ(out->Figures()->documents, 4u);

  // A replay has no time budget of its own that could cut it short: a
  // request it sends always finishes within its own limit, so a late answer
  // is still read (here a refusal: everything stays).
  HttpReply late = Reply(400, "no");
  late.delay = std::chrono::milliseconds(300);
  es.Script({late});
  clock->Advance(std::chrono::hours(1));
  out->ReplayNow();
  EXPECT_EQ(BulkRequests(es).size(), 2u);
  EXPECT_EQ(out->Figures()->documents, 4u);
  EXPECT_TRUE(
      Logged("[WARN] Delivering queued documents to Elasticsearch stopped: [400 Bad Request] no (4 still waiting)"));

  es.Script({Reply(503, "busy"), Reply(503, "busy"), Reply(503, "busy")});
  out->ReplayNow();
  EXPECT_EQ(BulkRequests(es).size(), 5u);  // the client's quick tries, no further attempt
  EXPECT_EQ(out->Figures()->documents, 4u);
  EXPECT_TRUE(Logged(
      "[WARN] Delivering queued documents to Elasticsearch stopped: [503 Service Unavailable] busy (4 still waiting)"));

  es.Script({Items({201, 429, 400, 201})});
  out->ReplayNow();
  EXPECT_EQ(BulkRequests(es).size(), 6u);  // stopped at the push-back
  EXPECT_EQ(out->Figures()->documents, 1u);
  EXPECT_TRUE(Logged("[ERROR] Elasticsearch rejected 1 of 4 documents, first error: mapper_parsing_exception: item 2"));

  out->ReplayNow();
  const auto bulks = BulkRequests(es);
  ASSERT_EQ(bulks.size(), 7u);
  EXPECT_EQ(BulkDocuments(bulks[6].body), std::vector<std::string>{docs[1]});
  EXPECT_EQ(out->Figures()->documents, 0u);
}

// With the queue on, a cluster that cannot be reached at start still gets
// its output, so that passes are kept until it answers; without, the
// output is left out as before.
TEST_F(DeliveryTest, ElasticsearchUnreachableAtStartIsBuiltOnlyWithTheQueue) {
  const std::string url = fmt::format("http://127.0.0.1:{}", zavel::testing::UnusedPort());
  EXPECT_EQ(Elasticsearch(url, false, false), nullptr);
  log->ClearCaptured();
  auto out = Elasticsearch(url, true, true);
  ASSERT_NE(out, nullptr);
  EXPECT_THAT(log->CapturedText(),
              Contains("[WARN] Building the Elasticsearch output anyway: its passes are queued until the cluster "
                       "answers"));
  EXPECT_FALSE(Send(*out, Snapshot(2, Noon(2024, 5, 1))));
  EXPECT_EQ(out->Figures()->documents, 2u);
}

class DeliveryLogstashTest : public DeliveryTest {
 protected:
  std::unique_ptr<DeliveringOutput> Logstash(uint16_t port) {
    config::LogstashConfig c;
    c.Enabled = true;
    c.Host = "127.0.0.1";
    c.Port = port;
    c.Protocol = "tcp";
    c.Timeout = 5;
    auto out = std::make_unique<DeliveringOutput>("logstash", NewLogstashOutput(log, c, clock, net::NewDialer(clock)),
                                                  nullptr, log, clock);
    out->UseQueue(OpenQueue("logstash"));
    return out;
  }
};

// The peer away for two passes: both are queued whole, and once it is back
// the live pass goes first, then (replayed right after it) the queued
// ones, oldest first, each in walk order.
TEST_F(DeliveryLogstashTest, PassesWhileThePeerIsAwayArriveInOrder) {
  LineServer peer(LineServer::Transport::TCP);
  peer.Start();
  auto out = Logstash(peer.port());
  peer.WaitForAccepted(1);
  const Metrics p1 = Snapshot(3, Noon(2024, 5, 1), 0);
  const Metrics p2 = Snapshot(3, Noon(2024, 5, 1), 10);
  const Metrics p3 = Snapshot(3, Noon(2024, 5, 1), 20);
  const Metrics p4 = Snapshot(3, Noon(2024, 5, 1), 30);
  ASSERT_TRUE(Send(*out, p1));
  ASSERT_EQ(peer.WaitForLines(3).size(), 3u);

  peer.Stop();
  EXPECT_FALSE(Send(*out, p2));  // the peer reset the connection
  clock->Advance(seconds(60));
  EXPECT_FALSE(Send(*out, p3));  // no connection
  EXPECT_EQ(out->Figures()->documents, 6u);

  peer.Start();
  clock->Advance(seconds(60));
  ASSERT_TRUE(Send(*out, p4));
  EXPECT_EQ(out->Figures()->documents, 0u);
  EXPECT_THAT(peer.WaitForLines(12),
              ElementsAreArray(Concat(Concat(Concat(CompactDocuments(p1), CompactDocuments(p4)), CompactDocuments(p2)),
                                      CompactDocuments(p3))));
  EXPECT_TRUE(Logged("[INFO] Delivered 6 queued documents to Logstash (0 still waiting)"));
}

// A replay to a peer that is down keeps everything, and says so.
TEST_F(DeliveryLogstashTest, ReplayToAnAbsentPeerKeepsEverything) {
  LineServer peer(LineServer::Transport::TCP);
  peer.Start();
  const uint16_t port = peer.port();
  peer.Stop();
  auto out = Logstash(port);
  EXPECT_FALSE(Send(*out, Snapshot(2, Noon(2024, 5, 1))));
  clock->Advance(seconds(60));
  out->ReplayNow();
  EXPECT_EQ(out->Figures()->documents, 2u);
  EXPECT_THAT(log->CapturedText(),
              Contains(HasSubstr("[WARN] Delivering queued documents to Logstash stopped: failed to establish "
                                 "connection to Logstash: ")));
}

// ---- the worker ----

// A peer that holds each delivery until the test lets one through (it then
// takes everything) or until the output calls it off (it then takes
// nothing). Its limit is long: a Close that waited for it would show.
class HeldPeer final : public Deliverer {
 public:
  struct Call {
    size_t docs;
    bool replay;
  };

  explicit HeldPeer(int cancelFd)
      : cancelFd_(cancelFd), release_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK | EFD_SEMAPHORE)) {}

  [[nodiscard]] std::string_view Display() const override { return "Peer"; }
  [[nodiscard]] Clock::Duration PassLimit() const override { return std::chrono::seconds(60); }
  [[nodiscard]] Status Close() override { return {}; }

  [[nodiscard]] Delivery Deliver(const DeliveryRequest& req) override {
    {
      std::lock_guard lock(mu_);
      calls_.push_back(Call{req.docs.size(), req.replay});
      changed_.notify_all();
    }
    pollfd fds[2] = {{release_.get(), POLLIN, 0}, {cancelFd_, POLLIN, 0}};
    Delivery d;
    if (::poll(fds, 2, 30000) > 0 && (fds[0].revents & POLLIN) != 0) {
      uint64_t one = 0;
      (void)!::read(release_.get(), &one, sizeof one);
      return d;
    }
    std::lock_guard lock(mu_);
    ++calledOff_;
    d.status = Fail("delivery called off", ErrorCode::Cancelled);
    for (size_t i = 0; i < req.docs.size(); ++i) d.undelivered.push_back(i);
    return d;
  }

  // Lets n deliveries through, now or when they come.
  void Release(uint64_t n = 1) { (void)!::write(release_.get(), &n, sizeof n); }

  // Waits (bounded) until n deliveries have begun.
  bool WaitForCalls(size_t n) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return calls_.size() >= n; });
  }
  std::vector<Call> Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  size_t CalledOff() {
    std::lock_guard lock(mu_);
    return calledOff_;
  }

 private:
  int cancelFd_;
  Fd release_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<Call> calls_;
  size_t calledOff_ = 0;
};

class DeliveryWorkerTest : public DeliveryTest {
 protected:
  // A started output over a HeldPeer, in the loop's third place. Only one
  // output of a test has a queue.
  void Build(bool withQueue) {
    auto cancel = std::make_shared<Cancel>();
    auto peer = std::make_unique<HeldPeer>(cancel->fd());
    held = peer.get();
    out = std::make_unique<DeliveringOutput>("peer", std::move(peer), cancel, log, clock);
    if (withQueue) out->UseQueue(OpenQueue("peer"));
    out->Start(sink, 2);
  }

  // Hands over pass `id` of n documents; the loop never waits.
  void Hand(uint64_t id, int n) {
    // The snapshot need only outlive the call: the encoded pass owns its
    // text.
    const Metrics m = Snapshot(n, Noon(2024, 5, 1), 100.0 * static_cast<double>(id));
    EXPECT_EQ(out->Send(Pass{id, m, EncodedPass::Encode(m, Noon(2024, 5, 1).seconds)}), std::nullopt);
  }

  // Waits (bounded) until the sink holds n outcomes in all; they are kept
  // by pass.
  void WaitForOutcomes(size_t n) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (outcomes.size() < n && std::chrono::steady_clock::now() < end) {
      pollfd p{sink.fd(), POLLIN, 0};
      (void)::poll(&p, 1, 100);
      for (Outcome& o : sink.Take()) outcomes.insert_or_assign(o.pass, std::move(o));
    }
    ASSERT_EQ(outcomes.size(), n);
  }

  // Waits (bounded) until the line is logged.
  bool WaitForLine(const std::string& line) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!Logged(line)) {
      if (std::chrono::steady_clock::now() >= end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

  void TearDown() override {
    if (held != nullptr) held->Release(16);  // nothing stays held past a failed assertion
  }

  OutcomeSink sink;
  std::unique_ptr<DeliveringOutput> out;
  HeldPeer* held = nullptr;
  std::map<uint64_t, Outcome> outcomes;
};

// A slow peer: one pass is in flight, the next waits in the hand-off, and a
// third has nowhere to wait. Without a queue the oldest waiting pass gives
// way (it fails at once, and the newest snapshot goes next); with one the
// third goes to the disk queue (kept) and out with the backlog once the
// peer takes the live passes.
TEST_F(DeliveryWorkerTest, ASlowPeerHoldsOnePassAndDropsOrQueuesTheRest) {
  for (const bool withQueue : {false, true}) {
    SCOPED_TRACE(withQueue ? "with a queue" : "without a queue");
    log->ClearCaptured();
    outcomes.clear();
    Build(withQueue);
    Hand(1, 1);
    ASSERT_TRUE(held->WaitForCalls(1));
    Hand(2, 2);
    Hand(3, 3);
    WaitForOutcomes(1);  // before the peer has taken anything
    if (!withQueue) {
      EXPECT_TRUE(Logged("[WARN] Delivery to Peer is behind: dropped a waiting pass of 2 documents"));
      // Let go untried, like a tick that came during a pass: neither
      // delivered nor failed.
      ASSERT_TRUE(outcomes.contains(2));
      EXPECT_TRUE(outcomes[2].dropped);
      EXPECT_FALSE(outcomes[2].kept);
    } else {
      EXPECT_TRUE(Logged("[INFO] Queued 3 undelivered documents for Peer (3 waiting)"));
      // Safe in the queue: no failure.
      ASSERT_TRUE(outcomes.contains(3));
      EXPECT_TRUE(outcomes[3].status);
      EXPECT_TRUE(outcomes[3].kept);
      EXPECT_EQ(out->Figures()->documents, 3u);
    }
    held->Release(3);
    WaitForOutcomes(3);
    for (const auto& [id, o] : outcomes) {
      EXPECT_EQ(o.output, 2u);
      if (id == 1 || id == (withQueue ? 2u : 3u)) {
        EXPECT_TRUE(o.status) << "pass " << id;
      }
    }
    if (withQueue) {
      ASSERT_TRUE(WaitForLine("[INFO] Delivered 3 queued documents to Peer (0 still waiting)"));
      EXPECT_EQ(out->Figures()->documents, 0u);
    }
    ASSERT_TRUE(out->Close());
    std::vector<std::pair<size_t, bool>> calls;
    for (const auto& c : held->Calls()) calls.emplace_back(c.docs, c.replay);
    using Want = std::vector<std::pair<size_t, bool>>;
    const Want want = withQueue ? Want{{1, false}, {2, false}, {3, true}} : Want{{1, false}, {3, false}};
    EXPECT_EQ(calls, want);
    held = nullptr;
  }
}

// A queue that could not be opened at start is tried before each pass on
// the worker; once open, the loop's thread sees it (figures, the hand-off
// past a busy worker) without a race.
TEST_F(DeliveryWorkerTest, QueueThatFailedAtStartOpensBeforeALaterPass) {
  auto cancel = std::make_shared<Cancel>();
  auto peer = std::make_unique<HeldPeer>(cancel->fd());
  held = peer.get();
  out = std::make_unique<DeliveringOutput>("peer", std::move(peer), cancel, log, clock);
  int tries = 0;
  out->UseQueueLater(
      [&]() -> Result<std::unique_ptr<queue::Queue>> {
        if (++tries == 1) return Fail("disk full", ErrorCode::Io);
        return OpenQueue("peer");
      },
      Error("disk full"));
  out->Start(sink, 0);
  EXPECT_FALSE(out->Figures());
  Hand(1, 1);  // the first try fails as at start: nothing new is logged
  ASSERT_TRUE(held->WaitForCalls(1));
  held->Release();
  WaitForOutcomes(1);
  EXPECT_FALSE(out->Figures());
  EXPECT_FALSE(Logged("still cannot be opened"));
  Hand(2, 2);
  ASSERT_TRUE(held->WaitForCalls(2));
  ASSERT_TRUE(WaitForLine("[INFO] Queue for Peer at " + dir.Path("peer.db") + ": 0 documents waiting"));
  ASSERT_TRUE(out->Figures());
  Hand(3, 3);
  Hand(4, 4);  // past the hand-off: into the queue that opened late
  EXPECT_TRUE(Logged("[INFO] Queued 4 undelivered documents for Peer (4 waiting)"));
  EXPECT_EQ(out->Figures()->documents, 4u);
  held->Release(8);
  WaitForOutcomes(4);
  ASSERT_TRUE(out->Close());
  held = nullptr;
  EXPECT_EQ(tries, 2);
}

// Close while the peer holds a delivery and a pass waits. With a queue the
// delivery is called off at once and both passes are safe in the queue;
// without one the delivery in flight may finish (it would be lost
// otherwise) and the waiting pass is dropped.
TEST_F(DeliveryWorkerTest, CloseCallsOffOnlyWhatTheQueueKeeps) {
  for (const bool withQueue : {false, true}) {
    SCOPED_TRACE(withQueue ? "with a queue" : "without a queue");
    log->ClearCaptured();
    outcomes.clear();
    Build(withQueue);
    Hand(1, 3);
    ASSERT_TRUE(held->WaitForCalls(1));
    Hand(2, 2);
    // Without a queue the peer takes the pass a moment after Close began.
    std::thread later;
    if (!withQueue) {
      later = std::thread([peer = held] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        peer->Release();
      });
    }
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(out->Close());
    const auto took = std::chrono::steady_clock::now() - start;
    if (later.joinable()) later.join();
    // Far below the peer's limit of 60 s either way.
    EXPECT_LT(took, std::chrono::seconds(5));
    WaitForOutcomes(1);
    ASSERT_TRUE(outcomes.contains(1));
    if (withQueue) {
      EXPECT_EQ(held->CalledOff(), 1u);
      EXPECT_FALSE(outcomes[1].status);
      EXPECT_TRUE(outcomes[1].kept);
      EXPECT_EQ(out->Figures()->documents, 5u);
    } else {
      EXPECT_EQ(held->CalledOff(), 0u);
      EXPECT_TRUE(outcomes[1].status);
      // The waiting pass had not started: let go without a line, as nothing
      // after the pass in flight starts.
      EXPECT_FALSE(Logged("[WARN] Delivery to Peer is stopping: dropped a waiting pass of 2 documents"));
    }
    EXPECT_EQ(held->Calls().size(), 1u);
    held = nullptr;
  }
}

}  // namespace
}  // namespace zavel::output
