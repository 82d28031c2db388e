/*
 * Checks the mount table, file system space and diskstats code at two levels. The parsers and the
 * statfs arithmetic get literal input and exact expected values, error texts included. Partitions,
 * Usage and IOCounters run through a Source, set on a temporary or stored directory tree with a
 * fake kernel, so links, fallbacks and failures can be staged. A few checks use the real kernel
 * and the machine's own files, and assert only loose facts there.
 */
#include "internal/hoststat/disk.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "internal/testing/fake_kernel.h"
#include "internal/testing/tempdir.h"

namespace zavel::hoststat {
namespace {

using testing::FakeKernel;

using ::testing::IsEmpty;

PartitionStat part(std::string device, std::string mountpoint, std::string fstype) {
  return PartitionStat{std::move(device), std::move(mountpoint), std::move(fstype)};
}

TEST(UnescapeMountPointTest, Cases) {
  struct Case {
    const char* name;
    const char* raw;
    const char* want;
  };
  // Decoding is all or nothing: in the \089 case the 8 is no octal digit, so the valid \040 after
  // it stays raw too. \040 is 0 * 64 + 4 * 8 + 0 = 32, a space, while \400 would be 256 and does
  // not fit a byte.
  const Case cases[] = {
      {"no escapes", "/mnt/data", "/mnt/data"},
      {"space", "/mnt/my\\040disk", "/mnt/my disk"},
      {"tab, line feed, backslash", "/a\\011b\\012c\\134d", "/a\tb\nc\\d"},
      {"escape at the very end", "/x\\040", "/x "},
      {"backslash without three digits: raw", "/x\\04", "/x\\04"},
      {"non-octal digit: raw", "/x\\089/y\\040", "/x\\089/y\\040"},
      {"past one byte: raw", "/x\\400", "/x\\400"},
      {"lone trailing backslash: raw", "/x\\", "/x\\"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(unescapeMountPoint(c.raw), c.want);
  }
}

TEST(ParseMountinfoTest, Lines) {
  struct Case {
    const char* name;
    const char* text;
    std::vector<MountinfoEntry> want;
  };
  // Fields before the separator are taken from the left and those after it from the separator on,
  // so the number of optional fields between does not shift anything. Only the mount point is
  // unescaped; a \040 in the device stays as written.
  const Case cases[] = {
      {"optional fields vary in number",
       "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
       "23 22 0:21 / /proc rw - proc proc rw\n"
       "24 22 8:2 / /srv rw shared:2 master:1 propagate_from:3 - xfs /dev/sda2 rw\n",
       {{part("/dev/sda1", "/", "ext4"), "8:1"},
        {part("proc", "/proc", "proc"), "0:21"},
        {part("/dev/sda2", "/srv", "xfs"), "8:2"}}},
      {"mount point unescaped, device kept as written",
       "30 22 0:40 / /mnt/a\\040b rw - fuse.sshfs user@host:/x\\040y rw\n",
       {{part("user@host:/x\\040y", "/mnt/a b", "fuse.sshfs"), "0:40"}}},
      {"too few fields before the separator: skipped",
       "1 2 3 4 - ext4 /dev/sda1 rw\n22 1 8:1 / / rw - ext4 /dev/x\n",
       {{part("/dev/x", "/", "ext4"), "8:1"}}},
      {"too few fields after it: skipped", "22 1 8:1 / / rw - ext4\n", {}},
      {"last line without a line feed",
       "22 1 8:1 / / rw - ext4 /dev/sda1 rw",
       {{part("/dev/sda1", "/", "ext4"), "8:1"}}},
      {"empty file", "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The path goes into error texts only; no such file is read.
    auto got = parseMountinfo(c.text, "/proc/1/mountinfo");
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(ParseMountinfoTest, LineWithoutExactlyOneSeparatorFailsTheListing) {
  struct Case {
    const char* name;
    const char* text;
    const char* badLine;
  };
  // In three of the cases a valid line comes first or the bad line stands alone, and either way no
  // partial list comes back. A blank line has no separator and so fails as well, although
  // parseMounts merely skips one.
  const Case cases[] = {
      {"no separator", "22 1 8:1 / / rw - ext4 /dev/sda1 rw\n23 22 0:21 / /proc rw proc proc rw\n",
       "23 22 0:21 / /proc rw proc proc rw"},
      {"two separators", "22 1 8:1 / / rw - ext4 - /dev/sda1 rw\n", "22 1 8:1 / / rw - ext4 - /dev/sda1 rw"},
      {"dash without blanks is no separator", "22 1 8:1 / / rw -ext4 /dev/sda1 rw\n",
       "22 1 8:1 / / rw -ext4 /dev/sda1 rw"},
      {"blank line", "22 1 8:1 / / rw - ext4 /dev/sda1 rw\n\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = parseMountinfo(c.text, "/host/proc/1/mountinfo");
    ASSERT_FALSE(got.has_value());
    // The message ends with a blank after the quoted line, so for the blank line it ends with two.
    EXPECT_EQ(got.error().message(),
              std::string("found invalid mountinfo line in file /host/proc/1/mountinfo: ") + c.badLine + " ");
  }
}

TEST(ParseMountsTest, FirstThreeFields) {
  // "short line" has two fields and is dropped, while "proc /proc proc" has just the three that
  // are needed. A mount point is unescaped here as it is for mountinfo.
  EXPECT_EQ(parseMounts("/dev/sda1 / ext4 rw,relatime 0 0\n"
                        "short line\n"
                        "tmpfs /run/a\\040b tmpfs rw 0 0\n"
                        "proc /proc proc\n"),
            (std::vector<PartitionStat>{part("/dev/sda1", "/", "ext4"), part("tmpfs", "/run/a b", "tmpfs"),
                                        part("proc", "/proc", "proc")}));
  EXPECT_THAT(parseMounts(""), IsEmpty());
}

// A mapper link resolves to a path below the tree's own dev directory, and that prefix must be
// turned back into /dev. A link that does not resolve leaves the device as the table gave it, and
// the mount stays in the list.
TEST(PartitionsTest, MapperLinksAndRootDeviceAreResolved) {
  Source src(Roots::Under(std::string(ZAVEL_TESTDATA_DIR) + "/mountinfo_mapper_and_root"),
             std::make_shared<FakeKernel>());
  FileReader reader;
  auto got = Partitions(src, reader);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(*got, (std::vector<PartitionStat>{
                      part("/dev/dm-0", "/", "ext4"),            // link under the dev root, told as /dev
                      part("/dev/sda1", "/boot", "ext4"),        // /sys/dev/block/8:1 -> .../block/sda/sda1
                      part("/dev/mapper/gone", "/data", "xfs"),  // dangling link: kept
                      part("/dev/root", "/other", "ext4"),       // no /sys/dev/block/8:9: kept
                      part("/dev/sdb1", "/mnt/my disk", "ext4"),
                  }));
}

TEST(PartitionsTest, TablesAreTriedInOrder) {
  // Each table names a different device, so the Device that comes back tells which table was read.
  const char* kInfo1 = "1 0 8:1 / / rw - ext4 /dev/one rw\n";
  const char* kMounts1 = "/dev/two / ext4 rw 0 0\n";
  const char* kInfoSelf = "1 0 8:1 / / rw - ext4 /dev/three rw\n";
  const char* kMountsSelf = "/dev/four / ext4 rw 0 0\n";
  struct Case {
    const char* name;
    // Pairs of a path below proc and its text; a table not listed does not exist for that case.
    std::vector<std::pair<const char*, const char*>> files;
    std::string wantDevice;  // empty: the listing fails
  };
  const Case cases[] = {
      {"pid 1's mountinfo first",
       {{"1/mountinfo", kInfo1}, {"1/mounts", kMounts1}, {"self/mountinfo", kInfoSelf}},
       "/dev/one"},
      {"then pid 1's mounts", {{"1/mounts", kMounts1}, {"self/mountinfo", kInfoSelf}}, "/dev/two"},
      {"then our own mountinfo", {{"self/mountinfo", kInfoSelf}, {"self/mounts", kMountsSelf}}, "/dev/three"},
      {"then our own mounts", {{"self/mounts", kMountsSelf}}, "/dev/four"},
      {"mounts form: /dev/root is not rewritten", {{"1/mounts", "/dev/root / ext4 rw 0 0\n"}}, "/dev/root"},
      {"none readable", {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    // Makes proc exist in every case, also in the one that writes no table.
    dir.WriteFile("proc/README", "");
    for (const auto& [rel, text] : c.files) dir.WriteFile(std::string("proc/") + rel, text);
    Source src(Roots::Under(dir.path()), std::make_shared<FakeKernel>());
    FileReader reader;
    auto got = Partitions(src, reader);
    if (c.wantDevice.empty()) {
      ASSERT_FALSE(got.has_value());
      // All four tables fail to open, and the error kept is that of the last one tried,
      // self/mounts.
      EXPECT_EQ(got.error().message(), "open " + dir.Path("proc/self/mounts") + ": no such file or directory");
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().message();
    ASSERT_EQ(got->size(), 1u);
    EXPECT_EQ((*got)[0].Device, c.wantDevice);
  }
}

TEST(PartitionsTest, InvalidMountinfoDoesNotFallBack) {
  testing::TempDir dir;
  dir.WriteFile("proc/1/mountinfo", "garbage\n");
  // This table is readable and valid, so a listing would succeed if a parse error led on to the
  // next table. Only a table that cannot be read does that; one that was read but is malformed
  // ends the call.
  dir.WriteFile("proc/1/mounts", "/dev/sda1 / ext4 rw 0 0\n");
  Source src(Roots::Under(dir.path()), std::make_shared<FakeKernel>());
  FileReader reader;
  auto got = Partitions(src, reader);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(),
            "found invalid mountinfo line in file " + dir.Path("proc/1/mountinfo") + ": garbage ");
}

// Runs against the machine's own mount table, so it needs a readable one that lists both / and a
// proc mount.
TEST(PartitionsTest, RealHostListsTheRootFileSystem) {
  Source src(Roots{}, RealKernel());
  FileReader reader;
  auto got = Partitions(src, reader);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_TRUE(std::any_of(got->begin(), got->end(), [](const PartitionStat& p) { return p.Mountpoint == "/"; }));
  // Every mount is listed, pseudo file systems included.
  EXPECT_TRUE(std::any_of(got->begin(), got->end(), [](const PartitionStat& p) { return p.Fstype == "proc"; }));
}

// The word struct is needed because the function statfs hides the type of the same name. The empty
// braces set the fields not assigned below to zero.
struct statfs statfsOf(long bsize, unsigned long blocks, unsigned long bfree, unsigned long bavail) {
  struct statfs st {};
  st.f_bsize = bsize;
  st.f_blocks = blocks;
  st.f_bfree = bfree;
  st.f_bavail = bavail;
  return st;
}

TEST(UsageTest, Arithmetic) {
  struct Case {
    const char* name;
    struct statfs st;
    uint64_t total, free, used;
    double percent;
  };
  // In the first case 1000 - 300 = 700 blocks are used and 250 are available, so the 50 reserved
  // blocks drop out and the share is 700 / 950, about 73.7 percent. In the third, 5 free blocks
  // are all reserved, which makes it 100 percent full. In the last, 10 - 20 would wrap round as
  // unsigned, so used is held at 0.
  const Case cases[] = {
      // Reserved blocks count neither as used nor as free.
      {"reserved blocks left out of the percentage", statfsOf(4096, 1000, 300, 250), 4096000, 1024000, 2867200,
       2867200.0 / (2867200.0 + 1024000.0) * 100},
      {"empty file system", statfsOf(4096, 1000, 1000, 1000), 4096000, 4096000, 0, 0},
      {"full for unprivileged users", statfsOf(1024, 100, 5, 0), 102400, 0, 97280, 100},
      {"no blocks at all", statfsOf(4096, 0, 0, 0), 0, 0, 0, 0},
      {"more free blocks than blocks: used 0", statfsOf(512, 10, 20, 20), 5120, 10240, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const UsageStat u = usageFromStatfs("/mnt", c.st);
    EXPECT_EQ(u.Path, "/mnt");
    EXPECT_EQ(u.Total, c.total);
    EXPECT_EQ(u.Free, c.free);
    EXPECT_EQ(u.Used, c.used);
    EXPECT_DOUBLE_EQ(u.UsedPercent, c.percent);
  }
}

TEST(UsageTest, ThroughTheKernel) {
  auto kernel = std::make_shared<FakeKernel>();
  // 10 blocks of 4096 bytes make 40960 in total; 5 used and 5 available make 50 percent. No answer
  // is set up for /gone, which the second call relies on to fail.
  kernel->statfsAnswers.push_back({"/data", statfsOf(4096, 10, 5, 5)});
  Source src(Roots::Under("/nonexistent"), kernel);
  auto ok = Usage(src, "/data");
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->Total, 40960u);
  EXPECT_DOUBLE_EQ(ok->UsedPercent, 50);
  auto failed = Usage(src, "/gone");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "statfs /gone: no such file or directory");

  // From here on the real kernel answers, so the numbers are unknown and only relations between
  // them are checked.
  Source real(Roots{}, RealKernel());
  auto root = Usage(real, "/");
  ASSERT_TRUE(root.has_value()) << root.error().message();
  EXPECT_GT(root->Total, 0u);
  EXPECT_GE(root->Total, root->Used);
}

TEST(ParseDiskstatsTest, Lines) {
  // The counters run from 1 to 11 in field order, so a counter put in the wrong place shows as a
  // wrong number. The third and seventh are sectors and are multiplied by 512.
  IOCountersStat sda;
  sda.Name = "sda";
  sda.ReadCount = 1, sda.MergedReadCount = 2, sda.ReadBytes = 3 * 512, sda.ReadTime = 4;
  sda.WriteCount = 5, sda.MergedWriteCount = 6, sda.WriteBytes = 7 * 512, sda.WriteTime = 8;
  sda.IopsInProgress = 9, sda.IoTime = 10, sda.WeightedIO = 11;
  // A single non-zero counter is enough to keep a device in the list.
  IOCountersStat inFlight;  // only "I/Os in progress" is non-zero
  inFlight.Name = "sdb";
  inFlight.IopsInProgress = 1;

  auto got = parseDiskstats(
      "   8       0 sda 1 2 3 4 5 6 7 8 9 10 11 0 0 0 0 0 0\n"  // newer kernels' extra fields not read
      "   7       0 loop0 0 0 0 0 0 0 0 0 0 0 0 5 5 5 5\n"      // eleven zero counters: left out
      "   8      16 sdb 0 0 0 0 0 0 0 0 1 0 0\n"                // exactly 14 fields
      "   8      32 sdc 1 2 3 4 5 6 7 8 9 10\n"                 // 13 fields: ignored
      "\n"
      "   8      48 sdd 1 2 3 4 5 6 7 8 9 10 11 x");  // a 15th field is not read
  ASSERT_TRUE(got.has_value()) << got.error().message();
  // The sdd line repeats sda's eleven counters, so only the name differs. Its trailing x would
  // fail the parse if the fifteenth field were read.
  IOCountersStat sdd = sda;
  sdd.Name = "sdd";
  EXPECT_EQ(*got, (std::vector<IOCountersStat>{sda, inFlight, sdd}));

  // This is 2^55 - 1, the largest sector count whose product with 512 still fits in 64 bits.
  auto big = parseDiskstats("8 0 sda 1 0 36028797018963967 0 0 0 0 0 0 0 0\n");
  ASSERT_TRUE(big.has_value());
  EXPECT_EQ((*big)[0].ReadBytes, 36028797018963967ull * 512);
}

TEST(ParseDiskstatsTest, CounterThatIsNoNumberFailsTheCall) {
  struct Case {
    const char* name;
    const char* text;
    const char* error;
  };
  // In the first case the sound sda line does not save the call: one bad counter on a later line
  // discards everything. The last value is 2^64, one more than a uint64_t can hold, and has an
  // error text of its own.
  const Case cases[] = {
      {"letters", "8 0 sda 1 2 3 4 5 6 7 8 9 10 11\n8 1 sda1 1 2 x 4 5 6 7 8 9 10 11\n", "invalid number \"x\""},
      {"negative", "8 0 sda 1 2 3 4 5 6 7 8 9 10 -1\n", "invalid number \"-1\""},
      {"too large", "8 0 sda 18446744073709551616 2 3 4 5 6 7 8 9 10 11\n",
       "number out of range \"18446744073709551616\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = parseDiskstats(c.text);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), c.error);
  }
}

TEST(IOCountersTest, ReadsThroughTheRoots) {
  testing::TempDir dir;
  Source src(Roots::Under(dir.path()), std::make_shared<FakeKernel>());
  FileReader reader;
  auto missing = IOCounters(src, reader);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "open " + dir.Path("proc/diskstats") + ": no such file or directory");

  // The file appears after the Source was built, which works because IOCounters reads it on each
  // call. The line has the full 14 fields, with zz as the last counter; one field fewer and it
  // would be skipped rather than rejected.
  dir.WriteFile("proc/diskstats", "8 0 sda 1 2 3 4 5 6 7 8 9 10 zz\n");
  auto bad = IOCounters(src, reader);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "parse " + dir.Path("proc/diskstats") + ": invalid number \"zz\"");

  Source real(Roots{}, RealKernel());
  auto host = IOCounters(real, reader);
  ASSERT_TRUE(host.has_value()) << host.error().message();
  // A host whose block devices have all been idle since boot gives an empty list, and the loop
  // then checks nothing.
  for (const auto& d : *host) EXPECT_EQ(d.Name.find('/'), std::string::npos) << d.Name;
}

}  // namespace
}  // namespace zavel::hoststat
