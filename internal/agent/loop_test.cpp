#include "internal/agent/loop.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include "internal/output/delivery.h"
#include "internal/testing/fake_clock.h"

namespace zavel::agent {
namespace {

// An output whose result and duration a test scripts; the duration advances
// the fake clock, as a slow peer would.
class FakeOutput : public output::Output {
 public:
  FakeOutput(testing::FakeClock* clock, bool failing, double delay) : fail(failing), seconds(delay), clock_(clock) {}
  [[nodiscard]] std::string_view Name() const override { return name; }
  [[nodiscard]] bool Networked() const override { return networked; }
  std::optional<Status> Send(const output::Pass&) override {
    ++sends;
    clock_->Advance(std::chrono::duration_cast<Clock::Duration>(std::chrono::duration<double>(seconds)));
    if (fail) return Status(Fail("peer down"));
    return Status{};
  }
  Status Close() override {
    ++closes;
    if (failClose) return Fail("close failed");
    return {};
  }
  std::string name = "fake";
  bool networked = false;
  int sends = 0;
  int closes = 0;
  bool failClose = false;
  bool fail;
  double seconds;

 private:
  testing::FakeClock* clock_;
};

struct Harness {
  std::shared_ptr<testing::FakeClock> clock = std::make_shared<testing::FakeClock>();
  std::shared_ptr<logger::Logger> log = logger::Logger::NewCapturing();
  std::vector<std::unique_ptr<output::Output>> outputs;
  std::vector<FakeOutput*> fakes;

  FakeOutput* add(bool fail, double seconds = 0) {
    auto o = std::make_unique<FakeOutput>(clock.get(), fail, seconds);
    fakes.push_back(o.get());
    outputs.push_back(std::move(o));
    return fakes.back();
  }
  Runner runner(int64_t interval) {
    auto collect = [] { return collector::Metrics{}; };
    return Runner(log, &outputs, interval, collect, clock);
  }
  int count(const std::string& line) const {
    auto lines = log->CapturedText();
    return static_cast<int>(std::count(lines.begin(), lines.end(), line));
  }
};

TEST(RunnerTest, OneFailingOutputOfTwoNeverStopsTheAgent) {
  Harness h;
  h.add(true);
  h.add(false);
  auto r = h.runner(60);
  for (int i = 0; i < 30; ++i) ASSERT_FALSE(r.CollectionTick().has_value());
  EXPECT_EQ(r.failureCounter(), 0);
  EXPECT_EQ(h.count("[ERROR] Error sending metrics to output: peer down"), 30);
  EXPECT_EQ(h.count("[ERROR] All outputs failed, incrementing error counter"), 0);
}

TEST(RunnerTest, AllOutputsFailingExitInTheEleventhPass) {
  Harness h;
  auto* a = h.add(true);
  auto* b = h.add(true);
  b->failClose = true;
  auto r = h.runner(60);
  for (int i = 1; i <= 10; ++i) {
    SCOPED_TRACE(i);
    ASSERT_FALSE(r.CollectionTick().has_value());
  }
  EXPECT_EQ(a->closes, 0);
  auto status = r.CollectionTick();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status, 1);
  EXPECT_EQ(h.count("[ERROR] All outputs failed, incrementing error counter"), 11);
  EXPECT_EQ(h.count("[ERROR] Too many consecutive failures, exiting"), 1);
  EXPECT_EQ(a->closes, 1);
  EXPECT_EQ(b->closes, 1);
  EXPECT_EQ(h.count("[ERROR] Error closing output: close failed"), 1);
}

TEST(RunnerTest, SlowSuccessfulDeliveriesNeverExit) {
  Harness h;
  h.add(false, 3.0);  // 3 s delivery against a 1 s interval
  auto r = h.runner(1);
  for (int i = 0; i < 20; ++i) ASSERT_FALSE(r.CollectionTick().has_value());
  EXPECT_EQ(h.count("[ERROR] Collection interval exceeded twice the configured value"), 20);
  EXPECT_EQ(r.failureCounter(), 1);
}

TEST(RunnerTest, DeliveryExactlyTwiceTheIntervalIsNotSlow) {
  Harness h;
  h.add(false, 2.0);
  auto r = h.runner(1);
  ASSERT_FALSE(r.CollectionTick().has_value());
  EXPECT_EQ(h.count("[ERROR] Collection interval exceeded twice the configured value"), 0);
}

TEST(RunnerTest, SlowAndFailingExitsInTheThirdPassOnTiming) {
  Harness h;
  h.add(true, 3.0);
  auto r = h.runner(1);
  ASSERT_FALSE(r.CollectionTick().has_value());  // counter 2
  ASSERT_FALSE(r.CollectionTick().has_value());  // counter 4
  auto status = r.CollectionTick();              // 5, then 6 > 5
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status, 1);
  EXPECT_EQ(h.count("[ERROR] Collection timing consistently exceeds limits, exiting"), 1);
  EXPECT_EQ(h.fakes[0]->closes, 1);
}

