/*
 * Tests the life of the cached list over a fixture host with nine processes: filled once, shared,
 * cleared, refilled, retried after a failure and requested by several threads at once. Pointer
 * identity shows whether two calls got the same list, and the captured log shows how often an
 * enumeration ran.
 */
#include "internal/collector/process_cache.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "internal/collector/process_testing.h"

namespace zavel::collector {
namespace {

TEST(ProcessCacheTest, FillOncePerPassThenClear) {
  FixtureHost host;
  auto cache = NewProcessCache(host.log, host.source);

  cache->ClearCache();  // nothing to clear: no line
  auto first = cache->GetProcesses();
  ASSERT_TRUE(first.has_value()) << first.error().message();
  ASSERT_EQ((*first)->size(), 9u);
  auto second = cache->GetProcesses();
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(first->get(), second->get());  // the same handles, not a new enumeration
  cache->ClearCache();
  auto third = cache->GetProcesses();
  ASSERT_TRUE(third.has_value());
  // The first list is still held here, so its address cannot be reused and a differing pointer
  // proves a new enumeration.
  EXPECT_NE(first->get(), third->get());
  EXPECT_EQ((*first)->size(), 9u);  // a list handed out outlives the clear

  // Six lines for five calls: each fill logs two, the cached call and the second clear one each,
  // and the clear of the empty cache none.
  EXPECT_EQ(host.log->CapturedText(), (std::vector<std::string>{
                                          "[DEBUG] Initializing process cache (first use)",
                                          "[DEBUG] Process cache initialized with 9 processes",
                                          "[DEBUG] Using cached process data (9 processes)",
                                          "[DEBUG] Clearing process cache (9 processes)",
                                          "[DEBUG] Initializing process cache (first use)",
                                          "[DEBUG] Process cache initialized with 9 processes",
                                      }));
}

TEST(ProcessCacheTest, FailedFillRetriedOnNextCall) {
  FixtureHost host;
  const std::string proc = host.dir.Path("proc");
  // Moving the folder away makes the enumeration fail; moving it back lets the same cache object
  // succeed without a ClearCache in between.
  std::filesystem::rename(proc, host.dir.Path("away"));
  auto cache = NewProcessCache(host.log, host.source);

  auto failed = cache->GetProcesses();
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "open " + proc + ": no such file or directory");
  std::filesystem::rename(host.dir.Path("away"), proc);
  auto retried = cache->GetProcesses();
  ASSERT_TRUE(retried.has_value()) << retried.error().message();
  EXPECT_EQ((*retried)->size(), 9u);

  EXPECT_EQ(host.log->CapturedText(),
            (std::vector<std::string>{
                "[DEBUG] Initializing process cache (first use)",
                "[ERROR] Failed to fetch process data: open " + proc + ": no such file or directory",
                "[DEBUG] Initializing process cache (first use)",
                "[DEBUG] Process cache initialized with 9 processes",
            }));
}

TEST(ProcessCacheTest, ConcurrentFirstCallersEnumerateOnce) {
  FixtureHost host;
  auto cache = NewProcessCache(host.log, host.source);
  constexpr int kCallers = 8;
  std::vector<const void*> lists(kCallers);
  std::vector<std::thread> threads;
  for (int i = 0; i < kCallers; ++i) {
    // The index is captured by value because the loop goes on changing i while the threads run.
    threads.emplace_back([&, i] {
      auto r = cache->GetProcesses();
      // Each thread writes its own element of a vector that is already full size, so no lock is
      // needed; the joins come before the reads.
      lists[i] = r ? r->get() : nullptr;
    });
  }
  for (auto& t : threads) t.join();

  int fills = 0, cached = 0;
  for (const std::string& line : host.log->CapturedText()) {
    if (line == "[DEBUG] Initializing process cache (first use)") ++fills;
    // Which line a caller logs depends on timing: the first if the list was there at its shared
    // lock, the second if it was filled while the caller waited for the writer lock.
    if (line == "[DEBUG] Using cached process data (9 processes)" ||
        line == "[DEBUG] Using cached process data after lock (9 processes)") {
      ++cached;
    }
  }
  EXPECT_EQ(fills, 1);
  // One caller fills and the other seven are served from the cache.
  EXPECT_EQ(cached, kCallers - 1);
  for (const void* l : lists) EXPECT_EQ(l, lists[0]);
  // Eight failures would also compare equal, as null; this rules that out.
  EXPECT_NE(lists[0], nullptr);
}

}  // namespace
}  // namespace zavel::collector
