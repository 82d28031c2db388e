/*
 * Turns the host's per-interface counters into eight metrics for each interface that passes the
 * filters. The constructor sorts the exclusion entries into literal names and compiled patterns,
 * and Collect consults both through isExcluded. Exclusions come first and hold even when
 * collectAll_ is set; the list of wanted interfaces applies after them.
 */
#include "internal/collector/network.h"

#include <algorithm>

#include "internal/common/casefold.h"
#include "internal/common/format.h"
#include "internal/hoststat/net.h"
#include "internal/logger/logger.h"

namespace zavel::collector {

namespace {

// The cast to double is exact up to 2^53; larger counters are rounded.
Metric netMetric(const char* name, uint64_t value, const std::string& iface, const zavel::Timestamp& t) {
  return Metric{name, static_cast<double>(value), t, LabelMap{{"interface", iface}}, FieldMap{}};
}

}  // namespace

// One special character is enough: "eth0" is a literal, while "veth.*" and also "eth0.100" count
// as patterns because of the dot.
bool isRegexPattern(std::string_view entry) { return entry.find_first_of("^$*+?[](){}\\|.") != std::string_view::npos; }

// The exclusion entries are read here once; later passes use the two lists built from them, so
// patterns are not compiled again.
NetworkCollector::NetworkCollector(std::vector<std::string> interfaces,
                                   const std::vector<std::string>& excludeInterfaces, bool collectAll,
                                   std::shared_ptr<logger::Logger> log, std::shared_ptr<hoststat::Source> source)
    : interfaces_(std::move(interfaces)), collectAll_(collectAll), log_(std::move(log)), source_(std::move(source)) {
  // Case-sensitive, unanchored, "." not matching a line feed; errors come
  // back through error() rather than on stderr.
  RE2::Options options;
  options.set_log_errors(false);
  for (const std::string& entry : excludeInterfaces) {
    if (!isRegexPattern(entry)) {
      exactExcludes_.push_back(entry);
      log_->Debug("Added exact match for interface exclusion: {}", entry);
      continue;
    }
    // An entry that does not compile, such as "eth[", is kept as a literal name with a warning, so
    // a bad pattern does not stop the collector.
    auto re = std::make_unique<RE2>(entry, options);
    if (re->ok()) {
      regexExcludes_.push_back(std::move(re));
      log_->Debug("Added regex pattern for interface exclusion: {}", entry);
    } else {
      log_->Warn("Invalid regex pattern '{}' will be treated as literal: {}", entry, re->error());
      exactExcludes_.push_back(entry);
    }
  }
  // Uses the members, as the interfaces parameter has already been moved from.
  log_->Debug("Network collector initialized: collect_all={} interfaces={} exact_excludes={} regex_patterns={}",
              FormatBool(collectAll_), FormatList(interfaces_), FormatList(exactExcludes_), regexExcludes_.size());
}

// Literals must equal the whole name, ignoring case; patterns may match anywhere in it and respect
// case. So "eth" does not exclude "eth0", but "^eth" does.
bool NetworkCollector::isExcluded(std::string_view name) const {
  for (const std::string& e : exactExcludes_) {
    if (EqualFold(name, e)) return true;
  }
  // Passes the length along, because a string_view need not end in a null character.
  const re2::StringPiece text(name.data(), name.size());
  for (const auto& re : regexExcludes_) {
    if (RE2::PartialMatch(text, *re)) return true;
  }
  return false;
}

Result<std::vector<Metric>> NetworkCollector::Collect() {
  // Taken once before the reading, so the metrics of a pass share one timestamp.
  const zavel::Timestamp now = source_->clock().WallNow();

  auto counters = hoststat::NetIOCounters(*source_, reader_);
  if (!counters) {
    log_->Error("Failed to collect network metrics: {}", counters.error().message());
    return Fail(counters.error());
  }
  log_->Debug("Found {} network interfaces", counters->size());

  std::vector<Metric> out;
  // Eight metrics per interface is an upper bound; filtered interfaces leave part of it unused.
  out.reserve(counters->size() * 8);
  for (const hoststat::NetIOCountersStat& c : *counters) {
    if (isExcluded(c.Name)) continue;
    // An empty list of wanted interfaces lets through whatever was not excluded. Otherwise the
    // whole name must match an entry, ignoring case, so "ETH0" selects eth0.
    if (!collectAll_ && !interfaces_.empty() &&
        std::none_of(interfaces_.begin(), interfaces_.end(),
                     [&](const std::string& w) { return EqualFold(c.Name, w); })) {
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
