#pragma once

#include <string>

namespace zavel::testing {

// Points file descriptor 1 at a temporary file until Finish, which puts the
// old standard output back and returns everything written meanwhile. The
// code under test writes with write(2), so nothing is lost in a buffer.
class StdoutCapture {
 public:
  StdoutCapture();
  ~StdoutCapture();
  StdoutCapture(const StdoutCapture&) = delete;
  StdoutCapture& operator=(const StdoutCapture&) = delete;

  [[nodiscard]] bool ok() const { return saved_ >= 0; }
  std::string Finish();

 private:
  int file_ = -1;
  int saved_ = -1;
};

}  // namespace zavel::testing
