/*
 * Reads the same answers from pieces, with a push parser passing events to the reader it was built
 * on. Each stream keeps both in a State that Reset replaces whole, so nothing carries over from
 * one body to the next. The order is Reset, any number of Feed calls, then one Finish, which moves
 * the result out of the reader.
 */
#include <fmt/format.h>

#include "internal/output/elasticsearch/answer.h"
#include "internal/output/elasticsearch/answer_readers.h"
#include "internal/output/elasticsearch/json_push.h"

namespace zavel::output {

struct BulkAnswerStream::State {
  explicit State(size_t documents) { reader.LimitPositions(documents); }
  detail::BulkAnswerReader reader;
  // Must stay below reader: members are initialised in declaration order, and the parser is built
  // from it.
  JsonPush<detail::BulkAnswerReader> parser{reader};
};

BulkAnswerStream::BulkAnswerStream(size_t documents) : documents_(documents) { Reset(); }

BulkAnswerStream::~BulkAnswerStream() = default;

void BulkAnswerStream::Reset() {
  state_.reset();  // the old reader goes before the new one is made
  state_ = std::make_unique<State>(documents_);
}

// The outcome is dropped here, so a refused piece can show only through the parser's Finish.
void BulkAnswerStream::Feed(std::string_view piece) { (void)state_->parser.Feed(piece); }

std::optional<BulkItems> BulkAnswerStream::Finish() {
  if (!state_->parser.Finish()) return std::nullopt;
  return state_->reader.items();
}

struct ClusterInfoStream::State {
  detail::ClusterInfoReader reader;
  JsonPush<detail::ClusterInfoReader> parser{reader};
  uint64_t bytes = 0;
  bool failed = false;
};

ClusterInfoStream::ClusterInfoStream() { Reset(); }

ClusterInfoStream::~ClusterInfoStream() = default;

void ClusterInfoStream::Reset() {
  state_.reset();
  state_ = std::make_unique<State>();
}

void ClusterInfoStream::Feed(std::string_view piece) {
  // After a refusal the parser gets no more input, so the offset reported by Finish stays where
  // reading stopped.
  if (!state_->failed && !state_->parser.Feed(piece)) {
    state_->failed = true;
  }
  state_->bytes += piece.size();
}

Result<ClusterInfo> ClusterInfoStream::Finish() {
  if (state_->bytes == 0) return Fail("empty body", ErrorCode::InvalidInput);
  if (state_->failed || !state_->parser.Finish()) {
    // With no piece refused, it was the parser's Finish that failed, so the text ran out too
    // early, as in {"cluster_name":"c".
    if (!state_->failed) return Fail("the answer ends before its JSON value does", ErrorCode::InvalidInput);
    return Fail(fmt::format("the answer is not JSON from byte {} on", state_->parser.Offset()),
                ErrorCode::InvalidInput);
  }
  if (state_->reader.topType() != "object") {
    return Fail(fmt::format("the answer is a JSON {}, not an object", state_->reader.topType()),
                ErrorCode::InvalidInput);
  }
  return std::move(state_->reader.info());
}

}  // namespace zavel::output
