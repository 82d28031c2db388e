#include "internal/output/syslog.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <limits>
#include <regex>

#include "internal/output/document.h"
#include "internal/syslog/syslog.h"
#include "internal/testing/metric.h"
#include "internal/testing/send_pass.h"
#include "internal/testing/stdout_capture.h"
#include "internal/testing/syslog_listener.h"
#include "internal/testing/tempdir.h"

namespace zavel::output {
namespace {

using zavel::testing::MakeMetric;
using zavel::testing::SendPass;

using collector::FieldMap;
using collector::LabelMap;
using collector::Metrics;
using testing::SyslogListener;

// The documents of a snapshot in walk order, as the encoder writes them.
std::vector<std::string> walkedDocuments(const Metrics& snap) {
  std::vector<std::string> out;
  WalkDocuments(snap, [&](const DocumentView& d) {
    std::string s;
    EXPECT_TRUE(AppendDocument(s, d).has_value());
    out.push_back(std::move(s));
    return true;
  });
  return out;
}

// Every process's syslog traffic goes to one listener here: the metric lines
// under the metrics tag and the output's own log lines under "zavel-monitor".
class SyslogOutputTest : public ::testing::TestWithParam<SyslogListener::Type> {
 protected:
  void SetUp() override {
    listener_ = std::make_unique<SyslogListener>(dir_.Path("log.sock"), GetParam());
    deps_ = DependenciesFor(
        {{listener_->path(),
          GetParam() == SyslogListener::Type::Datagram ? syslog::SocketType::Datagram : syslog::SocketType::Stream}});
    snap_.Hostname = "web-1";
    snap_.EditList(collector::kCPU) = {MakeMetric("cpu.usage", 12.5, LabelMap{{"core", "all"}}),
                                       MakeMetric("cpu.usage", 3)};
    snap_.EditList(collector::kMemory) = {MakeMetric("memory.total", 100, LabelMap{{"type", "virtual"}})};
    snap_.EditList(collector::kMemory)[0].Fields = FieldMap{};
    snap_.EditList(collector::kDisk) = {MakeMetric("disk.read_bytes", 1e-7, LabelMap{{"device", "<sda>&"}})};
    snap_.EditList(collector::kNetwork) = {MakeMetric("network.bytes_recv", 1e21)};
    snap_.EditList(collector::kSystem) = {MakeMetric("system_load", 0.5)};
    snap_.EditList(collector::kSystem)[0].Fields = FieldMap{{"load5", 0.25f}, {"cmd", std::string("a\nb")}};
    auto& p = snap_.Processes["nginx"];
    p.Timestamp = snap_.EditList(collector::kCPU)[0].Timestamp;
    p.Labels = LabelMap{{"name", "nginx"}, {"pid", "42"}};
  }
  std::unique_ptr<Output> build(std::string_view tag) {
    auto out = NewSyslogOutput(tag, deps_);
    EXPECT_TRUE(out) << out.error().message();
    return out ? std::move(*out) : nullptr;
  }

  // Waits for n messages under the tag and returns the documents they carry,
  // after checking each line's priority, time stamp, tag and pid.
  std::vector<std::string> documents(size_t n, const std::string& wireTag) {
    // The header by a regular expression; the document after it by hand
    // (std::regex recurses per character and overflows on a long line).
    const std::regex header("<30>[A-Z][a-z]{2} [ 123][0-9] [0-2][0-9]:[0-5][0-9]:[0-5][0-9] " + wireTag + "\\[" +
                            std::to_string(getpid()) + "\\]: ");
    std::vector<std::string> docs;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    size_t seen = 0;
    for (;;) {
      const auto msgs = listener_->WaitFor(seen + 1, std::chrono::milliseconds(200));
      docs.clear();
      for (const auto& m : msgs) {
        if (m.find(" " + wireTag + "[") == std::string::npos) continue;
        const size_t body = m.find("]: ");
        const std::string head = m.substr(0, body == std::string::npos ? 0 : body + 3);
        EXPECT_TRUE(std::regex_match(head, header)) << m.substr(0, 200);
        std::string doc = m.substr(head.size());
        EXPECT_TRUE(doc.ends_with('\n')) << m.substr(0, 200);
        if (doc.ends_with('\n')) doc.pop_back();
        EXPECT_EQ(doc.find('\n'), std::string::npos) << m.substr(0, 200);
        docs.push_back(std::move(doc));
      }
      if (docs.size() >= n || std::chrono::steady_clock::now() > deadline) break;
      seen = msgs.size();
    }
    return docs;
  }

