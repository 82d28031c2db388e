#include "internal/output/syslog.h"

namespace zavel::output {

Result<std::unique_ptr<Output>> NewSyslogOutput(std::string_view tag) {
  (void)tag;
  return Fail("not implemented");
}

}  // namespace zavel::output
