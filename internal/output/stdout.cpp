#include "internal/output/stdout.h"

#include <unistd.h>

#include <cerrno>

#include "internal/common/format.h"
#include "internal/config/config.h"
#include "internal/logger/logger.h"
#include "internal/output/document.h"

namespace zavel::output {

Result<std::unique_ptr<Output>> NewStdoutOutput(const config::Config& cfg, const Dependencies& deps) {
  const bool pretty = cfg.Output.Stdout.Pretty;
  deps.initLog->Debug("Configuring stdout output (pretty={})", FormatBool(pretty));
  return std::make_unique<StdoutOutput>(pretty);
}

namespace {

// One write(2) per document, so console log lines written between two
// documents never split one. A short write (a full pipe) is finished with
// further writes; errors are ignored, as nobody is there to report them to.
void writeAll(const std::string& text) {
  const char* p = text.data();
  size_t left = text.size();
  while (left > 0) {
    const ssize_t n = ::write(STDOUT_FILENO, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace

Status StdoutOutput::Send(const collector::Metrics& metrics) {
  const Layout layout = pretty_ ? Layout::Pretty : Layout::Compact;
  WalkDocuments(metrics, [&](const DocumentView& doc) {
    buf_.clear();
    if (!AppendDocument(buf_, doc, layout)) return true;  // skipped without a word
    buf_.push_back('\n');
    writeAll(buf_);
    return true;
  });
  return {};
}

}  // namespace zavel::output
