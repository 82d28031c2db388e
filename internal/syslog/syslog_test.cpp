#include "internal/syslog/syslog.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <thread>

#include "internal/common/fd.h"
#include "internal/testing/rsyslog.h"
#include "internal/testing/syslog_listener.h"
#include "internal/testing/tempdir.h"

namespace zavel::syslog {
namespace {

using namespace std::chrono_literals;
using ::testing::AnyOf;
using ::testing::Eq;
using testing::SyslogListener;
using Send = std::function<Status(Writer&, std::string_view)>;

std::string invocationName() {
  std::string cmdline = testing::ReadFile("/proc/self/cmdline");
  return cmdline.substr(0, cmdline.find('\0'));
}

// The line the daemon must receive when it was written at second t.
std::string wireLine(time_t t, int pri, std::string_view tag, std::string_view body) {
  struct tm tm {};
  localtime_r(&t, &tm);
  char stamp[32];
  strftime(stamp, sizeof stamp, "%b %e %H:%M:%S", &tm);
  return fmt::format("<{}>{} {}[{}]: {}", pri, stamp, tag, getpid(), body);
}

TEST(WriterTest, WireLine) {
  struct Case {
    const char* name;
    std::string tag;
    Send send;
    std::string message;
    int pri;
    std::string keptTag;
    std::string wireTag;
    std::string body;  // what follows "]: " on the wire
  };
  const Send info = [](Writer& w, std::string_view m) { return w.Info(m); };
  const std::vector<Case> cases = {
      {"info", "zm", info, "hello", 30, "zm", "zm", "hello\n"},
      {"write is informational", "zm",
       [](Writer& w, std::string_view m) -> Status {
         auto n = w.Write(m);
         if (!n) return Fail(n.error());
         EXPECT_EQ(*n, m.size());
         return {};
       },
       "w", 30, "zm", "zm", "w\n"},
      {"debug", "zm", [](Writer& w, std::string_view m) { return w.Debug(m); }, "d", 31, "zm", "zm", "d\n"},
      {"warning", "zm", [](Writer& w, std::string_view m) { return w.Warning(m); }, "w", 28, "zm", "zm", "w\n"},
      {"error", "zm", [](Writer& w, std::string_view m) { return w.Error(m); }, "e", 27, "zm", "zm", "e\n"},
      {"severity taken modulo 8", "zm", [](Writer& w, std::string_view m) { return w.WriteWithSeverity(8 + 4, m); },
       "m", 28, "zm", "zm", "m\n"},
      {"one trailing colon removed", "zavel-monitor:", info, "x", 30, "zavel-monitor", "zavel-monitor", "x\n"},
      {"two trailing colons keep one", "zm::", info, "x", 30, "zm:", "zm:", "x\n"},
      {"single colon means no tag", ":", info, "x", 30, "", invocationName(), "x\n"},
      {"empty tag uses invocation name", "", info, "x", 30, "", invocationName(), "x\n"},
      {"own line feed not doubled", "zm", info, "a\n", 30, "zm", "zm", "a\n"},
      {"empty message gets a line feed", "zm", info, "", 30, "zm", "zm", "\n"},
      {"message sent unchanged", "zm", info, "a\tb <&> \xc3\xa9 \"q\" %s", 30, "zm", "zm",
       "a\tb <&> \xc3\xa9 \"q\" %s\n"},
  };
  testing::TempDir dir;
  SyslogListener listener(dir.Path("log.sock"), SyslogListener::Type::Datagram);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    listener.Clear();
    auto w = Writer::New(c.tag, {{listener.path(), SocketType::Datagram}});
    ASSERT_TRUE(w) << w.error().message();
    EXPECT_EQ((*w)->tag(), c.keptTag);
    const time_t before = ::time(nullptr);
    ASSERT_TRUE(c.send(**w, c.message));
    const time_t after = ::time(nullptr);
    auto msgs = listener.WaitFor(1);
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_THAT(msgs[0],
                AnyOf(Eq(wireLine(before, c.pri, c.wireTag, c.body)), Eq(wireLine(after, c.pri, c.wireTag, c.body))));
  }
}

struct Endpoint {
  std::string name;
  SocketType type;
};

TEST(WriterTest, FirstCandidateThatConnectsWins) {
  struct Case {
    const char* name;
    std::vector<Endpoint> listening;
    std::vector<Endpoint> candidates;
    size_t receiver;  // index into listening
  };
  const auto D = SocketType::Datagram;
  const auto S = SocketType::Stream;
  const std::vector<Case> cases = {
      {"missing first datagram socket skipped", {{"b.sock", D}}, {{"a.sock", D}, {"b.sock", D}}, 0},
      {"earlier candidate preferred", {{"a.sock", D}, {"b.sock", D}}, {{"a.sock", D}, {"b.sock", D}}, 0},
      {"datagrams tried before streams",
       {{"a.sock", S}, {"b.sock", D}},
       {{"a.sock", D}, {"b.sock", D}, {"a.sock", S}},
       1},
      {"only a stream socket",
       {{"a.sock", S}},
       {{"a.sock", D}, {"b.sock", D}, {"c.sock", D}, {"a.sock", S}, {"b.sock", S}, {"c.sock", S}},
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    std::vector<std::unique_ptr<SyslogListener>> listeners;
    listeners.reserve(c.listening.size());
    for (const auto& l : c.listening) {
      listeners.push_back(std::make_unique<SyslogListener>(
          dir.Path(l.name), l.type == D ? SyslogListener::Type::Datagram : SyslogListener::Type::Stream));
    }
    std::vector<SocketAddress> candidates;
    candidates.reserve(c.candidates.size());
    for (const auto& e : c.candidates) candidates.push_back({dir.Path(e.name), e.type});
    auto w = Writer::New("zm", candidates);
    ASSERT_TRUE(w) << w.error().message();
    ASSERT_TRUE((*w)->Info("one"));
    ASSERT_TRUE((*w)->Info("two"));
    // On a stream the line feed is the only separator, so two whole lines
    // prove the framing.
    auto msgs = listeners[c.receiver]->WaitFor(2);
    ASSERT_EQ(msgs.size(), 2u);
    EXPECT_TRUE(msgs[0].ends_with("]: one\n")) << msgs[0];
    EXPECT_TRUE(msgs[1].ends_with("]: two\n")) << msgs[1];
    for (size_t i = 0; i < listeners.size(); ++i) {
      if (i != c.receiver) {
        EXPECT_TRUE(listeners[i]->Messages().empty());
      }
    }
  }
}

TEST(WriterTest, NoReachableSocket) {
  testing::TempDir dir;
  for (const auto& candidates :
       {std::vector<SocketAddress>{}, std::vector<SocketAddress>{{dir.Path("a.sock"), SocketType::Datagram},
                                                                 {dir.Path("a.sock"), SocketType::Stream}}}) {
    auto w = Writer::New("zm", candidates);
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().message(), "failed to connect to syslog: Unix syslog delivery error");
  }
}

class WriterReconnectTest : public ::testing::TestWithParam<SyslogListener::Type> {};

TEST_P(WriterReconnectTest, ReconnectsWithinOneSend) {
  testing::TempDir dir;
  SyslogListener listener(dir.Path("log.sock"), GetParam());
  const SocketType type = GetParam() == SyslogListener::Type::Datagram ? SocketType::Datagram : SocketType::Stream;
  auto w = Writer::New("zm", {{listener.path(), type}});
  ASSERT_TRUE(w) << w.error().message();
  ASSERT_TRUE((*w)->Info("one"));
  ASSERT_EQ(listener.WaitFor(1).size(), 1u);

  // Daemon restarted between two sends: the stale socket fails, the send
  // reconnects and the line still arrives. The listener keeps its messages
  // across a restart, so counts below are cumulative.
  listener.Stop();
  listener.Start();
  auto st = (*w)->Info("two");
  ASSERT_TRUE(st) << st.error().message();
  auto msgs = listener.WaitFor(2);
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_TRUE(msgs[1].ends_with("]: two\n")) << msgs[1];

  // Daemon gone: the send fails once the reconnection fails too...
  listener.Stop();
  st = (*w)->Info("lost");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "Unix syslog delivery error");
  // ...and the next send, with the daemon back, connects again.
  listener.Start();
  st = (*w)->Info("three");
  ASSERT_TRUE(st) << st.error().message();
  msgs = listener.WaitFor(3);
  ASSERT_EQ(msgs.size(), 3u);
  EXPECT_TRUE(msgs[2].ends_with("]: three\n")) << msgs[2];

