#pragma once

// A pass encoded once for every output that writes compact documents
// (syslog, Elasticsearch, Logstash), on first use by Pass::Encoded: the
// syslog output writes it at once, and the network outputs' workers deliver
// it later (or queue it), so it owns its text.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/collector/collector.h"
#include "internal/common/error.h"

namespace zavel::output {

// One encoded document: its compact JSON (no line feed), its own time stamp
// (which picks the daily index when it is delivered from the queue), and
// its metric name ("" for a document read back from the queue).
struct EncodedDoc {
  std::string_view text;
  int64_t stampSeconds = 0;
  std::string_view metric;
};

// A document of the walk that could not be encoded, and where it stood: the
// number of encoded documents before it.
struct EncodeFailure {
  size_t before = 0;
  Error error;
};

// The compact documents of one snapshot in walk order, built once and then
// only read (from any thread). Not copyable: the views point into it.
class EncodedPass {
 public:
  // wallSeconds: the pass's instant, which names its daily index.
  [[nodiscard]] static std::shared_ptr<const EncodedPass> Encode(const collector::Metrics& metrics,
                                                                 int64_t wallSeconds);
  EncodedPass(const EncodedPass&) = delete;
  EncodedPass& operator=(const EncodedPass&) = delete;

  [[nodiscard]] std::span<const EncodedDoc> docs() const { return docs_; }
  [[nodiscard]] std::span<const EncodeFailure> failures() const { return failures_; }
  [[nodiscard]] int64_t wallSeconds() const { return wallSeconds_; }
  // Documents of the walk, encoded or not.
  [[nodiscard]] size_t walked() const { return docs_.size() + failures_.size(); }

 private:
  EncodedPass() = default;
  std::string text_;
  std::string metrics_;
  std::vector<EncodedDoc> docs_;
  std::vector<EncodeFailure> failures_;
  int64_t wallSeconds_ = 0;
};

}  // namespace zavel::output
