#include "internal/output/elasticsearch/output.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <ctime>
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
#include "internal/output/elasticsearch/answer.h"
#include "internal/output/elasticsearch/bulk.h"

namespace zavel::output {

namespace {

constexpr std::string_view kBulkTarget = "/_bulk?refresh=true";

}  // namespace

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
}  // namespace

Status ElasticsearchOutput::Send(const collector::Metrics& metrics) {
  // body_ still holds the previous request: its size says what passes take.
  releaseIfGrown(body_);
  resend_.clear();
  releaseIfGrown(resend_);
  if (queue_) return sendQueued(metrics);
  // One date for the whole pass, even one that runs past midnight.
  const std::string dailyIndex = DailyIndexName(index_, static_cast<std::time_t>(clock_->WallNow().seconds));
  body_.clear();
  const size_t sent = AppendBulkBody(body_, metrics, dailyIndex, [this](const Error& e) {
    log_->Warn("Failed to marshal metric data: {}", e.message());
  });
  if (body_.empty()) return {};

  // One limit covers every attempt; the pauses are not cut short by it.
  const auto deadline = clock_->Now() + std::chrono::seconds(limits_.timeoutSeconds);
  std::string lastError;
  for (int64_t attempt = 1; attempt <= limits_.maxRetries + 1; ++attempt) {
    if (attempt > 1) clock_->Sleep(std::chrono::seconds(int64_t{1} << std::min<int64_t>(attempt - 2, 30)));
    auto answer = client_->Perform("POST", kBulkTarget, body_, deadline);
    if (!answer) {
      lastError = fmt::format("attempt {} failed: {}", attempt, answer.error().message());
      if (answer.error().Is(ErrorCode::TimedOut) || clock_->Now() >= deadline) {
        return Fail(fmt::format("operation timed out after {} seconds", limits_.timeoutSeconds), ErrorCode::TimedOut);
      }
      // The cluster answered, too much to read: it may have taken the
      // pass, and a resend would index it twice.
      if (answer.error().Is(ErrorCode::TooLarge)) return Fail(lastError, ErrorCode::TooLarge);
      continue;
    }
    if (answer->status < 300) {
      // Rejected documents are lost data: say so. A resend would index the
      // accepted ones twice, so there is no further attempt; the pass only
      // counts as failed when nothing of it was taken.
      if (auto r = RejectedItems(answer->body)) {
        // The flag alone loses nothing that the answer shows; it is still
        // odd enough to be seen.
        if (r->rejected == 0) {
          log_->Warn("Elasticsearch flagged errors but rejected none of {} documents", sent);
          return {};
        }
        log_->Error("Elasticsearch rejected {} of {} documents, first error: {}", r->rejected, sent,
                    r->first.empty() ? "unknown" : r->first);
        if (r->rejected >= sent) {
          return Fail(fmt::format("attempt {} failed: [{} {}] all {} documents rejected, first error: {}", attempt,
                                  answer->status, http::StatusText(answer->status), sent,
                                  r->first.empty() ? "unknown" : r->first));
        }
      }
      return {};
    }
    lastError = fmt::format("attempt {} failed: [{} {}] {}", attempt, answer->status, http::StatusText(answer->status),
                            http::Excerpt(answer->body));
    if (!http::RetryableStatus(answer->status)) return Fail(lastError);
  }
  return Fail(fmt::format("all attempts failed, last error: {}", lastError));
}

// ---- the delivery queue (opt-in) ----

void ElasticsearchOutput::UseQueue(std::unique_ptr<queue::Queue> q) {
  queue_ = std::move(q);
  detail::AnnounceQueue(*queue_, *log_, "Elasticsearch");
}

std::optional<QueueFigures> ElasticsearchOutput::Figures() const {
  return detail::FiguresOf(queue_.get(), QueueName());
}

void ElasticsearchOutput::queuePending(const std::vector<size_t>& pending) {
  std::vector<queue::Record> records;
  records.reserve(pending.size());
  for (size_t i : pending) {
    const DocSpan& d = spans_[i];
    records.push_back(queue::Record{d.stampSeconds, std::string_view(body_).substr(d.begin, d.end - d.begin)});
  }
  detail::QueueUndelivered(*queue_, records, *log_, "Elasticsearch");
}

