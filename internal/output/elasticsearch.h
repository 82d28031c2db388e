#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "internal/output/output.h"

namespace zavel::output {

// The output's own settings, after its defaults.
struct ElasticsearchConfig {
  std::string URL;
  std::string Index;
  std::string Username;
  std::string Password;
  bool SkipVerify = false;
  int64_t TimeoutSeconds = 0;  // 0: default 10
  int64_t MaxRetries = 0;      // 0: default 3
};

class ElasticsearchOutput;

// Builds the output after checking that the cluster answers; nullptr on any
// failure (logged inside through the output's own logger).
[[nodiscard]] std::unique_ptr<Output> NewElasticsearchOutput(const ElasticsearchConfig& cfg);

}  // namespace zavel::output
