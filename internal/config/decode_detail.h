#pragma once

// The decoder's inner parts, for tests and the fuzz target.

#include <string_view>
#include <vector>

#include "internal/common/error.h"
#include "internal/config/config.h"

namespace zavel::config {

// Fills the defaults that depend on what the file gave.
void ApplyDefaults(Config& c);

namespace detail {

enum class Kind { Bool, Int, String, List, Section };

struct Section;

struct Field {
  std::string_view key;
  Kind kind;
  void* target;            // bool*, int64_t*, std::string*, std::vector<std::string>*
  const Section* section;  // Kind::Section only
};

struct Section {
  std::string_view typeName;
  std::vector<Field> fields;
  // The exact key first, then the key without regard to letter case.
  [[nodiscard]] const Field* find(std::string_view key) const;
};

// The configuration's keys, bound to the fields of one Config.
struct Schema {
  explicit Schema(Config& c);
  Schema(const Schema&) = delete;
  Schema& operator=(const Schema&) = delete;

  Section collection, cpu, memory, disk, network, process, system, stdoutSection, elasticsearch, syslog, logstash,
      output, log, root;
};

// Whether a key from the file equals a field key under simple case folding.
[[nodiscard]] bool KeyMatchesFolded(std::string_view fileKey, std::string_view fieldKey);

// Decodes the first JSON value of text into out (no defaults).
[[nodiscard]] Status Decode(std::string_view text, Config& out);

}  // namespace detail
}  // namespace zavel::config
