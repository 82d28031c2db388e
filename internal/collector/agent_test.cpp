#include "internal/collector/agent.h"

#include <gtest/gtest.h>

#include "internal/collector/process_testing.h"

namespace zavel::collector {
namespace {

// The loop's figures and the agent's own, read from a fixture <proc>/self:
// stat (utime 250, stime 120 ticks, 7 threads), statm (1500 resident
// pages) and four entries in fd/. Each field keeps the width it is written
// with.
TEST(AgentCollectorTest, OneDocumentWithTheLoopsAndItsOwnFigures) {
  FixtureHost host("agent_self");
  auto figures = std::make_shared<AgentFigures>();
  figures->passMs = 12.5;
  figures->documents = 42;
  figures->failedPasses = 2;
  figures->outputs = {{"elasticsearch", 3, std::nullopt, std::nullopt}, {"logstash", 1, 10, 4}};
  auto c = NewAgentCollector(figures, host.log, host.source);
  auto r = c->Collect();
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->size(), 1u);
  const Metric& m = (*r)[0];
  EXPECT_EQ(m.Name, "agent");
  EXPECT_EQ(m.Value, 1);
  EXPECT_EQ(m.Timestamp, host.clock->WallNow());
  EXPECT_EQ(m.Labels, LabelMap{});
  const FieldMap want = {
      {"cpu_seconds", 3.7},
      {"documents", int64_t{42}},
      {"elasticsearch_failures", int64_t{3}},
      {"failed_passes", int64_t{2}},
      {"logstash_dropped", int64_t{4}},
      {"logstash_failures", int64_t{1}},
      {"logstash_queue_documents", int64_t{10}},
      {"open_files", int64_t{4}},
      {"pass_ms", 12.5},
      {"rss_bytes", uint64_t{1500 * 4096}},
      {"threads", int64_t{7}},
  };
  EXPECT_EQ(m.Fields, want);
  EXPECT_TRUE(host.log->CapturedText().empty());

  // The collector reads the figures as the loop leaves them, pass by pass.
  figures->documents = 43;
  figures->outputs.clear();
  r = c->Collect();
  ASSERT_TRUE(r);
  EXPECT_EQ(*(*r)[0].Fields->Find("documents"), FieldValue(int64_t{43}));
  EXPECT_EQ((*r)[0].Fields->Find("logstash_failures"), nullptr);
}

// Without its own files the document still comes, with the loop's figures.
TEST(AgentCollectorTest, UnreadableOwnFiguresAreLeftOut) {
  FixtureHost host("files_missing");
  auto c = NewAgentCollector(std::make_shared<AgentFigures>(), host.log, host.source);
  auto r = c->Collect();
  ASSERT_TRUE(r);
  ASSERT_EQ(r->size(), 1u);
  const FieldMap want = {{"documents", int64_t{0}}, {"failed_passes", int64_t{0}}, {"pass_ms", 0.0}};
  EXPECT_EQ((*r)[0].Fields, want);
  const std::string proc = host.proc("self/");
  EXPECT_EQ(
      host.log->CapturedText(),
      (std::vector<std::string>{
          "[ERROR] Failed to read the agent's CPU time and threads: open " + proc + "stat: no such file or directory",
          "[ERROR] Failed to read the agent's memory: open " + proc + "statm: no such file or directory",
          "[ERROR] Failed to count the agent's open files: open " + proc + "fd: no such file or directory",
      }));
}

TEST(AgentCollectorTest, DocumentCountIsEveryMetricAndProcess) {
  Metrics m;
  m.EditList(kCPU).resize(3);
  m.EditList(kMemory).resize(10);
  m.Processes["a"];
  m.Processes["b"];
  EXPECT_EQ(DocumentCount(m), 15);
  EXPECT_EQ(DocumentCount(Metrics{}), 0);
}

}  // namespace
}  // namespace zavel::collector
