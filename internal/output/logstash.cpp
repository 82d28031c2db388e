#include "internal/output/logstash.h"

namespace zavel::output {

std::unique_ptr<Output> NewLogstashOutput(std::shared_ptr<logger::Logger> log, const config::LogstashConfig& cfg) {
  (void)log;
  (void)cfg;
  return nullptr;
}

}  // namespace zavel::output
