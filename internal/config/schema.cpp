/*
 * Ties the configuration's JSON keys to the fields of one Config and looks up keys in the result.
 * The constructor builds a table for each section, whose rows lead either to a field's address or
 * to another section, so that the tables form a tree under root. A lookup covers a single section,
 * and going deeper means following the row's section pointer. The rows hold plain addresses, so
 * the Config must stay in place and outlive the Schema.
 */
#include <string_view>

#include "internal/common/casefold.h"
#include "internal/config/decode_detail.h"

namespace zavel::config::detail {

// The first loop goes through the whole table before letter case is ignored, so an exact match
// wins wherever it stands. "Enabled" misses there and finds "enabled" in the second loop. An
// unknown key gives nullptr, which the caller must test for. The result points into fields and is
// good only while that vector is unchanged.
const Field* Section::find(std::string_view key) const {
  for (const auto& f : fields) {
    if (f.key == key) return &f;
  }
  for (const auto& f : fields) {
    if (EqualFold(key, f.key)) return &f;
  }
  return nullptr;
}

// Targets are untyped, so the compiler cannot check a row's kind against its field. Int needs an
// int64_t, for example; a row naming a plain int would still compile, and a write through it would
// run past the field.
Schema::Schema(Config& c) {
  // For sections whose only key is "enabled". The type name is kept as a view, so pass a string
  // literal or other text that outlives the Schema.
  auto simple = [](std::string_view type, bool* enabled) {
    return Section{type, {{"enabled", Kind::Bool, enabled, nullptr}}};
  };
  collection = {"CollectionConfig",
                {{"interval_seconds", Kind::Int, &c.Collection.IntervalSeconds, nullptr},
                 {"jitter_seconds", Kind::Int, &c.Collection.JitterSeconds, nullptr}}};
  cpu = simple("CPUConfig", &c.CPU.Enabled);
  memory = simple("MemoryConfig", &c.Memory.Enabled);
  disk = {"DiskConfig",
          {{"enabled", Kind::Bool, &c.Disk.Enabled, nullptr},
           {"devices", Kind::List, &c.Disk.Devices, nullptr},
           {"collect_all", Kind::Bool, &c.Disk.CollectAll, nullptr},
           {"mountpoints", Kind::List, &c.Disk.Mountpoints, nullptr}}};
  network = {"NetworkConfig",
             {{"enabled", Kind::Bool, &c.Network.Enabled, nullptr},
              {"interfaces", Kind::List, &c.Network.Interfaces, nullptr},
              {"exclude_interfaces", Kind::List, &c.Network.ExcludeInterfaces, nullptr},
              {"collect_all", Kind::Bool, &c.Network.CollectAll, nullptr}}};
  process = {"ProcessConfig",
             {{"enabled", Kind::Bool, &c.Process.Enabled, nullptr},
              {"name_regexes", Kind::List, &c.Process.NameRegexes, nullptr},
              {"collect_all", Kind::Bool, &c.Process.CollectAll, nullptr}}};
  system = simple("SystemConfig", &c.System.Enabled);
  // The standard C header defines stdout as a macro, so the member has a longer name while the
  // JSON key stays "stdout".
  stdoutSection = {"StdoutConfig",
                   {{"enabled", Kind::Bool, &c.Output.Stdout.Enabled, nullptr},
                    {"pretty", Kind::Bool, &c.Output.Stdout.Pretty, nullptr}}};
  // This must be a reference: with a copy, the rows below would point into a local that is gone
  // when the constructor returns.
  auto& es = c.Output.Elasticsearch;
  elasticsearch = {"ElasticsearchConfig",
                   {{"enabled", Kind::Bool, &es.Enabled, nullptr},
                    {"url", Kind::String, &es.URL, nullptr},
                    {"urls", Kind::List, &es.URLs, nullptr},
                    {"index", Kind::String, &es.Index, nullptr},
                    {"username", Kind::String, &es.Username, nullptr},
                    {"password", Kind::String, &es.Password, nullptr},
                    {"skip_verify", Kind::Bool, &es.SkipVerify, nullptr},
                    {"refresh", Kind::Bool, &es.Refresh, nullptr}}};
  syslog = simple("SyslogConfig", &c.Output.Syslog.Enabled);
  auto& ls = c.Output.Logstash;
  // The key "timeout_seconds" fills Timeout, so that field counts seconds although its name does
  // not say so.
  logstash = {"LogstashConfig",
              {{"enabled", Kind::Bool, &ls.Enabled, nullptr},
               {"host", Kind::String, &ls.Host, nullptr},
               {"port", Kind::Int, &ls.Port, nullptr},
               {"protocol", Kind::String, &ls.Protocol, nullptr},
               {"timeout_seconds", Kind::Int, &ls.Timeout, nullptr},
               {"enable_tls", Kind::Bool, &ls.EnableTLS, nullptr},
               {"skip_verify", Kind::Bool, &ls.SkipVerify, nullptr},
               {"ca_file", Kind::String, &ls.CAFile, nullptr},
               {"cert_file", Kind::String, &ls.CertFile, nullptr},
               {"key_file", Kind::String, &ls.KeyFile, nullptr},
               {"retry_on_failure", Kind::Bool, &ls.RetryOnFailure, nullptr},
               {"max_retries", Kind::Int, &ls.MaxRetries, nullptr}}};
  auto& pm = c.Output.Prometheus;
  prometheus = {"PrometheusConfig",
                {{"enabled", Kind::Bool, &pm.Enabled, nullptr},
                 {"listen", Kind::String, &pm.Listen, nullptr},
                 {"path", Kind::String, &pm.Path, nullptr},
                 {"processes", Kind::Bool, &pm.Processes, nullptr},
                 {"cert_file", Kind::String, &pm.CertFile, nullptr},
                 {"key_file", Kind::String, &pm.KeyFile, nullptr},
                 {"basic_auth_users", Kind::List, &pm.BasicAuthUsers, nullptr},
                 {"max_connections", Kind::Int, &pm.MaxConnections, nullptr},
                 {"timeout_seconds", Kind::Int, &pm.TimeoutSeconds, nullptr}}};
  // Section rows have no target, so a reader must look at kind before using either pointer. They
  // point at members of this same Schema, and a copy's rows would still lead to the original's
  // sections.
  output = {"OutputConfig",
            {{"stdout", Kind::Section, nullptr, &stdoutSection},
             {"elasticsearch", Kind::Section, nullptr, &elasticsearch},
             {"syslog", Kind::Section, nullptr, &syslog},
             {"logstash", Kind::Section, nullptr, &logstash},
             {"prometheus", Kind::Section, nullptr, &prometheus}}};
  log = {"LogConfig",
         {{"enabled", Kind::Bool, &c.Log.Enabled, nullptr},
          {"level", Kind::String, &c.Log.Level, nullptr},
          {"tag", Kind::String, &c.Log.Tag, nullptr},
          {"metrics_tag", Kind::String, &c.Log.MetricsTag, nullptr},
          {"to_console", Kind::Bool, &c.Log.ToConsole, nullptr}}};
  agent = simple("AgentConfig", &c.Agent.Enabled);
  queue = {"QueueConfig",
           {{"enabled", Kind::Bool, &c.Queue.Enabled, nullptr},
            {"directory", Kind::String, &c.Queue.Directory, nullptr},
            {"max_megabytes", Kind::Int, &c.Queue.MaxMegabytes, nullptr}}};
  // A section can be reached only if a row here or in output names it. For
  // {"output":{"prometheus":{"listen":":9100"}}}, root finds "output", that section finds
  // "prometheus", and its "listen" row holds the address of c.Output.Prometheus.Listen.
  root = {"Config",
          {{"collection", Kind::Section, nullptr, &collection},
           {"cpu", Kind::Section, nullptr, &cpu},
           {"memory", Kind::Section, nullptr, &memory},
           {"disk", Kind::Section, nullptr, &disk},
           {"network", Kind::Section, nullptr, &network},
           {"process", Kind::Section, nullptr, &process},
           {"system", Kind::Section, nullptr, &system},
           {"output", Kind::Section, nullptr, &output},
           {"log", Kind::Section, nullptr, &log},
           {"agent", Kind::Section, nullptr, &agent},
           {"queue", Kind::Section, nullptr, &queue}}};
}

}  // namespace zavel::config::detail
