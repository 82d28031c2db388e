#pragma once

// The event readers behind answer.h: one for a bulk answer, one for GET /'s
// answer, each fed by a JSON parser's events (nlohmann's SAX interface),
// from a whole body or from a body read as it arrives (JsonPush).

#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/http/excerpt.h"
#include "internal/output/elasticsearch/answer.h"

namespace zavel::output::detail {

using Json = nlohmann::json;

// Compact JSON written from parser events, up to a bound: an outside value
// quoted without building it or walking it recursively. Its quoting is
// JSON's least (quote, backslash, C0) and not the document encoder's
// (output/json.h), which also escapes HTML characters and replaces bytes that
// are not UTF-8: this text goes into an error and a log line, where the
// cluster's reason should read as the cluster wrote it, and the log line's
// own escaper deals with whatever bytes are left.
class BoundedJsonWriter {
 public:
  explicit BoundedJsonWriter(size_t maxBytes) : max_(maxBytes) {}

  void key(std::string_view k) {
    separate();
    quoted(k);
    put(":");
    afterKey_ = true;
  }
  void scalar(std::string_view text) {
    separate();
    put(text);
  }
  void string(std::string_view s) {
    separate();
    quoted(s);
  }
  void open(char bracket) {
    separate();
    put(std::string_view(&bracket, 1));
    if (!full_) first_.push_back(true);
  }
  void close(char bracket) {
    put(std::string_view(&bracket, 1));
    if (!full_ && !first_.empty()) first_.pop_back();
  }
  // The text, "..." after it when it was cut.
  [[nodiscard]] std::string text() const { return full_ ? out_ + "..." : out_; }

 private:
  void separate() {
    if (afterKey_) {
      afterKey_ = false;
      return;
    }
    if (first_.empty()) return;
    if (!first_.back()) put(",");
    first_.back() = false;
  }
  void put(std::string_view t) {
    if (full_) return;
    if (out_.size() + t.size() > max_) {
      full_ = true;
      return;
    }
    out_ += t;
  }
  void quoted(std::string_view s) {
    std::string q = "\"";
    for (const char c : s) {
      if (c == '"' || c == '\\') {
        q.push_back('\\');
        q.push_back(c);
      } else if (static_cast<unsigned char>(c) < 0x20) {
        q += fmt::format("\\u{:04x}", static_cast<unsigned char>(c));
      } else {
        q.push_back(c);
      }
    }
    q.push_back('"');
    put(q);
  }

  size_t max_;
  std::string out_;
  bool full_ = false;
  bool afterKey_ = false;
  std::vector<bool> first_;  // per open container written: no element yet
};

// Reads a bulk answer's events: {"errors": true, "items": [{"<action>":
// {"status": ..., "error": ...}}, ...]}. Depths count open containers: the
// answer object's members sit at 1, items at 2, an item's members at 3, its
// result's members at 4.
class BulkAnswerReader {
 public:
  // Positions of pushed-back items past this many are not kept: an answer
  // with more items than documents sent cannot be matched to them anyway,
  // and a peer's endless list must not grow one.
  void LimitPositions(size_t n) { maxPositions_ = n; }

