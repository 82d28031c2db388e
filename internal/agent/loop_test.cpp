#include "internal/agent/loop.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include "internal/output/queued.h"
#include "internal/testing/fake_clock.h"

namespace zavel::agent {
namespace {

// An output whose result and duration a test scripts; the duration advances
// the fake clock, as a slow peer would.
class FakeOutput : public output::Output {
 public:
  FakeOutput(testing::FakeClock* clock, bool failing, double delay) : fail(failing), seconds(delay), clock_(clock) {}
  Status Send(const collector::Metrics&) override {
    ++sends;
    clock_->Advance(std::chrono::duration_cast<Clock::Duration>(std::chrono::duration<double>(seconds)));
    if (fail) return Fail("peer down");
    return {};
  }
  Status Close() override {
    ++closes;
    if (failClose) return Fail("close failed");
    return {};
  }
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

TEST(Runner, OneFailingOutputOfTwoNeverStopsTheAgent) {
  Harness h;
  h.add(true);
  h.add(false);
  auto r = h.runner(60);
  for (int i = 0; i < 30; ++i) ASSERT_FALSE(r.CollectionTick().has_value());
  EXPECT_EQ(r.failureCounter(), 0);
  EXPECT_EQ(h.count("[ERROR] Error sending metrics to output: peer down"), 30);
  EXPECT_EQ(h.count("[ERROR] All outputs failed, incrementing error counter"), 0);
}

TEST(Runner, AllOutputsFailingExitInTheEleventhPass) {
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

TEST(Runner, SlowSuccessfulDeliveriesNeverExit) {
  Harness h;
  h.add(false, 3.0);  // 3 s delivery against a 1 s interval
  auto r = h.runner(1);
  for (int i = 0; i < 20; ++i) ASSERT_FALSE(r.CollectionTick().has_value());
  EXPECT_EQ(h.count("[ERROR] Collection interval exceeded twice the configured value"), 20);
  EXPECT_EQ(r.failureCounter(), 1);
}

TEST(Runner, DeliveryExactlyTwiceTheIntervalIsNotSlow) {
  Harness h;
  h.add(false, 2.0);
  auto r = h.runner(1);
  ASSERT_FALSE(r.CollectionTick().has_value());
  EXPECT_EQ(h.count("[ERROR] Collection interval exceeded twice the configured value"), 0);
}

TEST(Runner, SlowAndFailingExitsInTheThirdPassOnTiming) {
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

TEST(Runner, SlowSuccessThenFailuresExitInTheTenth) {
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

TEST(Runner, ResourceLineAtDebugOnly) {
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
TEST(Runner, ReportsEachPassToTheAgentsFigures) {
  Harness h;
  auto* es = h.add(true, 0.25);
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
  r.ReportTo(figures, [es](const output::Output& o) { return &o == es ? std::string("elasticsearch") : ""; });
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

// An output with a queue of a scripted length; a replay takes the time it
// is given, as a long backlog would.
class FakeQueued : public FakeOutput, public output::QueuedOutput {
 public:
  FakeQueued(testing::FakeClock* clock, bool failing, uint64_t queued)
      : FakeOutput(clock, failing, 0), documents(queued), clock_(clock) {}
  [[nodiscard]] std::string_view QueueName() const override { return "fake"; }
  void UseQueue(std::unique_ptr<queue::Queue>) override {}
  void ReplayQueue(Clock::TimePoint deadline) override {
    budgets.push_back(deadline - clock_->Now());
    clock_->Advance(deadline - clock_->Now());
  }
  [[nodiscard]] std::optional<output::QueueFigures> Figures() const override {
    return output::QueueFigures{"fake", documents, 0};
  }
  uint64_t documents;
  std::vector<Clock::Duration> budgets;

 private:
  testing::FakeClock* clock_;
};

// Queues are replayed after the pass and its checks, only for outputs whose
// live delivery went through and that hold something, within half the
// interval from the pass's start, shared out; at start, every queue that
// holds something. Replays never touch the failure counter.
TEST(Runner, QueuesReplayWithinHalfTheInterval) {
  using std::chrono::seconds;
  Harness h;
  auto add = [&](bool fail, uint64_t queued) {
    auto o = std::make_unique<FakeQueued>(h.clock.get(), fail, queued);
    FakeQueued* raw = o.get();
    h.outputs.push_back(std::move(o));
    return raw;
  };
  FakeOutput* plain = h.add(false);  // no queue
  FakeQueued* down = add(true, 5);
  FakeQueued* first = add(false, 5);
  FakeQueued* empty = add(false, 0);
  FakeQueued* second = add(false, 5);
  auto r = h.runner(30);

  r.ReplayQueues();
  EXPECT_EQ(down->budgets, (std::vector<Clock::Duration>{seconds(5)}));
  EXPECT_EQ(first->budgets, (std::vector<Clock::Duration>{seconds(5)}));
  EXPECT_EQ(second->budgets, (std::vector<Clock::Duration>{seconds(5)}));
  EXPECT_TRUE(empty->budgets.empty());

  // 15 s from the pass's start, 7 of them spent delivering: 4 s each.
  plain->seconds = 7;
  ASSERT_FALSE(r.CollectionTick().has_value());
  EXPECT_EQ(down->budgets.size(), 1u);
  EXPECT_EQ(first->budgets.back(), seconds(4));
  EXPECT_EQ(second->budgets.back(), seconds(4));
  EXPECT_TRUE(empty->budgets.empty());
  EXPECT_EQ(r.failureCounter(), 0);

  // A delivery that used up half the interval leaves no time to replay.
  plain->seconds = 15;
  ASSERT_FALSE(r.CollectionTick().has_value());
  EXPECT_EQ(first->budgets.size(), 2u);
  EXPECT_EQ(second->budgets.size(), 2u);

  // Every output failing: no replay, the counter as without queues.
  plain->fail = first->fail = empty->fail = second->fail = true;
  plain->seconds = 0;
  ASSERT_FALSE(r.CollectionTick().has_value());
  EXPECT_EQ(first->budgets.size(), 2u);
  EXPECT_EQ(r.failureCounter(), 1);
}

}  // namespace
}  // namespace zavel::agent
