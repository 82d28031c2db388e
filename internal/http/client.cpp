#include "internal/http/client.h"

#include <curl/curl.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/utsname.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <mutex>

#include "internal/common/format.h"
#include "internal/http/excerpt.h"
#include "internal/http/transfer.h"

#ifndef ZAVEL_VERSION
#define ZAVEL_VERSION "0.0.0"
#endif

namespace zavel::http {

namespace {

// What a failed transfer means for another try. A time-out is never tried
// again: the time is gone.
ErrorCode codeFor(CURLcode rc) {
  switch (rc) {
    case CURLE_OPERATION_TIMEDOUT:
      return ErrorCode::TimedOut;
    case CURLE_COULDNT_RESOLVE_HOST:
      return ErrorCode::Unavailable;
    case CURLE_COULDNT_CONNECT:
    case CURLE_GOT_NOTHING:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
      return ErrorCode::Refused;
    default:
      return ErrorCode::Unknown;
  }
}

bool worthAnotherTry(const Error& e) { return e.Is(ErrorCode::Refused) || e.Is(ErrorCode::Unavailable); }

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

bool readable(int fd) {
  if (fd < 0) return false;
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & POLLIN) != 0;
}

// What one try sees while it runs, shared with libcurl's callbacks.
struct Try {
  CURL* curl = nullptr;
  const Clock* clock = nullptr;
  std::string body;
  size_t maxBody = 0;
  size_t bodyBytes = 0;         // all of it, kept or not
  size_t errorKeep = SIZE_MAX;  // what an answer of 300 or more keeps
  std::optional<size_t> keep;   // decided at the body's first byte
  BodySink* sink = nullptr;     // reads every byte; the body keeps errorKeep
  bool tooLarge = false;
  int requests = 0;     // requests about to leave, libcurl's resends included
  bool resent = false;  // a second one was stopped
  curl_off_t uploadSize = 0;
  bool headersDone = false;
  bool headerTimedOut = false;
  std::chrono::seconds headerLimit{0};
  std::optional<Clock::TimePoint> waitingSince;
};

size_t onBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Try*>(user);
  // libcurl hands over the body already inflated, so this bounds what a
  // compressed answer grows to.
  if (size * n > t->maxBody - t->bodyBytes) {
    t->tooLarge = true;
    return 0;  // fails the transfer
  }
  t->bodyBytes += size * n;
  if (!t->keep) {
    long code = 0;
    const bool ok = t->errorKeep != SIZE_MAX && curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &code) == CURLE_OK;
    t->keep = (ok && code >= 300) || t->sink != nullptr ? std::min(t->errorKeep, t->maxBody) : t->maxBody;
  }
  if (t->sink != nullptr) t->sink->Feed(std::string_view(data, size * n));
  const size_t take = std::min(size * n, *t->keep - std::min(*t->keep, t->body.size()));
  // Grow as a string would, but never past what is kept.
  if (t->body.capacity() - t->body.size() < take) {
    t->body.reserve(std::min(*t->keep, std::max(t->body.size() + take, 2 * t->body.capacity())));
  }
  t->body.append(data, take);
  return size * n;
}

// Called before each request goes out on a connection. libcurl sends a
// request again on a fresh connection when a kept-alive one was closed
// before any answer: a resend the caller would not count, and a second
// indexing of a bulk body that the node may have taken. Only the first
// request of a try may go.
int onRequest(void* user, char*, char*, int, int) {
  auto* t = static_cast<Try*>(user);
  if (++t->requests > 1) {
    t->resent = true;
    return CURL_PREREQFUNC_ABORT;
  }
  return CURL_PREREQFUNC_OK;
}

std::string sizeText(size_t bytes) {
  if (bytes % (size_t{1} << 20) == 0) return fmt::format("{} MiB", bytes >> 20);
  return fmt::format("{} bytes", bytes);
}

size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Try*>(user);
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
  auto* t = static_cast<Try*>(user);
  if (t->headersDone || t->headerLimit.count() <= 0) return 0;
  const auto now = t->clock->Now();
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

bool RetryableStatus(long status) { return status == 429 || status == 502 || status == 503 || status == 504; }

