#pragma once

#include <cstdint>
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

enum class Layout : std::uint8_t { Compact, Pretty };

// Appends the encoded document to out. On failure (a value that is not a
// finite number: "json: unsupported value: NaN", "+Inf", "-Inf") out is
// left as it was. out grows to about what is written; a buffer reused from
// document to document (cleared before each) that some document grew past
// 64 KiB is given back when the next one starts, so it does not keep the
// largest document's size.
[[nodiscard]] Status AppendDocument(std::string& out, const DocumentView& doc, Layout layout = Layout::Compact);

namespace detail {

template <typename Visit>
bool visitMetric(const collector::Metrics& m, const collector::Metric& metric, Visit& visit) {
  DocumentView d;
  d.hostname = m.Hostname;
  d.metric = metric.Name;
  d.timestamp = &metric.Timestamp;
  d.value = metric.Value;
  d.labels = metric.Labels ? &*metric.Labels : nullptr;
  d.fields = metric.Fields ? &*metric.Fields : nullptr;
  return visit(static_cast<const DocumentView&>(d));
}

template <typename Visit>
bool visitProcesses(const collector::Metrics& m, Visit& visit) {
  for (const auto& [key, p] : m.Processes) {
    DocumentView d;
    d.hostname = m.Hostname;
    d.metric = key;
    d.timestamp = &p.Timestamp;
    d.value = 0;
    d.labels = p.Labels ? &*p.Labels : nullptr;
    d.fields = p.Fields ? &*p.Fields : nullptr;
    d.processLabels = true;
    if (!visit(static_cast<const DocumentView&>(d))) return false;
  }
  return true;
}

}  // namespace detail

// The document walk: each collector's list in snapshot order (the
// registry's), each in list order, with the process records, in no fixed
// order, where the process collector stands. visit(const DocumentView&)
// returns true to go on, false to stop the walk.
template <typename Visit>
void WalkDocuments(const collector::Metrics& m, Visit&& visit) {
  const size_t lists = m.Collected.size();
  for (size_t i = 0; i < lists; ++i) {
    if (i == m.ProcessesAt && !detail::visitProcesses(m, visit)) return;
    for (const collector::Metric& metric : m.Collected[i].List) {
      if (!detail::visitMetric(m, metric, visit)) return;
    }
  }
  if (m.ProcessesAt >= lists) (void)detail::visitProcesses(m, visit);
}

}  // namespace zavel::output