Status ElasticsearchOutput::sendQueued(const collector::Metrics& metrics) {
  // As Send, noting where each document stands, so that part of the pass
  // can be sent again or queued.
  const std::string dailyIndex = DailyIndexName(index_, static_cast<std::time_t>(clock_->WallNow().seconds));
  const std::string action = ActionLine(dailyIndex);
  body_.clear();
  spans_.clear();
  WalkDocuments(metrics, [&](const DocumentView& doc) {
    const size_t mark = body_.size();
    body_ += action;
    const size_t begin = body_.size();
    if (auto st = AppendDocument(body_, doc); !st) {
      body_.resize(mark);
      log_->Warn("Failed to marshal metric data: {}", st.error().message());
      return true;
    }
    spans_.push_back(DocSpan{begin, body_.size(), doc.timestamp != nullptr ? doc.timestamp->seconds : 0});
    body_.push_back('\n');
    return true;
  });
  if (body_.empty()) return {};
  const size_t sent = spans_.size();

  const auto deadline = clock_->Now() + std::chrono::seconds(limits_.timeoutSeconds);
  std::vector<size_t> pending(sent);
  for (size_t i = 0; i < sent; ++i) pending[i] = i;
  bool tookAny = false;  // a 2xx answer took part of the pass
  std::string lastError;
  for (int64_t attempt = 1; attempt <= limits_.maxRetries + 1; ++attempt) {
    if (attempt > 1) clock_->Sleep(std::chrono::seconds(int64_t{1} << std::min<int64_t>(attempt - 2, 30)));
    const std::string* body = &body_;
    if (pending.size() != sent) {
      resend_.clear();
      for (size_t i : pending) {
        resend_ += action;
        resend_.append(body_, spans_[i].begin, spans_[i].end - spans_[i].begin + 1);
      }
      body = &resend_;
    }
    auto answer = client_->Perform("POST", kBulkTarget, *body, deadline);
    if (!answer) {
      lastError = fmt::format("attempt {} failed: {}", attempt, answer.error().message());
      // A request that failed after the cluster had taken it is sent again
      // from the queue: at least once.
      if (answer.error().Is(ErrorCode::TimedOut) || clock_->Now() >= deadline) {
        queuePending(pending);
        if (tookAny) return {};
        return Fail(fmt::format("operation timed out after {} seconds", limits_.timeoutSeconds), ErrorCode::TimedOut);
      }
      if (answer.error().Is(ErrorCode::TooLarge)) {
        queuePending(pending);
        if (tookAny) return {};
        return Fail(lastError, ErrorCode::TooLarge);
      }
      continue;
    }
    if (answer->status < 300) {
      auto items = ReadBulkItems(answer->body);
      if (!items) return {};
      const size_t retryable = items->retryable.size();
      const size_t other = items->rejected - retryable;
      // Items that cannot be matched to the documents sent are reported
      // as without a queue, and nothing is sent again.
      const bool matched = items->items == pending.size();
      if (!matched || other > 0) {
        const std::string& first = matched ? items->firstOther : items->first;
        log_->Error("Elasticsearch rejected {} of {} documents, first error: {}", matched ? other : items->rejected,
                    pending.size(), first.empty() ? "unknown" : first);
      }
      if (!matched || retryable == 0) {
        if (items->rejected == 0) {
          log_->Warn("Elasticsearch flagged errors but rejected none of {} documents", pending.size());
          return {};
        }
        if (items->rejected >= pending.size() && !tookAny) {
          return Fail(fmt::format("attempt {} failed: [{} {}] all {} documents rejected, first error: {}", attempt,
                                  answer->status, http::StatusText(answer->status), pending.size(),
                                  items->first.empty() ? "unknown" : items->first));
        }
        return {};
      }
      tookAny = tookAny || items->rejected < pending.size();
      lastError =
          fmt::format("attempt {} failed: Elasticsearch pushed back {} of {} documents, first error: {}", attempt,
                      retryable, pending.size(), items->firstRetryable.empty() ? "unknown" : items->firstRetryable);
      log_->Warn("Elasticsearch pushed back {} of {} documents, first error: {}", retryable, pending.size(),
                 items->firstRetryable.empty() ? "unknown" : items->firstRetryable);
      std::vector<size_t> next;
      next.reserve(retryable);
      for (size_t at : items->retryable) next.push_back(pending[at]);
      pending = std::move(next);
      if (clock_->Now() >= deadline) break;
      continue;
    }
    lastError = fmt::format("attempt {} failed: [{} {}] {}", attempt, answer->status, http::StatusText(answer->status),
                            http::Excerpt(answer->body));
    if (!http::RetryableStatus(answer->status)) {
      queuePending(pending);
      if (tookAny) return {};
      return Fail(lastError);
    }
  }
  queuePending(pending);
  if (tookAny) return {};
  return Fail(fmt::format("all attempts failed, last error: {}", lastError));
}

