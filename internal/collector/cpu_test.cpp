/*
 * Feeds the CPU collector chosen contents of /proc/stat and checks the resulting metrics and, in
 * places, the log lines. A HostRoot holds a temporary proc tree that a test rewrites or relinks
 * between calls to Collect, so counters move exactly as far as the test wants. Two samples are in
 * play: the collector keeps the previous aggregate, while the source remembers the per-CPU figures
 * from the moment it is built. The order of building the source, changing the tree and collecting
 * therefore decides what is expected. The last tests read the real host and check the order of
 * collectors.
 */
#include "internal/collector/cpu.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "internal/collector/memory.h"
#include "internal/config/config.h"
#include "internal/hoststat/source.h"
#include "internal/logger/logger.h"
#include "internal/testing/fake_kernel.h"
#include "internal/testing/tempdir.h"

namespace zavel::collector {
namespace {

using ::testing::DoubleNear;
using ::testing::ElementsAre;

// A host root whose proc folder is either written by the test or pointed at
// one fixture after another.
class HostRoot {
 public:
  // Puts the named fixture in place of whatever proc was before. remove_all deletes a symlink
  // itself without following it, so the shared test data stays intact, and it accepts a missing
  // proc on the first call. Without the removal, creating the link would throw because the name is
  // taken.
  void Use(const std::string& fixture) {
    std::filesystem::remove_all(dir.Path("proc"));
    std::filesystem::create_directory_symlink(std::string(ZAVEL_TESTDATA_DIR) + "/" + fixture + "/proc",
                                              dir.Path("proc"));
  }
  void WriteStat(std::string_view text) { dir.WriteFile("proc/stat", text); }
  // The source takes its first per-CPU sample while it is built, so the proc tree must be in place
  // before this call.
  [[nodiscard]] std::shared_ptr<hoststat::Source> NewSource() const {
    return std::make_shared<hoststat::Source>(hoststat::Roots::Under(dir.path()),
                                              std::make_shared<testing::FakeKernel>());
  }

