#pragma once

#include <string>
#include <string_view>

#include "internal/collector/collector.h"
#include "internal/common/error.h"

namespace zavel::output {

// One metric document before encoding: the six members of the flat JSON
// object every output writes. It points into the snapshot; nothing is
// copied.
struct DocumentView {
  std::string_view hostname;
  std::string_view metric;
  const Timestamp* timestamp = nullptr;
  double value = 0;
  const collector::LabelMap* labels = nullptr;  // nullptr: written as null
  const collector::FieldMap* fields = nullptr;  // nullptr: written as null
  // A process document: the label "name" is written as "process_name", and
  // absent labels are written as {} (never null).
  bool processLabels = false;
};

enum class Layout { Compact, Pretty };

// Appends the encoded document to out. On failure (a value that is not a
// finite number: "json: unsupported value: NaN", "+Inf", "-Inf") out is
// left as it was.
[[nodiscard]] Status AppendDocument(std::string& out, const DocumentView& doc, Layout layout = Layout::Compact);

// The document walk: the CPU, memory, disk, network and system lists in
// order, then the process records in no fixed order. visit(const
// DocumentView&) returns true to go on, false to stop the walk.
template <typename Visit>
void WalkDocuments(const collector::Metrics& m, Visit&& visit) {
  for (const auto* list : {&m.CPU, &m.Memory, &m.Disk, &m.Network, &m.System}) {
    for (const auto& metric : *list) {
      DocumentView d;
      d.hostname = m.Hostname;
      d.metric = metric.Name;
      d.timestamp = &metric.Timestamp;
      d.value = metric.Value;
      d.labels = metric.Labels ? &*metric.Labels : nullptr;
      d.fields = metric.Fields ? &*metric.Fields : nullptr;
      if (!visit(static_cast<const DocumentView&>(d))) return;
    }
  }
  for (const auto& [key, p] : m.Processes) {
    DocumentView d;
    d.hostname = m.Hostname;
    d.metric = key;
    d.timestamp = &p.Timestamp;
    d.value = 0;
    d.labels = p.Labels ? &*p.Labels : nullptr;
    d.fields = p.Fields ? &*p.Fields : nullptr;
    d.processLabels = true;
    if (!visit(static_cast<const DocumentView&>(d))) return;
  }
}

// Number of documents a snapshot walks into.
[[nodiscard]] size_t DocumentCount(const collector::Metrics& m);

}  // namespace zavel::output