  // A send after Close opens a new socket the same way.
  ASSERT_TRUE((*w)->Close());
  ASSERT_TRUE((*w)->Close());
  ASSERT_TRUE((*w)->Info("four"));
  msgs = listener.WaitFor(4);
  ASSERT_EQ(msgs.size(), 4u);
  EXPECT_TRUE(msgs[3].ends_with("]: four\n")) << msgs[3];
}

INSTANTIATE_TEST_SUITE_P(Sockets, WriterReconnectTest,
                         ::testing::Values(SyslogListener::Type::Datagram, SyslogListener::Type::Stream),
                         [](const auto& info) {
                           return info.param == SyslogListener::Type::Datagram ? "Datagram" : "Stream";
                         });

// Lines from several threads on one stream channel must not interleave: the
// daemon splits the stream only at line feeds.
TEST(WriterTest, ConcurrentSendsStayWholeOnAStream) {
  testing::TempDir dir;
  SyslogListener listener(dir.Path("log.sock"), SyslogListener::Type::Stream);
  auto w = Writer::New("zm", {{listener.path(), SocketType::Stream}});
  ASSERT_TRUE(w) << w.error().message();
  constexpr size_t kThreads = 4;
  constexpr size_t kEach = 50;
  const std::string payload(3000, 'x');
  std::vector<std::thread> threads;
  threads.reserve(kThreads);
  for (size_t t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (size_t i = 0; i < kEach; ++i) EXPECT_TRUE((*w)->Info(std::to_string(t) + ":" + payload));
    });
  }
  for (auto& t : threads) t.join();
  auto msgs = listener.WaitFor(kThreads * kEach);
  ASSERT_EQ(msgs.size(), kThreads * kEach);
  for (const auto& m : msgs) {
    ASSERT_TRUE(m.starts_with("<30>")) << m.substr(0, 40);
    ASSERT_TRUE(m.ends_with(":" + payload + "\n")) << m.substr(0, 40);
  }
}

