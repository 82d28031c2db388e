#include "internal/config/config.h"

namespace zavel::config {

Result<Config> Parse(std::string_view text) {
  (void)text;
  Config c;
  if (c.Collection.IntervalSeconds < 1) c.Collection.IntervalSeconds = 60;
  return c;
}

Result<Config> Load(const std::string& path) {
  (void)path;
  return Parse("");
}

}  // namespace zavel::config
