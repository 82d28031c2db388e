#include "internal/output/elasticsearch/bulk.h"

#include <fmt/format.h>

#include "internal/output/document.h"

namespace zavel::output {

std::string DailyIndexName(std::string_view index, std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  return fmt::format("{}-{:04d}{:02d}{:02d}", index, tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

std::string ActionLine(std::string_view dailyIndex) {
  return fmt::format("{{ \"index\" : {{ \"_index\" : \"{}\" }} }}\n", dailyIndex);
}

size_t AppendBulkBody(std::string& out, const collector::Metrics& m, std::string_view dailyIndex,
                      const std::function<void(const Error&)>& onSkip) {
  const std::string action = ActionLine(dailyIndex);
  size_t written = 0;
  WalkDocuments(m, [&](const DocumentView& doc) {
    const size_t mark = out.size();
    out += action;
    if (auto st = AppendDocument(out, doc); !st) {
      out.resize(mark);
      if (onSkip) onSkip(st.error());
      return true;
    }
    out.push_back('\n');
    ++written;
    return true;
  });
  return written;
}

}  // namespace zavel::output