  // The output's own log lines that reached syslog, as "<PRI>message".
  std::vector<std::string> ownLines() {
    const std::string marker = " zavel-monitor[" + std::to_string(getpid()) + "]: ";
    std::vector<std::string> out;
    for (const auto& m : listener_->Messages()) {
      const size_t at = m.find(marker);
      if (at != std::string::npos) out.push_back(m.substr(0, 4) + m.substr(at + marker.size()));
    }
    return out;
  }

  testing::TempDir dir_;
  std::unique_ptr<SyslogListener> listener_;
  Metrics snap_;
  Dependencies deps_;
};

TEST_P(SyslogOutputTest, OneMessagePerDocumentInWalkOrder) {
  testing::StdoutCapture console;
  auto out = build("zm-metrics:");
  ASSERT_NE(out, nullptr);
  // The output's logger prints on the console whatever the log section says.
  EXPECT_NE(console.Finish().find(" [DEBUG] Initialized syslog writer with tag: zm-metrics:\n"), std::string::npos);

  ASSERT_TRUE(SendPass(*out, snap_));
  const auto want = walkedDocuments(snap_);
  ASSERT_EQ(want.size(), 7u);
  EXPECT_EQ(documents(want.size(), "zm-metrics"), want);
  ASSERT_EQ(listener_->WaitFor(1 + want.size()).size(), 1 + want.size());
  EXPECT_EQ(ownLines(), std::vector<std::string>{"<31>Initialized syslog writer with tag: zm-metrics:\n"});
  EXPECT_TRUE(out->Close());
}

TEST_P(SyslogOutputTest, UnencodableDocumentStopsThePass) {
  const auto want = walkedDocuments(snap_);
  snap_.EditList(collector::kMemory)[0].Value = std::numeric_limits<double>::quiet_NaN();  // the third document
  auto out = build("zm-metrics");
  ASSERT_NE(out, nullptr);
  testing::StdoutCapture console;
  auto st = SendPass(*out, snap_);
  const std::string printed = console.Finish();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "json: unsupported value: NaN");
  EXPECT_NE(printed.find(" [ERROR] Failed to marshal metric data: json: unsupported value: NaN\n"), std::string::npos)
      << printed;

  const size_t total = 1 + 2 + 1;  // init line, two documents, the error line
  ASSERT_EQ(listener_->WaitFor(total).size(), total);
  EXPECT_EQ(documents(2, "zm-metrics"), std::vector<std::string>(want.begin(), want.begin() + 2));
  const auto own = ownLines();
  ASSERT_EQ(own.size(), 2u);
  EXPECT_EQ(own[1], "<27>Failed to marshal metric data: json: unsupported value: NaN\n");
  // Nothing of the pass follows the error; Send has returned, so whatever it
  // sent is already queued for the listener.
  EXPECT_EQ(listener_->WaitFor(total + 1, std::chrono::milliseconds(200)).size(), total);
}

TEST_P(SyslogOutputTest, DaemonRestartedBetweenPasses) {
  auto out = build("zm-metrics");
  ASSERT_NE(out, nullptr);
  const auto want = walkedDocuments(snap_);
  ASSERT_TRUE(SendPass(*out, snap_));
  ASSERT_EQ(documents(want.size(), "zm-metrics").size(), want.size());

  listener_->Stop();
  listener_->Start();
  listener_->Clear();
  auto st = SendPass(*out, snap_);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(documents(want.size(), "zm-metrics"), want);
}

TEST_P(SyslogOutputTest, DaemonGoneFailsThePassUntilItIsBack) {
  auto out = build("zm-metrics");
  ASSERT_NE(out, nullptr);
  listener_->Stop();
  testing::StdoutCapture console;
  auto st = SendPass(*out, snap_);
  const std::string printed = console.Finish();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "Unix syslog delivery error");
  EXPECT_NE(printed.find(" [ERROR] Failed to write metric to syslog: Unix syslog delivery error\n"), std::string::npos)
      << printed;