namespace {

// One node's address as libcurl takes it, and the credentials it sends.
// Credentials in the address win, even with an empty password; otherwise
// both configured parts must be set.
struct ParsedNode {
  std::string baseURL;
  std::optional<std::pair<std::string, std::string>> credentials;
};

Result<ParsedNode> parseNode(const std::string& url, const RestClientOptions& opts) {
  // The user information is read here, not by libcurl, which stops at the
  // first '@'; the URL it parses carries none.
  const URLUserInfo userInfo = SplitURLUserInfo(url);
  // Trailing slashes go, so that "/_bulk" never follows a "/".
  std::string address = userInfo.address;
  while (!address.empty() && address.back() == '/') address.pop_back();

  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), &curl_url_cleanup);
  if (!u) return Fail("cannot allocate a URL handle");
  if (const CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, address.c_str(), 0); rc != CURLUE_OK) {
    return Fail(fmt::format("cannot parse URL \"{}\": {}", MaskURLPassword(url), curl_url_strerror(rc)),
                ErrorCode::InvalidInput);
  }
  const auto scheme = urlPart(u.get(), CURLUPART_SCHEME);
  const auto host = urlPart(u.get(), CURLUPART_HOST);
  if (!scheme || !host || host->empty()) {
    return Fail(fmt::format("cannot parse URL \"{}\": no host", MaskURLPassword(url)), ErrorCode::InvalidInput);
  }
  const auto port = urlPart(u.get(), CURLUPART_PORT);
  std::string path = urlPart(u.get(), CURLUPART_PATH).value_or("");
  if (path == "/") path.clear();

  ParsedNode node;
  node.baseURL = fmt::format("{}://{}{}{}{}", *scheme, *host, port ? ":" : "", port.value_or(""), path);
  if (userInfo.present) {
    node.credentials.emplace(PercentDecode(userInfo.user), PercentDecode(userInfo.password));
  } else if (!opts.username.empty() && !opts.password.empty()) {
    node.credentials.emplace(opts.username, opts.password);
  }
  return node;
}

}  // namespace

Result<std::unique_ptr<RestClient>> RestClient::New(const RestClientOptions& opts, std::shared_ptr<Clock> clock) {
  if (auto st = globalInit(); !st) return Fail(st.error());

  std::unique_ptr<RestClient> c(new RestClient());
  for (const std::string& url : opts.urls.empty() ? std::vector<std::string>{opts.url} : opts.urls) {
    auto node = parseNode(url, opts);
    if (!node) return Fail(node.error());
    c->nodes_.push_back(Node{std::move(node->baseURL), std::move(node->credentials)});
  }
  c->clock_ = std::move(clock);
  c->headerTimeoutSeconds_ = opts.responseHeaderTimeoutSeconds;
  c->maxTries_ = std::max<int64_t>(1, opts.maxTries);
  c->maxAnswerBytes_ = opts.maxAnswerBytes;
  const auto& credentials = c->nodes_.front().credentials;

  CURL* h = curl_easy_init();
  if (h == nullptr) return Fail("cannot create a libcurl handle");
  c->curl_ = h;
  CURLM* multi = curl_multi_init();
  if (multi == nullptr) return Fail("cannot create a libcurl multi handle");
  c->multi_ = multi;
  // The connection cache lives in the multi handle; this is the size that
  // curl_easy_perform gives its own.
  if (const CURLMcode mc = curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, 5L); mc != CURLM_OK) {
    return Fail(fmt::format("cannot set CURLMOPT_MAXCONNECTS: {}", curl_multi_strerror(mc)));
  }

  // Settings that hold for every request of the client's life. libcurl
  // keeps its own copy of every text set here.
  const std::string userAgent = userAgentText();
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
  set(CURLOPT_USERAGENT, userAgent.c_str(), "CURLOPT_USERAGENT");
  set(CURLOPT_WRITEFUNCTION, &onBody, "CURLOPT_WRITEFUNCTION");
  set(CURLOPT_HEADERFUNCTION, &onHeader, "CURLOPT_HEADERFUNCTION");
  set(CURLOPT_XFERINFOFUNCTION, &onProgress, "CURLOPT_XFERINFOFUNCTION");
  set(CURLOPT_NOPROGRESS, 0L, "CURLOPT_NOPROGRESS");
  set(CURLOPT_PREREQFUNCTION, &onRequest, "CURLOPT_PREREQFUNCTION");
