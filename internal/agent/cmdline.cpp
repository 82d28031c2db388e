#include "internal/agent/cmdline.h"

#include "internal/config/config.h"

namespace zavel::agent {

std::string Usage(const std::string& program) {
  std::string s = "Usage of " + program + ":\n";
  s += "  -config string\n";
  s += "    \tPath to configuration file (default \"" + std::string(config::kDefaultPath) + "\")\n";
  return s;
}

CommandLine ParseCommandLine(const std::string& program, const std::vector<std::string>& args) {
  CommandLine cl;
  cl.configPath = std::string(config::kDefaultPath);
  auto fail = [&](const std::string& complaint) {
    cl.action = CommandLine::Action::Error;
    cl.message = complaint + "\n" + Usage(program);
    return cl;
  };

  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;  // first non-option ends parsing
    size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) break;  // "--" ends the options
    }
    std::string name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + arg);
    std::string value;
    bool hasValue = false;
    if (const size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      hasValue = true;
    }
    if (name == "h" || name == "help") {
      cl.action = CommandLine::Action::Help;
      cl.message = Usage(program);
      return cl;
    }
    if (name != "config") return fail("flag provided but not defined: -" + name);
    if (!hasValue) {
      if (i + 1 >= args.size()) return fail("flag needs an argument: -" + name);
      value = args[++i];
    }
    cl.configPath = value;
  }
  return cl;
}

}  // namespace zavel::agent
