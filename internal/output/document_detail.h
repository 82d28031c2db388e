#pragma once

// The encoder's raw form, for tests, benchmarks and the fuzz target. Outputs
// use AppendDocument only; the string and number primitives are in json.h.

#include <cstddef>
#include <optional>
#include <span>

#include "internal/output/document.h"

namespace zavel::output::detail {

// Writes the document into exactly buf and returns its length; nothing
// when some step found too little room, or a value cannot be encoded.
// Never writes past buf's end (the fuzz target holds it to that).
[[nodiscard]] std::optional<size_t> WriteDocumentInto(std::span<char> buf, const DocumentView& doc, Layout layout);

}  // namespace zavel::output::detail
