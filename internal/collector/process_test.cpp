#include "internal/collector/process.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "internal/collector/process_cache.h"
#include "internal/collector/process_testing.h"

namespace zavel::collector {
namespace {

std::vector<std::string> labelNames(const std::vector<ProcessMetric>& records) {
  std::vector<std::string> out;
  for (const auto& r : records) out.push_back(*r.Labels->Find("name"));
  return out;
}

TEST(ProcessCollectorTest, Selection) {
  struct Case {
    const char* name;
    std::vector<std::string> patterns;
    bool collectAll;
    std::vector<std::string> want;  // in pid order
  };
  const Case cases[] = {
      {"a search, not a whole-name match", {"sh"}, false, {"bash", "sshd", "ssh-agent"}},
      {"anchored", {"^sshd$"}, false, {"sshd"}},
      {"flag group and Perl class", {"(?i)^SYSTEM\\w$"}, false, {"systemd"}},
      {"several patterns, any may match", {"^k", "agent"}, false, {"kthreadd", "ssh-agent"}},
      {"invalid pattern dropped, the rest kept", {"([", "^k"}, false, {"kthreadd"}},
      {"the name completed from the command line", {"^very_long_program_name$"}, false, {"very_long_program_name"}},
      {"no patterns: nothing", {}, false, {}},
      {"only invalid patterns: nothing", {"(?P<"}, false, {}},
      {"collect_all ignores the patterns",
       {"^nothing$"},
       true,
       {"systemd", "kthreadd", "bash", "sshd", "ssh-agent", "very_long_program_name", "nostatm"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FixtureHost host;
    auto col = NewProcessCollector(CompileNameRegexes(c.patterns), c.collectAll, NewProcessCache(host.log, host.source),
                                   host.log, host.source);
    auto got = col->CollectProcesses();
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(labelNames(*got), c.want);
    // The name failures are logged whatever is selected; nothing else warns.
    const std::vector<std::string> log = host.log->CapturedText();
    ASSERT_EQ(log.size(), 7u);
    EXPECT_EQ(log[0], "[DEBUG] Collecting process metrics");
    EXPECT_EQ(log[3], "[DEBUG] Found 9 processes");
    EXPECT_EQ(log[4], "[DEBUG] Process PID 600 terminated before it could be read");
    EXPECT_EQ(log[5], "[WARN] Failed to get name for PID 700: read " + host.proc("700/status") + ": is a directory");
    EXPECT_EQ(log[6], "[DEBUG] Encountered 1 terminated processes during collection");
  }
}

TEST(ProcessCollectorTest, RecordFieldsAndKinds) {
  FixtureHost host;
  auto col = NewProcessCollector({}, true, NewProcessCache(host.log, host.source), host.log, host.source);
  const zavel::Timestamp before = host.clock->WallNow();
  auto got = col->CollectProcesses();
  ASSERT_TRUE(got.has_value()) << got.error().message();
  ASSERT_EQ(got->size(), 7u);

  struct Want {
    size_t index;
    const char* pid;
    const char* name;
    FieldMap fields;
  };
  const Want wants[] = {
      // Started 50 s before the clock, 25 s of CPU: half a CPU on average.
      // 2500 resident pages of 4096 bytes out of 1000000 kB: 1 %.
      {2, "300", "bash",
       FieldMap{{"cmdline", std::string("-bash")},
                {"cpu_percent", 50.0},
                {"create_time", int64_t{1699999950000}},
                {"mem_percent", 1.0f},
                {"num_threads", int32_t{1}},
                {"rss", uint64_t{2500 * 4096}},
                {"vms", uint64_t{6000 * 4096}}}},
      // A kernel thread: empty command line, no memory of its own.
      {1, "2", "kthreadd",
       FieldMap{{"cmdline", std::string()},
                {"cpu_percent", 0.0},
                {"create_time", int64_t{1699999000000}},
                {"mem_percent", 0.0f},
                {"num_threads", int32_t{1}},
                {"rss", uint64_t{0}},
                {"vms", uint64_t{0}}}},
      {5, "400", "very_long_program_name",
       FieldMap{{"cmdline", std::string("/opt/bin/very_long_program_name --serve")},
                {"cpu_percent", 0.0},
                {"create_time", int64_t{1699999004000}},
                {"mem_percent", 100 * static_cast<float>(2000 * 4096) / 1024000000.0f},
                {"num_threads", int32_t{4}},
                {"rss", uint64_t{2000 * 4096}},
                {"vms", uint64_t{9000 * 4096}}}},
      // statm unreadable: no sizes, no memory share.
      {6, "500", "nostatm",
       FieldMap{{"cmdline", std::string("nostatm")},
                {"cpu_percent", 0.0},
                {"create_time", int64_t{1699999005000}},
                {"mem_percent", 0.0f},
                {"num_threads", int32_t{1}}}},
  };
  for (const Want& w : wants) {
    SCOPED_TRACE(w.name);
    const ProcessMetric& m = (*got)[w.index];
    EXPECT_EQ(m.Name, "process");
    EXPECT_EQ(m.Labels, (LabelMap{{"pid", w.pid}, {"name", w.name}}));
    // Compared as variants: a value of the right number but the wrong kind fails.
    EXPECT_EQ(m.Fields, w.fields);
  }
  for (const ProcessMetric& m : *got) EXPECT_EQ(m.Timestamp, (*got)[0].Timestamp);
  EXPECT_GE((*got)[0].Timestamp.seconds, before.seconds);
}

TEST(ProcessCollectorTest, NoSummaryWhenNoneVanished) {
  FixtureHost host;
  std::filesystem::remove_all(host.proc("600"));
  std::filesystem::remove_all(host.proc("700"));
  auto col = NewProcessCollector(CompileNameRegexes({"^bash$"}), false, NewProcessCache(host.log, host.source),
                                 host.log, host.source);
  auto got = col->CollectProcesses();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(host.log->CapturedText(), (std::vector<std::string>{
                                          "[DEBUG] Collecting process metrics",
                                          "[DEBUG] Initializing process cache (first use)",
                                          "[DEBUG] Process cache initialized with 7 processes",
                                          "[DEBUG] Found 7 processes",
                                      }));
}

TEST(ProcessCollectorTest, ProcUnlistable) {
  FixtureHost host;
  std::filesystem::remove_all(host.dir.Path("proc"));
  auto col = NewProcessCollector({}, true, NewProcessCache(host.log, host.source), host.log, host.source);
  auto got = col->CollectProcesses();
  const std::string err = "open " + host.dir.Path("proc") + ": no such file or directory";
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), err);
  EXPECT_EQ(host.log->CapturedText(), (std::vector<std::string>{
                                          "[DEBUG] Collecting process metrics",
                                          "[DEBUG] Initializing process cache (first use)",
                                          "[ERROR] Failed to fetch process data: " + err,
                                          "[ERROR] Failed to get process list: " + err,
                                      }));
}

TEST(ProcessCollectorTest, InvalidPatternsDroppedSilently) {
  ::testing::internal::CaptureStderr();
  auto res = CompileNameRegexes({"a(", "^b", "[z-a]", "c$"});
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  ASSERT_EQ(res.size(), 2u);
  EXPECT_EQ(res[0]->pattern(), "^b");
  EXPECT_EQ(res[1]->pattern(), "c$");
}

TEST(IsProcessGoneErrorTest, Cases) {
  struct Case {
    Error err;
    bool gone;
  };
  const Case cases[] = {
      {ErrnoError("open", "/proc/9/status", ENOENT), true},
      {ErrnoError("read", "/proc/9/stat", ESRCH), true},
      {Error("process no longer exists", ErrorCode::NotFound), true},
      {ErrnoError("open", "/proc/9/statm", ENOENT).wrap("parse"), true},
      {ErrnoError("read", "/proc/9/status", EACCES), false},
      {Error("open /proc/9: no such file or directory"), false},  // the text decides nothing
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err.message());
    EXPECT_EQ(isProcessGoneError(c.err), c.gone);
  }
}

TEST(ProcessCollectorTest, RealHostOwnRecord) {
  auto source = std::make_shared<hoststat::Source>(hoststat::Roots{}, hoststat::RealKernel());
  source->EnableBootTimeCache();
  auto log = logger::Logger::NewCapturing(logger::LogLevel::INFO);
  // This binary's name is cut to 15 bytes by the kernel and completed from
  // its command line.
  auto col = NewProcessCollector(CompileNameRegexes({"^collector_process_test$"}), false, NewProcessCache(log, source),
                                 log, source);
  auto got = col->CollectProcesses();
  ASSERT_TRUE(got.has_value()) << got.error().message();
  // One record per name: this process's, or that of a copy of this test
  // started after it (tests run side by side).
  ASSERT_EQ(got->size(), 1u);
  const ProcessMetric* self = &got->front();
  EXPECT_GE(std::stoi(*self->Labels->Find("pid")), ::getpid());
  const FieldMap& f = *self->Fields;
  EXPECT_GE(std::get<int32_t>(*f.Find("num_threads")), 1);
  EXPECT_GT(std::get<uint64_t>(*f.Find("rss")), 0u);
  EXPECT_GT(std::get<float>(*f.Find("mem_percent")), 0.0f);
  EXPECT_GE(std::get<double>(*f.Find("cpu_percent")), 0.0);
  const int64_t created = std::get<int64_t>(*f.Find("create_time"));
  EXPECT_EQ(created % 1000, 0);
  EXPECT_LE(created / 1000, Now().seconds + 1);
  EXPECT_NE(std::get<std::string>(*f.Find("cmdline")).find("collector_process_test"), std::string::npos);
}

}  // namespace
}  // namespace zavel::collector

