#include "internal/agent/agent.h"

#include <sched.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "internal/agent/cmdline.h"
#include "internal/agent/loop.h"
#include "internal/collector/collector.h"
#include "internal/common/clock.h"
#include "internal/common/console.h"
#include "internal/common/error.h"
#include "internal/common/format.h"
#include "internal/common/io.h"
#include "internal/hoststat/source.h"
#include "internal/output/check.h"
#include "internal/output/output.h"

namespace zavel::agent {

namespace {

void printStdout(const std::string& line) { (void)Console::Stdout().Write(line + "\n"); }

void printStderr(const std::string& text) { (void)!::write(STDERR_FILENO, text.data(), text.size()); }

constexpr const char* buildArch() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__i386__)
  return "386";
#elif defined(__arm__)
  return "arm";
#elif defined(__riscv) && __riscv_xlen == 64
  return "riscv64";
#elif defined(__powerpc64__) && defined(__LITTLE_ENDIAN__)
  return "ppc64le";
#elif defined(__s390x__)
  return "s390x";
#else
  return "unknown";
#endif
}

std::string join(const std::vector<std::string>& parts) {
  std::string s;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) s += ", ";
    s += parts[i];
  }
  return s;
}

// A ticker every `seconds`, whose first tick comes `firstOffset` later than
// one period after now.
int timerFd(int64_t seconds, std::chrono::nanoseconds firstOffset = {}) {
  const int fd = ::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
  if (fd < 0) return -1;
  itimerspec spec{};
  const auto offset = std::chrono::duration_cast<std::chrono::seconds>(firstOffset);
  spec.it_value.tv_sec = static_cast<time_t>(seconds + offset.count());
  spec.it_value.tv_nsec = static_cast<long>((firstOffset - offset).count());
  spec.it_interval.tv_sec = static_cast<time_t>(seconds);
  if (::timerfd_settime(fd, 0, &spec, nullptr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A fresh random offset in [0, jitter) seconds, at most one interval, so
// that agents started together spread their passes.
std::chrono::nanoseconds firstPassOffset(int64_t intervalSeconds, int64_t jitterSeconds) {
  const int64_t bound = std::min(intervalSeconds, jitterSeconds);
  if (bound <= 0) return {};
  std::mt19937_64 rng(std::random_device{}());
  return std::chrono::nanoseconds(std::uniform_int_distribution<int64_t>(0, bound * 1'000'000'000 - 1)(rng));
}

// A regular file whose group or other read bit is set. A file that cannot
// be looked at is left to whoever opens it to report.
bool readableByOthers(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  return (st.st_mode & (S_IRGRP | S_IROTH)) != 0;
}

// A timer that fired several times while a pass ran still counts as one
// tick: the expiration count is read and dropped.
void drain(int fd) {
  uint64_t expirations = 0;
  (void)!::read(fd, &expirations, sizeof expirations);
}

const char* signalName(uint32_t signo) {
  switch (signo) {
    case SIGINT:
      return "interrupt";
    case SIGTERM:
      return "terminated";
    default:
      return "signal";
  }
}

}  // namespace

int UsableCPUs() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return n;
  }
  const long n = ::sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<int>(n) : 1;
}

void LogStartupSummary(logger::Logger& log, const config::Config& cfg, int cpus) {
  log.Info("System: OS={} ARCH={} CPUs={}", "linux", buildArch(), cpus);

  std::vector<std::string> collectors;
  for (const collector::Registration& row : collector::Registry()) {
    if (row.enabled(cfg)) collectors.emplace_back(row.name);
  }
  log.Info("Enabled collectors: {}", join(collectors));

  std::vector<std::string> outputs;
  const auto& o = cfg.Output;
  if (o.Stdout.Enabled) outputs.emplace_back("stdout");
  if (o.Elasticsearch.Enabled)
    outputs.push_back("elasticsearch(" + MaskURLPasswords(o.Elasticsearch.URL, o.Elasticsearch.URLs) + ")");
  if (o.Syslog.Enabled) outputs.push_back("syslog(" + cfg.Log.MetricsTag + ")");
  if (o.Logstash.Enabled) outputs.push_back(fmt::format("logstash({}:{})", o.Logstash.Host, o.Logstash.Port));
  log.Info("Enabled outputs: {}", join(outputs));

  if (cfg.Process.Enabled) {
    if (cfg.Process.CollectAll) {
      log.Info("Collecting all processes");
    } else {
      log.Info("Process monitoring: collect_all={} patterns={}", FormatBool(false), cfg.Process.NameRegexes.size());
      for (const auto& p : cfg.Process.NameRegexes) log.Debug("Process pattern: {}", p);
    }
  }
  if (cfg.Disk.Enabled) {
    log.Info("Disk monitoring: collect_all={} devices={} mountpoints={}", FormatBool(cfg.Disk.CollectAll),
             FormatList(cfg.Disk.Devices), FormatList(cfg.Disk.Mountpoints));
  }
}

void LogConfigurationWarnings(logger::Logger& log, const config::Config& cfg) {
  // Unknown keys are ignored, so a misspelt one ("enable", "memroy") would
  // otherwise turn a collector or an output off without a word.
  if (!cfg.UnknownKeys.empty()) {
    constexpr size_t kMaxKeyBytes = 128;  // keys are the file's text: keep the line short
    std::vector<std::string> keys;
    keys.reserve(cfg.UnknownKeys.size());
    for (const auto& k : cfg.UnknownKeys) {
      keys.push_back(k.size() > kMaxKeyBytes ? k.substr(0, kMaxKeyBytes) + "..." : k);
    }
    if (cfg.UnknownKeysNotListed > 0) {
      log.Warn("Unknown configuration keys ignored: {} and {} more", FormatList(keys), cfg.UnknownKeysNotListed);
    } else {
      log.Warn("Unknown configuration keys ignored: {}", FormatList(keys));
    }
  }
  bool anyCollector = false;
  for (const collector::Registration& row : collector::Registry()) anyCollector = anyCollector || row.enabled(cfg);
  if (!anyCollector) log.Warn("No collector is enabled: the agent will send no metrics");
}

void LogSecretFileWarnings(logger::Logger& log, const config::Config& cfg, const std::string& configPath) {
  if (readableByOthers(configPath)) {
    log.Warn("Configuration file {} is readable by other users; it may hold passwords: chmod 600 it", configPath);
  }
  const std::string& key = cfg.Output.Logstash.KeyFile;
  if (!key.empty() && readableByOthers(key)) {
    log.Warn("Client key file {} is readable by other users: chmod 600 it", key);
  }
}

int Main(int argc, char** argv) {
  const int cpus = UsableCPUs();  // counted once, at process start
  // A peer that resets a connection must never end the agent.
  ::signal(SIGPIPE, SIG_IGN);

  // SIGINT and SIGTERM are blocked before any thread exists, so every thread
  // (resolver and statfs workers included) inherits the mask: a stop signal
  // can only reach the waiter below, never end the process unannounced.
  sigset_t mask;
  sigemptyset(&mask);
  sigaddset(&mask, SIGINT);
  sigaddset(&mask, SIGTERM);
  if (::pthread_sigmask(SIG_BLOCK, &mask, nullptr) != 0) {
    printStdout("Failed to block SIGINT and SIGTERM: " + ErrnoText(errno));
    return 1;
  }

  // The first stop signal is the one named: a thread waits for the two
  // signals as they arrive and keeps the first. Read from a queue of pending
  // signals instead, SIGINT would come out before an earlier SIGTERM. The
  // thread starts before anything can wait on a reader (a syslog daemon or
  // a console that stopped reading), so that a stop during start-up cuts
  // those waits short too; the loop takes the signal once it runs.
  static std::atomic<int> firstSignal{0};
  const int sigFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (sigFd >= 0) {
    std::thread([mask, sigFd] {
      for (;;) {
        int signo = 0;
        if (::sigwait(&mask, &signo) != 0) continue;
        // Any wait on a console or syslog daemon that stopped reading ends
        // now, so the loop gets to the signal within the pass it is in.
        RequestStop();
        int none = 0;
        if (firstSignal.compare_exchange_strong(none, signo)) {
          const uint64_t one = 1;
          (void)!::write(sigFd, &one, sizeof one);
        }
      }
    }).detach();
  }

  const std::string program = argc > 0 ? argv[0] : "zavel-monitor";
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  const CommandLine cl = ParseCommandLine(program, args);
  if (cl.action == CommandLine::Action::Help) {
    printStderr(cl.message);
    return 0;
  }
  if (cl.action == CommandLine::Action::Error) {
    printStderr(cl.message);
    return 2;
  }

  auto cfgOr = config::Load(cl.configPath);
  if (!cfgOr) {
    printStdout("Failed to load configuration: " + cfgOr.error().message());
    return 1;
  }
  const config::Config cfg = std::move(*cfgOr);
  if (cl.test) return RunTestMode(cfg, cpus);

  auto source = std::make_shared<hoststat::Source>(hoststat::Roots::FromEnvironment(), hoststat::RealKernel());
  source->EnableBootTimeCache();

  const bool ownLogger = cfg.Log.Enabled;
  auto logOr = ownLogger ? logger::Logger::New(cfg.Log.Tag, cfg.Log.Level, cfg.Log.ToConsole)
                         : logger::Logger::New("zavel-monitor", "info", true);
  if (!logOr) {
    // Without a reachable syslog daemon nothing else could log either.
    printStdout("Failed to initialize logger: " + logOr.error().message());
    return 1;
  }
  std::shared_ptr<logger::Logger> log = std::move(*logOr);

  log->Info("Zavel Monitor starting...");
  LogStartupSummary(*log, cfg, cpus);
  LogConfigurationWarnings(*log, cfg);
  LogSecretFileWarnings(*log, cfg, cl.configPath);

  collector::Collectors collectors = collector::InitCollectors(cfg, log, source);
  log->Info("Initialized {} collectors and {} process collectors", collectors.collectors.size(),
            collectors.processCollectors.size());

  std::vector<std::unique_ptr<output::Output>> outputs = output::InitOutputs(cfg, output::DefaultDependencies());
  if (outputs.empty()) {
    log->Error("No outputs configured or initialization failed");
    return 1;
  }
  log->Info("Initialized {} outputs", outputs.size());

  // The opt-in delivery queue: one per output that can keep one. A queue
  // that cannot be opened is a promise the agent cannot keep: it stops.
  if (cfg.Queue.Enabled) {
    if (auto st = output::OpenQueues(outputs, cfg.Queue); !st) {
      log->Error("Failed to open the delivery queue: {}", st.error().message());
      return 1;
    }
  }

  const int64_t interval = cfg.Collection.IntervalSeconds;
  const auto offset = firstPassOffset(interval, cfg.Collection.JitterSeconds);
  const int collectFd = timerFd(interval, offset);
  if (cfg.Collection.JitterSeconds > 0) {
    log->Info("Zavel Monitor started. Collecting metrics every {} seconds (first pass offset by {:.3f} seconds)",
              interval, std::chrono::duration<double>(offset).count());
  } else {
    log->Info("Zavel Monitor started. Collecting metrics every {} seconds", interval);
  }
  const int resourceFd = timerFd(60);

  auto collect = [&] { return collector::CollectAll(collectors); };
  Runner runner(log, &outputs, interval, collect, SystemClock());
  runner.ReportTo(collectors.figures);
  // Each network output delivers on its own worker from now on; documents
  // an earlier run queued go out there, before the first pass.
  runner.Start();

  const int ep = ::epoll_create1(EPOLL_CLOEXEC);
  if (sigFd < 0 || collectFd < 0 || resourceFd < 0 || ep < 0) {
    log->Error("Failed to set up the main loop: {}", ErrnoText(errno));
    return 1;
  }
  const int outcomeFd = runner.OutcomeFd();
  for (int fd : {sigFd, collectFd, resourceFd, outcomeFd}) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = fd;
    // A source left out of the set would never be ready: no tick, or no
    // shutdown on a signal.
    if (::epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev) != 0) {
      log->Error("Failed to set up the main loop: {}", ErrnoText(errno));
      return 1;
    }
  }

  std::mt19937 rng(std::random_device{}());
  for (;;) {
    epoll_event events[4];
    const int n = ::epoll_wait(ep, events, 4, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      log->Error("Main loop failed: {}", ErrnoText(errno));
      runner.CloseOutputs();
      return 1;
    }
    if (n == 0) continue;
    // When several sources are ready, each has the same chance; the others
    // stay ready for the next turn.
    int fd = events[std::uniform_int_distribution<int>(0, n - 1)(rng)].data.fd;
    // No pass starts once a stop signal has come, even when its tick was
    // ready first.
    if (fd == collectFd && firstSignal.load() != 0) fd = sigFd;
    if (fd == outcomeFd) {
      if (auto status = runner.TakeOutcomes()) return *status;
      continue;
    }
    if (fd == sigFd) {
      drain(sigFd);
      const int signo = firstSignal.load();
      if (signo == 0) continue;
      log->Info("Received signal {}, shutting down...", signalName(static_cast<uint32_t>(signo)));
      runner.CloseOutputs();
      ::close(resourceFd);
      ::close(collectFd);
      if (ownLogger) (void)log->Close();
      return 0;
    }
    if (fd == resourceFd) {
      drain(resourceFd);
      runner.ResourceTick();
      continue;
    }
    if (fd == collectFd) {
      drain(collectFd);
      if (auto status = runner.CollectionTick()) return *status;
    }
  }
}

}  // namespace zavel::agent
