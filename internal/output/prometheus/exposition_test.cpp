/*
 * Checks the text a scrape receives, from collector documents to the rendered answer. Most tests
 * put a few hand-made documents in a snapshot, turn it into an Exposition with Build, and pass
 * that to Render together with a set of live figures and a version. The result is one string,
 * which they search for whole lines that must or must not be there. Some look at a family's
 * samples straight from Build, and the escaping, naming, number and negotiation helpers are also
 * called on their own. The tests share only the two fixture functions, so they can run in any
 * order.
 */
#include "internal/output/prometheus/exposition.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <sstream>

namespace zavel::output::prometheus {
namespace {

using collector::FieldMap;
using collector::LabelMap;
using collector::Metric;
using collector::Metrics;
using collector::ProcessMetric;
using ::testing::HasSubstr;
using ::testing::Not;

// Wraps the documents in a snapshot with a fixed time, so that tests can expect an exact line:
// 1700000000 comes back as zavel_snapshot_timestamp_seconds. Process records are not part of this
// list; tests that need them fill Processes afterwards.
Metrics snapshotOf(std::vector<Metric> list) {
  Metrics m;
  m.Timestamp.seconds = 1700000000;
  m.EditList("List") = std::move(list);
  return m;
}

// One process record with each numeric field the process series are built from, plus a cmdline
// that must never reach a scrape. The fractions (1.5, 0.25) are exact in binary, even as a float,
// so their decimal text is exact too. The create_time is in milliseconds: 1700000000500 is
// expected as 1700000000.5 seconds. The integer fields differ in type on purpose of coverage:
// int32, int64 and uint64 all have to come out as plain numbers.
ProcessMetric nginx() {
  return ProcessMetric{"process",
                       {},
                       LabelMap{{"name", "nginx"}, {"pid", "42"}},
                       FieldMap{{"cmdline", std::string("nginx -g daemon off;")},
                                {"cpu_percent", 1.5},
                                {"mem_percent", 0.25F},
                                {"num_threads", int32_t{4}},
                                {"create_time", int64_t{1700000000500}},
                                {"rss", uint64_t{8192}},
                                {"vms", uint64_t{65536}}}};
}

// Each kind of document and what a scrape shows of it: a sample line, and
// the family's TYPE line in the text format.
TEST(ExpositionTest, EachDocumentKindBecomesItsSeries) {
  struct Case {
    std::string name;
    Metric metric;
    std::vector<std::string> lines;  // sample lines, then TYPE lines
    // Substrings that may not occur anywhere in the answer, the agent's live figures and the
    // metadata lines included.
    std::vector<std::string> absent;
  };
  // Labels are expected in key order, not in the order a row lists them: the core row gives type
  // first, yet core="1" comes first in its sample. The mode label is the exception, as it comes
  // from a field name and follows the document's own labels. Large values must be written out in
  // full, so 1.7e9 is expected as 1700000000.
  const std::vector<Case> cases = {
      {"cpu total and its modes",
       Metric{"cpu.usage", 12, {}, LabelMap{{"type", "total"}}, FieldMap{{"user", int64_t{3}}, {"idle", int64_t{88}}}},
       {"zavel_cpu_usage_percent{type=\"total\"} 12\n", "zavel_cpu_mode_percent{type=\"total\",mode=\"user\"} 3\n",
        "zavel_cpu_mode_percent{type=\"total\",mode=\"idle\"} 88\n", "# TYPE zavel_cpu_usage_percent gauge\n"},
       {}},
      {"cpu core",
       Metric{"cpu.usage", 50.5, {}, LabelMap{{"type", "core"}, {"core", "1"}}, FieldMap{}},
       {"zavel_cpu_usage_percent{core=\"1\",type=\"core\"} 50.5\n"},
       {"zavel_cpu_mode_percent"}},
      {"memory total",
       Metric{"memory.total", 16777216000, {}, LabelMap{{"type", "virtual"}}, FieldMap{}},
       {"zavel_memory_total_bytes{type=\"virtual\"} 16777216000\n", "# TYPE zavel_memory_total_bytes gauge\n"},
       {}},
      {"memory buffer",
       Metric{"memory.buffer", 524288000, {}, LabelMap{{"type", "virtual"}}, FieldMap{}},
       {"zavel_memory_buffers_bytes{type=\"virtual\"} 524288000\n"},
       {}},
      {"swap percent",
       Metric{"memory.usage_percent", 53.125, {}, LabelMap{{"type", "swap"}}, FieldMap{}},
       {"zavel_memory_usage_percent{type=\"swap\"} 53.125\n"},
       {}},
      {"disk space",
       Metric{"disk.total",
              100,
              {},
              LabelMap{{"device", "/dev/sda1"}, {"mountpoint", "/"}, {"fstype", "ext4"}},
              FieldMap{}},
       {"zavel_disk_total_bytes{device=\"/dev/sda1\",fstype=\"ext4\",mountpoint=\"/\"} 100\n"},
       {}},
      {"disk reads",
       Metric{"disk.reads", 7, {}, LabelMap{{"device", "sda"}}, FieldMap{}},
       {"zavel_disk_reads_total{device=\"sda\"} 7\n", "# TYPE zavel_disk_reads_total counter\n"},
       {}},
      {"disk written",
       Metric{"disk.write_bytes", 4096, {}, LabelMap{{"device", "sda"}}, FieldMap{}},
       {"zavel_disk_written_bytes_total{device=\"sda\"} 4096\n"},
       {}},
      {"network received",
       Metric{"network.bytes_recv", 10, {}, LabelMap{{"interface", "eth0"}}, FieldMap{}},
       {"zavel_network_receive_bytes_total{interface=\"eth0\"} 10\n",
        "# TYPE zavel_network_receive_bytes_total counter\n"},
       {}},
      {"network errors out",
       Metric{"network.errout", 2, {}, LabelMap{{"interface", "eth0"}}, FieldMap{}},
       {"zavel_network_transmit_errors_total{interface=\"eth0\"} 2\n"},
       {}},
      {"load",
       Metric{"system_load", 0.5, {}, LabelMap{}, FieldMap{{"load1", 0.5}, {"load5", 0.75}, {"load15", 0.25}}},
       {"zavel_load1 0.5\n", "zavel_load5 0.75\n", "zavel_load15 0.25\n"},
       {"system_load"}},
      {"system info",
       Metric{"system_info",
              1,
              {},
              LabelMap{},
              FieldMap{{"boot_time", 1.7e9}, {"procs", 300.0}, {"context_switches", uint64_t{42}}}},
       {"zavel_boot_time_seconds 1700000000\n", "zavel_processes 300\n", "zavel_pass_context_switches 42\n"},
       {"system_info"}},
      {"agent",
       Metric{
           "agent",
           1,
           {},
           LabelMap{},
           FieldMap{
               {"pass_ms", 3.0}, {"cpu_seconds", 1.5}, {"rss_bytes", uint64_t{1048576}}, {"open_files", int64_t{9}}}},
       {"zavel_agent_cpu_seconds_total 1.5\n", "zavel_agent_resident_memory_bytes 1048576\n",
        "zavel_agent_open_files 9\n", "# TYPE zavel_agent_cpu_seconds_total counter\n"},
       {"pass_ms", "zavel_agent{"}},
      {"a document the table does not know",
       Metric{"gpu.temp-c", 70, {}, LabelMap{{"gpu", "0"}}, FieldMap{}},
       {"zavel_gpu_temp_c{gpu=\"0\"} 70\n", "# TYPE zavel_gpu_temp_c gauge\n"},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Render returns a string of its own, so the Exposition needs to live only until the end of
    // this statement, which is as long as the temporary shared_ptr lasts.
    const std::string text = Render(std::make_shared<Exposition>(Build(snapshotOf({c.metric}), false)).get(),
                                    LiveFigures::View{}, "1.2.3", Format::Text);
    // The newline at the end of each expected line pins the end of the value: "} 12\n" does not
    // match a sample of 12.5 or 120.
    for (const std::string& line : c.lines) EXPECT_THAT(text, HasSubstr(line));
    for (const std::string& a : c.absent) EXPECT_THAT(text, Not(HasSubstr(a)));
  }
}

TEST(ExpositionTest, ProcessSeriesOnlyWhenAsked) {
  // The document list stays empty, so any process series in the answer can only come from the
  // Processes map filled next.
  Metrics m = snapshotOf({});
  m.Processes["nginx"] = nginx();
  const Exposition with = Build(m, true);
  const std::string text = Render(&with, {}, "v", Format::Text);
  // The record's name label is expected as process_name, and pid comes before it.
  for (const char* line : {
           "zavel_process_cpu_percent{pid=\"42\",process_name=\"nginx\"} 1.5\n",
           "zavel_process_memory_percent{pid=\"42\",process_name=\"nginx\"} 0.25\n",
           "zavel_process_threads{pid=\"42\",process_name=\"nginx\"} 4\n",
           "zavel_process_start_time_seconds{pid=\"42\",process_name=\"nginx\"} 1700000000.5\n",
           "zavel_process_resident_memory_bytes{pid=\"42\",process_name=\"nginx\"} 8192\n",
           "zavel_process_virtual_memory_bytes{pid=\"42\",process_name=\"nginx\"} 65536\n",
       }) {
    EXPECT_THAT(text, HasSubstr(line));
  }
  EXPECT_THAT(text, Not(HasSubstr("cmdline")));
  // The same snapshot with the switch off. The underscore at the end of the prefix matters:
  // without it the check would also match zavel_processes, the process count taken from
  // system_info.
  const Exposition without = Build(m, false);
  EXPECT_THAT(Render(&without, {}, "v", Format::Text), Not(HasSubstr("zavel_process_")));
}

TEST(ExpositionTest, LabelValuesAndNamesAreEscaped) {
  struct Case {
    std::string in;
    std::string out;
  };
  // Only the quotation mark, the backslash and the line feed gain a backslash; a tab passes
  // through. The two bytes c3 a9 are valid UTF-8 and stay, while a lone ff is replaced by ef bf
  // bd, the encoding of U+FFFD.
  const std::vector<Case> values = {
      {"plain", "plain"},
      {"a\"b", "a\\\"b"},
      {"c:\\dir", "c:\\\\dir"},
      {"line\nfeed", "line\\nfeed"},
      {"tab\tkept", "tab\tkept"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
      {"bad\xff", "bad\xef\xbf\xbd"},
      {"", ""},
  };
  for (const Case& c : values) {
    // AppendLabelValue adds to what the string already holds, so each case starts with an empty
    // one.
    std::string got;
    AppendLabelValue(got, c.in);
    EXPECT_EQ(got, c.out) << c.in;
  }
  // A leading digit is kept behind an added underscore rather than dropped, so 9lives and lives
  // remain different names.
  const std::vector<Case> names = {{"disk.read_bytes", "disk_read_bytes"}, {"9lives", "_9lives"}, {"a-b c", "a_b_c"}};
  for (const Case& c : names) EXPECT_EQ(SanitizeName(c.in), c.out);

  const std::vector<std::pair<double, std::string>> numbers = {
      {100, "100"},
      {12.5, "12.5"},
      {1e-7, "1e-07"},
      {std::nan(""), "NaN"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
  };
  for (const auto& [v, text] : numbers) {
    std::string got;
    AppendValue(got, v);
    // Whatever the exponent's form, a scraper reads it back as the value.
    if (std::isfinite(v)) {
      // Finite values are compared as numbers, so enough digits must be written for the exact
      // double to come back. The text column decides only for NaN and the infinities; NaN could
      // not be compared as a number, since it equals nothing, itself included.
      EXPECT_EQ(std::stod(got), v);
    } else {
      EXPECT_EQ(got, text);
    }
  }

  // A mount point with a quotation mark in a whole sample.
  const Exposition e = Build(
      snapshotOf({Metric{"disk.free", 1, {}, LabelMap{{"device", "d"}, {"mountpoint", "/mnt/\"x\"\n"}}, FieldMap{}}}),
      false);
  // In a raw string \" and \n are two characters each, so this expects the escaped forms and not a
  // real line feed, which would split the sample in two.
  EXPECT_THAT(e.families.at(0).samples, HasSubstr(R"(mountpoint="/mnt/\"x\"\n"} 1)"));
}

TEST(ExpositionTest, ASeriesListedTwiceIsWrittenOnce) {
  const Metric m{"disk.total", 5, {}, LabelMap{{"device", "/dev/sda1"}, {"mountpoint", "/"}}, FieldMap{}};
  const Exposition e = Build(snapshotOf({m, m}), false);
  const std::string text = Render(&e, {}, "v", Format::Text);
  std::istringstream in(text);
  int n = 0;
  // HELP and TYPE lines start with "#", so only samples are counted.
  for (std::string line; std::getline(in, line);) n += line.starts_with("zavel_disk_total_bytes{") ? 1 : 0;
  EXPECT_EQ(n, 1);

  // Two label keys that become one name once made valid: a scraper would
  // refuse the sample (and the whole answer) with the name twice.
  const Exposition twice =
      Build(snapshotOf({Metric{"disk.free", 1, {}, LabelMap{{"a-b", "first"}, {"a.b", "second"}}, FieldMap{}}}), false);
  // The closing brace right after "first" shows that the second label is gone, not merely moved.
  // The key a-b is first both as listed and in byte order ('-' sorts before '.').
  EXPECT_THAT(twice.families.at(0).samples, HasSubstr(R"({a_b="first"} 1)"));
}

// The two formats differ only in the metadata: the text format names a
// counter by its sample, OpenMetrics by its base, has an info type, and
// ends with # EOF.
TEST(ExpositionTest, FormatsAndNegotiation) {
  const Exposition e = Build(snapshotOf({Metric{"disk.reads", 7, {}, LabelMap{{"device", "sda"}}, FieldMap{}}}), false);
  const std::string text = Render(&e, {}, "1.2.3", Format::Text);
  const std::string om = Render(&e, {}, "1.2.3", Format::OpenMetrics);
  // One substring spans three lines, which also proves their order and that nothing stands between
  // them.
  EXPECT_THAT(text, HasSubstr("# HELP zavel_disk_reads_total Read requests completed since boot.\n"
                              "# TYPE zavel_disk_reads_total counter\nzavel_disk_reads_total{device=\"sda\"} 7\n"));
  // Only the metadata loses _total here; the sample line is the same as in the text format.
  EXPECT_THAT(om, HasSubstr("# HELP zavel_disk_reads Read requests completed since boot.\n"
                            "# TYPE zavel_disk_reads counter\nzavel_disk_reads_total{device=\"sda\"} 7\n"));
  EXPECT_THAT(text, HasSubstr("# TYPE zavel_build_info gauge\nzavel_build_info{version=\"1.2.3\"} 1\n"));
  EXPECT_THAT(om, HasSubstr("# TYPE zavel_build info\nzavel_build_info{version=\"1.2.3\"} 1\n"));
  EXPECT_THAT(text, Not(HasSubstr("# EOF")));
  // The newline in front shows that the marker has a line to itself, and ends_with that nothing
  // follows it.
  EXPECT_TRUE(om.ends_with("\n# EOF\n"));

  // What Prometheus 2.42 sends, and what older scrapers and curl send.
  EXPECT_EQ(Negotiate("application/openmetrics-text;version=1.0.0,application/openmetrics-text;version=0.0.1;q=0.75,"
                      "text/plain;version=0.0.4;q=0.5,*/*;q=0.1"),
            Format::OpenMetrics);
  EXPECT_EQ(Negotiate("text/plain;version=0.0.4;q=1,*/*;q=0.1"), Format::Text);
  EXPECT_EQ(Negotiate(""), Format::Text);
  // A wildcard would accept either format, but it does not name OpenMetrics, so the text format is
  // the answer.
  EXPECT_EQ(Negotiate("*/*"), Format::Text);
}

// Every sample's family has one HELP and one TYPE line before it, and a
// family's samples stand together: what a scraper's parser insists on.
TEST(ExpositionTest, EveryFamilyIsHeadedOnceAndItsSamplesStandTogether) {
  // The last cpu.usage document comes after the memory ones on purpose: samples written in list
  // order would leave the cpu family and return to it later, which the loop below would catch.
  Metrics m = snapshotOf({
      Metric{"cpu.usage", 12, {}, LabelMap{{"type", "total"}}, FieldMap{{"user", int64_t{3}}}},
      Metric{"cpu.usage", 50, {}, LabelMap{{"type", "core"}, {"core", "0"}}, FieldMap{}},
      Metric{"memory.total", 1, {}, LabelMap{{"type", "virtual"}}, FieldMap{}},
      Metric{"memory.total", 2, {}, LabelMap{{"type", "swap"}}, FieldMap{}},
      Metric{"cpu.usage", 40, {}, LabelMap{{"type", "core"}, {"core", "1"}}, FieldMap{}},
  });
  m.Processes["nginx"] = nginx();
  LiveFigures::View live;
  // One output with a queue (2 failures, 5 documents waiting, 1 dropped) and one without. The
  // second must still report its failures, as 0, but have no queue series.
  live.outputs.push_back({"elasticsearch", 2, QueueFigures{5, 1}});
  live.outputs.push_back({"stdout", 0, std::nullopt});
  const Exposition e = Build(m, true);
  for (Format f : {Format::Text, Format::OpenMetrics}) {
    const std::string text = Render(&e, live, "v", f);
    std::map<std::string, int> typed;
    std::string current;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
      if (line.starts_with("# TYPE ")) {
        // The name starts at index 7, after "# TYPE ", and runs to the next space. For "# TYPE
        // zavel_memory_total_bytes gauge" that space is at 31, which gives 24 characters.
        current = line.substr(7, line.find(' ', 7) - 7);
        // A second TYPE line for the same family raises its count to 2 and fails here.
        EXPECT_EQ(++typed[current], 1) << current;
        continue;
      }
      if (line.starts_with("#")) continue;
      // A sample's name ends at the brace, or at the space when it has no labels.
      const std::string name = line.substr(0, line.find_first_of("{ "));
      // The text format repeats the sample's full name in TYPE, while OpenMetrics gives the base
      // name, so a suffix of _total or _info is accepted as well. A sample that strayed into
      // another family's block matches none of the three.
      const bool ok = name == current || name == current + "_total" || name == current + "_info";
      EXPECT_TRUE(ok) << line << " under " << current;
    }
  }
  const std::string text = Render(&e, live, "v", Format::Text);
  EXPECT_THAT(text, HasSubstr("zavel_agent_output_failures_total{output=\"elasticsearch\"} 2\n"));
  EXPECT_THAT(text, HasSubstr("zavel_agent_output_failures_total{output=\"stdout\"} 0\n"));
  EXPECT_THAT(text, HasSubstr("zavel_agent_queue_documents{output=\"elasticsearch\"} 5\n"));
  EXPECT_THAT(text, HasSubstr("zavel_agent_queue_dropped_total{output=\"elasticsearch\"} 1\n"));
  EXPECT_THAT(text, Not(HasSubstr("zavel_agent_queue_documents{output=\"stdout\"}")));
  EXPECT_THAT(text, HasSubstr("zavel_snapshot_timestamp_seconds 1700000000\n"));
}

TEST(ExpositionTest, BeforeTheFirstPassOnlyTheAgentsOwnFigures) {
  LiveFigures::View live;
  live.passes = 0;
  // A null pass stands for the time before the first snapshot. The pass counter must then be
  // present as 0 rather than missing, and no snapshot time may be given.
  const std::string text = Render(nullptr, live, "v", Format::Text);
  EXPECT_THAT(text, HasSubstr("zavel_agent_passes_total 0\n"));
  EXPECT_THAT(text, HasSubstr("zavel_build_info{version=\"v\"} 1\n"));
  EXPECT_THAT(text, Not(HasSubstr("zavel_snapshot_timestamp_seconds")));
}

}  // namespace
}  // namespace zavel::output::prometheus
