#include "internal/config/config.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <new>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/common/casefold.h"
#include "internal/common/utf8.h"
#include "internal/config/decode_detail.h"

namespace zavel::config {

namespace detail {

namespace {

// The JSON type names a mismatch reports.
constexpr std::string_view kObject = "object";
constexpr std::string_view kArray = "array";
constexpr std::string_view kString = "string";
constexpr std::string_view kNumber = "number";
constexpr std::string_view kBool = "bool";

}  // namespace

void AppendPrintable(std::string& out, std::string_view s, bool quoted) {
  while (!s.empty()) {
    const DecodedRune r = DecodeRune(s);
    const auto c = static_cast<unsigned char>(s[0]);
    // An invalid byte prints like a control character, but must be told
    // apart before the rune is looked at.
    // NOLINTNEXTLINE(bugprone-branch-clone)
    if (!r.valid()) {
      out += fmt::format("\\x{:02x}", c);
    } else if (r.rune == '\n') {
      out += "\\n";
    } else if (r.rune == '\r') {
      out += "\\r";
    } else if (r.rune == '\t') {
      out += "\\t";
    } else if (r.rune < 0x20 || r.rune == 0x7F) {
      out += fmt::format("\\x{:02x}", c);
    } else if (r.rune >= 0x80 && r.rune <= 0x9F) {
      out += fmt::format("\\u{:04x}", static_cast<uint32_t>(r.rune));
    } else if (quoted && (r.rune == '"' || r.rune == '\\')) {
      out += '\\';
      out += static_cast<char>(c);
    } else {
      out.append(s.substr(0, r.size));
    }
    s.remove_prefix(r.size);
  }
}

bool KeyMatchesFolded(std::string_view fileKey, std::string_view fieldKey) { return EqualFold(fileKey, fieldKey); }

const Field* Section::find(std::string_view key) const {
  for (const auto& f : fields) {
    if (f.key == key) return &f;
  }
  for (const auto& f : fields) {
    if (KeyMatchesFolded(key, f.key)) return &f;
  }
  return nullptr;
}

Schema::Schema(Config& c) {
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
  stdoutSection = {"StdoutConfig",
                   {{"enabled", Kind::Bool, &c.Output.Stdout.Enabled, nullptr},
                    {"pretty", Kind::Bool, &c.Output.Stdout.Pretty, nullptr}}};
  auto& es = c.Output.Elasticsearch;
  elasticsearch = {"ElasticsearchConfig",
                   {{"enabled", Kind::Bool, &es.Enabled, nullptr},
                    {"url", Kind::String, &es.URL, nullptr},
                    {"urls", Kind::List, &es.URLs, nullptr},
                    {"index", Kind::String, &es.Index, nullptr},
                    {"username", Kind::String, &es.Username, nullptr},
                    {"password", Kind::String, &es.Password, nullptr},
                    {"skip_verify", Kind::Bool, &es.SkipVerify, nullptr}}};
  syslog = simple("SyslogConfig", &c.Output.Syslog.Enabled);
  auto& ls = c.Output.Logstash;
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
  output = {"OutputConfig",
            {{"stdout", Kind::Section, nullptr, &stdoutSection},
             {"elasticsearch", Kind::Section, nullptr, &elasticsearch},
             {"syslog", Kind::Section, nullptr, &syslog},
             {"logstash", Kind::Section, nullptr, &logstash}}};
  log = {"LogConfig",
         {{"enabled", Kind::Bool, &c.Log.Enabled, nullptr},
          {"level", Kind::String, &c.Log.Level, nullptr},
          {"tag", Kind::String, &c.Log.Tag, nullptr},
          {"metrics_tag", Kind::String, &c.Log.MetricsTag, nullptr},
          {"to_console", Kind::Bool, &c.Log.ToConsole, nullptr}}};
  queue = {"QueueConfig",
           {{"enabled", Kind::Bool, &c.Queue.Enabled, nullptr},
            {"directory", Kind::String, &c.Queue.Directory, nullptr},
            {"max_megabytes", Kind::Int, &c.Queue.MaxMegabytes, nullptr}}};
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
           {"queue", Kind::Section, nullptr, &queue}}};

  // The agent's own figures: a section of its own, after the ones every
  // configuration has.
  agent = simple("AgentConfig", &c.Agent.Enabled);
  root.fields.push_back({"agent", Kind::Section, nullptr, &agent});
}

