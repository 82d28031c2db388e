/*
 * Tests the disk collector by running whole passes and comparing the metrics and the captured log
 * as lines of text. Metrics go through describe, expected values through space and io, so both
 * sides share one notation and order matters. Most passes read mount tables and disk counters from
 * a fixture folder through a Source, while statfs is answered by a fake kernel; StuckKernel and
 * BatchKernel wrap that fake to simulate waits, refusals and slow or cancelled calls. Two tests
 * use the real kernel, one of them on tmpfs mounts it creates itself. The last test checks the
 * order in which InitCollectors builds its collectors.
 */
#include "internal/collector/disk.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "internal/config/config.h"
#include "internal/hoststat/disk.h"
#include "internal/hoststat/source.h"
#include "internal/logger/logger.h"
#include "internal/testing/fake_kernel.h"
#include "internal/testing/tempdir.h"

namespace zavel::collector {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// "name{label=value,...}=value": a whole metric in one comparable line.
std::string describe(const Metric& m) {
  std::string s = m.Name + "{";
  // A metric without labels comes out as "name{}=value".
  if (m.Labels) {
    // Right after the opening brace no comma is due; from the second label on, s ends in the
    // previous value and gets one.
    for (const auto& [k, v] : *m.Labels) s += (s.back() == '{' ? "" : ",") + k + "=" + v;
  }
  // fmt reads the doubled brace as one literal closing brace. Value prints in its shortest exact
  // form, so two different doubles never give the same text.
  return s + fmt::format("}}={}", m.Value);
}

// Keeps the order of ms, which lets the tests check the order of metrics along with their content.
std::vector<std::string> describeAll(const std::vector<Metric>& ms) {
  std::vector<std::string> out;
  for (const Metric& m : ms) out.push_back(describe(m));
  return out;
}

// The four space metrics of one mount, with used/free in blocks of 4096.
std::vector<std::string> space(const std::string& device, const std::string& mountpoint, const std::string& fstype,
                               uint64_t blocks, uint64_t used, uint64_t avail) {
  // The labels stand in alphabetical order, the order in which describe is expected to meet them
  // in a metric.
  const std::string labels = "device=" + device + ",fstype=" + fstype + ",mountpoint=" + mountpoint;
  // The percentage is taken of used + avail, not of blocks: 600 used and 300 available of 1000
  // blocks give 66.67, not 60. An empty file system such as /proc yields 0 instead of dividing 0
  // by 0. The text comparison has no tolerance, so the result must match to the last bit.
  const double pct = used + avail == 0 ? 0 : static_cast<double>(used) / static_cast<double>(used + avail) * 100;
  // The byte counts become doubles before formatting so that they print just as a metric's Value
  // does.
  return {fmt::format("disk.total{{{}}}={}", labels, static_cast<double>(blocks * 4096)),
          fmt::format("disk.used{{{}}}={}", labels, static_cast<double>(used * 4096)),
          fmt::format("disk.free{{{}}}={}", labels, static_cast<double>(avail * 4096)),
          fmt::format("disk.usage_percent{{{}}}={}", labels, pct)};
}

// Takes raw diskstats figures. Sectors count as 512 bytes whatever the device, so 2000 sectors
// read become 1024000 bytes.
std::vector<std::string> io(const std::string& device, double reads, double writes, double sectorsRead,
                            double sectorsWritten) {
  return {fmt::format("disk.reads{{device={}}}={}", device, reads),
          fmt::format("disk.writes{{device={}}}={}", device, writes),
          fmt::format("disk.read_bytes{{device={}}}={}", device, sectorsRead * 512),
          fmt::format("disk.write_bytes{{device={}}}={}", device, sectorsWritten * 512)};
}

// Joins the lists in the order given; the expected metrics depend on it, with space metrics of the
// mounts first and I/O metrics after them.
std::vector<std::string> concat(std::initializer_list<std::vector<std::string>> parts) {
  std::vector<std::string> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Used space is not a field of statfs but follows as blocks - bfree: statfsOf(1000, 400, 300)
// matches space(..., 1000, 600, 300). The 100 blocks between bfree and bavail are free but not
// available to ordinary users.
struct statfs statfsOf(uint64_t blocks, uint64_t bfree, uint64_t bavail) {
  struct statfs st {};
  st.f_bsize = 4096;
  st.f_blocks = blocks;
  st.f_bfree = bfree;
  st.f_bavail = bavail;
  return st;
}

// A kernel whose statfs knows every mount point of disk_host but /mnt/gone.
std::shared_ptr<testing::FakeKernel> fixtureKernel() {
  auto kernel = std::make_shared<testing::FakeKernel>();
  // Paths are the plain, unescaped mount points. /proc and /sys report zero blocks, which
  // exercises the percentage of an empty file system.
  kernel->statfsAnswers = {
      {"/", statfsOf(1000, 400, 300)}, {"/srv", statfsOf(1000, 400, 300)}, {"/proc", statfsOf(0, 0, 0)},
      {"/sys", statfsOf(0, 0, 0)},     {"/run", statfsOf(100, 90, 90)},    {"/mnt/my disk", statfsOf(2000, 1000, 1000)},
  };
  return kernel;
}

// A source over testdata/<fixture> with fixtureKernel's statfs.
std::shared_ptr<hoststat::Source> fixtureSource(const std::string& fixture,
                                                std::shared_ptr<hoststat::Kernel> kernel = fixtureKernel()) {
  // The default argument is evaluated anew at each call, so sources built without an explicit
  // kernel do not share one.
  return std::make_shared<hoststat::Source>(hoststat::Roots::Under(std::string(ZAVEL_TESTDATA_DIR) + "/" + fixture),
                                            std::move(kernel));
}

// Runs one pass per filter setting over the same host, and checks metrics, log and the fields
// common to the metrics of a pass.
TEST(DiskCollectorTest, Filters) {
  // disk_host: sda1 on / and /srv, proc, sysfs, tmpfs on /run, sdb1 on
  // "/mnt/my disk" (escaped in the table), sdc1 on /mnt/gone whose statfs
  // fails; diskstats has an all-zero loop0.
  const auto root = space("/dev/sda1", "/", "ext4", 1000, 600, 300);
  const auto srv = space("/dev/sda1", "/srv", "ext4", 1000, 600, 300);
  const auto myDisk = space("/dev/sdb1", "/mnt/my disk", "xfs", 2000, 1000, 1000);
  const auto run = space("tmpfs", "/run", "tmpfs", 100, 10, 90);
  // loop0 is left out on purpose: a device whose counters are all zero is expected to yield no
  // metrics.
  const auto ioAll = concat({io("sda", 100, 50, 2000, 800), io("sda1", 90, 40, 1800, 600), io("sdb", 7, 3, 56, 24),
                             io("sdb1", 6, 2, 48, 16)});
  const std::string kGone =
      "[ERROR] Failed to get disk usage for /mnt/gone: statfs /mnt/gone: no such file or directory";
  // The line is logged per mount, not per device, so a setting that rejects sda1 expects it twice,
  // for / and for /srv.
  auto skipping = [](const char* device) {
    return fmt::format("[DEBUG] Skipping partition {} (not in monitored devices)", device);
  };

  struct Case {
    const char* name;
    std::vector<std::string> devices;
    bool collectAll;
    // Mount points measured whatever their type or device; the cases below call them pinned.
    std::vector<std::string> mountpoints;
    std::vector<std::string> want;
    std::vector<std::string> log;  // between "Collecting disk metrics" and the I/O line
  };
  // Metrics follow the mount table, not the order of the lists passed in: /run comes before
  // /mnt/my disk, and sda1 before sdb1 although sdb1 is listed first. A plain name such as sda1
  // selects both mounts and I/O, while /dev/sda1 selects mounts alone, as diskstats names have no
  // /dev/ prefix. A mount point pinned twice is measured once, and an unknown one is ignored
  // without a log line. Where sdc1 is filtered out, its statfs error does not appear, since a
  // skipped mount is not measured.
  const Case cases[] = {
      {"no devices: every real file system, every device in use",
       {},
       false,
       {},
       concat({root, srv, myDisk, ioAll}),
       {kGone}},
      {"sda1: mounts by last element, I/O of sda1 only",
       {"sda1"},
       false,
       {},
       concat({root, srv, io("sda1", 90, 40, 1800, 600)}),
       {skipping("/dev/sdb1"), skipping("/dev/sdc1")}},
      {"/dev/sda1: mounts by exact path, no I/O at all",
       {"/dev/sda1"},
       false,
       {},
       concat({root, srv}),
       {skipping("/dev/sdb1"), skipping("/dev/sdc1")}},
      {"first matching entry wins, order kept",
       {"nvme0n1", "sdb1", "/dev/sda1"},
       false,
       {},
       concat({root, srv, myDisk, io("sdb1", 6, 2, 48, 16)}),
       {skipping("/dev/sdc1")}},
      {"pinned tmpfs measured despite its type and the device list",
       {"sdb1"},
       false,
       {"/run", "/run", "/nowhere"},
       concat({run, myDisk, io("sdb1", 6, 2, 48, 16)}),
       {skipping("/dev/sda1"), skipping("/dev/sda1"), skipping("/dev/sdc1")}},
      {"collect_all switches every filter off",
       {"zzz"},
       true,
       {"/srv"},
       concat({root, space("proc", "/proc", "proc", 0, 0, 0), space("sysfs", "/sys", "sysfs", 0, 0, 0), run, srv,
               myDisk, ioAll}),
       {kGone}},
      {"mount points match exactly",
       {"zzz"},
       false,
       {"/RUN", "/run/"},
       {},
       {skipping("/dev/sda1"), skipping("/dev/sda1"), skipping("/dev/sdb1"), skipping("/dev/sdc1")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh logger and collector per case keep the captured lines of one case out of the next.
    auto log = logger::Logger::NewCapturing();
    auto col = NewDiskCollector(c.devices, c.collectAll, c.mountpoints, log, fixtureSource("disk_host"));
    auto got = col->Collect();
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_THAT(describeAll(*got), ElementsAreArray(c.want));

    // Seven counts the whole mount table, before any filter, and is logged ahead of the measuring.
    std::vector<std::string> wantLog = {"[DEBUG] Found 7 disk partitions", "[DEBUG] Collecting disk metrics"};
    wantLog.insert(wantLog.end(), c.log.begin(), c.log.end());
    // Four is expected even in cases without I/O metrics, so the figure precedes the device
    // filter; loop0 is not part of it.
    wantLog.push_back("[DEBUG] Collecting I/O stats for 4 devices");
    EXPECT_THAT(log->CapturedText(), ElementsAreArray(wantLog));

    // One case expects no metrics; the loop body then does not run and front() is not called on an
    // empty vector.
    for (const Metric& m : *got) {
      // Fields must be present yet empty, which is a different state from having no Fields.
      ASSERT_TRUE(m.Fields.has_value());
      EXPECT_TRUE(m.Fields->empty());
      // The metrics of a pass share one timestamp, so they can be grouped as one sample.
      EXPECT_EQ(m.Timestamp, got->front().Timestamp);
      EXPECT_FALSE(m.Timestamp.IsZero());
    }
  }
}

// Separates the two kinds of failure: without a usable mount table the whole pass fails, whereas
// trouble with diskstats is logged and the space metrics gathered so far are still returned.
TEST(DiskCollectorTest, Failures) {
  struct Case {
    const char* name;
    const char* fixture;
    // True just for the mount table cases; a diskstats error leaves a successful result behind it.
    bool fails;  // Collect's own result
    std::vector<std::string> want;
    std::vector<std::string> log;  // "<root>" stands for the fixture's folder
  };
  // A failing pass logs a single ERROR and none of the DEBUG lines, because the table is read
  // before they are due. The malformed line is reported for proc/1/mountinfo, while without any
  // table the error names proc/self/mounts.
  const Case cases[] = {
      {"mountinfo line without separator: nothing this pass",
       "mountinfo_no_separator",
       true,
       {},
       {"[ERROR] Failed to get disk partitions: found invalid mountinfo line in file <root>/proc/1/mountinfo: 21 20 "
        "0:20 / /proc rw,nosuid shared:2 proc proc rw "}},
      {"diskstats counter unparsable: space metrics kept",
       "diskstats_bad_counter",
       false,
       space("/dev/sda1", "/", "ext4", 1000, 600, 300),
       {"[DEBUG] Found 1 disk partitions", "[DEBUG] Collecting disk metrics",
        "[ERROR] Failed to collect disk I/O stats: parse <root>/proc/diskstats: invalid number \"18O0\""}},
      {"diskstats missing: space metrics kept",
       "diskstats_missing",
       false,
       space("/dev/sda1", "/", "ext4", 1000, 600, 300),
       {"[DEBUG] Found 1 disk partitions", "[DEBUG] Collecting disk metrics",
        "[ERROR] Failed to collect disk I/O stats: open <root>/proc/diskstats: no such file or directory"}},
      {"no mount table at all",
       "files_missing",
       true,
       {},
       {"[ERROR] Failed to get disk partitions: open <root>/proc/self/mounts: no such file or directory"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string rootDir = std::string(ZAVEL_TESTDATA_DIR) + "/" + c.fixture;
    auto log = logger::Logger::NewCapturing();
    auto col = NewDiskCollector({}, false, {}, log, fixtureSource(c.fixture));
    auto got = col->Collect();
    std::vector<std::string> wantLog;
    // Taken by value, since the cases are const and the placeholder is replaced in the copy.
    for (std::string line : c.log) {
      // 6 is the length of "<root>". One replacement is enough, as no expected line holds the
      // placeholder twice.
      if (const size_t at = line.find("<root>"); at != std::string::npos) line.replace(at, 6, rootDir);
      wantLog.push_back(line);
    }
    // Checked before the branch, so the log is verified for failing and successful passes alike.
    EXPECT_THAT(log->CapturedText(), ElementsAreArray(wantLog));
    if (c.fails) {
      ASSERT_FALSE(got.has_value());
      // The returned error must carry the same text as the logged one, without its prefix. back()
      // is valid here because the failing cases each expect one line.
      EXPECT_EQ("[ERROR] Failed to get disk partitions: " + got.error().message(), wantLog.back());
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_THAT(describeAll(*got), ElementsAreArray(c.want));
  }
}

// fixtureKernel, with mounts whose statfs times out or is refused as still
// stuck; it notes the wait given to each call.
class StuckKernel final : public hoststat::Kernel {
 public:
  // Bypasses the bookkeeping: calls made through this method do not show up in waits.
  Result<struct statfs> Statfs(const std::string& path) override { return inner->Statfs(path); }
  Result<struct statfs> StatfsWithin(const std::string& path, std::chrono::milliseconds wait) override {
    // Noted before the outcome is chosen, so calls that time out or are refused are recorded too.
    waits.push_back(fmt::format("{} {}", path, wait.count()));
    // Fails at once instead of sleeping; a wait of 5000 ms is merely reported as "timed out after
    // 5 s", which keeps the test fast.
    if (path == timesOut) {
      return Fail(fmt::format("statfs {}: timed out after {:g} s", path, static_cast<double>(wait.count()) / 1000),
                  ErrorCode::TimedOut);
    }
    // The separate error code tells a refusal, which took no time, from a timeout, which used up
    // its wait. The test expects the latter alone to shorten later waits.
    if (path == stuck) {
      return Fail("statfs " + path + ": skipped: an earlier call has been waiting for 65 s", ErrorCode::Unavailable);
    }
    // The inner kernel is not told the wait, as it answers from its table immediately.
    return inner->Statfs(path);
  }
  Result<struct sysinfo> Sysinfo() override { return inner->Sysinfo(); }
  int64_t ClockTicks() override { return inner->ClockTicks(); }
  int64_t PageSize() override { return inner->PageSize(); }
  Result<std::string> Hostname() override { return inner->Hostname(); }

  std::shared_ptr<testing::FakeKernel> inner = fixtureKernel();
  std::string timesOut, stuck;
  // Entries read "path milliseconds", in call order, and accumulate over the passes of one
  // collector.
  std::vector<std::string> waits;
};

// A mount whose statfs does not answer costs its wait once; the rest of
// that pass waits 1 s at most, and the next pass starts afresh.
TEST(DiskCollectorTest, StatfsThatDoesNotAnswer) {
  // Held apart from the others because / is the mount that some cases make fail.
  const auto root = space("/dev/sda1", "/", "ext4", 1000, 600, 300);
  const auto others =
      concat({space("/dev/sda1", "/srv", "ext4", 1000, 600, 300),
              space("/dev/sdb1", "/mnt/my disk", "xfs", 2000, 1000, 1000), io("sda", 100, 50, 2000, 800),
              io("sda1", 90, 40, 1800, 600), io("sdb", 7, 3, 56, 24), io("sdb1", 6, 2, 48, 16)});
  const std::string kGone =
      "[ERROR] Failed to get disk usage for /mnt/gone: statfs /mnt/gone: no such file or directory";
  struct Case {
    const char* name;
    std::string timesOut, stuck;
    // Covers the four mounts that pass the filters, in table order; /proc, /sys and /run are
    // filtered out beforehand and cost no statfs call.
    std::vector<std::string> waits;  // of one pass
    std::vector<std::string> errors;
  };
  // After / times out, the remaining mounts get 1000 ms instead of 5000. A refused / leaves them
  // at 5000. The failure of /mnt/gone is an ordinary error and appears in all three cases.
  const Case cases[] = {
      {"all answer: the full wait each",
       "",
       "",
       {"/ 5000", "/srv 5000", "/mnt/my disk 5000", "/mnt/gone 5000"},
       {kGone}},
      {"a timeout shortens the rest of the pass",
       "/",
       "",
       {"/ 5000", "/srv 1000", "/mnt/my disk 1000", "/mnt/gone 1000"},
       {"[ERROR] Failed to get disk usage for /: statfs /: timed out after 5 s", kGone}},
      {"a mount still stuck is refused at no cost",
       "",
       "/",
       {"/ 5000", "/srv 5000", "/mnt/my disk 5000", "/mnt/gone 5000"},
       {"[ERROR] Failed to get disk usage for /: statfs /: skipped: an earlier call has been waiting for 65 s", kGone}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto kernel = std::make_shared<StuckKernel>();
    kernel->timesOut = c.timesOut;
    kernel->stuck = c.stuck;
    // Capturing from ERROR up drops the DEBUG lines, so the text can be compared with the expected
    // errors directly.
    auto log = logger::Logger::NewCapturing(logger::LogLevel::ERROR);
    auto col = NewDiskCollector({}, false, {}, log, fixtureSource("disk_host", kernel));
    const bool rootMeasured = c.timesOut.empty() && c.stuck.empty();
    // Both passes use the same collector and kernel; a shortened wait carried over from the first
    // would show in the second.
    for (int pass = 0; pass < 2; ++pass) {
      auto got = col->Collect();
      ASSERT_TRUE(got.has_value());
      // Losing / must not cost the other mounts or the I/O metrics, which are expected unchanged.
      EXPECT_THAT(describeAll(*got), ElementsAreArray(rootMeasured ? concat({root, others}) : others));
    }
    // The kernel has recorded two passes by now, so the expected list is doubled. In the timeout
    // case the second half starts at "/ 5000" again, which proves the reset.
    std::vector<std::string> waits = c.waits;
    waits.insert(waits.end(), c.waits.begin(), c.waits.end());
    EXPECT_THAT(kernel->waits, ElementsAreArray(waits));
    std::vector<std::string> errors = c.errors;
    errors.insert(errors.end(), c.errors.begin(), c.errors.end());
    EXPECT_THAT(log->CapturedText(), ElementsAreArray(errors));
  }
}

// fixtureKernel, answering a whole batch at once: each path slow (answered
// after a set time) or cancelled by a stop as a test sets.
class BatchKernel final : public hoststat::Kernel {
 public:
  Result<struct statfs> Statfs(const std::string& path) override { return inner->Statfs(path); }
  std::vector<hoststat::StatfsAnswer> StatfsAll(const std::vector<std::string>& paths,
                                                std::chrono::milliseconds wait) override {
    // Recorded once per batch rather than per path, so the size of waits is the number of batches.
    waits.push_back(wait);
    std::vector<hoststat::StatfsAnswer> out;
    // Answers are built in the order of paths, one for each, so a caller can pair them by
    // position.
    for (const std::string& path : paths) {
      if (path == cancelled) {
        // A cancelled call still takes its place in the result, with an error and a duration of
        // zero.
        out.push_back({Fail("statfs " + path + ": cancelled", ErrorCode::Cancelled), {}});
      } else {
        // The duration is only reported, nothing sleeps, and the path marked slow still gets its
        // normal answer.
        out.push_back({inner->Statfs(path), path == slow ? slowTook : std::chrono::milliseconds(0)});
      }
    }
    return out;
  }
  Result<struct sysinfo> Sysinfo() override { return inner->Sysinfo(); }
  int64_t ClockTicks() override { return inner->ClockTicks(); }
  int64_t PageSize() override { return inner->PageSize(); }
  Result<std::string> Hostname() override { return inner->Hostname(); }

  std::shared_ptr<testing::FakeKernel> inner = fixtureKernel();
  std::string slow, cancelled;
  std::chrono::milliseconds slowTook{0};
  std::vector<std::chrono::milliseconds> waits;
};

// The mounts of a pass go to the kernel as one batch with one 5 s bound; a
// mount that answered after more than a second is named, and one whose
// call a stop called off is left out without an ERROR.
TEST(DiskCollectorTest, OneBatchNamesSlowMountsAndTakesAStopQuietly) {
  using namespace std::chrono_literals;
  const auto root = space("/dev/sda1", "/", "ext4", 1000, 600, 300);
  const auto srv = space("/dev/sda1", "/srv", "ext4", 1000, 600, 300);
  // Expected in every case: neither a slow /srv nor a cancelled / may affect these metrics.
  const auto rest = concat({space("/dev/sdb1", "/mnt/my disk", "xfs", 2000, 1000, 1000), io("sda", 100, 50, 2000, 800),
                            io("sda1", 90, 40, 1800, 600), io("sdb", 7, 3, 56, 24), io("sdb1", 6, 2, 48, 16)});
  const std::string kGone =
      "[ERROR] Failed to get disk usage for /mnt/gone: statfs /mnt/gone: no such file or directory";
  struct Case {
    const char* name;
    std::string slow;
    std::chrono::milliseconds took;
    std::string cancelled;
    std::vector<std::string> want;  // the space metrics before rest
    std::vector<std::string> lines;
  };
  // The limit is exclusive: 1000 ms draws no warning, while 3200 ms is reported as 3.2 seconds and
  // the mount is still measured. A cancelled mount loses its metrics and is counted in a DEBUG
  // line that follows the errors of the other mounts.
  const Case cases[] = {
      {"a second is not slow", "/srv", 1000ms, "", concat({root, srv}), {kGone}},
      {"slow, and measured",
       "/srv",
       3200ms,
       "",
       concat({root, srv}),
       {"[WARN] Slow file system: statfs /srv took 3.2 seconds", kGone}},
      {"called off by a stop", "", 0ms, "/", srv, {kGone, "[DEBUG] Disk usage of 1 mounts not measured: stopping"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto kernel = std::make_shared<BatchKernel>();
    kernel->slow = c.slow;
    kernel->slowTook = c.took;
    kernel->cancelled = c.cancelled;
    // DEBUG is needed here, as the note about cancelled mounts is logged at that level.
    auto log = logger::Logger::NewCapturing(logger::LogLevel::DEBUG);
    auto col = NewDiskCollector({}, false, {}, log, fixtureSource("disk_host", kernel));
    auto got = col->Collect();
    ASSERT_TRUE(got.has_value());
    EXPECT_THAT(describeAll(*got), ElementsAreArray(concat({c.want, rest})));
    // Matches exactly one element, so a second batch or a call per mount would fail as surely as a
    // different wait.
    EXPECT_THAT(kernel->waits, ElementsAre(hoststat::kStatfsWait));
    std::vector<std::string> lines;
    for (const std::string& l : log->CapturedText()) {
      // Drops the routine progress lines, including the one on I/O stats, which also starts with
      // "Collecting". What stays is the lines about single mounts and the stop.
      if (!l.starts_with("[DEBUG] Found") && !l.starts_with("[DEBUG] Collecting")) lines.push_back(l);
    }
    EXPECT_THAT(lines, ElementsAreArray(c.lines));
  }
}

// With HOST_ROOT set, the host's mount points are measured under it: the
// labels say "/" and "/data", the figures are those of the file systems
// mounted at <root> and <root>/data (tmpfs of 8 and 4 MiB here), not those
// of the agent's own "/".
TEST(DiskCollectorTest, HostRootLeadsStatfsToTheHostsFileSystems) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: mounts two tmpfs in a private mount namespace";
  // The mounts stay within this test's process.
  ASSERT_EQ(::unshare(CLONE_NEWNS), 0) << std::strerror(errno);
  // A new mount namespace starts with the propagation settings of the old one. Without making the
  // tree private, the mounts below could spread back to the host.
  ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << std::strerror(errno);
  // Declared before both Unmount objects and therefore destroyed after them, so the folder is
  // removed once nothing is mounted in it.
  testing::TempDir dir;
  const std::string hostfs = dir.Path("hostfs");
  ASSERT_EQ(::mkdir(hostfs.c_str(), 0755), 0);
  ASSERT_EQ(::mount("tmpfs", hostfs.c_str(), "tmpfs", 0, "size=8m"), 0) << std::strerror(errno);
  struct Unmount {
    std::string path;
    // MNT_DETACH takes the mount out of the tree at once, even if something still uses it. The
    // destructor also runs when an ASSERT leaves the test early.
    ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
  } unmountRoot{hostfs};
  const std::string data = hostfs + "/data";
  // Has to follow the first mount: a folder created earlier would be hidden beneath the tmpfs.
  ASSERT_EQ(::mkdir(data.c_str(), 0755), 0);
  ASSERT_EQ(::mount("tmpfs", data.c_str(), "tmpfs", 0, "size=4m"), 0) << std::strerror(errno);
  // Destroyed before unmountRoot, so the inner mount goes first.
  Unmount unmountData{data};

  hoststat::Roots roots = hoststat::Roots::Under(std::string(ZAVEL_TESTDATA_DIR) + "/host_root_mounts");
  // The mount table still comes from the fixture; only the place where its mount points are looked
  // up changes.
  roots.hostRoot = hostfs;
  auto log = logger::Logger::NewCapturing(logger::LogLevel::ERROR);
  auto col = NewDiskCollector({}, false, {}, log, std::make_shared<hoststat::Source>(roots, hoststat::RealKernel()));
  auto got = col->Collect();
  ASSERT_TRUE(got.has_value()) << got.error().message();
  const long page = ::sysconf(_SC_PAGESIZE);
  // tmpfs counts in pages: with 4096 bytes each, 8 MiB are 2048 blocks and 4 MiB are 1024.
  ASSERT_EQ(page, 4096) << "the expected figures count 4 KiB blocks";
  // Device and type are those of the fixture's table although tmpfs answers the calls. Nothing has
  // been written to the new file systems, and the data folder takes no block, so used is 0.
  EXPECT_THAT(describeAll(*got), ElementsAreArray(concat({space("/dev/sda1", "/", "ext4", 2048, 0, 2048),
                                                          space("/dev/sdb1", "/data", "xfs", 1024, 0, 1024)})));
  EXPECT_THAT(log->CapturedText(), ::testing::IsEmpty());
}

// Runs against the machine's own mount table and kernel, so it checks ranges and relations instead
// of fixed figures.
TEST(DiskCollectorTest, RealHostMeasuresTheRootFileSystem) {
  auto log = logger::Logger::NewCapturing();
  auto col = NewDiskCollector({}, false, {}, log,
                              std::make_shared<hoststat::Source>(hoststat::Roots{}, hoststat::RealKernel()));
  auto got = col->Collect();
  ASSERT_TRUE(got.has_value()) << got.error().message();
  const auto rootTotal = std::find_if(got->begin(), got->end(), [](const Metric& m) {
    // The I/O metrics have no mountpoint label, so Find can return null.
    const std::string* mp = m.Labels ? m.Labels->Find("mountpoint") : nullptr;
    return m.Name == "disk.total" && mp != nullptr && *mp == "/";
  });
  ASSERT_NE(rootTotal, got->end());
  EXPECT_GT(rootTotal->Value, 0);
  // Relies on the four space metrics of a mount standing together in the order of space(): total,
  // used, free, usage_percent. The name check below guards the offset.
  const Metric& pct = *(rootTotal + 3);
  EXPECT_EQ(pct.Name, "disk.usage_percent");
  EXPECT_GE(pct.Value, 0);
  EXPECT_LE(pct.Value, 100);
  // No pseudo file system without collect_all.
  for (const Metric& m : *got) {
    // Null for the I/O metrics, which carry a device label alone.
    const std::string* fstype = m.Labels ? m.Labels->Find("fstype") : nullptr;
    if (fstype != nullptr) {
      EXPECT_NE(*fstype, "proc");
    }
  }
}

// Checks construction only; Collect is not called, so a root folder that does not exist does no
// harm.
TEST(InitCollectorsTest, DiskAndNetworkComeAfterMemoryInFixedOrder) {
  config::Config cfg;
  cfg.CPU.Enabled = true;
  cfg.Memory.Enabled = true;
  cfg.Disk.Enabled = true;
  cfg.Network.Enabled = true;
  auto source = std::make_shared<hoststat::Source>(hoststat::Roots::Under("/nonexistent"),
                                                   std::make_shared<testing::FakeKernel>());
  auto c = InitCollectors(cfg, logger::Logger::NewCapturing(), source);
  std::vector<std::string_view> kinds;
  for (const auto& col : c.collectors) kinds.push_back(col.name);
  EXPECT_EQ(kinds, (std::vector<std::string_view>{kCPU, kMemory, kDisk, kNetwork}));

  // CPU and disk stay enabled. Disk moves up to index 1, so disabled collectors leave no gap.
  cfg.Memory.Enabled = false;
  cfg.Network.Enabled = false;
  auto d = InitCollectors(cfg, logger::Logger::NewCapturing(), source);
  // An ASSERT, because the next line indexes the vector.
  ASSERT_EQ(d.collectors.size(), 2u);
  EXPECT_EQ(d.collectors[1].name, kDisk);
}

}  // namespace
}  // namespace zavel::collector
