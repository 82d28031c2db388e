#pragma once

// A pass encoded once for every output that writes compact documents
// (syslog, Elasticsearch, Logstash), on first use by Pass::Encoded: the
// syslog output writes it at once, and the network outputs' workers deliver
// it later (or queue it), so it owns its text.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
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

namespace zavel::logger {
class Logger;
}

namespace zavel::output {

// What one record-per-document walk did.
struct RecordsWritten {
  // The write error that ended the walk, or the encode failure it reached;
  // ok when it went to the end (documents skipped as too large or not).
  Status status;
  // The first position not delivered when the walk ended early, else the
  // number of documents the walk was given.
  size_t end = 0;
  // Positions skipped as too large for one record (ascending).
  std::vector<size_t> skipped;
  size_t sent = 0;
  // The first too-large error.
  std::optional<Error> tooLarge;

  // A walk that sent nothing because every document was too large fails
  // with the first too-large error: the pass was lost all the same.
  [[nodiscard]] Status Final() const {
    if (!status) return status;
    if (tooLarge && sent == 0) return Fail(*tooLarge);
    return {};
  }
};

// Writes docs one record each through write, with the rules every
// record-per-document output shares (syslog, Logstash):
// - a document that could not be encoded ends the walk where the encoder's
//   walk met it (the first of failures), logged once as "Failed to marshal
//   metric data"; the documents before it go out;
// - a record refused as too large for one record (ErrorCode::TooLarge) is
//   skipped with one ERROR naming peer, its metric and its size, and the
//   documents after it go out;
// - any other write error ends the walk at once; write logs it.
// write takes the document's position and the document.
RecordsWritten WriteEachDocument(std::span<const EncodedDoc> docs, std::span<const EncodeFailure> failures,
                                 std::string_view peer, logger::Logger& log,
                                 const std::function<Status(size_t, const EncodedDoc&)>& write);

}  // namespace zavel::output
