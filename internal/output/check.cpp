#include "internal/output/check.h"

namespace zavel::output {

std::vector<OutputCheck> CheckOutputs(const config::Config& cfg, const Dependencies& deps) {
  std::vector<OutputCheck> out;
  for (const OutputRow& row : OutputRows()) {
    if (row.enabled(cfg)) out.push_back(OutputCheck{std::string(row.name), row.check(cfg, deps)});
  }
  return out;
}

}  // namespace zavel::output
