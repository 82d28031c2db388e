// The Debian package (scripts/package builds it): lintian finds no error or
// warning in it, and it installs (manual page and completion included), runs
// and goes away again on this machine.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>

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

struct Ran {
  int status = -1;  // the shell's exit status, -1 when it did not exit
  std::string out;  // standard output and error
};

Ran sh(const std::string& cmd) {
  Ran r;
  if (FILE* p = ::popen(("(" + cmd + ") 2>&1").c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
    const int st = ::pclose(p);
    if (st != -1 && WIFEXITED(st)) r.status = WEXITSTATUS(st);
  }
  return r;
}

int run(const std::string& cmd) { return sh(cmd).status; }

// Lines of text that begin with the prefix.
std::string linesStartingWith(const std::string& text, const std::string& prefix) {
  std::istringstream in(text);
  std::string line;
  std::string found;
  while (std::getline(in, line)) {
    if (line.starts_with(prefix)) found += line + "\n";
  }
  return found;
}

bool underCI() { return std::getenv("CI") != nullptr; }

// Every test needs the package; without one it is skipped (a failure under
// CI), and the message says how to build it.
class DebianPackageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    deb = findPackage();
    if (deb.empty()) {
      if (underCI()) FAIL() << "no package under build/package: CI must run scripts/package first";
      GTEST_SKIP() << "no package under build/package: run scripts/package first";
    }
  }
  std::string deb;
};

TEST_F(DebianPackageTest, LintianFindsNoError) {
  if (run("command -v lintian") != 0) {
    if (underCI()) FAIL() << "lintian is missing: scripts/install-deps installs it";
    GTEST_SKIP() << "lintian is missing: scripts/install-deps installs it";
  }
  const Ran lint = sh("lintian '" + deb + "'");
  EXPECT_EQ(linesStartingWith(lint.out, "E: "), "");
  // Warnings too: the package has none it could fix.
  EXPECT_EQ(linesStartingWith(lint.out, "W: "), "");
}

TEST_F(DebianPackageTest, InstallsRunsAndRemoves) {
  if (::geteuid() != 0) GTEST_SKIP() << "installing a package needs root";
  if (run("dpkg-query -W -f='${Status}' zavel-monitor | grep -q 'install ok installed'") == 0) {
    GTEST_SKIP() << "zavel-monitor is installed on this machine already; not touching it";
  }

  const Ran install = sh("dpkg -i '" + deb + "'");
  ASSERT_EQ(install.status, 0) << install.out;
  struct Purge {
    ~Purge() { (void)run("dpkg --purge zavel-monitor"); }
  } purge;
  EXPECT_TRUE(fs::exists("/usr/bin/zavel-monitor"));
  EXPECT_TRUE(fs::exists("/etc/zavel-monitor/config.json"));
  EXPECT_TRUE(fs::exists("/usr/lib/systemd/system/zavel-monitor.service"));
  EXPECT_TRUE(fs::exists("/usr/share/doc/zavel-monitor/copyright"));
  EXPECT_TRUE(fs::exists("/usr/share/doc/zavel-monitor/changelog.gz"));
  // The configuration holds passwords: nobody but root may read it.
  std::error_code ec;
  EXPECT_EQ(fs::status("/etc/zavel-monitor/config.json", ec).permissions(),
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_NE(testing::ReadFile("/usr/lib/systemd/system/zavel-monitor.service")
                .find("ExecStart=/usr/bin/zavel-monitor -config /etc/zavel-monitor/config.json"),
            std::string::npos);
  EXPECT_NE(
      testing::ReadFile("/usr/lib/systemd/system/zavel-monitor.service").find("ExecReload=/bin/kill -HUP $MAINPID"),
      std::string::npos);
  // The manual page reads as one, and the completion completes.
  const Ran man = sh("man --warnings -l /usr/share/man/man8/zavel-monitor.8.gz | col -b");
  EXPECT_EQ(man.status, 0) << man.out;
  EXPECT_NE(man.out.find("zavel-monitor - host-metrics agent for Linux"), std::string::npos) << man.out;
  const Ran completed =
      sh("bash -c 'source /usr/share/bash-completion/completions/zavel-monitor; COMP_WORDS=(zavel-monitor --v); "
         "COMP_CWORD=1; _zavel_monitor; echo \"${COMPREPLY[*]}\"'");
  EXPECT_EQ(completed.out, "--version\n");
  const Ran version = sh("/usr/bin/zavel-monitor -version");
  EXPECT_EQ(version.status, 0);
  EXPECT_TRUE(version.out.starts_with("zavel-monitor ")) << version.out;
  // systemd's own checker reads the installed unit as systemd would: any
  // unknown key or bad value is a line of output.
  if (run("command -v systemd-analyze") == 0) {
    EXPECT_EQ(sh("systemd-analyze verify /usr/lib/systemd/system/zavel-monitor.service").out, "");
  }
  if (!fs::exists("/run/systemd/system")) {
    EXPECT_NE(install.out.find("zavel-monitor: systemd is not running, so the service was not enabled; run the "
                               "agent with: /usr/bin/zavel-monitor -config /etc/zavel-monitor/config.json\n"),
              std::string::npos)
        << install.out;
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
