#include "internal/collector/process.h"

#include <re2/re2.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <unordered_map>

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

ProcessMetric ProcessCollectorImpl::record(hoststat::Process& p, const Timestamp& now, std::string_view cmdline,
                                           const Result<hoststat::MemorySizes>& mem,
                                           const Result<uint64_t>& totalMemory) const {
  auto cpu = hoststat::CPUPercent(*source_, p);
  const float memPercent = mem && totalMemory ? hoststat::memoryPercent(mem->rssBytes, *totalMemory) : 0.0f;
  auto threads = hoststat::NumThreads(p);
  auto created = hoststat::CreateTime(*source_, p);

  char pid[16];
  const auto [pidEnd, ec] = std::to_chars(pid, pid + sizeof pid, p.pid);
  ProcessMetric m;
  m.Name = "process";
  m.Timestamp = now;
  m.Labels.emplace();
  m.Labels->Reserve(2);
  m.Labels->Set("name", p.name);
  m.Labels->Set("pid", std::string(pid, pidEnd));
  m.Fields.emplace();
  m.Fields->Reserve(7);
  // Set in key order: each lands at the end.
  m.Fields->Set("cmdline", std::string(cmdline));
  m.Fields->Set("cpu_percent", cpu.value_or(0.0));
  m.Fields->Set("create_time", created.value_or(int64_t{0}));
  m.Fields->Set("mem_percent", memPercent);
  m.Fields->Set("num_threads", threads.value_or(int32_t{0}));
  if (mem) {
    m.Fields->Set("rss", mem->rssBytes);
    m.Fields->Set("vms", mem->vmsBytes);
  }
  return m;
}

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

  // One buffer for every file of the pass, given back with the pass: a huge
  // command line met in it must not keep its size for the rest of the run.
  FileReader reader;
  hoststat::ProcessReader r(*source_, reader);
  int terminated = 0;

  // Names first, for every process: of several processes with one name
  // only the last (in pid order) makes a record, so the other files are
  // read only for the process that will. sameName links each selected
  // process to the one before it with its name: should the last have
  // exited, the one before it takes its place, as it would have had the
  // records been made in order and each replaced by the next.
  constexpr uint32_t kNone = UINT32_MAX;
  std::vector<uint32_t> selectedAt;                           // indices into processes, ascending
  std::vector<uint32_t> sameName;                             // per selected: the selected before it with its name
  std::unordered_map<std::string_view, uint32_t> lastOfName;  // name -> selected
  for (uint32_t i = 0; i < processes.size(); ++i) {
    hoststat::Process& p = processes[i];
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
    const auto at = static_cast<uint32_t>(selectedAt.size());
    selectedAt.push_back(i);
    auto [it, fresh] = lastOfName.try_emplace(std::string_view(p.name), at);
    sameName.push_back(fresh ? kNone : it->second);
    if (!fresh) it->second = at;
  }

  std::vector<ProcessMetric> out;
  out.reserve(lastOfName.size());
  std::vector<uint32_t> candidates;  // selected, one per name still without a record
  candidates.reserve(lastOfName.size());
  for (const auto& [name, at] : lastOfName) candidates.push_back(at);
  std::sort(candidates.begin(), candidates.end());
  lastOfName = {};
  auto procFd = r.ProcFd();
  if (!procFd || candidates.empty()) candidates.clear();
  // The host's total memory, read once for the pass's memory shares.
  Result<uint64_t> totalMemory = Fail("not read");
  if (!candidates.empty()) {
    auto vm = hoststat::VirtualMemory(*source_, reader);
    totalMemory = vm ? Result<uint64_t>(vm->Total) : Fail(vm.error());
  }
  std::vector<hoststat::ProcFile> files;
  std::vector<uint32_t> next;
  std::string cmdline;
  while (!candidates.empty()) {
    files.clear();
    for (const uint32_t at : candidates) {
      const int32_t pid = processes[selectedAt[at]].pid;
      files.push_back({pid, "statm"});
      files.push_back({pid, "cmdline"});
    }
    next.clear();
    bool gone = false;                                       // the statm just read showed its process gone
    Result<hoststat::MemorySizes> statm = Fail("not read");  // the one just read
    source_->procReads().Read(*procFd, source_->roots().proc, files, reader,
                              [&](size_t f, Result<std::string_view> text) {
                                const uint32_t at = candidates[f / 2];
                                hoststat::Process& p = processes[selectedAt[at]];
                                if (f % 2 == 0) {
                                  // statm is the first file read after the name came from the
                                  // stat file read at enumeration, so its failure is where a
                                  // process that exited since then shows (its folder is looked at
                                  // only then); the one before it with its name takes its place.
                                  gone = false;
                                  if (text) {
                                    statm = hoststat::StatmSizes(*source_, p.pid, *text);
                                    return;
                                  }
                                  r.Select(p);
                                  if (isProcessGoneError(text.error()) && !r.CheckDir()) {
                                    log_->Debug("Process PID {} terminated before it could be read", p.pid);
                                    ++terminated;
                                    gone = true;
                                    if (sameName[at] != kNone) next.push_back(sameName[at]);
                                  }
                                  statm = Fail(text.error());
                                  return;
                                }
                                if (gone) return;
                                // Past that, a figure that cannot be read is left at its zero value.
                                cmdline.clear();
                                if (text) hoststat::joinCmdline(*text, cmdline);
                                out.push_back(record(p, now, cmdline, statm, totalMemory));
                              });
    std::sort(next.begin(), next.end());
    candidates.swap(next);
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
