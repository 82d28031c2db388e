#pragma once

// The encoder's building blocks, for tests and benchmarks. Outputs use
// AppendDocument only.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "internal/common/error.h"
#include "internal/common/timestamp.h"
#include "internal/output/document.h"

namespace zavel::output::detail {

// A JSON string literal, quotes included, escaped for safe embedding in
// HTML and with every byte outside valid UTF-8 replaced by \ufffd.
void AppendString(std::string& out, std::string_view s);

// The size AppendString adds for s.
[[nodiscard]] size_t QuotedSize(std::string_view s);

// The shortest decimal that reads back as v, plain in [1e-6, 1e21) and as
// 1e-7 / 1e+21 outside it. v must be finite.
void AppendFloat64(std::string& out, double v);
void AppendFloat32(std::string& out, float v);

// The instant as a JSON string: RFC 3339 with the fraction's trailing zeros trimmed and the instant's own
// offset ("Z" when it is zero). Fails, leaving out unchanged, when the year
// falls outside 0..9999 or the offset reaches 24 hours: RFC 3339 cannot say
// those.
[[nodiscard]] Status AppendTimestamp(std::string& out, const Timestamp& t);

// Writes the document into exactly buf and returns its length; nothing
// when some step found too little room, or a value cannot be encoded.
// Never writes past buf's end (the fuzz target holds it to that).
[[nodiscard]] std::optional<size_t> WriteDocumentInto(std::span<char> buf, const DocumentView& doc, Layout layout);

}  // namespace zavel::output::detail
