/*
 * Tests the logger from the format call to what arrives on each side: the console through a
 * capture of standard output, syslog through a datagram socket in a temp folder. The fixture's
 * make() points a logger at its listener, and withoutHeaders() and syslogBodies() strip the parts
 * that change between runs, the time and the process id, so that whole lines can be compared. The
 * stall test binds its own socket instead, because it has to decide when the socket is read.
 */
#include "internal/logger/logger.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <regex>

#include "internal/common/fd.h"
#include "internal/testing/stdout_capture.h"
#include "internal/testing/syslog_listener.h"
#include "internal/testing/tempdir.h"

namespace zavel::logger {
namespace {

using testing::SyslogListener;

TEST(LevelTest, ParseAndName) {
  struct Case {
    const char* text;
    LogLevel want;
  };
  // The last row holds near misses: "warning" is no alias of "warn" and blanks are not trimmed, so
  // all of them fall back to INFO.
  const Case cases[] = {
      {"debug", LogLevel::DEBUG},  {"DEBUG", LogLevel::DEBUG},  {"Debug", LogLevel::DEBUG}, {"info", LogLevel::INFO},
      {"warn", LogLevel::WARN},    {"WARN", LogLevel::WARN},    {"error", LogLevel::ERROR}, {"Error", LogLevel::ERROR},
      {"warning", LogLevel::INFO}, {"WARNING", LogLevel::INFO}, {"", LogLevel::INFO},       {" debug", LogLevel::INFO},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ParseLevel(c.text), c.want);
  }
  EXPECT_EQ(LevelName(LogLevel::DEBUG), "DEBUG");
  EXPECT_EQ(LevelName(LogLevel::INFO), "INFO");
  EXPECT_EQ(LevelName(LogLevel::WARN), "WARN");
  EXPECT_EQ(LevelName(LogLevel::ERROR), "ERROR");
}

// A logger wired to a listening socket in a temp folder, its console lines
// captured from standard output.
class LoggerTest : public ::testing::Test {
 protected:
  std::shared_ptr<Logger> make(std::string_view tag, std::string_view level, bool console) {
    auto l = Logger::New(tag, level, console, {{listener_.path(), syslog::SocketType::Datagram}});
    // EXPECT rather than ASSERT, since a fatal assertion cannot be used in a function that returns
    // a value. The caller gets null on failure and must check for it.
    EXPECT_TRUE(l) << l.error().message();
    return l ? *l : nullptr;
  }

  // The body of each syslog line ("<PRI>...tag[pid]: " stripped), with the
  // PRI in front: "<28>message\n".
  std::vector<std::string> syslogBodies(size_t n, std::string_view tag) {
    std::vector<std::string> out;
    // Includes this process's id, so a line that carries another id or tag fails the search below.
    const std::string marker = " " + std::string(tag) + "[" + std::to_string(getpid()) + "]: ";
    for (const auto& m : listener_.WaitFor(n)) {
      const size_t at = m.find(marker);
      EXPECT_NE(at, std::string::npos) << m;
      // Without this skip, npos plus the marker's length would wrap round to a small offset and
      // return a wrong piece of the line.
      if (at == std::string::npos) continue;
      // With tag zm and process id 42, "<28>... zm[42]: w 3\n" becomes "<28>w 3\n".
      out.push_back(m.substr(0, m.find('>') + 1) + m.substr(at + marker.size()));
    }
    return out;
  }

