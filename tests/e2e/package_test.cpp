// The Debian package (scripts/package builds it): installs, runs and goes
// away again on this machine.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "tests/e2e/harness.h"

namespace zavel::e2e {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::string findPackage() {
  const fs::path dir = fs::path(ZAVEL_SOURCE_DIR) / "build" / "package";
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    if (e.path().extension() == ".deb") return e.path().string();
  }
  return "";
}

int run(const std::string& cmd) { return std::system(("(" + cmd + ") >/dev/null 2>&1").c_str()); }

// Standard output and error of a shell command.
std::string output(const std::string& cmd) {
  std::string out;
  if (FILE* p = ::popen(("(" + cmd + ") 2>&1").c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    (void)::pclose(p);
  }
  return out;
}

TEST(DebianPackage, InstallsRunsAndRemoves) {
  const bool ci = std::getenv("CI") != nullptr;
  const std::string deb = findPackage();
  if (deb.empty()) {
    if (ci) FAIL() << "no package under build/package: CI must run scripts/package first";
    GTEST_SKIP() << "no package under build/package (run scripts/package)";
  }
  if (::geteuid() != 0) GTEST_SKIP() << "installing a package needs root";
  if (run("dpkg-query -W -f='${Status}' zavel-monitor | grep -q 'install ok installed'") == 0) {
    GTEST_SKIP() << "zavel-monitor is installed on this machine already; not touching it";
  }

  ASSERT_EQ(run("dpkg -i '" + deb + "'"), 0);
  struct Purge {
    ~Purge() { (void)run("dpkg --purge zavel-monitor"); }
  } purge;
  EXPECT_TRUE(fs::exists("/usr/bin/zavel-monitor"));
  EXPECT_TRUE(fs::exists("/etc/zavel-monitor/config.json"));
  EXPECT_TRUE(fs::exists("/usr/lib/systemd/system/zavel-monitor.service"));
  EXPECT_NE(testing::ReadFile("/usr/lib/systemd/system/zavel-monitor.service")
                .find("ExecStart=/usr/bin/zavel-monitor -config /etc/zavel-monitor/config.json"),
            std::string::npos);
  // systemd's own checker reads the installed unit as systemd would: any
  // unknown key or bad value is a line of output.
  if (run("command -v systemd-analyze") == 0) {
    EXPECT_EQ(output("systemd-analyze verify /usr/lib/systemd/system/zavel-monitor.service"), "");
  }

  testing::TempDir dir;
  testing::SyslogListener listener(dir.Path("log.sock"), testing::SyslogListener::Type::Datagram);
  DevLog devlog(listener.path());
  if (!devlog.problem().empty()) GTEST_SKIP() << devlog.problem();
  const std::string cfg = WriteConfig(dir, R"({"collection": {"interval_seconds": 1}, "cpu": {"enabled": true},
                                               "output": {"stdout": {"enabled": true}}})");
  {
    Agent a(dir, {"-config", cfg}, &devlog, {}, "/usr/bin/zavel-monitor");
    ASSERT_TRUE(a.WaitForStdout("Zavel Monitor started", 15s)) << a.Stdout();
    a.Signal(SIGTERM);
    EXPECT_EQ(a.Wait(15s), 0);
  }

  ASSERT_EQ(run("dpkg --purge zavel-monitor"), 0);
  EXPECT_FALSE(fs::exists("/usr/bin/zavel-monitor"));
  EXPECT_FALSE(fs::exists("/etc/zavel-monitor/config.json"));
}

}  // namespace
}  // namespace zavel::e2e
