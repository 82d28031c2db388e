#include "internal/output/elasticsearch.h"

#include <curl/curl.h>
#include <fmt/format.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "internal/common/format.h"
#include "internal/config/config.h"
#include "internal/output/document.h"
#include "internal/output/elasticsearch_detail.h"

#ifndef ZAVEL_VERSION
#define ZAVEL_VERSION "0.0.0"
#endif

namespace zavel::output {

namespace {

constexpr int64_t kDefaultTimeoutSeconds = 10;
constexpr int64_t kDefaultMaxRetries = 3;
constexpr std::string_view kBulkTarget = "/_bulk?refresh=true";

// Statuses that mean "busy or briefly unreachable, try again".
bool retryableStatus(long status) { return status == 429 || status == 502 || status == 503 || status == 504; }

// Network failures worth another try: the node refused or dropped the
// connection, or the answer never started. A time-out is not among them.
bool retryableCurlCode(CURLcode rc) {
  switch (rc) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_GOT_NOTHING:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
      return true;
    default:
      return false;
  }
}

void printLine(const std::string& s) {
  std::string line = s + "\n";
  (void)!::write(STDOUT_FILENO, line.data(), line.size());
}

class SystemClock final : public detail::Clock {
 public:
  [[nodiscard]] detail::SteadyTime Now() const override { return std::chrono::steady_clock::now(); }
  void Sleep(std::chrono::steady_clock::duration d) override { std::this_thread::sleep_for(d); }
  [[nodiscard]] std::time_t WallNow() const override { return std::time(nullptr); }
};

template <typename T>
[[nodiscard]] Status setOption(CURL* c, CURLoption opt, T value, std::string_view name) {
  const CURLcode rc = curl_easy_setopt(c, opt, value);
  if (rc != CURLE_OK) return Fail(fmt::format("cannot set {}: {}", name, curl_easy_strerror(rc)));
  return {};
}

// Frees a part string that curl_url_get handed out.
struct CurlFree {
  void operator()(char* p) const { curl_free(p); }
};
using CurlString = std::unique_ptr<char, CurlFree>;

[[nodiscard]] std::optional<std::string> urlPart(CURLU* u, CURLUPart part, unsigned flags = 0) {
  char* raw = nullptr;
  if (curl_url_get(u, part, &raw, flags) != CURLUE_OK || raw == nullptr) return std::nullopt;
  CurlString owned(raw);
  return std::string(owned.get());
}

std::string userAgentText() {
  std::string os = "unknown";
  std::string arch = "unknown";
  utsname un{};
  if (::uname(&un) == 0) {
    os = un.sysname;
    std::transform(os.begin(), os.end(), os.begin(), [](unsigned char ch) { return std::tolower(ch); });
    arch = un.machine;
  }
  const curl_version_info_data* v = curl_version_info(CURLVERSION_NOW);
  return fmt::format("zavel-monitor/{} ({} {}; libcurl/{})", ZAVEL_VERSION, os, arch,
                     v != nullptr && v->version != nullptr ? v->version : "unknown");
}

[[nodiscard]] Status globalInit() {
  static std::once_flag once;
  static CURLcode rc = CURLE_OK;
  std::call_once(once, [] { rc = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (rc != CURLE_OK) return Fail(fmt::format("cannot initialize libcurl: {}", curl_easy_strerror(rc)));
  return {};
}

}  // namespace

namespace detail {

std::shared_ptr<Clock> RealClock() { return std::make_shared<SystemClock>(); }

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

std::string_view StatusText(long status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 102:
      return "Processing";
    case 103:
      return "Early Hints";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 207:
      return "Multi-Status";
    case 208:
      return "Already Reported";
    case 226:
      return "IM Used";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 305:
      return "Use Proxy";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Request Entity Too Large";
    case 414:
      return "Request URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Requested Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 418:
      return "I'm a teapot";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Entity";
    case 423:
      return "Locked";
    case 424:
      return "Failed Dependency";
    case 425:
      return "Too Early";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 506:
      return "Variant Also Negotiates";
    case 507:
      return "Insufficient Storage";
    case 508:
      return "Loop Detected";
    case 510:
      return "Not Extended";
    case 511:
      return "Network Authentication Required";
    default:
      return "";
  }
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

// What one try sees while it runs.
struct RestClient::Try {
  CURL* curl = nullptr;
  std::string body;
  curl_off_t uploadSize = 0;
  bool headersDone = false;
  bool headerTimedOut = false;
  std::chrono::seconds headerLimit{0};
  std::optional<std::chrono::steady_clock::time_point> waitingSince;
};

namespace {

size_t onBody(char* data, size_t size, size_t n, void* user) {
  static_cast<RestClient::Try*>(user)->body.append(data, size * n);
  return size * n;
}

size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<RestClient::Try*>(user);
  const std::string_view line(data, size * n);
  if (line == "\r\n" || line == "\n") {
    long code = 0;
    if (curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &code) == CURLE_OK && code >= 200) t->headersDone = true;
  }
  return size * n;
}

// The response-header time limit: counted from the moment the whole request
// is on the wire until the answer's headers are complete.
int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t ulnow) {
  auto* t = static_cast<RestClient::Try*>(user);
  if (t->headersDone || t->headerLimit.count() <= 0) return 0;
  const auto now = std::chrono::steady_clock::now();
  if (!t->waitingSince) {
    long sent = 0;
    if (curl_easy_getinfo(t->curl, CURLINFO_REQUEST_SIZE, &sent) == CURLE_OK && sent > 0 && ulnow >= t->uploadSize) {
      t->waitingSince = now;
    }
    return 0;
  }
  if (now - *t->waitingSince >= t->headerLimit) {
    t->headerTimedOut = true;
    return 1;  // aborts the transfer
  }
  return 0;
}

}  // namespace

