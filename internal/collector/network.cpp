#include "internal/collector/network.h"

#include <algorithm>

#include "internal/common/casefold.h"
#include "internal/common/format.h"
#include "internal/hoststat/net.h"
#include "internal/logger/logger.h"

namespace zavel::collector {

namespace {

Metric netMetric(const char* name, uint64_t value, const std::string& iface, const zavel::Timestamp& t) {
  return Metric{name, static_cast<double>(value), t, LabelMap{{"interface", iface}}, FieldMap{}};
}

}  // namespace

bool isRegexPattern(std::string_view entry) { return entry.find_first_of("^$*+?[](){}\\|.") != std::string_view::npos; }

bool equalFold(std::string_view a, std::string_view b) { return EqualFold(a, b); }

NetworkCollector::NetworkCollector(std::vector<std::string> interfaces,
                                   const std::vector<std::string>& excludeInterfaces, bool collectAll,
                                   std::shared_ptr<logger::Logger> log, std::shared_ptr<hoststat::Source> source)
    : interfaces(std::move(interfaces)), collectAll(collectAll), log(std::move(log)), source(std::move(source)) {
  // Case-sensitive, unanchored, "." not matching a line feed; errors come
  // back through error() rather than on stderr.
  RE2::Options options;
  options.set_log_errors(false);
  for (const std::string& entry : excludeInterfaces) {
    if (!isRegexPattern(entry)) {
      exactExcludes.push_back(entry);
      this->log->Debug("Added exact match for interface exclusion: {}", entry);
      continue;
    }
    auto re = std::make_unique<RE2>(entry, options);
    if (re->ok()) {
      regexExcludes.push_back(std::move(re));
      this->log->Debug("Added regex pattern for interface exclusion: {}", entry);
    } else {
      this->log->Warn("Invalid regex pattern '{}' will be treated as literal: {}", entry, re->error());
      exactExcludes.push_back(entry);
    }
  }
  this->log->Debug("Network collector initialized: collect_all={} interfaces={} exact_excludes={} regex_patterns={}",
                   FormatBool(this->collectAll), FormatList(this->interfaces), FormatList(exactExcludes),
                   regexExcludes.size());
}

bool NetworkCollector::isExcluded(std::string_view name) const {
  for (const std::string& e : exactExcludes) {
    if (equalFold(name, e)) return true;
  }
  const re2::StringPiece text(name.data(), name.size());
  for (const auto& re : regexExcludes) {
    if (RE2::PartialMatch(text, *re)) return true;
  }
  return false;
}

Result<std::vector<Metric>> NetworkCollector::Collect() {
  const zavel::Timestamp now = source->clock().WallNow();

  auto counters = hoststat::NetIOCounters(*source, reader);
  if (!counters) {
    log->Error("Failed to collect network metrics: {}", counters.error().message());
    return Fail(counters.error());
  }
  log->Debug("Found {} network interfaces", counters->size());

  std::vector<Metric> out;
  out.reserve(counters->size() * 8);
  for (const hoststat::NetIOCountersStat& c : *counters) {
    if (isExcluded(c.Name)) continue;
    if (!collectAll && !interfaces.empty() &&
        std::none_of(interfaces.begin(), interfaces.end(),
                     [&](const std::string& w) { return equalFold(c.Name, w); })) {
      continue;
    }
    out.push_back(netMetric("network.bytes_sent", c.BytesSent, c.Name, now));
    out.push_back(netMetric("network.bytes_recv", c.BytesRecv, c.Name, now));
    out.push_back(netMetric("network.packets_sent", c.PacketsSent, c.Name, now));
    out.push_back(netMetric("network.packets_recv", c.PacketsRecv, c.Name, now));
    out.push_back(netMetric("network.errin", c.Errin, c.Name, now));
    out.push_back(netMetric("network.errout", c.Errout, c.Name, now));
    out.push_back(netMetric("network.dropin", c.Dropin, c.Name, now));
    out.push_back(netMetric("network.dropout", c.Dropout, c.Name, now));
  }
  return out;
}

std::unique_ptr<NetworkCollector> NewNetworkCollector(std::vector<std::string> interfaces,
                                                      const std::vector<std::string>& excludeInterfaces,
                                                      bool collectAll, std::shared_ptr<logger::Logger> log,
                                                      std::shared_ptr<hoststat::Source> source) {
  return std::make_unique<NetworkCollector>(std::move(interfaces), excludeInterfaces, collectAll, std::move(log),
                                            std::move(source));
}

}  // namespace zavel::collector
