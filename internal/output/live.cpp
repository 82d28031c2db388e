#include "internal/output/live.h"

namespace zavel::output {

LiveFigures::LiveFigures(std::span<const std::unique_ptr<Output>> outputs) {
  for (const auto& o : outputs) {
    view_.outputs.push_back(OutputLine{o ? std::string(o->Name()) : std::string(), 0, std::nullopt});
    outputs_.push_back(o.get());
  }
}

void LiveFigures::Judged(double seconds, int64_t documents, int64_t failureCounter) {
  std::lock_guard lock(mu_);
  ++view_.passes;
  view_.passSeconds = seconds;
  view_.documents = documents;
  view_.failureCounter = failureCounter;
}

void LiveFigures::Failed(size_t output) {
  std::lock_guard lock(mu_);
  if (output < view_.outputs.size()) ++view_.outputs[output].failures;
}

void LiveFigures::Detach() {
  std::lock_guard lock(mu_);
  for (auto& o : outputs_) o = nullptr;
}

LiveFigures::View LiveFigures::Read() const {
  std::lock_guard lock(mu_);
  View v = view_;
  // An output's queue figures are atomics, and its queue is in place before
  // the loop publishes these figures; Detach runs under the same lock.
  for (size_t i = 0; i < outputs_.size(); ++i) {
    if (outputs_[i] != nullptr) v.outputs[i].queue = outputs_[i]->Figures();
  }
  std::erase_if(v.outputs, [](const OutputLine& o) { return o.name.empty(); });
  return v;
}

}  // namespace zavel::output
