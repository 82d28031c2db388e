// Standard output a blocking pipe that nobody reads, with no /proc through
// which the agent could reopen it non-blocking: a stop must still end the
// agent, which must never sit in write.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "internal/common/fd.h"
#include "tests/e2e/harness.h"

namespace zavel::e2e {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class BlockingStdoutE2ETest : public ListenerTest {};

TEST_F(BlockingStdoutE2ETest, AStalledPipeWithoutProcDoesNotHoldTheAgent) {
  if (::access("/usr/bin/unshare", X_OK) != 0) GTEST_SKIP() << "needs unshare(1) to hide /proc from the agent";
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizer runtime reads its options and, for the leak check at
  // exit, the threads from /proc, which this test hides: the agent would
  // end with status 1 whatever it did. The release build runs it.
  GTEST_SKIP() << "a sanitizer build cannot run without /proc";
#endif
  const std::string fifo = dir_.Path("out.fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The reader that never reads: held open, so the agent's writes neither
  // fail nor find the pipe gone. 64 KiB, filled by a pass or two of
  // process documents.
  Fd reader(::open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
  ASSERT_TRUE(reader.valid());
  const int capacity = ::fcntl(reader.get(), F_SETPIPE_SZ, 65536);
  ASSERT_GT(capacity, 0);

  const std::string realProc = dir_.Path("realproc");
  ASSERT_EQ(::mkdir(realProc.c_str(), 0755), 0);
  const std::string cfg = WriteConfig(dir_, R"({
    "collection": {"interval_seconds": 1},
    "memory": {"enabled": true},
    "process": {"enabled": true, "collect_all": true},
    "output": {"stdout": {"enabled": true}},
    "log": {"enabled": true, "level": "debug", "to_console": true}
  })");
  // The kernel's figures stay readable through HOST_PROC; /proc itself is
  // an empty folder, so /proc/self/fd/1 cannot be opened.
  const std::string script = fmt::format(
      R"(mount --bind /proc "{0}" && mount -t tmpfs none /proc && HOST_PROC="{0}" exec "{1}" -config "{2}" >"{3}")",
      realProc, ZAVEL_AGENT_BINARY, cfg, fifo);
  Agent agent(dir_, {"--mount", "--propagation", "private", "/bin/sh", "-c", script}, devlog_.get(), {},
              "/usr/bin/unshare");

  // Wait until the pipe is full: over half of it taken, and no more taken
  // for three passes.
  const auto giveUp = Clock::now() + 60s;
  int queued = 0;
  auto changed = Clock::now();
  while (agent.Running() && Clock::now() < giveUp) {
    int now = 0;
    ASSERT_EQ(::ioctl(reader.get(), FIONREAD, &now), 0);
    if (now != queued) {
      queued = now;
      changed = Clock::now();
    } else if (queued > capacity / 2 && Clock::now() - changed > 3s) {
      break;
    }
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(agent.Running()) << agent.Stderr();
  ASSERT_GT(queued, capacity / 2);

  const auto sent = Clock::now();
  agent.Signal(SIGTERM);
  const std::optional<int> status = agent.Wait(15s);
  ASSERT_TRUE(status.has_value()) << "the agent did not end within 15 s of SIGTERM";
  EXPECT_EQ(*status, 0) << agent.Stderr();
  EXPECT_LT(std::chrono::duration<double>(Clock::now() - sent).count(), 3.0);
  bool said = false;
  for (const std::string& m : listener_->Messages()) said = said || m.find("Received signal terminated") != m.npos;
  EXPECT_TRUE(said);
}

}  // namespace
}  // namespace zavel::e2e