namespace zavel::collector {
namespace {

// A process listed (and its stat read) at enumeration that exits before the
// collector reads the rest of it: counted as terminated, no record.
TEST(ProcessCollectorTest, ExitAfterEnumerationIsTerminated) {
  FixtureHost host;
  auto cache = NewProcessCache(host.log, host.source);
  auto col = NewProcessCollector(CompileNameRegexes({"^bash$"}), false, cache, host.log, host.source);
  ASSERT_TRUE(cache->GetProcesses().has_value());  // the pass's enumeration
  std::filesystem::remove_all(host.proc("300"));
  auto got = col->CollectProcesses();
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_TRUE(got->empty());
  const auto log = host.log->CapturedText();
  EXPECT_NE(std::find(log.begin(), log.end(), "[DEBUG] Process PID 300 terminated before it could be read"), log.end());
  EXPECT_NE(std::find(log.begin(), log.end(), "[DEBUG] Encountered 2 terminated processes during collection"),
            log.end());
}

// The handles of a pass do not outlive it: once the records are made the
// cache no longer holds them, so on a host with tens of thousands of
// processes they are not kept resident until the next pass. A list handed
// out earlier stays valid for its holder, and the next pass still reports
// the list as cleared.
TEST(ProcessCollectorTest, HandlesGivenBackAfterThePass) {
  FixtureHost host;
  auto cache = NewProcessCache(host.log, host.source);
  auto col = NewProcessCollector({}, true, cache, host.log, host.source);
  auto list = cache->GetProcesses();  // the system collector's call, first in a pass
  ASSERT_TRUE(list.has_value());
  const std::weak_ptr<std::vector<hoststat::Process>> handles = *list;
  ASSERT_TRUE(col->CollectProcesses().has_value());
  EXPECT_EQ((*list)->size(), 9u);
  list->reset();
  EXPECT_TRUE(handles.expired());
  cache->ClearCache();
  EXPECT_EQ(host.log->CapturedText().back(), "[DEBUG] Clearing process cache (9 processes)");
}

// Of several processes with one name, the last in pid order makes the
// record; when it exited after the enumeration, the one before it stands in,
// as it would have had every process made a record that the next replaced.
// Each case runs with the plain reads and, where the kernel grants a ring,
// with the batched ones: the records must be the same.
TEST(ProcessCollectorTest, LastOfANameMakesTheRecordEitherWayOfReading) {
  struct Case {
    const char* name;
    std::vector<std::string> goneAfterListing;
    std::vector<std::string> wantBash;  // pid and command line of the bash record, or none
  };
  const Case cases[] = {
      {"all there: the last", {}, {"320", "bash three"}},
      {"the last gone: the one before", {"320"}, {"310", "bash two"}},
      {"the last two gone: the first", {"310", "320"}, {"300", "-bash"}},
      {"all gone: no record", {"300", "310", "320"}, {}},
  };
  auto uring = hoststat::ChooseProcReads(hoststat::ProcReadMode::Uring);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::vector<std::string>> byMode;
    for (const bool batched : {false, true}) {
      if (batched && !uring.why.empty()) continue;
      FixtureHost host;
      if (batched) host.source->UseProcReads(hoststat::ChooseProcReads(hoststat::ProcReadMode::Uring).reads);
      for (const auto& [pid, arg] : {std::pair{"310", "two"}, std::pair{"320", "three"}}) {
        std::filesystem::copy(host.proc("300"), host.proc(pid));
        std::ofstream(host.proc(std::string(pid) + "/cmdline"), std::ios::trunc) << "bash" << '\0' << arg << '\0';
      }
      auto cache = NewProcessCache(host.log, host.source);
      ASSERT_TRUE(cache->GetProcesses().has_value());
      for (const std::string& pid : c.goneAfterListing) std::filesystem::remove_all(host.proc(pid));
      auto col = NewProcessCollector({}, true, cache, host.log, host.source);
      auto got = col->CollectProcesses();
      ASSERT_TRUE(got.has_value()) << got.error().message();
      std::vector<std::string> flat;
      for (const ProcessMetric& m : *got) {
        flat.push_back(*m.Labels->Find("pid") + " " + *m.Labels->Find("name") + " " +
                       std::get<std::string>(*m.Fields->Find("cmdline")));
        if (*m.Labels->Find("name") == "bash") {
          EXPECT_EQ(
              std::vector<std::string>({*m.Labels->Find("pid"), std::get<std::string>(*m.Fields->Find("cmdline"))}),
              c.wantBash);
        }
      }
      const bool hasBash = std::any_of(got->begin(), got->end(),
                                       [](const ProcessMetric& m) { return *m.Labels->Find("name") == "bash"; });
      EXPECT_EQ(hasBash, !c.wantBash.empty());
      byMode.push_back(std::move(flat));
    }
    if (byMode.size() == 2) {
      EXPECT_EQ(byMode[0], byMode[1]);
    }
  }
}

}  // namespace
}  // namespace zavel::collector