namespace {

// Decodes SAX events into the schema's fields. A value of the wrong type is
// remembered (the first one only) and skipped whole; the scanner has checked
// the syntax of the whole value before.
//
// A list is decoded over what the same key gave before: its elements are
// written in place, a null element keeps the earlier one at its index, and
// the later list's length counts. The earlier elements past that length stay
// behind for a still later list, until null or an empty list drops them;
// finish() cuts every list to its length.
class Decoder {
 public:
  using json = nlohmann::json;

  // numbers: the texts of the numbers the scanner replaced, in order.
  // Keys that match no field go to unknown, past its limit only into
  // notListed.
  Decoder(const Schema& schema, const std::vector<std::string_view>& numbers, std::vector<std::string>& unknown,
          size_t& notListed)
      : schema_(schema), numbers_(numbers), unknown_(unknown), notListed_(notListed) {}

  [[nodiscard]] const std::optional<Error>& error() const { return error_; }

  void finish() {
    for (auto [list, length] : lengths_) list->resize(length);
  }

  bool null() {
    if (skipDepth_ > 0) return true;
    auto t = target();
    if (t.list != nullptr) {
      (void)element();
    } else if (t.field != nullptr && t.field->kind == Kind::List) {
      auto* list = static_cast<std::vector<std::string>*>(t.field->target);
      list->clear();
      lengths_[list] = 0;
    }
    return true;
  }

  bool boolean(bool v) {
    if (skipDepth_ > 0) return true;
    auto t = target();
    if (t.list != nullptr) return mismatch(kBool, t, "string");
    if (t.field == nullptr) return t.root ? mismatch(kBool, t, "Config") : true;
    if (t.field->kind != Kind::Bool) return mismatch(kBool, t, expected(*t.field));
    *static_cast<bool*>(t.field->target) = v;
    return true;
  }

  bool number_integer(json::number_integer_t v) { return integer(v, fmt::format("{}", v)); }

  bool number_unsigned(json::number_unsigned_t v) {
    if (v > static_cast<json::number_unsigned_t>(INT64_MAX)) return integer(std::nullopt, fmt::format("{}", v));
    return integer(static_cast<int64_t>(v), fmt::format("{}", v));
  }

  // Every number that is not an int64 arrives here as the scanner's stand-in.
  bool number_float(json::number_float_t, const json::string_t&) {
    const std::string raw(nextNumber_ < numbers_.size() ? numbers_[nextNumber_] : std::string_view());
    ++nextNumber_;
    return integer(std::nullopt, raw);
  }

  bool string(json::string_t& v) {
    if (skipDepth_ > 0) return true;
    auto t = target();
    if (t.list != nullptr) {
      element() = std::move(v);
      return true;
    }
    if (t.field == nullptr) return t.root ? mismatch(kString, t, "Config") : true;
    if (t.field->kind != Kind::String) return mismatch(kString, t, expected(*t.field));
    *static_cast<std::string*>(t.field->target) = std::move(v);
    return true;
  }

  bool binary(json::binary_t&) { return true; }

  bool start_object(std::size_t) {
    if (skipDepth_ > 0) {
      ++skipDepth_;
      return true;
    }
    auto t = target();
    if (t.root) {
      frames_.push_back(Frame{&schema_.root, "", nullptr, nullptr});
      return true;
    }
    if (t.list != nullptr) return skipContainer(kObject, t, "string");
    if (t.field == nullptr) return skipContainer();
    if (t.field->kind != Kind::Section) return skipContainer(kObject, t, expected(*t.field));
    Frame& parent = frames_.back();
    std::string written = joinKey(parent.written, parent.pendingKey);
    frames_.push_back(Frame{t.field->section, t.path, nullptr, nullptr});
    frames_.back().written = std::move(written);
    return true;
  }

  bool key(json::string_t& k) {
    if (skipDepth_ > 0) return true;
    Frame& f = frames_.back();
    f.pending = f.section->find(k);  // nullptr: the value is skipped
    if (f.pending == nullptr) {
      noteUnknown(joinKey(f.written, k));
    } else if (f.pending->kind == Kind::Section) {
      f.pendingKey = std::move(k);
    }
    return true;
  }

  bool end_object() { return endContainer(); }

  bool start_array(std::size_t) {
    if (skipDepth_ > 0) {
      ++skipDepth_;
      return true;
    }
    auto t = target();
    if (t.root) return skipContainer(kArray, t, "Config");
    if (t.list != nullptr) return skipContainer(kArray, t, "string");
    if (t.field == nullptr) return skipContainer();
    if (t.field->kind != Kind::List) return skipContainer(kArray, t, expected(*t.field));
    frames_.push_back(Frame{nullptr, t.path, nullptr, static_cast<std::vector<std::string>*>(t.field->target)});
    return true;
  }

  bool end_array() { return endContainer(); }

