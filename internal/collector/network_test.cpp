/*
 * Checks how exclusion entries are classified and matched, which interfaces a pass reports and
 * what each one yields. Except in the last test, the collectors read a fixture tree through a fake
 * kernel, so the expected values are fixed numbers from those files. Each collector gets a
 * capturing logger; where a test compares the lines of a pass, it clears the constructor's lines
 * first. Table cases put their name in the trace, so a failure tells which row broke.
 */
#include "internal/collector/network.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "internal/hoststat/source.h"
#include "internal/logger/logger.h"
#include "internal/testing/fake_kernel.h"

namespace zavel::collector {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// Builds a fresh source on each call, its roots moved under the named fixture folder, so that
// /proc/net/dev is read from there and not from the host.
std::shared_ptr<hoststat::Source> fixtureSource(const std::string& fixture) {
  return std::make_shared<hoststat::Source>(hoststat::Roots::Under(std::string(ZAVEL_TESTDATA_DIR) + "/" + fixture),
                                            std::make_shared<testing::FakeKernel>());
}

TEST(IsRegexPatternTest, EachOfTheFourteenCharacters) {
  for (const char c : std::string_view("^$*+?[](){}\\|.")) {
    SCOPED_TRACE(std::string(1, c));
    // The character goes last, so some entries, such as "eth[", would not compile. They count as
    // patterns all the same: what decides is the character, not valid syntax.
    EXPECT_TRUE(isRegexPattern(std::string("eth") + c));
  }
  // Punctuation such as - _ @ and :, a space and a non-ASCII letter keep an entry literal, and so
  // does the empty entry, which holds no character at all.
  for (const char* plain : {"eth0", "", "veth-a_b", "wl@n0", "eth 0", "eth0:1", "ethé"}) {
    SCOPED_TRACE(plain);
    EXPECT_FALSE(isRegexPattern(plain));
  }
}

TEST(NetworkCollectorTest, BuildingSortsAndLogsTheExclusions) {
  auto log = logger::Logger::NewCapturing();
  auto col = NewNetworkCollector({"eth0", "lo"}, {"lo", "docker*", "eth[0", "veth.+", "eth0"}, false, log,
                                 fixtureSource("net_host"));
  // Lines come in the order of the exclusion list, then the summary. Of five entries two compile
  // and three end as exact names: "eth[0" gets one warning and keeps its place between "lo" and
  // "eth0" in the summary.
  EXPECT_THAT(log->CapturedText(),
              ElementsAre("[DEBUG] Added exact match for interface exclusion: lo",
                          "[DEBUG] Added regex pattern for interface exclusion: docker*",
                          "[WARN] Invalid regex pattern 'eth[0' will be treated as literal: missing ]: [0",
                          "[DEBUG] Added regex pattern for interface exclusion: veth.+",
                          "[DEBUG] Added exact match for interface exclusion: eth0",
                          "[DEBUG] Network collector initialized: collect_all=false interfaces=[eth0 lo] "
                          "exact_excludes=[lo eth[0 eth0] regex_patterns=2"));

  auto quiet = logger::Logger::NewCapturing();
  NetworkCollector empty({}, {}, true, quiet, fixtureSource("net_host"));
  // Empty lists print as [] and add no line of their own.
  EXPECT_THAT(quiet->CapturedText(),
              ElementsAre("[DEBUG] Network collector initialized: collect_all=true interfaces=[] exact_excludes=[] "
                          "regex_patterns=0"));
}

TEST(NetworkCollectorTest, IsExcluded) {
  struct Case {
    const char* name;
    std::vector<std::string> excludes;
    std::vector<std::string> excluded;
    std::vector<std::string> kept;
  };
  // Two rows traced: "eth0.1" needs one character between "eth0" and "1", so "eth001" matches
  // (eth0, 0, 1) and "eth01" does not. In the row with flags, "WLP3S0" splits into WL, P3S and the
  // final digit 0, while "wlan" has no digit to end on.
  const Case cases[] = {
      {"exact names ignore case", {"lo", "Eth0"}, {"lo", "LO", "eth0", "ETH0"}, {"lo0", "eth", "xlo"}},
      {"a pattern is case-sensitive", {"^LO$"}, {"LO"}, {"lo", "LOX"}},
      {"docker* is docke then any r, found anywhere",
       {"docker*"},
       {"docker0", "docke", "mydocke1", "dockerrr"},
       {"dock", "Docker0"}},
      {"the dot of eth0.1 matches anything, unanchored",
       {"eth0.1"},
       {"eth0.1", "eth0.10", "eth001", "veth0x1"},
       {"eth0", "eth01"}},
      {"an invalid pattern is an exact name in any case", {"eth[0"}, {"eth[0", "ETH[0"}, {"eth0", "eth[01"}},
      {"Perl classes and flags", {"^(?i)wl\\w+\\d$"}, {"wlan0", "WLP3S0"}, {"wlan", "xwlan0"}},
      {"no exclusions", {}, {}, {"lo", "eth0"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NetworkCollector col({}, c.excludes, false, logger::Logger::NewCapturing(), fixtureSource("net_host"));
    for (const auto& n : c.excluded) EXPECT_TRUE(col.isExcluded(n)) << n;
    for (const auto& n : c.kept) EXPECT_FALSE(col.isExcluded(n)) << n;
  }
}

TEST(NetworkCollectorTest, Selection) {
  // net_host lists lo, eth0, eth0.100, docker0, eth001, eth[0, wlan0.
  struct Case {
    const char* name;
    std::vector<std::string> interfaces;
    std::vector<std::string> excludes;
    // When true, the interfaces list no longer narrows: the second case names just eth0 yet
    // expects six.
    bool collectAll;
    std::vector<std::string> want;
  };
  // In the row that mixes exclusions, "eth0.1" removes eth0.100 and eth001, "docker*" removes
  // docker0 and "eth[0" the interface of that very name, so 7 - 4 leaves three.
  const Case cases[] = {
      {"nothing configured: all, loopback too",
       {},
       {},
       false,
       {"lo", "eth0", "eth0.100", "docker0", "eth001", "eth[0", "wlan0"}},
      {"collect_all with lo excluded",
       {"eth0"},
       {"lo"},
       true,
       {"eth0", "eth0.100", "docker0", "eth001", "eth[0", "wlan0"}},
      {"wanted names ignore case, file order kept", {"WLAN0", "Eth0"}, {}, false, {"eth0", "wlan0"}},
      {"wanted but excluded", {"eth0", "lo"}, {"ETH0"}, false, {"lo"}},
      {"pattern exclusions with the dot", {}, {"eth0.1", "docker*", "eth[0"}, false, {"lo", "eth0", "wlan0"}},
      {"wanted names are never patterns", {"eth.*"}, {}, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto log = logger::Logger::NewCapturing();
    NetworkCollector col(c.interfaces, c.excludes, c.collectAll, log, fixtureSource("net_host"));
    log->ClearCaptured();
    auto got = col.Collect();
    ASSERT_TRUE(got.has_value()) << got.error().message();
    // The count is taken before selection, so it is 7 even when nothing is reported. The exact
    // match also shows that leaving an interface out logs nothing.
    EXPECT_THAT(log->CapturedText(), ElementsAre("[DEBUG] Found 7 network interfaces"));
    // Must stop the case on a mismatch, since the loop below takes each eighth metric as the start
    // of a new interface. Seven interfaces give 56 metrics, none gives 0.
    ASSERT_EQ(got->size(), c.want.size() * 8);
    std::vector<std::string> names;
    for (size_t i = 0; i < got->size(); i += 8) names.push_back(*(*got)[i].Labels->Find("interface"));
    EXPECT_EQ(names, c.want);
  }
}

TEST(NetworkCollectorTest, EightCountersPerInterfaceInOrder) {
  NetworkCollector col({"eth0"}, {}, false, logger::Logger::NewCapturing(), fixtureSource("net_host"));
  auto got = col.Collect();
  ASSERT_TRUE(got.has_value()) << got.error().message();
  // eth0: rx 19788729 bytes, 804 packets, 1 err, 2 drop; tx 49400, 652, 4 err, 5 drop.
  const std::pair<const char*, double> want[] = {
      {"network.bytes_sent", 49400}, {"network.bytes_recv", 19788729},
      {"network.packets_sent", 652}, {"network.packets_recv", 804},
      {"network.errin", 1},          {"network.errout", 4},
      {"network.dropin", 2},         {"network.dropout", 5},
  };
  ASSERT_EQ(got->size(), 8u);
  for (size_t i = 0; i < 8; ++i) {
    SCOPED_TRACE(i);
    const Metric& m = (*got)[i];
    EXPECT_EQ(m.Name, want[i].first);
    EXPECT_EQ(m.Value, want[i].second);
    EXPECT_EQ(m.Labels, (LabelMap{{"interface", "eth0"}}));
    // Fields has to be set, though empty; the ASSERT keeps the next line from reading through an
    // unset one.
    ASSERT_TRUE(m.Fields.has_value());
    EXPECT_TRUE(m.Fields->empty());
    // One timestamp serves the whole pass, so the metrics of a pass can be grouped by it.
    EXPECT_EQ(m.Timestamp, (*got)[0].Timestamp);
  }
  EXPECT_FALSE((*got)[0].Timestamp.IsZero());
}

TEST(NetworkCollectorTest, UnreadableCountersFailThePass) {
  struct Case {
    const char* name;
    const char* fixture;
    std::string error;  // after the fixture's folder
  };
  const Case cases[] = {
      {"counter unparsable", "net_dev_bad_counter", "parse <root>/proc/net/dev: invalid number \"0x652\""},
      {"file missing", "files_missing", "open <root>/proc/net/dev: no such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string error = c.error;
    // 6 is the length of "<root>". The message holds the full path, which depends on where the
    // test data lies, so it is filled in here.
    error.replace(error.find("<root>"), 6, std::string(ZAVEL_TESTDATA_DIR) + "/" + c.fixture);
    auto log = logger::Logger::NewCapturing();
    NetworkCollector col({}, {}, false, log, fixtureSource(c.fixture));
    log->ClearCaptured();
    auto got = col.Collect();
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), error);
    // The returned and the logged error carry the same text, and no "Found" line comes before it:
    // one bad counter fails the whole pass instead of dropping its interface.
    EXPECT_THAT(log->CapturedText(), ElementsAre("[ERROR] Failed to collect network metrics: " + error));
  }
}

// Reads the live host, so it checks names and labels and leaves the values alone. It needs an
// interface called lo; the wanted "LO" finds it, and the label keeps the host's spelling.
TEST(NetworkCollectorTest, RealHostReportsLoopback) {
  auto col = NewNetworkCollector({"LO"}, {}, false, logger::Logger::NewCapturing(),
                                 std::make_shared<hoststat::Source>(hoststat::Roots{}, hoststat::RealKernel()));
  auto got = col->Collect();
  ASSERT_TRUE(got.has_value()) << got.error().message();
  ASSERT_EQ(got->size(), 8u);
  EXPECT_EQ((*got)[0].Labels, (LabelMap{{"interface", "lo"}}));
  EXPECT_EQ((*got)[7].Name, "network.dropout");
}

}  // namespace
}  // namespace zavel::collector
