#include "internal/common/console.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace zavel {

Console::Console() : writer_(WriteCall::Write, kPatience) {}

Console& Console::Stdout() {
  static Console console;
  return console;
}

Status Console::Write(std::string_view record) {
  std::lock_guard lock(mu_);
  const bool wasStalled = writer_.stalled();
  Status st = writer_.Write(STDOUT_FILENO, record);
  if (wasStalled && !writer_.stalled()) recovered_.store(true, std::memory_order_relaxed);
  return st;
}

uint64_t Console::TakeRecovered() {
  // Checked after every log line: no lock unless there is something to take.
  if (!recovered_.load(std::memory_order_relaxed)) return 0;
  std::lock_guard lock(mu_);
  recovered_.store(false, std::memory_order_relaxed);
  return writer_.TakeRecovered();
}

void Console::Prepare() {
  struct stat st {};
  if (::fstat(STDOUT_FILENO, &st) != 0) return;
  std::lock_guard lock(mu_);
  if (S_ISSOCK(st.st_mode)) {
    writer_ = RecordWriter(WriteCall::Send, kPatience);
    return;
  }
  // A file or a block device has no reader that could stop.
  if (!S_ISFIFO(st.st_mode) && !S_ISCHR(st.st_mode)) return;
  // Opening the descriptor's /proc entry opens the pipe or the terminal
  // anew. Without /proc, for a terminal the agent may not open, or a pipe
  // nobody reads any more (ENXIO), the descriptor stays as inherited: a
  // blocking one is then written only where poll finds room, a little at a
  // time, so that a reader that stops never holds the process in write.
  const int fd = ::open("/proc/self/fd/1", O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    const int flags = ::fcntl(STDOUT_FILENO, F_GETFL);
    if (flags >= 0 && (flags & O_NONBLOCK) == 0) writer_.GuardBlockingWrites();
    return;
  }
  (void)::dup3(fd, STDOUT_FILENO, 0);
  ::close(fd);
}

void HoldStandardDescriptors() {
  for (;;) {
    const int fd = ::open("/dev/null", O_RDWR);
    if (fd < 0) return;
    if (fd > STDERR_FILENO) {
      ::close(fd);
      return;
    }
  }
}

void PrintLine(std::string_view text) {
  std::string line;
  line.reserve(text.size() + 1);
  line.append(text).push_back('\n');
  (void)Console::Stdout().Write(line);
}

}  // namespace zavel
