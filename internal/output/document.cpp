#include "internal/output/document.h"

#include <algorithm>
#include <cstring>

#include "internal/common/timestamp.h"
#include "internal/output/document_detail.h"
#include "internal/output/json.h"

namespace zavel::output {

namespace {

using collector::FieldMap;
using collector::FieldValue;
using collector::LabelMap;
using json::kMaxNumberBytes;

// The encoder writes through a raw pointer into the caller's buffer, grown
// beforehand: no capacity check per byte, and no allocation once the buffer
// has grown to fit. Each step (a member, a brace) first checks the most it
// can write against the end of the buffer, one compare per step; when a
// step finds too little room, the steps after it only add up what they
// would ask for, and the document is written again into exactly that much.
// Nothing is ever written past the end.

// The longest time stamp: "9999-12-31T23:59:59.999999999-23:59" and quotes.
constexpr size_t kMaxTimestampBytes = 40;
static_assert(kMaxTimestampBytes >= kMaxRFC3339Bytes + 2);

// Room a member takes besides its key and value in either layout: a comma,
// a line break, the indentation at depth, the key's quotes, colon and blank.
constexpr size_t memberRoom(int depth) { return 2 * static_cast<size_t>(depth) + 6; }

// Room the closing brace takes at depth: a line break, the indentation, '}'.
constexpr size_t closeRoom(int depth) { return 2 * static_cast<size_t>(depth) + 2; }

// What a write step leaves: the end of what it wrote, or the failure text
// of a value that cannot be encoded, or neither when the buffer was too
// small; then need is the room that would have done.
struct Written {
  char* end = nullptr;
  const char* err = nullptr;
  size_t need = 0;
};

// Room a plain key takes at depth: its text and memberRoom.
constexpr size_t plainKeyRoom(std::string_view key, int depth) { return key.size() + memberRoom(depth); }

// The JSON writer for one layout. Compact writes no white space; Pretty
// writes the two-space indented form, one member per line.
//
// The writes go through a raw pointer, in blocks: each block first asks
// room() for the most it can write (computed from the very values it
// writes) and writes only when it got it. A buffer too small makes the
// block write nothing, and every block after it, never past the end; those
// blocks still ask, so the writer knows the room that would have done.
template <bool Pretty>
class Writer {
 public:
  Writer(char* w, char* end) : start_(w), w_(w), end_(end) {}

  // Whether n more bytes fit. Once one block found too little room, none
  // after it gets any; what they ask for is added up.
  bool room(size_t n) {
    if (static_cast<size_t>(end_ - w_) >= n) [[likely]]
      return true;
    if (!full_) {
      full_ = true;
      end_ = w_;
      need_ = static_cast<size_t>(w_ - start_);
    }
    need_ += n;
    return false;
  }

  // The room for a block of fixed bytes and the strings: six bytes for each
  // of their bytes while that fits, with no read of them; else their exact
  // written size, so that a long string grows the buffer only by what it
  // takes.
  template <typename... S>
  [[nodiscard]] size_t roomWith(size_t fixed, const S&... s) const {
    const size_t rough = (fixed + ... + json::StringBound(std::string_view(s).size()));
    if (rough <= static_cast<size_t>(end_ - w_)) return rough;
    return (fixed + ... + json::QuotedSize(s));
  }

  // The outcome: err when a value could not be encoded, the end of the
  // text otherwise; neither when some block did not get its room (a value
  // check may then have been skipped, so a failure found is not trusted
  // either), and then the room it would have taken.
  [[nodiscard]] Written done(const char* err) const {
    if (full_) return {nullptr, nullptr, need_};
    if (err != nullptr) return {nullptr, err};
    return {w_, nullptr};
  }

  // Checked blocks.

  void labels(const LabelMap& labels, int depth) {
    bool first = true;
    for (const auto& [k, v] : labels) {
      label(k, v, depth + 1, first);
      first = false;
    }
  }

  // A process's labels: "name" is written as "process_name", in the place
  // that key sorts to. Should both be set, "name" wins.
  void processLabels(const LabelMap& labels, int depth) {
    static constexpr std::string_view kRenamed = "process_name";
    const std::string* name = labels.Find("name");
    bool pending = name != nullptr;
    bool first = true;
    for (const auto& [k, v] : labels) {
      if (pending) {
        if (k == "name" || k == kRenamed) continue;
        if (std::string_view(k) > kRenamed) {
          renamed(kRenamed, *name, depth + 1, first);
          first = false;
          pending = false;
        }
      }
      label(k, v, depth + 1, first);
      first = false;
    }
    if (pending) renamed(kRenamed, *name, depth + 1, first);
  }