Result<std::unique_ptr<RestClient>> RestClient::New(const RestClientOptions& opts, std::shared_ptr<Clock> clock) {
  if (auto st = globalInit(); !st) return Fail(st.error());

  // Trailing slashes go, so that "/_bulk" never follows a "/".
  std::string address = opts.url;
  while (!address.empty() && address.back() == '/') address.pop_back();

  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), &curl_url_cleanup);
  if (!u) return Fail("cannot allocate a URL handle");
  if (const CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, address.c_str(), 0); rc != CURLUE_OK) {
    return Fail(fmt::format("cannot parse URL \"{}\": {}", MaskURLPassword(opts.url), curl_url_strerror(rc)));
  }
  const auto scheme = urlPart(u.get(), CURLUPART_SCHEME);
  const auto host = urlPart(u.get(), CURLUPART_HOST);
  if (!scheme || !host || host->empty()) {
    return Fail(fmt::format("cannot parse URL \"{}\": no host", MaskURLPassword(opts.url)));
  }
  const auto port = urlPart(u.get(), CURLUPART_PORT);
  std::string path = urlPart(u.get(), CURLUPART_PATH).value_or("");
  if (path == "/") path.clear();

  std::unique_ptr<RestClient> c(new RestClient());
  c->clock_ = std::move(clock);
  c->baseURL_ = fmt::format("{}://{}{}{}{}", *scheme, *host, port ? ":" : "", port.value_or(""), path);
  c->userAgent_ = userAgentText();
  c->skipVerify_ = opts.skipVerify;
  c->headerTimeoutSeconds_ = opts.responseHeaderTimeoutSeconds;
  c->maxTries_ = std::max<int64_t>(1, opts.maxTries);

  // Credentials in the address win, even with an empty password; otherwise
  // both configured parts must be set.
  const auto urlUser = urlPart(u.get(), CURLUPART_USER, CURLU_URLDECODE);
  const auto urlPassword = urlPart(u.get(), CURLUPART_PASSWORD, CURLU_URLDECODE);
  if (urlUser || urlPassword) {
    c->sendCredentials_ = true;
    c->user_ = urlUser.value_or("");
    c->password_ = urlPassword.value_or("");
  } else if (!opts.username.empty() && !opts.password.empty()) {
    c->sendCredentials_ = true;
    c->user_ = opts.username;
    c->password_ = opts.password;
  }

  CURL* h = curl_easy_init();
  if (h == nullptr) return Fail("cannot create a libcurl handle");
  c->curl_ = h;

  // Settings that hold for every request of the client's life.
  Status st;
  auto set = [&](CURLoption opt, auto value, std::string_view name) {
    if (st) st = setOption(h, opt, value, name);
  };
  set(CURLOPT_NOSIGNAL, 1L, "CURLOPT_NOSIGNAL");
  set(CURLOPT_VERBOSE, 0L, "CURLOPT_VERBOSE");
  set(CURLOPT_ERRORBUFFER, c->errorBuffer_, "CURLOPT_ERRORBUFFER");
  set(CURLOPT_PROTOCOLS_STR, "http,https", "CURLOPT_PROTOCOLS_STR");
  // A redirect is an answer like any other; credentials never go elsewhere.
  set(CURLOPT_FOLLOWLOCATION, 0L, "CURLOPT_FOLLOWLOCATION");
  // No proxy, not even one named by the environment.
  set(CURLOPT_PROXY, "", "CURLOPT_PROXY");
  set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1), "CURLOPT_HTTP_VERSION");
  set(CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2), "CURLOPT_SSLVERSION");
  set(CURLOPT_SSL_VERIFYPEER, opts.skipVerify ? 0L : 1L, "CURLOPT_SSL_VERIFYPEER");
  set(CURLOPT_SSL_VERIFYHOST, opts.skipVerify ? 0L : 2L, "CURLOPT_SSL_VERIFYHOST");
  set(CURLOPT_ACCEPT_ENCODING, "gzip", "CURLOPT_ACCEPT_ENCODING");
  set(CURLOPT_USERAGENT, c->userAgent_.c_str(), "CURLOPT_USERAGENT");
  set(CURLOPT_WRITEFUNCTION, &onBody, "CURLOPT_WRITEFUNCTION");
  set(CURLOPT_HEADERFUNCTION, &onHeader, "CURLOPT_HEADERFUNCTION");
  set(CURLOPT_XFERINFOFUNCTION, &onProgress, "CURLOPT_XFERINFOFUNCTION");
  set(CURLOPT_NOPROGRESS, 0L, "CURLOPT_NOPROGRESS");
  if (c->sendCredentials_) {
    set(CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC), "CURLOPT_HTTPAUTH");
    set(CURLOPT_USERNAME, c->user_.c_str(), "CURLOPT_USERNAME");
    set(CURLOPT_PASSWORD, c->password_.c_str(), "CURLOPT_PASSWORD");
  }
  if (!st) return Fail(st.error());

  // The bulk body goes in one piece: no "Expect: 100-continue" round trip.
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  if (headers != nullptr) {
    curl_slist* more = curl_slist_append(headers, "Expect:");
    if (more == nullptr) {
      curl_slist_free_all(headers);
      headers = nullptr;
    }
  }
  if (headers == nullptr) return Fail("cannot allocate request headers");
  c->postHeaders_ = headers;
  return c;
}