#if LIBCURL_VERSION_NUM >= 0x075700
  // A try given up during a name lookup (its deadline, a cancel) does not
  // wait for the lookup's thread, which ends on its own. Older libraries
  // wait, as before.
  (void)curl_easy_setopt(h, CURLOPT_QUICK_EXIT, 1L);
#endif
  // Never libcurl's 300 s for a node that does not take the connection.
  if (opts.responseHeaderTimeoutSeconds > 0) {
    set(CURLOPT_CONNECTTIMEOUT, static_cast<long>(opts.responseHeaderTimeoutSeconds), "CURLOPT_CONNECTTIMEOUT");
  }
  // Several nodes may each carry their own: they are set for each try.
  if (credentials && c->nodes_.size() == 1) {
    set(CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC), "CURLOPT_HTTPAUTH");
    set(CURLOPT_USERNAME, credentials->first.c_str(), "CURLOPT_USERNAME");
    set(CURLOPT_PASSWORD, credentials->second.c_str(), "CURLOPT_PASSWORD");
  }
  if (!st) return Fail(st.error());

  // The body goes in one piece: no "Expect: 100-continue" round trip.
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
  // The easy handle is in the multi handle only during a try.
  if (multi_ != nullptr) curl_multi_cleanup(static_cast<CURLM*>(multi_));
  if (curl_ != nullptr) curl_easy_cleanup(static_cast<CURL*>(curl_));
  if (postHeaders_ != nullptr) curl_slist_free_all(static_cast<curl_slist*>(postHeaders_));
}

Result<Answer> RestClient::Perform(std::string_view method, std::string_view target, std::string_view body,
                                   std::optional<Clock::TimePoint> deadline, BodySink* sink) {
  return perform(true, method, target, body, deadline, sink);
}

Result<Answer> RestClient::PerformOn(size_t node, std::string_view method, std::string_view target,
                                     std::string_view body, std::optional<Clock::TimePoint> deadline, BodySink* sink) {
  current_ = node % nodes_.size();
  return perform(false, method, target, body, deadline, sink);
}

Result<Answer> RestClient::Probe(std::string_view method, std::string_view target, Clock::Duration limit,
                                 const std::function<void(size_t node, const Result<Answer>&)>& onEach,
                                 const std::function<BodySink*(size_t node)>& sinkFor, size_t* probedNode) {
  Result<Answer> best = Fail("no node to ask");
  size_t bestNode = 0;
  for (size_t i = 0; i < nodes_.size(); ++i) {
    auto answer = PerformOn(i, method, target, "", clock_->Now() + limit, sinkFor ? sinkFor(i) : nullptr);
    if (onEach) onEach(i, answer);
    if (i == 0 || (answer && (!best || (best->status >= 300 && answer->status < 300)))) {
      best = std::move(answer);
      bestNode = i;
    }
  }
  if (best) current_ = bestNode;
  if (probedNode != nullptr) *probedNode = bestNode;
  return best;
}

Result<Answer> RestClient::perform(bool rotate, std::string_view method, std::string_view target, std::string_view body,
                                   std::optional<Clock::TimePoint> deadline, BodySink* sink) {
  // A node that failed a try is left for the next one, which also serves
  // the following requests: one node down costs one try, not one per pass.
  if (left_.size() != nodes_.size()) left_.assign(nodes_.size(), false);
  auto next = [&](const std::string& why) {
    if (!rotate) return;
    const size_t from = current_;
    current_ = (current_ + 1) % nodes_.size();
    if (nodes_.size() > 1 && !left_[from]) {
      left_[from] = true;
      if (events_.left) events_.left(from, current_, why);
    }
  };
  Result<Answer> last;
  for (int64_t i = 0; i < maxTries_; ++i) {
    last = tryOnce(method, nodes_[current_].baseURL + std::string(target), body, deadline, sink);
    if (last) {
      if (!RetryableStatus(last->status)) {
        if (left_[current_]) {
          left_[current_] = false;
          if (rotate && events_.back) events_.back(current_);
        }
        return last;
      }
      next(fmt::format("answered {}", last->status));
      continue;
    }
    if (worthAnotherTry(last.error()) || last.error().Is(ErrorCode::TimedOut)) next(last.error().message());
    if (!worthAnotherTry(last.error())) return last;
  }
  return last;
}

