#include "internal/agent/agent.h"
#include "internal/common/console.h"

int main(int argc, char** argv) {
  // Before anything opens a descriptor: a closed 0, 1 or 2 would otherwise be
  // taken by the configuration file or the syslog socket.
  zavel::HoldStandardDescriptors();
  zavel::Console::Stdout().Prepare();
  return zavel::agent::Main(argc, argv);
}
