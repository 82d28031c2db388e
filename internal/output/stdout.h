#pragma once

#include <memory>
#include <string>

#include "internal/output/output.h"

namespace zavel::output {

// Writes every document to standard output, one record per document,
// through the console writer that the loggers' console lines share.
class StdoutOutput final : public Output {
 public:
  // log, when given, tells when standard output stalled and recovered.
  explicit StdoutOutput(bool pretty, std::shared_ptr<logger::Logger> log = nullptr)
      : pretty_(pretty), log_(std::move(log)) {}
  [[nodiscard]] std::string_view Name() const override { return "stdout"; }
  Status Close() override { return {}; }
  // Never fails, so while this output is on no pass counts as one in which
  // every output failed: a document that cannot be encoded is skipped
  // silently, a slow reader is waited for, a reader that stopped reading
  // costs the documents it did not take (counted, and told by the logger
  // once it reads again), and a failed write loses that document without a
  // word (there is nobody to tell).
  [[nodiscard]] std::optional<Status> Send(const Pass& pass) override;

 private:
  bool pretty_;
  std::shared_ptr<logger::Logger> log_;
  std::string buf_;  // reused for every document of every pass
};

// The stdout output from output.stdout. Never fails.
[[nodiscard]] Result<std::unique_ptr<Output>> NewStdoutOutput(const config::Config& cfg, const Dependencies& deps);

}  // namespace zavel::output
