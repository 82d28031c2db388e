// The delivery queue's costs, against peers on loopback:
//   - a pass with the peer up and the queue empty, with and without the
//     queue, for both queued outputs: the queue must cost nothing then;
//   - a 10,000-document pass the peer refuses, queued (one transaction,
//     synced), and the replay of those documents to a peer that takes them;
//   - the store itself beside the floor of any file format: the same bytes
//     appended to a file with one write and one fdatasync.
// Each pass is encoded once beforehand, as the loop does for every output,
// and delivered on the benchmark's thread.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "internal/collector/collector.h"
#include "internal/config/config.h"
#include "internal/logger/logger.h"
#include "internal/output/delivery.h"
#include "internal/output/document.h"
#include "internal/output/elasticsearch/output.h"
#include "internal/output/logstash.h"
#include "internal/output/pass.h"
#include "internal/queue/queue.h"

namespace {

using namespace zavel;
using collector::FieldMap;
using collector::LabelMap;
using collector::Metrics;

int listenLoopback(uint16_t* port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 8) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    ::close(fd);
    return -1;
  }
  *port = ntohs(sa.sin_port);
  return fd;
}

// Answers every HTTP/1.1 request on kept-alive connections, one at a time:
// GET / with a cluster info object, anything else with `status` and an
// accepted (or refused) bulk answer. It reads each body whole, as a cluster
// must, and parses nothing of it.
class BulkPeer {
 public:
  BulkPeer() {
    fd_ = listenLoopback(&port_);
    thread_ = std::thread([this] {
      for (;;) {
        const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        const int one = 1;
        ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        serve(c);
        ::close(c);
      }
    });
  }
  ~BulkPeer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    if (thread_.joinable()) thread_.join();
  }
  BulkPeer(const BulkPeer&) = delete;
  BulkPeer& operator=(const BulkPeer&) = delete;

  [[nodiscard]] std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::atomic<int> status{200};

 private:
  void serve(int c) {
    std::string in;
    std::vector<char> buf(1 << 16);
    for (;;) {
      size_t end;
      while ((end = in.find("\r\n\r\n")) == std::string::npos) {
        const ssize_t n = ::recv(c, buf.data(), buf.size(), 0);
        if (n <= 0) return;
        in.append(buf.data(), static_cast<size_t>(n));
      }
      size_t length = 0;
      for (const char* key : {"Content-Length:", "content-length:"}) {
        if (const size_t at = in.find(key); at != std::string::npos && at < end) {
          length = std::strtoul(in.c_str() + at + std::strlen(key), nullptr, 10);
        }
      }
      const bool info = in.starts_with("GET / ");
      while (in.size() < end + 4 + length) {
        const ssize_t n = ::recv(c, buf.data(), buf.size(), 0);
        if (n <= 0) return;
        in.append(buf.data(), static_cast<size_t>(n));
      }
      in.erase(0, end + 4 + length);
      const int st = info ? 200 : status.load();
      const std::string body = info       ? R"({"cluster_name":"bench","version":{"number":"8.11.1"}})"
                               : st < 300 ? R"({"took":1,"errors":false,"items":[]})"
                                          : R"({"error":"refused"})";
      const std::string answer =
          "HTTP/1.1 " + std::to_string(st) +
          " X\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
      if (::send(c, answer.data(), answer.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(answer.size())) return;
    }
  }

  int fd_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
};

// Accepts TCP connections on 127.0.0.1 and reads until each closes.
class DrainPeer {
 public:
  DrainPeer() {
    fd_ = listenLoopback(&port_);
    thread_ = std::thread([this] {
      for (;;) {
        const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        std::vector<char> buf(1 << 16);
        while (::recv(c, buf.data(), buf.size(), 0) > 0) {
        }
        ::close(c);
      }
    });
  }
  ~DrainPeer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    if (thread_.joinable()) thread_.join();
  }
  DrainPeer(const DrainPeer&) = delete;
  DrainPeer& operator=(const DrainPeer&) = delete;
  [[nodiscard]] uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
};

// n documents: a tenth list metrics, the rest process records (about 330
// bytes each).
Metrics snapshot(int n) {
  Metrics m;
  m.Hostname = "db-server-01.example.com";
  const Timestamp ts{1700000000, 123456789, 3600};
  for (int i = 0; i < n / 10; ++i) {
    collector::Metric metric;
    metric.Name = "disk.read_bytes";
    metric.Value = 123456.789 + i;
    metric.Timestamp = ts;
    metric.Labels = LabelMap{{"device", "nvme0n" + std::to_string(i)}, {"type", "read"}};
    m.EditList(collector::kDisk).push_back(std::move(metric));
  }
  for (int i = 0; i < n - n / 10; ++i) {
    auto& p = m.Processes["proc-" + std::to_string(i)];
    p.Timestamp = ts;
    p.Labels = LabelMap{{"name", "proc-" + std::to_string(i)}, {"pid", std::to_string(1000 + i)}};
    p.Fields = FieldMap{
        {"cmdline", std::string("/usr/sbin/daemon --config /etc/daemon/daemon.conf --foreground")},
        {"cpu_percent", 3.1415926535},
        {"mem_percent", 1.234f},
        {"num_threads", int32_t{12}},
        {"rss", uint64_t{123456789}},
    };
  }
  return m;
}

