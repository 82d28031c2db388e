/*
 * Checks the <proc>/stat code from single lines up to percentages taken over several reads. The
 * parsing and arithmetic tests are tables of literal input and need no files. The fixture tests
 * write a proc/stat under a temporary root, build a Source on it with a fake kernel and read it
 * back through ReadCPUTimes. Their order of steps matters: the Source takes its first sample when
 * it is built, and each PerCPUPercent call replaces it.
 */
#include "internal/hoststat/cpu.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/testing/fake_kernel.h"
#include "internal/testing/tempdir.h"

namespace zavel::hoststat {
namespace {

using testing::FakeKernel;

TEST(ParseCPULineTest, Cases) {
  struct Case {
    const char* name;
    const char* line;
    double ticks;
    // nullopt means that the line must be rejected as a whole.
    std::optional<CPUTimes> want;
  };
  // v lists the counters in the order of the line and must hold ten values, since v[0] to v[9] are
  // read without a check. Counters the line lacks are given as 0.
  auto times = [](const char* cpu, std::vector<double> v) {
    CPUTimes t;
    t.CPU = cpu;
    // Nice stands before System here because the kernel writes it second; swapping the two would
    // make the first case compare 2 with 3.
    t.User = v[0], t.Nice = v[1], t.System = v[2], t.Idle = v[3], t.Iowait = v[4], t.Irq = v[5], t.Softirq = v[6],
    t.Steal = v[7], t.Guest = v[8], t.GuestNice = v[9];
    return t;
  };
  const Case cases[] = {
      {"all ten counters in kernel order", "cpu  1 2 3 4 5 6 7 8 9 10", 1,
       times("cpu", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10})},
      {"divided by the tick rate", "cpu0 100 200 300 400 500 600 700 800 900 1000", 100,
       times("cpu0", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10})},
      {"seven counters: steal and guest 0", "cpu3 1 2 3 4 5 6 7", 1, times("cpu3", {1, 2, 3, 4, 5, 6, 7, 0, 0, 0})},
      {"nine counters: guest_nice 0", "cpu 1 2 3 4 5 6 7 8 9", 1, times("cpu", {1, 2, 3, 4, 5, 6, 7, 8, 9, 0})},
      {"counters past guest_nice ignored", "cpu 1 2 3 4 5 6 7 8 9 10 x 12", 1,
       times("cpu", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10})},
      {"tabs and runs of blanks", "\tcpu1\t 1  2 3 4 5 6 7 ", 1, times("cpu1", {1, 2, 3, 4, 5, 6, 7, 0, 0, 0})},
      {"fractional counters", "cpu 0.5 0 0 0 0 0 0", 1, times("cpu", {0.5, 0, 0, 0, 0, 0, 0, 0, 0, 0})},
      {"no tick rate falls back to 100", "cpu 100 0 0 0 0 0 0", 0, times("cpu", {1, 0, 0, 0, 0, 0, 0, 0, 0, 0})},
      {"six counters: too short", "cpu 1 2 3 4 5 6", 1, std::nullopt},
      {"name only", "cpu", 1, std::nullopt},
      {"empty line", "", 1, std::nullopt},
      {"not a cpu line", "intr 1 2 3 4 5 6 7 8", 1, std::nullopt},
      {"counter not a number", "cpu 1 2 x 4 5 6 7", 1, std::nullopt},
      {"steal not a number", "cpu 1 2 3 4 5 6 7 8x", 1, std::nullopt},
      {"counter not finite", "cpu 1 2 inf 4 5 6 7", 1, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = parseCPULine(c.line, c.ticks);
    // Both sides must agree before either is dereferenced: after this check an empty got means an
    // empty want, and the loop moves on.
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (!got) continue;
    EXPECT_EQ(got->CPU, c.want->CPU);
    // g and w list the counters in the same order, so the index in a failure message names the
    // same counter in both.
    const double g[] = {got->User, got->Nice,    got->System, got->Idle,  got->Iowait,
                        got->Irq,  got->Softirq, got->Steal,  got->Guest, got->GuestNice};
    const double w[] = {c.want->User, c.want->Nice,    c.want->System, c.want->Idle,  c.want->Iowait,
                        c.want->Irq,  c.want->Softirq, c.want->Steal,  c.want->Guest, c.want->GuestNice};
    for (int i = 0; i < 10; ++i) EXPECT_DOUBLE_EQ(g[i], w[i]) << "counter " << i;
  }
}

// Reduces records to their names, enough to tell which lines went into which list.
std::vector<std::string> names(const std::vector<CPUTimes>& v) {
  std::vector<std::string> out;
  for (const auto& t : v) out.push_back(t.CPU);
  return out;
}