TEST(RunnerTest, SlowSuccessThenFailuresExitInTheTenth) {
  Harness h;
  auto* o = h.add(false, 3.0);
  auto r = h.runner(1);
  ASSERT_FALSE(r.CollectionTick().has_value());
  EXPECT_EQ(r.failureCounter(), 1);
  // From here every pass fails quickly: the slow pass left the counter at 1.
  o->fail = true;
  o->seconds = 0;
  for (int i = 1; i <= 9; ++i) ASSERT_FALSE(r.CollectionTick().has_value()) << i;
  auto status = r.CollectionTick();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status, 1);
}

TEST(RunnerTest, ResourceLineAtDebugOnly) {
  Harness h;
  h.add(false);
  auto r = h.runner(60);
  r.ResourceTick();
  auto lines = h.log->CapturedText();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("[DEBUG] Monitor stats: goroutines=")) << lines[0];
  EXPECT_NE(lines[0].find(" gc_cycles=0"), std::string::npos);

  Harness quiet;
  quiet.log = logger::Logger::NewCapturing(logger::LogLevel::INFO);
  quiet.add(false);
  auto q = quiet.runner(60);
  q.ResourceTick();
  ASSERT_FALSE(q.CollectionTick().has_value());
  EXPECT_TRUE(quiet.log->CapturedText().empty());
}

// The figures the agent collector reads: the pass's time (collection and
// delivery) and documents, the failure counter, and the failures of each
// named output, counted from the call on.
TEST(RunnerTest, ReportsEachPassToTheAgentsFigures) {
  Harness h;
  auto* es = h.add(true, 0.25);
  es->name = "elasticsearch";
  es->networked = true;
  auto* plain = h.add(false);
  auto collect = [&h] {
    h.clock->Advance(std::chrono::milliseconds(100));
    collector::Metrics m;
    m.EditList(collector::kCPU).resize(3);
    m.Processes["sshd"];
    return m;
  };
  Runner r(h.log, &h.outputs, 60, collect, h.clock);
  auto figures = std::make_shared<collector::AgentFigures>();
  r.ReportTo(figures);
  ASSERT_EQ(figures->outputs.size(), 1u);
  EXPECT_EQ(figures->outputs[0].name, "elasticsearch");
  EXPECT_EQ(figures->outputs[0].failures, 0);

  for (int pass = 1; pass <= 2; ++pass) {
    SCOPED_TRACE(pass);
    ASSERT_FALSE(r.CollectionTick().has_value());
    EXPECT_DOUBLE_EQ(figures->passMs, 350);
    EXPECT_EQ(figures->documents, 4);
    EXPECT_EQ(figures->failedPasses, 0);
    EXPECT_EQ(figures->outputs[0].failures, pass);
    EXPECT_FALSE(figures->outputs[0].queueDocuments.has_value());
  }
  // Every output failing now: the counter shows in the figures.
  plain->fail = true;
  ASSERT_FALSE(r.CollectionTick().has_value());
  ASSERT_FALSE(r.CollectionTick().has_value());
  EXPECT_EQ(figures->failedPasses, 2);
  EXPECT_EQ(figures->outputs[0].failures, 4);
}

// The pass time is given to the microsecond, not with the clock's
// nanoseconds and a binary fraction's tail.
TEST(RunnerTest, PassTimeToTheMicrosecond) {
  Harness h;
  h.add(false);
  auto collect = [&h] {
    h.clock->Advance(std::chrono::nanoseconds(21'121'511));
    return collector::Metrics{};
  };
  Runner r(h.log, &h.outputs, 60, collect, h.clock);
  auto figures = std::make_shared<collector::AgentFigures>();
  r.ReportTo(figures);
  ASSERT_FALSE(r.CollectionTick().has_value());
  EXPECT_EQ(figures->passMs, 21.122);
}

