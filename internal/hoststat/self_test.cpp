#include "internal/hoststat/self.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <memory>
#include <thread>

namespace zavel::hoststat {
namespace {

// Against the real <proc>/self: the descriptors counted are exactly those
// open (the listing's own is not one of them), and the threads and CPU time
// are this process's.
TEST(SelfTest, RealProcessFigures) {
  Source src(Roots{}, RealKernel());
  FileReader reader;

  auto openNow = [] {
    rlimit lim{};
    EXPECT_EQ(::getrlimit(RLIMIT_NOFILE, &lim), 0);
    int64_t n = 0;
    for (rlim_t fd = 0; fd < lim.rlim_cur && fd < 65536; ++fd) {
      if (::fcntl(static_cast<int>(fd), F_GETFD) != -1) ++n;
    }
    return n;
  };
  auto files = CountSelfOpenFiles(src);
  ASSERT_TRUE(files) << files.error().message();
  EXPECT_EQ(*files, openNow());
  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);
  files = CountSelfOpenFiles(src);
  ::close(pipeFds[0]);
  ::close(pipeFds[1]);
  ASSERT_TRUE(files);
  EXPECT_EQ(*files, openNow() + 2);

  auto before = ReadSelfStat(src, reader);
  ASSERT_TRUE(before) << before.error().message();
  std::thread spinner([] {
    const clock_t end = ::clock() + CLOCKS_PER_SEC / 20;  // 50 ms of CPU time
    while (::clock() < end) {
    }
  });
  auto during = ReadSelfStat(src, reader);
  spinner.join();
  auto after = ReadSelfStat(src, reader);
  ASSERT_TRUE(during && after);
  EXPECT_EQ(during->threads, before->threads + 1);
  EXPECT_GT(after->cpuSeconds, before->cpuSeconds);

  auto rss = ReadSelfRSSBytes(src, reader);
  ASSERT_TRUE(rss) << rss.error().message();
  EXPECT_GT(*rss, 0u);
}

TEST(UsableCPUsTest, AtLeastOne) { EXPECT_GE(UsableCPUs(), 1); }

// The heap figure follows what the program holds, a block the allocator
// maps on its own (far above its mmap threshold) included.
TEST(SelfTest, HeapInUseFollowsAllocations) {
#if defined(__SANITIZE_ADDRESS__)
  // The figure is the C library allocator's; the sanitizer replaces that
  // allocator, and its own keeps no such count.
  GTEST_SKIP() << "heap figures come from the C library's allocator, replaced under AddressSanitizer";
#endif
  constexpr size_t kBlock = size_t{64} << 20;
  const double before = HeapInUseBytes();
  auto block = std::make_unique_for_overwrite<char[]>(kBlock);
  // Seen from outside, so that the allocation cannot be left out.
  static char* volatile seen;
  seen = block.get();
  ASSERT_NE(seen, nullptr);
  const double during = HeapInUseBytes();
  block.reset();
  const double after = HeapInUseBytes();
  EXPECT_GE(during - before, static_cast<double>(kBlock));
  EXPECT_LT(after, during - static_cast<double>(kBlock) / 2);
}

}  // namespace
}  // namespace zavel::hoststat
