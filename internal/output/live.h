#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "internal/output/output.h"

namespace zavel::output {

// What the loop knows of its passes and its outputs, for an output that
// serves it while the agent runs (the scrape endpoint). The loop writes it
// on its thread; any thread reads it, and the queues' figures are read at
// that moment, not a pass behind.
class LiveFigures {
 public:
  struct OutputLine {
    std::string name;
    uint64_t failures = 0;              // passes whose delivery to it failed, since start
    std::optional<QueueFigures> queue;  // only for an output with a queue
  };
  struct View {
    uint64_t passes = 0;         // judged since start
    double passSeconds = 0;      // the last judged pass, collection and delivery
    int64_t documents = 0;       // of the last judged pass
    int64_t failureCounter = 0;  // after the last judged pass
    std::vector<OutputLine> outputs;
  };

  // The outputs must outlive the figures or be let go first with Detach.
  explicit LiveFigures(std::span<const std::unique_ptr<Output>> outputs);

  void Judged(double seconds, int64_t documents, int64_t failureCounter);
  // The output at this place in the list failed a pass.
  void Failed(size_t output);
  // From now on the outputs' queues are not read: before they go.
  void Detach();

  [[nodiscard]] View Read() const;

 private:
  mutable std::mutex mu_;
  View view_;
  std::vector<const Output*> outputs_;  // parallel to view_.outputs
};

}  // namespace zavel::output
