/*
 * Checks the bytes the stdout output writes and also how they are divided into writes. Each test
 * sends a snapshot while descriptor 1 points at a packet socket, then compares the received
 * packets with the encoder's own output or with literal text. The descriptor has to be restored
 * before the packets are read and before an assertion prints, since the test framework reports on
 * standard output too.
 */
#include "internal/output/stdout.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include "internal/output/document.h"
#include "internal/testing/metric.h"
#include "internal/testing/send_pass.h"

namespace zavel::output {
namespace {

using zavel::testing::MakeMetric;
using zavel::testing::SendPass;

using collector::FieldMap;
using collector::LabelMap;
using collector::Metrics;

// Points fd 1 at a SOCK_SEQPACKET socket for the duration of a Send: every
// write(2) arrives as one packet, so the test sees the write boundaries and
// not just the bytes.
class StdoutPackets {
 public:
  // Flushes first, so text already buffered by stdio goes to the real standard output and not into
  // the capture. If the socket pair cannot be made, saved_ stays -1 and ok() reports it.
  StdoutPackets() {
    fflush(stdout);
    if (socketpair(AF_UNIX, SOCK_SEQPACKET, 0, fds_) != 0) return;
    saved_ = dup(STDOUT_FILENO);
    dup2(fds_[1], STDOUT_FILENO);
  }
  ~StdoutPackets() {
    Restore();
    if (fds_[0] >= 0) close(fds_[0]);
    if (fds_[1] >= 0) close(fds_[1]);
  }
  StdoutPackets(const StdoutPackets&) = delete;
  StdoutPackets& operator=(const StdoutPackets&) = delete;

  [[nodiscard]] bool ok() const { return saved_ >= 0; }

  // Puts fd 1 back and returns what was written, one entry per write.
  std::vector<std::string> Finish() {
    Restore();
    std::vector<std::string> packets;
    // A packet longer than this 64 KiB buffer would be cut, as a packet socket discards what does
    // not fit.
    std::string buf(1 << 16, '\0');
    for (;;) {
      const ssize_t n = recv(fds_[0], buf.data(), buf.size(), MSG_DONTWAIT);
      // The write end stays open in fds_[1], so a drained socket gives an error (would block)
      // rather than end of file, and that ends the loop.
      if (n < 0) break;
      packets.emplace_back(buf.data(), static_cast<size_t>(n));
    }
    return packets;
  }

 private:
  void Restore() {
    // Makes a second call harmless: Finish restores, and the destructor then calls this again.
    if (saved_ < 0) return;
    // Pushes out stdio text buffered during the capture while descriptor 1 is still the socket, so
    // that it shows up as a packet.
    fflush(stdout);
    dup2(saved_, STDOUT_FILENO);
    close(saved_);
    saved_ = -1;
  }

  int fds_[2] = {-1, -1};
  int saved_ = -1;
};

// Encodes the first document of that name and ends the walk by returning false. A name that is not
// in the snapshot yields a bare line feed, which no document equals.
std::string Encoded(const Metrics& snap, std::string_view metric, Layout layout) {
  std::string out;
  WalkDocuments(snap, [&](const DocumentView& d) {
    if (d.metric != metric) return true;
    EXPECT_TRUE(AppendDocument(out, d, layout).has_value());
    return false;
  });
  return out + "\n";
}

std::vector<std::string> Send(StdoutOutput& out, const Metrics& snap) {
  StdoutPackets capture;
  if (!capture.ok()) {
    ADD_FAILURE() << "cannot redirect standard output";
    return {};
  }
  const bool ok = SendPass(out, snap).has_value();
  // Nothing reads the socket until Send has returned, so a whole pass has to fit in its buffer.
  // Finish comes before the expectation so that a failure message reaches the real output.
  auto packets = capture.Finish();
  EXPECT_TRUE(ok);
  return packets;
}

class StdoutOutputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Seven documents in all: five metrics and two processes. The NaN value and the infinite field
    // cannot be encoded, which leaves the five packets the tests expect.
    snap.Hostname = "web-1";
    snap.EditList(collector::kCPU) = {MakeMetric("cpu.usage", 12.5, LabelMap{{"core", "all"}})};
    snap.EditList(collector::kMemory) = {MakeMetric("memory.used", std::numeric_limits<double>::quiet_NaN()),
                                         MakeMetric("memory.total", 100, LabelMap{{"type", "virtual"}})};
    // An empty map is not the same as none: this one encodes as {}, while the untouched fields of
    // cpu.usage encode as null.
    snap.EditList(collector::kMemory)[1].Fields = FieldMap{};
    snap.EditList(collector::kNetwork) = {MakeMetric("network.bytes_recv", 1e-7)};
    snap.EditList(collector::kNetwork)[0].Fields = FieldMap{{"bad", std::numeric_limits<float>::infinity()}};
    snap.EditList(collector::kSystem) = {MakeMetric("system_load", 0.5)};
    auto& p = snap.Processes["nginx"];
    p.Timestamp = snap.EditList(collector::kCPU)[0].Timestamp;
    p.Labels = LabelMap{{"name", "nginx"}, {"pid", "42"}};
    p.Fields = FieldMap{{"rss", uint64_t{1}}};
    snap.Processes["sshd"].Timestamp = snap.EditList(collector::kCPU)[0].Timestamp;
  }

