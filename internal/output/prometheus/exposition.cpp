/*
 * Turns a snapshot into metric families for a Prometheus scrape and writes them out as text. Build
 * runs once over a snapshot: tables map documents and their fields to families, and Builder
 * collects the finished sample lines under each. Render later joins that result with the loop's
 * live figures in the format that Negotiate chose. Sample lines are the same in both formats, so
 * one Exposition serves either; just the headers and the end marker differ.
 */
#include "internal/output/prometheus/exposition.h"

#include <fmt/format.h>

#include <cmath>
#include <unordered_map>
#include <unordered_set>

#include "internal/common/utf8.h"

namespace zavel::output::prometheus {

namespace {

// A document's value as one family. An empty family: the value says nothing
// of its own (its fields carry the figures).
struct ValueSeries {
  std::string_view metric;
  // The base name. A counter's samples gain "_total" when written, so a name in the table must not
  // carry it already.
  std::string_view family;
  Type type;
  std::string_view help;
};

// Matched by exact document name. The rows with an empty family matter: without them system_load,
// system_info and agent would count as unknown and show their value as a generic gauge.
constexpr ValueSeries kValues[] = {
    {"cpu.usage", "zavel_cpu_usage_percent", Type::Gauge,
     "Busy share since the previous pass, in percent: type total for the machine, type core for one CPU."},
    {"memory.total", "zavel_memory_total_bytes", Type::Gauge, "Total memory; type virtual is physical memory."},
    {"memory.used", "zavel_memory_used_bytes", Type::Gauge, "Memory in use, cache and buffers excluded."},
    {"memory.free", "zavel_memory_free_bytes", Type::Gauge, "Free memory."},
    {"memory.usage_percent", "zavel_memory_usage_percent", Type::Gauge, "Memory in use, in percent of the total."},
    {"memory.buffer", "zavel_memory_buffers_bytes", Type::Gauge, "Memory in kernel buffers."},
    {"memory.cached", "zavel_memory_cached_bytes", Type::Gauge, "Page cache and reclaimable slab memory."},
    {"disk.total", "zavel_disk_total_bytes", Type::Gauge, "Size of the file system."},
    {"disk.used", "zavel_disk_used_bytes", Type::Gauge, "Space in use on the file system."},
    {"disk.free", "zavel_disk_free_bytes", Type::Gauge, "Space available to unprivileged users."},
    {"disk.usage_percent", "zavel_disk_usage_percent", Type::Gauge, "Space in use, in percent of used and free."},
    {"disk.reads", "zavel_disk_reads", Type::Counter, "Read requests completed since boot."},
    {"disk.writes", "zavel_disk_writes", Type::Counter, "Write requests completed since boot."},
    {"disk.read_bytes", "zavel_disk_read_bytes", Type::Counter, "Bytes read since boot."},
    {"disk.write_bytes", "zavel_disk_written_bytes", Type::Counter, "Bytes written since boot."},
    {"network.bytes_sent", "zavel_network_transmit_bytes", Type::Counter, "Bytes transmitted."},
    {"network.bytes_recv", "zavel_network_receive_bytes", Type::Counter, "Bytes received."},
    {"network.packets_sent", "zavel_network_transmit_packets", Type::Counter, "Packets transmitted."},
    {"network.packets_recv", "zavel_network_receive_packets", Type::Counter, "Packets received."},
    {"network.errin", "zavel_network_receive_errors", Type::Counter, "Receive errors."},
    {"network.errout", "zavel_network_transmit_errors", Type::Counter, "Transmit errors."},
    {"network.dropin", "zavel_network_receive_drops", Type::Counter, "Received packets dropped."},
    {"network.dropout", "zavel_network_transmit_drops", Type::Counter, "Transmitted packets dropped."},
    {"system_load", "", Type::Gauge, ""},
    {"system_info", "", Type::Gauge, ""},
    {"agent", "", Type::Gauge, ""},
};

// A field of a document as one family. With a label name, the field's key
// becomes that label's value (the CPU's modes in one family).
struct FieldSeries {
  std::string_view metric;
  std::string_view field;
  std::string_view family;
  Type type;
  // Multiplies the field's value to reach the family's unit: a create_time of 1700000000000 with
  // scale 0.001 becomes 1700000000 seconds.
  double scale;
  std::string_view label;
  std::string_view help;
};

constexpr std::string_view kModeHelp = "Share of the machine's time in each mode since the previous pass, in percent.";

// Several rows may name one family, as the CPU modes do; they must then agree on type and help,
// because Builder keeps those of the first row it meets. Such rows also need a label, or their
// samples would be the same series and all but the first would be dropped.
constexpr FieldSeries kFields[] = {
    {"cpu.usage", "user", "zavel_cpu_mode_percent", Type::Gauge, 1, "mode", kModeHelp},
    {"cpu.usage", "system", "zavel_cpu_mode_percent", Type::Gauge, 1, "mode", kModeHelp},
    {"cpu.usage", "idle", "zavel_cpu_mode_percent", Type::Gauge, 1, "mode", kModeHelp},
    {"cpu.usage", "iowait", "zavel_cpu_mode_percent", Type::Gauge, 1, "mode", kModeHelp},
    {"cpu.usage", "steal", "zavel_cpu_mode_percent", Type::Gauge, 1, "mode", kModeHelp},
    {"system_load", "load1", "zavel_load1", Type::Gauge, 1, "", "1-minute load average."},
    {"system_load", "load5", "zavel_load5", Type::Gauge, 1, "", "5-minute load average."},
    {"system_load", "load15", "zavel_load15", Type::Gauge, 1, "", "15-minute load average."},
    {"system_info", "boot_time", "zavel_boot_time_seconds", Type::Gauge, 1, "", "Boot time, since the Unix epoch."},
    {"system_info", "procs", "zavel_processes", Type::Gauge, 1, "", "Processes on the host."},
    {"system_info", "threads", "zavel_threads", Type::Gauge, 1, "", "Threads of the host's processes."},
    {"system_info", "uptime_seconds", "zavel_uptime_seconds", Type::Gauge, 1, "", "Time since boot."},
    {"system_info", "interrupts", "zavel_pass_interrupts", Type::Gauge, 1, "",
     "Interrupts serviced between the last two passes."},
    {"system_info", "context_switches", "zavel_pass_context_switches", Type::Gauge, 1, "",
     "Context switches between the last two passes."},
    {"agent", "cpu_seconds", "zavel_agent_cpu_seconds", Type::Counter, 1, "", "CPU time the agent used."},
    {"agent", "threads", "zavel_agent_threads", Type::Gauge, 1, "", "The agent's threads."},
    {"agent", "rss_bytes", "zavel_agent_resident_memory_bytes", Type::Gauge, 1, "", "The agent's resident memory."},
    {"agent", "open_files", "zavel_agent_open_files", Type::Gauge, 1, "", "The agent's open file descriptors."},
};

// A process record's fields; its labels are the document's (pid,
// process_name).
constexpr FieldSeries kProcessFields[] = {
    {"", "cpu_percent", "zavel_process_cpu_percent", Type::Gauge, 1, "",
     "Average CPU use over the process's lifetime, in percent of one CPU."},
    {"", "mem_percent", "zavel_process_memory_percent", Type::Gauge, 1, "",
     "Resident memory in percent of the host's memory."},
    {"", "num_threads", "zavel_process_threads", Type::Gauge, 1, "", "The process's threads."},
    {"", "create_time", "zavel_process_start_time_seconds", Type::Gauge, 0.001, "",
     "Start time of the process, since the Unix epoch."},
    {"", "rss", "zavel_process_resident_memory_bytes", Type::Gauge, 1, "", "Resident memory of the process."},
    {"", "vms", "zavel_process_virtual_memory_bytes", Type::Gauge, 1, "", "Virtual memory of the process."},
};

// Replaces each byte outside letters, digits and underscore, so "cpu.usage" gives "cpu_usage" and
// a two-byte character gives two underscores. A name may not start with a digit or be empty:
// "5min" becomes "_5min" and "" becomes "_".
void appendName(std::string& out, std::string_view name) {
  if (name.empty() || (name[0] >= '0' && name[0] <= '9')) out += '_';
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    out += ok ? c : '_';
  }
}

constexpr std::string_view kGenericHelp = "A document's value, named after the document.";

// Samples carry this suffix in both formats; the zavel_disk_reads family, a counter, has samples
// named zavel_disk_reads_total.
std::string_view sampleSuffix(Type t) {
  switch (t) {
    case Type::Counter:
      return "_total";
    case Type::Info:
      return "_info";
    case Type::Gauge:
      break;
  }
  return "";
}

// The text format has no info type, so such a family is declared there as a gauge, which its
// constant value 1 fits.
std::string_view typeName(Type t, Format f) {
  switch (t) {
    case Type::Counter:
      return "counter";
    case Type::Info:
      return f == Format::OpenMetrics ? "info" : "gauge";
    case Type::Gauge:
      break;
  }
  return "gauge";
}

// A string field has no figure and gives none, which callers treat as a field to skip. Integers
// beyond 2^53 lose their lowest digits in the conversion to double.
std::optional<double> numeric(const collector::FieldValue& v) {
  return std::visit(
      [](const auto& x) -> std::optional<double> {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::string>) {
          return std::nullopt;
        } else {
          return static_cast<double>(x);
        }
      },
      v);
}

