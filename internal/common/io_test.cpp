#include "internal/common/io.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "internal/common/fd.h"
#include "internal/testing/fake_clock.h"

namespace zavel {
namespace {

struct Pipe {
  Fd read;
  Fd write;
};

Pipe MakePipe(int flags) {
  int fds[2];
  EXPECT_EQ(::pipe2(fds, O_CLOEXEC | flags), 0);
  return {Fd(fds[0]), Fd(fds[1])};
}

// Far more than a pipe holds goes out whole through a non-blocking pipe:
// short writes resume and a full pipe is waited out.
TEST(WriteAllTest, WritesEverythingThroughShortWrites) {
  Pipe p = MakePipe(O_NONBLOCK);
  std::string data(4 << 20, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
  std::string got;
  std::thread reader([&] {
    char buf[65536];
    const int fd = p.read.get();
    for (;;) {
      pollfd pfd{fd, POLLIN, 0};
      (void)::poll(&pfd, 1, -1);
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n == 0) return;
      if (n > 0) got.append(buf, static_cast<size_t>(n));
    }
  });
  const Status st = WriteAll(p.write.get(), data);
  p.write.reset();
  reader.join();
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_TRUE(got == data);
}

TEST(WriteAllTest, Failures) {
  enum class Target : uint8_t { FullPipe, SocketWithoutPeer, NoDescriptor };
  testing::FakeClock clock;
  struct Case {
    const char* name;
    Target target;
    WriteCall call;
    std::string error;
    ErrorCode code;
  };
  const std::vector<Case> cases = {
      // The fake clock stands at the deadline: the full pipe fails at once.
      {"full pipe at its deadline", Target::FullPipe, WriteCall::Write, "i/o timeout", ErrorCode::TimedOut},
      // The process must survive this: no SIGPIPE.
      {"peer gone", Target::SocketWithoutPeer, WriteCall::Send, "broken pipe", ErrorCode::Refused},
      {"no descriptor", Target::NoDescriptor, WriteCall::Write, "bad file descriptor", ErrorCode::Io},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pipe pipe;
    Fd socket;
    int fd = -1;
    if (c.target == Target::FullPipe) {
      pipe = MakePipe(O_NONBLOCK);
      fd = pipe.write.get();
    } else if (c.target == Target::SocketWithoutPeer) {
      int sv[2];
      ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
      socket = Fd(sv[0]);
      ::close(sv[1]);
      fd = socket.get();
    }
    const Status st = WriteAll(fd, std::string(1 << 20, 'x'), c.call, &clock, clock.Now());
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.error);
    EXPECT_EQ(st.error().code(), c.code);
  }
}

// Everything the pipe holds, read without waiting.
std::string drain(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

// A reader that stops reading: the record it cut short keeps its tail, later
// records are dropped at once and counted, and once the reader drains the
// pipe the tail goes out before the next record, so the stream holds only
// whole records.
TEST(RecordWriterTest, StalledReaderDropsWholeRecordsAndTellsOnce) {
  Pipe p = MakePipe(O_NONBLOCK);
  ASSERT_GT(::fcntl(p.write.get(), F_SETPIPE_SZ, 16384), 0);
  RecordWriter w(WriteCall::Write, std::chrono::milliseconds(20));
  // Past PIPE_BUF, so that the kernel takes a record in part.
  const auto record = [](int i) { return std::string(4999, static_cast<char>('a' + i % 26)) + "\n"; };

  int sent = 0;
  Status st;
  while ((st = w.Write(p.write.get(), record(sent)))) ++sent;
  EXPECT_EQ(st.error().code(), ErrorCode::TimedOut);
  EXPECT_TRUE(w.stalled());
  const int cut = sent;  // went out in part: its tail is kept
  constexpr int kDropped = 5;
  for (int i = 0; i < kDropped; ++i) {
    st = w.Write(p.write.get(), "dropped\n");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().code(), ErrorCode::TimedOut);
  }
  EXPECT_EQ(w.TakeRecovered(), 0u);  // still stalled: nothing to tell yet

  std::string stream = drain(p.read.get());
  ASSERT_TRUE(w.Write(p.write.get(), "after\n"));
  EXPECT_FALSE(w.stalled());
  EXPECT_EQ(w.TakeRecovered(), static_cast<uint64_t>(kDropped));
  EXPECT_EQ(w.TakeRecovered(), 0u);
  stream += drain(p.read.get());

  std::string want;
  for (int i = 0; i <= cut; ++i) want += record(i);
  want += "after\n";
  EXPECT_EQ(stream.size(), want.size());
  EXPECT_TRUE(stream == want);
}

// A stop request ends the wait for a reader at once, however long the
// patience.
TEST(RecordWriterTest, StopRequestEndsTheWait) {
  Pipe p = MakePipe(O_NONBLOCK);
  Fd stop(::eventfd(1, EFD_CLOEXEC));
  ASSERT_TRUE(stop.valid());
  RecordWriter w(WriteCall::Write, std::chrono::hours(1), stop.get());
  const std::string big(1 << 20, 'x');  // more than the pipe holds
  const Status st = w.Write(p.write.get(), big);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "stopping");
  EXPECT_EQ(st.error().code(), ErrorCode::TimedOut);
}

// A blocking pipe whose reader stopped (no way to reopen it non-blocking):
// the writer never sits in write. It waits out the patience, or the stop,
// and keeps a record it cut short for later, written a page at a time.
TEST(RecordWriterTest, BlockingPipeIsWrittenOnlyWhereThereIsRoom) {
  struct Case {
    const char* name;
    std::chrono::milliseconds patience;
    bool stopped;
    const char* error;
  };
  const Case cases[] = {
      {"the patience runs out", std::chrono::milliseconds(50), false, "i/o timeout"},
      {"the stop comes", std::chrono::hours(1), true, "stopping"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pipe p = MakePipe(0);
    ASSERT_GT(::fcntl(p.write.get(), F_SETPIPE_SZ, 4096), 0);
    ASSERT_EQ(::fcntl(p.read.get(), F_SETFL, O_NONBLOCK), 0);  // the test's own end: drain never waits
    // Stopped, it is full already: the stop only spares a wait, it never
    // stops a write that finds room.
    if (c.stopped) {
      ASSERT_EQ(::write(p.write.get(), std::string(4096, 'f').data(), 4096), 4096);
    }
    Fd stop(::eventfd(c.stopped ? 1 : 0, EFD_CLOEXEC));
    RecordWriter w(WriteCall::Write, c.patience, stop.get());
    w.GuardBlockingWrites();
    const std::string record = std::string(10000, 'x') + "\n";  // more than the pipe holds
    const Status st = w.Write(p.write.get(), record);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.error);
    EXPECT_EQ(st.error().code(), ErrorCode::TimedOut);
    EXPECT_TRUE(w.stalled());
    // Dropped at once while the reader stays away.
    EXPECT_FALSE(w.Write(p.write.get(), "dropped\n"));

    if (c.stopped) continue;
    // The reader comes back: the cut record's tail, then the next record.
    std::string stream;
    Status next;
    for (int i = 0; i < 100 && !(next = w.Write(p.write.get(), "after\n")); ++i) stream += drain(p.read.get());
    ASSERT_TRUE(next);
    stream += drain(p.read.get());
    EXPECT_EQ(stream, record + "after\n");
  }
}

}  // namespace
}  // namespace zavel
