#include "internal/output/document.h"

namespace zavel::output {

Status AppendDocument(std::string& out, const DocumentView& doc, Layout layout) {
  (void)out;
  (void)doc;
  (void)layout;
  return Fail("not implemented");
}

size_t DocumentCount(const collector::Metrics& m) {
  return m.CPU.size() + m.Memory.size() + m.Disk.size() + m.Network.size() + m.System.size() + m.Processes.size();
}

}  // namespace zavel::output
