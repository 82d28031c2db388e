/*
 * Checks how a process's stat, statm, status, comm and cmdline files become names, memory sizes,
 * thread counts, create times and CPU percentages. The first tests give literal text straight to
 * the parsing and arithmetic functions. The later ones write a small proc tree into a temp folder,
 * list it with Processes, and pass the handles, directly or through a ProcessReader, to the
 * functions that work out each figure. Several tests change or delete files between two calls, so
 * the order of writing, listing and asking is itself what they check. The last test runs against
 * the host's real proc and compares the results with the test's own process.
 */
#include "internal/hoststat/process.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/testing/fake_clock.h"
#include "internal/testing/fake_kernel.h"
#include "internal/testing/tempdir.h"

namespace zavel::hoststat {
namespace {

using testing::FakeKernel;

using namespace std::string_literals;

// A stat line as the kernel writes it (52 fields), with the fields the
// collectors read set.
std::string statLine(int pid, const std::string& comm, uint64_t utime, uint64_t stime, int threads, uint64_t startTicks,
                     uint64_t blkio = 0) {
  // The state letter written here is field 3, which is why the loop below starts at 4. The command
  // name goes in verbatim, parentheses and all, so a caller can build awkward names.
  std::string s = std::to_string(pid) + " (" + comm + ") S";
  for (int f = 4; f <= 52; ++f) {
    // Fields not picked out below are written as 0, so a parser that is off by one field reads 0
    // instead of the expected figure.
    uint64_t v = 0;
    if (f == 14) v = utime;
    if (f == 15) v = stime;
    if (f == 20) v = static_cast<uint64_t>(threads);
    if (f == 22) v = startTicks;
    if (f == 42) v = blkio;
    s += " " + std::to_string(v);
  }
  return s + "\n";
}

// Each row gives a line, whether it parses, and which flags must be set. The damaged rows spoil
// one field and expect its neighbours to survive: with "1.5" as utime, the thread count 3 and
// start 4500 must still come through.
TEST(ParsePidStatTest, Fields) {
  struct Case {
    const char* name;
    std::string text;
    bool ok;
    std::string comm;
    bool hasTimes, hasThreads, hasStart;
    uint64_t utime, stime, blkio, start;
    int32_t threads;
  };
  // Fields 3 to 22: state, then 4..13 zero, utime 14, stime 15, 16..19, threads 20, 21, start 22.
  const std::string upTo22 = " S 1 1 1 0 -1 4194560 100 0 0 0 150 90 0 0 20 0 3 0 4500";
  // Adds 19 zeros, fields 23 to 41, so that whatever is appended next lands exactly on field 42,
  // the blkio ticks.
  std::string upTo41 = upTo22;
  for (int f = 23; f <= 41; ++f) upTo41 += " 0";
  // The thread count 4294967296 is 2^32, which no 32-bit integer holds: its flag must stay false
  // and the count 0, while the start after it is still read. The row with an empty name parses,
  // because only missing parentheses make the whole line fail.
  const Case cases[] = {
      {"kernel's full line", statLine(7, "bash", 150, 90, 3, 4500, 12), true, "bash", true, true, true, 150, 90, 12,
       4500, 3},
      {"name with blanks and parentheses: the last ) closes it", "7 (a) (b c)" + upTo22 + "\n", true, "a) (b c", true,
       true, true, 150, 90, 0, 4500, 3},
      {"line ending at field 22: no blkio ticks", "7 (x)" + upTo22, true, "x", true, true, true, 150, 90, 0, 4500, 3},
      {"blkio field not a number counts as 0", "7 (x)" + upTo41 + " zz\n", true, "x", true, true, true, 150, 90, 0,
       4500, 3},
      {"stops at field 15", "7 (x) S 1 1 1 0 -1 4194560 100 0 0 0 150 90", true, "x", true, false, false, 150, 90, 0, 0,
       0},
      {"utime not a number", "7 (x) S 1 1 1 0 -1 4194560 100 0 0 0 1.5 90 0 0 20 0 3 0 4500", true, "x", false, true,
       true, 0, 90, 0, 4500, 3},
      {"thread count past 32 bits", "7 (x) S 1 1 1 0 -1 4194560 100 0 0 0 150 90 0 0 20 0 4294967296 0 4500", true, "x",
       true, false, true, 150, 90, 0, 4500, 0},
      {"empty name", "7 () S", true, "", false, false, false, 0, 0, 0, 0, 0},
      {"no parentheses", "7 x S 1 2 3", false, "", false, false, false, 0, 0, 0, 0, 0},
      {"empty text", "", false, "", false, false, false, 0, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = parsePidStat(c.text);
    // An assertion, not an expectation: the lines below read either the error or the value, and
    // that is valid only when the outcome is the expected one.
    ASSERT_EQ(got.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(got.error().message(), "no command name in parentheses");
      continue;
    }
    EXPECT_EQ(got->comm, c.comm);
    EXPECT_EQ(got->hasTimes, c.hasTimes);
    EXPECT_EQ(got->hasThreads, c.hasThreads);
    EXPECT_EQ(got->hasStart, c.hasStart);
    // One flag covers both times, so when it is false neither is compared and the numbers the row
    // lists for them do not matter.
    if (c.hasTimes) {
      EXPECT_EQ(got->utime, c.utime);
      EXPECT_EQ(got->stime, c.stime);
    }
    // These three are compared whatever the flags say, so a field that is missing or does not
    // parse must leave its figure at 0.
    EXPECT_EQ(got->blkioTicks, c.blkio);
    EXPECT_EQ(got->startTicks, c.start);
    EXPECT_EQ(got->numThreads, c.threads);
  }
}

// Fields are checked from left to right, and a bad one is reported before a short count. Empty
// text therefore gives one empty field and "invalid number", while five good numbers give "fewer
// than six numbers".
TEST(ParseStatmTest, Cases) {
  struct Case {
    const char* name;
    const char* text;
    const char* error;  // empty when it parses
    uint64_t rss, vms;
  };
  const Case cases[] = {
      {"kernel's seven numbers", "2500 300 100 10 0 200 0\n", "", 300 * 4096, 2500 * 4096},
      {"exactly six", "1 2 3 4 5 6", "", 2 * 4096, 4096},
      {"six with a line feed", "1 2 3 4 5 6\n", "", 2 * 4096, 4096},
      {"five numbers", "1 2 3 4 5\n", "fewer than six numbers", 0, 0},
      {"double blank is an empty field", "1  2 3 4 5 6 7\n", "invalid number \"\"", 0, 0},
      {"not a number", "1 x 3 4 5 6 7\n", "invalid number \"x\"", 0, 0},
      {"sixth number bad, seventh ignored", "1 2 3 4 5 -6 zz\n", "invalid number \"-6\"", 0, 0},
      {"empty file", "", "invalid number \"\"", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // With 4096-byte pages the first row's 300 resident pages make 1228800 bytes and its 2500
    // virtual pages 10240000.
    auto got = parseStatm(c.text, 4096);
    if (*c.error != '\0') {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(got->rssBytes, c.rss);
    EXPECT_EQ(got->vmsBytes, c.vms);
  }
}

// The raw texts use the s suffix because they hold NUL bytes; a plain literal turned into a string
// would end at the first one.
TEST(CmdlineTest, JoinAndFirstArgument) {
  struct Case {
    const char* name;
    std::string raw;
    std::string joined, base;
  };
  // An empty first argument is treated in two ways: the join drops it, giving "x", but the base
  // name still belongs to that first argument and is ".", not "x".
  const Case cases[] = {
      {"usual", "/usr/sbin/sshd\0-D\0"s, "/usr/sbin/sshd -D", "sshd"},
      {"empty arguments dropped", "a\0\0b\0\0"s, "a b", "a"},
      {"no trailing NUL", "a\0b"s, "a b", "a"},
      {"kernel thread", "", "", ""},
      {"blanks inside an argument kept", "sh\0-c\0echo  hi\0"s, "sh -c echo  hi", "sh"},
      {"empty first argument", "\0x\0"s, "x", "."},
      {"trailing slash", "/opt/tool/\0"s, "/opt/tool/", "tool"},
      {"slashes only", "//\0"s, "//", "/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The buffer starts with text in it to show that joinCmdline appends and leaves what is
    // already there alone.
    std::string out = "keep:";
    joinCmdline(c.raw, out);
    EXPECT_EQ(out, "keep:" + c.joined);
    EXPECT_EQ(firstArgBase(c.raw), c.base);
  }
}

TEST(FiguresTest, CPUAndMemoryPercent) {
  // The has flags stay false here and 50 percent is still expected, so the lifetime calculation
  // works from the ticks alone.
  PidStat st;
  // 1500 + 900 + 100 = 2500 ticks, which at 100 per second is 25 s.
  st.utime = 1500, st.stime = 900, st.blkioTicks = 100;  // 25 s of CPU
  // 95000 ticks are 950 s after boot, so the start is 1699999950 s. The 95099 ticks below are
  // 950.99 s and must be cut to the same second, not rounded up.
  const int64_t created = epochMsFromStartTicks(1699999000, 95000);
  EXPECT_EQ(created, 1699999950000);
  EXPECT_EQ(epochMsFromStartTicks(1699999000, 95099), 1699999950000);  // whole seconds
  // Started 50 s ago: a lifetime average, not the current rate.
  EXPECT_DOUBLE_EQ(lifetimeCPUPercent(st, created, 1700000000.0), 50.0);
  // Now equals the start, so the lifetime is 0 and the division must be skipped; on the next line
  // it is -50 s, which must not give a negative percentage.
  EXPECT_EQ(lifetimeCPUPercent(st, created, 1699999950.0), 0.0);  // no lifetime yet
  EXPECT_EQ(lifetimeCPUPercent(st, created, 1699999900.0), 0.0);  // clock behind the start

  EXPECT_EQ(memoryPercent(10240000, 1024000000), 1.0f);
  // Single precision throughout: the double result would differ.
  EXPECT_EQ(memoryPercent(1, 3), 100 * 1.0f / 3.0f);
  // A total of 0 must give 0, not the infinity that the division would produce.
  EXPECT_EQ(memoryPercent(1, 0), 0.0f);
}

// A source over a proc tree written into a temp folder: uptime 1000 s, the
// fake clock at 1700000000, so the boot time is 1699999000.
struct ProcTree {
  // Members are destroyed in reverse order, so with the folder declared first the source and the
  // reader are gone before it.
  testing::TempDir dir;
  std::shared_ptr<FakeKernel> kernel = std::make_shared<FakeKernel>();
  std::shared_ptr<testing::FakeClock> clock = std::make_shared<testing::FakeClock>(Timestamp{1700000000, 0, 0});
  // Filled in the constructor body, because the source is built only after the files below have
  // been written.
  std::unique_ptr<Source> src;
  FileReader reader;

  ProcTree() {
    // Uptime and btime must agree with the fake clock: 1700000000 - 1000 = 1699999000. Change one
    // and the other two have to follow, or the create times the tests expect no longer hold.
    dir.WriteFile("proc/uptime", "1000.00 1800.00\n");
    dir.WriteFile("proc/stat", "cpu  1 0 1 8 0 0 0 0 0 0\nintr 10 0\nctxt 20\nbtime 1699999000\n");
    src = std::make_unique<Source>(Roots::Under(dir.path()), kernel, clock);
  }
  // The file name may contain a slash: writing "status/x" makes status a folder, which the name
  // test uses to get a read error.
  void write(int pid, const char* file, const std::string& content) const {
    dir.WriteFile("proc/" + std::to_string(pid) + "/" + file, content);
  }
  [[nodiscard]] std::string path(int pid, const char* file) const {
    return dir.Path("proc/" + std::to_string(pid) + "/" + file);
  }
};

// The pids are written out of order and chosen so that sorting them as text would give 10, 100, 2,
// 7; the expected list needs a numeric sort.
TEST(ProcessesTest, AscendingPidsWithStatReadOnce) {
  ProcTree t;
  t.write(100, "stat", statLine(100, "c", 0, 0, 1, 95000));
  t.write(2, "stat", statLine(2, "a", 0, 0, 4, 0));
  t.write(10, "stat", statLine(10, "b", 0, 0, 2, 150));
  t.write(7, "status", "Name:\tno-stat\n");  // folder without stat: still listed
  t.dir.WriteFile("proc/55", "a file, not a process folder");
  // Each name breaks the pid rule in its own way: not a number, zero, negative, 2^32 and so past
  // 32 bits, and the self entry. They are real folders, so only the name can exclude them.
  for (const char* stray : {"proc/abc/x", "proc/0/x", "proc/-3/x", "proc/4294967296/x", "proc/self/x"}) {
    t.dir.WriteFile(stray, "");
  }

  auto list = Processes(*t.src, t.reader);
  ASSERT_TRUE(list.has_value()) << list.error().message();
  std::vector<int32_t> pids;
  for (const Process& p : *list) pids.push_back(p.pid);
  EXPECT_EQ(pids, (std::vector<int32_t>{2, 7, 10, 100}));

  // The create time and thread count come from the stat read now; a later
  // change of the file in the same pass is not seen.
  t.write(10, "stat", statLine(10, "b", 0, 0, 99, 0));
  // Index 2 is pid 10 in the list 2, 7, 10, 100. Its stat gave 150 start ticks, 1.5 s cut to 1 s
  // after boot; the rewritten file would give 0 ticks and 99 threads.
  Process& p10 = (*list)[2];
  // The value_or fallback of -1 can never be a right answer, so a failed call shows up as a
  // mismatch instead of reading a missing value.
  EXPECT_EQ(CreateTime(*t.src, p10).value_or(-1), 1699999001000);
  EXPECT_EQ(NumThreads(p10).value_or(-1), 2);
  EXPECT_EQ(CreateTime(*t.src, (*list)[3]).value_or(-1), 1699999950000);

  Process& p7 = (*list)[1];
  // The error was kept from the enumeration's attempt to open stat, and it comes back here for the
  // figure that needed that file.
  EXPECT_EQ(NumThreads(p7).error().message(), "open " + t.path(7, "stat") + ": no such file or directory");
  EXPECT_FALSE(CreateTime(*t.src, p7).has_value());
  EXPECT_FALSE(CPUPercent(*t.src, p7).has_value());
}

// The temp folder has no proc in it, so the listing itself fails, unlike a process without stat,
// which only loses its own figures.
TEST(ProcessesTest, UnlistableProcFails) {
  testing::TempDir dir;
  Source src(Roots::Under(dir.path()), std::make_shared<FakeKernel>());
  FileReader reader;
  auto list = Processes(src, reader);
  ASSERT_FALSE(list.has_value());
  EXPECT_EQ(list.error().message(), "open " + dir.Path("proc") + ": no such file or directory");
}

// Each row supplies just the files its path through the rules may touch. A row that expects a name
// while status or cmdline is absent thereby shows that the name was settled without that file.
TEST(NameTest, Rules) {
  struct Case {
    const char* name;
    std::string stat;  // empty: no stat file
    std::string comm, status;
    // Absent and empty are different cases: with no file the needed read fails with an open error,
    // while an empty file is what a kernel thread has and leaves the status name as it is.
    std::optional<std::string> cmdline;  // none: no cmdline file
    bool statusIsFolder = false;
    std::string want;  // the name, or the error with PATH for the pid folder
    bool fails = false;
  };
  const std::string full = "very_long_program_name";  // 22 characters
  // The first 15 characters, "very_long_progr", which is as much as the kernel keeps of a
  // program's name.
  const std::string cut = full.substr(0, 15);
  // An empty command name in stat is outside the 1 to 14 byte range, so those rows go on to
  // status. The python3 row keeps the cut name because "python3" does not begin with it.
  const Case cases[] = {
      {"comm under 15 characters", statLine(1, "bash", 0, 0, 1, 0), "", "", std::nullopt, false, "bash"},
      {"14 characters is still comm", statLine(1, "abcdefghijklmn", 0, 0, 1, 0), "", "", std::nullopt, false,
       "abcdefghijklmn"},
      {"15 characters: status, extended from the first argument", statLine(1, cut, 0, 0, 1, 0), "",
       "Name:\t" + cut + "\nThreads:\t1\n", "/opt/bin/" + full + "\0--flag\0"s, false, full},
      {"first argument not extending it", statLine(1, cut, 0, 0, 1, 0), "", "Name:\t" + cut + "\n",
       "/usr/bin/python3\0x\0"s, false, cut},
      {"kernel thread's full name, longer than 15: status not needed",
       statLine(1, "kworker/u8:2-events_unbound", 0, 0, 1, 0), "", "", std::nullopt, false,
       "kworker/u8:2-events_unbound"},
      {"15 characters and an empty command line: status name kept", statLine(1, cut, 0, 0, 1, 0), "",
       "Name:\t" + cut + "\n", ""s, false, cut},
      {"status name trimmed of blanks and tabs", statLine(1, "", 0, 0, 1, 0), "", "Name:\t  short \t\n", std::nullopt,
       false, "short"},
      {"no stat: the comm file, without its line feed", "", "cron\n", "", std::nullopt, false, "cron"},
      {"no stat, no comm: status", "", "", "Name:\tfrom-status\n", std::nullopt, false, "from-status"},
      {"status without a Name line", statLine(1, "", 0, 0, 1, 0), "", "Threads:\t1\n", std::nullopt, false,
       "parse PATH/status: no Name line", true},
      {"status unreadable", statLine(1, cut, 0, 0, 1, 0), "", "", std::nullopt, true,
       "read PATH/status: is a directory", true},
      {"command line unreadable when needed", statLine(1, cut, 0, 0, 1, 0), "", "Name:\t" + cut + "\n", std::nullopt,
       false, "open PATH/cmdline: no such file or directory", true},
      {"no files left: the process is gone", "", "", "", std::nullopt, false,
       "open PATH/status: no such file or directory", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProcTree t;
    // Creates the pid folder even when the row has no other file; without it the process would not
    // be listed and the size check below would stop the test.
    t.dir.WriteFile("proc/1/.keep", "");
    if (!c.stat.empty()) t.write(1, "stat", c.stat);
    if (!c.comm.empty()) t.write(1, "comm", c.comm);
    if (!c.status.empty()) t.write(1, "status", c.status);
    if (c.statusIsFolder) t.write(1, "status/x", "");
    if (c.cmdline) t.write(1, "cmdline", *c.cmdline);
    auto list = Processes(*t.src, t.reader);
    ASSERT_TRUE(list.has_value());
    ASSERT_EQ(list->size(), 1u);
    ProcessReader r(*t.src, t.reader);
    r.Select(list->front());
    auto got = Name(r);
    std::string want = c.want;
    // Only the first PATH is replaced, which is enough because each expected error names one file.
    // The temp folder is new for each row, so the text can't be written out in the table.
    if (const size_t at = want.find("PATH"); at != std::string::npos) want.replace(at, 4, t.dir.Path("proc/1"));
    if (c.fails) {
      ASSERT_FALSE(got.has_value()) << *got;
      EXPECT_EQ(got.error().message(), want);
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(*got, want);
    // Remembered: the files are not read again in the pass.
    std::filesystem::remove_all(t.dir.Path("proc/1"));
    // The folder is put back without its files, so the second Name call must be served from the
    // handle and can't fail merely because the process looks gone.
    t.dir.WriteFile("proc/1/.keep", "");
    EXPECT_EQ(Name(r).value_or("?"), want);
    // The command line read for the name serves the field too.
    if (want == full) {
      // The cmdline file has been removed by now, so this can only come from the joined text the
      // reader kept when Name needed it.
      EXPECT_EQ(Cmdline(r).value_or("?"), "/opt/bin/" + full + " --flag");
    }
  }
}

TEST(NameTest, ProcessGoneSinceEnumeration) {
  ProcTree t;
  t.write(42, "stat", statLine(42, "sleep", 0, 0, 1, 0));
  auto list = Processes(*t.src, t.reader);
  ASSERT_TRUE(list.has_value());
  std::filesystem::remove_all(t.dir.Path("proc/42"));
  ProcessReader r(*t.src, t.reader);
  r.Select(list->front());
  // The name comes from the stat file read at enumeration; the next file
  // read shows the process gone, and so does its folder.
  EXPECT_EQ(Name(r).value_or("?"), "sleep");
  const auto mem = MemoryInfo(r);
  ASSERT_FALSE(mem.has_value());
  EXPECT_EQ(mem.error().message(), "open " + t.dir.Path("proc/42/statm") + ": no such file or directory");
  // The reader looks at the folder once per process and keeps the answer, so this test must not
  // ask before the removal above.
  EXPECT_EQ(r.CheckDir().error().message(), "open " + t.dir.Path("proc/42") + ": no such file or directory");
  // Figures already read at enumeration stay available.
  EXPECT_EQ(NumThreads(list->front()).value_or(-1), 1);
}

TEST(MemoryInfoTest, ReadOnceAndErrors) {
  ProcTree t;
  t.write(5, "stat", statLine(5, "a", 0, 0, 1, 0));
  t.write(5, "statm", "2500 300 100 10 0 200 0\n");
  t.write(6, "stat", statLine(6, "b", 0, 0, 1, 0));
  t.write(6, "statm", "1 2 x\n");
  t.write(7, "stat", statLine(7, "c", 0, 0, 1, 0));
  // A page size other than the usual 4096 shows that the sizes follow the kernel object: 300 ×
  // 1024 = 307200 bytes resident.
  t.kernel->pageSize = 1024;
  auto list = Processes(*t.src, t.reader);
  ASSERT_TRUE(list.has_value());
  ProcessReader r(*t.src, t.reader);

  r.Select((*list)[0]);
  auto m = MemoryInfo(r);
  ASSERT_TRUE(m.has_value()) << m.error().message();
  EXPECT_EQ(m->rssBytes, 300u * 1024);
  EXPECT_EQ(m->vmsBytes, 2500u * 1024);
  t.write(5, "statm", "1 1 1 1 1 1 1\n");
  // The rewritten file would give 1024 bytes; the old figure shows that the sizes are kept while
  // the process stays selected.
  EXPECT_EQ(MemoryInfo(r)->rssBytes, 300u * 1024);

  // Selecting another process must drop the kept sizes, or pid 6 would report those of pid 5
  // instead of its own parse error.
  r.Select((*list)[1]);
  EXPECT_EQ(MemoryInfo(r).error().message(), "parse " + t.path(6, "statm") + ": invalid number \"x\"");
  r.Select((*list)[2]);
  EXPECT_EQ(MemoryInfo(r).error().message(), "open " + t.path(7, "statm") + ": no such file or directory");
}

TEST(CPUPercentTest, LifetimeAverageFromFixture) {
  ProcTree t;
  // Started at tick 95000 (950 s after boot, 50 s before the fake clock),
  // 25 s of CPU time counting the time blocked on I/O.
  t.write(9, "stat", statLine(9, "worker", 1500, 900, 1, 95000, 100));
  auto list = Processes(*t.src, t.reader);
  ASSERT_TRUE(list.has_value());
  EXPECT_DOUBLE_EQ(CPUPercent(*t.src, list->front()).value_or(-1), 50.0);
}

// The status file's value for key on this host, as text.
std::string ownStatus(const std::string& key) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    // The search starts just past the colon: for "Threads" that is index 8, the tab, so the value
    // begins at 9. The key must have a value after it, since with only blanks there substr would
    // get npos and throw.
    if (line.starts_with(key + ":")) return line.substr(line.find_first_not_of(" \t", key.size() + 1));
  }
  return "";
}

TEST(RealHostTest, OwnProcess) {
  Source src(Roots{}, RealKernel());
  src.EnableBootTimeCache();
  FileReader reader;
  auto list = Processes(src, reader);
  ASSERT_TRUE(list.has_value()) << list.error().message();
  ASSERT_FALSE(list->empty());
  // Points into the list, which must stay alive and unchanged in size for the rest of the test.
  Process* self = nullptr;
  for (size_t i = 0; i < list->size(); ++i) {
    // Strictly less, so the check also rules out the same pid being listed twice.
    if (i > 0) {
      EXPECT_LT((*list)[i - 1].pid, (*list)[i].pid);
    }
    if ((*list)[i].pid == ::getpid()) self = &(*list)[i];
  }
  ASSERT_NE(self, nullptr);

  ProcessReader r(src, reader);
  r.Select(*self);
  // This binary's name is longer than the kernel's 15 bytes: the name is
  // completed from the command line.
  EXPECT_EQ(Name(r).value_or("?"), "hoststat_process_test");
  // The two sides are read at different moments, the count at enumeration and status now, so the
  // test must not start or end threads in between.
  EXPECT_EQ(std::to_string(NumThreads(*self).value_or(-1)), ownStatus("Threads"));
  auto mem = MemoryInfo(r);
  ASSERT_TRUE(mem.has_value()) << mem.error().message();
  EXPECT_GT(mem->rssBytes, 0u);
  EXPECT_GE(mem->vmsBytes, mem->rssBytes);
  auto cmd = Cmdline(r);
  ASSERT_TRUE(cmd.has_value());
  EXPECT_NE(cmd->find("hoststat_process_test"), std::string_view::npos);
  // Started within the last hour, and not in the future (whole seconds).
  const double now = src.WallSeconds();
  auto created = CreateTime(src, *self);
  ASSERT_TRUE(created.has_value()) << created.error().message();
  // The extra second leaves room for the start and boot times being counted in whole seconds.
  EXPECT_LE(static_cast<double>(*created) / 1000, now + 1);
  EXPECT_GT(static_cast<double>(*created) / 1000, now - 3600);
  auto cpu = CPUPercent(src, *self);
  ASSERT_TRUE(cpu.has_value());
  // No upper bound is checked: the figure is in percent of one CPU, so several threads can take it
  // past 100. A process whose lifetime is not yet above 0 gives exactly 0.
  EXPECT_GE(*cpu, 0);
  EXPECT_TRUE(std::isfinite(*cpu));
}

}  // namespace
}  // namespace zavel::hoststat
