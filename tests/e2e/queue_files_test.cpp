// The queue's files under the agent binary, on real file systems: a disk
// full at start, the log or the database deleted, replaced or cut while the
// agent runs, files someone else could read or write, and an immutable
// file. A Logstash output whose peer refuses every connection keeps every
// pass going to the queue. One-second interval.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <regex>

#include "internal/common/error.h"
#include "internal/common/fd.h"
#include "internal/queue/queue.h"
#include "internal/testing/es_server.h"
#include "tests/e2e/harness.h"

namespace zavel::e2e {
namespace {

using namespace std::chrono_literals;

// stdout, and Logstash on a port nobody listens on, with the queue in dir.
std::string config(const std::string& queueDir) {
  return fmt::format(R"({{
    "collection": {{"interval_seconds": 1}},
    "cpu": {{"enabled": true}},
    "memory": {{"enabled": true}},
    "output": {{"stdout": {{"enabled": true}},
               "logstash": {{"enabled": true, "host": "127.0.0.1", "port": {}, "protocol": "tcp"}}}},
    "log": {{"enabled": true, "level": "info", "to_console": true}},
    "queue": {{"enabled": true, "directory": "{}"}}
  }})",
                     testing::UnusedPort(), queueDir);
}

// A tmpfs mounted for one test, unmounted however it ends.
struct Mount {
  explicit Mount(std::string at, const char* options) : at(std::move(at)) {
    ok = queue::PrepareDirectory(this->at) && ::mount("tmpfs", this->at.c_str(), "tmpfs", 0, options) == 0;
  }
  ~Mount() {
    if (ok) ::umount2(at.c_str(), MNT_DETACH);
  }
  std::string at;
  bool ok = false;
};

// The "(N waiting)" of the last "Queued" line before the end of text.
int64_t lastWaiting(const std::string& text) {
  static const std::regex re(R"(Queued \d+ undelivered documents for Logstash \((\d+) waiting\))");
  int64_t n = -1;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), re); it != std::sregex_iterator(); ++it) {
    n = std::stoll((*it)[1].str());
  }
  return n;
}

// Documents in the queue file, as the next start would find them.
uint64_t documentsIn(const std::string& path) {
  auto q = queue::Queue::Open(path, uint64_t{64} << 20);
  EXPECT_TRUE(q) << q.error().message();
  return q ? (*q)->Documents() : 0;
}

class QueueFilesE2ETest : public SyslogTest {
 protected:
  const std::string queueDir = dir.Path("queue");
  const std::string db = queueDir + "/logstash.db";
};

// A disk full at start: the agent reports through its other outputs, says
// why the queue is off, and opens it once there is room.
TEST_F(QueueFilesE2ETest, FullDiskAtStartRunsWithoutTheQueueUntilThereIsRoom) {
  Mount disk(queueDir, "size=256k");
  ASSERT_TRUE(disk.ok) << ErrnoText(errno);
  {
    std::ofstream f(queueDir + "/filler", std::ios::binary);
    const std::string block(4096, 'f');
    while (f.write(block.data(), block.size()) && f.flush()) {
    }
  }
  Agent agent(dir, {"-config", WriteConfig(dir, config(queueDir))}, &devlog);
  ASSERT_TRUE(agent.WaitForLines(R"("metric":"cpu.usage")", 3, 15s)) << agent.Stdout();
  EXPECT_EQ(CountLines(agent.Stdout(), "[ERROR] Failed to open the delivery queue: "), 1) << agent.Stdout();
  EXPECT_EQ(CountLines(agent.Stdout(), "database or disk is full; logstash runs without it and tries again each pass"),
            1)
      << agent.Stdout();
  EXPECT_EQ(CountLines(agent.Stdout(), "[INFO] Queued "), 0) << agent.Stdout();

  ASSERT_EQ(std::remove((queueDir + "/filler").c_str()), 0);
  ASSERT_TRUE(agent.WaitForLines("[INFO] Queue for Logstash at " + db, 1, 10s)) << agent.Stdout();
  ASSERT_TRUE(agent.WaitForLines("[INFO] Queued ", 2, 10s)) << agent.Stdout();
  agent.Signal(SIGTERM);
  ASSERT_EQ(agent.Wait(15s), 0) << agent.Stdout();
  EXPECT_GT(documentsIn(db), 0u);
}