RestClient::~RestClient() {
  if (curl_ != nullptr) curl_easy_cleanup(static_cast<CURL*>(curl_));
  if (postHeaders_ != nullptr) curl_slist_free_all(static_cast<curl_slist*>(postHeaders_));
}

std::expected<HttpAnswer, ClientError> RestClient::Perform(std::string_view method, std::string_view target,
                                                           std::string_view body, std::optional<SteadyTime> deadline) {
  const std::string url = baseURL_ + std::string(target);
  std::expected<HttpAnswer, ClientError> last;
  for (int64_t i = 0; i < maxTries_; ++i) {
    last = tryOnce(method, url, body, deadline);
    if (last) {
      if (!retryableStatus(last->status)) return last;
      continue;
    }
    if (last.error().timedOut || !last.error().retryable) return last;
  }
  return last;
}

std::expected<HttpAnswer, ClientError> RestClient::tryOnce(std::string_view method, const std::string& url,
                                                           std::string_view body, std::optional<SteadyTime> deadline) {
  auto failure = [&](std::string_view detail, bool timedOut, bool retryable) {
    return std::unexpected(ClientError{fmt::format("{} {}: {}", method, url, detail), timedOut, retryable});
  };

  long timeoutMs = 0;  // none
  if (deadline) {
    const auto left = *deadline - clock_->Now();
    if (left <= std::chrono::steady_clock::duration::zero()) {
      return failure("time limit reached before the request was sent", true, false);
    }
    timeoutMs = static_cast<long>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
  }

  auto* h = static_cast<CURL*>(curl_);
  Try t;
  t.curl = h;
  t.headerLimit = std::chrono::seconds(headerTimeoutSeconds_);
  const bool post = method == "POST";
  t.uploadSize = post ? static_cast<curl_off_t>(body.size()) : 0;

  Status st;
  auto set = [&](CURLoption opt, auto value, std::string_view name) {
    if (st) st = setOption(h, opt, value, name);
  };
  set(CURLOPT_URL, url.c_str(), "CURLOPT_URL");
  if (post) {
    set(CURLOPT_POST, 1L, "CURLOPT_POST");
    set(CURLOPT_POSTFIELDS, body.data(), "CURLOPT_POSTFIELDS");
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()), "CURLOPT_POSTFIELDSIZE_LARGE");
    set(CURLOPT_HTTPHEADER, static_cast<curl_slist*>(postHeaders_), "CURLOPT_HTTPHEADER");
  } else {
    set(CURLOPT_HTTPGET, 1L, "CURLOPT_HTTPGET");
    set(CURLOPT_HTTPHEADER, static_cast<curl_slist*>(nullptr), "CURLOPT_HTTPHEADER");
  }
  set(CURLOPT_TIMEOUT_MS, timeoutMs, "CURLOPT_TIMEOUT_MS");
  set(CURLOPT_WRITEDATA, static_cast<void*>(&t), "CURLOPT_WRITEDATA");
  set(CURLOPT_HEADERDATA, static_cast<void*>(&t), "CURLOPT_HEADERDATA");
  set(CURLOPT_XFERINFODATA, static_cast<void*>(&t), "CURLOPT_XFERINFODATA");
  if (!st) return failure(st.error().message(), false, false);

  errorBuffer_[0] = '\0';
  const CURLcode rc = curl_easy_perform(h);
  if (rc == CURLE_OK) {
    long status = 0;
    if (const CURLcode irc = curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status); irc != CURLE_OK) {
      return failure(curl_easy_strerror(irc), false, false);
    }
    return HttpAnswer{status, std::move(t.body)};
  }
  if (rc == CURLE_ABORTED_BY_CALLBACK && t.headerTimedOut) {
    return failure("timeout awaiting response headers", true, false);
  }
  const std::string detail = errorBuffer_[0] != '\0' ? std::string(errorBuffer_) : curl_easy_strerror(rc);
  return failure(detail, rc == CURLE_OPERATION_TIMEDOUT, retryableCurlCode(rc));
}