// Families in the order first seen, and the series each already holds (a
// mount listed twice must not make a sample twice: a scraper refuses that).
class Builder {
 public:
  // The reference points into a vector that the next new family may reallocate, so use it before
  // calling family again. For a name already known, the help and type passed in are ignored.
  Family& family(std::string_view name, std::string_view help, Type type) {
    if (auto it = index_.find(name); it != index_.end()) return out_.families[it->second];
    index_.emplace(std::string(name), out_.families.size());
    out_.families.push_back(Family{std::string(name), help, type, {}});
    return out_.families.back();
  }

  // One sample; the labels are the document's, then the extra one.
  void add(Family& f, const collector::LabelMap* labels, std::string_view extraName, std::string_view extraValue,
           double value, bool unique) {
    line_.clear();
    line_ += f.name;
    line_ += sampleSuffix(f.type);
    bool any = false;
    names_.clear();
    // Writes one label and remembers its cleaned name. The return on a repeated name leaves just
    // this lambda, so the sample itself still goes out without that label.
    auto label = [&](std::string_view k, std::string_view v) {
      name_.clear();
      appendName(name_, k);
      // Two keys may become one name once made valid ("a.b" and "a-b"), and
      // the extra label may repeat one of the document's: a scraper refuses
      // a sample with a label twice, and the whole answer with it, so the
      // later one is left out.
      for (const std::string& n : names_) {
        if (n == name_) return;
      }
      names_.push_back(name_);
      // The first label opens the brace and later ones add a comma; a sample without labels gets
      // no braces at all.
      line_ += any ? ',' : '{';
      any = true;
      line_ += name_;
      line_ += "=\"";
      AppendLabelValue(line_, v);
      line_ += '"';
    };
    if (labels != nullptr) {
      for (const auto& [k, v] : *labels) label(k, v);
    }
    if (!extraName.empty()) label(extraName, extraValue);
    if (any) line_ += '}';
    // At this point line_ holds the name and labels but not yet the value. The same series with
    // another value is therefore a duplicate too, and the first value wins. With unique set, the
    // lookup and the stored copy are saved, and the caller vouches that the series is new.
    if (!unique && !seen_.insert(line_).second) return;
    line_ += ' ';
    AppendValue(line_, value);
    line_ += '\n';
    f.samples += line_;
    // Counts sample text without headers; Render sizes its buffer from it.
    out_.bytes += line_.size();
  }

