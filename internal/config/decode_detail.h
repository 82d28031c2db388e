#pragma once

// The loader's inner parts (schema, scanner, decoder, checks), shared by its
// files and open to tests and the fuzz target.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/common/error.h"
#include "internal/config/config.h"

namespace zavel::config {

// Fills the defaults that depend on what the file gave.
void ApplyDefaults(Config& c);

namespace detail {

enum class Kind : std::uint8_t { Bool, Int, String, List, Section };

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
      prometheus, output, log, agent, queue, root;
};

// The first JSON value of a text, checked against the grammar and ready for
// the parser.
struct ScannedValue {
  std::string_view original;  // the value as written, with any blanks before it
  // The value with stand-ins, when it needed any: a byte of a string that is
  // not UTF-8 and an escaped surrogate without its partner become U+FFFD, and
  // a number that is not an integer in the signed 64-bit range becomes 0.0.
  std::optional<std::string> rewritten;
  std::vector<std::string_view> numbers;  // the replaced numbers as written, in order

  [[nodiscard]] std::string_view text() const { return rewritten ? std::string_view(*rewritten) : original; }
};

// Reads the first JSON value from the front of text; what follows it is not
// looked at. Fails with "EOF" on a text of blanks, "unexpected EOF" when the
// text ends inside the value, and otherwise names the first byte that cannot
// continue the value and what was looked for there.
[[nodiscard]] Result<ScannedValue> ScanValue(std::string_view text);

// Decodes the first JSON value of text into out (no defaults).
[[nodiscard]] Status Decode(std::string_view text, Config& out);

// The checks that decoding and the defaults leave to be done: values that
// would otherwise fail later or corrupt what an output sends.
[[nodiscard]] Status CheckValues(const Config& c);

}  // namespace detail
}  // namespace zavel::config
