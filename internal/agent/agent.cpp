#include "internal/agent/agent.h"

namespace zavel::agent {

int Main(int argc, char** argv) {
  (void)argc;
  (void)argv;
  return 1;
}

}  // namespace zavel::agent
