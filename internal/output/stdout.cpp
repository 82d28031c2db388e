#include "internal/output/stdout.h"

namespace zavel::output {

Status StdoutOutput::Send(const collector::Metrics& metrics) {
  (void)metrics;
  (void)pretty_;
  return {};
}

}  // namespace zavel::output
