#pragma once

#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <thread>

#include "internal/common/fd.h"

namespace zavel::testing {

// A cancel descriptor as the process's stop descriptor is one: an eventfd
// that, once fired, stays readable.
class CancelFd {
 public:
  CancelFd() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~CancelFd() {
    if (thread_.joinable()) thread_.join();
  }
  CancelFd(const CancelFd&) = delete;
  CancelFd& operator=(const CancelFd&) = delete;

  [[nodiscard]] int get() const { return fd_.get(); }
  [[nodiscard]] bool valid() const { return fd_.valid(); }

  void Fire() {
    const uint64_t one = 1;
    (void)!::write(fd_.get(), &one, sizeof one);
  }
  // Fires from another thread after delay, while the caller is waiting.
  void FireAfter(std::chrono::milliseconds delay) {
    if (thread_.joinable()) thread_.join();
    thread_ = std::thread([this, delay] {
      std::this_thread::sleep_for(delay);
      Fire();
    });
  }
  // Quiet again, for what a caller does after a cancel. Any firing thread
  // has ended.
  void Reset() {
    if (thread_.joinable()) thread_.join();
    uint64_t count = 0;
    (void)!::read(fd_.get(), &count, sizeof count);
  }

 private:
  Fd fd_;
  std::thread thread_;
};

}  // namespace zavel::testing
