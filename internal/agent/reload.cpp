#include "internal/agent/reload.h"

#include <fmt/format.h>

#include <algorithm>
#include <string_view>
#include <utility>

#include "internal/agent/startup_log.h"

namespace zavel::agent {

namespace {

// Whether an output built from b would be the one built from a. The log
// section is the same in both (a reload keeps it), and so is the queue.
bool sameOutputSettings(std::string_view name, const config::Config& a, const config::Config& b) {
  if (name == "stdout") return a.Output.Stdout == b.Output.Stdout;
  if (name == "elasticsearch") return a.Output.Elasticsearch == b.Output.Elasticsearch;
  if (name == "syslog") return a.Output.Syslog == b.Output.Syslog;
  if (name == "logstash") return a.Output.Logstash == b.Output.Logstash;
  if (name == "prometheus") return a.Output.Prometheus == b.Output.Prometheus;
  return false;  // an output this list does not know is built anew
}

bool sameCollectorSettings(const config::Config& a, const config::Config& b) {
  return a.CPU == b.CPU && a.Memory == b.Memory && a.Disk == b.Disk && a.Network == b.Network &&
         a.Process == b.Process && a.System == b.System && a.Agent == b.Agent;
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string s;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) s += sep;
    s += parts[i];
  }
  return s;
}

void refuse(logger::Logger& log, std::string_view why) {
  log.Error("Configuration reload refused, the running configuration goes on: {}", why);
}

}  // namespace

ReloadResult Reload(Running& run, Runner& runner) {
  logger::Logger& log = *run.log;
  auto loaded = config::Load(run.configPath);
  if (!loaded) {
    refuse(log, loaded.error().message());
    return {};
  }
  config::Config next = std::move(*loaded);
  // The logger and the queue are held by everything that runs: they change
  // at the next start only.
  if (!(next.Log == run.cfg.Log)) {
    log.Warn("Configuration reload: changes to the log section take effect at the next start");
    next.Log = run.cfg.Log;
  }
  if (!(next.Queue == run.cfg.Queue)) {
    log.Warn("Configuration reload: changes to the queue section take effect at the next start");
    next.Queue = run.cfg.Queue;
  }

  // Every fallible step comes before anything running is touched.
  struct Planned {
    std::string_view name;
    std::unique_ptr<output::Output> built;  // none: the running one is kept
    size_t kept = 0;                        // its place in run.outputs when kept
  };
  std::vector<Planned> plan;
  std::vector<std::string> kept, replaced, added, removed, failed;
  std::vector<size_t> needQueue;  // places in plan
  output::Dependencies deps = run.deps;
  for (const output::OutputRow& row : output::OutputRows()) {
    const auto at =
        std::find_if(run.outputs.begin(), run.outputs.end(), [&](const auto& o) { return o && o->Name() == row.name; });
    const bool running = at != run.outputs.end();
    if (!row.enabled(next)) {
      if (running) removed.emplace_back(row.name);
      continue;
    }
    if (running && sameOutputSettings(row.name, run.cfg, next)) {
      plan.push_back(Planned{row.name, nullptr, static_cast<size_t>(at - run.outputs.begin())});
      kept.emplace_back(row.name);
      continue;
    }
    if (!deps.initLog) {
      auto initLog = deps.newLogger("output-init", "debug", true);
      if (!initLog) {
        refuse(log, initLog.error().wrap("failed to initialize logger for outputs").message());
        return {};
      }
      deps.initLog = *initLog;
    }
    auto built = row.factory(next, deps);
    if (!built) {
      // Replacing a working output with one that cannot start would lose
      // it; one that did not start before is left out again, as at start.
      if (running) {
        refuse(log, fmt::format("the {} output could not be built: {}", row.name, built.error().message()));
        return {};
      }
      failed.emplace_back(row.name);
      continue;
    }
    if (running) {
      replaced.emplace_back(row.name);
    } else {
      added.emplace_back(row.name);
      // A replacement takes its predecessor's queue; a new output opens its
      // own, as at start.
      if (next.Queue.Enabled) needQueue.push_back(plan.size());
    }
    plan.push_back(Planned{row.name, std::move(*built), 0});
  }
  if (plan.empty()) {
    refuse(log, failed.empty() ? "no output is enabled" : "no output could be built");
    return {};
  }
  if (!needQueue.empty()) {
    std::vector<std::unique_ptr<output::Output>> opening;
    opening.reserve(needQueue.size());
    for (const size_t i : needQueue) opening.push_back(std::move(plan[i].built));
    const Status st = output::OpenQueues(opening, next.Queue, log);
    for (size_t k = 0; k < needQueue.size(); ++k) plan[needQueue[k]].built = std::move(opening[k]);
    if (!st) {
      for (Planned& p : plan) {
        if (p.built) (void)p.built->Close();
      }
      refuse(log, "failed to open the delivery queue: " + st.error().message());
      return {};
    }
  }

  // From here on the reload is applied.
  LogConfigurationWarnings(log, next);
  LogSecretFileWarnings(log, next, run.configPath);
  std::vector<std::string> changes;
  ReloadResult result;
  result.applied = true;
  if (next.Collection.IntervalSeconds != run.cfg.Collection.IntervalSeconds) {
    changes.push_back(
        fmt::format("interval {} -> {} seconds", run.cfg.Collection.IntervalSeconds, next.Collection.IntervalSeconds));
    result.intervalChanged = true;
  }
  if (!sameCollectorSettings(run.cfg, next)) {
    run.collectors = collector::InitCollectors(next, run.log, run.source);
    std::vector<std::string> names;
    names.reserve(run.collectors.collectors.size() + run.collectors.processCollectors.size());
    for (const auto& c : run.collectors.collectors) names.emplace_back(c.name);
    for (const auto& c : run.collectors.processCollectors) names.emplace_back(c.name);
    changes.push_back(fmt::format("collectors rebuilt ({})", join(names, ", ")));
  }
  std::vector<std::string> outputs;
  auto group = [&](const std::vector<std::string>& names, std::string_view what) {
    if (!names.empty()) outputs.push_back(fmt::format("{} {}", what, join(names, ", ")));
  };
  group(added, "added");
  group(replaced, "replaced");
  group(removed, "removed");
  group(failed, "could not build");
  if (!outputs.empty()) {
    group(kept, "kept");
    changes.push_back("outputs: " + join(outputs, "; "));
  }

  std::vector<std::unique_ptr<output::Output>> list;
  list.reserve(plan.size());
  for (Planned& p : plan) list.push_back(p.built ? std::move(p.built) : std::move(run.outputs[p.kept]));
  runner.SetInterval(next.Collection.IntervalSeconds);
  result.exitStatus = runner.ReplaceOutputs(std::move(list));
  if (!sameCollectorSettings(run.cfg, next)) runner.ReportTo(run.collectors.figures);
  run.cfg = std::move(next);
  log.Info("Configuration reloaded from {}: {}", run.configPath, changes.empty() ? "no change" : join(changes, "; "));
  return result;
}

}  // namespace zavel::agent
