#include "internal/output/elasticsearch.h"

namespace zavel::output {

std::unique_ptr<Output> NewElasticsearchOutput(const ElasticsearchConfig& cfg) {
  (void)cfg;
  return nullptr;
}

}  // namespace zavel::output
