/*
 * Runs the system collector on a temporary copy of a fixture host, rewriting proc/stat, moving the
 * fake clock or making the fake kernel fail between passes. Most tests go through SystemHost,
 * whose pass() advances the clock, collects and returns the two differences. Since these depend on
 * the baseline left by earlier passes, the order of setStat and pass calls within a test matters.
 * The last test runs the system and process collectors together to check how they share one
 * process cache.
 */
#include "internal/collector/system.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "internal/collector/process.h"
#include "internal/collector/process_cache.h"
#include "internal/collector/process_testing.h"
#include "internal/config/config.h"

namespace zavel::collector {
namespace {

// The ctxt line follows the intr line, so its total is found only if reading gets past that line.
// btime is the fixture clock's 1700000000 less the 1000 s of uptime.
std::string statWith(const std::string& intrLine, uint64_t ctxt) {
  return "cpu  100 0 100 800 0 0 0 0 0 0\n" + intrLine + "\nctxt " + std::to_string(ctxt) +
         "\nbtime 1699999000\nprocesses 800\n";
}

std::string intrLine(uint64_t total) { return "intr " + std::to_string(total) + " 0 0"; }

struct Deltas {
  uint64_t interrupts, contextSwitches;
};

// Takes the last metric because system_info comes last whether or not system_load precedes it.
// std::get throws if a field is not a uint64_t, so the kind is checked along with the value.
Deltas deltas(const std::vector<Metric>& metrics) {
  const FieldMap& f = *metrics.back().Fields;
  return {std::get<uint64_t>(*f.Find("interrupts")), std::get<uint64_t>(*f.Find("context_switches"))};
}

// A system collector on a fixture host whose clock a test moves.
struct SystemHost : FixtureHost {
  // The base is built first, so log and source exist here. cache must stay declared before
  // collector, since members are initialized in declaration order and the collector is given the
  // cache.
  SystemHost() : cache(NewProcessCache(log, source)), collector(cache, log, source) {}
  void setStat(const std::string& text) const { dir.WriteFile("proc/stat", text); }
  // The clock moves before collecting, so with the default step a pass can report differences; a
  // step of 0 tests the opposite. A failed pass returns 999 for both, which no test expects, so it
  // cannot pass for a true 0.
  [[nodiscard]] Deltas pass(std::chrono::seconds step = std::chrono::seconds(60)) {
    clock->Advance(step);
    auto got = collector.Collect();
    EXPECT_TRUE(got.has_value()) << got.error().message();
    return got ? deltas(*got) : Deltas{999, 999};
  }

