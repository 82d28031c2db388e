#include "internal/agent/agent.h"

#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "internal/agent/cmdline.h"
#include "internal/agent/loop.h"
#include "internal/agent/reload.h"
#include "internal/agent/signals.h"
#include "internal/agent/startup_log.h"
#include "internal/collector/collector.h"
#include "internal/common/clock.h"
#include "internal/common/console.h"
#include "internal/common/error.h"
#include "internal/common/fd.h"
#include "internal/common/io.h"
#include "internal/hoststat/self.h"
#include "internal/hoststat/source.h"
#include "internal/output/check.h"
#include "internal/output/output.h"

namespace zavel::agent {

namespace {

void printStderr(const std::string& text) { (void)!::write(STDERR_FILENO, text.data(), text.size()); }

// Sets the ticker to tick every `seconds`, the first tick `firstOffset`
// later than one period after now. A tick already due is dropped.
bool rearm(int fd, int64_t seconds, std::chrono::nanoseconds firstOffset = {}) {
  itimerspec spec{};
  const auto offset = std::chrono::duration_cast<std::chrono::seconds>(firstOffset);
  spec.it_value.tv_sec = static_cast<time_t>(seconds + offset.count());
  spec.it_value.tv_nsec = static_cast<long>((firstOffset - offset).count());
  spec.it_interval.tv_sec = static_cast<time_t>(seconds);
  return ::timerfd_settime(fd, 0, &spec, nullptr) == 0;
}

// A ticker as rearm sets it; none when the kernel gives none.
Fd timerFd(int64_t seconds, std::chrono::nanoseconds firstOffset = {}) {
  Fd fd(::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK));
  if (!fd.valid()) return fd;
  if (!rearm(fd.get(), seconds, firstOffset)) return Fd();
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

// A timer that fired several times while a pass ran still counts as one
// tick: the expiration count is read and dropped.
void drain(int fd) {
  uint64_t expirations = 0;
  (void)!::read(fd, &expirations, sizeof expirations);
}

}  // namespace

int Main(int argc, char** argv) {
  const int cpus = hoststat::UsableCPUs();  // counted once, at process start
  // A peer that resets a connection must never end the agent.
  ::signal(SIGPIPE, SIG_IGN);

  // SIGINT and SIGTERM are blocked before any thread exists, and their
  // waiter runs before anything can wait on a reader (a syslog daemon or a
  // console that stopped reading), so that a stop during start-up cuts
  // those waits short too; the loop takes the signal once it runs.
  auto started = StopSignals::Start();
  if (!started) {
    PrintLine("Failed to block SIGINT and SIGTERM: " + started.error().message());
    return 1;
  }
  const std::unique_ptr<StopSignals> signals = std::move(*started);

  const std::string program = argc > 0 ? argv[0] : "zavel-monitor";
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  const CommandLine cl = ParseCommandLine(program, args);
  if (cl.action == CommandLine::Action::Help) {
    printStderr(cl.message);
    return 0;
  }
  if (cl.action == CommandLine::Action::Version) {
    PrintLine(VersionText());
    return 0;
  }
  if (cl.action == CommandLine::Action::Error) {
    printStderr(cl.message);
    return 2;
  }

  auto cfgOr = config::Load(cl.configPath);
  if (!cfgOr) {
    PrintLine("Failed to load configuration: " + cfgOr.error().message());
    return 1;
  }
  config::Config cfg = std::move(*cfgOr);
  if (cl.test) return RunTestMode(cfg, cl.configPath, cpus);

  // A stop calls off the pass's statfs wait: a dead mount never holds the agent.
  auto source = std::make_shared<hoststat::Source>(hoststat::Roots::FromEnvironment(),
                                                   hoststat::RealKernel(SystemClock(), StopFd()));
  source->EnableBootTimeCache();

  const bool ownLogger = cfg.Log.Enabled;
  auto logOr = ownLogger ? logger::Logger::New(cfg.Log.Tag, cfg.Log.Level, cfg.Log.ToConsole)
                         : logger::Logger::New("zavel-monitor", "info", true);
  if (!logOr) {
    // Without a reachable syslog daemon nothing else could log either.
    PrintLine("Failed to initialize logger: " + logOr.error().message());
    return 1;
  }
  std::shared_ptr<logger::Logger> log = std::move(*logOr);

  log->Info("Zavel Monitor starting...");
  LogVersion(*log);
  LogStartupSummary(*log, cfg, cpus);
  LogConfigurationWarnings(*log, cfg);
  LogSecretFileWarnings(*log, cfg, cl.configPath);

  // Per-process files are read in batches where the kernel allows it;
  // decided once, here, and only when a collector reads them.
  if (cfg.Process.Enabled || cfg.System.Enabled) {
    auto reads = hoststat::ChooseProcReads(hoststat::ProcReadModeFromEnvironment());
    if (reads.why.empty()) {
      log->Debug("Process files read with {}", reads.reads->Mode());
    } else {
      log->Debug("Process files read with {}: {}", reads.reads->Mode(), reads.why);
    }
    source->UseProcReads(std::move(reads.reads));
  }
  collector::Collectors collectors = collector::InitCollectors(cfg, log, source);
  log->Info("Initialized {} collectors and {} process collectors", collectors.collectors.size(),
            collectors.processCollectors.size());

  std::vector<std::unique_ptr<output::Output>> outputs = output::InitOutputs(cfg, output::DefaultDependencies());
  // A stop during start-up (the outputs' checks gave up their waits for
  // it) ends the agent as one in the loop would, at once and with status 0:
  // what the cut-short checks found says nothing about the outputs.
  auto stoppedStarting = [&] {
    // The waiter raises the process stop just before it names the signal:
    // a check that gave up for the stop may return in between.
    if (StopRequested()) {
      pollfd p{signals->Ready(), POLLIN, 0};
      (void)::poll(&p, 1, 1000);
    }
    if (!signals->Pending()) return false;
    log->Info("Received signal {}, shutting down...", signals->Take());
    for (auto& o : outputs) {
      if (auto st = o->Close(); !st) log->Error("Error closing output: {}", st.error().message());
    }
    if (ownLogger) (void)log->Close();
    return true;
  };
  if (stoppedStarting()) return 0;
  if (outputs.empty()) {
    log->Error("No outputs configured or initialization failed");
    return 1;
  }
  log->Info("Initialized {} outputs", outputs.size());

  // The opt-in delivery queue: one per output that can keep one. Only a
  // store another agent holds stops the agent; an output whose queue cannot
  // be opened runs without it and tries again each pass.
  if (cfg.Queue.Enabled) {
    if (auto st = output::OpenQueues(outputs, cfg.Queue, *log); !st) {
      log->Error("Failed to open the delivery queue: {}", st.error().message());
      return 1;
    }
  }
  if (stoppedStarting()) return 0;

  const int64_t interval = cfg.Collection.IntervalSeconds;
  const auto offset = firstPassOffset(interval, cfg.Collection.JitterSeconds);
  const Fd collectFd = timerFd(interval, offset);
  if (cfg.Collection.JitterSeconds > 0) {
    log->Info("Zavel Monitor started. Collecting metrics every {} seconds (first pass offset by {:.3f} seconds)",
              interval, std::chrono::duration<double>(offset).count());
  } else {
    log->Info("Zavel Monitor started. Collecting metrics every {} seconds", interval);
  }
  const Fd resourceFd = timerFd(60);

  // What a reload (SIGHUP) replaces from now on.
  Running run{cl.configPath,
              std::move(cfg),
              log,
              source,
              std::move(collectors),
              std::move(outputs),
              output::DefaultDependencies()};
  auto collect = [&] { return collector::CollectAll(run.collectors); };
  Runner runner(log, &run.outputs, interval, collect, SystemClock());
  runner.ReportTo(run.collectors.figures);
  // Each network output delivers on its own worker from now on; documents
  // an earlier run queued go out there, before the first pass.
  runner.Start();

  const Fd ep(::epoll_create1(EPOLL_CLOEXEC));
  if (signals->Ready() < 0 || signals->Control() < 0 || !collectFd.valid() || !resourceFd.valid() || !ep.valid()) {
    log->Error("Failed to set up the main loop: {}", ErrnoText(errno));
    runner.CloseOutputs();  // the workers stop before the sink they post to goes
    return 1;
  }
  const int outcomeFd = runner.OutcomeFd();
  for (int fd : {signals->Ready(), signals->Control(), collectFd.get(), resourceFd.get(), outcomeFd}) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = fd;
    // A source left out of the set would never be ready: no tick, or no
    // shutdown on a signal.
    if (::epoll_ctl(ep.get(), EPOLL_CTL_ADD, fd, &ev) != 0) {
      log->Error("Failed to set up the main loop: {}", ErrnoText(errno));
      runner.CloseOutputs();
      return 1;
    }
  }

