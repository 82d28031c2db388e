// Builds a snapshot from the input (metric names from the ones the scrape
// endpoint maps and from the input, labels and fields with any bytes, any
// values), renders it in both formats, and checks every line of the answer
// as a scraper's parser would read it: comment lines are HELP or TYPE for a
// valid name, a sample line is a valid name, well-quoted labels with valid
// names and UTF-8 values, and a number; each sample's family was announced
// by a TYPE line before it, and OpenMetrics ends with "# EOF".
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

#include "fuzz/fuzz_input.h"
#include "internal/output/prometheus/exposition.h"

namespace {

namespace prom = zavel::output::prometheus;
using zavel::collector::FieldMap;
using zavel::collector::LabelMap;

// The line being checked, shown when a check fails.
std::string_view g_line;

void check(bool ok) {
  if (!ok) {
    std::fprintf(stderr, "exposition line: %.*s\n", static_cast<int>(g_line.size()), g_line.data());
    __builtin_trap();
  }
}

constexpr std::string_view kMetricNames[] = {
    "cpu.usage",   "memory.total", "memory.used", "disk.total",         "disk.reads",     "network.bytes_recv",
    "system_load", "system_info",  "agent",       "disk.usage_percent", "network.errout", "memory.usage_percent"};
constexpr std::string_view kFieldNames[] = {"user",        "idle",           "load1",       "procs",       "threads",
                                            "boot_time",   "uptime_seconds", "cpu_seconds", "rss_bytes",   "open_files",
                                            "cpu_percent", "mem_percent",    "num_threads", "create_time", "rss",
                                            "vms"};
constexpr std::string_view kCollectors[] = {"CPU", "Memory", "Disk", "Network", "System", "Agent"};

bool nameStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':'; }
bool nameChar(char c) { return nameStart(c) || (c >= '0' && c <= '9'); }

// A metric name at the front of s; its length, 0 when there is none.
size_t metricName(std::string_view s) {
  if (s.empty() || !nameStart(s[0])) return 0;
  size_t n = 1;
  while (n < s.size() && nameChar(s[n])) ++n;
  return n;
}

bool validUTF8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    size_t n = c < 0x80 ? 1 : c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    uint32_t cp = n == 1 ? c : c & (0x7F >> n);
    for (size_t k = 1; k < n; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    if ((n == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)))
      return false;
    i += n;
  }
  return true;
}

bool validNumber(std::string_view v) {
  if (v == "NaN" || v == "+Inf" || v == "-Inf") return true;
  if (v.empty()) return false;
  const std::string s(v);
  char* end = nullptr;
  const double d = std::strtod(s.c_str(), &end);
  return end == s.c_str() + s.size() && std::isfinite(d);
}

// The family a sample belongs to: its name without the suffix a type adds.
std::string familyOf(std::string_view name, const std::set<std::string, std::less<>>& typed) {
  for (std::string_view suffix : {"_total", "_info", ""}) {
    if (name.ends_with(suffix)) {
      const std::string base(name.substr(0, name.size() - suffix.size()));
      if (typed.contains(base)) return base;
    }
  }
  return std::string(name);
}

void checkLine(std::string_view line, std::set<std::string, std::less<>>& typed) {
  g_line = line;
  if (line.starts_with("# ")) {
    const bool help = line.starts_with("# HELP ");
    const bool type = line.starts_with("# TYPE ");
    check(help || type || line == "# EOF");
    if (line == "# EOF") return;
    std::string_view rest = line.substr(7);
    const size_t n = metricName(rest);
    check(n > 0 && n < rest.size() && rest[n] == ' ');
    if (type) {
      const std::string_view t = rest.substr(n + 1);
      check(t == "gauge" || t == "counter" || t == "info" || t == "untyped");
      typed.insert(std::string(rest.substr(0, n)));
    }
    return;
  }
  const size_t n = metricName(line);
  check(n > 0);
  check(typed.contains(familyOf(line.substr(0, n), typed)));
  std::string_view rest = line.substr(n);
  if (rest.starts_with("{")) {
    rest.remove_prefix(1);
    std::set<std::string, std::less<>> seen;
    while (!rest.starts_with("}")) {
      size_t k = 0;
      while (k < rest.size() && rest[k] != '=') ++k;
      const std::string_view label = rest.substr(0, k);
      check(!label.empty() && label[0] != ':' && metricName(label) == label.size() &&
            label.find(':') == std::string_view::npos);
      check(seen.insert(std::string(label)).second);  // no label twice
      check(k + 1 < rest.size() && rest[k + 1] == '"');
      rest.remove_prefix(k + 2);
      std::string value;
      bool closed = false;
      while (!rest.empty()) {
        const char c = rest[0];
        rest.remove_prefix(1);
        if (c == '"') {
          closed = true;
          break;
        }
        check(c != '\n');
        if (c == '\\') {
          check(!rest.empty() && (rest[0] == '\\' || rest[0] == '"' || rest[0] == 'n'));
          value += rest[0] == 'n' ? '\n' : rest[0];
          rest.remove_prefix(1);
        } else {
          value += c;
        }
      }
      check(closed && validUTF8(value));
      if (rest.starts_with(",")) rest.remove_prefix(1);
      check(!rest.empty());
    }
    rest.remove_prefix(1);
  }
  check(rest.starts_with(" "));
  check(validNumber(rest.substr(1)));
}

