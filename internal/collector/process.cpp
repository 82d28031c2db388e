#include "internal/collector/process.h"

#include <re2/re2.h>

#include <charconv>

#include "internal/hoststat/memory.h"
#include "internal/hoststat/process.h"
#include "internal/logger/logger.h"

namespace zavel::collector {

NameRegexes CompileNameRegexes(const std::vector<std::string>& patterns) {
  NameRegexes out;
  out.reserve(patterns.size());
  RE2::Options opts;
  opts.set_log_errors(false);  // a bad pattern is dropped without a word
  for (const std::string& p : patterns) {
    auto re = std::make_unique<RE2>(p, opts);
    if (re->ok()) out.push_back(std::move(re));
  }
  return out;
}

bool isProcessGoneError(const Error& err) { return err.code() == ErrorCode::NotFound; }

ProcessCollectorImpl::ProcessCollectorImpl(NameRegexes nameRegexes, bool collectAll,
                                           std::shared_ptr<ProcessCache> cache, std::shared_ptr<logger::Logger> log,
                                           std::shared_ptr<hoststat::Source> source)
    : nameRegexes_(std::move(nameRegexes)),
      collectAll_(collectAll),
      cache_(std::move(cache)),
      log_(std::move(log)),
      source_(std::move(source)) {}

ProcessCollectorImpl::~ProcessCollectorImpl() = default;

bool ProcessCollectorImpl::selected(std::string_view name) const {
  if (collectAll_) return true;
  const re2::StringPiece text(name.data(), name.size());
  for (const auto& re : nameRegexes_) {
    if (RE2::PartialMatch(text, *re)) return true;
  }
  return false;
}

Result<std::vector<ProcessMetric>> ProcessCollectorImpl::CollectProcesses() {
  const zavel::Timestamp now = source_->clock().WallNow();
  log_->Debug("Collecting process metrics");

  auto list = cache_->GetProcesses();
  if (!list) {
    log_->Error("Failed to get process list: {}", list.error().message());
    return Fail(list.error());
  }
  std::vector<hoststat::Process>& processes = **list;
  log_->Debug("Found {} processes", processes.size());

  // The host's total memory, read once for the pass's memory shares.
  std::optional<Result<uint64_t>> totalMemory;
  std::vector<ProcessMetric> out;
  if (collectAll_) out.reserve(processes.size());
  // One buffer for every file of the pass, given back with the pass: a huge
  // command line met in it must not keep its size for the rest of the run.
  FileReader reader;
  hoststat::ProcessReader r(*source_, reader);
  int terminated = 0;
  for (hoststat::Process& p : processes) {
    r.Select(p);
    auto name = hoststat::Name(r);
    if (!name) {
      if (isProcessGoneError(name.error())) {
        log_->Debug("Process PID {} terminated before it could be read", p.pid);
        ++terminated;
      } else {
        log_->Warn("Failed to get name for PID {}: {}", p.pid, name.error().message());
      }
      continue;
    }
    if (!selected(*name)) continue;

    // The name came from the stat file read at enumeration; statm is the
    // first file read after it, so its failure is where a process that
    // exited since then shows (its folder is looked at only then). Past that,
    // a figure that cannot be read is left at its zero value.
    auto mem = hoststat::MemoryInfo(r);
    if (!mem && isProcessGoneError(mem.error()) && !r.CheckDir()) {
      log_->Debug("Process PID {} terminated before it could be read", p.pid);
      ++terminated;
      continue;
    }
    auto cmdline = hoststat::Cmdline(r);
    auto cpu = hoststat::CPUPercent(*source_, p);
    if (!totalMemory) {
      auto vm = hoststat::VirtualMemory(*source_, reader);
      totalMemory = vm ? Result<uint64_t>(vm->Total) : Fail(vm.error());
    }
    const float memPercent = mem && *totalMemory ? hoststat::memoryPercent(mem->rssBytes, **totalMemory) : 0.0f;
    auto threads = hoststat::NumThreads(p);
    auto created = hoststat::CreateTime(*source_, p);

    char pid[16];
    const auto [pidEnd, ec] = std::to_chars(pid, pid + sizeof pid, p.pid);
    ProcessMetric m;
    m.Name = "process";
    m.Timestamp = now;
    m.Labels.emplace();
    m.Labels->Reserve(2);
    m.Labels->Set("name", std::string(*name));
    m.Labels->Set("pid", std::string(pid, pidEnd));
    m.Fields.emplace();
    m.Fields->Reserve(7);
    // Set in key order: each lands at the end.
    m.Fields->Set("cmdline", cmdline ? std::string(*cmdline) : std::string());
    m.Fields->Set("cpu_percent", cpu.value_or(0.0));
    m.Fields->Set("create_time", created.value_or(int64_t{0}));
    m.Fields->Set("mem_percent", memPercent);
    m.Fields->Set("num_threads", threads.value_or(int32_t{0}));
    if (mem) {
      m.Fields->Set("rss", mem->rssBytes);
      m.Fields->Set("vms", mem->vmsBytes);
    }
    out.push_back(std::move(m));
  }
  if (terminated > 0) log_->Debug("Encountered {} terminated processes during collection", terminated);
  // The process records run last in a pass: nothing reads the handles
  // after them.
  cache_->ReleaseHandles();
  return out;
}

std::unique_ptr<ProcessCollectorImpl> NewProcessCollector(NameRegexes nameRegexes, bool collectAll,
                                                          std::shared_ptr<ProcessCache> cache,
                                                          std::shared_ptr<logger::Logger> log,
                                                          std::shared_ptr<hoststat::Source> source) {
  return std::make_unique<ProcessCollectorImpl>(std::move(nameRegexes), collectAll, std::move(cache), std::move(log),
                                                std::move(source));
}

}  // namespace zavel::collector
