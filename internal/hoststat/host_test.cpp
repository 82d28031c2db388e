/*
 * Tests the host figures against a temporary directory that stands in for the root and a fake
 * kernel whose sysinfo answer can be set or made to fail. Tables of cases cover the parsers, the
 * load average fallback and the guest rule for boot time. The other tests take one fixture through
 * several states, so the order of their steps matters. Boot times are worked out from a fake clock
 * and the uptime file, which keeps them the same on each run.
 */
#include "internal/hoststat/host.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "internal/testing/fake_clock.h"
#include "internal/testing/fake_kernel.h"
#include "internal/testing/tempdir.h"

namespace zavel::hoststat {
namespace {

using testing::FakeKernel;

TEST(ParseInterruptTotalsTest, Cases) {
  struct Case {
    const char* name;
    std::string text;
    uint64_t interrupts, contextSwitches;
  };
  // Hosts with many interrupt sources write an intr line of hundreds of
  // kilobytes; its total must still be read, and the ctxt line after it.
  std::string longIntr = "intr 987654321";
  while (longIntr.size() <= 70000) longIntr += " 0 12345";
  // In the "key alone" row the second intr line has no value field, so it is passed over rather
  // than read as 0, and the 7 from the line before it stays.
  const Case cases[] = {
      {"usual file", "cpu  1 2 3 4 5 6 7\nintr 500 1 2 3\nctxt 900\nbtime 1\n", 500, 900},
      {"intr line over 64 KiB", "cpu  1 2 3 4 5 6 7\n" + longIntr + "\nctxt 4242\nbtime 1\n", 987654321, 4242},
      {"missing lines read 0", "cpu  1 2 3 4 5 6 7\n", 0, 0},
      {"field not a number reads 0", "intr -5 1\nctxt 12x\n", 0, 0},
      {"key alone on its line is skipped", "intr 7\nintr\nctxt\n", 7, 0},
      {"later line overrides", "intr 1\nctxt 2\nintr 3\nctxt 4\n", 3, 4},
      {"tabs and no final line feed", "intr\t11 0\nctxt\t22", 11, 22},
      {"keys must match whole", "intrx 5\nctxt2 6\n", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const InterruptTotals t = parseInterruptTotals(c.text);
    EXPECT_EQ(t.interrupts, c.interrupts);
    EXPECT_EQ(t.contextSwitches, c.contextSwitches);
  }
}

TEST(ReadInterruptTotalsTest, OpenAndReadFailuresAreTold) {
  testing::TempDir dir;
  Source src(Roots::Under(dir.path()), std::make_shared<FakeKernel>());
  FileReader reader;

  // Nothing has been written yet, so the open itself fails, and opened must change from its
  // default of true to false.
  auto missing = ReadInterruptTotals(src, reader);
  ASSERT_TRUE(missing.error.has_value());
  EXPECT_FALSE(missing.opened);
  EXPECT_EQ(missing.error->message(), "open " + dir.Path("proc/stat") + ": no such file or directory");

  dir.WriteFile("proc/stat/x", "");  // a folder opens but does not read
  auto folder = ReadInterruptTotals(src, reader);
  ASSERT_TRUE(folder.error.has_value());
  EXPECT_TRUE(folder.opened);
  EXPECT_EQ(folder.error->message(), "read " + dir.Path("proc/stat") + ": is a directory");
}

TEST(LoadAverageTest, FileThenSysinfo) {
  struct Case {
    const char* name;
    const char* loadavg;  // nullptr: no file
    bool sysinfoFails;
    bool ok;
    double l1, l5, l15;
  };
  // In the garbled and short rows the first field parses, yet all three expected loads are
  // sysinfo's: a partly parsed file contributes nothing.
  const Case cases[] = {
      {"from loadavg", "0.52 1.25 2.00 3/151 7178\n", false, true, 0.52, 1.25, 2.0},
      {"loadavg missing: sysinfo in 1/65536", nullptr, false, true, 1.0, 0.5, 0.25},
      {"loadavg garbled: sysinfo", "0.52 x 2.00\n", false, true, 1.0, 0.5, 0.25},
      {"loadavg short: sysinfo", "0.52 1.25\n", false, true, 1.0, 0.5, 0.25},
      {"neither", nullptr, true, false, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    if (c.loadavg != nullptr) dir.WriteFile("proc/loadavg", c.loadavg);
    auto kernel = std::make_shared<FakeKernel>();
    // Divided by 65536 these give 1.0, 0.5 and 0.25, which differ from the numbers in the file, so
    // a result shows which source it came from.
    kernel->sysinfoAnswer.loads[0] = 65536;
    kernel->sysinfoAnswer.loads[1] = 32768;
    kernel->sysinfoAnswer.loads[2] = 16384;
    kernel->sysinfoFails = c.sysinfoFails;
    Source src(Roots::Under(dir.path()), kernel);
    FileReader reader;
    auto got = LoadAverage(src, reader);
    // An ASSERT, because the lines below read either the error or the value, whichever c.ok
    // promises.
    ASSERT_EQ(got.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(got.error().message(), "sysinfo: function not implemented");
      continue;
    }
    EXPECT_DOUBLE_EQ(got->Load1, c.l1);
    EXPECT_DOUBLE_EQ(got->Load5, c.l5);
    EXPECT_DOUBLE_EQ(got->Load15, c.l15);
  }
}

TEST(HostInfoTest, PiecesAndFailures) {
  testing::TempDir dir;
  dir.WriteFile("proc/uptime", "1000.75 10.00\n");
  // btime is one second later than the boot time expected below, so a result taken straight from
  // this line would fail the test.
  dir.WriteFile("proc/stat", "cpu  1 2 3 4 5 6 7\nbtime 1699999000\n");
  // Of these names 1, 22 and 333 are unsigned numbers; self, sys and -4 are not. Together with the
  // plain file 44 that makes the 4 entries expected below.
  for (const char* entry : {"proc/1/x", "proc/22/x", "proc/333/x", "proc/self/x", "proc/sys/x", "proc/-4/x"}) {
    dir.WriteFile(entry, "");
  }
  dir.WriteFile("proc/44", "");  // counted by its name alone
  auto kernel = std::make_shared<FakeKernel>();
  kernel->sysinfoAnswer.uptime = 1000;
  auto clock = std::make_shared<testing::FakeClock>(Timestamp{1700000000, 0, 0});
  Source src(Roots::Under(dir.path()), kernel, clock);
  src.EnableBootTimeCache();

  auto h = HostInfo(src);
  ASSERT_TRUE(h.has_value()) << h.error().message();
  EXPECT_EQ(h->BootTime, 1699998999u);  // 1700000000 − 1000.75, truncated
  EXPECT_EQ(h->Uptime, 1000u);
  EXPECT_EQ(h->Procs, 4u);

  // HostInfo asks for the boot time before sysinfo, so getting this message also shows that the
  // boot time step still succeeds.
  kernel->sysinfoFails = true;
  EXPECT_EQ(HostInfo(src).error().message(), "sysinfo: function not implemented");
  kernel->sysinfoFails = false;

  // With the boot time cached, the host info still needs /proc listed.
  Source gone(Roots::Under(dir.Path("nowhere")), kernel);
  EXPECT_FALSE(HostInfo(gone).has_value());
}

// Outside a guest the boot time needs stat's btime line; an lxc or docker
// guest sees its host's btime, which says nothing of its own start, so
// there the line is not required.
TEST(BootTimeTest, GuestRule) {
  using namespace std::string_literals;
  struct Case {
    const char* name;
    // The contents are std::string because the lxc row's environ text holds NUL bytes, at which a
    // C string would end.
    std::vector<std::pair<const char*, std::string>> files;  // besides proc/uptime
    std::string want;                                        // the boot time, or the error
  };
  // The rows that succeed all expect 1699998999, the whole part of 1700000000 − 1000.75, even
  // where btime says 1699990000: the line has to be there, but its value is not the answer. In the
  // last row container=podman does not make a guest, so the absent stat file is an error.
  const Case cases[] = {
      {"host with btime", {{"proc/stat", "cpu  1 2 3 4 5 6 7\nbtime 1699990000\n"}}, "1699998999"},
      {"host without btime", {{"proc/stat", "cpu  1 2 3 4 5 6 7\n"}}, "could not find btime"},
      {"docker guest", {{".dockerenv", ""}}, "1699998999"},
      {"lxc guest", {{"proc/1/environ", "PATH=/bin\0container=lxc\0"s}}, "1699998999"},
      {"cgroup names docker", {{"proc/self/cgroup", "0::/docker/abc\n"}}, "1699998999"},
      {"cgroup names lxc", {{"proc/self/cgroup", "0::/lxc/abc\n"}}, "1699998999"},
      {"neither btime nor guest",
       {{"proc/1/environ", "container=podman"}},
       "open PROC/stat: no such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    dir.WriteFile("proc/uptime", "1000.75 10.00\n");
    for (const auto& [rel, content] : c.files) dir.WriteFile(rel, content);
    Source src(Roots::Under(dir.path()), std::make_shared<FakeKernel>(),
               std::make_shared<testing::FakeClock>(Timestamp{1700000000, 0, 0}));
    auto boot = src.BootTime();
    std::string want = c.want;
    // The temporary path is known only at run time, so PROC in an expected error is swapped for
    // the real proc folder; a row without it is compared as written.
    if (auto at = want.find("PROC"); at != std::string::npos) want.replace(at, 4, dir.Path("proc"));
    // Both outcomes become text, so a single comparison also catches a success where an error was
    // expected, and the reverse.
    EXPECT_EQ(boot ? std::to_string(*boot) : boot.error().message(), want);
  }
}

}  // namespace
}  // namespace zavel::hoststat