 private:
  testing::TempDir dir;
};

FieldMap shares(int64_t user, int64_t system, int64_t idle, int64_t iowait, int64_t steal) {
  return FieldMap{{"user", user}, {"system", system}, {"idle", idle}, {"iowait", iowait}, {"steal", steal}};
}

// What the aggregate reports when no earlier sample exists: all idle, which goes with a value of
// 0.
const FieldMap kBaseline = shares(0, 0, 100, 0, 0);

// In the first row the counters sum to 300 before and 400 after, so the shares are taken of 100
// ticks: user 30, system 10, iowait 5 and steal 0 give a value of 45, and idle is the remaining
// 55. In the row with negative idle the total is 200, so 25 ticks are 12.5 percent and round to
// 13, 125 ticks are 62.5 percent and round to 63, and 13 + 13 + 13 + 63 is 102.
TEST(CPUCollectorTest, AggregateOverTwoPasses) {
  struct Case {
    const char* name;
    const char* before;
    const char* after;
    double value;
    FieldMap fields;  // empty: no fields at all
  };
  // Counters in kernel order: user nice system idle iowait irq softirq steal guest guest_nice.
  const Case cases[] = {
      {"30/10/5/0 of 100 ticks", "cpu 100 0 100 100 0 0 0 0 0 0", "cpu 130 0 110 155 5 0 0 0 0 0", 45,
       shares(30, 10, 55, 5, 0)},
      {"12.5 percent rounds away from zero", "cpu 0 0 0 0 0 0 0 0 0 0", "cpu 25 0 25 150 0 0 0 0 0 0", 26,
       shares(13, 13, 74, 0, 0)},
      {"steal counts as usage", "cpu 0 0 0 0 0 0 0 0 0 0", "cpu 0 0 0 50 0 0 0 50 0 0", 50, shares(0, 0, 50, 0, 50)},
      {"guest time is in the total", "cpu 0 0 0 0 0 0 0 0 0 0", "cpu 40 0 0 40 0 0 0 0 20 0", 40,
       shares(40, 0, 60, 0, 0)},
      {"nice, irq and softirq fall into idle", "cpu 0 0 0 0 0 0 0 0 0 0", "cpu 10 20 0 40 0 10 20 0 0 0", 10,
       shares(10, 0, 90, 0, 0)},
      {"rounded shares past 100 leave idle negative", "cpu 0 0 0 0 0 0 0 0 0 0", "cpu 25 0 25 0 25 0 0 125 0 0", 102,
       shares(13, 13, -2, 13, 63)},
      {"unchanged counters", "cpu 130 0 110 155 5 0 0 0 0 0", "cpu 130 0 110 155 5 0 0 0 0 0", 0, FieldMap{}},
      {"counters went backwards", "cpu 130 0 110 155 5 0 0 0 0 0", "cpu 100 0 100 100 0 0 0 0 0 0", 0, FieldMap{}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HostRoot root;
    root.WriteStat(c.before);
    auto log = logger::Logger::NewCapturing();
    CPUCollector col(log, root.NewSource());

    auto first = col.Collect();
    ASSERT_TRUE(first.has_value());
    // The texts have no cpuN lines, so only the aggregate metric comes back and the per-CPU step
    // adds nothing.
    ASSERT_EQ(first->size(), 1u);
    EXPECT_EQ((*first)[0].Fields, kBaseline);

    root.WriteStat(c.after);
    auto second = col.Collect();
    ASSERT_TRUE(second.has_value());
    ASSERT_EQ(second->size(), 1u);
    const Metric& m = (*second)[0];
    EXPECT_EQ(m.Name, "cpu.usage");
    EXPECT_EQ(m.Labels, (LabelMap{{"type", "total"}}));
    EXPECT_EQ(m.Value, c.value);
    // When the total did not grow, by 0 ticks in one row and by -100 in the last, the collector
    // leaves the fields empty instead of dividing.
    EXPECT_EQ(m.Fields, c.fields);
  }
}

TEST(CPUCollectorTest, FirstPassIsABaselineAndCoresCoverTheTimeSinceStart) {
  HostRoot root;
  root.Use("cpu_two_cores");
  auto source = root.NewSource();  // the program-start sample
  // Moving the tree on after the source was built gives the cores a difference to measure in the
  // very first pass, while the collector still has no aggregate sample of its own.
  root.Use("cpu_two_cores_later");
  auto log = logger::Logger::NewCapturing();
  auto col = NewCPUCollector(log, source);

  auto got = col->Collect();
  ASSERT_TRUE(got.has_value());
  ASSERT_EQ(got->size(), 3u);
  const Metric& total = (*got)[0];
  EXPECT_EQ(total.Value, 0);
  EXPECT_EQ(total.Labels, (LabelMap{{"type", "total"}}));
  EXPECT_EQ(total.Fields, kBaseline);
  for (size_t i = 1; i < 3; ++i) {
    SCOPED_TRACE(i);
    const Metric& core = (*got)[i];
    EXPECT_EQ(core.Name, "cpu.usage");
    EXPECT_EQ(core.Labels, (LabelMap{{"type", "core"}, {"core", std::to_string(i - 1)}}));
    // A core metric carries a field map that is present but empty, which these two checks tell
    // apart from having none.
    ASSERT_TRUE(core.Fields.has_value());
    EXPECT_TRUE(core.Fields->empty());
    EXPECT_EQ(core.Timestamp, total.Timestamp);
    EXPECT_FALSE(core.Timestamp.IsZero());
  }
  EXPECT_NEAR((*got)[1].Value, 80, 1e-9);  // cpu0: 40 busy of 50 ticks
  EXPECT_EQ((*got)[2].Value, 0);           // cpu1: only idle and iowait grew
  EXPECT_THAT(log->CapturedText(), ElementsAre("[DEBUG] Collecting CPU metrics for 1 CPUs",
                                               "[DEBUG] First CPU collection, establishing baseline",
                                               "[DEBUG] Collecting per-core CPU metrics for 2 cores"));
}

// Runs one collector through several states of /proc/stat to show how the two memories recover. An
// empty aggregate is stored like any other, so the next good pass is a baseline again. The source
// likewise replaces its remembered CPUs even when the counts disagree: after 2 != 0 the next pass
// reports 0 != 2, and only the pass after that yields core figures again.
TEST(CPUCollectorTest, PassSequences) {
  // Baseline expects the fixed first-pass fields, Empty a value of 0 with no fields, and Computed
  // compares the value alone.
  enum class Aggregate { Baseline, Empty, Computed };
  struct Pass {
    const char* fixture;
    Aggregate aggregate;
    double value;                              // for Computed
    std::optional<std::vector<double>> cores;  // none: the per-core step failed
    std::vector<std::string> log;
  };
  struct Sequence {
    const char* name;
    const char* start;  // what /proc/stat held when the source was built
    std::vector<Pass> passes;
  };
  const std::string kFirst = "[DEBUG] First CPU collection, establishing baseline";
  // In the first sequence one core disappears. The pass that notices it reports no cores, and the
  // next one measures the survivor against the sample of that failed pass: 40 busy of 70 ticks,
  // about 57.1 percent.
  const Sequence sequences[] = {
      {"a CPU goes offline between passes",
       "cpu_two_cores",
       {
           {"cpu_two_cores_later",
            Aggregate::Baseline,
            0,
            std::vector<double>{80, 0},
            {"[DEBUG] Collecting CPU metrics for 1 CPUs", kFirst,
             "[DEBUG] Collecting per-core CPU metrics for 2 cores"}},
           {"cpu_core_offline",
            Aggregate::Computed,
            45,
            std::nullopt,
            {"[DEBUG] Collecting CPU metrics for 1 CPUs",
             "[ERROR] Failed to get per-core CPU metrics: received two CPU counts: 2 != 1"}},
           {"cpu_core_offline_later",
            Aggregate::Computed,
            45,
            std::vector<double>{100.0 * 40 / 70},
            {"[DEBUG] Collecting CPU metrics for 1 CPUs", "[DEBUG] Collecting per-core CPU metrics for 1 cores"}},
       }},
      {"/proc/stat unreadable for one pass",
       "cpu_two_cores",
       {
           {"cpu_two_cores",
            Aggregate::Baseline,
            0,
            std::vector<double>{0, 0},
            {"[DEBUG] Collecting CPU metrics for 1 CPUs", kFirst,
             "[DEBUG] Collecting per-core CPU metrics for 2 cores"}},
           {"stat_unreadable",
            Aggregate::Empty,
            0,
            std::nullopt,
            {"[DEBUG] Collecting CPU metrics for 0 CPUs",
             "[ERROR] Failed to get per-core CPU metrics: received two CPU counts: 2 != 0"}},
           {"cpu_two_cores",
            Aggregate::Baseline,
            0,
            std::nullopt,
            {"[DEBUG] Collecting CPU metrics for 1 CPUs", kFirst,
             "[ERROR] Failed to get per-core CPU metrics: received two CPU counts: 0 != 2"}},
           {"cpu_two_cores_later",
            Aggregate::Computed,
            45,
            std::vector<double>{80, 0},
            {"[DEBUG] Collecting CPU metrics for 1 CPUs", "[DEBUG] Collecting per-core CPU metrics for 2 cores"}},
       }},
      {"/proc/stat missing for one pass",
       "cpu_two_cores",
       {
           {"files_missing",
            Aggregate::Empty,
            0,
            std::nullopt,
            {"[DEBUG] Collecting CPU metrics for 0 CPUs",
             "[ERROR] Failed to get per-core CPU metrics: received two CPU counts: 2 != 0"}},
           {"cpu_two_cores",
            Aggregate::Baseline,
            0,
            std::nullopt,
            {"[DEBUG] Collecting CPU metrics for 1 CPUs", kFirst,
             "[ERROR] Failed to get per-core CPU metrics: received two CPU counts: 0 != 2"}},
       }},
      {"short cpu lines are left out",
       "stat_short_cpu_line",
       {
           // The aggregate line is short: no record, so no baseline either.
           {"stat_short_cpu_line",
            Aggregate::Empty,
            0,
            std::vector<double>{0, 0},
            {"[DEBUG] Collecting CPU metrics for 0 CPUs", "[DEBUG] Collecting per-core CPU metrics for 2 cores"}},
           {"stat_short_cpu_line",
            Aggregate::Empty,
            0,
            std::vector<double>{0, 0},
            {"[DEBUG] Collecting CPU metrics for 0 CPUs", "[DEBUG] Collecting per-core CPU metrics for 2 cores"}},
       }},
  };
  for (const Sequence& s : sequences) {
    SCOPED_TRACE(s.name);
    HostRoot root;
    root.Use(s.start);
    auto log = logger::Logger::NewCapturing();
    CPUCollector col(log, root.NewSource());
    for (size_t p = 0; p < s.passes.size(); ++p) {
      const Pass& pass = s.passes[p];
      SCOPED_TRACE("pass " + std::to_string(p + 1) + " on " + pass.fixture);
      root.Use(pass.fixture);
      // Cleared per pass so that the comparison at the end sees only the lines of this one.
      log->ClearCaptured();
      auto got = col.Collect();
      // Even an unreadable or missing /proc/stat arrives here as a success with no records, so the
      // aggregate metric is present in each pass.
      ASSERT_TRUE(got.has_value()) << "the per-core step never fails the collector";
      ASSERT_FALSE(got->empty());
      const Metric& total = (*got)[0];
      switch (pass.aggregate) {
        case Aggregate::Baseline:
          EXPECT_EQ(total.Value, 0);
          EXPECT_EQ(total.Fields, kBaseline);
          break;
        case Aggregate::Empty:
          EXPECT_EQ(total.Value, 0);
          EXPECT_EQ(total.Fields, FieldMap{});
          break;
        case Aggregate::Computed:
          EXPECT_EQ(total.Value, pass.value);
          break;
      }
      // No core metrics are expected both when the step failed and when it found no cores; the log
      // lines tell the two apart.
      const size_t wantCores = pass.cores ? pass.cores->size() : 0;
      ASSERT_EQ(got->size(), 1 + wantCores);
      for (size_t i = 0; i < wantCores; ++i) {
        EXPECT_NEAR((*got)[1 + i].Value, (*pass.cores)[i], 1e-9) << "core " << i;
        EXPECT_EQ((*got)[1 + i].Labels, (LabelMap{{"type", "core"}, {"core", std::to_string(i)}}));
      }
      EXPECT_EQ(log->CapturedText(), pass.log);
    }
  }
}

// Labels must run from 0 to 15 without a gap: although cpu16 is present, no metric is labelled 16,
// because the collector numbers by place in the result.
TEST(CPUCollectorTest, CoreLabelIsThePositionNotTheCPUNumber) {
  // Sixteen CPUs online, numbered 0 to 16 with cpu3 offline.
  std::string stat = "cpu 0 0 0 0 0 0 0 0 0 0\n";
  for (int n = 0; n <= 16; ++n) {
    if (n != 3) stat += "cpu" + std::to_string(n) + " 0 0 0 0 0 0 0 0 0 0\n";
  }
  HostRoot root;
  root.WriteStat(stat);
  CPUCollector col(logger::Logger::NewCapturing(), root.NewSource());
  auto got = col.Collect();
  ASSERT_TRUE(got.has_value());
  ASSERT_EQ(got->size(), 17u);
  for (size_t i = 1; i < got->size(); ++i) {
    const std::string* core = (*got)[i].Labels->Find("core");
    ASSERT_NE(core, nullptr);
    EXPECT_EQ(*core, std::to_string(i - 1));
  }
}

// Uses the running machine, so only properties that do not depend on its load are checked. The set
// of online CPUs has to stay the same between Collect and the count below, or the two numbers
// differ.
TEST(CPUCollectorTest, RealHostHasOneCoreMetricPerCPULine) {
  auto source = std::make_shared<hoststat::Source>(hoststat::Roots{}, hoststat::RealKernel());
  CPUCollector col(logger::Logger::NewCapturing(), source);
  auto got = col.Collect();

  std::ifstream in("/proc/stat");
  size_t cpuLines = 0;
  for (std::string line; std::getline(in, line);) {
    // The digit test leaves out the aggregate line, whose fourth character is a blank, and the
    // size test comes first so that index 3 exists.
    if (line.size() > 3 && line.starts_with("cpu") && line[3] >= '0' && line[3] <= '9') ++cpuLines;
  }
  ASSERT_TRUE(got.has_value());
  ASSERT_GT(cpuLines, 0u);
  EXPECT_EQ(got->size(), 1 + cpuLines);
  // A fresh collector reports the baseline whatever the machine's counters hold.
  EXPECT_EQ((*got)[0].Fields, kBaseline);
  for (size_t i = 1; i < got->size(); ++i) {
    EXPECT_GE((*got)[i].Value, 0);
    EXPECT_LE((*got)[i].Value, 100);
  }
}

TEST(InitCollectorsTest, CPUBeforeMemory) {
  struct Case {
    const char* name;
    bool cpu, memory;
    std::vector<std::string_view> want;
  };
  const Case cases[] = {
      {"both", true, true, {kCPU, kMemory}},
      {"memory only", false, true, {kMemory}},
      {"cpu only", true, false, {kCPU}},
      {"neither", false, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    config::Config cfg;
    cfg.CPU.Enabled = c.cpu;
    cfg.Memory.Enabled = c.memory;
    // Only construction is tested and nothing is collected, so a root that does not exist is
    // enough.
    auto source = std::make_shared<hoststat::Source>(hoststat::Roots::Under("/nonexistent"),
                                                     std::make_shared<testing::FakeKernel>());
    Collectors got = InitCollectors(cfg, logger::Logger::NewCapturing(), source);
    std::vector<std::string_view> kinds;
    for (const auto& col : got.collectors) kinds.push_back(col.name);
    EXPECT_EQ(kinds, c.want);
  }
}

}  // namespace
}  // namespace zavel::collector
