// A reload compares the file it reads with the configuration running,
// section by section, and keeps whatever did not change (an output keeps its
// connection, collectors their baselines). The input is two configuration
// texts split at the first NUL byte. Whatever loads must compare equal to
// itself read again (a reload of an unchanged file changes nothing), and
// the comparison of two files must not depend on which one runs.
#include <cstdint>
#include <string_view>

#include "fuzz/fuzz_input.h"
#include "internal/config/config.h"

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

// Each section a reload compares, as it compares them.
template <typename F>
void eachSection(const zavel::config::Config& a, const zavel::config::Config& b, F f) {
  f(a.Collection == b.Collection);
  f(a.CPU == b.CPU);
  f(a.Memory == b.Memory);
  f(a.Disk == b.Disk);
  f(a.Network == b.Network);
  f(a.Process == b.Process);
  f(a.System == b.System);
  f(a.Agent == b.Agent);
  f(a.Output.Stdout == b.Output.Stdout);
  f(a.Output.Elasticsearch == b.Output.Elasticsearch);
  f(a.Output.Syslog == b.Output.Syslog);
  f(a.Output.Logstash == b.Output.Logstash);
  f(a.Output.Prometheus == b.Output.Prometheus);
  f(a.Log == b.Log);
  f(a.Queue == b.Queue);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view all(reinterpret_cast<const char*>(data), size);
  const size_t cut = all.find('\0');
  const std::string_view first = all.substr(0, cut);
  const std::string_view second = cut == std::string_view::npos ? first : all.substr(cut + 1);
  auto a = zavel::config::Parse(first);
  auto b = zavel::config::Parse(second);
  if (a) {
    auto again = zavel::config::Parse(first);
    check(again.has_value());
    eachSection(*a, *again, [](bool same) { check(same); });
  }
  if (a && b) {
    bool ab[15], ba[15];
    int i = 0;
    eachSection(*a, *b, [&](bool same) { ab[i++] = same; });
    i = 0;
    eachSection(*b, *a, [&](bool same) { ba[i++] = same; });
    for (int k = 0; k < 15; ++k) check(ab[k] == ba[k]);
    // The same text loads the same configuration.
    if (first == second) {
      for (int k = 0; k < 15; ++k) check(ab[k]);
    }
  }
  return 0;
}