  // Only reached if the parser disagrees with the scanner about the syntax.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    error_ = Error(ex.what());
    return false;
  }

 private:
  struct Frame {
    const Section* section;  // nullptr for a list
    std::string path;        // dotted keys from the top
    const Field* pending;    // the field the next value fills
    std::vector<std::string>* list;
    size_t index = 0;          // a list's next element
    std::string written{};     // the section's dotted keys as the file writes them
    std::string pendingKey{};  // the pending section's key as written
  };

  // Where the next value goes.
  struct Target {
    bool root = false;                         // the top-level value
    const Field* field = nullptr;              // a field of a section (nullptr: ignored key)
    std::vector<std::string>* list = nullptr;  // an element of a list
    const Section* section = nullptr;          // the record the field belongs to
    std::string path;
  };

  Target target() {
    Target t;
    if (frames_.empty()) {
      t.root = true;
      return t;
    }
    Frame& f = frames_.back();
    if (f.list != nullptr) {
      t.list = f.list;
      t.path = f.path;
      // The record of a list element is the one holding the list.
      t.section = frames_.size() >= 2 ? frames_[frames_.size() - 2].section : nullptr;
      return t;
    }
    t.section = f.section;
    t.field = f.pending;
    if (t.field != nullptr)
      t.path = f.path.empty() ? std::string(t.field->key) : f.path + "." + std::string(t.field->key);
    return t;
  }

  // The end of an object or array: a skipped one, or a section or list.
  bool endContainer() {
    if (skipDepth_ > 0) {
      --skipDepth_;
      return true;
    }
    if (auto* list = frames_.back().list; list != nullptr) {
      const size_t length = frames_.back().index;
      if (length == 0) list->clear();
      lengths_[list] = length;
    }
    frames_.pop_back();
    if (!frames_.empty() && frames_.back().list == nullptr) frames_.back().pending = nullptr;
    return true;
  }

  // The open list's next element: the earlier list's element at that index,
  // or a new empty string.
  std::string& element() {
    Frame& f = frames_.back();
    if (f.index >= f.list->size()) f.list->emplace_back();
    return (*f.list)[f.index++];
  }

  // "path.key", the key's control characters escaped.
  static std::string joinKey(std::string_view path, std::string_view key) {
    std::string s(path);
    if (!s.empty()) s += '.';
    AppendPrintable(s, key, false);
    return s;
  }

  void noteUnknown(std::string path) {
    for (const auto& k : unknown_) {
      if (k == path) return;
    }
    if (unknown_.size() < kMaxUnknownKeys) {
      unknown_.push_back(std::move(path));
    } else {
      ++notListed_;
    }
  }

  static std::string expected(const Field& f) {
    switch (f.kind) {
      case Kind::Bool:
        return "bool";
      case Kind::Int:
        return "int64";
      case Kind::String:
        return "string";
      case Kind::List:
        return "[]string";
      case Kind::Section:
        return std::string(f.section->typeName);
    }
    return "";
  }

  bool mismatch(std::string_view found, const Target& t, std::string_view want) {
    if (error_) return true;
    if (t.root) {
      error_ = Error(fmt::format("json: cannot unmarshal {} into value of type {}", found, want));
    } else {
      error_ = Error(fmt::format("json: cannot unmarshal {} into field {}.{} of type {}", found,
                                 t.section != nullptr ? t.section->typeName : "Config", t.path, want));
    }
    return true;
  }

  bool skipContainer() {
    skipDepth_ = 1;
    return true;
  }

  bool skipContainer(std::string_view found, const Target& t, std::string_view want) {
    (void)mismatch(found, t, want);
    return skipContainer();
  }

  bool integer(std::optional<int64_t> v, const std::string& text) {
    if (skipDepth_ > 0) return true;
    auto t = target();
    if (t.list != nullptr) return mismatch(kNumber, t, "string");
    if (t.field == nullptr) return t.root ? mismatch(kNumber, t, "Config") : true;
    if (t.field->kind != Kind::Int) return mismatch(kNumber, t, expected(*t.field));
    if (!v) return mismatch(fmt::format("number {}", text), t, "int64");
    *static_cast<int64_t*>(t.field->target) = *v;
    return true;
  }

  const Schema& schema_;
  const std::vector<std::string_view>& numbers_;
  size_t nextNumber_ = 0;
  std::vector<Frame> frames_;
  int64_t skipDepth_ = 0;
  std::optional<Error> error_;
  std::map<std::vector<std::string>*, size_t> lengths_;  // each decoded list's length
  std::vector<std::string>& unknown_;
  size_t& notListed_;
};

}  // namespace