  // Ends the builder's use: index_ would still point at families that have moved away.
  Exposition take() { return std::move(out_); }

 private:
  Exposition out_;
  std::string name_;                // a label's name being written
  std::vector<std::string> names_;  // the names of the sample's labels so far
  // Looked up by a view, so that a sample costs no name copy.
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
  };
  std::unordered_map<std::string, size_t, Hash, std::equal_to<>> index_;
  std::unordered_set<std::string> seen_;
  std::string line_;
};

const ValueSeries* valueSeries(std::string_view metric) {
  for (const auto& v : kValues) {
    if (v.metric == metric) return &v;
  }
  return nullptr;
}

// Adds the document's value first, then those of its fields that have a row in kFields. An unknown
// document shows its value alone, since no row names its fields.
void addMetric(Builder& b, const collector::Metric& m) {
  const collector::LabelMap* labels = m.Labels ? &*m.Labels : nullptr;
  if (const ValueSeries* vs = valueSeries(m.Name)) {
    // Passing false keeps the duplicate check on, as two documents may carry the same name and
    // labels.
    if (!vs->family.empty()) b.add(b.family(vs->family, vs->help, vs->type), labels, "", "", m.Value, false);
  } else {
    // A document this table does not know yet still shows, as a gauge.
    const std::string name = "zavel_" + SanitizeName(m.Name);
    b.add(b.family(name, kGenericHelp, Type::Gauge), labels, "", "", m.Value, false);
  }
  if (!m.Fields) return;
  for (const FieldSeries& fs : kFields) {
    if (fs.metric != m.Name) continue;
    const collector::FieldValue* v = m.Fields->Find(fs.field);
    if (v == nullptr) continue;
    const auto x = numeric(*v);
    if (!x) continue;
    // A cpu.usage document with user at 12.5 adds a zavel_cpu_mode_percent sample with mode="user"
    // and value 12.5. Rows without a label pass two empty strings, and add then writes the
    // document's labels alone.
    b.add(b.family(fs.family, fs.help, fs.type), labels, fs.label, fs.label.empty() ? "" : fs.field, *x * fs.scale,
          false);
  }
}