void checkAnswer(const std::string& text, prom::Format format) {
  check(text.empty() || text.back() == '\n');
  std::set<std::string, std::less<>> typed;
  std::string_view rest(text);
  std::string_view last;
  while (!rest.empty()) {
    const size_t nl = rest.find('\n');
    const std::string_view line = rest.substr(0, nl);
    check(!line.empty());
    checkLine(line, typed);
    last = line;
    rest.remove_prefix(nl + 1);
  }
  if (format == prom::Format::OpenMetrics) check(last == "# EOF");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zavel::fuzz::Input in(data, size);
  zavel::collector::Metrics m;
  m.Hostname = in.String(16);
  const int metrics = in.Take<uint8_t>() % 16;
  for (int i = 0; i < metrics; ++i) {
    const uint8_t pick = in.Take<uint8_t>();
    auto& list = m.EditList(kCollectors[pick % std::size(kCollectors)]);
    zavel::collector::Metric& x = list.emplace_back();
    x.Name = pick & 0x80 ? in.String(24) : std::string(kMetricNames[pick % std::size(kMetricNames)]);
    x.Value = in.Take<double>();
    const int labels = in.Take<uint8_t>() % 4;
    if (labels > 0) x.Labels.emplace();
    for (int k = 0; k < labels; ++k) {
      std::string key = in.String(12);
      x.Labels->Set(std::move(key), in.String(32));
    }
    const int fields = in.Take<uint8_t>() % 6;
    if (fields > 0) x.Fields.emplace();
    for (int k = 0; k < fields; ++k) {
      const uint8_t f = in.Take<uint8_t>();
      const std::string key = f & 0x80 ? in.String(12) : std::string(kFieldNames[f % std::size(kFieldNames)]);
      if (f & 0x40) {
        x.Fields->Set(key, in.String(16));
      } else {
        x.Fields->Set(key, in.Take<double>());
      }
    }
  }
  const int processes = in.Take<uint8_t>() % 4;
  for (int i = 0; i < processes; ++i) {
    zavel::collector::ProcessMetric p;
    p.Name = "process";
    const std::string name = in.String(20);
    p.Labels.emplace();
    p.Labels->Set("name", name);
    p.Labels->Set("pid", in.String(8));
    if (in.Take<uint8_t>() & 1) p.Labels->Set(in.String(8), "extra");
    p.Fields.emplace();
    p.Fields->Set("cmdline", in.String(32));
    p.Fields->Set("cpu_percent", in.Take<double>());
    p.Fields->Set("create_time", in.Take<int64_t>());
    p.Fields->Set("mem_percent", in.Take<float>());
    p.Fields->Set("num_threads", in.Take<int32_t>());
    p.Fields->Set("rss", in.Take<uint64_t>());
    m.Processes.insert_or_assign(name, std::move(p));
  }
  const bool withProcesses = in.Take<uint8_t>() & 1;
  const prom::Exposition exp = prom::Build(m, withProcesses);
  zavel::output::LiveFigures::View live;
  live.passes = in.Take<uint64_t>();
  live.passSeconds = in.Take<double>();
  for (const prom::Format f : {prom::Format::Text, prom::Format::OpenMetrics}) {
    checkAnswer(prom::Render(&exp, live, in.String(12), f), f);
  }
  return 0;
}