  listener_->Start();
  listener_->Clear();
  ASSERT_TRUE(SendPass(*out, snap_));
  EXPECT_EQ(documents(walkedDocuments(snap_).size(), "zm-metrics"), walkedDocuments(snap_));
}

// A process whose command line is longer than a datagram to the daemon can
// carry: its document cannot go out over a datagram socket, so it is logged
// and skipped while every other document of the pass goes out; the pass
// fails only when nothing went out. A stream socket carries it whole.
TEST_P(SyslogOutputTest, DocumentTooLargeForTheChannel) {
  const bool datagram = GetParam() == SyslogListener::Type::Datagram;
  auto& java = snap_.Processes["java"];
  java.Timestamp = snap_.EditList(collector::kCPU)[0].Timestamp;
  java.Labels = LabelMap{{"name", "java"}, {"pid", "43"}};
  java.Fields = FieldMap{{"cmdline", "java -cp " + std::string(300 * 1024, 'x')}};
  auto out = build("zm-metrics");
  ASSERT_NE(out, nullptr);

  std::vector<std::string> want;
  std::string big;
  for (auto& doc : walkedDocuments(snap_)) {
    if (doc.size() > 300 * 1024) {
      big = std::move(doc);
    } else {
      want.push_back(std::move(doc));
    }
  }
  ASSERT_EQ(want.size(), 7u);
  if (!datagram) want.push_back(big);

  testing::StdoutCapture console;
  auto st = SendPass(*out, snap_);
  const std::string printed = console.Finish();
  ASSERT_TRUE(st) << st.error().message();
  auto got = documents(want.size(), "zm-metrics");
  std::sort(got.begin(), got.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want);
  const std::string skipped = fmt::format(
      " [ERROR] Skipped a metric document too large for syslog: metric \"java\", {} bytes: message too long\n",
      big.size());
  EXPECT_EQ(printed.find(skipped) != std::string::npos, datagram) << printed;
  EXPECT_EQ(printed.find("Failed to write metric"), std::string::npos) << printed;
  if (!datagram) return;

  // The only document of a pass, skipped: nothing went out.
  collector::Metrics alone;
  alone.Hostname = snap_.Hostname;
  alone.Processes["java"] = java;
  st = SendPass(*out, alone);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().code(), ErrorCode::TooLarge);
  EXPECT_EQ(st.error().message(), "message too long");
}

INSTANTIATE_TEST_SUITE_P(Sockets, SyslogOutputTest,
                         ::testing::Values(SyslogListener::Type::Datagram, SyslogListener::Type::Stream),
                         [](const auto& info) {
                           return info.param == SyslogListener::Type::Datagram ? "Datagram" : "Stream";
                         });

TEST(NewSyslogOutputTest, NoSyslogDaemon) {
  testing::TempDir dir;
  auto out = NewSyslogOutput("zm-metrics", DependenciesFor({{dir.Path("none.sock"), syslog::SocketType::Datagram}}));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message(),
            "failed to initialize logger: failed to initialize syslog: failed to connect to syslog: Unix syslog "
            "delivery error");
}

}  // namespace
}  // namespace zavel::output