  bool null() { return scalar("null"); }
  bool boolean(bool v) {
    if (depth_ == 1 && key1_ == "errors") errors_ = v;
    return scalar(v ? "true" : "false");
  }
  bool number_integer(Json::number_integer_t v) {
    noteStatus(v);
    return scalar(fmt::format("{}", v));
  }
  bool number_unsigned(Json::number_unsigned_t v) {
    noteStatus(v <= static_cast<Json::number_unsigned_t>(INT64_MAX) ? static_cast<int64_t>(v) : 0);
    return scalar(fmt::format("{}", v));
  }
  bool number_float(Json::number_float_t, const Json::string_t& raw) { return scalar(raw); }
  bool binary(Json::binary_t&) { return scalar("null"); }
  bool string(Json::string_t& v) {
    if (writer_) {
      if (capturedObject_ && depth_ == captureDepth_ + 1) {
        if (captureKey_ == "type") type_ = v;
        if (captureKey_ == "reason") reason_ = v;
      }
      writer_->string(v);
      return true;
    }
    if (!valueAt(depth_)) return false;
    if (startsError()) noteError(http::Excerpt(v));
    return true;
  }
  bool start_object(std::size_t) {
    if (depth_ == 0) topObject_ = true;
    return open('{');
  }
  bool start_array(std::size_t) {
    if (depth_ == 0) return false;  // not a bulk answer
    if (depth_ == 1 && key1_ == "items") itemsOpen_ = true;
    return open('[');
  }
  bool key(Json::string_t& k) {
    if (writer_) {
      writer_->key(k);
      if (depth_ == captureDepth_ + 1) captureKey_ = k;
      return true;
    }
    if (depth_ == 1) {
      key1_ = k;
      if (k == "errors") errors_ = false;
      if (k == "items") {  // the last "items" counts, as a parse into a tree reads it
        rejected_ = 0;
        haveFirst_ = false;
        first_.clear();
        items_ = BulkItems{};
        haveFirstRetryable_ = false;
        haveFirstOther_ = false;
      }
    } else if (depth_ == 3 && itemsOpen_) {
      resultNext_ = firstMember_;
      firstMember_ = false;
    } else if (depth_ == 4 && resultOpen_) {
      errorNext_ = k == "error";
      statusNext_ = k == "status";
    }
    return true;
  }
  bool end_object() { return close('}'); }
  bool end_array() { return close(']'); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

  [[nodiscard]] std::optional<Rejection> result() const {
    if (!topObject_ || !errors_) return std::nullopt;
    return Rejection{rejected_, first_};
  }

  [[nodiscard]] std::optional<BulkItems> items() {
    if (!topObject_ || !errors_) return std::nullopt;
    items_.rejected = rejected_;
    items_.first = first_;
    return std::move(items_);
  }

 private:
  bool scalar(std::string_view text) {
    if (writer_) {
      writer_->scalar(text);
      return true;
    }
    if (!valueAt(depth_)) return false;
    if (startsError()) noteError(std::string(text));
    return true;
  }

  // The item's status, when this number is its result's "status".
  void noteStatus(int64_t v) {
    if (!writer_ && depth_ == 4 && resultOpen_ && statusNext_) itemStatus_ = v;
  }

  // The error of the item now read: the first of the answer, and the first
  // of its kind once the item's status is known.
  void noteError(std::string text) {
    if (!itemHasError_) {
      itemError_ = text;
      itemHasError_ = true;
    }
    if (!haveFirst_) {
      first_ = std::move(text);
      haveFirst_ = true;
    }
  }

  // An item has ended: a rejected one is counted by kind.
  void itemEnded() {
    if (itemRejected_) {
      ++rejected_;
      if (retryableItem()) {
        if (items_.items < maxPositions_) items_.retryable.push_back(items_.items);
        if (!haveFirstRetryable_) {
          items_.firstRetryable = itemError_;
          haveFirstRetryable_ = true;
        }
      } else if (!haveFirstOther_) {
        items_.firstOther = itemError_;
        haveFirstOther_ = true;
      }
    }
    ++items_.items;
    itemRejected_ = false;
    itemHasError_ = false;
    itemError_.clear();
    itemStatus_ = 0;
  }

  // Notes what a value at this depth is for; false at depth 0.
  bool valueAt(int64_t depth) {
    if (depth == 0) return false;
    if (depth == 3) resultNext_ = false;
    return true;
  }

  // Whether the value now starting is the error of an item's result: it
  // marks the item as rejected, and says whether it is the first error.
  bool startsError() {
    if (depth_ != 4 || !resultOpen_ || !errorNext_) return false;
    errorNext_ = false;
    itemRejected_ = true;
    if (!haveFirst_) return true;
    if (itemHasError_) return false;
    // The cluster writes the status before the error: once it is known,
    // only the first error of each kind is read whole.
    if (itemStatus_ != 0) return retryableItem() ? !haveFirstRetryable_ : !haveFirstOther_;
    return !haveFirstRetryable_ || !haveFirstOther_;
  }

  [[nodiscard]] bool retryableItem() const { return itemStatus_ == 429 || (itemStatus_ >= 500 && itemStatus_ <= 599); }

  bool open(char bracket) {
    if (writer_) {
      writer_->open(bracket);
    } else if (depth_ > 0) {
      const bool result = depth_ == 3 && resultNext_ && bracket == '{';
      valueAt(depth_);
      if (depth_ == 2 && itemsOpen_ && bracket == '{') {
        firstMember_ = true;
        itemRejected_ = false;
      }
      if (result) resultOpen_ = true;
      if (startsError()) {
        capturedObject_ = bracket == '{';
        captureDepth_ = depth_;
        type_.reset();
        reason_.reset();
        writer_.emplace(http::kExcerptBytes);
        writer_->open(bracket);
      }
    }
    ++depth_;
    return true;
  }

  bool close(char bracket) {
    --depth_;
    if (writer_) {
      writer_->close(bracket);
      if (depth_ == captureDepth_) {
        if (capturedObject_ && (type_ || reason_)) {
          noteError(http::Excerpt(fmt::format("{}: {}", type_.value_or(""), reason_.value_or(""))));
        } else {
          noteError(http::Excerpt(writer_->text(), std::numeric_limits<size_t>::max()));
        }
        writer_.reset();
      }
    }
    if (depth_ == 3) resultOpen_ = false;
    if (depth_ == 2 && itemsOpen_ && bracket == '}') itemEnded();
    if (depth_ == 1) itemsOpen_ = false;
    return true;
  }

  size_t maxPositions_ = std::numeric_limits<size_t>::max();
  int64_t depth_ = 0;
  std::string key1_;
  bool topObject_ = false;
  bool errors_ = false;
  bool itemsOpen_ = false;
  bool firstMember_ = false;  // the next key at depth 3 is the item's first
  bool resultNext_ = false;   // the value at depth 3 now starting is the result
  bool resultOpen_ = false;
  bool errorNext_ = false;
  bool statusNext_ = false;  // the value at depth 4 now starting is the status
  // The item now read.
  bool itemRejected_ = false;
  bool itemHasError_ = false;
  int64_t itemStatus_ = 0;
  std::string itemError_;
  size_t rejected_ = 0;
  bool haveFirst_ = false;
  bool haveFirstRetryable_ = false;
  bool haveFirstOther_ = false;
  std::string first_;
  BulkItems items_;
  // The first error's value, while it is read (writer_ is engaged exactly
  // then).
  bool capturedObject_ = false;
  int64_t captureDepth_ = 0;
  std::string captureKey_;
  std::optional<std::string> type_;
  std::optional<std::string> reason_;
  std::optional<BoundedJsonWriter> writer_;
};

// Reads GET /'s answer: {"cluster_name": "...", "version": {"number": "..."}}.
// A member that appears twice counts by its last value.
class ClusterInfoReader {
 public:
  bool null() { return scalar("null", nullptr); }
  bool boolean(bool) { return scalar("boolean", nullptr); }
  bool number_integer(Json::number_integer_t) { return scalar("number", nullptr); }
  bool number_unsigned(Json::number_unsigned_t) { return scalar("number", nullptr); }
  bool number_float(Json::number_float_t, const Json::string_t&) { return scalar("number", nullptr); }
  bool binary(Json::binary_t&) { return scalar("binary", nullptr); }
  bool string(Json::string_t& v) { return scalar("string", &v); }
  bool start_object(std::size_t) {
    if (depth_ == 0) topType_ = "object";
    if (depth_ == 1 && key1_ == "version") versionOpen_ = true;
    ++depth_;
    return true;
  }
  bool start_array(std::size_t) {
    if (depth_ == 0) topType_ = "array";
    ++depth_;
    return true;
  }
  bool key(Json::string_t& k) {
    if (depth_ == 1) {
      key1_ = k;
      if (k == "version") info_.version.reset();
      if (k == "cluster_name") info_.clusterName.reset();
    } else if (depth_ == 2 && versionOpen_) {
      key2_ = k;
      if (k == "number") info_.version.reset();
    }
    return true;
  }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    error_ = e.what();
    return false;
  }

  [[nodiscard]] const std::string& error() const { return error_; }
  [[nodiscard]] const std::string& topType() const { return topType_; }
  [[nodiscard]] ClusterInfo& info() { return info_; }

 private:
  bool scalar(const char* type, Json::string_t* text) {
    if (depth_ == 0) topType_ = type;
    if (text != nullptr && depth_ == 1 && key1_ == "cluster_name") info_.clusterName = std::move(*text);
    if (text != nullptr && depth_ == 2 && versionOpen_ && key2_ == "number") info_.version = std::move(*text);
    return true;
  }
  bool close() {
    if (--depth_ == 1) versionOpen_ = false;
    return true;
  }

  int64_t depth_ = 0;
  std::string topType_;
  std::string key1_;
  std::string key2_;
  bool versionOpen_ = false;
  ClusterInfo info_;
  std::string error_;
};

}  // namespace zavel::output::detail
