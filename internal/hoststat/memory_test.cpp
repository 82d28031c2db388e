/*
 * Checks memory and swap figures at two levels: parseMeminfo on literal text, then VirtualMemory
 * and SwapMemory through a Source built on a temporary directory or a fake kernel. The meminfo
 * texts are in kB and the expected figures in bytes, so the two differ by a factor of 1024.
 * Failure cases compare the whole message, so a change of wording in the errors breaks them.
 */
#include "internal/hoststat/memory.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "internal/testing/fake_kernel.h"
#include "internal/testing/tempdir.h"

namespace zavel::hoststat {
namespace {

using testing::FakeKernel;

// Used by both the parser test and the file test. MemAvailable and HugePages_Total are known keys
// that feed no figure, and the latter has no unit, so both must parse without changing the result.
constexpr const char* kExample =
    "MemTotal:       16384000 kB\n"
    "MemFree:         2048000 kB\n"
    "MemAvailable:    9000000 kB\n"
    "Buffers:          512000 kB\n"
    "Cached:          4096000 kB\n"
    "SReclaimable:    1024000 kB\n"
    "HugePages_Total:       0\n";

TEST(ParseMeminfoTest, WorkedExample) {
  auto m = parseMeminfo(kExample);
  ASSERT_TRUE(m.has_value()) << m.error().message();
  EXPECT_EQ(m->Total, 16777216000u);
  EXPECT_EQ(m->Free, 2097152000u);
  EXPECT_EQ(m->Buffers, 524288000u);
  EXPECT_EQ(m->Cached, 5242880000u);  // Cached + SReclaimable
  // In kB: 16384000 − 2048000 − 512000 − 5120000 = 8704000, which is 53.125% of the total and,
  // times 1024, the bytes expected here.
  EXPECT_EQ(m->Used, 8912896000u);
  EXPECT_DOUBLE_EQ(m->UsedPercent, 53.125);
}

TEST(ParseMeminfoTest, LinesAndValues) {
  struct Case {
    const char* name;
    std::string text;
    uint64_t total, free, used;
    double percent;
  };
  // In the first row "MemFree: x: 1 kB" would fail the parse if it were not skipped, and used is
  // 1000 − 100 = 900 kB, or 90%. In the last row 100 − 80 leaves 20 kB, and taking away another 80
  // stops at 0.
  const Case cases[] = {
      {"two colons and no colon are skipped",
       "MemTotal: 1000 kB\nMemFree: 100 kB\nMemFree: x: 1 kB\nMemFree 5 kB\nBuffers:: 7\n", 1024000, 102400, 921600,
       90},
      {"unknown keys are not parsed", "MemTotal: 1000 kB\nDirectMap4k: lots\nFoo(bar): ?\n", 1024000, 0, 1024000, 100},
      {"a later line wins", "MemTotal: 1 kB\nMemTotal: 1000 kB\n", 1024000, 0, 1024000, 100},
      {"blanks around key and value", "  MemTotal  :\t 1000 kB \n", 1024000, 0, 1024000, 100},
      {"every \" kB\" is taken out", "MemTotal: 10 kB00 kB\n", 1024000, 0, 1024000, 100},
      {"empty text: all zero, percent 0", "", 0, 0, 0, 0},
      {"no MemTotal: used stays 0, percent 0", "MemFree: 100 kB\nBuffers: 50 kB\n", 0, 102400, 0, 0},
      {"parts larger than the total: used 0", "MemTotal: 100 kB\nMemFree: 80 kB\nCached: 80 kB\n", 102400, 81920, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = parseMeminfo(c.text);
    ASSERT_TRUE(m.has_value()) << m.error().message();
    EXPECT_EQ(m->Total, c.total);
    EXPECT_EQ(m->Free, c.free);
    EXPECT_EQ(m->Used, c.used);
    EXPECT_DOUBLE_EQ(m->UsedPercent, c.percent);
  }
}

TEST(ParseMeminfoTest, BadValueUnderAKnownKeyFailsTheRead) {
  struct Case {
    const char* name;
    const char* text;
    const char* error;
  };
  // The unit is removed before the number is parsed, so the messages quote 12x and not "12x kB".
  // The last value is 2^64, one more than 64 bits can hold, and is reported as out of range rather
  // than invalid.
  const Case cases[] = {
      {"letters under a figure", "MemTotal: 1000 kB\nMemFree: 12x kB\n", "MemFree: invalid number \"12x\""},
      {"letters under a key no figure uses", "MemTotal: 1000 kB\nDirty: many kB\n", "Dirty: invalid number \"many\""},
      {"empty value", "MemTotal:\n", "MemTotal: invalid number \"\""},
      {"negative value", "Cached: -5 kB\n", "Cached: invalid number \"-5\""},
      {"two numbers", "Buffers: 1 2 kB\n", "Buffers: invalid number \"1 2\""},
      {"too large for 64 bits", "SReclaimable: 18446744073709551616 kB\n",
       "SReclaimable: number out of range \"18446744073709551616\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = parseMeminfo(c.text);
    ASSERT_FALSE(m.has_value());
    EXPECT_EQ(m.error().message(), c.error);
  }
}

TEST(VirtualMemoryTest, ReadsThroughTheRoots) {
  testing::TempDir dir;
  Source src(Roots::Under(dir.path()), std::make_shared<FakeKernel>());
  FileReader reader;

  // Must run before the file is written below, since it relies on meminfo being absent.
  auto missing = VirtualMemory(src, reader);
  ASSERT_TRUE(missing.has_value()) << "an unreadable meminfo is no error";
  EXPECT_EQ(missing->Total, 0u);
  EXPECT_EQ(missing->Used, 0u);
  EXPECT_EQ(missing->UsedPercent, 0);

  dir.WriteFile("proc/meminfo", kExample);
  auto ok = VirtualMemory(src, reader);
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->Used, 8912896000u);

  // MemTotal is good and no memory figure uses SwapFree, yet its bad value must fail the whole
  // read.
  dir.WriteFile("proc/meminfo", "MemTotal: 1000 kB\nSwapFree: none\n");
  auto bad = VirtualMemory(src, reader);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "parse " + dir.path() + "/proc/meminfo: SwapFree: invalid number \"none\"");
}

TEST(SwapMemoryTest, FromSysinfo) {
  struct Case {
    const char* name;
    unsigned long total, free;
    unsigned unit;
    uint64_t wantTotal, wantUsed, wantFree;
    double wantPercent;
  };
  // In the scaled row 1000 blocks of 4096 bytes make 4096000, and the 750 in use make 3072000, or
  // 75%. The "no swap" row guards against a division by zero.
  const Case cases[] = {
      {"no swap", 0, 0, 1, 0, 0, 0, 0},
      {"scaled by mem_unit", 1000, 250, 4096, 4096000, 3072000, 1024000, 75},
      {"all free", 1 << 20, 1 << 20, 1, 1 << 20, 0, 1 << 20, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto kernel = std::make_shared<FakeKernel>();
    kernel->sysinfoAnswer.totalswap = c.total;
    kernel->sysinfoAnswer.freeswap = c.free;
    kernel->sysinfoAnswer.mem_unit = c.unit;
    // SwapMemory takes its numbers from the kernel alone, so the root does not have to exist.
    Source src(Roots::Under("/nonexistent"), kernel);
    auto s = SwapMemory(src);
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->Total, c.wantTotal);
    EXPECT_EQ(s->Used, c.wantUsed);
    EXPECT_EQ(s->Free, c.wantFree);
    EXPECT_DOUBLE_EQ(s->UsedPercent, c.wantPercent);
  }

  // A fresh kernel, as those in the loop are gone by now. The expected message is sysinfo's own,
  // with nothing put in front of it, unlike the parse errors of VirtualMemory.
  auto kernel = std::make_shared<FakeKernel>();
  kernel->sysinfoFails = true;
  Source src(Roots::Under("/nonexistent"), kernel);
  auto failed = SwapMemory(src);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "sysinfo: function not implemented");
}

}  // namespace
}  // namespace zavel::hoststat