void ElasticsearchOutput::ReplayQueue(Clock::TimePoint deadline) {
  if (!queue_ || queue_->Documents() == 0) return;
  uint64_t delivered = 0;
  std::optional<std::string> stopped;
  // Documents of one pass share a few time stamps: one action line per
  // stamp, not per document.
  int64_t lastStamp = 0;
  std::string action;
  // A stop ends the replay between two requests; what is left stays queued.
  while (queue_->Documents() > 0 && clock_->Now() < deadline && !StopRequested()) {
    auto batch = queue_->Peek(detail::kReplayDocuments, detail::kReplayBytes);
    detail::ReportQueueDamage(*queue_, batch ? batch->damaged : 0, *log_, "Elasticsearch");
    if (!batch) {
      stopped = batch.error().message();
      break;
    }
    if (batch->records.empty()) {
      if (batch->damaged > 0) continue;
      break;
    }
    body_.clear();
    for (const auto& r : batch->records) {
      if (action.empty() || r.stampSeconds != lastStamp) {
        action = ActionLine(DailyIndexName(index_, static_cast<std::time_t>(r.stampSeconds)));
        lastStamp = r.stampSeconds;
      }
      body_ += action;
      body_ += r.document;
      body_.push_back('\n');
    }
    // No replayed request waits longer than a pass would, whatever the
    // budget left: a stop is obeyed between two requests.
    const auto requestEnd = std::min(deadline, clock_->Now() + std::chrono::seconds(limits_.timeoutSeconds));
    auto answer = client_->Perform("POST", kBulkTarget, body_, requestEnd);
    if (!answer) {
      stopped = answer.error().message();
      break;
    }
    if (answer->status >= 300) {
      stopped =
          fmt::format("[{} {}] {}", answer->status, http::StatusText(answer->status), http::Excerpt(answer->body));
      break;
    }
    // Pushed-back documents stay; everything else leaves the queue.
    std::vector<int64_t> done;
    done.reserve(batch->records.size());
    size_t kept = 0;
    std::string pushedBack;  // the first error of the documents kept
    auto items = ReadBulkItems(answer->body);
    if (items && items->items == batch->records.size() && !items->retryable.empty()) {
      size_t next = 0;
      for (size_t i = 0; i < batch->records.size(); ++i) {
        if (next < items->retryable.size() && items->retryable[next] == i) {
          ++next;
          continue;
        }
        done.push_back(batch->records[i].seq);
      }
      kept = items->retryable.size();
      pushedBack = items->firstRetryable;
    } else {
      for (const auto& r : batch->records) done.push_back(r.seq);
    }
    if (items) {
      const bool matched = items->items == batch->records.size();
      const size_t other = matched ? items->rejected - kept : items->rejected;
      if (other > 0) {
        const std::string& first = matched ? items->firstOther : items->first;
        log_->Error("Elasticsearch rejected {} of {} documents, first error: {}", other, batch->records.size(),
                    first.empty() ? "unknown" : first);
      }
      delivered += batch->records.size() - std::min(items->rejected, batch->records.size());
    } else {
      delivered += batch->records.size();
    }
    if (auto st = queue_->Remove(done); !st) {
      detail::ReportQueueDamage(*queue_, 0, *log_, "Elasticsearch");
      log_->Error("Failed to remove {} delivered documents from the queue for Elasticsearch: {}", done.size(),
                  st.error().message());
      break;
    }
    if (kept > 0) {
      stopped = fmt::format("Elasticsearch pushed back {} of {} documents, first error: {}", kept,
                            batch->records.size(), pushedBack.empty() ? "unknown" : pushedBack);
      break;
    }
  }
  if (delivered > 0) {
    log_->Info("Delivered {} queued documents to Elasticsearch ({} still waiting)", delivered, queue_->Documents());
  }
  if (stopped) {
    log_->Warn("Delivering queued documents to Elasticsearch stopped: {} ({} still waiting)", *stopped,
               queue_->Documents());
  }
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

Result<std::unique_ptr<Output>> NewElasticsearchOutput(const config::Config& cfg, const Dependencies& deps) {
  const auto& es = cfg.Output.Elasticsearch;
  auto& log = *deps.initLog;
  log.Debug("Configuring Elasticsearch output:");
  log.Debug("  - URL{}: {}", es.URLs.empty() ? "" : "s", MaskURLPasswords(es.URL, es.URLs));
  log.Debug("  - Index: {}", es.Index);
  log.Debug("  - Username: {}", es.Username);
  log.Debug("  - SSL Verify: {}", FormatBool(!es.SkipVerify));
  std::unique_ptr<Output> o;
  if (auto esLog = deps.newLogger("elasticsearch-output", "debug", true); !esLog) {
    PrintLine(fmt::format("Failed to initialize logger for Elasticsearch output: {}", esLog.error().message()));
  } else if (auto built =
                 NewElasticsearchOutput(es, *esLog, deps.clock ? deps.clock : SystemClock(), {}, cfg.Queue.Enabled)) {
    o = std::move(*built);
  }
  if (!o) {
    log.Error("Failed to initialize Elasticsearch output");
    return Fail("failed to initialize Elasticsearch output");
  }
  log.Info("Successfully initialized Elasticsearch output");
  return o;
}

}  // namespace zavel::output
