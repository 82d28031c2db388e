/*
 * Encodes a snapshot into one shared text buffer with views over it, and writes such documents out
 * one record at a time. Pass::Encoded calls EncodedPass::Encode on first use and keeps the result
 * for later callers. A document that fails to encode leaves its position behind, and
 * WriteEachDocument uses the first such position to decide how far it may go.
 */
#include "internal/output/pass.h"

#include <algorithm>

#include "internal/logger/logger.h"
#include "internal/output/document.h"
#include "internal/output/output.h"

namespace zavel::output {

// Members initialise in declaration order, so wallSeconds_ reads the argument before encoded_
// moves it away; with the two declarations swapped it would be 0.
Pass::Pass(uint64_t id, const collector::Metrics& metrics, std::shared_ptr<const EncodedPass> encoded)
    : id(id), metrics(metrics), wallSeconds_(encoded ? encoded->wallSeconds() : 0), encoded_(std::move(encoded)) {}

const std::shared_ptr<const EncodedPass>& Pass::Encoded() const {
  if (!encoded_) encoded_ = EncodedPass::Encode(metrics, wallSeconds_);
  return encoded_;
}

std::shared_ptr<const EncodedPass> EncodedPass::Encode(const collector::Metrics& metrics, int64_t wallSeconds) {
  // Plain new, because make_shared cannot reach the private constructor.
  std::shared_ptr<EncodedPass> p(new EncodedPass());
  p->wallSeconds_ = wallSeconds;
  // Offsets first: the buffers grow while the walk goes, so views are made
  // only once both are complete.
  struct Span {
    size_t begin, end, metricBegin, metricEnd;
    int64_t stamp;
  };
  std::vector<Span> spans;
  WalkDocuments(metrics, [&](const DocumentView& doc) {
    const size_t begin = p->text_.size();
    if (auto st = AppendDocument(p->text_, doc); !st) {
      // The failed document gets no span, so docs_ has no gaps: if the second of three fails, two
      // documents remain and the failure has before = 1. Any text it left in the buffer belongs to
      // no view, since the next begin is read afresh.
      p->failures_.push_back(EncodeFailure{spans.size(), st.error()});
      return true;
    }
    const size_t metricBegin = p->metrics_.size();
    p->metrics_.append(doc.metric);
    spans.push_back(Span{begin, p->text_.size(), metricBegin, p->metrics_.size(),
                         doc.timestamp != nullptr ? doc.timestamp->seconds : 0});
    return true;
  });
  p->docs_.reserve(spans.size());
  const std::string_view text = p->text_;
  const std::string_view names = p->metrics_;
  for (const Span& s : spans) {
    p->docs_.push_back(EncodedDoc{text.substr(s.begin, s.end - s.begin), s.stamp,
                                  names.substr(s.metricBegin, s.metricEnd - s.metricBegin)});
  }
  return p;
}

RecordsWritten WriteEachDocument(std::span<const EncodedDoc> docs, std::span<const EncodeFailure> failures,
                                 std::string_view peer, logger::Logger& log,
                                 const std::function<Status(size_t, const EncodedDoc&)>& write) {
  RecordsWritten w;
  // With the second of three documents failed, sendable is 1: the first goes out and the third,
  // though encoded, does not. The minimum keeps the loop inside docs when the position lies beyond
  // them.
  const size_t sendable = failures.empty() ? docs.size() : std::min(failures.front().before, docs.size());
  for (size_t i = 0; i < sendable; ++i) {
    const EncodedDoc& doc = docs[i];
    if (auto st = write(i, doc); !st) {
      // A document larger than one record can carry never will be (any
      // user can start a process with a command line that long): it is
      // skipped, and the documents after it go out.
      if (st.error().Is(ErrorCode::TooLarge)) {
        if (doc.metric.empty()) {
          log.Error("Skipped a metric document too large for {}: {} bytes: {}", peer, doc.text.size(),
                    st.error().message());
        } else {
          log.Error("Skipped a metric document too large for {}: metric {:?}, {} bytes: {}", peer, doc.metric,
                    doc.text.size(), st.error().message());
        }
        if (!w.tooLarge) w.tooLarge = st.error();
        w.skipped.push_back(i);
        continue;
      }
      w.status = std::move(st);
      w.end = i;
      return w;
    }
    ++w.sent;
  }
  w.end = sendable;
  if (!failures.empty()) {
    log.Error("Failed to marshal metric data: {}", failures.front().error.message());
    w.status = Fail(failures.front().error);
  }
  return w;
}

}  // namespace zavel::output
