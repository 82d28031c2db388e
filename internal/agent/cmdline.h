#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zavel::agent {

struct CommandLine {
  enum class Action : uint8_t { Run, Help, Version, Error };
  Action action = Action::Run;
  std::string configPath;
  // -test: check the configuration and the outputs, run one pass, and exit.
  bool test = false;
  // For Help and Error: the text to print on standard error (the complaint,
  // if any, then the usage).
  std::string message;
};

// Parses the arguments after the program name. Options take one or two
// dashes, with the value after '=' or as the next argument; parsing stops at
// the first argument that is not an option, or after "--".
[[nodiscard]] CommandLine ParseCommandLine(const std::string& program, const std::vector<std::string>& args);

// The usage text, naming the program as it was invoked.
[[nodiscard]] std::string Usage(const std::string& program);

}  // namespace zavel::agent
