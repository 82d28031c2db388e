// The sample index template in deploy/ must take every document the agent
// writes: a snapshot of this host with every collector on is encoded, read
// back, and each member checked against the template's mapping.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <set>

#include "internal/collector/agent.h"
#include "internal/collector/collector.h"
#include "internal/config/config.h"
#include "internal/hoststat/source.h"
#include "internal/logger/logger.h"
#include "internal/output/document.h"
#include "internal/testing/tempdir.h"

namespace zavel::output {
namespace {

using json = nlohmann::json;

json loadTemplate() {
  return json::parse(testing::ReadFile(std::string(ZAVEL_SOURCE_DIR) + "/deploy/elasticsearch/index-template.json"));
}

// Whether a mapping type takes a JSON value without losing it.
bool accepts(const std::string& type, const json& v) {
  if (v.is_string()) return type == "keyword" || type == "text";
  if (v.is_boolean()) return type == "boolean";
  if (v.is_number_unsigned()) {
    const auto u = v.get<uint64_t>();
    if (type == "unsigned_long" || type == "double" || type == "float") return true;
    if (type == "long" || type == "date") return u <= static_cast<uint64_t>(INT64_MAX);
    if (type == "integer") return u <= static_cast<uint64_t>(INT32_MAX);
    return false;
  }
  if (v.is_number_integer()) {
    const auto i = v.get<int64_t>();
    if (type == "long" || type == "double" || type == "float" || type == "date") return true;
    if (type == "integer") return i >= INT32_MIN && i <= INT32_MAX;
    return false;
  }
  if (v.is_number_float()) return type == "double" || type == "float";
  return false;
}

TEST(IndexTemplateTest, HasTheDocumentMembers) {
  const json t = loadTemplate();
  ASSERT_TRUE(t.contains("index_patterns"));
  const json& p = t.at("template").at("mappings").at("properties");
  EXPECT_EQ(p.at("timestamp").at("type"), "date");
  EXPECT_EQ(p.at("value").at("type"), "double");
  EXPECT_EQ(p.at("hostname").at("type"), "keyword");
  EXPECT_EQ(p.at("metric").at("type"), "keyword");
  const json& cmdline = p.at("fields").at("properties").at("cmdline");
  EXPECT_EQ(cmdline.at("type"), "text");
  EXPECT_EQ(cmdline.at("fields").at("keyword").at("type"), "keyword");
}

TEST(IndexTemplateTest, MapsEveryMemberTheAgentWrites) {
  const json t = loadTemplate();
  const json& p = t.at("template").at("mappings").at("properties");
  const json& labels = p.at("labels").at("properties");
  const json& fields = p.at("fields").at("properties");

  config::Config cfg;
  cfg.CPU.Enabled = cfg.Memory.Enabled = cfg.System.Enabled = true;
  cfg.Disk.Enabled = cfg.Disk.CollectAll = true;
  cfg.Network.Enabled = cfg.Network.CollectAll = true;
  cfg.Process.Enabled = cfg.Process.CollectAll = true;
  cfg.Agent.Enabled = true;
  auto source = std::make_shared<hoststat::Source>(hoststat::Roots{}, hoststat::RealKernel());
  source->EnableBootTimeCache();
  auto collectors = collector::InitCollectors(cfg, logger::Logger::NewCapturing(), source);
  // Both network outputs, one with a queue: every field the agent's document can hold.
  collectors.figures->outputs = {{"elasticsearch", 1, 5, 2}, {"logstash", 3, std::nullopt, std::nullopt}};
  (void)collector::CollectAll(collectors);  // the CPU and system collectors start from a baseline
  const auto snapshot = collector::CollectAll(collectors);

  std::set<std::string> seen;
  size_t documents = 0;
  std::string text;
  WalkDocuments(snapshot, [&](const DocumentView& d) -> bool {
    text.clear();
    EXPECT_TRUE(AppendDocument(text, d));
    const json doc = json::parse(text);
    ++documents;
    for (const auto& [k, v] : doc.at("labels").items()) {
      SCOPED_TRACE("label " + k);
      if (!labels.contains(k)) {
        ADD_FAILURE() << "no mapping for label " << k;
        continue;
      }
      EXPECT_TRUE(accepts(labels.at(k).at("type"), v)) << v.dump();
      seen.insert("labels." + k);
    }
    if (doc.at("fields").is_object()) {
      for (const auto& [k, v] : doc.at("fields").items()) {
        SCOPED_TRACE("field " + k + " of " + doc.at("metric").get<std::string>());
        if (!fields.contains(k)) {
          ADD_FAILURE() << "no mapping for field " << k;
          continue;
        }
        EXPECT_TRUE(accepts(fields.at(k).at("type"), v)) << fields.at(k).dump() << " vs " << v.dump();
        seen.insert("fields." + k);
      }
    }
    EXPECT_TRUE(accepts(p.at("value").at("type"), doc.at("value")));
    return true;
  });
  EXPECT_GT(documents, 10u);
  // A host always has processes with a command line, so process fields are
  // among what was checked.
  EXPECT_TRUE(seen.contains("labels.process_name") || snapshot.Processes.empty());
}

}  // namespace
}  // namespace zavel::output