  std::shared_ptr<ProcessCache> cache;
  SystemCollector collector;
};

// A first pass has no baseline, so both differences are 0 although the fixture's totals are not.
TEST(SystemCollectorTest, MetricsOfAPass) {
  SystemHost host;
  auto got = host.collector.Collect();
  ASSERT_TRUE(got.has_value()) << got.error().message();
  ASSERT_EQ(got->size(), 2u);
  const Metric& load = (*got)[0];
  EXPECT_EQ(load.Name, "system_load");
  EXPECT_EQ(load.Value, 0.5);
  EXPECT_EQ(load.Labels, LabelMap{});
  EXPECT_EQ(load.Fields, (FieldMap{{"load1", 0.5}, {"load5", 0.25}, {"load15", 0.1}}));
  const Metric& info = (*got)[1];
  EXPECT_EQ(info.Name, "system_info");
  EXPECT_EQ(info.Value, 1.0);
  EXPECT_EQ(info.Labels, LabelMap{});
  // Threads of the seven processes whose stat could be read; 600 and 700
  // are left out without a word.
  EXPECT_EQ(info.Fields, (FieldMap{{"boot_time", 1699999000.0},
                                   {"procs", 9.0},
                                   {"threads", 10.0},
                                   {"uptime_seconds", 1000.0},
                                   {"interrupts", uint64_t{0}},
                                   {"context_switches", uint64_t{0}}}));
  EXPECT_EQ(load.Timestamp, info.Timestamp);
  // The whole log is compared, so an extra line about an unreadable process would fail the test.
  EXPECT_EQ(host.log->CapturedText(), (std::vector<std::string>{
                                          "[DEBUG] Collecting system metrics",
                                          "[DEBUG] Initializing process cache (first use)",
                                          "[DEBUG] Process cache initialized with 9 processes",
                                          "[DEBUG] First collection, establishing baseline for system rates",
                                      }));

  // Without /proc/loadavg the averages come from sysinfo.
  std::filesystem::remove(host.proc("loadavg"));
  host.cache->ClearCache();
  auto fallback = host.collector.Collect();
  ASSERT_TRUE(fallback.has_value());
  // sysinfo gives loads as fixed-point numbers scaled by 65536, so the fixture's 3 * 65536 reads
  // as 3.0; the other two were left at 0.
  EXPECT_EQ((*fallback)[0].Fields, (FieldMap{{"load1", 3.0}, {"load5", 0.0}, {"load15", 0.0}}));
}

TEST(SystemCollectorTest, DeltasBetweenPasses) {
  SystemHost host;
  EXPECT_EQ(host.pass().interrupts, 0u);  // first pass: baseline only

  host.setStat(statWith(intrLine(1500), 5200));
  Deltas d = host.pass();
  // The fixture's own stat supplied the baseline of 1000 and 5000: 1500 - 1000 = 500 and 5200 -
  // 5000 = 200.
  EXPECT_EQ(d.interrupts, 500u);
  EXPECT_EQ(d.contextSwitches, 200u);

  // A counter that went back is no increase, and the lower total becomes
  // the baseline.
  host.setStat(statWith(intrLine(100), 5300));
  d = host.pass();
  EXPECT_EQ(d.interrupts, 0u);
  EXPECT_EQ(d.contextSwitches, 100u);
  host.setStat(statWith(intrLine(150), 5300));
  d = host.pass();
  // 150 - 100 = 50; had the baseline stayed at 1500, this would be 0.
  EXPECT_EQ(d.interrupts, 50u);
  EXPECT_EQ(d.contextSwitches, 0u);

  // No time passed on the monotonic clock: no deltas, but a new baseline.
  host.setStat(statWith(intrLine(400), 5400));
  d = host.pass(std::chrono::seconds(0));
  EXPECT_EQ(d.interrupts, 0u);
  EXPECT_EQ(d.contextSwitches, 0u);
  host.setStat(statWith(intrLine(450), 5500));
  d = host.pass();
  // Measured from the 400 and 5400 of the pass without elapsed time; the 250 interrupts gained
  // before it are not made up for.
  EXPECT_EQ(d.interrupts, 50u);
  EXPECT_EQ(d.contextSwitches, 100u);

  // Neither a counter reset nor a pass without elapsed time may start the baseline over, so its
  // log line must appear once.
  int firstLines = 0;
  for (const auto& line : host.log->CapturedText()) {
    firstLines += line == "[DEBUG] First collection, establishing baseline for system rates";
    EXPECT_FALSE(line.starts_with("[ERROR]")) << line;
  }
  EXPECT_EQ(firstLines, 1);
}

// Hosts with many interrupt sources have an intr line far longer than 64
// KiB; its total and the ctxt line after it must still count.
TEST(SystemCollectorTest, IntrLineLongerThan64KiB) {
  SystemHost host;
  // The total stays at the front while ten characters at a time are added until the line exceeds
  // 80 KiB.
  auto longIntr = [](uint64_t total) {
    std::string line = intrLine(total);
    while (line.size() <= 80 * 1024) line += " 0 1234567";
    return line;
  };
  host.setStat(statWith(longIntr(1000000), 70000));
  EXPECT_EQ(host.pass().interrupts, 0u);
  host.setStat(statWith(longIntr(1000750), 70025));
  const Deltas d = host.pass();
  EXPECT_EQ(d.interrupts, 750u);
  EXPECT_EQ(d.contextSwitches, 25u);
  for (const auto& line : host.log->CapturedText()) EXPECT_FALSE(line.starts_with("[ERROR]")) << line;
}

TEST(SystemCollectorTest, StatNotReadKeepsTheBaseline) {
  struct Case {
    const char* name;
    bool asFolder;  // opens but cannot be read; else missing
    std::vector<std::string> errors;
  };
  // A missing file is logged twice, by readProcStat for the open and by Collect for the reading; a
  // folder opens, so only Collect logs.
  const Case cases[] = {
      {"read error", true, {"[ERROR] Failed to read proc stat: read PATH: is a directory"}},
      {"missing",
       false,
       {"[ERROR] Failed to open /proc/stat: open PATH: no such file or directory",
        "[ERROR] Failed to read proc stat: open PATH: no such file or directory"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SystemHost host;
    host.setStat(statWith(intrLine(1000), 5000));
    (void)host.pass();
    std::filesystem::remove(host.proc("stat"));
    if (c.asFolder) host.dir.WriteFile("proc/stat/x", "");
    host.log->ClearCaptured();
    // A baseline exists and 60 s have passed, so it is the read error alone that holds the
    // differences at 0.
    Deltas d = host.pass();
    EXPECT_EQ(d.interrupts, 0u);
    EXPECT_EQ(d.contextSwitches, 0u);
    std::vector<std::string> errors;
    for (const auto& line : host.log->CapturedText()) {
      if (line.starts_with("[ERROR]")) errors.push_back(line);
    }
    std::vector<std::string> want = c.errors;
    for (auto& w : want) {
      for (size_t at; (at = w.find("PATH")) != std::string::npos;) w.replace(at, 4, host.proc("stat"));
    }
    EXPECT_EQ(errors, want);

    // The next full reading measures from the last good one, not from 0.
    std::filesystem::remove_all(host.proc("stat"));
    host.setStat(statWith(intrLine(1300), 5100));
    d = host.pass();
    // 1300 - 1000 = 300 and 5100 - 5000 = 100; a baseline overwritten with 0 would give 1300 and
    // 5100.
    EXPECT_EQ(d.interrupts, 300u);
    EXPECT_EQ(d.contextSwitches, 100u);
  }
}

// The failing pass must return before it takes 1100 and 5010 as the baseline. The next one then
// measures from the first: 1200 - 1000 = 200 and 5020 - 5000 = 20, not 100 and 10.
TEST(SystemCollectorTest, HostInfoFailureLeavesStateAlone) {
  SystemHost host;
  (void)host.pass();
  host.kernel->sysinfoFails = true;
  host.setStat(statWith(intrLine(1100), 5010));
  host.log->ClearCaptured();
  auto got = host.collector.Collect();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "sysinfo: function not implemented");
  EXPECT_EQ(host.log->CapturedText(),
            (std::vector<std::string>{"[ERROR] Failed to get host info: sysinfo: function not implemented"}));
  host.kernel->sysinfoFails = false;
  host.setStat(statWith(intrLine(1200), 5020));
  const Deltas d = host.pass();
  EXPECT_EQ(d.interrupts, 200u);
  EXPECT_EQ(d.contextSwitches, 20u);
}

// System and process collectors together: one enumeration per pass, the
// cache cleared at the start of each.
TEST(SystemCollectorTest, SharedCacheThroughCollectAll) {
  // A plain FixtureHost is enough, as InitCollectors makes the collectors and the cache they
  // share.
  FixtureHost host;
  config::Config cfg;
  cfg.System.Enabled = true;
  cfg.Process.Enabled = true;
  cfg.Process.NameRegexes = {"^bash$"};
  Collectors c = InitCollectors(cfg, host.log, host.source);
  ASSERT_EQ(c.collectors.size(), 1u);
  ASSERT_EQ(c.processCollectors.size(), 1u);

  // The system collector fills the cache and the process collector reuses it; a second enumeration
  // in a pass would repeat the first two lines.
  const std::vector<std::string> cacheLines = {
      "[DEBUG] Initializing process cache (first use)",
      "[DEBUG] Process cache initialized with 9 processes",
      "[DEBUG] Using cached process data (9 processes)",
  };
  // Two passes are needed because the clearing line appears only once an earlier pass has filled
  // the cache.
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass);
    host.log->ClearCaptured();
    Metrics m = CollectAll(c);
    EXPECT_EQ(m.List(kSystem).size(), 2u);
    ASSERT_EQ(m.Processes.size(), 1u);
    EXPECT_EQ(*m.Processes.at("bash").Labels->Find("pid"), "300");
    std::vector<std::string> got;
    for (const auto& line : host.log->CapturedText()) {
      if (line.find("cache") != std::string::npos || line.find("process data") != std::string::npos) {
        got.push_back(line);
      }
    }
    std::vector<std::string> want = cacheLines;
    if (pass > 0) want.insert(want.begin(), "[DEBUG] Clearing process cache (9 processes)");
    EXPECT_EQ(got, want);
  }
}

}  // namespace
}  // namespace zavel::collector
