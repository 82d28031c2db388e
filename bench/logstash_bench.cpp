// Cost of one Logstash delivery over loopback: one write per document, so a
// pass over thousands of processes is thousands of system calls (plus TLS
// record work where enabled). The pass is encoded once beforehand, as the
// loop does for every output; the peer only drains the socket.

#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "internal/collector/collector.h"
#include "internal/config/config.h"
#include "internal/logger/logger.h"
#include "internal/output/logstash.h"
#include "internal/output/pass.h"

namespace {

using zavel::collector::FieldMap;
using zavel::collector::LabelMap;
using zavel::collector::Metrics;
using zavel::collector::ProcessMetric;

// Accepts one TCP connection on 127.0.0.1 and reads until it closes.
class DrainServer {
 public:
  DrainServer() {
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(listenFd_, 4) != 0 ||
        ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
      return;
    }
    port_ = ntohs(sa.sin_port);
    thread_ = std::thread([this] {
      const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      std::vector<char> buf(1 << 16);
      for (;;) {
        const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
        if (n <= 0) break;
        received_ += static_cast<uint64_t>(n);
      }
      ::close(fd);
    });
  }
  ~DrainServer() {
    ::shutdown(listenFd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    ::close(listenFd_);
  }
  DrainServer(const DrainServer&) = delete;
  DrainServer& operator=(const DrainServer&) = delete;

  [[nodiscard]] uint16_t port() const { return port_; }

 private:
  int listenFd_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
  std::atomic<uint64_t> received_{0};
};

Metrics processSnapshot(int processes) {
  Metrics m;
  m.Hostname = "db-server-01.example.com";
  for (int i = 0; i < processes; ++i) {
    ProcessMetric p;
    p.Timestamp = zavel::Timestamp{1700000000, 123456789, 3600};
    p.Labels = LabelMap{{"name", "worker-" + std::to_string(i)}, {"pid", std::to_string(1000 + i)}};
    p.Fields = FieldMap{
        {"cmdline", std::string("/usr/bin/worker --config /etc/worker/worker.conf --id ") + std::to_string(i)},
        {"cpu_percent", 3.1415926535},
        {"mem_percent", 1.234f},
        {"num_threads", int32_t{12}},
        {"rss", uint64_t{123456789}},
    };
    m.Processes.emplace("worker-" + std::to_string(i), std::move(p));
  }
  return m;
}

// level: the output logger's level; at INFO the first five documents of
// each pass are also logged.
void sendPass(benchmark::State& state, std::string_view level) {
  DrainServer server;
  zavel::config::LogstashConfig cfg;
  cfg.Enabled = true;
  cfg.Host = "127.0.0.1";
  cfg.Port = server.port();
  cfg.Protocol = "tcp";
  cfg.Timeout = 10;
  auto log = zavel::logger::Logger::NewCapturing(zavel::logger::ParseLevel(level));
  const auto clock = zavel::SystemClock();
  auto out = zavel::output::NewLogstashOutput(log, cfg, clock, zavel::net::NewDialer(clock));
  const auto pass = zavel::output::EncodedPass::Encode(processSnapshot(static_cast<int>(state.range(0))), 1700000000);
  zavel::output::DeliveryRequest req;
  req.docs = pass->docs();
  req.passSeconds = pass->wallSeconds();
  for (auto _ : state) {
    if (!out->Deliver(req).status) state.SkipWithError("delivery failed");
    log->ClearCaptured();
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
  (void)out->Close();
}

void BM_LogstashPassTCP(benchmark::State& state) { sendPass(state, "warn"); }
void BM_LogstashPassTCPInfoLog(benchmark::State& state) { sendPass(state, "info"); }

BENCHMARK(BM_LogstashPassTCP)->Arg(100)->Arg(2000)->Arg(10000);
BENCHMARK(BM_LogstashPassTCPInfoLog)->Arg(2000);

}  // namespace

BENCHMARK_MAIN();