// A network output as the loop sees it: Send hands the pass over and says
// nothing; the test posts the outcome later, as the output's worker would.
class FakeNetwork : public output::Output {
 public:
  [[nodiscard]] std::string_view Name() const override { return "logstash"; }
  [[nodiscard]] bool Networked() const override { return true; }
  void Start(output::OutcomeSink& sink, size_t index) override {
    sink_ = &sink;
    index_ = index;
  }
  std::optional<Status> Send(const output::Pass& pass) override {
    passes.push_back(pass.id);
    return std::nullopt;
  }
  Status Close() override { return {}; }
  void Report(uint64_t pass, Status st, bool kept = false, Clock::Duration took = {}) {
    sink_->Post(output::Outcome{pass, index_, std::move(st), kept, false, took});
  }
  std::vector<uint64_t> passes;

 private:
  output::OutcomeSink* sink_ = nullptr;
  size_t index_ = 0;
};

// A pass is judged once every output reported, in the order passes were
// collected; a pass kept in a queue is not a failed one; a network output's
// own delivery time is what the timing rule judges.
TEST(RunnerTest, PassesAreJudgedWhenEveryOutputReported) {
  using std::chrono::seconds;
  Harness h;
  FakeOutput* local = h.add(true);  // fails every pass at once
  auto net = std::make_unique<FakeNetwork>();
  FakeNetwork* n = net.get();
  h.outputs.push_back(std::move(net));
  auto r = h.runner(1);
  r.Start();

  ASSERT_FALSE(r.CollectionTick().has_value());
  ASSERT_FALSE(r.CollectionTick().has_value());
  EXPECT_EQ(r.pendingPasses(), 2u);  // the loop went on without the peer
  EXPECT_EQ(local->sends, 2);
  ASSERT_EQ(n->passes, (std::vector<uint64_t>{1, 2}));

  // The second pass's outcome first: nothing is judged before the first.
  n->Report(2, Fail("refused"));
  ASSERT_FALSE(r.TakeOutcomes().has_value());
  EXPECT_EQ(r.pendingPasses(), 2u);
  EXPECT_EQ(h.count("[ERROR] All outputs failed, incrementing error counter"), 0);
  // The first, queued: kept, not failed, and slow.
  n->Report(1, Fail("refused"), true, seconds(3));
  ASSERT_FALSE(r.TakeOutcomes().has_value());
  EXPECT_EQ(r.pendingPasses(), 0u);
  EXPECT_EQ(h.count("[ERROR] Error sending metrics to output: refused"), 2);
  EXPECT_EQ(h.count("[ERROR] Collection interval exceeded twice the configured value"), 1);
  EXPECT_EQ(h.count("[ERROR] All outputs failed, incrementing error counter"), 1);  // the second pass
  EXPECT_EQ(r.failureCounter(), 2);
  // Kept only: nothing was sent, and the debug line does not say it was.
  EXPECT_EQ(h.count("[DEBUG] Metrics kept in the queue for later delivery"), 1);
  const auto lines = h.log->CapturedText();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.starts_with("[DEBUG] Metrics sent to outputs in "); }),
            0);

  // Every output failing, none keeping the pass: the counter as ever, and
  // the agent exits in the eleventh such pass.
  std::optional<int> status;
  for (int i = 0; i < 11 && !status; ++i) {
    ASSERT_FALSE(r.CollectionTick().has_value());
    n->Report(n->passes.back(), Fail("refused"));
    status = r.TakeOutcomes();
  }
  EXPECT_EQ(status, 1);
  EXPECT_EQ(h.count("[ERROR] Too many consecutive failures, exiting"), 1);
  EXPECT_EQ(local->closes, 1);
}

