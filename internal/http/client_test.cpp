#include "internal/http/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "internal/testing/cancel_fd.h"
#include "internal/testing/es_server.h"
#include "internal/testing/fake_clock.h"
#include "internal/testing/line_server.h"

namespace zavel::http {
namespace {

using std::chrono::seconds;
using ::testing::StartsWith;
using zavel::testing::EsServer;
using zavel::testing::HttpReply;

RestClientOptions At(const std::string& url) {
  RestClientOptions opts;
  opts.url = url;
  return opts;
}

// Whether another try follows is read from the failure's code alone.
TEST(RestClientTest, FailureCodes) {
  zavel::testing::DroppingListener dropping;
  ASSERT_TRUE(dropping.ok());
  EsServer server;
  ASSERT_TRUE(server.ok());
  HttpReply silent = EsServer::InfoReply();
  silent.delay = seconds(30);  // cut short when the server stops

  struct Case {
    const char* name;
    std::string url;
    std::vector<HttpReply> script;
    int64_t headerTimeoutSeconds;
    std::optional<seconds> deadlineIn;  // from the clock's now
    bool realClock;                     // the header wait runs on the clock
    ErrorCode want;
    std::string reason;  // the text after "GET <url>/: ", when fixed
    size_t reached;      // connections that got to a listener
  };
  const Case cases[] = {
      {"refused",
       "http://127.0.0.1:" + std::to_string(zavel::testing::UnusedPort()),
       {},
       10,
       std::nullopt,
       false,
       ErrorCode::Refused,
       "",
       0},
      {"dropped before the answer: three tries",
       "http://127.0.0.1:" + std::to_string(dropping.port()),
       {},
       10,
       std::nullopt,
       false,
       ErrorCode::Refused,
       "",
       3},
      {"deadline already passed",
       server.URL(),
       {},
       10,
       seconds(0),
       false,
       ErrorCode::TimedOut,
       "time limit reached before the request was sent",
       0},
      {"deadline passes while waiting", server.URL(), {silent}, 0, seconds(1), false, ErrorCode::TimedOut, "", 1},
      {"headers too slow",
       server.URL(),
       {silent},
       1,
       std::nullopt,
       true,
       ErrorCode::TimedOut,
       "timeout awaiting response headers",
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = dropping.Accepted() + server.Requests().size();
    server.Script(c.script);
    std::shared_ptr<Clock> clock = c.realClock ? SystemClock() : std::make_shared<zavel::testing::FakeClock>();
    RestClientOptions opts = At(c.url);
    opts.responseHeaderTimeoutSeconds = c.headerTimeoutSeconds;
    auto client = RestClient::New(opts, clock);
    ASSERT_TRUE(client.has_value()) << client.error().message();
    std::optional<Clock::TimePoint> deadline;
    if (c.deadlineIn) deadline = clock->Now() + *c.deadlineIn;

    const auto got = (*client)->Perform("GET", "/", "", deadline);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().code(), c.want);
    const std::string prefix = "GET " + c.url + "/: ";
    if (c.reason.empty()) {
      EXPECT_THAT(got.error().message(), StartsWith(prefix));
    } else {
      EXPECT_EQ(got.error().message(), prefix + c.reason);
    }
    EXPECT_EQ(dropping.Accepted() + server.Requests().size() - before, c.reached);
  }
}

TEST(RestClientTest, BusyAnswersAreTriedAgainTheLastOneReturned) {
  EsServer server;
  ASSERT_TRUE(server.ok());
  HttpReply busy;
  busy.status = 503;
  busy.body = "busy";
  server.Script({busy, busy, busy, EsServer::BulkAccepted()});
  auto client = RestClient::New(At(server.URL()), std::make_shared<zavel::testing::FakeClock>());
  ASSERT_TRUE(client.has_value());
  const auto got = (*client)->Perform("POST", "/_bulk", "{}\n", std::nullopt);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->status, 503);
  EXPECT_EQ(got->body, "busy");
  EXPECT_EQ(server.Requests().size(), 3u);
}

// Read through a sink, every try's body goes to it from its start (an
// earlier try's is forgotten), and the answer keeps only what the caller
// allows of it; without a sink an error answer is cut the same way.
TEST(RestClientTest, SinkSeesEachTryAndTheAnswerKeepsItsStart) {
  struct Collect : BodySink {
    void Reset() override {
      ++resets;
      text.clear();
    }
    void Feed(std::string_view piece) override { text += piece; }
    int resets = 0;
    std::string text;
  };
  EsServer server;
  ASSERT_TRUE(server.ok());
  HttpReply busy;
  busy.status = 503;
  busy.body = std::string(5000, 'b');
  HttpReply accepted;
  accepted.body = "{\"items\":[]}" + std::string(5000, ' ');
  server.Script({busy, accepted, busy, busy, busy});
  auto client = RestClient::New(At(server.URL()), std::make_shared<zavel::testing::FakeClock>());
  ASSERT_TRUE(client.has_value());
  (*client)->SetErrorBodyKeep(100);
  Collect sink;
  const auto got = (*client)->Perform("POST", "/_bulk", "{}\n", std::nullopt, &sink);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->status, 200);
  EXPECT_EQ(sink.resets, 2);
  EXPECT_EQ(sink.text, accepted.body);
  EXPECT_EQ(got->body, accepted.body.substr(0, 100));
  EXPECT_EQ(got->bodyBytes, accepted.body.size());

