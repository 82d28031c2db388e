/*
 * Holds the folding and lowering functions against two references: Unicode's data files as
 * installed on the host, and a table of chosen pairs. The two file tests each parse their file
 * into a map, then walk the whole code point range and compare, a code point absent from the map
 * being expected to stay as it is. Without its file such a test is skipped, which leaves the table
 * as the check.
 */
#include "internal/common/casefold.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "internal/common/utf8.h"

namespace zavel {
namespace {

constexpr const char* kCaseFoldingFile = "/usr/share/unicode/CaseFolding.txt";
constexpr const char* kUnicodeDataFile = "/usr/share/unicode/UnicodeData.txt";

std::string utf8(char32_t r) {
  std::string s;
  AppendRune(s, r);
  return s;
}

// Every simple folding in Unicode's own file holds, and no code point folds
// that the file leaves alone.
TEST(SimpleFoldTest, MatchesUnicodeCaseFoldingFile) {
  std::ifstream in(kCaseFoldingFile);
  if (!in) GTEST_SKIP() << kCaseFoldingFile << " is missing: install the unicode-data package (scripts/install-deps)";
  std::map<char32_t, char32_t> folds;
  for (std::string line; std::getline(in, line);) {
    // A comment line is empty after the cut and fails the field reads below. A data line such as
    // "0041; C; 0061; # ..." yields "0041", " C" and " 0061": the blanks stay, which is why the
    // status is compared with one, while stoul skips it.
    line = line.substr(0, line.find('#'));
    std::istringstream fields(line);
    std::string code, status, mapping;
    if (!std::getline(fields, code, ';') || !std::getline(fields, status, ';') || !std::getline(fields, mapping, ';'))
      continue;
    // C and S entries together are the simple foldings. F entries map to several code points and T
    // entries hold for Turkic languages only, so İ, which has just those two, is expected to fold
    // to itself.
    if (status != " C" && status != " S") continue;
    const auto from = static_cast<char32_t>(std::stoul(code, nullptr, 16));
    const auto to = static_cast<char32_t>(std::stoul(mapping, nullptr, 16));
    folds[from] = to;
    SCOPED_TRACE(code);
    EXPECT_TRUE(EqualFold(utf8(from), utf8(to)));
    EXPECT_TRUE(EqualFold(utf8(to), utf8(from)));
  }
  // Too few entries mean the file was not parsed as expected; stopping here avoids a failure for
  // each folding the map lacks.
  ASSERT_GT(folds.size(), 1400u);
  for (char32_t r = 0; r <= 0x10FFFF; ++r) {
    const auto it = folds.find(r);
    const char32_t want = it == folds.end() ? r : it->second;
    if (SimpleFold(r) != want) ADD_FAILURE() << std::hex << "U+" << static_cast<uint32_t>(r);
  }
}

// A code point lowers to another exactly when Unicode's own file gives it a
// simple lowercase mapping: the folding table plus the few exceptions cover
// every such letter and no other.
TEST(LowersToOtherTest, MatchesUnicodeDataFile) {
  std::ifstream in(kUnicodeDataFile);
  if (!in) GTEST_SKIP() << kUnicodeDataFile << " is missing: install the unicode-data package (scripts/install-deps)";
  std::map<char32_t, char32_t> lower;
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    // Field 13, counted from 0, is the simple lowercase mapping. A line with fewer fields leaves
    // it empty and is skipped like one without a mapping.
    std::string field[14];
    for (auto& f : field) std::getline(fields, f, ';');
    if (field[13].empty()) continue;
    lower[static_cast<char32_t>(std::stoul(field[0], nullptr, 16))] =
        static_cast<char32_t>(std::stoul(field[13], nullptr, 16));
  }
  ASSERT_GT(lower.size(), 1400u);
  for (char32_t r = 0; r <= 0x10FFFF; ++r) {
    const auto it = lower.find(r);
    const bool want = it != lower.end() && it->second != r;
    if (LowersToOther(r) != want) ADD_FAILURE() << std::hex << "U+" << static_cast<uint32_t>(r);
  }
}

TEST(EqualFoldTest, Cases) {
  struct Case {
    const char* name;
    const char* a;
    const char* b;
    bool equal;
  };
  // A pair of which just one side decodes is unequal even when the bytes start alike, as with
  // "\xc3" and "\xc3\x89".
  const Case cases[] = {
      {"ASCII", "ETH0", "eth0", true},
      {"different lengths", "eth", "eth0", false},
      {"one fold class, three members", "Σ", "ς", true},
      {"Kelvin sign is k", "\u212a", "K", true},
      {"long s is s", "ſ", "S", true},
      {"schwa", "Ə", "ə", true},
      {"Roman numeral", "Ⅰ", "ⅰ", true},
      {"Deseret, four bytes", "\U00010400", "\U00010428", true},
      {"dotted capital I has no simple fold", "İ", "i", false},
      {"dotless i has no simple fold", "ı", "I", false},
      {"sharp s is not ss", "ß", "ss", false},
      {"a byte that is not UTF-8 equals itself", "eth\xff", "eth\xff", true},
      {"two such bytes differ", "eth\xff", "eth\xfe", false},
      {"such a byte is not U+FFFD", "\xff", "\uFFFD", false},
      {"overlong form is not ASCII", "\xc1\x81", "A", false},
      {"truncated sequence is not its letter", "\xc3", "\xc3\x89", false},
      {"digits and punctuation exact", "eth-0", "eth_0", false},
      {"empty", "", "", true},
      {"Latin-1", "ÉTHÉ", "éthé", true},
      {"multiplication sign is no letter", "\u00d7", "\u00f7", false},
      {"y with diaeresis crosses blocks", "\u0178", "\u00ff", true},
      {"Latin Extended-A odd/even pairs", "ŁÓDŹ", "łódź", true},
      {"micro sign is mu", "\u00b5", "Μ", true},
      {"Greek tonos", "Ά", "ά", true},
      {"Greek word with a final sigma", "ΟΔΟΣ", "οδος", true},
      {"Cyrillic", "ЁЖИК", "ёжик", true},
      {"Cyrillic supplement pairs", "Ӂ", "ӂ", true},
      {"capital sharp s", "\u1e9e", "ß", true},
      {"fullwidth", "ＥＴＨ", "ｅｔｈ", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(EqualFold(c.a, c.b), c.equal);
    // Equality must not depend on the argument order.
    EXPECT_EQ(EqualFold(c.b, c.a), c.equal);
  }
}

}  // namespace
}  // namespace zavel