  Metrics snap;
};

TEST_F(StdoutOutputTest, CompactOneLinePerDocumentSkippingNonFinite) {
  StdoutOutput out(false);
  const auto packets = Send(out, snap);
  // The NaN value and the +Inf field are skipped; the documents around them
  // are written, the process documents last.
  ASSERT_EQ(packets.size(), 5u);
  EXPECT_EQ(packets[0], Encoded(snap, "cpu.usage", Layout::Compact));
  // Spelled out rather than built by Encoded, which shares the encoder with the output and would
  // miss a change in the format.
  EXPECT_EQ(packets[1], R"({"fields":{},"hostname":"web-1","labels":{"type":"virtual"},"metric":"memory.total",)"
                        R"("timestamp":"2023-11-14T23:13:20.25+01:00","value":100})"
                        "\n");
  EXPECT_EQ(packets[2], Encoded(snap, "system_load", Layout::Compact));
  std::vector<std::string> processes(packets.begin() + 3, packets.end());
  // Both sides are sorted, so the test does not depend on the order in which the two processes are
  // walked.
  std::sort(processes.begin(), processes.end());
  std::vector<std::string> want{Encoded(snap, "nginx", Layout::Compact), Encoded(snap, "sshd", Layout::Compact)};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(processes, want);
  for (const auto& p : packets) {
    EXPECT_EQ(std::count(p.begin(), p.end(), '\n'), 1) << p;
    EXPECT_EQ(p.back(), '\n');
  }

  // The buffer is reused: a second pass writes the same.
  EXPECT_EQ(Send(out, snap).size(), 5u);
}

TEST_F(StdoutOutputTest, PrettyDocumentsSpanLinesOneWriteEach) {
  StdoutOutput out(true);
  const auto packets = Send(out, snap);
  ASSERT_EQ(packets.size(), 5u);
  // Ten lines in a single packet: the layout changes the text, not the rule of one write per
  // document.
  EXPECT_EQ(packets[0],
            "{\n"
            "  \"fields\": null,\n"
            "  \"hostname\": \"web-1\",\n"
            "  \"labels\": {\n"
            "    \"core\": \"all\"\n"
            "  },\n"
            "  \"metric\": \"cpu.usage\",\n"
            "  \"timestamp\": \"2023-11-14T23:13:20.25+01:00\",\n"
            "  \"value\": 12.5\n"
            "}\n");
  EXPECT_EQ(packets[1], Encoded(snap, "memory.total", Layout::Pretty));
}

TEST_F(StdoutOutputTest, EmptySnapshotWritesNothing) {
  Metrics empty;
  empty.Hostname = "web-1";
  for (bool pretty : {false, true}) {
    StdoutOutput out(pretty);
    EXPECT_TRUE(Send(out, empty).empty());
  }
  // Nothing but unencodable documents: nothing either.
  Metrics bad;
  // Send still has to succeed here, as the helper checks, even though its only document is
  // skipped.
  bad.EditList(collector::kCPU) = {MakeMetric("cpu.usage", std::numeric_limits<double>::infinity())};
  StdoutOutput out(false);
  EXPECT_TRUE(Send(out, bad).empty());
}

}  // namespace
}  // namespace zavel::output