// A reload between two passes: a pass still waiting for an output that the
// reload closes is judged without it (let go untried without a queue), the
// kept output reports under the id it had, and an added output under a new
// one, started by the reload.
TEST(RunnerTest, ReplacedOutputsSettleTheirPasses) {
  Harness h;
  auto first = std::make_unique<FakeNetwork>();
  FakeNetwork* kept = first.get();
  h.outputs.push_back(std::move(first));
  auto second = std::make_unique<FakeNetwork>();
  FakeNetwork* gone = second.get();
  h.outputs.push_back(std::move(second));
  auto r = h.runner(60);
  auto figures = std::make_shared<collector::AgentFigures>();
  r.ReportTo(figures);
  r.Start();
  ASSERT_FALSE(r.CollectionTick().has_value());
  kept->Report(1, Fail("refused"));
  ASSERT_FALSE(r.TakeOutcomes().has_value());
  EXPECT_EQ(r.pendingPasses(), 1u);  // the second output has not reported

  std::vector<std::unique_ptr<output::Output>> next;
  next.push_back(std::move(h.outputs[0]));
  auto third = std::make_unique<FakeNetwork>();
  FakeNetwork* added = third.get();
  next.push_back(std::move(third));
  (void)gone;  // closed and destroyed by the reload
  ASSERT_FALSE(r.ReplaceOutputs(std::move(next)).has_value());
  EXPECT_EQ(r.pendingPasses(), 0u);
  // Failed where it was tried, let go where it was not: a failed pass.
  EXPECT_EQ(r.failureCounter(), 1);
  ASSERT_EQ(h.outputs.size(), 2u);
  EXPECT_EQ(h.outputs[0].get(), kept);
  // The kept output's failures carry on in the agent's figures.
  ASSERT_EQ(figures->outputs.size(), 2u);
  EXPECT_EQ(figures->outputs[0].failures, 1);
  EXPECT_EQ(figures->outputs[1].failures, 0);

  // The next pass waits for both, and only a failure at both counts.
  ASSERT_FALSE(r.CollectionTick().has_value());
  EXPECT_EQ(added->passes, (std::vector<uint64_t>{2}));
  kept->Report(2, Fail("refused"));
  ASSERT_FALSE(r.TakeOutcomes().has_value());
  EXPECT_EQ(r.pendingPasses(), 1u);
  added->Report(2, Fail("refused"));
  ASSERT_FALSE(r.TakeOutcomes().has_value());
  EXPECT_EQ(r.pendingPasses(), 0u);
  EXPECT_EQ(r.failureCounter(), 2);
  EXPECT_EQ(figures->outputs[0].failures, 2);
  EXPECT_EQ(figures->outputs[1].failures, 1);
}

}  // namespace
}  // namespace zavel::agent

namespace zavel::agent {
namespace {

// An output that serves the loop's figures: it is given them before the
// first pass, and reads them as they are after each judged pass.
class ObservingOutput : public FakeOutput {
 public:
  using FakeOutput::FakeOutput;
  void Observe(const std::shared_ptr<const output::LiveFigures>& f) override { figures = f; }
  std::shared_ptr<const output::LiveFigures> figures;
};

TEST(RunnerLiveFiguresTest, PassesFailuresAndTimesAsJudged) {
  Harness h;
  h.add(true)->name = "peer";
  auto observer = std::make_unique<ObservingOutput>(h.clock.get(), false, 0.5);
  observer->name = "endpoint";
  ObservingOutput* o = observer.get();
  h.outputs.push_back(std::move(observer));
  {
    auto r = h.runner(60);
    ASSERT_NE(o->figures, nullptr);
    EXPECT_EQ(o->figures->Read().passes, 0U);
    for (int i = 0; i < 3; ++i) ASSERT_FALSE(r.CollectionTick().has_value());
    const output::LiveFigures::View v = o->figures->Read();
    EXPECT_EQ(v.passes, 3U);
    EXPECT_DOUBLE_EQ(v.passSeconds, 0.5);
    EXPECT_EQ(v.failureCounter, 0);
    ASSERT_EQ(v.outputs.size(), 2U);
    EXPECT_EQ(v.outputs[0].name, "peer");
    EXPECT_EQ(v.outputs[0].failures, 3U);
    EXPECT_EQ(v.outputs[1].name, "endpoint");
    EXPECT_EQ(v.outputs[1].failures, 0U);
  }
  // The runner is gone before the outputs: the figures no longer reach them.
  EXPECT_EQ(o->figures->Read().passes, 3U);
}

}  // namespace
}  // namespace zavel::agent