std::unique_ptr<ElasticsearchOutput> NewElasticsearchOutput(const ElasticsearchConfig& cfg,
                                                            std::shared_ptr<logger::Logger> log,
                                                            std::shared_ptr<Clock> clock) {
  ElasticsearchConfig c = cfg;
  if (c.TimeoutSeconds == 0) {
    log->Debug("Using default timeout: {} seconds", kDefaultTimeoutSeconds);
    c.TimeoutSeconds = kDefaultTimeoutSeconds;
  }
  if (c.MaxRetries == 0) {
    log->Debug("Using default max retries: {}", kDefaultMaxRetries);
    c.MaxRetries = kDefaultMaxRetries;
  }
  log->Debug("Initializing Elasticsearch client:");
  log->Debug("  - URL: {}", MaskURLPassword(c.URL));
  log->Debug("  - Index: {}", c.Index);
  log->Debug("  - Timeout: {} seconds", c.TimeoutSeconds);
  log->Debug("  - Max Retries: {}", c.MaxRetries);
  log->Debug("  - SSL Verification: {}", FormatBool(!c.SkipVerify));

  RestClientOptions opts;
  opts.url = c.URL;
  opts.username = c.Username;
  opts.password = c.Password;
  opts.skipVerify = c.SkipVerify;
  opts.responseHeaderTimeoutSeconds = c.TimeoutSeconds;
  opts.maxTries = c.MaxRetries;
  auto client = RestClient::New(opts, clock);
  if (!client) {
    log->Error("Failed to create Elasticsearch client: {}", client.error().message());
    return nullptr;
  }

  auto info = (*client)->Perform("GET", "/", "", std::nullopt);
  if (!info) {
    log->Error("Failed to connect to Elasticsearch: {}", info.error().message);
    return nullptr;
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
    return nullptr;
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
  return std::make_unique<ElasticsearchOutput>(std::move(*client), std::move(c), std::move(log), std::move(clock));
}

}  // namespace detail