TEST(ParseCPUStatTest, SplitsAggregateAndCPUs) {
  struct Case {
    const char* name;
    const char* text;
    std::vector<std::string> total;
    std::vector<std::string> perCPU;
  };
  // A CPU line needs eight fields to count, so "cpu1 1 0 1" with its four is dropped, yet it
  // starts with "cpu" and does not end the scan. "intr 5" does end it, which is why the cpu1 after
  // it is missing.
  const Case cases[] = {
      {"usual file",
       "cpu  1 0 1 8 0 0 0 0 0 0\ncpu0 1 0 1 8 0 0 0 0 0 0\ncpu1 1 0 1 8 0 0 0 0 0 0\nintr 5 0\n",
       {"cpu"},
       {"cpu0", "cpu1"}},
      {"stops at the first line not starting with cpu",
       "cpu 1 0 1 8 0 0 0\ncpu0 1 0 1 8 0 0 0\nintr 5\ncpu1 1 0 1 8 0 0 0\n",
       {"cpu"},
       {"cpu0"}},
      {"short CPU line left out, later CPUs kept",
       "cpu 1 0 1 8 0 0 0\ncpu0 1 0 1 8 0 0 0\ncpu1 1 0 1\ncpu2 1 0 1 8 0 0 0\n",
       {"cpu"},
       {"cpu0", "cpu2"}},
      {"short aggregate line: no total, CPUs still read", "cpu 1 0 1\ncpu0 1 0 1 8 0 0 0\n", {}, {"cpu0"}},
      {"one line: no CPUs", "cpu 1 0 1 8 0 0 0\n", {"cpu"}, {}},
      {"last line without line feed", "cpu 1 0 1 8 0 0 0\ncpu0 1 0 1 8 0 0 0", {"cpu"}, {"cpu0"}},
      {"empty file", "", {}, {}},
      {"first line not a cpu line", "intr 1 2 3 4 5 6 7 8\ncpu0 1 0 1 8 0 0 0\n", {}, {"cpu0"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The tick rate has no bearing on the outcome, as only names are compared.
    const CPUStat s = parseCPUStat(c.text, 100);
    EXPECT_EQ(names(s.total), c.total);
    EXPECT_EQ(names(s.perCPU), c.perCPU);
  }
}

// Builds one side of a busyPercent pair; the counters not named here keep their defaults. The
// values are taken as they are, with no tick rate applied.
CPUTimes sample(double user, double system, double idle, double iowait, double guest = 0) {
  CPUTimes t;
  t.CPU = "cpu0";
  t.User = user;
  t.System = system;
  t.Idle = idle;
  t.Iowait = iowait;
  t.Guest = guest;
  return t;
}

TEST(BusyPercentTest, Cases) {
  struct Case {
    const char* name;
    CPUTimes before, after;
    double want;
  };
  // The first case goes from 20 busy of 100 to 35 busy of 150, so the answer is 15 / 50, or 30
  // percent. In the guest case busy grows by 10 and all by 20, giving 50; the 1000 of guest time
  // would swamp that if it were counted.
  const Case cases[] = {
      {"quarter busy", sample(10, 10, 80, 0), sample(20, 15, 110, 5), 100.0 * 15 / 50},
      {"iowait is not busy", sample(0, 0, 0, 0), sample(0, 0, 0, 40), 0},
      {"busy did not grow", sample(10, 10, 80, 0), sample(10, 10, 90, 0), 0},
      {"busy went backwards", sample(10, 10, 80, 0), sample(5, 10, 90, 0), 0},
      {"busy grew but all did not", sample(10, 10, 80, 0), sample(20, 10, 70, 0), 100},
      {"guest time counts nowhere", sample(10, 0, 80, 0, 0), sample(20, 0, 90, 0, 1000), 50},
      {"unchanged", sample(10, 10, 80, 0), sample(10, 10, 80, 0), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_DOUBLE_EQ(busyPercent(c.before, c.after), c.want);
  }
}

class CPUSourceTest : public ::testing::Test {
 protected:
  void writeStat(const std::string& text) { dir.WriteFile("proc/stat", text); }
  // Call writeStat first when the test needs a baseline, because the counters found at
  // construction become the remembered sample.
  std::unique_ptr<Source> newSource() {
    return std::make_unique<Source>(Roots::Under(dir.path()), std::make_shared<FakeKernel>());
  }
  // This testing is the program's own namespace; gtest's is written with a leading ::.
  testing::TempDir dir;
  FileReader reader;
};

TEST_F(CPUSourceTest, PerCPUPercentCoversTimeSinceTheSourceWasBuilt) {
  // The baseline must be on disk before newSource, or there would be no two CPUs to compare with.
  writeStat("cpu 0 0 0 0 0 0 0\ncpu0 100 0 0 100 0 0 0\ncpu1 100 0 0 100 0 0 0\n");
  auto src = newSource();
  // cpu0 gains 50 ticks of user and 50 of idle, so 50 percent; cpu1 gains 10 and 90, so 10
  // percent.
  writeStat("cpu 0 0 0 0 0 0 0\ncpu0 150 0 0 150 0 0 0\ncpu1 110 0 0 190 0 0 0\n");

  auto stat = ReadCPUTimes(*src, reader);
  ASSERT_TRUE(stat.has_value());
  auto first = PerCPUPercent(*src, stat->perCPU);
  ASSERT_TRUE(first.has_value()) << first.error().message();
  // Counters are seconds (ticks ÷ 100), so the ratios are not exact.
  EXPECT_THAT(*first, ::testing::ElementsAre(::testing::DoubleNear(50, 1e-9), ::testing::DoubleNear(10, 1e-9)));

  // Each call replaces the remembered sample: nothing moved since.
  auto second = PerCPUPercent(*src, stat->perCPU);
  ASSERT_TRUE(second.has_value());
  // Plain equality will do here: busy time that has not grown returns a literal 0 without any
  // division.
  EXPECT_EQ(*second, (std::vector<double>{0, 0}));
}

TEST_F(CPUSourceTest, CPUCountChangeFailsOnceThenComparesWithTheNewSample) {
  writeStat("cpu 0 0 0 0 0 0 0\ncpu0 100 0 0 100 0 0 0\ncpu1 100 0 0 100 0 0 0\n");
  auto src = newSource();

  writeStat("cpu 0 0 0 0 0 0 0\ncpu0 200 0 0 200 0 0 0\n");
  // The remembered sample has two CPUs and the new one has a single CPU, so the call fails, but it
  // still leaves the new sample behind.
  auto offline = PerCPUPercent(*src, ReadCPUTimes(*src, reader)->perCPU);
  ASSERT_FALSE(offline.has_value());
  EXPECT_EQ(offline.error().message(), "received two CPU counts: 2 != 1");

  // Measured from the failed call's sample, user grows by 100 ticks and idle by none, hence 100
  // percent. Measured from the first sample it would be 200 of 300, about 67, so the check tells
  // the two apart.
  writeStat("cpu 0 0 0 0 0 0 0\ncpu0 300 0 0 200 0 0 0\n");
  auto after = PerCPUPercent(*src, ReadCPUTimes(*src, reader)->perCPU);
  ASSERT_TRUE(after.has_value()) << after.error().message();
  EXPECT_THAT(*after, ::testing::ElementsAre(::testing::DoubleNear(100, 1e-9)));
}

TEST_F(CPUSourceTest, UnreadableStatGivesEmptyListsWithoutError) {
  struct Case {
    const char* name;
    bool makeDirectory;  // a directory opens but does not read
  };
  for (const Case c : {Case{"missing", false}, Case{"a directory", true}}) {
    SCOPED_TRACE(c.name);
    testing::TempDir root;
    // Writing a file below proc/stat makes proc/stat itself a directory.
    if (c.makeDirectory) root.WriteFile("proc/stat/x", "");
    Source src(Roots::Under(root.path()), std::make_shared<FakeKernel>());
    auto stat = ReadCPUTimes(src, reader);
    ASSERT_TRUE(stat.has_value());
    EXPECT_TRUE(stat->total.empty());
    EXPECT_TRUE(stat->perCPU.empty());
    // The sample taken at construction was empty too.
    auto pct = PerCPUPercent(src, {});
    ASSERT_TRUE(pct.has_value());
    EXPECT_TRUE(pct->empty());
  }
}

TEST_F(CPUSourceTest, CountersAreScaledByTheKernelTickRate) {
  writeStat("cpu 250 0 0 750 0 0 0\n");
  auto kernel = std::make_shared<FakeKernel>();
  // A rate other than 100 shows that the kernel's value is used: 250 and 750 ticks become 1 and 3
  // seconds, where 100 would give 2.5 and 7.5.
  kernel->clockTicks = 250;
  Source src(Roots::Under(dir.path()), kernel);
  auto stat = ReadCPUTimes(src, reader);
  ASSERT_TRUE(stat.has_value());
  // Guards the total[0] accesses below.
  ASSERT_EQ(stat->total.size(), 1u);
  EXPECT_DOUBLE_EQ(stat->total[0].User, 1);
  EXPECT_DOUBLE_EQ(stat->total[0].Idle, 3);
}

}  // namespace
}  // namespace zavel::hoststat
