/*
 * Tests the memory collector against prepared meminfo files and against the running host. For each
 * fixture, a temporary root links to the fixture's proc folder, while a fake kernel supplies the
 * swap figures through its sysinfo answer. The metrics are compared by position with kOrder and
 * the expected values, and the log line by line. The host test then checks the real readings
 * against /proc/meminfo.
 */
#include "internal/collector/memory.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/sysinfo.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "internal/hoststat/source.h"
#include "internal/logger/logger.h"
#include "internal/testing/fake_kernel.h"
#include "internal/testing/tempdir.h"

namespace zavel::collector {
namespace {

// total and free count blocks of unit bytes, as in sysinfo. The defaults describe a host without
// swap.
struct Swap {
  unsigned long total = 0, free = 0;
  unsigned unit = 1;
  bool fails = false;
};

// The names and "type" labels of the ten metrics, in their order.
const std::pair<const char*, const char*> kOrder[] = {
    {"memory.total", "virtual"},  {"memory.used", "virtual"},
    {"memory.free", "virtual"},   {"memory.usage_percent", "virtual"},
    {"memory.buffer", "virtual"}, {"memory.cached", "virtual"},
    {"memory.total", "swap"},     {"memory.used", "swap"},
    {"memory.free", "swap"},      {"memory.usage_percent", "swap"},
};

TEST(MemoryCollectorTest, Fixtures) {
  struct Case {
    const char* name;
    const char* fixture;
    Swap swap;
    std::vector<double> values;  // in metric order
    std::string error;           // after "parse <root>/proc/meminfo: "; empty when Collect succeeds
    std::vector<std::string> log;
  };
  // The six virtual values in metric order. The percentage is used / total: 8912896000 /
  // 16777216000 gives 53.125.
  const std::vector<double> kExample = {16777216000.0, 8912896000.0, 2097152000.0, 53.125, 524288000.0, 5242880000.0};
  // Takes v by value, so kExample stays unchanged and can be extended anew for each case.
  auto with = [](std::vector<double> v, std::initializer_list<double> more) {
    v.insert(v.end(), more);
    return v;
  };
  const std::string kDebug = "[DEBUG] Collecting memory metrics";
  // With 4096-byte units, 1000 blocks of which 250 are free make 4096000 total, 1024000 free and
  // 3072000 used, or 75 percent. An absent meminfo is not an error but yields zeros, and swap is
  // still reported. A value that is not a number fails the whole pass, whereas a failing sysinfo
  // merely drops the last four metrics.
  const Case cases[] = {
      {"host without swap", "meminfo_example", Swap{}, with(kExample, {0, 0, 0, 0}), "", {kDebug}},
      {"swap in mem_unit blocks",
       "meminfo_example",
       Swap{1000, 250, 4096, false},
       with(kExample, {4096000, 3072000, 1024000, 75}),
       "",
       {kDebug}},
      {"lines with two colons or none are skipped",
       "meminfo_colons",
       Swap{},
       with(kExample, {0, 0, 0, 0}),
       "",
       {kDebug}},
      {"meminfo missing: zeros, never NaN",
       "files_missing",
       Swap{100, 100, 1, false},
       {0, 0, 0, 0, 0, 0, 100, 0, 100, 0},
       "",
       {kDebug}},
      {"sysinfo fails: physical memory only",
       "meminfo_example",
       Swap{0, 0, 1, true},
       kExample,
       "",
       {kDebug, "[ERROR] Failed to get swap memory stats: sysinfo: function not implemented"}},
      {"non-numeric value under a key read",
       "meminfo_bad_value",
       Swap{},
       {},
       "MemFree: invalid number \"2048x00\"",
       {kDebug}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    // The link is created even if the fixture has no proc folder; it then points nowhere, and
    // opening meminfo fails as for an absent file.
    std::filesystem::create_directory_symlink(std::string(ZAVEL_TESTDATA_DIR) + "/" + c.fixture + "/proc",
                                              dir.Path("proc"));
    auto kernel = std::make_shared<testing::FakeKernel>();
    kernel->sysinfoAnswer.totalswap = c.swap.total;
    kernel->sysinfoAnswer.freeswap = c.swap.free;
    kernel->sysinfoAnswer.mem_unit = c.swap.unit;
    kernel->sysinfoFails = c.swap.fails;
    auto log = logger::Logger::NewCapturing();
    auto col = NewMemoryCollector(log, std::make_shared<hoststat::Source>(hoststat::Roots::Under(dir.path()), kernel));

    auto got = col->Collect();
    std::vector<std::string> wantLog = c.log;
    if (!c.error.empty()) {
      // The path is the one under the temporary root, as seen by the reader, not the fixture's
      // own.
      const std::string err = "parse " + dir.Path("proc/meminfo") + ": " + c.error;
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message(), err);
      wantLog.push_back("[ERROR] Failed to get virtual memory stats: " + err);
      EXPECT_EQ(log->CapturedText(), wantLog);
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(log->CapturedText(), wantLog);
    // Must hold before the loop, which indexes c.values by the position in got.
    ASSERT_EQ(got->size(), c.values.size());
    for (size_t i = 0; i < got->size(); ++i) {
      SCOPED_TRACE(i);
      const Metric& m = (*got)[i];
      // If sysinfo fails there are six metrics, which match the first six entries of kOrder.
      EXPECT_EQ(m.Name, kOrder[i].first);
      EXPECT_EQ(m.Labels, (LabelMap{{"type", kOrder[i].second}}));
      // Compared exactly: the byte counts are whole numbers, and the percentages 53.125 and 75
      // have exact binary forms.
      EXPECT_EQ(m.Value, c.values[i]);
      ASSERT_TRUE(m.Fields.has_value());
      EXPECT_TRUE(m.Fields->empty());
      EXPECT_EQ(m.Timestamp, (*got)[0].Timestamp);
    }
    EXPECT_FALSE((*got)[0].Timestamp.IsZero());
  }
}

// The kB figure under key in the host's /proc/meminfo.
uint64_t meminfoKB(const std::string& key) {
  std::ifstream in("/proc/meminfo");
  for (std::string line; std::getline(in, line);) {
    // The colon keeps a key from matching a longer one that begins the same way. stoull skips the
    // padding and stops at the space before "kB". A key that is not found gives 0.
    if (line.starts_with(key + ":")) return std::stoull(line.substr(key.size() + 1));
  }
  return 0;
}

TEST(MemoryCollectorTest, RealHostAgreesWithProcMeminfo) {
  auto source = std::make_shared<hoststat::Source>(hoststat::Roots{}, hoststat::RealKernel());
  MemoryCollector col(logger::Logger::NewCapturing(), source);
  auto got = col.Collect();
  ASSERT_TRUE(got.has_value()) << got.error().message();
  // Ten metrics mean that both readings worked; the indexes below follow kOrder.
  ASSERT_EQ(got->size(), 10u);
  // meminfo counts in units of 1024 bytes. The total is compared because, unlike the used or free
  // figures, it does not shift between two readings.
  EXPECT_EQ((*got)[0].Value, static_cast<double>(meminfoKB("MemTotal") * 1024));
  // sysinfo and meminfo both report the kernel's swap size.
  EXPECT_EQ((*got)[6].Value, static_cast<double>(meminfoKB("SwapTotal") * 1024));
  EXPECT_GT((*got)[3].Value, 0);
  EXPECT_LT((*got)[3].Value, 100);
}

}  // namespace
}  // namespace zavel::collector
