#include "internal/queue/queue.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "internal/testing/tempdir.h"

namespace zavel::queue {
namespace {

// n documents named doc-<first>... with stamps 1000 + i, each about size
// bytes.
std::vector<std::string> documents(int first, int n, size_t size = 60) {
  std::vector<std::string> out;
  for (int i = first; i < first + n; ++i) {
    std::string d = fmt::format(R"({{"metric":"doc-{:06d}","pad":")", i);
    d.append(size > d.size() + 2 ? size - d.size() - 2 : 0, 'x');
    d += "\"}";
    out.push_back(std::move(d));
  }
  return out;
}

std::vector<Record> records(const std::vector<std::string>& docs, int64_t firstStamp = 1000) {
  std::vector<Record> out;
  for (size_t i = 0; i < docs.size(); ++i) out.push_back(Record{firstStamp + static_cast<int64_t>(i), docs[i]});
  return out;
}

std::vector<std::string> texts(const Batch& b) {
  std::vector<std::string> out;
  for (const auto& r : b.records) out.push_back(r.document);
  return out;
}

std::vector<int64_t> seqs(const Batch& b) {
  std::vector<int64_t> out;
  for (const auto& r : b.records) out.push_back(r.seq);
  return out;
}

TEST(QueueTest, KeepsDocumentsInOrderAcrossReopening) {
  testing::TempDir dir;
  const std::string path = dir.Path("out.db");
  const auto first = documents(0, 5);
  const auto second = documents(5, 3);
  {
    auto q = Queue::Open(path, 1 << 20);
    ASSERT_TRUE(q) << q.error().message();
    EXPECT_EQ((*q)->Documents(), 0u);
    ASSERT_EQ((*q)->Push(records(first)), 0u);
    ASSERT_EQ((*q)->Push(records(second, 2000)), 0u);
    EXPECT_EQ((*q)->Documents(), 8u);
  }
  auto q = Queue::Open(path, 1 << 20);
  ASSERT_TRUE(q) << q.error().message();
  EXPECT_EQ((*q)->Documents(), 8u);
  EXPECT_FALSE((*q)->TakeDamage());

  // Oldest first, within the count and the byte bounds (at least one).
  auto b = (*q)->Peek(3, 1 << 20);
  ASSERT_TRUE(b) << b.error().message();
  EXPECT_EQ(texts(*b), (std::vector<std::string>{first[0], first[1], first[2]}));
  EXPECT_EQ(b->records[1].stampSeconds, 1001);
  auto one = (*q)->Peek(100, 1);
  ASSERT_TRUE(one);
  EXPECT_EQ(one->records.size(), 1u);

  // Removing some leaves the others in their order, the next read included.
  const auto all = (*q)->Peek(100, 1 << 20);
  ASSERT_TRUE(all);
  ASSERT_EQ(all->records.size(), 8u);
  const auto s = seqs(*all);
  ASSERT_TRUE((*q)->Remove(std::vector<int64_t>{s[0], s[1], s[3], s[6]}));
  EXPECT_EQ((*q)->Documents(), 4u);
  auto rest = (*q)->Peek(100, 1 << 20);
  ASSERT_TRUE(rest);
  EXPECT_EQ(texts(*rest), (std::vector<std::string>{first[2], first[4], second[0], second[2]}));
  EXPECT_EQ(rest->records[2].stampSeconds, 2000);
  EXPECT_EQ((*q)->Dropped(), 0u);
}

// At the bound the oldest go first, whole passes or part of one, and what
// stays is the newest; the pages in use stay within the bound.
TEST(QueueTest, DropsTheOldestAtTheBound) {
  testing::TempDir dir;
  constexpr uint64_t kMax = 1 << 20;
  auto q = Queue::Open(dir.Path("out.db"), kMax);
  ASSERT_TRUE(q) << q.error().message();
  uint64_t dropped = 0;
  int pushed = 0;
  for (int pass = 0; pass < 30; ++pass) {
    auto d = (*q)->Push(records(documents(pushed, 200, 500)));
    ASSERT_TRUE(d) << d.error().message();
    dropped += *d;
    pushed += 200;
  }
  EXPECT_GT(dropped, 0u);
  EXPECT_EQ((*q)->Dropped(), dropped);
  EXPECT_EQ((*q)->Documents() + dropped, static_cast<uint64_t>(pushed));
  auto inUse = (*q)->BytesInUse();
  ASSERT_TRUE(inUse);
  EXPECT_LE(*inUse, kMax);
  // Most of the bound is used: the drops are not far too many.
  EXPECT_GT((*q)->Documents() * 500, kMax / 2);

  auto b = (*q)->Peek(1'000'000, 64 << 20);
  ASSERT_TRUE(b);
  ASSERT_EQ(b->records.size(), (*q)->Documents());
  EXPECT_EQ(b->records.front().document, documents(static_cast<int>(dropped), 1, 500)[0]);
  EXPECT_EQ(b->records.back().document, documents(pushed - 1, 1, 500)[0]);

  // A single push larger than the bound keeps its newest part.
  auto big = (*q)->Push(records(documents(pushed, 4000, 500)));
  ASSERT_TRUE(big);
  auto after = (*q)->Peek(1'000'000, 64 << 20);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->records.back().document, documents(pushed + 3999, 1, 500)[0]);
  EXPECT_LT(after->records.size(), 4000u);
}

// The damage the store meets: a flipped byte inside one record costs that
// record alone; a file that is no database is moved aside and the queue
// starts empty.
TEST(QueueTest, DamageCostsOnlyWhatIsDamaged) {
  testing::TempDir dir;
  const std::string path = dir.Path("out.db");
  const auto docs = documents(0, 10);
  {
    auto q = Queue::Open(path, 1 << 20);
    ASSERT_TRUE(q);
    ASSERT_TRUE((*q)->Push(records(docs)));
  }
  // Closed: the log is folded into the database file.
  std::string bytes = testing::ReadFile(path);
  const size_t at = bytes.find("doc-000004");
  ASSERT_NE(at, std::string::npos);
  bytes[at + 9] = '7';  // doc-000007, a valid-looking document
  { std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes; }
  {
    auto q = Queue::Open(path, 1 << 20);
    ASSERT_TRUE(q) << q.error().message();
    auto b = (*q)->Peek(100, 1 << 20);
    ASSERT_TRUE(b) << b.error().message();
    EXPECT_EQ(b->damaged, 1u);
    std::vector<std::string> want = docs;
    want.erase(want.begin() + 4);
    EXPECT_EQ(texts(*b), want);
    EXPECT_EQ((*q)->Documents(), 9u);
    EXPECT_EQ((*q)->Dropped(), 1u);
  }

  { std::ofstream(path, std::ios::binary | std::ios::trunc) << std::string(8192, 'z'); }
  auto q = Queue::Open(path, 1 << 20);
  ASSERT_TRUE(q) << q.error().message();
  auto damage = (*q)->TakeDamage();
  ASSERT_TRUE(damage);
  EXPECT_NE(damage->message().find("file is not a database"), std::string::npos) << damage->message();
  EXPECT_NE(damage->message().find(path + ".damaged"), std::string::npos) << damage->message();
  EXPECT_EQ(testing::ReadFile(path + ".damaged"), std::string(8192, 'z'));
  EXPECT_EQ((*q)->Documents(), 0u);
  ASSERT_TRUE((*q)->Push(records(docs)));
  EXPECT_EQ((*q)->Documents(), 10u);
}

// Two agents never share a queue: the second cannot open it while the first
// holds it.
TEST(QueueTest, OneOwnerAtATime) {
  testing::TempDir dir;
  const std::string path = dir.Path("out.db");
  auto first = Queue::Open(path, 1 << 20);
  ASSERT_TRUE(first);
  auto second = Queue::Open(path, 1 << 20);
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().Is(ErrorCode::Unavailable)) << second.error().message();
  first->reset();
  EXPECT_TRUE(Queue::Open(path, 1 << 20));
}