  // The members of fields. Returns the failure text for a non-finite
  // number, nullptr on success.
  const char* fields(const FieldMap& fields, int depth) {
    bool first = true;
    for (const auto& [k, v] : fields) {
      const auto* text = std::get_if<std::string>(&v);
      const size_t n = text != nullptr ? roomWith(memberRoom(depth + 1), k, *text)
                                       : roomWith(memberRoom(depth + 1) + kMaxNumberBytes, k);
      if (!room(n)) continue;
      key(k, depth + 1, first);
      if (const char* err = value(v)) return err;
      first = false;
    }
    return nullptr;
  }

  // Unchecked writes, each within the room its block asked for.

  void open() { *w_++ = '{'; }
  // Closes the object whose members began at openedAt.
  void close(int depth, const char* openedAt) {
    if constexpr (Pretty) {
      if (w_ != openedAt) newline(depth);
    }
    *w_++ = '}';
  }
  [[nodiscard]] char* pos() const { return w_; }

  void raw(std::string_view s) { w_ = json::PutRaw(w_, s); }
  void string(std::string_view s) { w_ = json::PutString(w_, s); }

  // A member's start with a key that is plain ASCII needing no escaping.
  void plainKey(std::string_view key, int depth, bool first) {
    separate(depth, first);
    *w_++ = '"';
    w_ = json::PutRaw(w_, key);
    w_ = json::PutRaw(w_, Pretty ? "\": " : "\":");
  }

  const char* timestamp(const Timestamp& t) {
    const char* err = nullptr;
    char* w = WriteRFC3339(w_ + 1, t, &err);
    if (w == nullptr) return err;
    *w_ = '"';
    *w++ = '"';
    w_ = w;
    return nullptr;
  }

  template <typename F>
  const char* number(F v) {
    if (const char* err = json::UnsupportedValue(v)) return err;
    w_ = json::PutFloat(w_, v);
    return nullptr;
  }

 private:
  void key(std::string_view key, int depth, bool first) {
    separate(depth, first);
    w_ = json::PutString(w_, key);
    w_ = json::PutRaw(w_, Pretty ? ": " : ":");
  }

  void label(std::string_view k, std::string_view v, int depth, bool first) {
    if (!room(roomWith(memberRoom(depth), k, v))) return;
    key(k, depth, first);
    w_ = json::PutString(w_, v);
  }

  void renamed(std::string_view plain, std::string_view v, int depth, bool first) {
    if (!room(roomWith(plainKeyRoom(plain, depth), v))) return;
    plainKey(plain, depth, first);
    w_ = json::PutString(w_, v);
  }

  void separate(int depth, bool first) {
    if (!first) *w_++ = ',';
    if constexpr (Pretty) newline(depth);
  }

  void newline(int depth) {
    *w_++ = '\n';
    const size_t indent = static_cast<size_t>(depth) * 2;
    std::memset(w_, ' ', indent);
    w_ += indent;
  }

  const char* value(const FieldValue& v) {
    switch (v.index()) {
      case 0:
        w_ = json::PutInteger(w_, *std::get_if<int32_t>(&v));
        return nullptr;
      case 1:
        w_ = json::PutInteger(w_, *std::get_if<int64_t>(&v));
        return nullptr;
      case 2:
        w_ = json::PutInteger(w_, *std::get_if<uint64_t>(&v));
        return nullptr;
      case 3:
        return number(*std::get_if<float>(&v));
      case 4:
        return number(*std::get_if<double>(&v));
      case 5:
        raw(*std::get_if<bool>(&v) ? "true" : "false");
        return nullptr;
      case 6:
        string(*std::get_if<std::string>(&v));
        return nullptr;
      default:
        // valueless_by_exception: cannot happen for records built normally.
        raw("null");
        return nullptr;
    }
  }

