// Per-process files read in io_uring batches, and with plain reads where
// the kernel refuses a ring: the same documents either way.
#include <gtest/gtest.h>
#include <signal.h>

#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>

#include "internal/testing/tempdir.h"
#include "tests/e2e/harness.h"

namespace zavel::e2e {
namespace {

using namespace std::chrono_literals;

class ProcReadsE2ETest : public SyslogTest {};

// The process documents on stdout without what moves from one run to the
// next (the time stamp, and the figures worked out from the clock).
std::set<std::string> processDocuments(const std::string& out) {
  std::set<std::string> docs;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.starts_with("{") || line.find(R"("process_name":)") == std::string::npos) continue;
    auto doc = nlohmann::json::parse(line, nullptr, false);
    if (doc.is_discarded()) {
      ADD_FAILURE() << line;
      continue;
    }
    doc.erase("timestamp");
    doc["fields"].erase("cpu_percent");
    doc["fields"].erase("create_time");
    docs.insert(doc.dump());
  }
  return docs;
}

// A fixture host read twice: once with io_uring's calls refused (as the
// unit's filter refuses them when its line allowing them is removed), once
// as the kernel allows. The refused run says why at start and reads with
// plain calls; both give the same documents.
TEST_F(ProcReadsE2ETest, RefusedRingFallsBackToPlainReadsWithTheSameDocuments) {
  testing::CopyTree(std::string(ZAVEL_SOURCE_DIR) + "/internal/collector/testdata/processes_mixed", dir.Path("host"));
  const std::string cfg = WriteConfig(dir, R"({
    "collection": {"interval_seconds": 1},
    "process": {"enabled": true, "collect_all": true},
    "output": {"stdout": {"enabled": true, "pretty": false}},
    "log": {"enabled": true, "level": "debug", "to_console": true}
  })");
  const std::map<std::string, std::string> env = {{"HOST_PROC", dir.Path("host/proc")}};
  auto run = [&](std::vector<std::string> args, const std::string& binary) {
    Agent agent(dir, std::move(args), &devlog, env, binary);
    EXPECT_TRUE(agent.WaitForLines("Metrics sent to outputs in ", 2, 20s)) << agent.Stdout();
    agent.Signal(SIGTERM);
    EXPECT_EQ(agent.Wait(5s), 0);
    return agent.Stdout();
  };

  const std::string refused = run({ZAVEL_AGENT_BINARY, "-config", cfg}, ZAVEL_DENY_IO_URING);
  EXPECT_EQ(CountLines(refused, "[DEBUG] Process files read with plain reads: io_uring_setup: operation not permitted"),
            1)
      << refused;
  const std::set<std::string> plain = processDocuments(refused);
  EXPECT_EQ(plain.size(), 7u) << refused;

  const std::string allowed = run({"-config", cfg}, ZAVEL_AGENT_BINARY);
  if (CountLines(allowed, "[DEBUG] Process files read with io_uring") != 1) {
    GTEST_SKIP() << "this kernel grants no ring: " << allowed.substr(0, 2000);
  }
  EXPECT_EQ(processDocuments(allowed), plain);
}

}  // namespace
}  // namespace zavel::e2e
