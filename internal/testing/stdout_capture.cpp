/*
 * Swaps descriptor 1 for an unnamed file in /tmp and puts it back from a saved duplicate. Finish
 * sets saved_ to -1, so a second call, such as the destructor's, returns an empty string.
 */
#include "internal/testing/stdout_capture.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

namespace zavel::testing {

StdoutCapture::StdoutCapture() {
  std::fflush(stdout);
  file_ = ::open("/tmp", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (file_ < 0) return;
  saved_ = ::dup(STDOUT_FILENO);
  if (saved_ >= 0) ::dup2(file_, STDOUT_FILENO);
}

StdoutCapture::~StdoutCapture() {
  (void)Finish();
  if (file_ >= 0) ::close(file_);
}

std::string StdoutCapture::Finish() {
  std::string out;
  if (saved_ < 0) return out;
  std::fflush(stdout);
  ::dup2(saved_, STDOUT_FILENO);
  ::close(saved_);
  saved_ = -1;
  char buf[4096];
  off_t pos = 0;
  for (;;) {
    // pread takes its own offset because the writes left the shared one at the end.
    const ssize_t n = ::pread(file_, buf, sizeof buf, pos);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
    pos += n;
  }
  return out;
}

}  // namespace zavel::testing
