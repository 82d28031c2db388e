#include "internal/output/elasticsearch/output.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <optional>
#include <vector>

#include "internal/common/console.h"
#include "internal/common/format.h"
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
constexpr std::string_view kBulkTargetNoRefresh = "/_bulk";

}  // namespace

ElasticsearchOutput::ElasticsearchOutput(std::unique_ptr<http::RestClient> client, std::string index,
                                         ElasticsearchLimits limits, std::shared_ptr<logger::Logger> log,
                                         std::shared_ptr<Clock> clock)
    : client_(std::move(client)),
      index_(std::move(index)),
      limits_(limits),
      log_(std::move(log)),
      clock_(std::move(clock)) {
  // A bulk request's error answer is only quoted, cut to an excerpt: the
  // rest of what the peer sends is not held.
  if (client_) client_->SetErrorBodyKeep(2 * http::kExcerptBytes);
  // Moving between the cluster's nodes is otherwise silent: a dead node
  // would go unnoticed until a restart. The addresses carry no user
  // information.
  if (client_ && client_->NodeCount() > 1) {
    http::RestClient* c = client_.get();
    logger::Logger* l = log_.get();
    client_->SetNodeEvents(http::RestClient::NodeEvents{
        [c, l](size_t node, size_t next, const std::string& why) {
          l->Warn("Elasticsearch node {} failed, moving to node {}: {}", c->NodeAddress(node), c->NodeAddress(next),
                  why);
        },
        [c, l](size_t node) { l->Info("Elasticsearch node {} is answering again", c->NodeAddress(node)); }});
  }
}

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
      action = ActionLine(DailyIndexName(index_, static_cast<std::time_t>(stamp)));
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
    BulkAnswerStream reader(pending.size());
    auto answer =
        client_->Perform("POST", limits_.refresh ? kBulkTarget : kBulkTargetNoRefresh, *body, deadline, &reader);
    if (!answer) {
      lastError = fmt::format("attempt {} failed: {}", attempt, answer.error().message());
      // A request that failed after the cluster had taken it is sent again
      // from the queue, when there is one: at least once.
      if (answer.error().Is(ErrorCode::Cancelled)) return fail(answer.error());
      if (answer.error().Is(ErrorCode::TimedOut) || clock_->Now() >= deadline) {
        return fail(
            Error(fmt::format("operation timed out after {} seconds", limits_.timeoutSeconds), ErrorCode::TimedOut));
      }
      // The cluster answered, too much to read: it may have taken the pass.
      if (answer.error().Is(ErrorCode::TooLarge)) return fail(Error(lastError, ErrorCode::TooLarge));
      continue;
    }
    if (answer->status < 300) {
      auto items = reader.Finish();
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
      lastError = fmt::format("attempt {} failed: Elasticsearch pushed back {} of {} documents, first error: {}",
                              attempt, retryable, pending.size(), orUnknown(items->firstRetryable));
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
                            http::Excerpt(answer->body, http::kExcerptBytes, answer->bodyBytes));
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
  BulkAnswerStream reader(docs.size());
  auto answer = client_->Perform("POST", limits_.refresh ? kBulkTarget : kBulkTargetNoRefresh, body_,
                                 clock_->Now() + std::chrono::seconds(limits_.timeoutSeconds), &reader);
  if (!answer) return keepAll(answer.error().message());
  if (answer->status >= 300) {
    return keepAll(fmt::format("[{} {}] {}", answer->status, http::StatusText(answer->status),
                               http::Excerpt(answer->body, http::kExcerptBytes, answer->bodyBytes)));
  }
  auto items = reader.Finish();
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

void ElasticsearchOutput::SetCancelFd(int fd) {
  cancelFd_ = fd;
  client_->SetCancelFd(fd);
}

Result<std::unique_ptr<ElasticsearchOutput>> NewElasticsearchOutput(const config::ElasticsearchConfig& cfg,
                                                                    std::shared_ptr<logger::Logger> log,
                                                                    std::shared_ptr<Clock> clock,
                                                                    ElasticsearchLimits limits, bool buildUnreachable,
                                                                    int stopFd) {
  limits.refresh = cfg.Refresh;
  auto checked = CheckCluster(cfg, log, clock, limits, buildUnreachable, stopFd);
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
  if (!es.Refresh) log.Debug("  - Refresh: false (documents become searchable on the cluster's own schedule)");
  std::unique_ptr<Output> o;
  const std::shared_ptr<Clock> clock = deps.clock ? deps.clock : SystemClock();
  if (auto esLog = deps.newLogger("elasticsearch-output", "debug", true); !esLog) {
    PrintLine(fmt::format("Failed to initialize logger for Elasticsearch output: {}", esLog.error().message()));
  } else if (auto built = NewElasticsearchOutput(es, *esLog, clock, {}, cfg.Queue.Enabled, deps.stopFd)) {
    auto cancel = std::make_shared<Cancel>();
    (*built)->SetCancelFd(cancel->fd());
    o = std::make_unique<DeliveringOutput>("elasticsearch", std::move(*built), std::move(cancel), *esLog, clock);
  } else if (built.error().Is(ErrorCode::Cancelled)) {
    return Fail(built.error());  // the agent is stopping: nothing to report
  }
  if (!o) {
    log.Error("Failed to initialize Elasticsearch output");
    return Fail("failed to initialize Elasticsearch output");
  }
  log.Info("Successfully initialized Elasticsearch output");
  return o;
}

Result<std::string> CheckElasticsearch(const config::Config& cfg, const Dependencies& deps) {
  auto log = deps.newLogger("elasticsearch-output", "debug", true);
  if (!log) return Fail(log.error().wrap("failed to initialize logger"));
  auto checked =
      CheckCluster(cfg.Output.Elasticsearch, *log, deps.clock ? deps.clock : SystemClock(), {}, false, deps.stopFd);
  if (!checked) return Fail(checked.error());
  // The output would be built on a refusal too, but no pass could succeed.
  if (checked->status < 200 || checked->status >= 300) {
    return Fail(fmt::format("GET / answered {}", StatusLine(checked->status)), ErrorCode::Refused);
  }
  std::string found = "the cluster answered";
  if (const auto& version = checked->version) found += ", version " + http::Excerpt(*version, kClusterTextBytes);
  if (const auto& name = checked->clusterName) found += ", cluster " + http::Excerpt(*name, kClusterTextBytes);
  return found;
}

}  // namespace zavel::output