// The log deleted under a running agent: the documents in it are saved into
// the database, and a kill afterwards loses nothing that was queued.
TEST_F(QueueFilesE2ETest, LogDeletedWhileRunningLosesNothingAtAKill) {
  Agent agent(dir, {"-config", WriteConfig(dir, config(queueDir))}, &devlog);
  ASSERT_TRUE(agent.WaitForLines("[INFO] Queued ", 2, 15s)) << agent.Stdout();
  ASSERT_EQ(::unlink((db + "-wal").c_str()), 0) << ErrnoText(errno);
  ASSERT_TRUE(agent.WaitForLines("[ERROR] Queue for Logstash was damaged: the log " + db + "-wal was deleted", 1, 10s))
      << agent.Stdout();
  const int queuedBefore = CountLines(agent.Stdout(), "[INFO] Queued ");
  ASSERT_TRUE(agent.WaitForLines("[INFO] Queued ", queuedBefore + 2, 10s)) << agent.Stdout();
  agent.Signal(SIGKILL);
  (void)agent.Wait(5s);
  const std::string out = agent.Stdout();
  EXPECT_EQ(CountLines(out, "documents waiting were saved into " + db + " and a new log started"), 1) << out;
  // A pass may have been written just before the kill, its line not yet.
  EXPECT_GE(static_cast<int64_t>(documentsIn(db)), lastWaiting(out)) << out;
}

// The database deleted, replaced, cut or overwritten under a running agent:
// within a pass or two an ERROR says how many documents went with it, and
// the passes after it are kept in a new file.
TEST_F(QueueFilesE2ETest, DatabaseChangedWhileRunningStartsAFreshStore) {
  struct Case {
    const char* name;
    std::function<void(const std::string&)> damage;
    const char* why;
  };
  const Case cases[] = {
      {"deleted", [](const std::string& p) { ASSERT_EQ(::unlink(p.c_str()), 0); }, " was deleted while"},
      {"replaced",
       [&](const std::string& p) {
         const std::string other = dir.WriteFile("other.db", std::string(8192, 'o'));
         ASSERT_EQ(::rename(other.c_str(), p.c_str()), 0);
       },
       " was replaced by another file while"},
      {"cut", [](const std::string& p) { ASSERT_EQ(::truncate(p.c_str(), 0), 0); }, " was cut from "},
      {"overwritten",
       [](const std::string& p) {
         Fd fd(::open(p.c_str(), O_WRONLY));
         const std::string junk(100, 'j');
         ASSERT_EQ(::pwrite(fd.get(), junk.data(), junk.size(), 0), 100);
       },
       " is no longer a database while"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* suffix : {"", "-wal", ".damaged", ".damaged-wal"}) (void)::unlink((db + suffix).c_str());
    Agent agent(dir, {"-config", WriteConfig(dir, config(queueDir))}, &devlog);
    ASSERT_TRUE(agent.WaitForLines("[INFO] Queued ", 2, 15s)) << agent.Stdout();
    c.damage(db);
    ASSERT_TRUE(agent.WaitForLines("[ERROR] Queue for Logstash was damaged: ", 1, 10s)) << agent.Stdout();
    const int queuedBefore = CountLines(agent.Stdout(), "[INFO] Queued ");
    ASSERT_TRUE(agent.WaitForLines("[INFO] Queued ", queuedBefore + 2, 10s)) << agent.Stdout();
    agent.Signal(SIGTERM);
    ASSERT_EQ(agent.Wait(15s), 0) << agent.Stdout();
    const std::string out = agent.Stdout();
    EXPECT_EQ(CountLines(out, db + c.why), 1) << out;
    // What the store held when it was found changed: all that was queued
    // before the ERROR.
    const int64_t lost = lastWaiting(out.substr(0, out.find("[ERROR] Queue for Logstash was damaged: ")));
    EXPECT_GT(lost, 0) << out;
    EXPECT_EQ(CountLines(out, fmt::format("started an empty queue ({} documents lost)", lost)), 1) << out;
    EXPECT_EQ(static_cast<int64_t>(documentsIn(db)), lastWaiting(out)) << out;
  }
}

