#include <fmt/format.h>

#include <cstdint>
#include <exception>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/common/escape.h"
#include "internal/config/decode_detail.h"

namespace zavel::config::detail {

namespace {

// The JSON type names a mismatch reports.
constexpr std::string_view kObject = "object";
constexpr std::string_view kArray = "array";
constexpr std::string_view kString = "string";
constexpr std::string_view kNumber = "number";
constexpr std::string_view kBool = "bool";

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

}  // namespace zavel::config::detail