  const auto error = (*client)->Perform("POST", "/_bulk", "{}\n", std::nullopt);
  ASSERT_TRUE(error.has_value()) << error.error().message();
  EXPECT_EQ(error->status, 503);
  EXPECT_EQ(error->body, std::string(100, 'b'));
  EXPECT_EQ(error->bodyBytes, 5000u);
}

// However the answer comes (plain or compressed, its length announced or
// not), the client holds at most the cap of an answer, counted after
// inflation, and gives up on it without another try.
TEST(RestClientTest, AnswersAreCappedAfterInflation) {
  EsServer server;
  ASSERT_TRUE(server.ok());
  for (const bool gzip : {false, true}) {
    SCOPED_TRACE(gzip ? "gzip" : "plain");
    HttpReply huge = EsServer::InfoReply();
    huge.padBytes = 64 << 20;
    huge.gzip = gzip;  // 65 kB on the wire for 64 MiB inflated
    huge.contentType = "application/octet-stream";
    server.Script({huge});
    const size_t before = server.Requests().size();
    auto client = RestClient::New(At(server.URL()), std::make_shared<zavel::testing::FakeClock>());
    ASSERT_TRUE(client.has_value());
    const auto got = (*client)->Perform("GET", "/", "", std::nullopt);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().code(), ErrorCode::TooLarge);
    EXPECT_EQ(got.error().message(), "GET " + server.URL() + "/: answer larger than 64 MiB");
    EXPECT_EQ(server.Requests().size() - before, 1u);
  }
}

// A kept-alive connection that the peer drops after reading the request:
// every request on the wire is one of the tries, libcurl's own quiet resend
// on a fresh connection included.
TEST(RestClientTest, DroppedKeptAliveConnectionCountsEveryRequest) {
  zavel::testing::DroppingListener listener(1);  // answers the first request only
  ASSERT_TRUE(listener.ok());
  const std::string url = "http://127.0.0.1:" + std::to_string(listener.port());
  auto client = RestClient::New(At(url), std::make_shared<zavel::testing::FakeClock>());
  ASSERT_TRUE(client.has_value());
  const auto info = (*client)->Perform("GET", "/", "", std::nullopt);
  ASSERT_TRUE(info.has_value()) << info.error().message();
  EXPECT_EQ(info->status, 200);

  const auto got = (*client)->Perform("POST", "/_bulk", "{}\n{}\n", std::nullopt);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().code(), ErrorCode::Refused);
  EXPECT_EQ(listener.Requests(), 1u + 3u);
}

