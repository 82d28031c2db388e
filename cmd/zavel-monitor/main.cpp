#include <malloc.h>

#include "internal/agent/agent.h"
#include "internal/common/console.h"

int main(int argc, char** argv) {
  // Before anything opens a descriptor: a closed 0, 1 or 2 would otherwise be
  // taken by the configuration file or the syslog socket.
  zavel::HoldStandardDescriptors();
  zavel::Console::Stdout().Prepare();
  // A pass's large buffers (the handles of a host with thousands of
  // processes, a bulk body) get mappings of their own, which go back to the
  // system when freed. Left to itself the allocator raises this threshold
  // after the first such buffer is freed and serves the next from the heap,
  // where the pages stay after the pass unless trimmed: fixed, no pass needs
  // a trim.
  ::mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  return zavel::agent::Main(argc, argv);
}
