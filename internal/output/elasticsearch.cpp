#include "internal/output/elasticsearch.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "internal/common/format.h"
#include "internal/config/config.h"
#include "internal/http/client.h"
#include "internal/http/status.h"
#include "internal/output/document.h"
#include "internal/output/elasticsearch_detail.h"

namespace zavel::output {

namespace {

constexpr int64_t kDefaultTimeoutSeconds = 10;
constexpr int64_t kDefaultMaxRetries = 3;
constexpr std::string_view kBulkTarget = "/_bulk?refresh=true";

void printLine(const std::string& s) {
  std::string line = s + "\n";
  (void)!::write(STDOUT_FILENO, line.data(), line.size());
}

}  // namespace

namespace detail {

std::string DailyIndexName(std::string_view index, std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  return fmt::format("{}-{:04d}{:02d}{:02d}", index, tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

size_t AppendBulkBody(std::string& out, const collector::Metrics& m, std::string_view dailyIndex,
                      const std::function<void(const Error&)>& onSkip) {
  const std::string action = fmt::format("{{ \"index\" : {{ \"_index\" : \"{}\" }} }}\n", dailyIndex);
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

std::optional<Rejection> RejectedItems(std::string_view body) {
  if (!errorsFlagSet(body)) return std::nullopt;
  try {
    const auto doc = nlohmann::json::parse(body, nullptr, false);
    if (!doc.is_object()) return std::nullopt;
    const auto errors = doc.find("errors");
    if (errors == doc.end() || !errors->is_boolean() || !errors->get<bool>()) return std::nullopt;
    Rejection r;
    if (const auto items = doc.find("items"); items != doc.end() && items->is_array()) {
      for (const auto& item : *items) {
        // Each item is {"<action>": {"status": ..., "error": ...}}.
        if (!item.is_object() || item.empty()) continue;
        const auto& result = item.begin().value();
        if (!result.is_object()) continue;
        const auto err = result.find("error");
        if (err == result.end()) continue;
        if (++r.rejected > 1) continue;
        if (err->is_object()) {
          const auto type = err->find("type");
          const auto reason = err->find("reason");
          r.first = fmt::format("{}: {}", type != err->end() && type->is_string() ? type->get<std::string>() : "",
                                reason != err->end() && reason->is_string() ? reason->get<std::string>() : "");
        } else {
          r.first = err->dump();
        }
      }
    }
    return r;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

Result<std::unique_ptr<ElasticsearchOutput>> NewElasticsearchOutput(const config::ElasticsearchConfig& cfg,
                                                                    std::shared_ptr<logger::Logger> log,
                                                                    std::shared_ptr<Clock> clock,
                                                                    ElasticsearchLimits limits) {
  if (limits.timeoutSeconds == 0) {
    log->Debug("Using default timeout: {} seconds", kDefaultTimeoutSeconds);
    limits.timeoutSeconds = kDefaultTimeoutSeconds;
  }
  if (limits.maxRetries == 0) {
    log->Debug("Using default max retries: {}", kDefaultMaxRetries);
    limits.maxRetries = kDefaultMaxRetries;
  }
  log->Debug("Initializing Elasticsearch client:");
  log->Debug("  - URL: {}", MaskURLPassword(cfg.URL));
  log->Debug("  - Index: {}", cfg.Index);
  log->Debug("  - Timeout: {} seconds", limits.timeoutSeconds);
  log->Debug("  - Max Retries: {}", limits.maxRetries);
  log->Debug("  - SSL Verification: {}", FormatBool(!cfg.SkipVerify));

  http::RestClientOptions opts;
  opts.url = cfg.URL;
  opts.username = cfg.Username;
  opts.password = cfg.Password;
  opts.skipVerify = cfg.SkipVerify;
  opts.responseHeaderTimeoutSeconds = limits.timeoutSeconds;
  opts.maxTries = limits.maxRetries;
  auto client = http::RestClient::New(opts, clock);
  if (!client) {
    log->Error("Failed to create Elasticsearch client: {}", client.error().message());
    return Fail(client.error());
  }

  auto info = (*client)->Perform("GET", "/", "", std::nullopt);
  if (!info) {
    log->Error("Failed to connect to Elasticsearch: {}", info.error().message());
    return Fail(info.error());
  }

  // The check reads the body whatever the status: a cluster that refuses
  // the credentials still answers with a JSON object.
  nlohmann::json doc;
  std::string parseError;
  if (info->body.empty()) {
    parseError = "empty body";
  } else {
    try {
      doc = nlohmann::json::parse(info->body);
      if (!doc.is_object()) parseError = fmt::format("the answer is a JSON {}, not an object", doc.type_name());
    } catch (const std::exception& e) {
      parseError = e.what();
    }
  }
  if (!parseError.empty()) {
    log->Error("Failed to parse Elasticsearch info: {}", parseError);
    return Fail(std::move(parseError), ErrorCode::InvalidInput);
  }

  log->Info("Successfully connected to Elasticsearch:");
  if (const auto version = doc.find("version"); version != doc.end() && version->is_object()) {
    if (const auto number = version->find("number"); number != version->end() && number->is_string()) {
      log->Info("  - Version: {}", number->get_ref<const std::string&>());
    }
  }
  if (const auto name = doc.find("cluster_name"); name != doc.end() && name->is_string()) {
    log->Info("  - Cluster Name: {}", name->get_ref<const std::string&>());
  }
  return std::make_unique<ElasticsearchOutput>(std::move(*client), cfg.Index, limits, std::move(log), std::move(clock));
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

Status ElasticsearchOutput::Send(const collector::Metrics& metrics) {
  // One date for the whole pass, even one that runs past midnight.
  const std::string dailyIndex = detail::DailyIndexName(index_, static_cast<std::time_t>(clock_->WallNow().seconds));
  body_.clear();
  const size_t sent = detail::AppendBulkBody(body_, metrics, dailyIndex, [this](const Error& e) {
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
      continue;
    }
    if (answer->status < 300) {
      // Rejected documents are lost data: say so. A resend would index the
      // accepted ones twice, so there is no further attempt; the pass only
      // counts as failed when nothing of it was taken.
      if (auto r = detail::RejectedItems(answer->body)) {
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
                            answer->body);
    if (!http::RetryableStatus(answer->status)) return Fail(lastError);
  }
  return Fail(fmt::format("all attempts failed, last error: {}", lastError));
}

Result<std::unique_ptr<Output>> NewElasticsearchOutput(const config::Config& cfg, const Dependencies& deps) {
  const auto& es = cfg.Output.Elasticsearch;
  auto& log = *deps.initLog;
  log.Debug("Configuring Elasticsearch output:");
  log.Debug("  - URL: {}", MaskURLPassword(es.URL));
  log.Debug("  - Index: {}", es.Index);
  log.Debug("  - Username: {}", es.Username);
  log.Debug("  - SSL Verify: {}", FormatBool(!es.SkipVerify));
  std::unique_ptr<Output> o;
  if (auto esLog = deps.newLogger("elasticsearch-output", "debug", true); !esLog) {
    printLine(fmt::format("Failed to initialize logger for Elasticsearch output: {}", esLog.error().message()));
  } else if (auto built = detail::NewElasticsearchOutput(es, *esLog, deps.clock ? deps.clock : SystemClock())) {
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
