#pragma once

#include <string_view>

namespace zavel {

// The code point that r stands for under Unicode's simple case folding: the
// one that every member of its case class folds to (A and a fold to a,
// Σ, σ and ς to σ). Code points without a simple folding (İ, ı) fold to
// themselves.
[[nodiscard]] char32_t SimpleFold(char32_t r);

// Whether two UTF-8 texts are equal under simple case folding, code point by
// code point (so ß never equals ss). A byte that is not UTF-8 equals only the
// same byte.
[[nodiscard]] bool EqualFold(std::string_view a, std::string_view b);

// Whether lowering r changes it: upper-case and title-case letters and the
// like (Ⓐ), İ and the Cherokee capitals included. Lower-case letters whose
// folding is another code point (µ, ſ, ς) lower to themselves.
[[nodiscard]] bool LowersToOther(char32_t r);

}  // namespace zavel