// A record without fields adds nothing. The renamed labels are built once and shared by the
// samples of the record, and a field that is absent or a string is skipped without affecting the
// others.
void addProcess(Builder& b, const collector::ProcessMetric& p) {
  if (!p.Fields) return;
  // The labels as the process's document carries them: "name" is
  // "process_name" there, in key order with the others.
  collector::LabelMap labels;
  if (p.Labels) {
    labels.Reserve(p.Labels->size());
    for (const auto& [k, v] : *p.Labels) labels.Set(k == "name" ? std::string_view("process_name") : k, std::string(v));
  }
  for (const FieldSeries& fs : kProcessFields) {
    const collector::FieldValue* v = p.Fields->Find(fs.field);
    if (v == nullptr) continue;
    const auto x = numeric(*v);
    if (!x) continue;
    // Each record has its own pid: no two samples can meet.
    b.add(b.family(fs.family, fs.help, fs.type), &labels, "", "", *x * fs.scale, true);
  }
}

// For the disk reads counter, the text format's header names zavel_disk_reads_total and
// OpenMetrics names zavel_disk_reads. The help goes out unescaped, so help texts must contain no
// backslash or line feed.
void appendHeader(std::string& out, const Family& f, Format format) {
  // The text format names a family by its samples; OpenMetrics by its base.
  const std::string_view suffix = format == Format::Text ? sampleSuffix(f.type) : std::string_view();
  out += "# HELP ";
  out += f.name;
  out += suffix;
  out += ' ';
  out += f.help;
  out += "\n# TYPE ";
  out += f.name;
  out += suffix;
  out += ' ';
  out += typeName(f.type, format);
  out += '\n';
}