  char* start_;
  char* w_;
  char* end_;
  bool full_ = false;
  size_t need_ = 0;  // once full_: the room the whole text would take
};

// Writes the document into [buf, end), in three blocks around the members
// of "fields" and "labels". Members are checked for values that cannot be
// encoded in their order, so the failure named is the first one a reader
// would meet.
template <bool Pretty>
Written writeDocument(char* buf, char* end, const DocumentView& doc) {
  Writer<Pretty> w(buf, end);
  constexpr size_t kObjectOrNull = 4;  // "{" now or "null"; the closing brace is in the next block

  // "{" and the start of "fields".
  const char* fieldsAt = nullptr;
  if (w.room(1 + plainKeyRoom("fields", 1) + kObjectOrNull)) {
    w.open();
    w.plainKey("fields", 1, true);
    if (doc.fields == nullptr) {
      w.raw("null");
    } else {
      w.open();
      fieldsAt = w.pos();
    }
  }
  if (doc.fields != nullptr) {
    if (const char* err = w.fields(*doc.fields, 1)) return w.done(err);
  }

  // The end of "fields", "hostname", and the start of "labels".
  const char* labelsAt = nullptr;
  if (w.room(w.roomWith(closeRoom(1) + plainKeyRoom("hostname", 1) + plainKeyRoom("labels", 1) + kObjectOrNull,
                        doc.hostname))) {
    if (fieldsAt != nullptr) w.close(1, fieldsAt);
    w.plainKey("hostname", 1, false);
    w.string(doc.hostname);
    w.plainKey("labels", 1, false);
    if (doc.labels == nullptr) {
      // A process document always carries an object, if only to hold
      // "process_name" for those that have one.
      w.raw(doc.processLabels ? "{}" : "null");
    } else {
      w.open();
      labelsAt = w.pos();
    }
  }
  if (doc.labels != nullptr) {
    if (doc.processLabels) {
      w.processLabels(*doc.labels, 1);
    } else {
      w.labels(*doc.labels, 1);
    }
  }

  // The end of "labels", "metric", "timestamp", "value" and "}".
  if (!w.room(w.roomWith(closeRoom(1) + plainKeyRoom("metric", 1) + plainKeyRoom("timestamp", 1) + kMaxTimestampBytes +
                             plainKeyRoom("value", 1) + kMaxNumberBytes + closeRoom(0),
                         doc.metric))) {
    return w.done(nullptr);
  }
  if (labelsAt != nullptr) w.close(1, labelsAt);
  w.plainKey("metric", 1, false);
  w.string(doc.metric);
  w.plainKey("timestamp", 1, false);
  static constexpr Timestamp kZero{};
  if (const char* err = w.timestamp(doc.timestamp != nullptr ? *doc.timestamp : kZero)) return w.done(err);
  w.plainKey("value", 1, false);
  if (const char* err = w.number(doc.value)) return w.done(err);
  w.raw(Pretty ? "\n}" : "}");
  return w.done(nullptr);
}

Written writeDocument(char* buf, char* end, const DocumentView& doc, Layout layout) {
  return layout == Layout::Pretty ? writeDocument<true>(buf, end, doc) : writeDocument<false>(buf, end, doc);
}

// Appends what write writes into bound bytes past out's end, growing out
// once. On failure out is left as it was and the failure text returned.
// When write finds too little room it runs again with the room it asked for.
template <typename Write>
const char* appendBounded(std::string& out, size_t bound, Write&& write) {
  const size_t start = out.size();
  for (;;) {
    Written got;
    out.resize_and_overwrite(start + bound, [&](char* buf, size_t n) -> size_t {
      got = write(buf + start, buf + n);
      return got.end == nullptr ? start : static_cast<size_t>(got.end - buf);
    });
    if (got.end != nullptr || got.err != nullptr) return got.err;
    // It asked for more than bound, or it would have fitted.
    bound = std::max(got.need, bound + 1);
  }
}

// The first try's room for a document: what the buffer already holds
// beyond its content (a buffer reused from document to document has grown
// to fit the largest), and never less than a usual document needs.
constexpr size_t kFirstTryBytes = 1024;

// A reused buffer that some document grew past this is given back when the
// next document starts it afresh: one process's huge command line must not
// keep its size for the rest of the run. Usual documents stay far below.
constexpr size_t kKeptCapacityBytes = size_t{64} * 1024;

}  // namespace

namespace detail {

std::optional<size_t> WriteDocumentInto(std::span<char> buf, const DocumentView& doc, Layout layout) {
  const Written got = writeDocument(buf.data(), buf.data() + buf.size(), doc, layout);
  if (got.end == nullptr) return std::nullopt;
  return static_cast<size_t>(got.end - buf.data());
}

}  // namespace detail

Status AppendDocument(std::string& out, const DocumentView& doc, Layout layout) {
  if (out.empty() && out.capacity() > kKeptCapacityBytes) std::string().swap(out);
  const char* err = appendBounded(out, std::max(out.capacity() - out.size(), kFirstTryBytes),
                                  [&](char* buf, char* end) { return writeDocument(buf, end, doc, layout); });
  if (err != nullptr) return Fail(err);
  return {};
}

}  // namespace zavel::output
