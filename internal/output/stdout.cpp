#include "internal/output/stdout.h"

#include "internal/common/console.h"
#include "internal/common/format.h"
#include "internal/config/config.h"
#include "internal/logger/logger.h"
#include "internal/output/document.h"

namespace zavel::output {

Result<std::unique_ptr<Output>> NewStdoutOutput(const config::Config& cfg, const Dependencies& deps) {
  const bool pretty = cfg.Output.Stdout.Pretty;
  deps.initLog->Debug("Configuring stdout output (pretty={})", FormatBool(pretty));
  return std::make_unique<StdoutOutput>(pretty, deps.initLog);
}

std::optional<Status> StdoutOutput::Send(const Pass& pass) {
  // Encoded straight from the snapshot, one document at a time: standard
  // output needs no copy of the whole pass.
  const Layout layout = pretty_ ? Layout::Pretty : Layout::Compact;
  WalkDocuments(pass.metrics, [&](const DocumentView& doc) {
    buf_.clear();
    if (!AppendDocument(buf_, doc, layout)) return true;  // skipped without a word
    buf_.push_back('\n');
    // One record per document, so console log lines written between two
    // documents never split one, even when a stalled reader cut it short.
    // Errors are ignored, as nobody is there to report them to.
    (void)Console::Stdout().Write(buf_);
    return true;
  });
  // The documents carry no log lines: a stall that ended during the pass is
  // told here rather than at whatever line comes next.
  if (log_) log_->NoteRecoveries();
  return Status{};
}

}  // namespace zavel::output
