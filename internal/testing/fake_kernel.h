/*
 * Answers host statistics queries from public fields instead of the running system, so a test
 * fills in the fields and then hands the object to code that takes a hoststat::Kernel.
 */
#pragma once

#include <cerrno>
#include <string>
#include <utility>
#include <vector>

#include "internal/hoststat/source.h"

namespace zavel::testing {

// A kernel whose answers a test sets.
class FakeKernel final : public hoststat::Kernel {
 public:
  Result<struct statfs> Statfs(const std::string& path) override {
    // The list is scanned in order and paths compare as exact text, so the first of two entries
    // for one path wins and "/data/" does not match "/data".
    for (const auto& [p, st] : statfsAnswers) {
      if (p == path) return st;
    }
    return Fail(ErrnoError("statfs", path, ENOENT));
  }
  Result<struct sysinfo> Sysinfo() override {
    if (sysinfoFails) return Fail("sysinfo: function not implemented", ErrorCode::Io, ENOSYS);
    return sysinfoAnswer;
  }
  int64_t ClockTicks() override { return clockTicks; }
  int64_t PageSize() override { return pageSize; }
  Result<std::string> Hostname() override {
    if (hostnameFails) return Fail("gethostname: function not implemented", ErrorCode::Io, ENOSYS);
    return hostname;
  }

  // path -> answer; a path not listed fails with "no such file or directory".
  std::vector<std::pair<std::string, struct statfs>> statfsAnswers;
  // Zeroed until a test fills it in; sysinfoFails overrides it.
  struct sysinfo sysinfoAnswer {};
  bool sysinfoFails = false;
  int64_t clockTicks = 100;
  int64_t pageSize = 4096;
  std::string hostname = "fixture-host";
  bool hostnameFails = false;
};

}  // namespace zavel::testing
