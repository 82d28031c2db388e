#pragma once

// Outputs that keep the documents they could not deliver in an on-disk queue
// (the opt-in "queue" section) and deliver them after a pass that went
// through. Without the section no output has a queue, and nothing here
// changes what an output does.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "internal/common/clock.h"
#include "internal/common/error.h"
#include "internal/output/output.h"
#include "internal/queue/queue.h"

namespace zavel::config {
struct QueueConfig;
}
namespace zavel::logger {
class Logger;
}

namespace zavel::output {

// An output's queue in figures, cheap to read (no disk access).
struct QueueFigures {
  std::string_view output;  // "elasticsearch", "logstash"
  uint64_t documents = 0;   // waiting for delivery
  // Lost since start: the oldest dropped at the size bound, documents that
  // could not be written (a full disk), damaged records skipped.
  uint64_t dropped = 0;
};

class QueuedOutput {
 public:
  virtual ~QueuedOutput() = default;

  // The name of the output's queue file (<name>.db) and of its figures.
  [[nodiscard]] virtual std::string_view QueueName() const = 0;
  // From now on, documents of a pass that this output fails to deliver go
  // to q, and ReplayQueue delivers them.
  virtual void UseQueue(std::unique_ptr<queue::Queue> q) = 0;
  // Delivers queued documents, oldest first, until the queue is empty, the
  // peer fails or pushes back, or the deadline passes; delivered ones leave
  // the queue. Logs what it did; a failure here never fails a pass.
  virtual void ReplayQueue(Clock::TimePoint deadline) = 0;
  // None when the output has no queue.
  [[nodiscard]] virtual std::optional<QueueFigures> Figures() const = 0;
};

// The output as a queued one, or nullptr.
[[nodiscard]] QueuedOutput* AsQueued(Output& o);
// The figures of the output's queue; none when it has none. The agent's own
// metrics read them once per pass.
[[nodiscard]] std::optional<QueueFigures> QueueFiguresOf(const Output& o);

// Creates the queue directory and opens <directory>/<name>.db for every
// output in the list that can keep a queue. An error (the directory cannot be
// created, a file cannot be written or is held by another agent) means the
// agent cannot keep its promise: it stops at start.
[[nodiscard]] Status AttachQueues(std::span<const std::unique_ptr<Output>> outputs, const config::QueueConfig& cfg);

namespace detail {

// One replay request or line batch: at most this many documents or bytes
// read from the queue at a time, so that one request never holds up the
// loop for long (and a bulk answer stays far below the client's bound).
inline constexpr size_t kReplayDocuments = 5000;
inline constexpr size_t kReplayBytes = size_t{8} << 20;

// Logs a queue just opened for an output: damage found on opening, and how
// many documents an earlier run left.
void AnnounceQueue(queue::Queue& q, logger::Logger& log, std::string_view display);

// The figures of an output's queue, none without one.
[[nodiscard]] std::optional<QueueFigures> FiguresOf(const queue::Queue* q, std::string_view name);

// Writes the documents a pass did not deliver to q and logs the outcome on
// log, naming the output (display): how many went in, how many of the oldest
// were dropped at the bound (WARN), or why none could be kept (ERROR).
void QueueUndelivered(queue::Queue& q, std::span<const queue::Record> records, logger::Logger& log,
                      std::string_view display);

// Logs a damaged store the queue had to start afresh from (ERROR), and
// damaged records a read skipped (WARN).
void ReportQueueDamage(queue::Queue& q, uint64_t damagedRecords, logger::Logger& log, std::string_view display);

}  // namespace detail

}  // namespace zavel::output