// The snapshot's documents, encoded as a failed pass queues them.
std::vector<std::string> encoded(const Metrics& m) {
  std::vector<std::string> docs;
  output::WalkDocuments(m, [&](const output::DocumentView& d) {
    std::string s;
    if (output::AppendDocument(s, d)) docs.push_back(std::move(s));
    return true;
  });
  return docs;
}

// A folder under the build's temporary directory (the disk the agent's
// queue would be on), removed at the end.
struct ScratchDir {
  ScratchDir() {
    char tmpl[] = "zavel-queue-bench-XXXXXX";
    path = ::mkdtemp(tmpl) != nullptr ? tmpl : ".";
  }
  ~ScratchDir() {
    for (const char* suffix : {"/q.db", "/q.db-wal", "/q.db-shm", "/floor"}) ::unlink((path + suffix).c_str());
    ::rmdir(path.c_str());
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  std::string path;
};

std::unique_ptr<queue::Queue> openQueue(const ScratchDir& dir) {
  ::unlink((dir.path + "/q.db").c_str());
  auto q = queue::Queue::Open(dir.path + "/q.db", uint64_t{256} << 20);
  return q ? std::move(*q) : nullptr;
}

// The outputs as the agent builds them, never started: a pass is delivered,
// a queue replayed, on the benchmark's thread.
std::unique_ptr<output::DeliveringOutput> elasticsearch(const BulkPeer& peer,
                                                        const std::shared_ptr<logger::Logger>& log) {
  config::ElasticsearchConfig c;
  c.URL = peer.URL();
  c.Index = "metrics";
  auto out = output::NewElasticsearchOutput(c, log, SystemClock());
  if (!out) return nullptr;
  return std::make_unique<output::DeliveringOutput>("elasticsearch", std::move(*out), nullptr, log, SystemClock());
}

std::unique_ptr<output::DeliveringOutput> logstash(const DrainPeer& peer, const std::shared_ptr<logger::Logger>& log) {
  config::LogstashConfig c;
  c.Enabled = true;
  c.Host = "127.0.0.1";
  c.Port = peer.port();
  c.Protocol = "tcp";
  c.Timeout = 10;
  const auto clock = SystemClock();
  return std::make_unique<output::DeliveringOutput>(
      "logstash", output::NewLogstashOutput(log, c, clock, net::NewDialer(clock)), nullptr, log, clock);
}

// A pass as the loop hands it over, encoded once.
output::Pass passOf(const Metrics& m) {
  static uint64_t id = 0;
  return output::Pass{++id, m, output::EncodedPass::Encode(m, 1700000000)};
}

bool delivered(output::Output& out, const output::Pass& pass) {
  const auto st = out.Send(pass);
  return !st || *st;
}

// A full pass with the peer up; range(1): 1 with an (empty) queue.
void BM_ElasticsearchPass(benchmark::State& state) {
  BulkPeer peer;
  ScratchDir dir;
  auto log = logger::Logger::NewCapturing(logger::LogLevel::WARN);
  auto out = elasticsearch(peer, log);
  if (!out) return state.SkipWithError("no output");
  if (state.range(1) == 1) out->UseQueue(openQueue(dir));
  const Metrics m = snapshot(static_cast<int>(state.range(0)));
  const output::Pass pass = passOf(m);
  for (auto _ : state) {
    if (!delivered(*out, pass)) state.SkipWithError("send failed");
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ElasticsearchPass)->ArgsProduct({{1000, 10000}, {0, 1}})->Unit(benchmark::kMillisecond);

void BM_LogstashPass(benchmark::State& state) {
  DrainPeer peer;
  ScratchDir dir;
  auto log = logger::Logger::NewCapturing(logger::LogLevel::WARN);
  auto out = logstash(peer, log);
  if (state.range(1) == 1) out->UseQueue(openQueue(dir));
  const Metrics m = snapshot(static_cast<int>(state.range(0)));
  const output::Pass pass = passOf(m);
  for (auto _ : state) {
    if (!delivered(*out, pass)) state.SkipWithError("send failed");
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_LogstashPass)->ArgsProduct({{1000, 10000}, {0, 1}})->Unit(benchmark::kMillisecond);

// A pass the cluster refuses: one bulk request, then its documents queued
// in one synced transaction.
void BM_ElasticsearchQueueRefusedPass(benchmark::State& state) {
  BulkPeer peer;
  ScratchDir dir;
  auto log = logger::Logger::NewCapturing(logger::LogLevel::WARN);
  auto out = elasticsearch(peer, log);
  if (!out) return state.SkipWithError("no output");
  out->UseQueue(openQueue(dir));
  peer.status = 400;
  const Metrics m = snapshot(static_cast<int>(state.range(0)));
  const output::Pass pass = passOf(m);
  for (auto _ : state) {
    if (delivered(*out, pass)) state.SkipWithError("the pass was not refused");
    state.PauseTiming();
    peer.status = 200;
    out->ReplayNow();
    peer.status = 400;
    log->ClearCaptured();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ElasticsearchQueueRefusedPass)->Arg(10000)->Unit(benchmark::kMillisecond);

// The replay of a queued 10,000-document pass to a cluster that takes it:
// reading the queue, the bulk requests into each document's daily index,
// and removing what was delivered.
void BM_ElasticsearchReplay(benchmark::State& state) {
  BulkPeer peer;
  ScratchDir dir;
  auto log = logger::Logger::NewCapturing(logger::LogLevel::WARN);
  auto out = elasticsearch(peer, log);
  if (!out) return state.SkipWithError("no output");
  out->UseQueue(openQueue(dir));
  const Metrics m = snapshot(static_cast<int>(state.range(0)));
  const output::Pass pass = passOf(m);
  for (auto _ : state) {
    state.PauseTiming();
    peer.status = 400;
    (void)out->Send(pass);
    peer.status = 200;
    log->ClearCaptured();
    state.ResumeTiming();
    out->ReplayNow();
    if (out->Figures()->documents != 0) state.SkipWithError("replay left documents");
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ElasticsearchReplay)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_LogstashReplay(benchmark::State& state) {
  DrainPeer peer;
  ScratchDir dir;
  auto log = logger::Logger::NewCapturing(logger::LogLevel::WARN);
  auto out = logstash(peer, log);
  auto q = openQueue(dir);
  queue::Queue* raw = q.get();
  out->UseQueue(std::move(q));
  const Metrics m = snapshot(static_cast<int>(state.range(0)));
  const std::vector<std::string> docs = encoded(m);
  std::vector<queue::Record> records;
  for (const auto& d : docs) records.push_back(queue::Record{1700000000, d});
  for (auto _ : state) {
    state.PauseTiming();
    (void)raw->Push(records);
    log->ClearCaptured();
    state.ResumeTiming();
    out->ReplayNow();
    if (raw->Documents() != 0) state.SkipWithError("replay left documents");
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

// The store alone: a 10,000-document pass pushed in one synced
// transaction, read back and removed; beside it the floor of any file
// format, the same bytes appended with one write and one fdatasync.
void BM_StorePushPeekRemove(benchmark::State& state) {
  ScratchDir dir;
  auto q = openQueue(dir);
  const Metrics m = snapshot(static_cast<int>(state.range(0)));
  const std::vector<std::string> docs = encoded(m);
  std::vector<queue::Record> records;
  for (const auto& d : docs) records.push_back(queue::Record{1700000000, d});
  for (auto _ : state) {
    if (!q->Push(records)) state.SkipWithError("push failed");
    auto b = q->Peek(records.size(), size_t{64} << 20);
    if (!b) return state.SkipWithError("peek failed");
    std::vector<int64_t> seqs;
    for (const auto& r : b->records) seqs.push_back(r.seq);
    if (!q->Remove(seqs)) state.SkipWithError("remove failed");
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_StorePushPeekRemove)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_StorePush(benchmark::State& state) {
  ScratchDir dir;
  auto q = openQueue(dir);
  const Metrics m = snapshot(static_cast<int>(state.range(0)));
  const std::vector<std::string> docs = encoded(m);
  std::vector<queue::Record> records;
  for (const auto& d : docs) records.push_back(queue::Record{1700000000, d});
  for (auto _ : state) {
    if (!q->Push(records)) state.SkipWithError("push failed");
    state.PauseTiming();
    auto b = q->Peek(records.size(), size_t{64} << 20);
    std::vector<int64_t> seqs;
    for (const auto& r : b->records) seqs.push_back(r.seq);
    (void)q->Remove(seqs);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_StorePush)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FloorAppendSync(benchmark::State& state) {
  ScratchDir dir;
  const Metrics m = snapshot(static_cast<int>(state.range(0)));
  std::string bytes;
  output::WalkDocuments(m, [&](const output::DocumentView& d) {
    // What a hand-written format needs at least: length, stamp, checksum.
    bytes.append(16, '\0');
    (void)output::AppendDocument(bytes, d);
    return true;
  });
  const std::string path = dir.path + "/floor";
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  for (auto _ : state) {
    if (::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()) || ::fdatasync(fd) != 0) {
      state.SkipWithError("write failed");
    }
    state.PauseTiming();
    if (::ftruncate(fd, 0) != 0) state.SkipWithError("truncate failed");
    state.ResumeTiming();
  }
  ::close(fd);
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_FloorAppendSync)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK(BM_LogstashReplay)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
