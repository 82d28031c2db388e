#pragma once

// One metric as a collector makes it, for the output tests that build
// their snapshots by hand.

#include <optional>
#include <utility>

#include "internal/collector/collector.h"
#include "internal/common/timestamp.h"

namespace zavel::testing {

// Stamped at one fixed instant (2023-11-14 22:13:20.25 UTC, on a host one
// hour east of UTC), so that documents compare as text.
inline collector::Metric MakeMetric(const char* name, double value,
                                    std::optional<collector::LabelMap> labels = std::nullopt) {
  collector::Metric m;
  m.Name = name;
  m.Value = value;
  m.Timestamp = Timestamp{1700000000, 250000000, 3600};
  m.Labels = std::move(labels);
  return m;
}

}  // namespace zavel::testing
