/*
 * Gives queue-capable outputs their on-disk queues at start, and holds the helpers that store
 * undelivered documents and log a queue's state. AttachQueues finds those outputs by a cast and
 * hands each an opened queue to own. The helpers under detail work on a queue passed in by the
 * caller and keep no state themselves.
 */
#include "internal/output/queued.h"

#include <fmt/format.h>

#include "internal/config/config.h"
#include "internal/logger/logger.h"

namespace zavel::output {

// QueuedOutput does not derive from Output, so this casts across to a sibling base of the same
// object; the pointer is borrowed from o.
QueuedOutput* AsQueued(Output& o) { return dynamic_cast<QueuedOutput*>(&o); }

std::optional<QueueFigures> QueueFiguresOf(const Output& o) {
  const auto* q = dynamic_cast<const QueuedOutput*>(&o);
  if (q == nullptr) return std::nullopt;
  return q->Figures();
}

Status AttachQueues(std::span<const std::unique_ptr<Output>> outputs, const config::QueueConfig& cfg) {
  // The directory is prepared at the first output that can queue, so a list without one touches no
  // disk.
  bool prepared = false;
  for (const auto& o : outputs) {
    QueuedOutput* q = o ? AsQueued(*o) : nullptr;
    if (q == nullptr) continue;
    if (!prepared) {
      if (auto st = queue::PrepareDirectory(cfg.Directory); !st) return st;
      prepared = true;
    }
    const std::string path = fmt::format("{}/{}.db", cfg.Directory, q->QueueName());
    // Widened before the shift, so the megabytes become bytes in 64 bits: 4096 gives 4294967296,
    // which 32 bits could not hold. An error on a later output returns with the earlier ones
    // already holding their queues.
    auto opened = queue::Queue::Open(path, static_cast<uint64_t>(cfg.MaxMegabytes) << 20);
    if (!opened) return Fail(opened.error());
    q->UseQueue(std::move(*opened));
  }
  return {};
}

namespace detail {

void QueueUndelivered(queue::Queue& q, std::span<const queue::Record> records, logger::Logger& log,
                      std::string_view display) {
  if (records.empty()) return;
  auto dropped = q.Push(records);
  // Asked after the push and before its result is looked at, so damage is logged even when the
  // push failed.
  ReportQueueDamage(q, 0, log, display);
  if (!dropped) {
    log.Error("Failed to queue {} documents for {}, they are dropped: {}", records.size(), display,
              dropped.error().message());
    return;
  }
  // Once per pass, however many went.
  if (*dropped > 0) log.Warn("Queue for {} is full: dropped the {} oldest documents", display, *dropped);
  log.Info("Queued {} undelivered documents for {} ({} waiting)", records.size(), display, q.Documents());
}

void AnnounceQueue(queue::Queue& q, logger::Logger& log, std::string_view display) {
  ReportQueueDamage(q, 0, log, display);
  log.Info("Queue for {} at {}: {} documents waiting", display, q.path(), q.Documents());
}

std::optional<QueueFigures> FiguresOf(const queue::Queue* q, std::string_view name) {
  if (q == nullptr) return std::nullopt;
  return QueueFigures{name, q->Documents(), q->Dropped()};
}

void ReportQueueDamage(queue::Queue& q, uint64_t damagedRecords, logger::Logger& log, std::string_view display) {
  if (auto damage = q.TakeDamage()) log.Error("Queue for {} was damaged: {}", display, damage->message());
  if (damagedRecords > 0) {
    log.Warn("Skipped {} damaged document{} in the queue for {}", damagedRecords, damagedRecords == 1 ? "" : "s",
             display);
  }
}

}  // namespace detail

}  // namespace zavel::output
