#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>

#include "internal/common/casefold.h"
#include "internal/common/escape.h"
#include "internal/common/utf8.h"
#include "internal/config/decode_detail.h"

namespace zavel::config {

void ApplyDefaults(Config& c) {
  if (c.Collection.IntervalSeconds < 1) c.Collection.IntervalSeconds = 60;
  if (c.Log.Enabled) {
    if (c.Log.Level.empty()) c.Log.Level = "info";
    if (c.Log.Tag.empty()) c.Log.Tag = "zavel-monitor";
    if (c.Log.MetricsTag.empty()) c.Log.MetricsTag = "zavel-monitor-metrics";
  }
  auto& ls = c.Output.Logstash;
  if (ls.Enabled) {
    if (ls.MaxRetries < 1) ls.MaxRetries = 3;
    if (ls.Timeout < 1) ls.Timeout = 10;
  }
  if (auto& pm = c.Output.Prometheus; pm.Enabled) {
    if (pm.Listen.empty()) pm.Listen = std::string(kDefaultPrometheusListen);
    if (pm.Path.empty()) pm.Path = std::string(kDefaultPrometheusPath);
    if (pm.MaxConnections == 0) pm.MaxConnections = kDefaultPrometheusConnections;
    if (pm.TimeoutSeconds == 0) pm.TimeoutSeconds = 10;
  }
  // The delivery queue's defaults, only when it is on.
  if (auto& q = c.Queue; q.Enabled) {
    if (q.Directory.empty()) q.Directory = std::string(kDefaultQueueDirectory);
    if (q.MaxMegabytes == 0) q.MaxMegabytes = kDefaultQueueMegabytes;
  }
}

namespace {

// Why the cluster would refuse index as (the base of) an index name, or
// empty when it takes it. The name goes into the bulk action line as it is,
// so a quotation mark or a line feed in it would add lines of its own.
std::string indexNameProblem(std::string_view index) {
  if (index.size() > kMaxIndexBytes) {
    return fmt::format("must be at most {} bytes, so that the daily name fits in 255 (it is {})", kMaxIndexBytes,
                       index.size());
  }
  if (index == "." || index == "..") return R"(must not be "." or "..")";
  if (index[0] == '-' || index[0] == '_' || index[0] == '+') return "must not start with '-', '_' or '+'";
  bool upper = false;
  for (std::string_view rest = index; !rest.empty();) {
    const DecodedRune r = DecodeRune(rest);
    if (r.rune < 0x20 || r.rune == 0x7F || (r.rune >= 0x80 && r.rune <= 0x9F)) {
      return "must not contain control characters";
    }
    if (r.rune < 0x80 &&
        std::string_view(R"(\/*?"<>| ,#:)").find(static_cast<char>(r.rune)) != std::string_view::npos) {
      return fmt::format("must not contain '{}'", static_cast<char>(r.rune));
    }
    upper = upper || LowersToOther(r.rune);
    rest.remove_prefix(r.size);
  }
  if (upper) return "must be lowercase";
  return {};
}

// The delivery queue's settings, checked only when it is on.
Status checkQueue(const QueueConfig& q) {
  if (!q.Enabled) return {};
  if (q.MaxMegabytes < 1 || q.MaxMegabytes > kMaxQueueMegabytes) {
    return Fail(fmt::format("queue.max_megabytes {} is out of range (1 to {})", q.MaxMegabytes, kMaxQueueMegabytes),
                ErrorCode::InvalidInput);
  }
  // A relative folder would follow whatever directory the agent was started
  // in (/ under systemd).
  if (q.Directory[0] != '/' || q.Directory.find('\0') != std::string::npos) {
    std::string text = "queue.directory \"";
    AppendPrintable(text, q.Directory.substr(0, 255), true);
    text += q.Directory.size() > 255 ? "\"... must be an absolute path" : "\" must be an absolute path";
    return Fail(std::move(text), ErrorCode::InvalidInput);
  }
  return {};
}

// A configured text in an error, quoted and printable, cut at 255 bytes.
std::string quoted(std::string_view key, std::string_view value) {
  std::string text = std::string(key) + " \"";
  AppendPrintable(text, value.substr(0, 255), true);
  text += value.size() > 255 ? "\"..." : "\"";
  return text;
}

// The scrape endpoint's settings, checked only when it is on.
Status checkPrometheus(const PrometheusConfig& p) {
  if (!p.Enabled) return {};
  const size_t colon = p.Listen.rfind(':');
  if (colon == std::string::npos || colon + 1 == p.Listen.size()) {
    return Fail(quoted("output.prometheus.listen", p.Listen) + " must be host:port", ErrorCode::InvalidInput);
  }
  if (p.Path[0] != '/' || p.Path.find_first_of(std::string_view("?#\0", 3)) != std::string::npos ||
      std::any_of(p.Path.begin(), p.Path.end(), [](char ch) { return static_cast<unsigned char>(ch) <= 0x20; })) {
    return Fail(quoted("output.prometheus.path", p.Path) + " must start with '/' and hold no blank, '?' or '#'",
                ErrorCode::InvalidInput);
  }
  if (p.CertFile.empty() != p.KeyFile.empty()) {
    return Fail("output.prometheus.cert_file and key_file must be set together", ErrorCode::InvalidInput);
  }
  if (p.MaxConnections < 1 || p.MaxConnections > kMaxPrometheusConnections) {
    return Fail(fmt::format("output.prometheus.max_connections {} is out of range (1 to {})", p.MaxConnections,
                            kMaxPrometheusConnections),
                ErrorCode::InvalidInput);
  }
  if (p.TimeoutSeconds < 1 || p.TimeoutSeconds > 3600) {
    return Fail(fmt::format("output.prometheus.timeout_seconds {} is out of range (1 to 3600)", p.TimeoutSeconds),
                ErrorCode::InvalidInput);
  }
  for (const std::string& entry : p.BasicAuthUsers) {
    const size_t sep = entry.find(':');
    // Only bcrypt: a hash the C library checks in a time that does not
    // tell how much of a guess was right.
    const std::string_view hash =
        sep == std::string::npos ? std::string_view() : std::string_view(entry).substr(sep + 1);
    if (sep == 0 || sep == std::string::npos ||
        !(hash.starts_with("$2b$") || hash.starts_with("$2y$") || hash.starts_with("$2a$")) || hash.size() != 60) {
      return Fail(
          quoted("output.prometheus.basic_auth_users entry", entry.substr(0, sep == std::string::npos ? 0 : sep)) +
              " must be user:bcrypt-hash (as htpasswd -B writes it)",
          ErrorCode::InvalidInput);
    }
  }
  return {};
}

}  // namespace

namespace detail {

Status CheckValues(const Config& c) {
  // The interval becomes a nanosecond duration in the main loop; one that
  // cannot be held as one would wrap around to a negative period.
  if (c.Collection.IntervalSeconds > kMaxIntervalSeconds) {
    return Fail(fmt::format("collection.interval_seconds {} is out of range (at most {})", c.Collection.IntervalSeconds,
                            kMaxIntervalSeconds),
                ErrorCode::InvalidInput);
  }
  if (c.Collection.JitterSeconds < 0) {
    return Fail(fmt::format("collection.jitter_seconds {} is out of range (at least 0)", c.Collection.JitterSeconds),
                ErrorCode::InvalidInput);
  }
  // The name the cluster sees is the daily one, "<index>-YYYYMMDD": an
  // empty base gives "-YYYYMMDD", which every bulk would be refused for.
  const auto& es = c.Output.Elasticsearch;
  if (es.Enabled && es.Index.empty()) {
    return Fail(
        "output.elasticsearch.index is empty: the daily index would be \"-YYYYMMDD\", which must not start with '-'",
        ErrorCode::InvalidInput);
  }
  if (es.Enabled) {
    if (const std::string problem = indexNameProblem(es.Index); !problem.empty()) {
      // A long name shows its first 255 bytes (whole code points).
      size_t shown = 0;
      while (shown < es.Index.size()) {
        const size_t next = shown + DecodeRune(std::string_view(es.Index).substr(shown)).size;
        if (next > 255) break;
        shown = next;
      }
      std::string text = "output.elasticsearch.index \"";
      AppendPrintable(text, std::string_view(es.Index).substr(0, shown), true);
      text += shown < es.Index.size() ? "\"... is invalid: " : "\" is invalid: ";
      text += problem;
      return Fail(std::move(text), ErrorCode::InvalidInput);
    }
  }
  if (auto st = checkQueue(c.Queue); !st) return st;
  if (auto st = checkPrometheus(c.Output.Prometheus); !st) return st;
  return {};
}

}  // namespace detail
}  // namespace zavel::config
