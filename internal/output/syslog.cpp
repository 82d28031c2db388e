#include "internal/output/syslog.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>

#include "internal/config/config.h"
#include "internal/output/pass.h"

namespace zavel::output {

Result<std::unique_ptr<Output>> NewSyslogOutput(std::string_view tag, const Dependencies& deps) {
  // The output reports its own failures on the console and under the agent's
  // name whatever the "log" section says, so they are never lost.
  auto log = deps.newLogger("zavel-monitor", "debug", true);
  if (!log) return Fail(log.error().wrap("failed to initialize logger"));
  auto writer = syslog::Writer::New(tag, deps.syslogSockets);
  if (!writer) return Fail(writer.error().wrap("failed to connect to syslog"));
  (*log)->Debug("Initialized syslog writer with tag: {}", tag);
  return std::make_unique<SyslogOutput>(std::move(*writer), std::move(*log));
}

Result<std::unique_ptr<Output>> NewSyslogOutput(const config::Config& cfg, const Dependencies& deps) {
  auto& log = *deps.initLog;
  log.Debug("Configuring syslog output:");
  log.Debug("  - Metrics Tag: {}", cfg.Log.MetricsTag);
  auto o = NewSyslogOutput(cfg.Log.MetricsTag, deps);
  if (!o) {
    log.Error("Failed to initialize syslog output: {}", o.error().message());
    return o;
  }
  log.Info("Successfully initialized syslog output");
  return o;
}

std::optional<Status> SyslogOutput::Send(const Pass& pass) {
  const auto& encoded = *pass.Encoded();
  // The compact document holds no line feed; the channel ends the line.
  const RecordsWritten w =
      WriteEachDocument(encoded.docs(), encoded.failures(), "syslog", *log_, [&](size_t, const EncodedDoc& doc) {
        auto n = writer_->Write(doc.text);
        if (!n) {
          if (!n.error().Is(ErrorCode::TooLarge))
            log_->Error("Failed to write metric to syslog: {}", n.error().message());
          return Status(Fail(n.error()));
        }
        return Status{};
      });
  // A channel whose daemon stopped reading drops messages; say so once it reads again.
  if (const uint64_t n = writer_->TakeRecovered(); n > 0) {
    log_->Warn("Syslog daemon was not reading: {} metric messages dropped", n);
  }
  return w.Final();
}

Status SyslogOutput::Close() { return writer_->Close(); }

// The sockets in the order the channel tries them, each on its own, so that
// the one found can be named.
Result<std::string> CheckSyslog(const config::Config& cfg, const Dependencies& deps) {
  for (const syslog::SocketAddress& addr : deps.syslogSockets) {
    if (auto w = syslog::Writer::New(cfg.Log.MetricsTag, {addr})) {
      (void)(*w)->Close();
      return fmt::format("{} ({})", addr.path, addr.type == syslog::SocketType::Stream ? "stream" : "datagram");
    }
  }
  return Fail("failed to connect to syslog: Unix syslog delivery error", ErrorCode::NotFound);
}

}  // namespace zavel::output