Status Decode(std::string_view text, Config& out) {
  // Syntax first, over the whole value: a syntax error wins over a type
  // mismatch before it.
  auto value = ScanValue(text);
  if (!value) return Fail(value.error());
  Schema schema(out);
  Decoder d(schema, value->numbers, out.UnknownKeys, out.UnknownKeysNotListed);
  const std::string_view json = value->text();
  bool ok = false;
  try {
    ok = nlohmann::json::sax_parse(json.begin(), json.end(), &d, nlohmann::json::input_format_t::json, true);
  } catch (const std::exception& e) {
    return Fail(e.what());
  }
  if (const auto& error = d.error()) return Fail(*error);
  if (!ok) return Fail("configuration decoder stopped early");
  d.finish();
  return {};
}

}  // namespace detail

void ApplyDefaults(Config& c) {
  if (c.Collection.IntervalSeconds < 1) c.Collection.IntervalSeconds = 60;
  if (c.Log.Enabled) {
    if (c.Log.Level.empty()) c.Log.Level = "info";
    if (c.Log.Tag.empty()) c.Log.Tag = "zavel-monitor";
    if (c.Log.MetricsTag.empty()) c.Log.MetricsTag = "zavel-monitor-metrics";
  }
  auto& ls = c.Output.Logstash;
  if (ls.Enabled) {
    if (ls.MaxRetries < 1) ls.MaxRetries = 3;
    if (ls.Timeout < 1) ls.Timeout = 10;
  }
  // The delivery queue's defaults, only when it is on.
  if (auto& q = c.Queue; q.Enabled) {
    if (q.Directory.empty()) q.Directory = std::string(kDefaultQueueDirectory);
    if (q.MaxMegabytes == 0) q.MaxMegabytes = kDefaultQueueMegabytes;
  }
}

