/*
 * Exercises the JSON reader, lookups and writers through their public functions. Many tests walk a
 * table of cases, parse each text and compare the kind, the value, the text written back or the
 * exact error. Round-trip tests dump a parsed value, read that text and dump it again, so a change
 * in reader or writer shows up there. One test gives thousands of seeded random documents to this
 * reader and to Python's, turns both results into one canonical form and compares them.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <string>
#include <tuple>
#include <vector>

#include "base/src/json.h"
#include "base/src/seed.h"

namespace json = vorn_base::json;

namespace {

// Depth 2 with "[", "1" and "]" gives [[1]]. A level opened by inner itself is not counted in
// depth, so callers allow for it.
std::string nested(std::size_t depth, const char* open, const char* inner, const char* close) {
  std::string s;
  for (std::size_t i = 0; i < depth; ++i) s += open;
  s += inner;
  for (std::size_t i = 0; i < depth; ++i) s += close;
  return s;
}

}  // namespace

TEST(Json, KeepsOrderAndKinds) {
  auto v = json::parse(R"({"z": 1, "a": 1.0, "m": [true, null, "x\n"], "n": -3, "big": 18446744073709551615})");
  ASSERT_TRUE(v.has_value()) << v.error();
  EXPECT_EQ(json::dump(*v), R"({"z":1,"a":1.0,"m":[true,null,"x\n"],"n":-3,"big":18446744073709551615})");
  EXPECT_TRUE(json::is_integer((*v)["z"]));
  EXPECT_TRUE(json::is_decimal((*v)["a"]));
  // Integer readers refuse what does not fit rather than wrap: -3 has no unsigned form, and
  // 18446744073709551615 is above the signed maximum of 9223372036854775807. An integer may still
  // be read as a double.
  EXPECT_EQ(json::as_i64((*v)["n"]), -3);
  EXPECT_EQ(json::as_u64((*v)["n"]), std::nullopt);
  EXPECT_EQ(json::as_i64((*v)["big"]), std::nullopt);
  EXPECT_EQ(json::as_f64((*v)["z"]), 1.0);
  EXPECT_EQ(json::as_str((*v)["a"]), std::nullopt);
  EXPECT_EQ(json::find(*v, "missing"), nullptr);
}

// A typed lookup gives the same empty result for a missing member and for one of another kind, so
// a caller that must tell the two apart needs find, which returns nullptr just for the missing
// one.
TEST(Json, FindsMembersOfOneKind) {
  const auto v = json::parse(R"({"o": {}, "a": [], "s": "x", "b": false, "n": -3, "u": 7, "d": 0.5, "z": null})");
  ASSERT_TRUE(v.has_value()) << v.error();
  EXPECT_EQ(json::find_object(*v, "o"), json::find(*v, "o"));
  EXPECT_EQ(json::find_object(*v, "a"), nullptr);
  EXPECT_EQ(json::find_array(*v, "a"), json::find(*v, "a"));
  EXPECT_EQ(json::find_array(*v, "o"), nullptr);
  EXPECT_EQ(json::find_str(*v, "s"), "x");
  EXPECT_EQ(json::find_str(*v, "z"), std::nullopt);
  EXPECT_EQ(json::find_bool(*v, "b"), false);
  EXPECT_EQ(json::find_bool(*v, "n"), std::nullopt);
  EXPECT_EQ(json::find_i64(*v, "n"), -3);
  EXPECT_EQ(json::find_u64(*v, "n"), std::nullopt);
  EXPECT_EQ(json::find_u64(*v, "u"), 7u);
  EXPECT_EQ(json::find_i64(*v, "d"), std::nullopt);
  EXPECT_EQ(json::find_f64(*v, "d"), 0.5);
  EXPECT_EQ(json::find_f64(*v, "u"), 7.0);
  EXPECT_EQ(json::find_f64(*v, "missing"), std::nullopt);
  // A value that is not an object has no members.
  EXPECT_EQ(json::find_str(json::Value::array({"s"}), "s"), std::nullopt);
  EXPECT_TRUE(json::is_object(*v));
  EXPECT_TRUE(json::is_array(*json::find(*v, "a")));
  EXPECT_TRUE(json::is_null(*json::find(*v, "z")));
  EXPECT_FALSE(json::is_null(*json::find(*v, "b")));
}

TEST(Json, NumbersKeepTheirKindAndValue) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* text;
    json::Kind kind;
    double value;
    const char* written;
  };
  using K = json::Kind;
  // Kind follows the spelling: no sign gives unsigned, a minus gives signed, and a fraction or
  // exponent gives float, so 1e2 is written as 100.0. Half of the smallest subnormal is about
  // 2.47e-324, which is why 2e-324 falls to 0 and 3e-324 rises to 5e-324. At the top,
  // 1.7976931348623159e308 lies past the half-way point above the largest double and becomes
  // infinite.
  const Case cases[] = {
      {"0", K::number_unsigned, 0, "0"},
      {"-0", K::number_integer, 0, "0"},
      {"7", K::number_unsigned, 7, "7"},
      {"-7", K::number_integer, -7, "-7"},
      {"18446744073709551615", K::number_unsigned, 18446744073709551615.0, "18446744073709551615"},
      {"-9223372036854775808", K::number_integer, -9223372036854775808.0, "-9223372036854775808"},
      {"1.0", K::number_float, 1, "1.0"},
      {"1e2", K::number_float, 100, "100.0"},
      {"1E+2", K::number_float, 100, "100.0"},
      {"-0.0", K::number_float, -0.0, "-0.0"},
      {"25e-2", K::number_float, 0.25, "0.25"},
      {"0.1000000000000000055511151231257827021181583404541015625", K::number_float, 0.1, "0.1"},
      {"1.7976931348623157e308", K::number_float, 1.7976931348623157e308, "1.7976931348623157e308"},
      // Too large for a double: kept as an infinity for the readers to refuse
      // at its path; written back as null.
      {"1e999", K::number_float, inf, "null"},
      {"-1e999", K::number_float, -inf, "null"},
      {"1.7976931348623159e308", K::number_float, inf, "null"},
      {"123456789e99999999999999999999", K::number_float, inf, "null"},
      // Too small: rounds to zero, or to the smallest subnormal.
      {"1e-999", K::number_float, 0, "0.0"},
      {"-1e-999", K::number_float, -0.0, "-0.0"},
      {"0.000001e-99999999999999999999", K::number_float, 0, "0.0"},
      {"2e-324", K::number_float, 0, "0.0"},
      {"3e-324", K::number_float, 5e-324, "5e-324"},
  };
  for (const auto& c : cases) {
    auto v = json::parse(c.text);
    ASSERT_TRUE(v.has_value()) << c.text << ": " << v.error();
    EXPECT_EQ(v->type(), c.kind) << c.text;
    const double got = *json::as_f64(*v);
    EXPECT_EQ(got, c.value) << c.text;
    // 0.0 == -0.0 is true, so the sign of zero needs its own check. The integer -0 loses its sign,
    // the decimal -0.0 keeps it.
    EXPECT_EQ(std::signbit(got), std::signbit(c.value)) << c.text;
    EXPECT_EQ(json::dump(*v), c.written) << c.text;
  }
}

// Read for rewriting another program's file, a number no value can hold is
// kept as written; one that a value holds reads and writes as usual.
TEST(Json, ExactNumbersKeepWhatNoValueHolds) {
  struct Case {
    const char* text;
    const char* written;
    // True when the number is kept as its text: exact_number then returns something and as_f64
    // returns nothing.
    bool held;
  };
  // In these cases a number is held when its plain value would not write back the same decimal.
  // 0.1 has no exact binary form but is written as 0.1, so it is an ordinary double. The long
  // decimal would be cut short and 1e400 would turn infinite, so both stay as text. 0e999999 is
  // just zero despite its exponent.
  const Case cases[] = {
      {"12345678901234567890123", "12345678901234567890123", true},
      {"-98765432109876543210987", "-98765432109876543210987", true},
      {"18446744073709551616", "18446744073709551616", true},
      {"-9223372036854775809", "-9223372036854775809", true},
      {"18446744073709551615", "18446744073709551615", false},
      {"-9223372036854775808", "-9223372036854775808", false},
      {"3.14159265358979323846264", "3.14159265358979323846264", true},
      {"1e400", "1e400", true},
      {"-1.5E-400", "-1.5E-400", true},
      {"1.50", "1.5", false},
      {"1E2", "100.0", false},
      {"0.1", "0.1", false},
      {"-0.0", "-0.0", false},
      {"0e999999", "0.0", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto v = json::parse(std::string("[") + c.text + "]", json::Repeats::refuse, json::Numbers::exact);
    ASSERT_TRUE(v.has_value()) << v.error();
    EXPECT_EQ(json::exact_number((*v)[0]).has_value(), c.held);
    if (c.held) {
      EXPECT_FALSE(json::as_f64((*v)[0]));
    }
    EXPECT_EQ(json::dump(*v), std::string("[") + c.written + "]");
    EXPECT_EQ(json::dump_pretty(*v), std::string("[\n  ") + c.written + "\n]");
  }
  // The ordinary reader still refuses the integer and rounds the decimal.
  EXPECT_FALSE(json::parse("12345678901234567890123"));
  EXPECT_FALSE(json::exact_number(*json::parse("3.14159265358979323846264")));
  // Held numbers are the same when written the same.
  const auto a = json::parse("{\"n\":12345678901234567890123}", json::Repeats::refuse, json::Numbers::exact);
  // The two integers differ by one in the last digit. Doubles of this size are 2097152 apart, so
  // both would round to the same double, and a comparison by that value would call them equal.
  const auto b = json::parse("{\"n\":12345678901234567890124}", json::Repeats::refuse, json::Numbers::exact);
  EXPECT_TRUE(json::same(*a, *a));
  EXPECT_FALSE(json::same(*a, *b));
}

TEST(Json, RefusesDuplicateKeysAtAnyDepth) {
  for (const char* text : {R"({"a":1,"a":2})", R"({"x":{"b":1,"c":2,"b":3}})", R"([{"k":1},{"k":1,"k":1}])",
                           R"({"a":1,"\u0061":2})"}) {
    auto v = json::parse(text);
    ASSERT_FALSE(v.has_value()) << text;
    EXPECT_NE(v.error().find("duplicate key"), std::string::npos) << v.error();
  }
  // The same key in sibling objects is fine.
  EXPECT_TRUE(json::parse(R"([{"k":1},{"k":2}])").has_value());
  EXPECT_FALSE(json::parse("{\"a\":").has_value());
  EXPECT_FALSE(json::parse("[1] [2]").has_value());
}

TEST(Json, FindsARepeatInObjectsOfEverySize) {
  // Small objects are scanned, larger ones go through a table that grows.
  for (const std::size_t n : {2u, 8u, 9u, 16u, 17u, 33u, 1000u}) {
    // Repeats the first, the middle and the last key, so a table that lost an early or late entry
    // while growing would be noticed. With n = 2 the middle and the last are the same key.
    for (const std::size_t repeated : {std::size_t{0}, n / 2, n - 1}) {
      std::string text = "{";
      for (std::size_t i = 0; i < n; ++i) text += "\"key" + std::to_string(i) + "\":" + std::to_string(i) + ",";
      // Swapping the trailing comma for a brace keeps the length, so distinct.size() is also the
      // offset where the repeated key starts in text. For n = 2 the shared start
      // {"key0":0,"key1":1, has 19 bytes, which puts the repeated key's quote at offset 19.
      std::string distinct = text;
      distinct.back() = '}';
      text += "\"key" + std::to_string(repeated) + "\":0}";
      auto ok = json::parse(distinct);
      ASSERT_TRUE(ok.has_value()) << n << ": " << ok.error();
      EXPECT_EQ(ok->size(), n);
      auto v = json::parse_detailed(text);
      ASSERT_FALSE(v.has_value()) << n << " " << repeated;
      EXPECT_EQ(v.error().message.substr(0, v.error().message.find(" at line")),
                "duplicate key \"key" + std::to_string(repeated) + "\"");
      EXPECT_EQ(v.error().offset, distinct.size());  // the repeated key's opening quote
    }
  }
}

TEST(Json, KeepsRepeatedKeysWhenAsked) {
  for (const std::size_t n : {2u, 9u, 17u, 40u}) {
    std::string text = "[{";
    for (std::size_t i = 0; i < n; ++i) text += "\"key" + std::to_string(i) + "\":" + std::to_string(i) + ",";
    // key1 comes again with 99, so the first object has n + 1 members while find_u64 still gives
    // 1. The second object holds key1 once, which shows that repeats_a_key looks at one object and
    // not across siblings.
    text += "\"key1\":99},{\"key1\":1}]";
    auto v = json::parse(text, json::Repeats::keep);
    ASSERT_TRUE(v.has_value()) << n << ": " << v.error();
    const json::Value& o = (*v)[0];
    EXPECT_EQ(o.size(), n + 1);
    EXPECT_TRUE(json::repeats_a_key(o)) << n;
    EXPECT_FALSE(json::repeats_a_key((*v)[1]));
    EXPECT_EQ(json::find_u64(o, "key1"), 1u);  // the first member
    EXPECT_EQ(json::dump(*v), text);
    EXPECT_FALSE(json::parse(text).has_value());
  }
  EXPECT_FALSE(json::repeats_a_key(*json::parse("[1,1]")));
}

TEST(Json, QuotedStringsMatchTheValueWriter) {
  for (const std::string& s : {std::string("plain"), std::string("q\"b\\n\n\x01\x1f\t"), std::string("é\xF0\x9F\x8E\xB9")}) {
    std::string out;
    json::append_quoted(out, s);
    EXPECT_EQ(out, json::dump(json::Value(s)));
    EXPECT_EQ(json::parse(out)->get_ref<const std::string&>(), s);
  }
}

TEST(Json, ReportsWhereATextIsWrong) {
  struct Case {
    std::string text;
    std::string message;
    // line and column count from 1, offset from 0. column counts characters while offset counts
    // bytes: in the case with a two-byte character before x, x is at offset 7 and at column 7,
    // where plain ASCII would give column 8. A leading byte order mark takes three bytes but no
    // column.
    std::size_t line, column, offset;
    // True when the text stopped before the document was complete, false when something already
    // read is wrong, so a caller can tell a partial file from a malformed one.
    bool ended_early;
  };
  const std::string deep = std::string(513, '[');
  // The reported place is where the trouble starts, not where the reader noticed it: the opening
  // quote of a repeated key, the first character of an integer out of range, the backslash of an
  // unpaired surrogate, the first byte of a broken UTF-8 sequence. Early ends point just past the
  // last byte.
  const Case cases[] = {
      // Cut short.
      {"", "the text is empty at line 1, column 1", 1, 1, 0, true},
      {" \n  ", "the text is empty at line 2, column 3", 2, 3, 4, true},
      {"{\"a\":", "the text ends early (expected a value) at line 1, column 6", 1, 6, 5, true},
      {"[1,", "the text ends early (expected a value) at line 1, column 4", 1, 4, 3, true},
      {"[1", "the text ends early (expected ',' or ']') at line 1, column 3", 1, 3, 2, true},
      {"{\"a\":1", "the text ends early (expected ',' or '}') at line 1, column 7", 1, 7, 6, true},
      {"{\"a\"", "the text ends early (expected ':') at line 1, column 5", 1, 5, 4, true},
      {"{", "the text ends early (expected a key or '}') at line 1, column 2", 1, 2, 1, true},
      {"{\"a\":1,", "the text ends early (expected a key) at line 1, column 8", 1, 8, 7, true},
      {"\"abc", "the text ends early inside a string at line 1, column 5", 1, 5, 4, true},
      {"\"\\", "the text ends early inside a string at line 1, column 3", 1, 3, 2, true},
      {"\"\\u12", "the text ends early inside a string at line 1, column 6", 1, 6, 5, true},
      {"\"\\uD83D", "the text ends early inside a string at line 1, column 8", 1, 8, 7, true},
      {"\"\\uD83D\\", "the text ends early inside a string at line 1, column 9", 1, 9, 8, true},
      {"\"\xF0\x9F\x98", "the text ends early inside a string at line 1, column 3", 1, 3, 4, true},
      {"tru", "the text ends early (expected 'true') at line 1, column 4", 1, 4, 3, true},
      {"-", "the text ends early inside a number (expected a digit) at line 1, column 2", 1, 2, 1, true},
      {"[1.", "the text ends early inside a number (expected a digit) at line 1, column 4", 1, 4, 3, true},
      {"1e+", "the text ends early inside a number (expected a digit) at line 1, column 4", 1, 4, 3, true},
      // Wrong where it stands.
      {"[1] [2]", "unexpected '[' after the document at line 1, column 5", 1, 5, 4, false},
      {"{\"a\":1,\"a\":2}", "duplicate key \"a\" at line 1, column 8", 1, 8, 7, false},
      {"{\"q\\\"\":1,\"q\\\"\":2}", "duplicate key \"q\\\"\" at line 1, column 10", 1, 10, 9, false},
      {"[1,]", "unexpected ']', expected a value at line 1, column 4", 1, 4, 3, false},
      {"{\"a\":1,}", "unexpected '}', expected a key at line 1, column 8", 1, 8, 7, false},
      {"{1:2}", "unexpected '1', expected a key or '}' at line 1, column 2", 1, 2, 1, false},
      {"{\"a\" 1}", "unexpected '1', expected ':' at line 1, column 6", 1, 6, 5, false},
      {"[1 2]", "unexpected '2', expected ',' or ']' at line 1, column 4", 1, 4, 3, false},
      {"[1,\n  2,\n  x]", "unexpected 'x', expected a value at line 3, column 3", 3, 3, 11, false},
      {"[\"\xC3\xA9\", x]", "unexpected 'x', expected a value at line 1, column 7", 1, 7, 7, false},
      {"\xEF\xBB\xBF x", "unexpected 'x', expected a value at line 1, column 2", 1, 2, 4, false},
      {"nulx", "unexpected 'x', expected 'null' at line 1, column 4", 1, 4, 3, false},
      {"NaN", "unexpected 'N', expected a value at line 1, column 1", 1, 1, 0, false},
      {"01", "a number may not start with a leading zero at line 1, column 2", 1, 2, 1, false},
      {"-x", "unexpected 'x' in a number, expected a digit at line 1, column 2", 1, 2, 1, false},
      {"1.e5", "unexpected 'e' in a number, expected a digit at line 1, column 3", 1, 3, 2, false},
      {"+1", "unexpected '+', expected a value at line 1, column 1", 1, 1, 0, false},
      {"18446744073709551616",
       "integer outside the 64-bit range (-9223372036854775808 to 18446744073709551615) at line 1, column 1", 1, 1, 0,
       false},
      {"[0, -9223372036854775809]",
       "integer outside the 64-bit range (-9223372036854775808 to 18446744073709551615) at line 1, column 5", 1, 5, 4,
       false},
      {"\"a\nb\"", "control character U+000A in a string (write it as an escape) at line 1, column 3", 1, 3, 2, false},
      {"\"\\x\"", "invalid escape: 'x' after a backslash in a string at line 1, column 3", 1, 3, 2, false},
      {"\"\\u12G4\"", "unexpected 'G' in a \\u escape, expected a hex digit at line 1, column 6", 1, 6, 5, false},
      {"\"\\uDC00\"", "unpaired surrogate \\uDC00 in a string at line 1, column 2", 1, 2, 1, false},
      {"\"\\uD800x\"", "unpaired surrogate \\uD800 in a string at line 1, column 2", 1, 2, 1, false},
      {"\"\\uD800\\u0041\"", "unpaired surrogate \\uD800 in a string at line 1, column 2", 1, 2, 1, false},
      {"\"\\uD800\\n\"", "unpaired surrogate \\uD800 in a string at line 1, column 2", 1, 2, 1, false},
      {"\"\xFF\"", "invalid UTF-8 in a string at line 1, column 2", 1, 2, 1, false},
      {"\"\xC0\xAF\"", "invalid UTF-8 in a string at line 1, column 2", 1, 2, 1, false},          // overlong
      {"\"\xED\xA0\x80\"", "invalid UTF-8 in a string at line 1, column 2", 1, 2, 1, false},      // surrogate
      {"\"\xF4\x90\x80\x80\"", "invalid UTF-8 in a string at line 1, column 2", 1, 2, 1, false},  // past U+10FFFF
      {"\"\xC3(\"", "invalid UTF-8 in a string at line 1, column 2", 1, 2, 1, false},
      {"\xFF", "unexpected byte 0xFF, expected a value at line 1, column 1", 1, 1, 0, false},
      {"\xC3\xA9", "unexpected character U+00E9, expected a value at line 1, column 1", 1, 1, 0, false},
      {"\x01", "unexpected character U+0001, expected a value at line 1, column 1", 1, 1, 0, false},
      {"1\f", "unexpected character U+000C after the document at line 1, column 2", 1, 2, 1, false},
      // A NUL byte is not the end of the text.
      {std::string("[1]\0junk", 8), "unexpected character U+0000 after the document at line 1, column 4", 1, 4, 3,
       false},
      {deep, "nesting deeper than 512 levels at line 1, column 513", 1, 513, 512, false},
  };
  for (const auto& c : cases) {
    auto v = json::parse_detailed(c.text);
    ASSERT_FALSE(v.has_value()) << c.text;
    const auto& e = v.error();
    EXPECT_EQ(e.message, c.message) << c.text;
    EXPECT_EQ(e.line, c.line) << c.text;
    EXPECT_EQ(e.column, c.column) << c.text;
    EXPECT_EQ(e.offset, c.offset) << c.text;
    EXPECT_EQ(e.ended_early, c.ended_early) << c.text;
    EXPECT_EQ(json::parse(c.text).error(), c.message);
  }
}

TEST(Json, ReadsStringsAsUtf8) {
  struct Case {
    const char* text;
    // A std::string and not a char pointer, because one value holds a NUL byte in the middle and
    // would end there.
    std::string value;
  };
  // A surrogate pair becomes one character: D83D and DE00 give 0x10000 + 0x3D * 0x400 + 0x200 =
  // U+1F600, the four bytes F0 9F 98 80. Raw UTF-8 and 0x7F pass through unchanged, and a byte
  // order mark in front is skipped.
  const Case cases[] = {
      {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {R"("\u00e9\u20AC\uD83D\uDE00")", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF\x7F\"", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF\x7F"},
      {R"("a\u0000b")", std::string("a\0b", 3)},
      {"\xEF\xBB\xBF\"bom\"", "bom"},
  };
  for (const auto& c : cases) {
    auto v = json::parse(c.text);
    ASSERT_TRUE(v.has_value()) << c.text << ": " << v.error();
    EXPECT_EQ(json::as_str(*v), c.value) << c.text;
  }
}

TEST(Json, NestingUpToTheLimitRoundTrips) {
  for (const auto& [open, inner, close] : {std::tuple{"[", "1", "]"}, std::tuple{"{\"k\":", "[]", "}"}}) {
    // The inner "[]" is a level of its own, so one wrapper fewer reaches the limit: 511 objects
    // and the array make 512. The inner 1 adds no level and takes 512 arrays.
    const std::size_t depth = json::max_depth - (std::string_view(inner) == "[]" ? 1 : 0);
    const std::string text = nested(depth, open, inner, close);
    auto v = json::parse(text);
    ASSERT_TRUE(v.has_value()) << v.error();
    EXPECT_EQ(json::dump(*v), text);
    auto again = json::parse(json::dump_pretty(*v));
    ASSERT_TRUE(again.has_value()) << again.error();
    EXPECT_EQ(json::dump(*again), text);
    // One level more is refused at its opening bracket.
    auto deeper = json::parse_detailed(nested(depth + 1, open, inner, close));
    ASSERT_FALSE(deeper.has_value());
    EXPECT_NE(deeper.error().message.find("nesting deeper than 512 levels"), std::string::npos);
  }
  // Far deeper text is refused without exhausting the stack.
  auto v = json::parse_detailed(std::string(100000, '['));
  ASSERT_FALSE(v.has_value());
  EXPECT_EQ(v.error().column, 513u);
}

TEST(Json, WritesValuesDeeperThanAnyDocument) {
  // A value built in code has no depth limit; the writers do not recurse.
  json::Value v = json::Value::array();
  for (int i = 0; i < 100000; ++i) {
    json::Value outer = json::Value::array();
    // Moving passes the nest built so far into its new outer array. A copy would duplicate the
    // full depth in each of the 100000 rounds.
    outer.get_ref<json::Value::array_t&>().push_back(std::move(v));
    v = std::move(outer);
  }
  const std::string text = json::dump(v);
  EXPECT_EQ(text, std::string(100001, '[') + std::string(100001, ']'));
  json::Value pretty_one = json::Value::array();
  pretty_one.push_back(json::Value::array());
  EXPECT_EQ(json::dump_pretty(pretty_one), "[\n  []\n]");
}

// JSON has no spelling for NaN or an infinity, so both are written as null and do not come back as
// numbers. 2.0 keeps its point so that reading it again gives a float.
TEST(Json, WritesNumbersAndPrettyLayout) {
  json::Value v = json::Value::object();
  v["whole"] = 2.0;
  v["small"] = 1e-7;
  v["nan"] = std::numeric_limits<double>::quiet_NaN();
  v["inf"] = -std::numeric_limits<double>::infinity();
  v["list"] = json::Value::array({1, 0.5});
  v["empty"] = json::Value::object();
  EXPECT_EQ(json::dump(v), R"({"whole":2.0,"small":1e-7,"nan":null,"inf":null,"list":[1,0.5],"empty":{}})");
  EXPECT_EQ(json::dump_pretty(v),
            "{\n  \"whole\": 2.0,\n  \"small\": 1e-7,\n  \"nan\": null,\n  \"inf\": null,\n  \"list\": [\n    1,\n"
            "    0.5\n  ],\n  \"empty\": {}\n}");
  json::Value s = "tab\tquote\"back\\\x01\x1f\x7f\xC3\xA9";
  EXPECT_EQ(json::dump(s), "\"tab\\tquote\\\"back\\\\\\u0001\\u001f\x7f\xC3\xA9\"");
}

TEST(Json, RoundTripsThroughBothWriters) {
  const char* texts[] = {
      R"({"a":[1,-2,3.5,"x",true,false,null,{}],"b":{"c":[[]],"d":"\u0000\n\"\\"},"":0})",
      R"([1e300,-5e-324,0.30000000000000004,18446744073709551615,-9223372036854775808])",
      R"("\ud83d\ude00 \u00e9")",
      "[[[[{\"deep\":[[[{}]]]}]]]]",
  };
  for (const char* text : texts) {
    auto v = json::parse(text);
    ASSERT_TRUE(v.has_value()) << text << ": " << v.error();
    const std::string compact = json::dump(*v);
    for (const std::string& written : {compact, json::dump_pretty(*v)}) {
      auto again = json::parse(written);
      ASSERT_TRUE(again.has_value()) << written << ": " << again.error();
      EXPECT_EQ(json::dump(*again), compact);
    }
  }
}

namespace {

// Random documents written the many ways JSON allows: escapes, exponents,
// white space, numbers beyond every range, repeated keys.
class Writer {
 public:
  // The whole run of documents follows from the seed, so a failing text appears again on the next
  // run. Adding or reordering a pick changes the documents after it.
  explicit Writer(std::uint32_t seed) : rng_{seed} {}

  std::string document() {
    out_.clear();
    space();
    value(0);
    space();
    return out_;
  }

  // A random edit of a document: most make it invalid, some not.
  std::string mutate(std::string text) {
    static const char bytes[] = {'"', '\\', ',', ':', '[', ']', '{', '}', '0', '-', '.', 'e', 'u', ' ', '\n',
                                 '\x01', '\x7f', '\x80', '\xC3', '\xED', '\xF4', '\xFF'};
    // An empty text must not reach pick, whose modulo by 0 is undefined. Index 0 still suits an
    // insertion there, and the other two edits skip empty text. Edits work on bytes, so they can
    // split an escape or a UTF-8 character.
    const std::size_t at = text.empty() ? 0 : pick(static_cast<std::uint32_t>(text.size()));
    switch (pick(3)) {
      case 0: if (!text.empty()) text.erase(at, 1); break;
      case 1: text.insert(at, 1, bytes[pick(sizeof bytes)]); break;
      default: if (!text.empty()) text[at] = bytes[pick(sizeof bytes)]; break;
    }
    return text;
  }

 private:
  std::uint32_t pick(std::uint32_t n) { return rng_.next() % n; }

  void space() {
    static const char* const spaces[] = {"", "", "", " ", "\n", "\t", "\r\n  "};
    out_ += spaces[pick(7)];
  }

  void digits(int count) {
    for (int i = 0; i < count; ++i) out_ += static_cast<char>('0' + pick(10));
  }

  void number() {
    if (pick(2)) out_ += '-';
    if (pick(4) == 0) {
      out_ += '0';
    } else {
      out_ += static_cast<char>('1' + pick(9));
      // Usually 0 to 5 more digits, but one time in eight 0 to 23, for up to 24 in total where 64
      // bits hold at most 20. After a leading 0 no digit may follow, so that branch adds none.
      digits(static_cast<int>(pick(pick(8) == 0 ? 24 : 6)));  // sometimes past 64 bits
    }
    if (pick(2)) {
      out_ += '.';
      digits(1 + static_cast<int>(pick(pick(6) == 0 ? 30 : 4)));
    }
    if (pick(3) == 0) {
      out_ += pick(2) ? 'e' : 'E';
      if (pick(2)) out_ += pick(2) ? '+' : '-';
      digits(1 + static_cast<int>(pick(3)));  // up to 999: overflow and underflow both
    }
  }

  void string() {
    static const char* const pieces[] = {
        "a", "Z", " ", "~", "\x7f", "\\\"", "\\\\", "\\/", "\\b", "\\f", "\\n", "\\r", "\\t", "\\u0000", "\\u001f",
        "\\u00e9", "\\uFFFF", "\\ud83d\\ude00", "\\uDBFF\\uDFFF", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80",
        "\xF4\x8F\xBF\xBF", "\\ud800", "\\udc00x"};
    out_ += '"';
    const std::uint32_t n = pick(6);
    // The last two of the 25 pieces carry a lone surrogate, and just one draw in ten can reach
    // them, so most strings stay valid. If the first is followed directly by the second, they join
    // into a valid pair. A new valid piece belongs before those two, with both counts raised by
    // one.
    for (std::uint32_t i = 0; i < n; ++i) out_ += pieces[pick(pick(10) == 0 ? 25 : 23)];
    out_ += '"';
  }

  void key() {
    static const char* const keys[] = {"\"a\"", "\"b\"", "\"c\"", "\"d\"", "\"e\"", "\"f\"", "\"g\"", "\"h\"",
                                       "\"i\"", "\"j\"", "\"\\u0061\"", "\"\""};
    // The escaped spelling decodes to a, so it collides with the first key. With up to five
    // members drawn from twelve spellings, repeated keys turn up often.
    out_ += keys[pick(12)];
  }

  void value(int depth) {
    // From depth 5 on, kinds 6 and 7 are out of reach, so the recursion ends with at most five
    // nested containers. Numbers and strings own two kinds each and come up twice as often as
    // null.
    const std::uint32_t kind = pick(depth >= 5 ? 6 : 8);
    switch (kind) {
      case 0: out_ += "null"; break;
      case 1: out_ += pick(2) ? "true" : "false"; break;
      case 2:
      case 3: number(); break;
      case 4:
      case 5: string(); break;
      case 6:
      case 7: {
        const bool object = kind == 7;
        out_ += object ? '{' : '[';
        space();
        const std::uint32_t n = pick(6);
        for (std::uint32_t i = 0; i < n; ++i) {
          if (i) {
            out_ += ',';
            space();
          }
          if (object) {
            key();
            space();
            out_ += ':';
            space();
          }
          value(depth + 1);
          space();
        }
        out_ += object ? '}' : ']';
      }
    }
  }

  vorn_base::XorShift32 rng_;
  std::string out_;
};

// Writes two lower-case hex digits per byte, high half first, to match Python's bytes.hex(). The
// cast matters where char is signed: 0xC3 would otherwise be negative and index before the table.
void hex(std::string& out, std::string_view s) {
  static constexpr char digits[] = "0123456789abcdef";
  for (const char c : s) {
    out += digits[static_cast<unsigned char>(c) >> 4];
    out += digits[static_cast<unsigned char>(c) & 15];
  }
}

// The form the Python side prints too: kinds, exact float bits and bytes.
void canonical(std::string& out, const json::Value& v) {
  // Signed and unsigned integers share the letter i because Python has a single integer type.
  // Members keep their stored order, so a difference in order counts as a disagreement. For
  // {"a":[1,true]} the result is {61:[i1,t]}.
  switch (v.type()) {
    case json::Kind::null: out += 'n'; break;
    case json::Kind::boolean: out += v.get<bool>() ? 't' : 'f'; break;
    case json::Kind::number_unsigned: out += "i" + std::to_string(v.get<std::uint64_t>()); break;
    case json::Kind::number_integer: out += "i" + std::to_string(v.get<std::int64_t>()); break;
    case json::Kind::number_float: {
      const double d = v.get<double>();
      std::uint64_t bits;
      // Comparing the bits as an integer catches a rounding error in the last place and tells -0.0
      // from 0.0, whatever way either side prints floats. 1.0 becomes d4607182418800017408.
      std::memcpy(&bits, &d, 8);
      out += "d" + std::to_string(bits);
      break;
    }
    case json::Kind::string: out += 's'; hex(out, v.get_ref<const std::string&>()); break;
    case json::Kind::array: {
      out += '[';
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ',';
        first = false;
        canonical(out, e);
      }
      out += ']';
      break;
    }
    case json::Kind::object: {
      out += '{';
      bool first = true;
      for (const auto& [k, e] : v.items()) {
        if (!first) out += ',';
        first = false;
        hex(out, k);
        out += ':';
        canonical(out, e);
      }
      out += '}';
      break;
    }
    default: out += '?';
  }
}

// Python's reader with our rules on top: strict UTF-8, no NaN or Infinity, no
// repeated keys, integers within 64 bits, no unpaired surrogates.
constexpr const char* python_reader = R"PY(
import json, struct, sys

class Obj(list):
    pass

def pairs(ps):
    if len({k for k, _ in ps}) != len(ps):
        raise ValueError('duplicate key')
    return Obj(ps)

def constant(name):
    raise ValueError(name)

def canon(v):
    if v is None: return 'n'
    if v is True: return 't'
    if v is False: return 'f'
    if isinstance(v, int):
        if not -2**63 <= v < 2**64: raise ValueError('range')
        return 'i%d' % v
    if isinstance(v, float): return 'd%d' % struct.unpack('<Q', struct.pack('<d', v))[0]
    if isinstance(v, str): return 's' + v.encode('utf-8').hex()
    if isinstance(v, Obj): return '{' + ','.join(k.encode('utf-8').hex() + ':' + canon(x) for k, x in v) + '}'
    return '[' + ','.join(canon(x) for x in v) + ']'

data = open(sys.argv[1], 'rb').read()
out = []
i = 0
while i < len(data):
    n = int.from_bytes(data[i:i + 4], 'little')
    raw = data[i + 4:i + 4 + n]
    i += 4 + n
    try:
        out.append(canon(json.loads(raw.decode('utf-8'), object_pairs_hook=pairs, parse_constant=constant)))
    except Exception:
        out.append('ERR')
open(sys.argv[2], 'w').write('\n'.join(out) + '\n')
)PY";

}  // namespace

// Agreement covers acceptance and value. Error messages are not compared, as Python's side prints
// ERR for each refusal.
TEST(Json, AgreesWithPythonOnRandomDocuments) {
  if (access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "no /usr/bin/python3";
  Writer writer(20240611u);
  std::vector<std::string> texts;
  for (int i = 0; i < 3000; ++i) {
    texts.push_back(writer.document());
    texts.push_back(writer.mutate(texts.back()));
  }
  const std::string base = std::string(VORN_TEST_BINARY_DIR) + "/json_python_" + std::to_string(getpid());
  {
    // The inner scope closes both streams before Python starts; otherwise buffered bytes might not
    // be in the files yet.
    std::ofstream script(base + ".py");
    script << python_reader;
    std::ofstream docs(base + ".in", std::ios::binary);
    for (const auto& t : texts) {
      const auto n = static_cast<std::uint32_t>(t.size());
      // A length in four bytes, lowest first, precedes each text, because a text may itself
      // contain newlines or broken UTF-8. 300 bytes are announced as 2C 01 00 00, and the Python
      // script reads the same layout.
      const char size[4] = {static_cast<char>(n), static_cast<char>(n >> 8), static_cast<char>(n >> 16),
                            static_cast<char>(n >> 24)};
      docs.write(size, 4);
      docs.write(t.data(), static_cast<std::streamsize>(t.size()));
    }
  }
  const std::string command = "/usr/bin/python3 " + base + ".py " + base + ".in " + base + ".out";
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
  std::ifstream answers(base + ".out");
  std::size_t accepted = 0, refused = 0;
  for (const auto& t : texts) {
    std::string python;
    // One line answers one text, in the same order. Strings and keys are printed as hex, so an
    // answer cannot contain a line break of its own.
    ASSERT_TRUE(std::getline(answers, python));
    auto v = json::parse(t);
    std::string ours = "ERR";
    if (v) {
      ours.clear();
      canonical(ours, *v);
    }
    EXPECT_EQ(ours, python) << t << (v ? "" : "\n" + v.error());
    (v ? accepted : refused) += 1;
  }
  // Both kinds of outcome are well represented.
  EXPECT_GT(accepted, 1500u);
  // Without these minimums the test could pass on documents that nearly all fall on one side, for
  // example after a change to Writer.
  EXPECT_GT(refused, 1000u);
  std::remove((base + ".py").c_str());
  std::remove((base + ".in").c_str());
  std::remove((base + ".out").c_str());
}

TEST(Json, SameComparesDocumentsNotLayouts) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  };
  // Object members match by key in whatever order, array elements by position. 8 and 8.0 differ in
  // kind and so are not the same. The two null cases have equal sizes and values, so a missing key
  // must not be taken for a null one.
  const Case cases[] = {
      {R"({"a":1,"b":[2,{"c":3}]})", R"({"b":[2,{"c":3}],"a":1})", true},
      {"8", "8.0", false},
      {"[1,2]", "[2,1]", false},
      {R"({"a":1})", R"({"a":1,"b":2})", false},
      {R"({"a":null})", R"({"b":null})", false},
      {"0.5", "0.5", true},
      {R"("x")", R"("x")", true},
      {"true", "1", false},
  };
  for (const auto& c : cases) {
    const auto a = json::parse(c.a);
    const auto b = json::parse(c.b);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(json::same(*a, *b), c.same) << c.a << " vs " << c.b;
    // Swapping the sides catches a comparison that walks the keys of just one object and misses
    // extra ones in the other.
    EXPECT_EQ(json::same(*b, *a), c.same) << c.b << " vs " << c.a;
  }
  // A built value may hold a non-negative integer signed; it is still 5.
  EXPECT_TRUE(json::same(json::Value(std::int64_t{5}), *json::parse("5")));
  // Both have the same 64 bits, all set, so comparing bit patterns or cast values without looking
  // at the sign would call them equal.
  EXPECT_FALSE(json::same(json::Value(std::int64_t{-1}), json::Value(std::uint64_t{18446744073709551615u})));
}