ElasticsearchOutput::ElasticsearchOutput(std::unique_ptr<detail::RestClient> client, ElasticsearchConfig config,
                                         std::shared_ptr<logger::Logger> log, std::shared_ptr<detail::Clock> clock)
    : client_(std::move(client)),
      index_(config.Index),
      config_(std::move(config)),
      log_(std::move(log)),
      clock_(std::move(clock)) {}

ElasticsearchOutput::~ElasticsearchOutput() = default;

Status ElasticsearchOutput::Send(const collector::Metrics& metrics) {
  // One date for the whole pass, even one that runs past midnight.
  const std::string dailyIndex = detail::DailyIndexName(index_, clock_->WallNow());
  body_.clear();
  const size_t sent = detail::AppendBulkBody(body_, metrics, dailyIndex, [this](const Error& e) {
    log_->Warn("Failed to marshal metric data: {}", e.message());
  });
  if (body_.empty()) return {};

  // One limit covers every attempt; the pauses are not cut short by it.
  const auto deadline = clock_->Now() + std::chrono::seconds(config_.TimeoutSeconds);
  std::string lastError;
  for (int64_t attempt = 1; attempt <= config_.MaxRetries + 1; ++attempt) {
    if (attempt > 1) clock_->Sleep(std::chrono::seconds(int64_t{1} << std::min<int64_t>(attempt - 2, 30)));
    auto answer = client_->Perform("POST", kBulkTarget, body_, deadline);
    if (!answer) {
      lastError = fmt::format("attempt {} failed: {}", attempt, answer.error().message);
      if (answer.error().timedOut || clock_->Now() >= deadline) {
        return Fail(fmt::format("operation timed out after {} seconds", config_.TimeoutSeconds));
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
                                  answer->status, detail::StatusText(answer->status), sent,
                                  r->first.empty() ? "unknown" : r->first));
        }
      }
      return {};
    }
    lastError = fmt::format("attempt {} failed: [{} {}] {}", attempt, answer->status,
                            detail::StatusText(answer->status), answer->body);
    if (!retryableStatus(answer->status)) return Fail(lastError);
  }
  return Fail(fmt::format("all attempts failed, last error: {}", lastError));
}

std::unique_ptr<Output> NewElasticsearchOutput(const ElasticsearchConfig& cfg) {
  auto log = logger::Logger::New("elasticsearch-output", "debug", true);
  if (!log) {
    printLine(fmt::format("Failed to initialize logger for Elasticsearch output: {}", log.error().message()));
    return nullptr;
  }
  return detail::NewElasticsearchOutput(cfg, *log, detail::RealClock());
}

Result<std::unique_ptr<Output>> NewElasticsearchOutput(const config::Config& cfg, const Dependencies& deps) {
  const auto& es = cfg.Output.Elasticsearch;
  auto& log = *deps.initLog;
  log.Debug("Configuring Elasticsearch output:");
  log.Debug("  - URL: {}", MaskURLPassword(es.URL));
  log.Debug("  - Index: {}", es.Index);
  log.Debug("  - Username: {}", es.Username);
  log.Debug("  - SSL Verify: {}", FormatBool(!es.SkipVerify));
  ElasticsearchConfig ec;
  ec.URL = es.URL;
  ec.Index = es.Index;
  ec.Username = es.Username;
  ec.Password = es.Password;
  ec.SkipVerify = es.SkipVerify;
  ec.TimeoutSeconds = 0;
  ec.MaxRetries = 0;
  std::unique_ptr<Output> o;
  if (auto esLog = deps.newLogger("elasticsearch-output", "debug", true); !esLog) {
    printLine(fmt::format("Failed to initialize logger for Elasticsearch output: {}", esLog.error().message()));
  } else {
    o = detail::NewElasticsearchOutput(ec, *esLog, detail::RealClock());
  }
  if (!o) {
    log.Error("Failed to initialize Elasticsearch output");
    return Fail("failed to initialize Elasticsearch output");
  }
  log.Info("Successfully initialized Elasticsearch output");
  return o;
}

}  // namespace zavel::output
