// The scrape endpoint's costs at 10,000 processes (asked for): what a pass
// adds to build its series, and what one scrape takes to render them with
// the loop's figures, and a whole scrape over loopback.

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "internal/collector/collector.h"
#include "internal/common/fd.h"
#include "internal/output/prometheus/exposition.h"
#include "internal/output/prometheus/output.h"

namespace {

using zavel::collector::FieldMap;
using zavel::collector::LabelMap;
using zavel::collector::Metric;
using zavel::collector::Metrics;
using zavel::collector::ProcessMetric;
namespace prom = zavel::output::prometheus;

// A host's pass: 16 CPUs, memory, 8 file systems, 16 interfaces and the
// given number of processes, each under its own name.
Metrics snapshot(int processes) {
  Metrics m;
  // Only the snapshot has a time set; the metrics below pass {} for their own timestamp.
  m.Timestamp.seconds = 1700000000;
  auto& cpu = m.EditList(zavel::collector::kCPU);
  cpu.push_back(Metric{"cpu.usage", 12, {}, LabelMap{{"type", "total"}}, FieldMap{{"user", int64_t{8}}}});
  // Together with the total above, this makes 17 cpu.usage entries: one labelled total and cores 0
  // to 15, told apart by the core label.
  for (int i = 0; i < 16; ++i) {
    cpu.push_back(Metric{"cpu.usage", 10.5, {}, LabelMap{{"type", "core"}, {"core", std::to_string(i)}}, FieldMap{}});
  }
  auto& mem = m.EditList(zavel::collector::kMemory);
  for (const char* n : {"memory.total", "memory.used", "memory.free", "memory.usage_percent"}) {
    mem.push_back(Metric{n, 123456789, {}, LabelMap{{"type", "virtual"}}, FieldMap{}});
  }
  auto& disk = m.EditList(zavel::collector::kDisk);
  for (int i = 0; i < 8; ++i) {
    disk.push_back(Metric{"disk.total",
                          1e12,
                          {},
                          LabelMap{{"device", "/dev/sd" + std::to_string(i)}, {"mountpoint", "/m" + std::to_string(i)}},
                          FieldMap{}});
  }
  auto& net = m.EditList(zavel::collector::kNetwork);
  for (int i = 0; i < 16; ++i) {
    net.push_back(
        Metric{"network.bytes_recv", 1e9, {}, LabelMap{{"interface", "eth" + std::to_string(i)}}, FieldMap{}});
  }
  for (int i = 0; i < processes; ++i) {
    // The name is also the key in m.Processes, so it has to differ for each process. A repeated
    // name would overwrite the earlier entry and leave fewer processes than the benchmark's
    // argument says.
    const std::string name = "worker-" + std::to_string(i);
    m.Processes[name] = ProcessMetric{"process",
                                      {},
                                      LabelMap{{"name", name}, {"pid", std::to_string(100000 + i)}},
                                      FieldMap{{"cmdline", std::string("/usr/bin/worker --id ") + std::to_string(i)},
                                               {"cpu_percent", 3.1415926535},
                                               {"mem_percent", 1.234f},
                                               {"num_threads", int32_t{12}},
                                               {"create_time", int64_t{1699999000123}},
                                               {"rss", uint64_t{123456789}},
                                               {"vms", uint64_t{4567890123}}}};
  }
  return m;
}

// The snapshot is made once, outside the timing. Each iteration builds a fresh Exposition and
// destroys it at the end of the loop body, so freeing it is timed as well. The run with 0
// processes gives the cost of the host series alone; subtracting it from the run with 10000 leaves
// the share of the processes.
void buildPass(benchmark::State& state) {
  const Metrics m = snapshot(static_cast<int>(state.range(0)));
  size_t bytes = 0;
  for (auto _ : state) {
    const prom::Exposition e = prom::Build(m, true);
    // Copied out because e is gone when the iteration ends, while the counter is set after the
    // loop.
    bytes = e.bytes;
    benchmark::DoNotOptimize(e.families.data());
  }
  state.counters["exposition_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(buildPass)->Arg(0)->Arg(10000)->Unit(benchmark::kMillisecond);

void renderScrape(benchmark::State& state) {
  const Metrics m = snapshot(static_cast<int>(state.range(0)));
  // Built once before the loop, so that only Render is timed; every iteration renders from this
  // same exposition.
  const prom::Exposition e = prom::Build(m, true);
  zavel::output::LiveFigures::View live;
  // One output with queue figures, so that the live part of the rendering has something to write
  // besides the series of the pass.
  live.outputs.push_back({"elasticsearch", 3, zavel::output::QueueFigures{10, 0}});
  for (auto _ : state) {
    const std::string body = prom::Render(&e, live, "0.1.0", prom::Format::OpenMetrics);
    benchmark::DoNotOptimize(body.data());
  }
}
BENCHMARK(renderScrape)->Arg(0)->Arg(10000)->Unit(benchmark::kMillisecond);

// A whole scrape over loopback: connect, GET, the answer read to its end.
void scrapeOverLoopback(benchmark::State& state) {
  const Metrics m = snapshot(static_cast<int>(state.range(0)));
  // The pass is sent once, before Listen, so a pass has already been handed over when the first
  // request arrives. No further pass is sent, which keeps the scrapes comparable.
  prom::PrometheusOutput o(true, "0.1.0");
  (void)o.Send(zavel::output::Pass(1, m, 0));
  prom::ListenerOptions options;
  // Port 0 lets the kernel pick a free port, so the run cannot collide with a service already on
  // the host; the loop asks o.port() for the number actually bound.
  options.listen = "127.0.0.1:0";
  options.path = "/metrics";
  if (auto st = o.Listen(options); !st) {
    state.SkipWithError(st.error().message().c_str());
    return;
  }
  // Connection: close matters to the read loop below, which takes the end of the stream as the end
  // of the answer and parses no length. On a connection kept open, that read would wait for more
  // data. The second benchmark argument decides whether the gzip header is added: {10000, 1} sends
  // it, {10000, 0} does not.
  const std::string request =
      std::string("GET /metrics HTTP/1.1\r\nHost: x\r\nAccept: application/openmetrics-text\r\n") +
      (state.range(1) != 0 ? "Accept-Encoding: gzip\r\n" : "") + "Connection: close\r\n\r\n";
  size_t bytes = 0;
  std::vector<char> buf(1 << 16);
  for (auto _ : state) {
    // A new socket for each iteration, since the previous connection is used up by its single
    // answer. Connection setup is thus part of the measured time.
    zavel::Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(o.port());
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // MSG_NOSIGNAL makes a send to a closed peer return an error, which is reported below, where
    // SIGPIPE would by default end the whole benchmark process.
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL) < 0) {
      state.SkipWithError("no connection");
      break;
    }
    // Reset for each scrape so that the counter reports the size of the last answer and not a sum
    // over iterations. The count is of raw bytes from the socket, so it includes the HTTP headers
    // and, for a gzip answer, the compressed size.
    bytes = 0;
    for (ssize_t n; (n = ::read(fd.get(), buf.data(), buf.size())) > 0;) bytes += static_cast<size_t>(n);
  }
  state.counters["answer_bytes"] = static_cast<double>(bytes);
  (void)o.Close();
}
// The second argument: the scraper accepts gzip (as Prometheus does).
BENCHMARK(scrapeOverLoopback)
    ->Args({0, 0})
    ->Args({10000, 0})
    ->Args({10000, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
