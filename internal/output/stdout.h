#pragma once

#include <memory>
#include <string>

#include "internal/output/output.h"

namespace zavel::output {

// Writes every document to standard output, one write per document.
class StdoutOutput final : public Output {
 public:
  explicit StdoutOutput(bool pretty) : pretty_(pretty) {}
  Status Close() override { return {}; }
  // Never fails, so while this output is on no pass counts as one in which
  // every output failed: a document that cannot be encoded is skipped
  // silently, a short write (a full pipe) is finished, and a failed write
  // loses that document without a word (there is nobody to tell).
  Status Send(const collector::Metrics& metrics) override;

 private:
  bool pretty_;
  std::string buf_;  // reused for every document of every pass
};

// The stdout output from output.stdout. Never fails.
[[nodiscard]] Result<std::unique_ptr<Output>> NewStdoutOutput(const config::Config& cfg, const Dependencies& deps);

}  // namespace zavel::output
