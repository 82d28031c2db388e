#include "internal/output/pass.h"

#include "internal/output/document.h"
#include "internal/output/output.h"

namespace zavel::output {

Pass::Pass(uint64_t id, const collector::Metrics& metrics, std::shared_ptr<const EncodedPass> encoded)
    : id(id), metrics(metrics), wallSeconds_(encoded ? encoded->wallSeconds() : 0), encoded_(std::move(encoded)) {}

const std::shared_ptr<const EncodedPass>& Pass::Encoded() const {
  if (!encoded_) encoded_ = EncodedPass::Encode(metrics, wallSeconds_);
  return encoded_;
}

std::shared_ptr<const EncodedPass> EncodedPass::Encode(const collector::Metrics& metrics, int64_t wallSeconds) {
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

}  // namespace zavel::output