TEST(RestClientTest, UnusableAddress) {
  for (const char* url : {"http://user:pw@[::1", "http://"}) {
    SCOPED_TRACE(url);
    const auto got = RestClient::New(At(url), std::make_shared<zavel::testing::FakeClock>());
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().code(), ErrorCode::InvalidInput);
    EXPECT_THAT(got.error().message(), StartsWith("cannot parse URL \""));
    EXPECT_THAT(got.error().message(), ::testing::Not(::testing::HasSubstr("pw")));
  }
}

// Several nodes: a try that fails on one goes to the next, which stays
// current for the requests after it; each node sends its own credentials.
TEST(RestClientTest, NodesAreTakenInTurnAfterAFailure) {
  EsServer busy;
  EsServer healthy;
  ASSERT_TRUE(busy.ok() && healthy.ok());
  HttpReply unavailable;
  unavailable.status = 503;
  busy.Script({unavailable, unavailable, unavailable, unavailable});

  RestClientOptions opts;
  opts.urls = {"http://127.0.0.1:" + std::to_string(zavel::testing::UnusedPort()), busy.URL(),
               "http://u:p%40ss@127.0.0.1:" + std::to_string(healthy.port())};
  opts.username = "other";
  opts.password = "secret";
  auto client = RestClient::New(opts, std::make_shared<zavel::testing::FakeClock>());
  ASSERT_TRUE(client) << client.error().message();
  ASSERT_EQ((*client)->NodeCount(), 3u);
  EXPECT_EQ((*client)->NodeAddress(2), healthy.URL());
  std::vector<std::string> events;
  (*client)->SetNodeEvents(RestClient::NodeEvents{
      [&](size_t node, size_t next, const std::string& why) {
        events.push_back("left " + std::to_string(node) + " for " + std::to_string(next) + ": " + why);
      },
      [&](size_t node) { events.push_back("back " + std::to_string(node)); }});

  for (int i = 0; i < 2; ++i) {
    auto answer = (*client)->Perform("POST", "/_bulk", "{}\n", std::nullopt);
    ASSERT_TRUE(answer) << answer.error().message();
    EXPECT_EQ(answer->status, 200);
  }
  EXPECT_EQ(busy.Requests().size(), 1u);
  const auto got = healthy.Requests();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].Header("authorization"), "Basic dTpwQHNz");  // u:p@ss
  const auto busyGot = busy.Requests();
  EXPECT_EQ(busyGot[0].Header("authorization"), "Basic b3RoZXI6c2VjcmV0");  // other:secret

  // Pinned to one node, no other is asked: its three tries all go there.
  auto pinned = (*client)->PerformOn(1, "GET", "/", "", std::nullopt);
  ASSERT_TRUE(pinned);
  EXPECT_EQ(pinned->status, 503);
  EXPECT_EQ(busy.Requests().size(), 4u);
  EXPECT_EQ(healthy.Requests().size(), 2u);

  // Each node left is told once, with why; a node that was left and answers
  // again is told as back. The pinned requests told nothing.
  auto again = (*client)->Perform("POST", "/_bulk", "{}\n", std::nullopt);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(again->status, 200);  // the busy node (current since the pinned requests), answering again
  EXPECT_THAT(events, ::testing::ElementsAre(::testing::StartsWith("left 0 for 1: POST http://127.0.0.1:"),
                                             "left 1 for 2: answered 503", "back 1"));
}

