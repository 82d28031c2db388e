#include <cstdint>
#include <optional>
#include <string_view>

#include "fuzz/fuzz_input.h"
#include "internal/output/elasticsearch/answer.h"

// The readers of the cluster's answers: whatever the cluster (or something
// pretending to be one) sends back, they give a text or nothing, never a
// crash, and the rejection text is fit for one log line: short, with no
// control character left in it. Read as it arrives, an answer gives the
// same whether it comes whole or in pieces, and whatever the whole-body
// reader finds (the stream may read more: it cannot scan ahead for the
// errors flag, and its string and depth bounds are far above any input
// here).
namespace {

bool sameItems(const std::optional<zavel::output::BulkItems>& a, const std::optional<zavel::output::BulkItems>& b) {
  if (a.has_value() != b.has_value()) return false;
  return !a || (a->items == b->items && a->rejected == b->rejected && a->retryable == b->retryable &&
                a->first == b->first && a->firstRetryable == b->firstRetryable && a->firstOther == b->firstOther);
}

template <class Stream>
auto streamed(Stream& s, std::string_view body, size_t cut) {
  s.Reset();
  s.Feed(body.substr(0, cut));
  s.Feed(body.substr(cut));
  return s.Finish();
}

void checkLine(const std::string& text) {
  if (text.size() > 4096) __builtin_trap();
  for (const char c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  auto r = zavel::output::RejectedItems(body);
  if (r) {
    if (r->rejected == 0 && !r->first.empty()) __builtin_trap();  // a reason always belongs to a count
    checkLine(r->first);
  }
  // The queued pass and the replay index the documents sent by these
  // positions: out of order or past the end would resend the wrong ones.
  if (auto items = zavel::output::ReadBulkItems(body)) {
    if (items->retryable.size() > items->rejected || items->rejected > items->items) __builtin_trap();
    for (size_t i = 0; i < items->retryable.size(); ++i) {
      if (items->retryable[i] >= items->items) __builtin_trap();
      if (i > 0 && items->retryable[i] <= items->retryable[i - 1]) __builtin_trap();
    }
    // The item by item reading agrees with the counting one.
    if (!r || r->rejected != items->rejected || r->first != items->first) __builtin_trap();
    checkLine(items->first);
    checkLine(items->firstRetryable);
    checkLine(items->firstOther);
  } else if (r) {
    __builtin_trap();
  }
  const size_t cut = size > 0 ? data[0] % (size + 1) : 0;
  zavel::output::BulkAnswerStream bulk(64);
  const auto whole = streamed(bulk, body, 0);
  if (!sameItems(whole, streamed(bulk, body, cut))) __builtin_trap();
  if (auto items = zavel::output::ReadBulkItems(body); items && items->items <= 64) {
    if (!sameItems(whole, items)) __builtin_trap();
  }
  if (whole) {
    if (whole->retryable.size() > whole->rejected || whole->rejected > whole->items) __builtin_trap();
    checkLine(whole->first);
  }

  const auto info = zavel::output::ReadClusterInfo(body);
  zavel::output::ClusterInfoStream stream;
  const auto infoWhole = streamed(stream, body, 0);
  const auto infoCut = streamed(stream, body, cut);
  if (infoWhole.has_value() != infoCut.has_value()) __builtin_trap();
  if (info) {
    if (!infoWhole || infoWhole->version != info->version || infoWhole->clusterName != info->clusterName) {
      __builtin_trap();
    }
  }
  return 0;
}
