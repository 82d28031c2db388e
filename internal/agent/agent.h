#pragma once

#include <string>
#include <vector>

namespace zavel::agent {

// Runs the agent with the command line; returns the process's exit status.
[[nodiscard]] int Main(int argc, char** argv);

}  // namespace zavel::agent