// The start-up probe asks every node once, all of a node's tries on it,
// whatever the nodes before it said, and makes the node of the best answer
// current: the first below 300, else the first answer, else the first
// node's failure.
TEST(RestClientTest, ProbeAsksEveryNodeAndKeepsTheBest) {
  EsServer busy;
  EsServer healthy;
  EsServer later;
  ASSERT_TRUE(busy.ok() && healthy.ok() && later.ok());
  HttpReply unavailable;
  unavailable.status = 503;
  busy.Script({unavailable, unavailable, unavailable});
  const std::string refused = "http://127.0.0.1:" + std::to_string(zavel::testing::UnusedPort());

  RestClientOptions opts;
  opts.urls = {refused, busy.URL(), healthy.URL(), later.URL()};
  auto client = RestClient::New(opts, std::make_shared<zavel::testing::FakeClock>());
  ASSERT_TRUE(client) << client.error().message();
  std::vector<std::string> seen;
  auto got = (*client)->Probe("GET", "/", seconds(10), [&](size_t node, const Result<Answer>& answer) {
    seen.push_back(std::to_string(node) + (answer ? " " + std::to_string(answer->status) : " failed"));
  });
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->status, 200);
  EXPECT_EQ(seen, (std::vector<std::string>{"0 failed", "1 503", "2 200", "3 200"}));
  EXPECT_EQ(busy.Requests().size(), 3u);
  EXPECT_EQ(later.Requests().size(), 1u);
  auto next = (*client)->Perform("POST", "/_bulk", "{}\n", std::nullopt);
  ASSERT_TRUE(next) << next.error().message();
  EXPECT_EQ(healthy.Requests().size(), 2u);
  EXPECT_EQ(later.Requests().size(), 1u);

  // A refusal beats no answer.
  busy.Script({unavailable, unavailable, unavailable});
  opts.urls = {refused, busy.URL()};
  client = RestClient::New(opts, std::make_shared<zavel::testing::FakeClock>());
  ASSERT_TRUE(client) << client.error().message();
  got = (*client)->Probe("GET", "/", seconds(10));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->status, 503);

  // No node answers.
  const std::string alsoRefused = "http://127.0.0.1:" + std::to_string(zavel::testing::UnusedPort());
  opts.urls = {refused, alsoRefused};
  client = RestClient::New(opts, std::make_shared<zavel::testing::FakeClock>());
  ASSERT_TRUE(client) << client.error().message();
  got = (*client)->Probe("GET", "/", seconds(10));
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().message(), StartsWith("GET " + refused + "/: "));
}

// A cancel abandons the try in flight at once, however far its deadline,
// and while it holds no other try starts. The client stays usable, and
// still keeps its connection between requests.
TEST(RestClientTest, CancelEndsTheTryInFlightAndStartsNoOther) {
  zavel::testing::LineServer silent(zavel::testing::LineServer::Transport::TCP);  // reads, never answers
  EsServer server;
  ASSERT_TRUE(server.ok());
  zavel::testing::CancelFd cancel;
  ASSERT_TRUE(cancel.valid());
  RestClientOptions opts;
  const std::string silentURL = "http://127.0.0.1:" + std::to_string(silent.port());
  opts.urls = {silentURL, server.URL()};
  auto clock = SystemClock();
  auto client = RestClient::New(opts, clock);
  ASSERT_TRUE(client) << client.error().message();
  (*client)->SetCancelFd(cancel.get());

  const auto start = std::chrono::steady_clock::now();
  cancel.FireAfter(std::chrono::milliseconds(100));
  auto got = (*client)->PerformOn(0, "POST", "/_bulk", "{}\n", clock->Now() + seconds(10));
  // Far below the deadline, yet no bet on how loaded the machine is.
  EXPECT_LT(std::chrono::steady_clock::now() - start, seconds(3));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "POST " + silentURL + "/_bulk: cancelled");
  EXPECT_EQ(got.error().code(), ErrorCode::Cancelled);

  got = (*client)->PerformOn(1, "GET", "/", "", std::nullopt);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "GET " + server.URL() + "/: cancelled");
  EXPECT_EQ(got.error().code(), ErrorCode::Cancelled);
  EXPECT_TRUE(server.Requests().empty());

  cancel.Reset();
  for (int i = 0; i < 2; ++i) {
    got = (*client)->PerformOn(1, "GET", "/", "", std::nullopt);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->status, 200);
  }
  const auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].remotePort, requests[1].remotePort);
}

}  // namespace
}  // namespace zavel::http
