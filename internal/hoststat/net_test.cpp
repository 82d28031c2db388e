/*
 * Checks the net/dev parser on literal text, then the reading path on a temporary proc tree and on
 * the running host. The parser tests put a fixed two-line header before their rows, because the
 * first two lines are dropped unseen. Table cases run under SCOPED_TRACE, so a failure names its
 * case.
 */
#include "internal/hoststat/net.h"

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

constexpr const char* kHeader =
    "Inter-|   Receive                                                |  Transmit\n"
    " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs drop fifo colls "
    "carrier compressed\n";

// Reduces a result to its names in order, so one comparison checks both which lines were kept and
// their sequence.
std::vector<std::string> names(const std::vector<NetIOCountersStat>& v) {
  std::vector<std::string> out;
  for (const auto& s : v) out.push_back(s.Name);
  return out;
}

TEST(ParseNetDevTest, CountersByColumn) {
  // The joined text is a temporary that ends with this statement; the result can be used
  // afterwards because it owns its names.
  auto got = parseNetDev(std::string(kHeader) +
                         "  eth0: 1 2 3 4 5 x y z 9 10 11 12 13 14 15 16\n"  // frame/compressed/multicast unread
                         "    lo:100 1 0 0 0 0 0 0 100 1 0 0 0 0 0 0");
  ASSERT_TRUE(got.has_value()) << got.error().message();
  // Stops here on a wrong count, since the indexing below would run past the end.
  ASSERT_EQ(got->size(), 2u);
  const NetIOCountersStat& eth0 = (*got)[0];
  // Each eth0 counter equals its column number counted from 1, so a mixed-up column shows at once:
  // BytesSent is 9 because the receive side takes eight columns.
  EXPECT_EQ(eth0.Name, "eth0");
  EXPECT_EQ(eth0.BytesRecv, 1u);
  EXPECT_EQ(eth0.PacketsRecv, 2u);
  EXPECT_EQ(eth0.Errin, 3u);
  EXPECT_EQ(eth0.Dropin, 4u);
  EXPECT_EQ(eth0.Fifoin, 5u);
  EXPECT_EQ(eth0.BytesSent, 9u);
  EXPECT_EQ(eth0.PacketsSent, 10u);
  EXPECT_EQ(eth0.Errout, 11u);
  EXPECT_EQ(eth0.Dropout, 12u);
  EXPECT_EQ(eth0.Fifoout, 13u);
  EXPECT_EQ((*got)[1].Name, "lo");  // no blank after the colon
  EXPECT_EQ((*got)[1].BytesRecv, 100u);
}

TEST(ParseNetDevTest, WhichLinesCount) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> want;
  };
  const std::string header(kHeader);
  // Starts at the colon so that each case puts its own name in front; blanks alone in front make
  // the empty-name line.
  const std::string row = ": 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16\n";
  const Case cases[] = {
      {"headers only", header, {}},
      {"one line", "Inter-|   Receive\n", {}},
      {"empty", "", {}},
      {"headers skipped whatever they hold", "eth9" + row + "eth8" + row + "eth0" + row, {"eth0"}},
      {"cut at the last colon", header + "  odd:name" + row, {"odd:name"}},
      {"no colon, empty name: ignored", header + "  eth0 1 2 3\n" + "   " + row + "eth1" + row, {"eth1"}},
      {"13 counters are enough, 12 are not",
       header + "a: 1 2 3 4 5 6 7 8 9 10 11 12 13\nb: 1 2 3 4 5 6 7 8 9 10 11 12\n",
       {"a"}},
      {"file order kept", header + "wlan0" + row + "eth0" + row + "lo" + row, {"wlan0", "eth0", "lo"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = parseNetDev(c.text);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(names(*got), c.want);
  }
}

TEST(ParseNetDevTest, ReadCounterThatIsNoNumberFailsTheCall) {
  struct Case {
    const char* name;
    const char* row;
    const char* error;
  };
  const Case cases[] = {
      {"received bytes", "eth0: x 2 3 4 5 6 7 8 9 10 11 12 13\n", "invalid number \"x\""},
      {"transmit fifo", "eth0: 1 2 3 4 5 6 7 8 9 10 11 12 -13\n", "invalid number \"-13\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A good row comes first, showing that one bad counter fails the call instead of returning the
    // rows before it.
    auto got = parseNetDev(std::string(kHeader) + "lo: 1 1 1 1 1 1 1 1 1 1 1 1 1\n" + c.row);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), c.error);
  }
}

TEST(NetIOCountersTest, ReadsThroughTheRoots) {
  testing::TempDir dir;
  Source src(Roots::Under(dir.path()), std::make_shared<FakeKernel>());
  FileReader reader;
  // Nothing has been written to the directory yet, so the open fails.
  auto missing = NetIOCounters(src, reader);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "open " + dir.Path("proc/net/dev") + ": no such file or directory");

  // The bad value is the thirteenth counter, the last one read. "1e3" is refused because integer
  // parsing stops at the "e" and leaves text over.
  dir.WriteFile("proc/net/dev", std::string(kHeader) + "lo: 1 2 3 4 5 6 7 8 9 10 11 12 1e3\n");
  auto bad = NetIOCounters(src, reader);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "parse " + dir.Path("proc/net/dev") + ": invalid number \"1e3\"");

  Source real(Roots{}, RealKernel());
  auto host = NetIOCounters(real, reader);
  ASSERT_TRUE(host.has_value()) << host.error().message();
  // Live counters cannot be predicted, so only the presence of the loopback interface is checked.
  const auto n = names(*host);
  EXPECT_NE(std::find(n.begin(), n.end(), "lo"), n.end());
}

}  // namespace
}  // namespace zavel::hoststat
