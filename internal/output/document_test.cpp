/*
 * Checks the JSON encoder in three ways: exact text for hand-picked documents, random documents
 * read back through nlohmann::json, and the raw writer run on heap buffers of chosen sizes. Many
 * tests build a document from a fixture that owns timestamp, labels and fields and hands out a
 * view pointing into itself, so the fixture must outlive the view. Successful encodings mostly go
 * through one helper that starts from an empty string; tests of failure, appending and buffer
 * reuse call AppendDocument directly. The walk tests instead fill a metrics snapshot and record
 * the order in which WalkDocuments visits it.
 */
#include "internal/output/document.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "internal/output/document_detail.h"
#include "internal/output/json.h"

namespace zavel::output {
namespace {

using collector::FieldMap;
using collector::FieldValue;
using collector::LabelMap;

// 2023-11-14T22:13:20Z
constexpr int64_t kSeconds = 1700000000;

// Encodes into a fresh string and returns it. A failure is recorded with EXPECT, not ASSERT, so
// the caller goes on with whatever out holds and its own text comparison fails as well.
std::string Encode(const DocumentView& doc, Layout layout = Layout::Compact) {
  std::string out;
  auto st = AppendDocument(out, doc, layout);
  // The message is read only when the check fails, which matters because error() may be called
  // only on a Status without a value.
  EXPECT_TRUE(st.has_value()) << st.error().message();
  return out;
}

// Owns what a DocumentView only points at. The optionals separate an absent map from an empty one:
// the first becomes nullptr in the view, the second a pointer to a map with no entries.
struct DocFixture {
  Timestamp ts{kSeconds, 0, 0};
  std::optional<LabelMap> labels;
  std::optional<FieldMap> fields;

