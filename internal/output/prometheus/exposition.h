#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/collector/collector.h"
#include "internal/output/live.h"

namespace zavel::output::prometheus {

// The two exposition formats a scraper may ask for.
enum class Format : std::uint8_t { Text, OpenMetrics };

enum class Type : std::uint8_t { Gauge, Counter, Info };

// One metric family: its base name (without "_total" or "_info"), its help
// text, its type and its sample lines, already rendered. The sample lines
// are the same in both formats; only the metadata differs.
struct Family {
  std::string name;
  std::string_view help;
  Type type = Type::Gauge;
  std::string samples;
};

// One pass's series, built once on the loop's thread and read by scrapes
// until the next pass replaces it.
struct Exposition {
  std::vector<Family> families;
  size_t bytes = 0;  // of the samples, to size a response
};

// The series of a snapshot. The process records become series only when
// processes is set: a label per pid is the operator's choice. The agent's
// document gives only its own CPU, memory, threads and files: the loop's
// figures come live at scrape time instead.
[[nodiscard]] Exposition Build(const collector::Metrics& m, bool processes);

// The whole answer to a scrape: the pass's series (none before the first
// pass), the loop's figures as they are now, and the build's version.
[[nodiscard]] std::string Render(const Exposition* pass, const LiveFigures::View& live, std::string_view version,
                                 Format format);

// The format an Accept header asks for: OpenMetrics when it names it,
// otherwise the text format.
[[nodiscard]] Format Negotiate(std::string_view accept);
[[nodiscard]] std::string_view ContentType(Format format);

// A label value as the formats quote it: backslash, quotation mark and line
// feed escaped; a byte that is not UTF-8 becomes U+FFFD, which a scraper
// would otherwise refuse the whole answer for.
void AppendLabelValue(std::string& out, std::string_view value);
// A name made of [a-zA-Z0-9_] that does not start with a digit.
[[nodiscard]] std::string SanitizeName(std::string_view name);
// A sample value as both formats write it (NaN, +Inf, -Inf included).
void AppendValue(std::string& out, double v);

}  // namespace zavel::output::prometheus
