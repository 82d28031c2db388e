#pragma once

// A client for a REST service over HTTP or HTTPS (libcurl): one node, or
// the nodes of one cluster taken in turn.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/common/clock.h"
#include "internal/common/error.h"

namespace zavel::http {

// The largest answer body the client holds, counted after decompression.
// A bulk answer item takes about 200 to 350 bytes for an accepted document
// and rarely above 2 KiB for a rejected one with its reason; the agent's
// largest pass (10,000 processes and more: about 10,000 documents) thus
// needs a few MB, some 20 MB if every document were rejected. 64 MiB leaves
// room for three times that, and stops a peer that sends without end.
inline constexpr size_t kMaxAnswerBytes = size_t{64} << 20;

struct RestClientOptions {
  // scheme://[user[:password]@]host[:port][/path]; the path prefixes every
  // request's target. The user information runs to the authority's last
  // '@' (a password may hold an unencoded '@'); it goes to libcurl as user
  // and password, never inside the URL.
  std::string url;
  // The nodes of one cluster, each an address like url; when it holds any,
  // url is not used, and a try that fails on one node moves the client to
  // the next.
  std::vector<std::string> urls;
  // Sent only when the address carries no user information and both are set.
  std::string username;
  std::string password;
  bool skipVerify = false;
  // From the whole request on the wire to the answer's last header line;
  // 0 or less: no limit.
  // Also the limit for establishing a connection (TCP and TLS).
  int64_t responseHeaderTimeoutSeconds = 10;
  int64_t maxTries = 3;
  size_t maxAnswerBytes = kMaxAnswerBytes;
};

// An answer of any status.
struct Answer {
  long status = 0;
  std::string body;      // decompressed; only its start for an error answer (see SetErrorBodyKeep)
  size_t bodyBytes = 0;  // the whole body's size, decompressed
};

// Reads an answer's body as it arrives, so that the client need not keep
// it: a reader of the cluster's answers that keeps only what it reads from
// them.
class BodySink {
 public:
  virtual ~BodySink() = default;
  // A try starts: what an earlier try fed is forgotten.
  virtual void Reset() = 0;
  // The next piece of the body, decompressed.
  virtual void Feed(std::string_view piece) = 0;
};

// Statuses that mean "busy or briefly unreachable, try again": 429, 502, 503
// and 504.
[[nodiscard]] bool RetryableStatus(long status);

// One libcurl handle is kept for the client's life, so connections stay open
// between requests (and are never closed before exit).
class RestClient {
 public:
  // Fails only when the URL cannot be used as a node address (or libcurl
  // cannot be set up). The clock measures the time limits.
  [[nodiscard]] static Result<std::unique_ptr<RestClient>> New(const RestClientOptions& opts,
                                                               std::shared_ptr<Clock> clock);
  ~RestClient();
  RestClient(const RestClient&) = delete;
  RestClient& operator=(const RestClient&) = delete;

  // A descriptor whose turning readable (and staying so: an eventfd never
  // read, like the process's stop descriptor) calls requests off: the try
  // in flight is abandoned at once, whatever it waits for (a name, the
  // connection, the handshake, the peer), its connection closed, and no
  // other try starts. Perform then fails with "<method> <url>: cancelled"
  // (ErrorCode::Cancelled), never tried again, the node kept current.
  // -1: none. Set before the client is used; the descriptor stays the
  // caller's.
  void SetCancelFd(int fd) { cancelFd_ = fd; }

  // An answer of 300 or more keeps only the first bytes of its body from
  // now on (Answer::bodyBytes still counts all of it): a caller that only
  // quotes such an answer should not hold what a peer chose to send. The
  // rest is read and let go as it arrives. Answers below 300 are kept whole.
  void SetErrorBodyKeep(size_t bytes) { errorBodyKeep_ = bytes; }