// A family without samples leaves no trace, not even a header. Its samples are written in one
// block because the formats do not allow a family to be split up.
void appendFamily(std::string& out, const Family& f, Format format) {
  if (f.samples.empty()) return;
  appendHeader(out, f, format);
  out += f.samples;
}

// Writes a whole family that has one sample and no labels: zavel_agent_passes at 42 yields its two
// header lines and "zavel_agent_passes_total 42".
void appendSimple(std::string& out, Format format, std::string_view name, Type type, std::string_view help,
                  double value) {
  Family f{std::string(name), help, type, {}};
  f.samples = f.name;
  f.samples += sampleSuffix(type);
  f.samples += ' ';
  AppendValue(f.samples, value);
  f.samples += '\n';
  appendFamily(out, f, format);
}

// The loop's figures as they are at the scrape.
void appendLive(std::string& out, const LiveFigures::View& live, std::string_view version, Format format) {
  // These families are written straight to the output and never pass through Builder, so nothing
  // detects a clash: a name used here must not also appear in the tables above.
  appendSimple(out, format, "zavel_agent_passes", Type::Counter, "Passes judged since start.",
               static_cast<double>(live.passes));
  appendSimple(out, format, "zavel_agent_pass_duration_seconds", Type::Gauge,
               "Collection and delivery time of the last judged pass.", live.passSeconds);
  appendSimple(out, format, "zavel_agent_pass_documents", Type::Gauge, "Documents of the last judged pass.",
               static_cast<double>(live.documents));
  appendSimple(out, format, "zavel_agent_consecutive_failures", Type::Gauge,
               "The failure counter that stops the agent past its limit.", static_cast<double>(live.failureCounter));

  // The three families fill side by side in one loop over the outputs and are written afterwards,
  // which keeps each family's samples together.
  Family failures{"zavel_agent_output_failures", "Passes whose delivery to the output failed.", Type::Counter, {}};
  Family queued{"zavel_agent_queue_documents", "Documents waiting in the output's queue.", Type::Gauge, {}};
  Family dropped{"zavel_agent_queue_dropped", "Documents the output's queue gave up.", Type::Counter, {}};
  auto sample = [](Family& f, std::string_view output, double v) {
    f.samples += f.name;
    f.samples += sampleSuffix(f.type);
    f.samples += "{output=\"";
    AppendLabelValue(f.samples, output);
    f.samples += "\"} ";
    AppendValue(f.samples, v);
    f.samples += '\n';
  };
  for (const auto& o : live.outputs) {
    sample(failures, o.name, static_cast<double>(o.failures));
    // An output without a queue gets no queue samples, rather than zeros that would look like an
    // empty queue. If no output has one, both queue families vanish from the answer.
    if (o.queue) {
      sample(queued, o.name, static_cast<double>(o.queue->documents));
      sample(dropped, o.name, static_cast<double>(o.queue->dropped));
    }
  }
  appendFamily(out, failures, format);
  appendFamily(out, queued, format);
  appendFamily(out, dropped, format);

  // An info family carries its data in labels and has the fixed value 1. The sample name is
  // spelled out here, so its ending must match what sampleSuffix gives for Type::Info.
  Family build{"zavel_build", "The agent's build.", Type::Info, {}};
  build.samples = "zavel_build_info{version=\"";
  AppendLabelValue(build.samples, version);
  build.samples += "\"} 1\n";
  appendFamily(out, build, format);
}

}  // namespace

Exposition Build(const collector::Metrics& m, bool processes) {
  Builder b;
  // In the documents' own order: a scrape reads like the pass.
  const size_t lists = m.Collected.size();
  // Runs one step past the last list so that the processes can also come after it. With three
  // lists and ProcessesAt 1 the order is list 0, processes, list 1, list 2; a ProcessesAt of 9 is
  // clamped to 3 and puts them last.
  for (size_t i = 0; i <= lists; ++i) {
    if (processes && i == std::min(m.ProcessesAt, lists)) {
      for (const auto& [key, p] : m.Processes) addProcess(b, p);
    }
    if (i == lists) break;
    for (const collector::Metric& metric : m.Collected[i].List) addMetric(b, metric);
  }
  Family& at =
      b.family("zavel_snapshot_timestamp_seconds", "When the pass that these series come from began.", Type::Gauge);
  // Seconds and nanoseconds join as a fraction: 1700000000 s and 500000000 ns give 1700000000.5.
  // It lets a reader of the scrape tell how old the series are, as the live figures are newer than
  // the pass.
  b.add(at, nullptr, "", "", static_cast<double>(m.Timestamp.seconds) + m.Timestamp.nanos / 1e9, true);
  return b.take();
}