// A disk that fills up under the queue: a push fails whole and its
// documents count as dropped; delivered documents that cannot be removed
// are not read again; once there is room, both go through.
TEST(QueueTest, FullDiskFailsThePushAndKeepsTheQueue) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a small tmpfs needs root";
  testing::TempDir dir;
  const std::string mnt = dir.Path("small");
  ASSERT_TRUE(PrepareDirectory(mnt));
  ASSERT_EQ(::mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=1m"), 0) << ErrnoText(errno);
  struct Unmount {
    std::string at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{mnt};

  auto q = Queue::Open(mnt + "/out.db", 64 << 20);
  ASSERT_TRUE(q) << q.error().message();
  const auto first = documents(0, 20);
  ASSERT_TRUE((*q)->Push(records(first)));
  // Someone else takes the rest of the disk.
  const std::string filler = mnt + "/filler";
  {
    std::ofstream f(filler, std::ios::binary);
    const std::string block(4096, 'f');
    while (f.write(block.data(), block.size()) && f.flush()) {
    }
  }
  const auto lost = documents(100, 200, 400);
  auto r = (*q)->Push(records(lost));
  ASSERT_FALSE(r) << "the disk never filled up";
  EXPECT_EQ(r.error().sysErrno(), ENOSPC) << r.error().message();
  EXPECT_NE(r.error().message().find("database or disk is full"), std::string::npos) << r.error().message();
  EXPECT_EQ((*q)->Dropped(), lost.size());
  EXPECT_EQ((*q)->Documents(), first.size());

  auto b = (*q)->Peek(10, 64 << 20);
  ASSERT_TRUE(b) << b.error().message();
  EXPECT_EQ(texts(*b), std::vector<std::string>(first.begin(), first.begin() + 10));
  ASSERT_FALSE((*q)->Remove(seqs(*b)));
  // Delivered but still in the file: never read again.
  EXPECT_EQ((*q)->Documents(), 10u);
  auto next = (*q)->Peek(100, 64 << 20);
  ASSERT_TRUE(next) << next.error().message();
  EXPECT_EQ(texts(*next), std::vector<std::string>(first.begin() + 10, first.end()));

  ASSERT_EQ(::unlink(filler.c_str()), 0);
  const auto later = documents(500, 5);
  ASSERT_TRUE((*q)->Push(records(later)));
  auto rest = (*q)->Peek(100, 64 << 20);
  ASSERT_TRUE(rest);
  std::vector<std::string> want(first.begin() + 10, first.end());
  want.insert(want.end(), later.begin(), later.end());
  EXPECT_EQ(texts(*rest), want);
  EXPECT_EQ((*q)->Documents(), want.size());
}

TEST(PrepareDirectoryTest, CreatesParentsAndRefusesWhatIsNoDirectory) {
  testing::TempDir dir;
  EXPECT_TRUE(PrepareDirectory(dir.Path("a/b/c")));
  EXPECT_TRUE(PrepareDirectory(dir.Path("a/b/c")));  // again: nothing to do
  const std::string file = dir.WriteFile("file", "x");
  for (const std::string& bad : {file, file + "/queue"}) {
    SCOPED_TRACE(bad);
    auto st = PrepareDirectory(bad);
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().message().find("not a directory"), std::string::npos) << st.error().message();
  }
}

}  // namespace
}  // namespace zavel::queue

