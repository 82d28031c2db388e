#include "internal/hoststat/proc_reads.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "internal/common/fd.h"
#include "internal/testing/tempdir.h"

namespace zavel::hoststat {
namespace {

struct Answer {
  bool ok = false;
  std::string text;  // the content, or the error's message
  ErrorCode code = ErrorCode::Unknown;
  bool operator==(const Answer&) const = default;
};

std::vector<Answer> readAll(ProcReads& reads, const std::string& proc, const std::vector<ProcFile>& files) {
  const Fd dir(::open(proc.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  EXPECT_TRUE(dir.valid());
  std::vector<Answer> out;
  FileReader plain;
  reads.Read(dir.get(), proc, files, plain, [&](size_t i, Result<std::string_view> r) {
    EXPECT_EQ(i, out.size());
    out.push_back(r ? Answer{true, std::string(*r), ErrorCode::Unknown}
                    : Answer{false, r.error().message(), r.error().code()});
  });
  return out;
}

std::unique_ptr<ProcReads> uringOrSkip() {
  auto choice = ChooseProcReads(ProcReadMode::Uring);
  if (!choice.why.empty()) return nullptr;
  EXPECT_STREQ(choice.reads->Mode(), "io_uring");
  return std::move(choice.reads);
}

// A fixture <proc> whose files cover what a batch must give exactly as the
// plain reads do: short files, one of exactly a batch slot and longer ones
// (read again in full), a pid that is not there, a file that is a folder
// (the open works, the read fails), and more files than one batch holds.
TEST(ProcReadsTest, BatchedReadsAnswerAsThePlainReadsDo) {
  auto uring = uringOrSkip();
  if (!uring) GTEST_SKIP() << "this kernel grants no io_uring ring: " << ChooseProcReads(ProcReadMode::Uring).why;
  testing::TempDir dir;
  const std::string proc = dir.Path("proc");
  std::vector<ProcFile> files;
  for (int pid = 100; pid < 240; ++pid) {
    std::filesystem::create_directories(proc + "/" + std::to_string(pid));
    const size_t sizes[] = {0, 1, 300, 4095, 4096, 4097, 70000};
    std::ofstream(proc + "/" + std::to_string(pid) + "/stat")
        << std::string(sizes[pid % 7], static_cast<char>('a' + pid % 26));
    files.push_back({pid, "stat"});
    if (pid % 5 == 0) files.push_back({pid + 10000, "stat"});  // no such process
  }
  std::filesystem::create_directories(proc + "/300/statm");
  files.push_back({300, "statm"});
  files.push_back({300, "cmdline"});

  auto plain = PlainProcReads();
  const std::vector<Answer> want = readAll(*plain, proc, files);
  ASSERT_EQ(want.size(), files.size());
  EXPECT_EQ(want[0], (Answer{true, std::string(300, 'w'), ErrorCode::Unknown}));  // 100 % 7 == 2
  EXPECT_EQ(want[1], (Answer{false, "open " + proc + "/10100/stat: no such file or directory", ErrorCode::NotFound}));
  EXPECT_EQ(want[want.size() - 2].text, "read " + proc + "/300/statm: is a directory");
  EXPECT_EQ(readAll(*uring, proc, files), want);
  // A ring reused for a second round, as pass after pass does.
  EXPECT_EQ(readAll(*uring, proc, files), want);
}

// The real /proc: every process's stat, statm and cmdline, both ways, back
// to back. Processes may come and go and figures move in between, so what
// is compared is what stays: which files could be read, and the command
// lines of processes there both times.
TEST(ProcReadsTest, RealProcReadsAlike) {
  auto uring = uringOrSkip();
  if (!uring) GTEST_SKIP() << "this kernel grants no io_uring ring";
  std::vector<ProcFile> files;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    for (const char* f : {"stat", "statm", "cmdline"}) files.push_back({std::stoi(name), f});
  }
  files.push_back({::getpid(), "status"});
  auto plain = PlainProcReads();
  const std::vector<Answer> a = readAll(*plain, "/proc", files);
  const std::vector<Answer> b = readAll(*uring, "/proc", files);
  ASSERT_EQ(a.size(), b.size());
  size_t same = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    if (!a[i].ok || !b[i].ok) continue;  // a process that ended in between
    ++same;
    if (std::string_view(files[i].file) == "cmdline") {
      EXPECT_EQ(a[i].text, b[i].text) << files[i].pid;
    }
    if (std::string_view(files[i].file) == "stat") {
      // The pid leads the line either way (a worker thread's name changes
      // with its work).
      EXPECT_EQ(a[i].text.substr(0, a[i].text.find(' ')), b[i].text.substr(0, b[i].text.find(' ')));
    }
  }
  EXPECT_GT(same, files.size() / 2);
  // This process is there both times.
  EXPECT_TRUE(b.back().ok);
  EXPECT_NE(b.back().text.find("Name:\t"), std::string::npos);
}

TEST(ProcReadsTest, ModeFromTheEnvironment) {
  struct Case {
    const char* value;  // nullptr: unset
    ProcReadMode want;
  };
  const Case cases[] = {{nullptr, ProcReadMode::Auto},
                        {"plain", ProcReadMode::Plain},
                        {"io_uring", ProcReadMode::Uring},
                        {"", ProcReadMode::Auto},
                        {"uring", ProcReadMode::Auto}};
  for (const Case& c : cases) {
    if (c.value == nullptr) {
      ::unsetenv("ZAVEL_PROC_READS");
    } else {
      ::setenv("ZAVEL_PROC_READS", c.value, 1);
    }
    EXPECT_EQ(ProcReadModeFromEnvironment(), c.want) << (c.value ? c.value : "unset");
  }
  ::unsetenv("ZAVEL_PROC_READS");
  auto plain = ChooseProcReads(ProcReadMode::Plain);
  EXPECT_STREQ(plain.reads->Mode(), "plain reads");
  EXPECT_EQ(plain.why, "");
}

}  // namespace
}  // namespace zavel::hoststat