  // Presence is decided here, at the time of the call: after labels or fields are set or reset,
  // take a new view. The metric text is not copied either, so a caller passing a temporary string
  // may use the view only within that same expression.
  DocumentView View(std::string_view metric, double value, bool process = false) const {
    DocumentView d;
    d.hostname = "host1";
    d.metric = metric;
    d.timestamp = &ts;
    d.value = value;
    d.labels = labels ? &*labels : nullptr;
    d.fields = fields ? &*fields : nullptr;
    d.processLabels = process;
    return d;
  }
};

// Pins the order fields, hostname, labels, metric, timestamp, value, and the difference between an
// empty map, written {}, and an absent one, written null.
TEST(DocumentTest, MembersInByteOrderWithNullAndEmptyObjects) {
  DocFixture f;
  f.labels = LabelMap{{"type", "virtual"}};
  f.fields = FieldMap{};
  EXPECT_EQ(Encode(f.View("memory.total", 100)),
            R"({"fields":{},"hostname":"host1","labels":{"type":"virtual"},"metric":"memory.total",)"
            R"("timestamp":"2023-11-14T22:13:20Z","value":100})");

  f.labels.reset();
  f.fields.reset();
  EXPECT_EQ(Encode(f.View("cpu.usage", 12.5)),
            R"({"fields":null,"hostname":"host1","labels":null,"metric":"cpu.usage",)"
            R"("timestamp":"2023-11-14T22:13:20Z","value":12.5})");

  // Nested members sort by bytes: upper case before lower, "a" before "a_".
  f.labels = LabelMap{{"b", "1"}, {"a_", "2"}, {"B", "3"}, {"a", "4"}};
  // Keys are given out of order on purpose: z, m, A must come out as A, m, z. In ASCII "A" is 65
  // and "m" is 109, so upper case sorts first.
  f.fields = FieldMap{{"z", true}, {"m", false}, {"A", std::string("s")}};
  EXPECT_EQ(Encode(f.View("x", 0)), R"({"fields":{"A":"s","m":false,"z":true},"hostname":"host1",)"
                                    R"("labels":{"B":"3","a":"4","a_":"2","b":"1"},"metric":"x",)"
                                    R"("timestamp":"2023-11-14T22:13:20Z","value":0})");
}

// The renamed label must also move to its sorted place: with name=a, user=root and cmd=c the
// output order is cmd, process_name, user, although "name" itself would sort between cmd and user
// as well. When both name and process_name are present, one member comes out and it carries the
// value of name, since a repeated key would make the object ambiguous.
TEST(DocumentTest, ProcessLabelsRenameNameAndNeverNull) {
  struct Case {
    const char* name;
    std::optional<LabelMap> labels;
    const char* want;
  };
  const Case cases[] = {
      {"name and pid", LabelMap{{"name", "nginx"}, {"pid", "42"}}, R"({"pid":"42","process_name":"nginx"})"},
      {"absent", std::nullopt, "{}"},
      {"present empty", LabelMap{}, "{}"},
      {"no name label", LabelMap{{"pid", "7"}}, R"({"pid":"7"})"},
      {"keys after process_name", LabelMap{{"name", "a"}, {"user", "root"}, {"cmd", "c"}},
       R"({"cmd":"c","process_name":"a","user":"root"})"},
      {"only name", LabelMap{{"name", "a"}}, R"({"process_name":"a"})"},
      {"name wins over an existing process_name", LabelMap{{"name", "a"}, {"process_name", "b"}, {"z", "1"}},
       R"({"process_name":"a","z":"1"})"},
      {"process_name without name kept", LabelMap{{"process_name", "b"}}, R"({"process_name":"b"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DocFixture f;
    f.labels = c.labels;
    // A non-empty fields object and the text after the labels are compared too, so a rename that
    // disturbs its neighbours or leaves a stray comma is caught.
    f.fields = FieldMap{{"rss", uint64_t{4096}}};
    EXPECT_EQ(Encode(f.View("nginx", 0, /*process=*/true)),
              std::string(R"({"fields":{"rss":4096},"hostname":"host1","labels":)") + c.want +
                  R"(,"metric":"nginx","timestamp":"2023-11-14T22:13:20Z","value":0})");
  }
  // A process document's absent fields are still null.
  DocFixture f;
  // The 14 characters are exactly the opening brace, the quoted key, the colon and null; the {}
  // rule for absent process labels must not spread to fields.
  EXPECT_EQ(Encode(f.View("p", 0, true)).substr(0, 14), R"({"fields":null)");
}

// Keys and values go through the same escaping at every level.
TEST(DocumentTest, StringEscapesEverywhere) {
  DocFixture f;
  f.labels = LabelMap{{"k<\"", "v\n"}};
  f.fields = FieldMap{{"\xff", std::string("\xe2\x80\xa8")}};
  DocumentView d = f.View("m&", 1);
  d.hostname = "h\\";
  EXPECT_EQ(Encode(d), R"({"fields":{"\ufffd":"\u2028"},"hostname":"h\\","labels":{"k\u003c\"":"v\n"},)"
                       R"("metric":"m\u0026","timestamp":"2023-11-14T22:13:20Z","value":1})");
}

// Pins the switch between plain and exponent form: magnitudes from 1e-6 up to but not including
// 1e21 are plain, others apart from zero use an exponent. The digits are the shortest that read
// back to the same value in the value's own type, so 0.1f gives 0.1 rather than the longer digits
// of its double, and 123456789.0f, stored as 123456792, gives 123456790.
TEST(DocumentTest, NumberForms) {
  struct Case {
    const char* name;
    FieldValue v;
    const char* want;
  };
  const Case cases[] = {
      {"zero", 0.0, "0"},
      {"negative zero", -0.0, "-0"},
      {"whole", 100.0, "100"},
      {"negative whole", -3.0, "-3"},
      {"half", 12.5, "12.5"},
      {"tenth", 0.1, "0.1"},
      {"third", 1.0 / 3, "0.3333333333333333"},
      {"fraction", 123456.789, "123456.789"},
      {"lower plain bound", 1e-6, "0.000001"},
      {"small plain", 0.000123, "0.000123"},
      {"below plain range", 1e-7, "1e-7"},
      {"two-digit negative exponent", 1e-10, "1e-10"},
      {"mantissa with exponent", 1.5e-9, "1.5e-9"},
      {"negative small", -2.5e-7, "-2.5e-7"},
      {"denormal", 5e-324, "5e-324"},
      {"just below upper bound", 1e20, "100000000000000000000"},
      {"large plain padded with zeros", 1.2345678901234568e20, "123456789012345680000"},
      {"upper bound", 1e21, "1e+21"},
      {"above upper bound", 1.5e22, "1.5e+22"},
      {"largest", std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {"2^53", 9007199254740992.0, "9007199254740992"},
      {"2^53 + 2", 9007199254740994.0, "9007199254740994"},
      {"2^60 shortest, not exact", 1152921504606846976.0, "1152921504606847000"},
      {"float tenth", 0.1f, "0.1"},
      {"float pi-ish", 3.14f, "3.14"},
      {"float whole", 16777216.0f, "16777216"},
      {"float large whole is shortest", 123456789.0f, "123456790"},
      {"float negative", -2.5f, "-2.5"},
      {"float negative zero", -0.0f, "-0"},
      {"float lower plain bound", 1e-6f, "0.000001"},
      {"float below plain range", 1e-7f, "1e-7"},
      {"float just below upper bound", 1e20f, "100000000000000000000"},
      {"float upper bound", 1e21f, "1e+21"},
      {"float smallest", std::numeric_limits<float>::denorm_min(), "1e-45"},
      {"int32 min", std::numeric_limits<int32_t>::min(), "-2147483648"},
      {"int64 min", std::numeric_limits<int64_t>::min(), "-9223372036854775808"},
      {"uint64 max", std::numeric_limits<uint64_t>::max(), "18446744073709551615"},
      {"true", true, "true"},
      {"false", false, "false"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DocFixture f;
    f.fields = FieldMap{{"v", c.v}};
    const std::string doc = Encode(f.View("m", 0));
    const std::string prefix = R"({"fields":{"v":)";
    ASSERT_EQ(doc.substr(0, prefix.size()), prefix);
    // No case value contains a brace, so the first } closes the fields object and the text between
    // prefix and brace is the number alone.
    EXPECT_EQ(doc.substr(prefix.size(), doc.find('}') - prefix.size()), c.want);
    // "value" takes the same path for doubles.
    if (const double* d = std::get_if<double>(&c.v)) {
      // Doubles are checked on two more routes, the json.h primitive and the document's own value
      // member, which must agree with the field text.
      std::string out;
      json::AppendFloat64(out, *d);
      EXPECT_EQ(out, c.want);
      const std::string withValue = Encode(f.View("m", *d));
      // The timestamp contains colons too, but value is the last member, so the last colon in the
      // document is the one in front of its number.
      EXPECT_EQ(withValue.substr(withValue.rfind(':') + 1), std::string(c.want) + "}");
    }
  }
}

// Each failure is tried both in a field and in value, with the float and double forms of a field,
// because they reach the number writer as different types.
TEST(DocumentTest, NonFiniteNumbersFailAndLeaveOutputUntouched) {
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  constexpr double kInf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* name;
    double value;
    std::optional<FieldMap> fields;
    const char* want;
  };
  const Case cases[] = {
      {"value NaN", kNaN, std::nullopt, "json: unsupported value: NaN"},
      {"value +Inf", kInf, FieldMap{{"a", 1.0}}, "json: unsupported value: +Inf"},
      {"value -Inf", -kInf, std::nullopt, "json: unsupported value: -Inf"},
      {"double field NaN", 1, FieldMap{{"a", 1.0}, {"b", kNaN}}, "json: unsupported value: NaN"},
      {"float field -Inf", 1, FieldMap{{"f", -std::numeric_limits<float>::infinity()}},
       "json: unsupported value: -Inf"},
      {"float field NaN", 1, FieldMap{{"f", std::numeric_limits<float>::quiet_NaN()}}, "json: unsupported value: NaN"},
      // Fields come before value in the document: their failure is the one named.
      {"fields fail before value", kInf, FieldMap{{"a", kNaN}}, "json: unsupported value: NaN"},
  };
  // Both layouts are run since the error text and the untouched output must not depend on the
  // formatting.
  for (const auto& c : cases) {
    for (Layout layout : {Layout::Compact, Layout::Pretty}) {
      SCOPED_TRACE(std::string(c.name) + (layout == Layout::Pretty ? " (pretty)" : ""));
      DocFixture f;
      f.fields = c.fields;
      f.labels = LabelMap{{"l", "v"}};
      // Text already in the buffer shows that a failure takes back only the unfinished document:
      // by the time value is rejected, the members before it have been reached, yet no part of
      // them may stay.
      std::string out = "earlier document\n";
      auto st = AppendDocument(out, f.View("m", c.value), layout);
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(st.error().message(), c.want);
      EXPECT_EQ(out, "earlier document\n");
    }
  }
}

TEST(DocumentTest, TimestampsRFC3339CannotWriteFailTheDocument) {
  // RFC 3339 has four-digit years and offsets below 24 hours. 253402300800 is the first second of
  // year 10000; one second earlier fits in UTC, but the offset of 3600 moves its local time to
  // 10000-01-01T00:59:59. -62167219201 is one second before year 0000. The int64 extremes are far
  // outside that range, and the last case has a valid time with a full-day offset.
  for (Timestamp ts : {Timestamp{253402300800, 0, 0}, Timestamp{253402300799, 0, 3600}, Timestamp{-62167219201, 0, 0},
                       Timestamp{std::numeric_limits<int64_t>::max(), 0, 0},
                       Timestamp{std::numeric_limits<int64_t>::min(), 0, 0}, Timestamp{0, 0, 24 * 3600}}) {
    SCOPED_TRACE(ts.seconds);
    DocFixture f;
    f.ts = ts;
    std::string out = "x";
    EXPECT_FALSE(AppendDocument(out, f.View("m", 1)).has_value());
    EXPECT_EQ(out, "x");
  }
}

// Each nesting level adds two spaces, an empty object stays on one line as {}, and no newline
// follows the last brace, so a caller that wants one has to add it.
TEST(DocumentTest, PrettyLayout) {
  DocFixture f;
  f.labels = LabelMap{{"type", "user"}};
  f.fields = FieldMap{};
  EXPECT_EQ(Encode(f.View("cpu.usage", 12.5), Layout::Pretty),
            "{\n"
            "  \"fields\": {},\n"
            "  \"hostname\": \"host1\",\n"
            "  \"labels\": {\n"
            "    \"type\": \"user\"\n"
            "  },\n"
            "  \"metric\": \"cpu.usage\",\n"
            "  \"timestamp\": \"2023-11-14T22:13:20Z\",\n"
            "  \"value\": 12.5\n"
            "}");

  // Absent labels of a process document take the {} form here too, and a string containing a space
  // shows that the layout puts white space between tokens only.
  f.labels.reset();
  f.fields = FieldMap{{"a<", 1.0}, {"b", std::string("x y")}};
  EXPECT_EQ(Encode(f.View("p", 0, /*process=*/true), Layout::Pretty),
            "{\n"
            "  \"fields\": {\n"
            "    \"a\\u003c\": 1,\n"
            "    \"b\": \"x y\"\n"
            "  },\n"
            "  \"hostname\": \"host1\",\n"
            "  \"labels\": {},\n"
            "  \"metric\": \"p\",\n"
            "  \"timestamp\": \"2023-11-14T22:13:20Z\",\n"
            "  \"value\": 0\n"
            "}");

  // The opposite pairing: null fields beside renamed labels, which are indented in the order of
  // their new names, pid before process_name.
  f.fields.reset();
  f.labels = LabelMap{{"name", "n"}, {"pid", "1"}};
  EXPECT_EQ(Encode(f.View("n", 0, /*process=*/true), Layout::Pretty),
            "{\n"
            "  \"fields\": null,\n"
            "  \"hostname\": \"host1\",\n"
            "  \"labels\": {\n"
            "    \"pid\": \"1\",\n"
            "    \"process_name\": \"n\"\n"
            "  },\n"
            "  \"metric\": \"n\",\n"
            "  \"timestamp\": \"2023-11-14T22:13:20Z\",\n"
            "  \"value\": 0\n"
            "}");
}

// Every byte of these strings takes six bytes to write, and every number is
// as long as its type allows: the encoder's size bound must still hold (the
// debug build asserts it).
TEST(DocumentTest, WorstCaseExpansion) {
  DocFixture f;
  const std::string controls(50, '\x01');
  const std::string invalid(50, '\xff');
  // The longest timestamp: nine fraction digits and a numeric offset instead of Z. The last UTC
  // second of 9999 moved back by 23:59 is local 00:00:59 on the same day, so it still has a
  // four-digit year.
  f.ts = Timestamp{253402300799, 999999999, -(23 * 3600 + 59 * 60)};
  f.labels = LabelMap{{controls, invalid}, {"name", invalid}, {"process_name", controls}, {"z", controls}};
  // Plain form can be longer than exponent form: -0.0000012345678901234567 takes 25 characters,
  // against 24 for -1.2345678901234568e-300. A size bound worked out from exponent form alone
  // would be one short.
  f.fields = FieldMap{{invalid, -1.2345678901234567e-300},
                      {controls, -1.2345678901234567e-6},
                      {"i", std::numeric_limits<int64_t>::min()},
                      {"u", std::numeric_limits<uint64_t>::max()},
                      {"f", -1.17549435e-38f},
                      {"s", invalid}};
  for (Layout layout : {Layout::Compact, Layout::Pretty}) {
    // Without process the labels name and process_name are both written; with it, the second gives
    // way to the renamed first, so the two runs have different sizes.
    for (bool process : {false, true}) {
      DocumentView d = f.View(invalid, -1.2345678901234567e-300, process);
      d.hostname = controls;
      std::string out;
      ASSERT_TRUE(AppendDocument(out, d, layout).has_value());
      EXPECT_NE(out.find(R"("\u0001\u0001)"), std::string::npos);
      EXPECT_NE(out.find("-0.0000012345678901234567"), std::string::npos);
      // The last digit is 8 where the source literal has 7, because both decimals round to the
      // same double and the encoder writes its own choice of shortest digits.
      EXPECT_NE(out.find("-1.2345678901234568e-300"), std::string::npos);
      EXPECT_NE(out.find("9999-12-31T00:00:59.999999999-23:59"), std::string::npos);
      EXPECT_TRUE(nlohmann::json::accept(out));
    }
  }
}

TEST(DocumentTest, AppendsAfterExistingContent) {
  DocFixture f;
  std::string out;
  ASSERT_TRUE(AppendDocument(out, f.View("a", 1)).has_value());
  // The encoder adds no separator of its own; the newline between documents comes from the caller.
  out.push_back('\n');
  ASSERT_TRUE(AppendDocument(out, f.View("b", 2)).has_value());
  EXPECT_EQ(out, Encode(f.View("a", 1)) + "\n" + Encode(f.View("b", 2)));
}

// Random documents read back by an independent JSON parser: the structure,
// member order, strings and every number survive the trip.
class RoundTripTest : public ::testing::Test {
 protected:
  // The fixed seed repeats the same generator sequence from run to run, so a failing iteration
  // number can be found again. Adding or removing a call to rng shifts the values after it.
  std::mt19937_64 rng{20240229};

  // Mixes five sources, because random bit patterns alone are mostly of extreme size and would
  // rarely give whole numbers or values near the switches between plain and exponent form.
  double RandomDouble() {
    switch (rng() % 5) {
      case 0: {  // any finite bit pattern
        double d;
        do {
          const uint64_t bits = rng();
          std::memcpy(&d, &bits, sizeof d);
        } while (!std::isfinite(d));
        return d;
      }
      case 1:
        // The cast to a signed type comes before the subtraction; in unsigned arithmetic a draw of
        // 5 would wrap to a huge number instead of giving -999995.
        return static_cast<double>(static_cast<int64_t>(rng() % 2000000) - 1000000);
      case 2:
        return std::ldexp(static_cast<double>(rng() % 1000000), static_cast<int>(rng() % 120) - 60);
      case 3:
        return std::uniform_real_distribution<double>(-100, 100)(rng);
      default:
        // Powers from 1e-30 to 1e29 with either sign, which cross both the 1e-6 and the 1e21
        // boundary.
        return std::pow(10.0, static_cast<int>(rng() % 60) - 30) * (rng() % 2 ? 1 : -1);
    }
  }

  // Half the draws are raw 32-bit patterns, the rest narrowed doubles. The loop is needed for
  // both: a pattern may be infinity or NaN, and a finite double may be too large for a float.
  float RandomFloat() {
    float f;
    do {
      if (rng() % 2) {
        const auto bits = static_cast<uint32_t>(rng());
        std::memcpy(&f, &bits, sizeof f);
      } else {
        f = static_cast<float>(RandomDouble());
      }
    } while (!std::isfinite(f));
    return f;
  }

  // Valid UTF-8 with the characters that need escaping mixed in.
  std::string RandomString() {
    // Each piece is complete UTF-8, so any sequence of them is valid. Invalid bytes are left out
    // because they come back as U+FFFD and could not compare equal to the input.
    static const char* const kPieces[] = {"a",    "Z", " ", "\"", "\\", "\n", "\t",           "\x01",         "\x1f",
                                          "<",    ">", "&", "é",  "€",  "😀",  "\xe2\x80\xa8", "\xe2\x80\xa9", "/",
                                          "\x7f", "0"};
    std::string s;
    // From 0 to 11 pieces, so empty strings turn up as keys and values too.
    const size_t n = rng() % 12;
    for (size_t i = 0; i < n; ++i) s += kPieces[rng() % std::size(kPieces)];
    return s;
  }

  FieldValue RandomField() {
    switch (rng() % 7) {
      case 0:
        return static_cast<int32_t>(rng());
      case 1:
        return static_cast<int64_t>(rng());
      case 2:
        return static_cast<uint64_t>(rng());
      case 3:
        return RandomFloat();
      case 4:
        return RandomDouble();
      case 5:
        return rng() % 2 == 0;
      default:
        return RandomString();
    }
  }

  // Picks the comparison by the type held in the variant, as JSON keeps no trace of whether a
  // number was a float, a double or an integer.
  static void ExpectField(const nlohmann::ordered_json& j, const FieldValue& v) {
    if (const auto* i32 = std::get_if<int32_t>(&v)) {
      EXPECT_EQ(j.get<int64_t>(), *i32);
    } else if (const auto* i64 = std::get_if<int64_t>(&v)) {
      EXPECT_EQ(j.get<int64_t>(), *i64);
    } else if (const auto* u64 = std::get_if<uint64_t>(&v)) {
      EXPECT_EQ(j.get<uint64_t>(), *u64);
    } else if (const auto* f = std::get_if<float>(&v)) {
      // The text has only enough digits for a float, so the parsed double must be narrowed first:
      // 0.1f is written as 0.1, which as a double differs from 0.1f but becomes it again after the
      // cast.
      EXPECT_EQ(static_cast<float>(j.get<double>()), *f) << j.dump();
    } else if (const auto* d = std::get_if<double>(&v)) {
      ExpectSameDouble(j, *d);
    } else if (const auto* b = std::get_if<bool>(&v)) {
      EXPECT_EQ(j.get<bool>(), *b);
    } else {
      EXPECT_EQ(j.get<std::string>(), std::get<std::string>(v));
    }
  }

  // Compares without a tolerance, because the written digits must identify exactly the double that
  // went in.
  static void ExpectSameDouble(const nlohmann::ordered_json& j, double want) {
    // Whole numbers may come back as integers, which convert exactly.
    const double got = j.get<double>();
    if (want == 0 && std::signbit(want)) {
      EXPECT_TRUE(std::signbit(got)) << j.dump();
      return;
    }
    EXPECT_EQ(got, want) << j.dump();
  }

  // The parameter type matters: ordered_json keeps members as they stood in the text, while plain
  // nlohmann::json sorts them and would hide a wrong order.
  static std::vector<std::string> Keys(const nlohmann::ordered_json& obj) {
    std::vector<std::string> keys;
    for (const auto& [k, v] : obj.items()) keys.push_back(k);
    return keys;
  }
};

TEST_F(RoundTripTest, GeneratedDocumentsReadBack) {
  for (int iter = 0; iter < 400; ++iter) {
    SCOPED_TRACE(iter);
    DocFixture f;
    // Seconds stay below 4000000000 and offsets run from -14 to +14 hours in half-hour steps, so
    // these timestamps are within what RFC 3339 can write and encoding is expected to succeed.
    f.ts = Timestamp{static_cast<int64_t>(rng() % 4000000000), static_cast<int32_t>(rng() % 1000000000),
                     (static_cast<int32_t>(rng() % 57) - 28) * 1800};
    // One draw in four leaves the map absent, and the loop below may run zero times, so both null
    // and {} occur.
    if (rng() % 4 != 0) {
      LabelMap labels;
      for (size_t n = rng() % 5; n > 0; --n) labels.Set(RandomString(), RandomString());
      // Random strings are made of pieces that cannot spell "name", so it is added here in half
      // the cases to exercise the process rename.
      if (rng() % 2) labels.Set("name", RandomString());
      f.labels = std::move(labels);
    }
    if (rng() % 4 != 0) {
      FieldMap fields;
      for (size_t n = rng() % 8; n > 0; --n) fields.Set(RandomString(), RandomField());
      f.fields = std::move(fields);
    }
    // Must be a named variable: the view made below keeps only a pointer to its text.
    const std::string metric = RandomString();
    const bool process = rng() % 3 == 0;
    // Process documents get 0, the same value WalkDocuments gives them.
    const double value = process ? 0 : RandomDouble();
    const DocumentView view = f.View(metric, value, process);

    const std::string compact = Encode(view);
    const std::string pretty = Encode(view, Layout::Pretty);
    // One document has to stay on one line; a newline inside a string is written as an escape, so
    // none may appear even when the input has them.
    ASSERT_EQ(compact.find('\n'), std::string::npos);

    nlohmann::ordered_json j;
    nlohmann::ordered_json jp;
    try {
      j = nlohmann::ordered_json::parse(compact);
      jp = nlohmann::ordered_json::parse(pretty);
    } catch (const std::exception& e) {
      FAIL() << e.what() << "\n" << compact;
    }
    // The two layouts may differ in white space only, so both must parse to the same tree. The
    // checks below can then look at the compact one alone.
    EXPECT_EQ(j, jp);
    EXPECT_EQ(Keys(j), (std::vector<std::string>{"fields", "hostname", "labels", "metric", "timestamp", "value"}));
    EXPECT_EQ(j["hostname"], "host1");
    EXPECT_EQ(j["metric"].get<std::string>(), metric);
    ExpectSameDouble(j["value"], value);

    if (f.fields) {
      ASSERT_TRUE(j["fields"].is_object());
      std::vector<std::string> want;
      // Builds the expected key order by iterating the map itself, so the comparison after the
      // loop also needs the map to iterate in byte order.
      for (const auto& [k, v] : *f.fields) {
        want.push_back(k);
        ExpectField(j["fields"][k], v);
      }
      EXPECT_EQ(Keys(j["fields"]), want);
    } else {
      EXPECT_TRUE(j["fields"].is_null());
    }

    // The expected labels, as the document should carry them.
    std::optional<LabelMap> wantLabels = f.labels;
    if (process) {
      LabelMap renamed;
      if (f.labels) {
        for (const auto& [k, v] : *f.labels) {
          // Leaves out name, which is added back under its new name below, and also an existing
          // process_name when name is there to replace it. Without a name, process_name is kept.
          if (k != "name" && !(k == "process_name" && f.labels->Find("name"))) renamed.Set(k, v);
        }
        if (const std::string* name = f.labels->Find("name")) renamed.Set("process_name", *name);
      }
      wantLabels = std::move(renamed);
    }
    // For a process document the optional is set by now, possibly to an empty map, so null is
    // accepted only for an ordinary document without labels.
    if (wantLabels) {
      ASSERT_TRUE(j["labels"].is_object());
      std::vector<std::string> want;
      for (const auto& [k, v] : *wantLabels) {
        want.push_back(k);
        EXPECT_EQ(j["labels"][k].get<std::string>(), v);
      }
      EXPECT_EQ(Keys(j["labels"]), want);
    } else {
      EXPECT_TRUE(j["labels"].is_null());
    }
  }
}

TEST(DocumentWalkTest, ListsInOrderThenProcesses) {
  collector::Metrics m;
  m.Hostname = "h";
  auto metric = [](const char* name) {
    collector::Metric x;
    x.Name = name;
    return x;
  };
  m.EditList(collector::kCPU) = {metric("cpu.a"), metric("cpu.b")};
  m.EditList(collector::kMemory) = {metric("memory.a")};
  m.EditList(collector::kNetwork) = {metric("network.a")};
  m.EditList(collector::kSystem) = {metric("system_load")};
  m.Processes["p1"].Labels = LabelMap{{"name", "p1"}};
  // Naming the key creates the record. It gets no labels, yet the walk must still mark it as a
  // process document.
  m.Processes["p2"];

  std::vector<std::string> seen;
  WalkDocuments(m, [&](const DocumentView& d) {
    seen.push_back(std::string(d.metric) + (d.processLabels ? "/process" : ""));
    EXPECT_EQ(d.hostname, "h");
    return true;
  });
  // An ASSERT, because the iterators at begin() + 5 below would be out of range if fewer documents
  // were seen.
  ASSERT_EQ(seen.size(), 7u);
  EXPECT_EQ(std::vector<std::string>(seen.begin(), seen.begin() + 5),
            (std::vector<std::string>{"cpu.a", "cpu.b", "memory.a", "network.a", "system_load"}));
  std::vector<std::string> procs(seen.begin() + 5, seen.end());
  // Process records are visited in no fixed order, so they are sorted before comparing; the five
  // metrics in front are compared as seen.
  std::sort(procs.begin(), procs.end());
  EXPECT_EQ(procs, (std::vector<std::string>{"p1/process", "p2/process"}));

  int visited = 0;
  // The visitor returns true at counts 1 and 2 and false at 3, so the document that stops the walk
  // is itself counted.
  WalkDocuments(m, [&](const DocumentView&) { return ++visited < 3; });
  EXPECT_EQ(visited, 3);
}

// The process records come where the process collector stood in the pass,
// so a collector after it is walked after them; stopping there ends the walk.
TEST(DocumentWalkTest, ProcessesWhereTheirCollectorStood) {
  collector::Metrics m;
  collector::Metric x;
  x.Name = "cpu.a";
  m.EditList(collector::kCPU) = {x};
  // The walk visits processes just before the list at this index, here between the CPU list at 0
  // and the one after it.
  m.ProcessesAt = 1;
  x.Name = "later.a";
  m.EditList("Later") = {x, x};
  m.Processes["p1"];
  struct Case {
    const char* name;
    // The visitor returns false once this many documents were seen. The whole walk has four, so 99
    // is not reached; with 2 the stop comes inside the process records and must also keep the
    // following list from being walked.
    int stopAfter;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"whole walk", 99, {"cpu.a", "p1/process", "later.a", "later.a"}},
      {"stopped at the process", 2, {"cpu.a", "p1/process"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> seen;
    WalkDocuments(m, [&](const DocumentView& d) {
      seen.push_back(std::string(d.metric) + (d.processLabels ? "/process" : ""));
      return static_cast<int>(seen.size()) < c.stopAfter;
    });
    EXPECT_EQ(seen, c.want);
  }
}

// Every step of the encoder asks for its room against the end of the
// buffer: a buffer that is too small gets nothing written past its end,
// and a document too large for the first try is written again, the same.
TEST(DocumentEncoderTest, NeverWritesPastTheBuffer) {
  // The offset of -34200 seconds is -09:30, and the fraction uses nine digits, so the timestamp is
  // written in its long form.
  const Timestamp ts{1700000000, 123456789, -34200};
  LabelMap labels{{"name", std::string(40, '\x01')}, {"pid", "\xff\xfe<&>"}, {"zz", "\xe2\x80\xa8"}};
  // The 3000 quotes take 6000 bytes once escaped. The other entries put different kinds of value
  // around that string, so the end of a short buffer can fall in different writing steps.
  FieldMap fields{{"a", -1.2345678901234567e-308},
                  {"b", std::numeric_limits<int64_t>::min()},
                  {"c", std::string(3000, '"')},
                  {"d", true},
                  {"e", -0.0000012345678901234567f}};
  for (bool process : {false, true}) {
    for (Layout layout : {Layout::Compact, Layout::Pretty}) {
      SCOPED_TRACE(std::string(process ? "process " : "") + (layout == Layout::Pretty ? "pretty" : "compact"));
      DocumentView d;
      d.hostname = "\x7f\x1f";
      d.metric = "m";
      d.timestamp = &ts;
      d.value = -1e+21;
      d.labels = &labels;
      d.fields = &fields;
      d.processLabels = process;
      std::string out = "prefix";
      ASSERT_TRUE(AppendDocument(out, d, layout));  // past the first try's room
      // Drops the six characters of "prefix", which leaves the reference text that the direct
      // writes are compared with.
      const std::string doc = out.substr(6);
      EXPECT_TRUE(nlohmann::json::accept(doc)) << doc;
      // Sizes below the document's length must fail. The largest, eight times the length plus 64,
      // must succeed. At exactly the length either answer is accepted, since a step may ask for
      // more room than it ends up using.
      for (size_t n : {size_t{0}, size_t{1}, doc.size() / 2, doc.size() - 1, doc.size(), 8 * doc.size() + 64}) {
        SCOPED_TRACE(n);
        // Exactly n bytes on the heap: a sanitizer build sees any write past them.
        const auto buf = std::make_unique<char[]>(n);
        const auto got = detail::WriteDocumentInto(std::span<char>(buf.get(), n), d, layout);
        if (n < doc.size()) {
          EXPECT_FALSE(got.has_value());
        } else if (n > 7 * doc.size() + 64) {
          EXPECT_TRUE(got.has_value());
        }
        // Whenever a length is returned, the text must match what AppendDocument gave; a shortened
        // document reported as a success would fail here.
        if (got) {
          EXPECT_EQ(std::string_view(buf.get(), *got), doc);
        }
      }
    }
  }
}

// A buffer reused from document to document grows to about what a document
// takes, not six bytes for each byte of its strings, and one huge document
// (a 1.44 MB command line, which any user can start) does not leave its size
// behind once the documents after it are small. The text is the same as when
// the buffer has room to spare from the start.
TEST(DocumentEncoderTest, ReusedBufferFollowsWhatIsWritten) {
  std::string mixed;
  while (mixed.size() < 300 * 1024) mixed += "a\"\\\n\x01<\xe2\x80\xa8\xff\xc3\xa9/usr/bin/x ";
  struct Case {
    const char* name;
    std::string cmdline;
  };
  const Case cases[] = {
      {"plain command line", std::string(1440 * 1024, 'x')},
      {"every byte escaped", std::string(200 * 1024, '\x01')},
      {"escapes, separators and invalid bytes", mixed},
  };
  const Timestamp ts{kSeconds, 0, 0};
  const LabelMap labels{{"name", "java"}, {"pid", "4242"}};
  const FieldMap small{{"cmdline", std::string("/usr/sbin/sshd -D")}, {"rss", uint64_t{4096}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const FieldMap big{{"cmdline", c.cmdline}, {"rss", uint64_t{4096}}};
    DocumentView d;
    d.hostname = "h";
    d.metric = "java";
    d.timestamp = &ts;
    d.labels = &labels;
    d.fields = &big;
    d.processLabels = true;

    std::string roomy;
    // Seven bytes for each input byte is above the worst case of six: 204800 control bytes need
    // 1228800 in the text and 1433600 are reserved for them.
    roomy.reserve(7 * c.cmdline.size() + 4096);
    ASSERT_TRUE(AppendDocument(roomy, d));

    std::string buf;
    ASSERT_TRUE(AppendDocument(buf, d));
    EXPECT_EQ(buf, roomy);
    // Bounds the spare room after one large document. Reserving six bytes for each byte of the
    // plain 1440 KiB command line would leave several megabytes unused and fail here.
    EXPECT_LT(buf.capacity(), buf.size() + 4096);

    d.fields = &small;
    for (int i = 0; i < 3; ++i) {
      // Clearing sets the length to zero but in practice keeps the capacity, so the drop checked
      // below has to come from AppendDocument. Three rounds also show that the small documents do
      // not make it grow again.
      buf.clear();
      ASSERT_TRUE(AppendDocument(buf, d));
    }
    EXPECT_LE(buf.capacity(), size_t{64} * 1024);
  }
}

}  // namespace
}  // namespace zavel::output
