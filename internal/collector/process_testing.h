#pragma once

// Test-only: a copy of a fixture host under a temp folder, read through a
// fake kernel whose clock stands at 1700000000 and whose sysinfo says the
// host has been up 1000 s.

#include <memory>
#include <string>

#include "internal/hoststat/source.h"
#include "internal/logger/logger.h"
#include "internal/testing/fake_clock.h"
#include "internal/testing/fake_kernel.h"
#include "internal/testing/tempdir.h"

namespace zavel::collector {

struct FixtureHost {
  explicit FixtureHost(const std::string& fixture = "processes_mixed") {
    testing::CopyTree(std::string(ZAVEL_TESTDATA_DIR) + "/" + fixture, dir.path());
    kernel->sysinfoAnswer.uptime = 1000;
    kernel->sysinfoAnswer.loads[0] = 3 * 65536;
    source->EnableBootTimeCache();
  }
  [[nodiscard]] std::string proc(const std::string& rel) const { return dir.Path("proc/" + rel); }

  testing::TempDir dir;
  std::shared_ptr<testing::FakeKernel> kernel = std::make_shared<testing::FakeKernel>();
  std::shared_ptr<testing::FakeClock> clock = std::make_shared<testing::FakeClock>(Timestamp{1700000000, 0, 0});
  std::shared_ptr<hoststat::Source> source =
      std::make_shared<hoststat::Source>(hoststat::Roots::Under(dir.path()), kernel, clock);
  std::shared_ptr<logger::Logger> log = logger::Logger::NewCapturing();
};

}  // namespace zavel::collector