  std::mt19937 rng(std::random_device{}());
  for (;;) {
    epoll_event events[5];
    const int n = ::epoll_wait(ep.get(), events, 5, -1);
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
    // No pass or reload starts once a stop signal has come, even when it
    // was ready first.
    if ((fd == collectFd.get() || fd == signals->Control()) && signals->Pending()) fd = signals->Ready();
    if (fd == outcomeFd) {
      if (auto status = runner.TakeOutcomes()) return *status;
      continue;
    }
    if (fd == signals->Ready()) {
      const char* name = signals->Take();
      if (name == nullptr) continue;
      log->Info("Received signal {}, shutting down...", name);
      runner.CloseOutputs();
      if (ownLogger) (void)log->Close();
      return 0;
    }
    if (fd == signals->Control()) {
      const StopSignals::ControlRequests req = signals->TakeControl();
      for (int i = 0; i < req.usr1; ++i) log->Warn("Received signal user defined signal 1, ignored");
      for (int i = 0; i < req.usr2; ++i) log->Warn("Received signal user defined signal 2, ignored");
      if (!req.reload) continue;
      log->Info("Received signal hangup, reloading the configuration from {}", run.configPath);
      const ReloadResult reloaded = Reload(run, runner);
      if (reloaded.exitStatus) return *reloaded.exitStatus;
      // The next pass one new interval from now.
      if (reloaded.intervalChanged && !rearm(collectFd.get(), run.cfg.Collection.IntervalSeconds)) {
        log->Error("Failed to set up the main loop: {}", ErrnoText(errno));
        runner.CloseOutputs();
        return 1;
      }
      continue;
    }
    if (fd == resourceFd.get()) {
      drain(resourceFd.get());
      runner.ResourceTick();
      continue;
    }
    if (fd == collectFd.get()) {
      drain(collectFd.get());
      if (auto status = runner.CollectionTick()) return *status;
    }
  }
}

}  // namespace zavel::agent