  // Must stay above listener_, which takes its path from here; members are destroyed in reverse,
  // so the listener goes before the folder.
  testing::TempDir dir_;
  SyslogListener listener_{dir_.Path("log.sock"), SyslogListener::Type::Datagram};
};

// Removes the "YYYY/MM/DD hh:mm:ss " header of every console line after
// checking its form.
std::string withoutHeaders(const std::string& console) {
  static const std::regex header(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  std::string out;
  size_t start = 0;
  while (start < console.size()) {
    size_t end = console.find('\n', start);
    // Text without a final line feed still yields its last piece: for "ab" end becomes 1, the line
    // is "ab", and start becomes 2, which ends the loop.
    if (end == std::string::npos) end = console.size() - 1;
    std::string line = console.substr(start, end + 1 - start);
    start = end + 1;
    std::smatch m;
    // The pattern is anchored at the start, so the match length, 20 characters, is also the offset
    // of the rest. A bare line feed may lack a header, because a message that ends in its own line
    // feed leaves an empty console line.
    if (std::regex_search(line, m, header)) {
      line = line.substr(m.length());
    } else if (line != "\n") {
      ADD_FAILURE() << "console line without header: " << line;
    }
    out += line;
  }
  return out;
}

// The number in front of a syslog line is facility times 8 plus severity. With the daemon
// facility, 3, that is 24 plus 7 for debug, 6 for informational, 4 for warning and 3 for error,
// hence 31, 30, 28 and 27. The "WARNING" row is not a known level name, so it runs at INFO and
// loses only the debug line.
TEST_F(LoggerTest, LevelFiltersBothSides) {
  struct Case {
    const char* level;
    std::string console;
    std::vector<std::string> syslog;
  };
  const Case cases[] = {
      {"debug",
       "[DEBUG] d 1\n[INFO] i 2\n[WARN] w 3\n[ERROR] e 4\n",
       {"<31>d 1\n", "<30>i 2\n", "<28>w 3\n", "<27>e 4\n"}},
      {"WARNING", "[INFO] i 2\n[WARN] w 3\n[ERROR] e 4\n", {"<30>i 2\n", "<28>w 3\n", "<27>e 4\n"}},
      {"warn", "[WARN] w 3\n[ERROR] e 4\n", {"<28>w 3\n", "<27>e 4\n"}},
      {"Error", "[ERROR] e 4\n", {"<27>e 4\n"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.level);
    // The listener is shared by all rows, so lines of the row before must go first.
    listener_.Clear();
    auto log = make("zm", c.level, true);
    ASSERT_NE(log, nullptr);
    testing::StdoutCapture out;
    ASSERT_TRUE(out.ok());
    log->Debug("d {}", 1);
    log->Info("i {}", 2);
    log->Warn("w {}", 3);
    log->Error("e {}", 4);
    EXPECT_EQ(withoutHeaders(out.Finish()), c.console);
    EXPECT_EQ(syslogBodies(c.syslog.size(), "zm"), c.syslog);
  }
}

TEST_F(LoggerTest, LineForms) {
  struct Case {
    const char* name;
    std::string tag;
    std::string wireTag;
    bool console;
    std::string message;
    std::string wantConsole;  // headers removed
    std::string wantSyslog;   // "<PRI>" and what follows "]: "
  };
  const Case cases[] = {
      {"start-up line", "zavel-monitor", "zavel-monitor", true, "Zavel Monitor starting...",
       "[INFO] Zavel Monitor starting...\n", "<30>Zavel Monitor starting...\n"},
      {"tag colon removed on the wire", "zm-logger:", "zm-logger", true, "x", "[INFO] x\n", "<30>x\n"},
      {"own line feed: one on syslog, an empty line on the console", "zm", "zm", true, "ends\n", "[INFO] ends\n\n",
       "<30>ends\n"},
      {"console off writes nothing to stdout", "zm", "zm", false, "quiet", "", "<30>quiet\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    listener_.Clear();
    auto log = make(c.tag, "info", c.console);
    ASSERT_NE(log, nullptr);
    testing::StdoutCapture out;
    ASSERT_TRUE(out.ok());
    // The message goes in as an argument, not as the format, which has to be known at compile
    // time.
    log->Info("{}", c.message);
    const std::string console = out.Finish();
    EXPECT_EQ(withoutHeaders(console), c.wantConsole);
    EXPECT_EQ(syslogBodies(1, c.wireTag), std::vector<std::string>{c.wantSyslog});
  }
}

TEST_F(LoggerTest, ConsoleHeaderIsLocalTime) {
  auto log = make("zm", "info", true);
  ASSERT_NE(log, nullptr);
  testing::StdoutCapture out;
  ASSERT_TRUE(out.ok());
  // The logger reads the clock itself, somewhere between these two readings. If a second ends in
  // between, the line may show either time, so both are accepted below.
  const time_t before = ::time(nullptr);
  log->Info("t");
  const time_t after = ::time(nullptr);
  const std::string line = out.Finish();
  auto expect = [](time_t t) {
    struct tm tm {};
    localtime_r(&t, &tm);
    char buf[32];
    strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S [INFO] t\n", &tm);
    return std::string(buf);
  };
  EXPECT_THAT(line, ::testing::AnyOf(expect(before), expect(after)));
}

TEST_F(LoggerTest, FailedSendIsDroppedAndLaterLinesArrive) {
  auto log = make("zm", "info", false);
  ASSERT_NE(log, nullptr);
  // Closed first, so that the line sent while the listener is stopped finds no open channel to
  // use.
  ASSERT_TRUE(log->Close());
  // With the daemon gone the line is dropped without a word; once it is
  // back, the next line reopens the closed channel.
  listener_.Stop();
  log->Error("dropped");
  listener_.Start();
  log->Info("after");
  EXPECT_EQ(syslogBodies(1, "zm"), std::vector<std::string>{"<30>after\n"});
}

// Outside text (a mount point, a process name, a peer's answer) can neither
// forge a line of its own on either side nor make a line of any length.
TEST_F(LoggerTest, OutsideTextStaysOnOneBoundedLine) {
  // 20 MiB, far above the 8192 bytes kept. The "x: " prefix counts towards the limit, so 8189 of
  // the letters remain, and the marker tells the whole size, 20971520 + 3 = 20971523 bytes.
  const std::string huge(20 << 20, 'h');
  struct Case {
    const char* name;
    std::string argument;
    std::string want;  // the message on both sides, line feed removed
  };
  const std::vector<Case> cases = {
      {"line feed in a mount point", "/mnt/a\nb [ERROR] forged", R"(/mnt/a\nb [ERROR] forged)"},
      {"carriage return, tab, escape, DEL", "a\rb\tc\x1b[2Jd\x7f", R"(a\rb\tc\x1b[2Jd\x7f)"},
      {"C1 control and bytes that are not UTF-8", "a\xc2\x85z\xff", R"(a\xc2\x85z\xff)"},
      {"UTF-8 unchanged", "caf\xc3\xa9 \xe2\x82\xac", "caf\xc3\xa9 \xe2\x82\xac"},
      {"a line feed inside, one at the end kept", "a\nb\n", "a\\nb\n"},
      {"huge argument cut, whole size told", huge,
       std::string(Logger::kMaxMessageBytes - 3, 'h') + "... (" + std::to_string(huge.size() + 3) + " bytes)"},
  };
  auto log = make("zm", "info", true);
  ASSERT_NE(log, nullptr);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    listener_.Clear();
    testing::StdoutCapture out;
    ASSERT_TRUE(out.ok());
    log->Info("x: {}", c.argument);
    const std::string body = "x: " + c.want;
    EXPECT_EQ(withoutHeaders(out.Finish()), "[INFO] " + body + "\n");
    // Syslog gets exactly one line feed at the end, whether the message brought its own or not,
    // while the console line above always gets one more.
    EXPECT_EQ(syslogBodies(1, "zm"), std::vector<std::string>{"<30>" + body + (body.ends_with('\n') ? "" : "\n")});
  }
}

// A daemon that stops reading costs the lines it did not take, and the
// first line it takes again is followed by one WARN with their number.
TEST(LoggerStallTest, StalledSyslogToldOnceWhenItReadsAgain) {
  testing::TempDir dir;
  const std::string path = dir.Path("log.sock");
  // Bound but not read until drain() is called, which is how the daemon's stall is played.
  Fd daemon(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  // Copies the terminating zero too; path and zero together must fit into sun_path.
  std::memcpy(sa.sun_path, path.c_str(), path.size() + 1);
  ASSERT_EQ(::bind(daemon.get(), reinterpret_cast<const sockaddr*>(&sa), sizeof sa), 0);
  const auto drain = [&] {
    std::vector<std::string> out;
    char buf[4096];
    // MSG_DONTWAIT makes recv return -1 once the queue is empty, which ends the loop instead of
    // blocking the test.
    for (ssize_t n; (n = ::recv(daemon.get(), buf, sizeof buf, MSG_DONTWAIT)) >= 0;) {
      std::string m(buf, static_cast<size_t>(n));
      out.push_back(m.substr(m.find("]: ") + 3));
    }
    return out;
  };

  auto l = Logger::New("zm", "info", false, {{path, syslog::SocketType::Datagram}});
  ASSERT_TRUE(l) << l.error().message();
  // Far more than the kernel queues for a datagram socket nobody reads.
  constexpr int kLines = 300;
  // Nothing reads during this loop, so it also shows that a full socket does not hold the caller:
  // a logger that waited for room would never get to drain().
  for (int i = 0; i < kLines; ++i) (*l)->Info("line {}", i);
  // Collects what the kernel had queued and at the same time makes room, which ends the stall.
  const std::vector<std::string> before = drain();
  // If the kernel had queued every line there would have been no stall, and the rest of the test
  // would prove nothing.
  ASSERT_LT(before.size(), size_t{kLines});
  for (size_t i = 0; i < before.size(); ++i) EXPECT_EQ(before[i], fmt::format("line {}\n", i));

  (*l)->Info("back");
  (*l)->Info("again");
  // The WARN follows "back" because write() sends the message before it looks for an ended stall.
  // None follows "again", since the count is told once.
  EXPECT_EQ(drain(),
            (std::vector<std::string>{
                "back\n", fmt::format("Syslog daemon was not reading: {} log lines dropped\n", kLines - before.size()),
                "again\n"}));
}

// The missing socket fails the whole logger even with the console on; a run without syslog has to
// use NewConsoleOnly.
TEST(LoggerNewTest, NoSyslogSocket) {
  testing::TempDir dir;
  auto l = Logger::New("zm", "info", true, {{dir.Path("none.sock"), syslog::SocketType::Datagram}});
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error().message(),
            "failed to initialize syslog: failed to connect to syslog: Unix syslog delivery error");
}

// A level outside the table should never arise; if one does, it goes out as
// informational rather than with a made-up severity.
TEST(SyslogWriterTest, UnknownLevelSentAsInformational) {
  testing::TempDir dir;
  SyslogListener listener(dir.Path("log.sock"), SyslogListener::Type::Datagram);
  auto w = syslog::Writer::New("zm", {{listener.path(), syslog::SocketType::Datagram}});
  ASSERT_TRUE(w);
  // The sink takes over the writer, so w must not be used for sending after this.
  SyslogWriter sink(std::move(*w));
  // A level outside the enumeration, on purpose.
  // NOLINTNEXTLINE(clang-analyzer-optin.core.EnumCastOutOfRange)
  ASSERT_TRUE(sink.WriteLevel(static_cast<LogLevel>(9), "odd"));
  auto msgs = listener.WaitFor(1);
  // Stops the test here if nothing arrived, since the next line reads the first element.
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_TRUE(msgs[0].starts_with("<30>")) << msgs[0];
}

}  // namespace
}  // namespace zavel::logger