// Files private to the agent's user whatever the umask; a directory others
// can list is a WARN; a file the agent cannot trust is refused and the
// agent runs without the queue.
TEST_F(QueueFilesE2ETest, FilesArePrivateAndUntrustedOnesAreRefused) {
  ASSERT_TRUE(queue::PrepareDirectory(queueDir));
  ASSERT_EQ(::chmod(queueDir.c_str(), 0755), 0);
  {
    const mode_t old = ::umask(0);
    Agent agent(dir, {"-config", WriteConfig(dir, config(queueDir))}, &devlog);
    ::umask(old);
    ASSERT_TRUE(agent.WaitForLines("[INFO] Queued ", 2, 15s)) << agent.Stdout();
    for (const char* suffix : {"", "-wal"}) {
      struct stat st {};
      ASSERT_EQ(::stat((db + suffix).c_str(), &st), 0) << suffix;
      EXPECT_EQ(st.st_mode & 07777, 0600u) << suffix;
    }
    agent.Signal(SIGTERM);
    ASSERT_EQ(agent.Wait(15s), 0) << agent.Stdout();
    EXPECT_EQ(CountLines(agent.Stdout(), "[WARN] Queue directory " + queueDir + " may be listed by group or others"), 1)
        << agent.Stdout();
  }

  const std::string target = dir.WriteFile("target", "");
  struct Case {
    const char* name;
    std::function<void()> make;
    std::string why;
  };
  const Case cases[] = {
      {"a symbolic link", [&] { ASSERT_EQ(::symlink(target.c_str(), db.c_str()), 0); },
       db + " is a symbolic link; the queue does not follow one"},
      {"another user's file", [&] { ASSERT_EQ(::chown(db.c_str(), 65534, 65534), 0); }, db + " belongs to user 65534"},
      {"a file others may write", [&] { ASSERT_EQ(::chmod(db.c_str(), 0666), 0); },
       db + " may be written by group or others (mode 0666)"},
      {"a log others may write", [&] { ASSERT_EQ(::chmod((db + "-wal").c_str(), 0646), 0); },
       db + "-wal may be written by group or others (mode 0646)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* suffix : {"", "-wal"}) (void)::unlink((db + suffix).c_str());
    if (std::string(c.name) != "a symbolic link") {
      documentsIn(db);  // a store as an earlier run left it
      dir.WriteFile("queue/logstash.db-wal", "");
      ASSERT_EQ(::chmod((db + "-wal").c_str(), 0600), 0);
    }
    c.make();
    Agent agent(dir, {"-config", WriteConfig(dir, config(queueDir))}, &devlog);
    ASSERT_TRUE(agent.WaitForLines(R"("metric":"cpu.usage")", 2, 15s)) << agent.Stdout();
    agent.Signal(SIGTERM);
    ASSERT_EQ(agent.Wait(15s), 0) << agent.Stdout();
    const std::string out = agent.Stdout();
    EXPECT_EQ(CountLines(out, "[ERROR] Failed to open the delivery queue: " + c.why), 1) << out;
    EXPECT_EQ(CountLines(out, "[INFO] Queued "), 0) << out;
    EXPECT_EQ(testing::ReadFile(target).size(), 0u);
  }
  (void)::unlink(db.c_str());
}

// An immutable store: the error says why, not only that the disk failed.
TEST_F(QueueFilesE2ETest, ImmutableFileErrorCarriesTheReason) {
  Mount disk(queueDir, "size=1m");
  ASSERT_TRUE(disk.ok) << ErrnoText(errno);
  documentsIn(db);
  Fd fd(::open(db.c_str(), O_RDONLY));
  int flags = 0;
  ASSERT_EQ(::ioctl(fd.get(), FS_IOC_GETFLAGS, &flags), 0) << ErrnoText(errno);
  flags |= FS_IMMUTABLE_FL;
  ASSERT_EQ(::ioctl(fd.get(), FS_IOC_SETFLAGS, &flags), 0) << ErrnoText(errno);
  struct Mutable {
    int fd;
    int flags;
    ~Mutable() {
      int f = flags & ~FS_IMMUTABLE_FL;
      (void)::ioctl(fd, FS_IOC_SETFLAGS, &f);
    }
  } undo{fd.get(), flags};

  Agent agent(dir, {"-config", WriteConfig(dir, config(queueDir))}, &devlog);
  ASSERT_TRUE(agent.WaitForLines(R"("metric":"cpu.usage")", 2, 15s)) << agent.Stdout();
  agent.Signal(SIGTERM);
  ASSERT_EQ(agent.Wait(15s), 0) << agent.Stdout();
  EXPECT_EQ(CountLines(agent.Stdout(), "[ERROR] Failed to open the delivery queue: "), 1) << agent.Stdout();
  EXPECT_EQ(CountLines(agent.Stdout(), "operation not permitted"), 1) << agent.Stdout();
}

}  // namespace
}  // namespace zavel::e2e
