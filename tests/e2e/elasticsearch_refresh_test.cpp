// output.elasticsearch.refresh on the agent binary against a stand-in
// cluster: absent or true, every bulk asks for refresh=true as ever; false,
// no refresh parameter is sent.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>

#include "internal/testing/es_server.h"
#include "tests/e2e/harness.h"

namespace zavel::e2e {
namespace {

using namespace std::chrono_literals;

using ElasticsearchRefreshE2ETest = ListenerTest;

TEST_F(ElasticsearchRefreshE2ETest, BulkTargetFollowsTheSetting) {
  struct Case {
    const char* name;
    const char* setting;  // members after "index"
    const char* target;
  };
  const Case cases[] = {
      {"absent", "", "/_bulk?refresh=true"},
      {"true", R"(, "refresh": true)", "/_bulk?refresh=true"},
      {"false", R"(, "refresh": false)", "/_bulk"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::EsServer es;
    ASSERT_TRUE(es.ok());
    const std::string cfg =
        WriteConfig(dir_, fmt::format(R"({{"collection": {{"interval_seconds": 1}}, "cpu": {{"enabled": true}},
          "output": {{"elasticsearch": {{"enabled": true, "url": "{}", "index": "zm"{}}}}}}})",
                                      es.URL(), c.setting));
    Agent a(dir_, {"-config", cfg}, devlog_.get());
    const auto requests = es.WaitForRequests(3, 20s);  // GET / and two bulks
    a.Signal(SIGTERM);
    EXPECT_EQ(a.Wait(15s), 0) << a.Stdout();
    ASSERT_GE(requests.size(), 3u) << a.Stdout();
    for (size_t i = 1; i < requests.size(); ++i)
      EXPECT_EQ(requests[i].method + " " + requests[i].target, std::string("POST ") + c.target);
  }
}

}  // namespace
}  // namespace zavel::e2e