namespace {

// Lowercase letters whose simple folding is another code point (µ, ſ, ς,
// the Greek symbol variants, the Cherokee small letters): lowering leaves
// them as they are.
constexpr std::pair<char32_t, char32_t> kLowerButFolded[] = {
    {0x00B5, 0x00B5}, {0x017F, 0x017F}, {0x0345, 0x0345}, {0x03C2, 0x03C2}, {0x03D0, 0x03D1},
    {0x03D5, 0x03D6}, {0x03F0, 0x03F1}, {0x03F5, 0x03F5}, {0x13F8, 0x13FD}, {0x1C80, 0x1C88},
    {0x1E9B, 0x1E9B}, {0x1FBE, 0x1FBE}, {0xAB70, 0xABBF},
};

// Whether lowering r changes it: upper-case and title-case letters and the
// like (Ⓐ).
bool lowersToOther(char32_t r) {
  if (r == 0x0130) return true;                 // İ lowers to i and a dot above; it has no simple folding
  if (r >= 0x13A0 && r <= 0x13F5) return true;  // Cherokee capitals: their small letters fold onto them
  if (SimpleFold(r) == r) return false;
  for (const auto& [first, last] : kLowerButFolded) {
    if (r >= first && r <= last) return false;
  }
  return true;
}

// Why the cluster would refuse index as (the base of) an index name, or
// empty when it takes it. The name goes into the bulk action line as it is,
// so a quotation mark or a line feed in it would add lines of its own.
std::string indexNameProblem(std::string_view index) {
  if (index.size() > kMaxIndexBytes) {
    return fmt::format("must be at most {} bytes, so that the daily name fits in 255 (it is {})", kMaxIndexBytes,
                       index.size());
  }
  if (index == "." || index == "..") return R"(must not be "." or "..")";
  if (index[0] == '-' || index[0] == '_' || index[0] == '+') return "must not start with '-', '_' or '+'";
  bool upper = false;
  for (std::string_view rest = index; !rest.empty();) {
    const DecodedRune r = DecodeRune(rest);
    if (r.rune < 0x20 || r.rune == 0x7F || (r.rune >= 0x80 && r.rune <= 0x9F)) {
      return "must not contain control characters";
    }
    if (r.rune < 0x80 &&
        std::string_view(R"(\/*?"<>| ,#:)").find(static_cast<char>(r.rune)) != std::string_view::npos) {
      return fmt::format("must not contain '{}'", static_cast<char>(r.rune));
    }
    upper = upper || lowersToOther(r.rune);
    rest.remove_prefix(r.size);
  }
  if (upper) return "must be lowercase";
  return {};
}

// The delivery queue's settings, checked only when it is on.
Status checkQueue(const QueueConfig& q) {
  if (!q.Enabled) return {};
  if (q.MaxMegabytes < 1 || q.MaxMegabytes > kMaxQueueMegabytes) {
    return Fail(fmt::format("queue.max_megabytes {} is out of range (1 to {})", q.MaxMegabytes, kMaxQueueMegabytes),
                ErrorCode::InvalidInput);
  }
  // A relative folder would follow whatever directory the agent was started
  // in (/ under systemd).
  if (q.Directory[0] != '/' || q.Directory.find('\0') != std::string::npos) {
    std::string text = "queue.directory \"";
    detail::AppendPrintable(text, q.Directory.substr(0, 255), true);
    text += q.Directory.size() > 255 ? "\"... must be an absolute path" : "\" must be an absolute path";
    return Fail(std::move(text), ErrorCode::InvalidInput);
  }
  return {};
}

// The checks that decoding and the defaults leave to be done.
Status checkValues(const Config& c) {
  // The interval becomes a nanosecond duration in the main loop; one that
  // cannot be held as one would wrap around to a negative period.
  if (c.Collection.IntervalSeconds > kMaxIntervalSeconds) {
    return Fail(fmt::format("collection.interval_seconds {} is out of range (at most {})", c.Collection.IntervalSeconds,
                            kMaxIntervalSeconds));
  }
  if (c.Collection.JitterSeconds < 0) {
    return Fail(fmt::format("collection.jitter_seconds {} is out of range (at least 0)", c.Collection.JitterSeconds),
                ErrorCode::InvalidInput);
  }
  // An empty index is let through: the output then writes to "-YYYYMMDD".
  const auto& es = c.Output.Elasticsearch;
  if (es.Enabled && !es.Index.empty()) {
    if (const std::string problem = indexNameProblem(es.Index); !problem.empty()) {
      // A long name shows its first 255 bytes (whole code points).
      size_t shown = 0;
      while (shown < es.Index.size()) {
        const size_t next = shown + DecodeRune(std::string_view(es.Index).substr(shown)).size;
        if (next > 255) break;
        shown = next;
      }
      std::string text = "output.elasticsearch.index \"";
      detail::AppendPrintable(text, std::string_view(es.Index).substr(0, shown), true);
      text += shown < es.Index.size() ? "\"... is invalid: " : "\" is invalid: ";
      text += problem;
      return Fail(std::move(text), ErrorCode::InvalidInput);
    }
  }
  if (auto st = checkQueue(c.Queue); !st) return st;
  return {};
}

// Closes a file descriptor on every way out.
struct FdCloser {
  int fd;
  ~FdCloser() { ::close(fd); }
};

Result<Config> parseText(std::string_view text) {
  Config c;
  if (auto st = detail::Decode(text, c); !st) return Fail(st.error());
  ApplyDefaults(c);
  if (auto st = checkValues(c); !st) return Fail(st.error());
  return c;
}

}  // namespace

Result<Config> Parse(std::string_view text) {
  // Decoding allocates in proportion to the text: a file as large as Load
  // takes still fits, but a failed allocation must not end the agent unsaid.
  try {
    return parseText(text);
  } catch (const std::bad_alloc&) {
    return Fail("out of memory decoding the configuration");
  } catch (const std::exception& e) {
    return Fail(e.what());
  }
}

Result<Config> Load(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(ErrnoError("open", path, errno));
  const FdCloser closer{fd};
  auto tooLarge = [&] {
    return Fail(fmt::format("read {}: file is larger than {} MiB", path, kMaxFileBytes >> 20), ErrorCode::TooLarge);
  };
  // The size is known only for a regular file (a device or a pipe says 0),
  // so the read itself stops one byte past the limit.
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) > kMaxFileBytes) {
    return tooLarge();
  }
  std::string text;
  try {
    // Room for the whole read at once: only the pages written are touched.
    text.reserve(S_ISREG(st.st_mode) ? static_cast<size_t>(st.st_size) + 1 : kMaxFileBytes + 1);
    constexpr size_t kChunk = size_t{64} * 1024;
    for (;;) {
      const size_t have = text.size();
      const size_t want = std::min(kChunk, kMaxFileBytes + 1 - have);
      text.resize(have + want);
      const ssize_t n = ::read(fd, text.data() + have, want);
      if (n < 0) {
        const int err = errno;
        text.resize(have);
        if (err == EINTR) continue;
        return Fail(ErrnoError("read", path, err));
      }
      text.resize(have + static_cast<size_t>(n));
      if (n == 0) break;
      if (text.size() > kMaxFileBytes) return tooLarge();
    }
  } catch (const std::bad_alloc&) {
    return Fail(fmt::format("read {}: out of memory", path));
  }
  return Parse(text);
}

}  // namespace zavel::config