Result<Answer> RestClient::tryOnce(std::string_view method, const std::string& url, std::string_view body,
                                   std::optional<Clock::TimePoint> deadline, BodySink* sink) {
  auto failure = [&](std::string_view detail, ErrorCode code, int sysErrno = 0) {
    return Fail(fmt::format("{} {}: {}", method, url, detail), code, sysErrno);
  };
  if (readable(cancelFd_)) return failure("cancelled", ErrorCode::Cancelled);

  long timeoutMs = 0;  // none
  if (deadline) {
    const auto left = *deadline - clock_->Now();
    if (left <= Clock::Duration::zero()) {
      return failure("time limit reached before the request was sent", ErrorCode::TimedOut);
    }
    timeoutMs = static_cast<long>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
  }

  auto* h = static_cast<CURL*>(curl_);
  Try t;
  t.curl = h;
  t.clock = clock_.get();
  t.headerLimit = std::chrono::seconds(headerTimeoutSeconds_);
  t.maxBody = maxAnswerBytes_;
  t.errorKeep = errorBodyKeep_;
  t.sink = sink;
  if (sink != nullptr) sink->Reset();
  const bool post = method == "POST";
  t.uploadSize = post ? static_cast<curl_off_t>(body.size()) : 0;

  Status st;
  auto set = [&](CURLoption opt, auto value, std::string_view name) {
    if (st) st = setOption(h, opt, value, name);
  };
  set(CURLOPT_URL, url.c_str(), "CURLOPT_URL");
  if (nodes_.size() > 1) {
    const auto& credentials = nodes_[current_].credentials;
    set(CURLOPT_HTTPAUTH, static_cast<long>(credentials ? CURLAUTH_BASIC : CURLAUTH_NONE), "CURLOPT_HTTPAUTH");
    set(CURLOPT_USERNAME, credentials ? credentials->first.c_str() : nullptr, "CURLOPT_USERNAME");
    set(CURLOPT_PASSWORD, credentials ? credentials->second.c_str() : nullptr, "CURLOPT_PASSWORD");
  }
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
  set(CURLOPT_PREREQDATA, static_cast<void*>(&t), "CURLOPT_PREREQDATA");
  if (!st) return failure(st.error().message(), ErrorCode::Unknown);

  errorBuffer_[0] = '\0';
  const std::optional<CURLcode> ran = RunTransfer(static_cast<CURLM*>(multi_), h, cancelFd_);
  if (!ran) return failure("cancelled", ErrorCode::Cancelled);
  const CURLcode rc = *ran;
  if (rc == CURLE_OK) {
    long status = 0;
    if (const CURLcode irc = curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status); irc != CURLE_OK) {
      return failure(curl_easy_strerror(irc), ErrorCode::Unknown);
    }
    return Answer{status, std::move(t.body), t.bodyBytes};
  }
  if (rc == CURLE_ABORTED_BY_CALLBACK && t.headerTimedOut) {
    return failure("timeout awaiting response headers", ErrorCode::TimedOut);
  }
  if (rc == CURLE_OPERATION_TIMEDOUT && !t.headersDone) {
    // The deadline came first, but what it ended was the same wait.
    long sent = 0;
    if (curl_easy_getinfo(h, CURLINFO_REQUEST_SIZE, &sent) == CURLE_OK && sent > 0) {
      return failure("timeout awaiting response headers", ErrorCode::TimedOut);
    }
  }
  if (rc == CURLE_ABORTED_BY_CALLBACK && t.resent) {
    return failure("connection closed before the answer", ErrorCode::Refused);
  }
  if (rc == CURLE_WRITE_ERROR && t.tooLarge) {
    return failure(fmt::format("answer larger than {}", sizeText(maxAnswerBytes_)), ErrorCode::TooLarge);
  }
  long osErrno = 0;
  if (curl_easy_getinfo(h, CURLINFO_OS_ERRNO, &osErrno) != CURLE_OK) osErrno = 0;
  // libcurl's words may quote what the peer sent.
  const std::string detail = Excerpt(errorBuffer_[0] != '\0' ? std::string_view(errorBuffer_) : curl_easy_strerror(rc));
  return failure(detail, codeFor(rc), static_cast<int>(osErrno));
}

}  // namespace zavel::http
