#pragma once

// The Elasticsearch output's parts, for tests and benchmarks: the REST client,
// the clock it runs on, and the pure steps of a pass.

#include <chrono>
#include <ctime>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/collector/collector.h"
#include "internal/common/error.h"

namespace zavel::output::detail {

using SteadyTime = std::chrono::steady_clock::time_point;

// The time the output runs on: the pass's time limit, the pauses between
// attempts and the date of the daily index. Tests replace it so that the
// pauses and the limit run without real waits.
class Clock {
 public:
  virtual ~Clock() = default;
  [[nodiscard]] virtual SteadyTime Now() const = 0;
  virtual void Sleep(std::chrono::steady_clock::duration d) = 0;
  [[nodiscard]] virtual std::time_t WallNow() const = 0;
};

[[nodiscard]] std::shared_ptr<Clock> RealClock();

// "<index>-YYYYMMDD" with the date of t in the host's local time zone.
[[nodiscard]] std::string DailyIndexName(std::string_view index, std::time_t t);

// The bulk body for one snapshot: per document an action line naming the
// index and the compact document, each ended by a line feed. A document that
// cannot be encoded leaves out both of its lines, so the cluster never sees an
// action without its document. Appends to out; returns the number of
// documents written. Each left-out document is reported to onSkip.
size_t AppendBulkBody(std::string& out, const collector::Metrics& m, std::string_view dailyIndex,
                      const std::function<void(const Error&)>& onSkip = {});

// The standard reason phrase of an HTTP status ("Service Unavailable"),
// empty for a status without one.
[[nodiscard]] std::string_view StatusText(long status);

// What a 2xx bulk answer says about documents the cluster refused.
struct Rejection {
  size_t rejected = 0;  // items carrying an error
  std::string first;    // the first one's "type: reason"
  friend bool operator==(const Rejection&, const Rejection&) = default;
};

// A 2xx bulk answer can still carry rejected documents ("errors": true).
// Nothing when every item was accepted or the body cannot be read as a bulk
// answer. Only an answer whose top-level "errors" is true is parsed: the
// usual all-accepted answer costs one scan for that member.
[[nodiscard]] std::optional<Rejection> RejectedItems(std::string_view body);

struct RestClientOptions {
  std::string url;
  std::string username;
  std::string password;
  bool skipVerify = false;
  int64_t responseHeaderTimeoutSeconds = 10;
  int64_t maxTries = 3;
};

struct HttpAnswer {
  long status = 0;
  std::string body;  // decompressed
};

// A failed request: no answer came back.
struct ClientError {
  std::string message;
  bool timedOut = false;   // a time limit ended it (never tried again)
  bool retryable = false;  // refused, dropped or unanswered: worth another try
};

// A client for one cluster node over libcurl. One handle is kept for the
// client's life, so connections stay open between requests.
class RestClient {
 public:
  // Fails only when the URL cannot be used as a node address.
  [[nodiscard]] static Result<std::unique_ptr<RestClient>> New(const RestClientOptions& opts,
                                                               std::shared_ptr<Clock> clock);
  ~RestClient();
  RestClient(const RestClient&) = delete;
  RestClient& operator=(const RestClient&) = delete;

  // Sends one request to the node address's path followed by target (which
  // begins with '/'), making up to maxTries tries: again after a refused
  // connection, a connection that closed before the answer, and an answer
  // of 429, 502, 503 or 504; never after a time-out. The last answer, or the
  // last failure, is returned. With a deadline, every try ends by it.
  [[nodiscard]] std::expected<HttpAnswer, ClientError> Perform(std::string_view method, std::string_view target,
                                                               std::string_view body,
                                                               std::optional<SteadyTime> deadline);

  // scheme://host[:port][/prefix], with no user information.
  [[nodiscard]] const std::string& baseURL() const { return baseURL_; }
  [[nodiscard]] const std::string& userAgent() const { return userAgent_; }

  struct Try;  // one try's state, seen by libcurl's callbacks

 private:
  RestClient() = default;
  [[nodiscard]] std::expected<HttpAnswer, ClientError> tryOnce(std::string_view method, const std::string& url,
                                                               std::string_view body,
                                                               std::optional<SteadyTime> deadline);

  void* curl_ = nullptr;         // CURL*, kept out of this header
  void* postHeaders_ = nullptr;  // curl_slist*
  std::shared_ptr<Clock> clock_;
  std::string baseURL_;
  std::string userAgent_;
  std::string user_;
  std::string password_;
  bool sendCredentials_ = false;
  bool skipVerify_ = false;
  int64_t headerTimeoutSeconds_ = 10;
  int64_t maxTries_ = 3;
  char errorBuffer_[256] = {};
};

}  // namespace zavel::output::detail