namespace zavel::queue {
namespace {

// Files at the queue's names changed under an open queue: Verify notices
// before the next write, saves what the log held, or starts afresh and says
// how many documents went.
TEST(QueueFilesTest, VerifyNoticesFilesChangedUnderTheQueue) {
  struct Case {
    const char* name;
    std::function<void(const std::string& path)> change;
    uint64_t keptAfter;     // of the 5 documents pushed before the change
    std::string_view says;  // in the damage's text
  };
  const Case cases[] = {
      {"nothing changed", [](const std::string&) {}, 5, ""},
      {"log deleted", [](const std::string& p) { ASSERT_EQ(::unlink((p + "-wal").c_str()), 0); }, 5,
       "documents waiting were saved into"},
      {"database deleted", [](const std::string& p) { ASSERT_EQ(::unlink(p.c_str()), 0); }, 0,
       "was deleted while the queue was open; moved it to"},
      {"database cut", [](const std::string& p) { ASSERT_EQ(::truncate(p.c_str(), 0), 0); }, 0, "(5 documents lost)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    const std::string path = dir.Path("q.db");
    auto q = Queue::Open(path, uint64_t{1} << 20);
    ASSERT_TRUE(q) << q.error().message();
    const auto docs = documents(0, 5);
    ASSERT_TRUE((*q)->Push(records(docs)));
    c.change(path);
    ASSERT_TRUE((*q)->Verify());
    const auto damage = (*q)->TakeDamage();
    if (c.says.empty()) {
      EXPECT_FALSE(damage);
    } else {
      ASSERT_TRUE(damage);
      EXPECT_NE(damage->message().find(c.says), std::string::npos) << damage->message();
    }
    EXPECT_EQ((*q)->Documents(), c.keptAfter);
    // What Verify left is what the next start finds.
    q->reset();
    auto again = Queue::Open(path, uint64_t{1} << 20);
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ((*again)->Documents(), c.keptAfter);
  }
}

// The files are the agent's alone: created 0600 whatever the umask, an
// existing one tightened; a link, or a file others may write, refused.
TEST(QueueFilesTest, FilesArePrivateAndUntrustedOnesRefused) {
  testing::TempDir dir;
  const std::string path = dir.Path("q.db");
  const mode_t old = ::umask(0);
  {
    auto q = Queue::Open(path, uint64_t{1} << 20);
    ::umask(old);
    ASSERT_TRUE(q) << q.error().message();
    for (const char* suffix : {"", "-wal"}) {
      struct stat st {};
      ASSERT_EQ(::stat((path + suffix).c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, 0600u) << suffix;
    }
  }
  ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
  {
    auto q = Queue::Open(path, uint64_t{1} << 20);
    ASSERT_TRUE(q) << q.error().message();
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
  }
  ASSERT_EQ(::chmod(path.c_str(), 0620), 0);
  auto writable = Queue::Open(path, uint64_t{1} << 20);
  ASSERT_FALSE(writable);
  EXPECT_TRUE(writable.error().Is(ErrorCode::Permission)) << writable.error().message();

  const std::string link = dir.Path("link.db");
  ASSERT_EQ(::symlink(path.c_str(), link.c_str()), 0);
  auto linked = Queue::Open(link, uint64_t{1} << 20);
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().message(), link + " is a symbolic link; the queue does not follow one");
}

}  // namespace
}  // namespace zavel::queue
