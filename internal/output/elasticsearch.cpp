#include "internal/output/elasticsearch.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

#include "internal/common/console.h"
#include "internal/common/format.h"
#include "internal/common/io.h"
#include "internal/config/config.h"
#include "internal/http/client.h"
#include "internal/http/excerpt.h"
#include "internal/http/status.h"
#include "internal/output/document.h"
#include "internal/output/elasticsearch_detail.h"

namespace zavel::output {

namespace {

constexpr int64_t kDefaultTimeoutSeconds = 10;
constexpr int64_t kDefaultMaxRetries = 3;
constexpr std::string_view kBulkTarget = "/_bulk?refresh=true";

}  // namespace

namespace detail {

std::string DailyIndexName(std::string_view index, std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  return fmt::format("{}-{:04d}{:02d}{:02d}", index, tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

std::string ActionLine(std::string_view dailyIndex) {
  return fmt::format("{{ \"index\" : {{ \"_index\" : \"{}\" }} }}\n", dailyIndex);
}

size_t AppendBulkBody(std::string& out, const collector::Metrics& m, std::string_view dailyIndex,
                      const std::function<void(const Error&)>& onSkip) {
  const std::string action = ActionLine(dailyIndex);
  size_t written = 0;
  WalkDocuments(m, [&](const DocumentView& doc) {
    const size_t mark = out.size();
    out += action;
    if (auto st = AppendDocument(out, doc); !st) {
      out.resize(mark);
      if (onSkip) onSkip(st.error());
      return true;
    }
    out.push_back('\n');
    ++written;
    return true;
  });
  return written;
}

namespace {

// Whether the top-level "errors" member of a bulk answer is true, found by a
// scan instead of a parse. The cluster writes "errors" before "items", so the
// first unescaped occurrence is the top-level one.
bool errorsFlagSet(std::string_view body) {
  constexpr std::string_view key = "\"errors\"";
  for (size_t at = body.find(key); at != std::string_view::npos; at = body.find(key, at + 1)) {
    if (at > 0 && body[at - 1] == '\\') continue;
    size_t i = at + key.size();
    while (i < body.size() && (body[i] == ' ' || body[i] == '\n' || body[i] == '\r' || body[i] == '\t')) ++i;
    if (i >= body.size() || body[i] != ':') continue;
    ++i;
    while (i < body.size() && (body[i] == ' ' || body[i] == '\n' || body[i] == '\r' || body[i] == '\t')) ++i;
    return body.substr(i).starts_with("true");
  }
  return false;
}

}  // namespace

namespace {

using Json = nlohmann::json;

// Compact JSON written from parser events, up to a bound: an outside value
// quoted without building it or walking it recursively.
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
        items_.retryable.push_back(items_.items);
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

}  // namespace

std::optional<Rejection> RejectedItems(std::string_view body) {
  if (!errorsFlagSet(body)) return std::nullopt;
  try {
    BulkAnswerReader reader;
    if (!Json::sax_parse(body, &reader)) return std::nullopt;
    return reader.result();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<BulkItems> ReadBulkItems(std::string_view body) {
  if (!errorsFlagSet(body)) return std::nullopt;
  try {
    BulkAnswerReader reader;
    if (!Json::sax_parse(body, &reader)) return std::nullopt;
    return reader.items();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

Result<ClusterInfo> ReadClusterInfo(std::string_view body) {
  if (body.empty()) return Fail("empty body", ErrorCode::InvalidInput);
  try {
    ClusterInfoReader reader;
    if (!Json::sax_parse(body, &reader)) {
      return Fail(reader.error().empty() ? std::string("cannot read the answer") : reader.error(),
                  ErrorCode::InvalidInput);
    }
    if (reader.topType() != "object") {
      return Fail(fmt::format("the answer is a JSON {}, not an object", reader.topType()), ErrorCode::InvalidInput);
    }
    return std::move(reader.info());
  } catch (const std::exception& e) {
    return Fail(e.what(), ErrorCode::InvalidInput);
  }
}

Result<ClusterCheck> CheckCluster(const config::ElasticsearchConfig& cfg, const std::shared_ptr<logger::Logger>& log,
                                  const std::shared_ptr<Clock>& clock, ElasticsearchLimits limits,
                                  bool keepUnreachable) {
  if (limits.timeoutSeconds == 0) {
    log->Debug("Using default timeout: {} seconds", kDefaultTimeoutSeconds);
    limits.timeoutSeconds = kDefaultTimeoutSeconds;
  }
  if (limits.maxRetries == 0) {
    log->Debug("Using default max retries: {}", kDefaultMaxRetries);
    limits.maxRetries = kDefaultMaxRetries;
  }
  log->Debug("Initializing Elasticsearch client:");
  log->Debug("  - URL{}: {}", cfg.URLs.empty() ? "" : "s", MaskURLPasswords(cfg.URL, cfg.URLs));
  log->Debug("  - Index: {}", cfg.Index);
  log->Debug("  - Timeout: {} seconds", limits.timeoutSeconds);
  log->Debug("  - Max Retries: {}", limits.maxRetries);
  log->Debug("  - SSL Verification: {}", FormatBool(!cfg.SkipVerify));

  http::RestClientOptions opts;
  opts.url = cfg.URL;
  opts.urls = cfg.URLs;
  opts.username = cfg.Username;
  opts.password = cfg.Password;
  opts.skipVerify = cfg.SkipVerify;
  opts.responseHeaderTimeoutSeconds = limits.timeoutSeconds;
  opts.maxTries = limits.maxRetries;
  auto client = http::RestClient::New(opts, clock);
  if (!client) {
    log->Error("Failed to create Elasticsearch client: {}", client.error().message());
    return Fail(client.error().wrap("failed to create Elasticsearch client"));
  }

  // The same limit as a pass, from the connection attempt to the answer's
  // last byte, for each node. With several nodes one that answers is
  // enough; one that answers 2xx is preferred and serves the first pass.
  auto& nodes = **client;
  Result<http::Answer> info = Fail("no node to ask");
  size_t infoNode = 0;
  for (size_t i = 0; i < nodes.NodeCount(); ++i) {
    auto answer = nodes.PerformOn(i, "GET", "/", "", clock->Now() + std::chrono::seconds(limits.timeoutSeconds));
    if (nodes.NodeCount() > 1) {
      if (!answer) {
        log->Warn("Elasticsearch node {} is unreachable: {}", nodes.NodeAddress(i), answer.error().message());
      } else if (answer->status >= 300) {
        const std::string_view reason = http::StatusText(answer->status);
        log->Warn("Elasticsearch node {} answered {}{}{} at start: {}", nodes.NodeAddress(i), answer->status,
                  reason.empty() ? "" : " ", reason, http::Excerpt(answer->body));
      }
    }
    if (i == 0 || (answer && (!info || (info->status >= 300 && answer->status < 300)))) {
      info = std::move(answer);
      infoNode = i;
    }
  }
  if (!info) {
    log->Error("Failed to connect to Elasticsearch: {}", info.error().message());
    if (!keepUnreachable) return Fail(info.error().wrap("failed to connect to Elasticsearch"));
    // Documents wait in the queue until the cluster answers.
    log->Warn("Building the Elasticsearch output anyway: its passes are queued until the cluster answers");
    return ClusterCheck{std::move(*client), limits, 0, std::nullopt, std::nullopt};
  }
  nodes.UseNode(infoNode);
  // A refusal (wrong credentials, for one) is not a connection: say so. The
  // output is built all the same when the body is a JSON object, and its
  // passes report the refusal again.
  const bool accepted = info->status >= 200 && info->status < 300;
  if (!accepted) {
    const std::string_view reason = http::StatusText(info->status);
    log->Error("Elasticsearch answered {}{}{} at start: {}", info->status, reason.empty() ? "" : " ", reason,
               http::Excerpt(info->body));
  }

  // The check reads the body whatever the status: a cluster that refuses
  // the credentials still answers with a JSON object.
  auto cluster = detail::ReadClusterInfo(info->body);
  if (!cluster) {
    const std::string text = http::Excerpt(cluster.error().message());
    log->Error("Failed to parse Elasticsearch info: {}", text);
    return Fail("failed to parse Elasticsearch info: " + text, ErrorCode::InvalidInput);
  }
  if (accepted) {
    // The cluster's own words go into log lines: escaped, and cut short.
    constexpr size_t kNameBytes = 256;
    log->Info("Successfully connected to Elasticsearch:");
    if (const auto& version = cluster->version) log->Info("  - Version: {}", http::Excerpt(*version, kNameBytes));
    if (const auto& name = cluster->clusterName) log->Info("  - Cluster Name: {}", http::Excerpt(*name, kNameBytes));
  }
  return ClusterCheck{std::move(*client), limits, info->status, std::move(cluster->version),
                      std::move(cluster->clusterName)};
}

Result<std::unique_ptr<ElasticsearchOutput>> NewElasticsearchOutput(const config::ElasticsearchConfig& cfg,
                                                                    std::shared_ptr<logger::Logger> log,
                                                                    std::shared_ptr<Clock> clock,
                                                                    ElasticsearchLimits limits, bool buildUnreachable) {
  auto checked = CheckCluster(cfg, log, clock, limits, buildUnreachable);
  if (!checked) return Fail(checked.error());
  return std::make_unique<ElasticsearchOutput>(std::move(checked->client), cfg.Index, checked->limits, std::move(log),
                                               std::move(clock));
}
}  // namespace detail

ElasticsearchOutput::ElasticsearchOutput(std::unique_ptr<http::RestClient> client, std::string index,
                                         ElasticsearchLimits limits, std::shared_ptr<logger::Logger> log,
                                         std::shared_ptr<Clock> clock)
    : client_(std::move(client)),
      index_(std::move(index)),
      limits_(limits),
      log_(std::move(log)),
      clock_(std::move(clock)) {}

ElasticsearchOutput::~ElasticsearchOutput() = default;

namespace {
// What a reused request buffer may keep between passes when the last body
// it held took far less: one huge command line must not pin megabytes.
constexpr size_t kKeptBodyBytes = size_t{64} << 10;

void releaseIfGrown(std::string& buffer) {
  if (buffer.capacity() > kKeptBodyBytes && buffer.capacity() / 4 > buffer.size()) std::string().swap(buffer);
}

const std::string& orUnknown(const std::string& s) {
  static const std::string unknown = "unknown";
  return s.empty() ? unknown : s;
}
}  // namespace

void ElasticsearchOutput::appendBody(std::string& body, std::span<const EncodedDoc> docs,
                                     const std::vector<size_t>* only, std::optional<int64_t> passSeconds) {
  // Documents of one pass share a few time stamps: one action line per
  // stamp, not per document.
  std::string action;
  int64_t actionStamp = 0;
  auto add = [&](const EncodedDoc& doc) {
    const int64_t stamp = passSeconds ? *passSeconds : doc.stampSeconds;
    if (action.empty() || stamp != actionStamp) {
      action = detail::ActionLine(detail::DailyIndexName(index_, static_cast<std::time_t>(stamp)));
      actionStamp = stamp;
    }
    body += action;
    body += doc.text;
    body.push_back('\n');
  };
  if (only != nullptr) {
    for (size_t i : *only) add(docs[i]);
  } else {
    for (const EncodedDoc& doc : docs) add(doc);
  }
}

Delivery ElasticsearchOutput::Deliver(const DeliveryRequest& req) {
  // The buffers still hold the previous request: their sizes say what
  // passes take.
  releaseIfGrown(body_);
  resend_.clear();
  releaseIfGrown(resend_);
  for (const EncodeFailure& f : req.failures) log_->Warn("Failed to marshal metric data: {}", f.error.message());
  const auto docs = req.docs;
  const size_t sent = docs.size();
  Delivery d;
  if (sent == 0) return d;
  body_.clear();
  appendBody(body_, docs, nullptr, req.passSeconds);
  if (req.replay) return replay(docs);

  // One limit covers every attempt; the pauses are not cut short by it.
  const auto deadline = clock_->Now() + std::chrono::seconds(limits_.timeoutSeconds);
  std::vector<size_t> pending(sent);
  for (size_t i = 0; i < sent; ++i) pending[i] = i;
  bool tookAny = false;  // a 2xx answer took part of the pass
  std::string lastError;
  // What did not go is handed back; the pass failed only when nothing of
  // it was taken.
  auto fail = [&](Error e) {
    d.undelivered = std::move(pending);
    if (!tookAny) d.status = Fail(std::move(e));
    return std::move(d);
  };
  for (int64_t attempt = 1; attempt <= limits_.maxRetries + 1; ++attempt) {
    if (attempt > 1 &&
        !clock_->SleepUnless(std::chrono::seconds(int64_t{1} << std::min<int64_t>(attempt - 2, 30)), cancelFd_)) {
      return fail(Error(fmt::format("attempt {} called off: {}", attempt, lastError), ErrorCode::Cancelled));
    }
    const std::string* body = &body_;
    if (pending.size() != sent) {
      resend_.clear();
      appendBody(resend_, docs, &pending, req.passSeconds);
      body = &resend_;
    }
    auto answer = client_->Perform("POST", kBulkTarget, *body, deadline);
    if (!answer) {
      lastError = fmt::format("attempt {} failed: {}", attempt, answer.error().message());
      // A request that failed after the cluster had taken it is sent again
      // from the queue, when there is one: at least once.
      if (answer.error().Is(ErrorCode::Cancelled)) return fail(answer.error());
      if (answer.error().Is(ErrorCode::TimedOut) || clock_->Now() >= deadline) {
        return fail(Error(fmt::format("operation timed out after {} seconds", limits_.timeoutSeconds),
                          ErrorCode::TimedOut));
      }
      // The cluster answered, too much to read: it may have taken the pass.
      if (answer.error().Is(ErrorCode::TooLarge)) return fail(Error(lastError, ErrorCode::TooLarge));
      continue;
    }
    if (answer->status < 300) {
      auto items = detail::ReadBulkItems(answer->body);
      if (!items) return Delivery{};
      // Without a queue nothing is sent again: a rejected document is lost
      // data, logged, and a resend of the whole body would index the
      // accepted ones twice.
      const size_t retryable = req.resendPushedBack ? items->retryable.size() : 0;
      const size_t other = items->rejected - retryable;
      // Items that cannot be matched to the documents sent are reported
      // as a whole, and nothing is sent again.
      const bool matched = items->items == pending.size();
      if (const size_t shown = matched ? other : items->rejected; shown > 0) {
        const std::string& first = matched && retryable > 0 ? items->firstOther : items->first;
        log_->Error("Elasticsearch rejected {} of {} documents, first error: {}", shown, pending.size(),
                    orUnknown(first));
      }
      if (!matched || retryable == 0) {
        if (items->rejected == 0) {
          // The flag alone loses nothing that the answer shows; it is still
          // odd enough to be seen.
          log_->Warn("Elasticsearch flagged errors but rejected none of {} documents", pending.size());
          return Delivery{};
        }
        if (items->rejected >= pending.size() && !tookAny) {
          d.status = Fail(fmt::format("attempt {} failed: [{} {}] all {} documents rejected, first error: {}", attempt,
                                      answer->status, http::StatusText(answer->status), pending.size(),
                                      orUnknown(items->first)));
        }
        return d;
      }
      tookAny = tookAny || items->rejected < pending.size();
      lastError =
          fmt::format("attempt {} failed: Elasticsearch pushed back {} of {} documents, first error: {}", attempt,
                      retryable, pending.size(), orUnknown(items->firstRetryable));
      log_->Warn("Elasticsearch pushed back {} of {} documents, first error: {}", retryable, pending.size(),
                 orUnknown(items->firstRetryable));
      std::vector<size_t> next;
      next.reserve(retryable);
      for (size_t at : items->retryable) next.push_back(pending[at]);
      pending = std::move(next);
      if (clock_->Now() >= deadline) break;
      continue;
    }
    lastError = fmt::format("attempt {} failed: [{} {}] {}", attempt, answer->status, http::StatusText(answer->status),
                            http::Excerpt(answer->body));
    if (!http::RetryableStatus(answer->status)) return fail(Error(lastError));
  }
  return fail(Error(fmt::format("all attempts failed, last error: {}", lastError)));
}

Delivery ElasticsearchOutput::replay(std::span<const EncodedDoc> docs) {
  // One request, no further attempt: what does not go stays queued for the
  // next replay. The request may take its whole limit: one cut short
  // after it was sent would be indexed and then sent again.
  Delivery d;
  auto keepAll = [&](std::string why) {
    d.status = Fail(std::move(why));
    d.undelivered.resize(docs.size());
    for (size_t i = 0; i < docs.size(); ++i) d.undelivered[i] = i;
    return std::move(d);
  };
  auto answer =
      client_->Perform("POST", kBulkTarget, body_, clock_->Now() + std::chrono::seconds(limits_.timeoutSeconds));
  if (!answer) return keepAll(answer.error().message());
  if (answer->status >= 300) {
    return keepAll(
        fmt::format("[{} {}] {}", answer->status, http::StatusText(answer->status), http::Excerpt(answer->body)));
  }
  auto items = detail::ReadBulkItems(answer->body);
  if (!items) return d;
  const bool matched = items->items == docs.size();
  // Pushed-back documents stay; everything else leaves the queue.
  const size_t kept = matched ? items->retryable.size() : 0;
  if (kept > 0) d.undelivered = items->retryable;
  const size_t other = items->rejected - kept;
  if (other > 0) {
    log_->Error("Elasticsearch rejected {} of {} documents, first error: {}", other, docs.size(),
                orUnknown(matched ? items->firstOther : items->first));
  }
  d.rejected = std::min(other, docs.size());
  if (kept > 0) {
    d.status = Fail(fmt::format("Elasticsearch pushed back {} of {} documents, first error: {}", kept, docs.size(),
                                orUnknown(items->firstRetryable)));
  }
  return d;
}

void ElasticsearchOutput::SetCancelFd(int fd) { cancelFd_ = fd; }

Result<std::unique_ptr<Output>> NewElasticsearchOutput(const config::Config& cfg, const Dependencies& deps) {
  const auto& es = cfg.Output.Elasticsearch;
  auto& log = *deps.initLog;
  log.Debug("Configuring Elasticsearch output:");
  log.Debug("  - URL{}: {}", es.URLs.empty() ? "" : "s", MaskURLPasswords(es.URL, es.URLs));
  log.Debug("  - Index: {}", es.Index);
  log.Debug("  - Username: {}", es.Username);
  log.Debug("  - SSL Verify: {}", FormatBool(!es.SkipVerify));
  std::unique_ptr<Output> o;
  const std::shared_ptr<Clock> clock = deps.clock ? deps.clock : SystemClock();
  if (auto esLog = deps.newLogger("elasticsearch-output", "debug", true); !esLog) {
    PrintLine(fmt::format("Failed to initialize logger for Elasticsearch output: {}", esLog.error().message()));
  } else if (auto built = detail::NewElasticsearchOutput(es, *esLog, clock, {}, cfg.Queue.Enabled)) {
    auto cancel = std::make_shared<Cancel>();
    (*built)->SetCancelFd(cancel->fd());
    o = std::make_unique<DeliveringOutput>("elasticsearch", std::move(*built), std::move(cancel), *esLog, clock);
  }
  if (!o) {
    log.Error("Failed to initialize Elasticsearch output");
    return Fail("failed to initialize Elasticsearch output");
  }
  log.Info("Successfully initialized Elasticsearch output");
  return o;
}

}  // namespace zavel::output
