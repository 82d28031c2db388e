/*
 * Reads the arguments from left to right into one CommandLine and hands the outcome back as data,
 * printing nothing and ending no process. A later option overwrites an earlier one. Help, a
 * version switch that is on and the first error return at once, so what follows them is never
 * checked.
 */
#include "internal/agent/cmdline.h"

#include <fmt/format.h>

#include <optional>

#include "internal/config/config.h"

namespace zavel::agent {

namespace {

// A switch's value: on when written alone, else one of the usual spellings.
std::optional<bool> parseSwitch(const std::string& value, bool hasValue) {
  // A bare -test is on, but -test= has an empty value, which matches no spelling and becomes an
  // error.
  if (!hasValue) return true;
  for (const char* t : {"1", "t", "T", "true", "TRUE", "True"}) {
    if (value == t) return true;
  }
  for (const char* f : {"0", "f", "F", "false", "FALSE", "False"}) {
    if (value == f) return false;
  }
  return std::nullopt;
}

}  // namespace

std::string Usage(const std::string& program) {
  std::string s = "Usage of " + program + ":\n";
  s += "  -config string\n";
  s += "    \tPath to configuration file (default \"" + std::string(config::kDefaultPath) + "\")\n";
  s += "  -test\n";
  s += "    \tRun one collection pass at once, print its documents, check each enabled output without sending a "
       "metric, then exit (status 1 when a check failed)\n";
  s += "  -version\n";
  s += "    \tPrint the version, the commit and the build type, then exit\n";
  return s;
}

CommandLine ParseCommandLine(const std::string& program, const std::vector<std::string>& args) {
  CommandLine cl;
  cl.configPath = std::string(config::kDefaultPath);
  // Gives back a copy of cl, with the path and switch read before the error still set.
  auto fail = [&](const std::string& complaint) {
    cl.action = CommandLine::Action::Error;
    cl.message = complaint + "\n" + Usage(program);
    return cl;
  };

  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // The size test lets an empty argument or a lone dash end the options too, and means arg[1]
    // below is a real character.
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
    // Only the first '=' splits: -config=a=b gives the path a=b. With -config= hasValue is set
    // though value is empty, so the next argument is not taken.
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
    if (name == "test" || name == "version") {
      // A switch: its value only after '=', never the next argument.
      auto on = parseSwitch(value, hasValue);
      if (!on) return fail(fmt::format("invalid boolean value \"{}\" for -{}: parse error", value, name));
      if (name == "test") {
        cl.test = *on;
      } else if (*on) {
        // Answered at once, as help is: nothing after it is read.
        cl.action = CommandLine::Action::Version;
        return cl;
      }
      continue;
    }
    if (name != "config") return fail("flag provided but not defined: -" + name);
    if (!hasValue) {
      if (i + 1 >= args.size()) return fail("flag needs an argument: -" + name);
      // Taken whatever it looks like: -config -test makes -test the path, and stepping i keeps it
      // from being read as an option.
      value = args[++i];
    }
    cl.configPath = value;
  }
  return cl;
}

}  // namespace zavel::agent