  // Sends one request to the node address's path followed by target (which
  // begins with '/'), making up to maxTries tries, one right after another.
  // An answer of 429, 502, 503 or 504 is tried again; the last answer of any
  // status is returned. Every request that leaves the client is one try:
  // libcurl's own quiet resend, after a kept-alive connection was dropped,
  // is stopped and left to the next try. No answer is an error
  // "<method> <url>: <reason>" whose code says what happened:
  //   TimedOut     the deadline passed or the headers were too slow to come:
  //                never tried again;
  //   Refused      the node refused or dropped the connection, or the answer
  //                never started: tried again;
  //   Unavailable  the node's name could not be resolved: tried again;
  //   TooLarge     the answer's body passed maxAnswerBytes: never tried again;
  //   other codes  (TLS, a bad setting) never tried again.
  // With a deadline every try ends by it; the last failure is returned.
  //
  // With several nodes each try goes to the current node; a try that ends
  // in a refused or dropped connection, a failed name lookup, a time-out or
  // an answer of 429, 502, 503 or 504 makes the next node current, for the
  // next try and for the next request.
  //
  // With a sink, every try's body goes to it as it arrives, and the
  // Answer's body keeps only its start, as SetErrorBodyKeep says for every
  // status.
  [[nodiscard]] Result<Answer> Perform(std::string_view method, std::string_view target, std::string_view body,
                                       std::optional<Clock::TimePoint> deadline, BodySink* sink = nullptr);

  // As Perform, on one node only (its index in the configured order); it
  // becomes the current node.
  [[nodiscard]] Result<Answer> PerformOn(size_t node, std::string_view method, std::string_view target,
                                         std::string_view body, std::optional<Clock::TimePoint> deadline,
                                         BodySink* sink = nullptr);

  // The start-up probe: every node, in the configured order, is asked
  // once as by PerformOn (its tries all on that node), each under its own
  // time limit counted from when it is asked; onEach sees each node's
  // outcome as it comes. Returned: the first answer below 300, else the
  // first answer of any status, else the first node's failure. The node of
  // the returned answer becomes current; when no node answers, the last
  // one asked stays current.
  // sinkFor, when set, gives each node's sink (see Perform); the node
  // whose answer is returned is in probedNode.
  [[nodiscard]] Result<Answer> Probe(std::string_view method, std::string_view target, Clock::Duration limit,
                                     const std::function<void(size_t node, const Result<Answer>&)>& onEach = {},
                                     const std::function<BodySink*(size_t node)>& sinkFor = {},
                                     size_t* probedNode = nullptr);

  // With several nodes: left is told when a request moves off a node after
  // a failed try (once, until that node answers again; why is the failure
  // or "answered <status>"), back when a node that was left answers again.
  // Only Perform, which moves between nodes, tells them; both are called on
  // the requesting thread.
  struct NodeEvents {
    std::function<void(size_t node, size_t next, const std::string& why)> left;
    std::function<void(size_t node)> back;
  };
  void SetNodeEvents(NodeEvents events) { events_ = std::move(events); }

  [[nodiscard]] size_t NodeCount() const { return nodes_.size(); }
  // A node's address without its user information.
  [[nodiscard]] const std::string& NodeAddress(size_t node) const { return nodes_[node].baseURL; }

 private:
  struct Node {
    std::string baseURL;  // scheme://host[:port][/prefix], no user information
    std::optional<std::pair<std::string, std::string>> credentials;
  };

  RestClient() = default;
  [[nodiscard]] Result<Answer> perform(bool rotate, std::string_view method, std::string_view target,
                                       std::string_view body, std::optional<Clock::TimePoint> deadline, BodySink* sink);
  [[nodiscard]] Result<Answer> tryOnce(std::string_view method, const std::string& url, std::string_view body,
                                       std::optional<Clock::TimePoint> deadline, BodySink* sink);

  void* curl_ = nullptr;  // CURL*, kept out of this header
  // CURLM*, for the client's life: it holds the connections kept open
  // between requests; the easy handle joins it for the length of one try.
  void* multi_ = nullptr;
  int cancelFd_ = -1;
  void* postHeaders_ = nullptr;  // curl_slist*
  std::shared_ptr<Clock> clock_;
  std::vector<Node> nodes_;
  size_t current_ = 0;
  NodeEvents events_;
  std::vector<bool> left_;  // per node: moved off it, and it has not answered since
  int64_t headerTimeoutSeconds_ = 10;
  int64_t maxTries_ = 3;
  size_t maxAnswerBytes_ = kMaxAnswerBytes;
  size_t errorBodyKeep_ = SIZE_MAX;
  char errorBuffer_[256] = {};  // libcurl writes a failure's details here
};

}  // namespace zavel::http
