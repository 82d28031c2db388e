#include "internal/collector/network.h"

#include <algorithm>

#include "internal/common/format.h"
#include "internal/hoststat/net.h"
#include "internal/logger/logger.h"

namespace zavel::collector {

namespace {

// Bytes that are not UTF-8 decode to a value past the last code point, so
// that they only ever equal the same byte.
constexpr char32_t kInvalidBase = 0x110000;

// The code point at s[i], advancing i past it.
char32_t decodeUTF8(std::string_view s, size_t& i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  size_t len = 0;
  char32_t c = 0, min = 0;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, c = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, c = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, c = b0 & 0x07, min = 0x10000;
  }
  if (len == 0 || i + len > s.size()) {
    ++i;
    return kInvalidBase + b0;
  }
  for (size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) {
      ++i;
      return kInvalidBase + b0;
    }
    c = (c << 6) | (b & 0x3F);
  }
  // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
  if (c < min || (c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) {
    ++i;
    return kInvalidBase + b0;
  }
  i += len;
  return c;
}

// Upper case at even code points, its lower case at the next odd one.
char32_t evenUpper(char32_t c) { return (c & 1) == 0 ? c + 1 : c; }
char32_t oddUpper(char32_t c) { return (c & 1) == 1 ? c + 1 : c; }

// Unicode's simple case folding (CaseFolding.txt, statuses C and S) for the
// scripts listed in network.h: every member of a case orbit maps to the
// same code point, so texts are equal when their folds are. Characters with
// only full foldings (İ, ŉ, ΐ, ΰ) fold to themselves.
char32_t simpleFold(char32_t c) {
  if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + 32 : c;
  if (c < 0x100) {
    if (c == 0xB5) return 0x3BC;  // micro sign: Greek mu
    if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return c + 32;
    return c;
  }
  if (c <= 0x17F) {  // Latin Extended-A
    if (c == 0x130 || c == 0x131 || c == 0x138 || c == 0x149) return c;
    if (c == 0x178) return 0xFF;
    if (c == 0x17F) return 's';  // long s
    if ((c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E)) return oddUpper(c);
    return evenUpper(c);
  }
  if (c == 0x345) return 0x3B9;    // combining ypogegrammeni: iota
  if (c >= 0x370 && c <= 0x3FF) {  // Greek
    if (c <= 0x373 || c == 0x376) return evenUpper(c);
    if (c >= 0x391 && c <= 0x3AB && c != 0x3A2) return c + 32;
    if (c >= 0x388 && c <= 0x38A) return c + 37;
    if (c >= 0x3D8 && c <= 0x3EF) return evenUpper(c);
    if (c >= 0x3FD) return c - 130;
    switch (c) {
      case 0x37F:
        return 0x3F3;
      case 0x386:
        return 0x3AC;
      case 0x38C:
        return 0x3CC;
      case 0x38E:
        return 0x3CD;
      case 0x38F:
        return 0x3CE;
      case 0x3C2:
        return 0x3C3;  // final sigma
      case 0x3CF:
        return 0x3D7;
      case 0x3D0:
        return 0x3B2;
      case 0x3D1:
        return 0x3B8;
      case 0x3D5:
        return 0x3C6;
      case 0x3D6:
        return 0x3C0;
      case 0x3F0:
        return 0x3BA;
      case 0x3F1:
        return 0x3C1;
      case 0x3F4:
        return 0x3B8;
      case 0x3F5:
        return 0x3B5;
      case 0x3F7:
        return 0x3F8;
      case 0x3F9:
        return 0x3F2;
      case 0x3FA:
        return 0x3FB;
      default:
        return c;
    }
  }
  if (c >= 0x400 && c <= 0x52F) {  // Cyrillic and its supplement
    if (c <= 0x40F) return c + 80;
    if (c <= 0x42F) return c + 32;
    if ((c >= 0x460 && c <= 0x481) || (c >= 0x48A && c <= 0x4BF) || c >= 0x4D0) return evenUpper(c);
    if (c == 0x4C0) return 0x4CF;
    if (c >= 0x4C1 && c <= 0x4CE) return oddUpper(c);
    return c;
  }
  if (c >= 0x531 && c <= 0x556) return c + 48;  // Armenian
  if (c >= 0x1E00 && c <= 0x1EFF) {             // Latin Extended Additional
    if (c <= 0x1E95 || c >= 0x1EA0) return evenUpper(c);
    if (c == 0x1E9B) return 0x1E61;
    if (c == 0x1E9E) return 0xDF;  // capital sharp s
    return c;
  }
  switch (c) {
    case 0x1FBE:
      return 0x3B9;  // Greek prosgegrammeni: iota
    case 0x2126:
      return 0x3C9;  // Ohm sign
    case 0x212A:
      return 'k';  // Kelvin sign
    case 0x212B:
      return 0xE5;  // Ångström sign
    default:
      break;
  }
  if (c >= 0xFF21 && c <= 0xFF3A) return c + 32;  // fullwidth Latin
  return c;
}

Metric netMetric(const char* name, uint64_t value, const std::string& iface, const zavel::Timestamp& t) {
  return Metric{name, static_cast<double>(value), t, LabelMap{{"interface", iface}}, FieldMap{}};
}

}  // namespace

bool isRegexPattern(std::string_view entry) { return entry.find_first_of("^$*+?[](){}\\|.") != std::string_view::npos; }

bool equalFold(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    const char32_t ca = decodeUTF8(a, i);
    const char32_t cb = decodeUTF8(b, j);
    if (ca != cb && simpleFold(ca) != simpleFold(cb)) return false;
  }
  return i == a.size() && j == b.size();
}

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
