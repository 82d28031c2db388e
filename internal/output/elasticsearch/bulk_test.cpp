#include "internal/output/elasticsearch/bulk.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "internal/output/elasticsearch/test_support.h"

namespace zavel::output {
namespace {

using collector::LabelMap;
using collector::Metrics;
using estest::kBody;
using estest::Snapshot;

TEST(DailyIndexNameTest, LocalDateOfTheInstant) {
  const char* saved = std::getenv("TZ");
  const std::string savedTZ = saved != nullptr ? saved : "";
  struct Case {
    const char* name;
    const char* tz;
    std::string_view index;
    std::time_t t;
    const char* want;
  };
  const Case cases[] = {
      // 22:30 UTC on 30 April is already 1 May east of Greenwich.
      {"east of UTC crosses midnight", "CET-1CEST,M3.5.0,M10.5.0/3", "metrics", 1714516200, "metrics-20240501"},
      {"UTC", "UTC0", "metrics", 1714516200, "metrics-20240430"},
      {"empty base name", "UTC0", "", 1714557600, "-20240501"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    setenv("TZ", c.tz, 1);
    tzset();
    EXPECT_EQ(DailyIndexName(c.index, c.t), c.want);
  }
  if (saved != nullptr) {
    setenv("TZ", savedTZ.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

TEST(BulkBodyTest, ActionAndDocumentPerMetricUnencodableLeftOut) {
  std::string body;
  EXPECT_EQ(AppendBulkBody(body, Snapshot(), "metrics-20240501"), 3u);
  EXPECT_EQ(body, kBody);

  // Process records follow the lists; the name label becomes process_name.
  Metrics procs;
  procs.Hostname = "h";
  auto& p = procs.Processes["nginx"];
  p.Timestamp = Timestamp{1714557600, 0, 0};
  p.Labels = LabelMap{{"name", "nginx"}, {"pid", "7"}};
  body.clear();
  EXPECT_EQ(AppendBulkBody(body, procs, "-20240501"), 1u);
  EXPECT_EQ(body,
            "{ \"index\" : { \"_index\" : \"-20240501\" } }\n"
            R"({"fields":null,"hostname":"h","labels":{"pid":"7","process_name":"nginx"},"metric":"nginx",)"
            R"("timestamp":"2024-05-01T10:00:00Z","value":0})"
            "\n");
}

}  // namespace
}  // namespace zavel::output