// A daemon's socket that nobody reads until the test drains it: datagrams
// queue up to the kernel's limit, a stream until the socket buffers fill.
class UnreadSocket {
 public:
  UnreadSocket(const std::string& path, SocketType type) : type_(type) {
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::memcpy(sa.sun_path, path.c_str(), path.size() + 1);
    fd_ = Fd(::socket(AF_UNIX, (type == SocketType::Datagram ? SOCK_DGRAM : SOCK_STREAM) | SOCK_CLOEXEC, 0));
    EXPECT_EQ(::bind(fd_.get(), reinterpret_cast<const sockaddr*>(&sa), sizeof sa), 0);
    if (type == SocketType::Stream) {
      EXPECT_EQ(::listen(fd_.get(), 4), 0);
    }
  }

  // Every message queued so far; a stream is split at line feeds, and a line
  // not yet whole waits for the next drain.
  std::vector<std::string> Drain() {
    std::vector<std::string> out;
    std::string buf(1 << 16, '\0');
    if (type_ == SocketType::Datagram) {
      for (ssize_t n; (n = ::recv(fd_.get(), buf.data(), buf.size(), MSG_DONTWAIT)) >= 0;) {
        out.emplace_back(buf.data(), static_cast<size_t>(n));
      }
      return out;
    }
    if (!conn_.valid()) conn_ = Fd(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    for (ssize_t n; (n = ::recv(conn_.get(), buf.data(), buf.size(), MSG_DONTWAIT)) > 0;) {
      partial_.append(buf.data(), static_cast<size_t>(n));
    }
    for (size_t end; (end = partial_.find('\n')) != std::string::npos;) {
      out.push_back(partial_.substr(0, end + 1));
      partial_.erase(0, end + 1);
    }
    return out;
  }

 private:
  SocketType type_;
  Fd fd_;
  Fd conn_;
  std::string partial_;
};

class WriterStallTest : public ::testing::TestWithParam<SocketType> {};

// A daemon that stops reading holds no send longer than the patience: the
// message that met the full socket and those after it are dropped and
// counted, and the count is handed out once the daemon reads again. On a
// stream, a line cut short is finished before the next, so every line the
// daemon gets is whole.
TEST_P(WriterStallTest, DaemonThatStopsReadingCostsCountedMessages) {
  testing::TempDir dir;
  UnreadSocket daemon(dir.Path("log.sock"), GetParam());
  auto w = Writer::New("zm", {{dir.Path("log.sock"), GetParam()}});
  ASSERT_TRUE(w) << w.error().message();
  const std::string payload(1000, 'x');
  int sent = 0;
  Status st;
  while ((st = (*w)->Info(std::to_string(sent) + ":" + payload))) ++sent;
  EXPECT_EQ(st.error().code(), ErrorCode::TimedOut);
  constexpr int kMore = 3;
  for (int i = 0; i < kMore; ++i) {
    st = (*w)->Info("dropped");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().code(), ErrorCode::TimedOut);
  }
  EXPECT_EQ((*w)->TakeRecovered(), 0u);

