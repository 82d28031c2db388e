#pragma once

// The configuration reload that SIGHUP asks for.

#include <memory>
#include <string>
#include <vector>

#include "internal/agent/loop.h"
#include "internal/collector/collector.h"
#include "internal/config/config.h"
#include "internal/hoststat/source.h"
#include "internal/logger/logger.h"
#include "internal/output/output.h"

namespace zavel::agent {

// What the loop runs with, and a reload replaces.
struct Running {
  std::string configPath;
  config::Config cfg;  // in effect
  std::shared_ptr<logger::Logger> log;
  std::shared_ptr<hoststat::Source> source;
  collector::Collectors collectors;
  std::vector<std::unique_ptr<output::Output>> outputs;
  output::Dependencies deps;  // the outputs are built with
};

struct ReloadResult {
  bool applied = false;
  bool intervalChanged = false;   // the collection timer is to be set anew
  std::optional<int> exitStatus;  // as Runner::CollectionTick
};

// Re-reads the configuration file between two passes. A valid one replaces
// the collectors (when their sections changed) and the outputs: an output
// whose settings did not change is kept with its connection; one whose
// settings changed is built anew and takes over its predecessor's queue;
// one no longer enabled is closed. The log and queue sections stay as at
// start (a WARN says so when they changed). A file that does not load, a
// set with no output, a changed output that cannot be built or a queue
// that cannot be opened refuses the reload with an ERROR naming why, and
// the running configuration goes on untouched. One INFO line says what
// changed.
[[nodiscard]] ReloadResult Reload(Running& run, Runner& runner);

}  // namespace zavel::agent
