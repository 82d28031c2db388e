#pragma once

#include "internal/output/output.h"

namespace zavel::output {

// Writes every document to standard output, one write per document.
class StdoutOutput final : public Output {
 public:
  explicit StdoutOutput(bool pretty) : pretty_(pretty) {}
  Status Close() override { return {}; }
  Status Send(const collector::Metrics& metrics) override;

 private:
  bool pretty_;
};

}  // namespace zavel::output