  std::vector<std::string> got = daemon.Drain();
  ASSERT_TRUE((*w)->Info("after"));
  for (auto& m : daemon.Drain()) got.push_back(std::move(m));
  ASSERT_FALSE(got.empty());
  EXPECT_TRUE(got.back().ends_with("]: after\n")) << got.back();
  // The messages that arrived are the first ones in order, each whole.
  const int arrived = static_cast<int>(got.size()) - 1;
  for (int i = 0; i < arrived; ++i) {
    EXPECT_TRUE(got[i].starts_with("<30>")) << got[i].substr(0, 40);
    EXPECT_TRUE(got[i].ends_with("]: " + std::to_string(i) + ":" + payload + "\n")) << got[i].substr(0, 40);
  }
  EXPECT_GE(arrived, sent);
  EXPECT_EQ((*w)->TakeRecovered(), static_cast<uint64_t>(sent + 1 - arrived + kMore));
  EXPECT_EQ((*w)->TakeRecovered(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Sockets, WriterStallTest, ::testing::Values(SocketType::Datagram, SocketType::Stream),
                         [](const auto& info) { return info.param == SocketType::Datagram ? "Datagram" : "Stream"; });

// One huge message must not keep its buffer for the rest of the run.
TEST(WriterTest, LargeMessageBufferLetGo) {
  testing::TempDir dir;
  SyslogListener listener(dir.Path("log.sock"), SyslogListener::Type::Stream);
  auto w = Writer::New("zm", {{listener.path(), SocketType::Stream}});
  ASSERT_TRUE(w) << w.error().message();
  ASSERT_TRUE((*w)->Info(std::string(4 << 20, 'x')));
  ASSERT_EQ(listener.WaitFor(1).size(), 1u);
  EXPECT_LE((*w)->lineCapacity(), size_t{64} << 10);
}

// A real daemon parses the line as a BSD syslog message with the tag, the
// process id and the priority the channel put there.
TEST(WriterTest, ParsedByRsyslogd) {
  testing::Rsyslogd daemon;
  ASSERT_EQ(daemon.problem(), "");
  struct Case {
    const char* name;
    std::string tag;
    Send send;
    std::string message;
    std::string pri;
  };
  const std::vector<Case> cases = {
      {"warning with colon tag", "zm-test:", [](Writer& w, std::string_view m) { return w.Warning(m); }, "hello world",
       "28"},
      {"json at informational", "zm-metrics", [](Writer& w, std::string_view m) { return w.Info(m); },
       R"({"labels":{"a":"\u003c"},"value":1.5})", "30"},
  };
  const std::string pid = std::to_string(getpid());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto w = Writer::New(c.tag, {{daemon.socketPath(), SocketType::Datagram}});
    ASSERT_TRUE(w) << w.error().message();
    ASSERT_TRUE(c.send(**w, c.message));
    const std::string name = (*w)->tag();
    auto got = daemon.WaitFor(1, [&](const testing::RsyslogRecord& r) { return r.programname == name; });
    ASSERT_EQ(got.size(), 1u) << daemon.Diagnostics();
    EXPECT_EQ(got[0].syslogtag, fmt::format("{}[{}]:", name, pid));
    EXPECT_EQ(got[0].procid, pid);
    EXPECT_EQ(got[0].pri, c.pri);
    EXPECT_EQ(got[0].msg, " " + c.message);  // the daemon keeps the blank after the colon
  }
}

}  // namespace
}  // namespace zavel::syslog
