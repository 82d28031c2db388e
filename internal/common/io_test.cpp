#include "internal/common/io.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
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

}  // namespace
}  // namespace zavel