// A null pass is allowed and leaves just the live figures and the build, so a scrape can be
// answered without a snapshot.
std::string Render(const Exposition* pass, const LiveFigures::View& live, std::string_view version, Format format) {
  std::string out;
  // An estimate that saves reallocations, not a limit. The per-family share covers the header
  // lines, which bytes leaves out: 5000 bytes in 20 families reserve 5000 + 3200 + 4096 = 12296.
  out.reserve((pass != nullptr ? pass->bytes + pass->families.size() * 160 : 0) + 4096);
  if (pass != nullptr) {
    for (const Family& f : pass->families) appendFamily(out, f, format);
  }
  appendLive(out, live, version, format);
  // OpenMetrics requires this marker as the last line, and a scraper takes an answer without it as
  // cut short. Nothing may be appended after it.
  if (format == Format::OpenMetrics) out += "# EOF\n";
  return out;
}

// An empty header, or one that does not name the OpenMetrics type, falls back to the text format.
Format Negotiate(std::string_view accept) {
  return accept.find("application/openmetrics-text") != std::string_view::npos ? Format::OpenMetrics : Format::Text;
}

// Must be given the same Format as Render, since a scraper picks its parser by this header.
std::string_view ContentType(Format format) {
  return format == Format::OpenMetrics ? "application/openmetrics-text; version=1.0.0; charset=utf-8"
                                       : "text/plain; version=0.0.4; charset=utf-8";
}

// Escapes the three characters that would break a quoted label value: backslash, double quote and
// line feed. Other ASCII bytes pass unchanged, so a "b" c becomes a \"b\" c.
void AppendLabelValue(std::string& out, std::string_view value) {
  while (!value.empty()) {
    const char c = value.front();
    if (static_cast<unsigned char>(c) < 0x80) {
      if (c == '\\') {
        out += "\\\\";
      } else if (c == '"') {
        out += "\\\"";
      } else if (c == '\n') {
        out += "\\n";
      } else {
        out += c;
      }
      value.remove_prefix(1);
      continue;
    }
    // Valid sequences are copied whole, and an invalid one becomes U+FFFD, because the answer is
    // declared as UTF-8. The loop advances by r.size in both cases, so it relies on DecodeRune
    // reporting at least 1 for invalid input.
    const DecodedRune r = DecodeRune(value);
    if (r.valid()) {
      out.append(value.substr(0, r.size));
    } else {
      AppendRune(out, 0xFFFD);
    }
    value.remove_prefix(r.size);
  }
}

std::string SanitizeName(std::string_view name) {
  std::string out;
  appendName(out, name);
  return out;
}

// NaN and the infinities are handled first because fmt would spell them in its own way, not as the
// exposition formats do.
void AppendValue(std::string& out, double v) {
  if (std::isnan(v)) {
    out += "NaN";
  } else if (std::isinf(v)) {
    out += v > 0 ? "+Inf" : "-Inf";
  } else {
    char buf[64];
    // The plain "{}" gives the shortest text that reads back as the same double, so 0.1 stays
    // "0.1". That is at most about 24 characters, well within the buffer, so the bound never cuts
    // a value. No terminator is written; r.out marks the end.
    const auto r = fmt::format_to_n(buf, sizeof buf, "{}", v);
    out.append(buf, r.out);
  }
}

}  // namespace zavel::output::prometheus
