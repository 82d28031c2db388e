// The configuration test: what an operator runs before rolling a
// configuration out.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>

#include "internal/agent/agent.h"
#include "internal/agent/startup_log.h"
#include "internal/collector/collector.h"
#include "internal/common/casefold.h"
#include "internal/common/file.h"
#include "internal/common/io.h"
#include "internal/common/path.h"
#include "internal/hoststat/disk.h"
#include "internal/hoststat/net.h"
#include "internal/hoststat/source.h"
#include "internal/logger/logger.h"
#include "internal/output/check.h"
#include "internal/output/stdout.h"

namespace zavel::agent {

namespace {

// A device or interface filter that matches nothing on this host measures
// nothing, without a word: an example written for sda meets vda. Said here,
// where the operator looks before rolling a configuration out.
void warnUnmatchedFilters(logger::Logger& log, const config::Config& cfg, hoststat::Source& source) {
  FileReader reader;
  if (const auto& d = cfg.Disk; d.Enabled && !d.CollectAll && !d.Devices.empty()) {
    const auto io = hoststat::IOCounters(source, reader);
    const auto parts = hoststat::Partitions(source, reader);
    for (const std::string& want : d.Devices) {
      bool found = false;
      if (io) found = std::ranges::any_of(*io, [&](const auto& c) { return c.Name == want; });
      if (parts && !found) {
        found =
            std::ranges::any_of(*parts, [&](const auto& p) { return p.Device == want || BaseName(p.Device) == want; });
      }
      if (!found && io && parts) {
        log.Warn(
            "disk.devices entry \"{}\" matches no block device that has done I/O and no mounted partition on "
            "this host: nothing is measured for it",
            want);
      }
    }
  }
  if (const auto& n = cfg.Network; n.Enabled && !n.CollectAll && !n.Interfaces.empty()) {
    if (const auto counters = hoststat::NetIOCounters(source, reader)) {
      for (const std::string& want : n.Interfaces) {
        if (std::ranges::none_of(*counters, [&](const auto& c) { return EqualFold(c.Name, want); })) {
          log.Warn("network.interfaces entry \"{}\" matches no interface on this host: nothing is measured for it",
                   want);
        }
      }
    }
  }
}

}  // namespace

int RunTestMode(const config::Config& cfg, const std::string& configPath, int cpus) {
  // Nothing here needs an orderly stop: Ctrl-C ends the test at once, also
  // while it waits for a peer.
  sigset_t mask;
  sigemptyset(&mask);
  sigaddset(&mask, SIGINT);
  sigaddset(&mask, SIGTERM);
  (void)::pthread_sigmask(SIG_UNBLOCK, &mask, nullptr);

  // The console only: the test must run where no syslog daemon does.
  std::shared_ptr<logger::Logger> log = logger::Logger::NewConsoleOnly(cfg.Log.Enabled ? cfg.Log.Level : "info");
  log->Info("Zavel Monitor configuration test: one pass, then a check of every enabled output");
  LogVersion(*log);
  LogStartupSummary(*log, cfg, cpus);
  LogConfigurationWarnings(*log, cfg);
  LogSecretFileWarnings(*log, cfg, configPath);

  auto source = std::make_shared<hoststat::Source>(hoststat::Roots::FromEnvironment(), hoststat::RealKernel());
  source->EnableBootTimeCache();
  warnUnmatchedFilters(*log, cfg, *source);
  collector::Collectors collectors = collector::InitCollectors(cfg, log, source);
  const collector::Metrics metrics = collector::CollectAll(collectors);
  output::StdoutOutput documents(cfg.Output.Stdout.Pretty);
  (void)documents.Send(output::Pass(1, metrics, Now().seconds));  // never fails

  output::Dependencies deps = output::DefaultDependencies();
  deps.newLogger = [](std::string_view, std::string_view level, bool) -> Result<std::shared_ptr<logger::Logger>> {
    return logger::Logger::NewConsoleOnly(level);
  };
  const std::vector<output::OutputCheck> checks = output::CheckOutputs(cfg, deps);

  // The start stops when it cannot open the queue: so does the test.
  std::optional<Result<output::QueueCheck>> queueCheck;
  if (cfg.Queue.Enabled) {
    queueCheck = output::CheckQueue(cfg);
    const uint64_t bound = static_cast<uint64_t>(cfg.Queue.MaxMegabytes) << 20;
    if (const output::QueueCheck* q = *queueCheck ? &**queueCheck : nullptr;
        q != nullptr && q->freeBytes.has_value() && q->files > 0 && *q->freeBytes / q->files < bound) {
      log->Warn("Queue directory {} has {} MiB free, less than queue.max_megabytes {} for each of {} queue files",
                cfg.Queue.Directory, *q->freeBytes >> 20, cfg.Queue.MaxMegabytes, q->files);
    }
  }

  // One line per output, after every log line: "<output>: OK", "<output>:
  // OK: <what was found>" or "<output>: FAILED: <why>".
  bool passed = !checks.empty();
  std::string report;
  for (const output::OutputCheck& c : checks) {
    if (!c.result) {
      passed = false;
      report += c.output + ": FAILED: " + c.result.error().message() + "\n";
    } else if (c.result->empty()) {
      report += c.output + ": OK\n";
    } else {
      report += c.output + ": OK: " + *c.result + "\n";
    }
  }
  if (queueCheck) {
    if (*queueCheck) {
      report += "queue: OK: " + (*queueCheck)->summary + "\n";
    } else {
      passed = false;
      report += "queue: FAILED: " + queueCheck->error().message() + "\n";
    }
  }
  // The agent would not start without an output.
  if (checks.empty()) report += "outputs: FAILED: no output is enabled\n";
  (void)WriteAll(STDOUT_FILENO, report);
  return passed ? 0 : 1;
}

}  // namespace zavel::agent
