/*
 * Pins the behaviour of the UTF-8 helpers: full case mapping, trimming, counting, strict decoding,
 * encoding, character properties and UTF-16 conversion. Most tests run a table or list of inputs
 * through one helper or a related group. Two policies for malformed input run through them: casing
 * and trimming keep bad bytes as they are, while next_scalar stops at them and the UTF-16
 * conversions put U+FFFD in their place. Many inputs are spelled as byte escapes so that the exact
 * encoding under test is visible.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/src/unicode.h"

namespace vu = vorn_base::unicode;
using namespace std::string_view_literals;

TEST(Unicode, LowerCasingIsFullAndRootLocale) {
  struct Case { std::string_view in, out; };
  // A literal such as "A\xFF" "B" is split because a hex escape takes in every hex digit that
  // follows; unsplit, the B would become part of the escape.
  const Case cases[] = {
      {"", ""},
      {"Drums LOOP 42", "drums loop 42"},
      {"ÀÉÎÕÜ Ñ Ç", "àéîõü ñ ç"},
      {"Straße", "straße"},                // ß is already lower case and stays one letter
      {"ẞ", "ß"},                          // capital sharp s
      {"İ", "i\xCC\x87"},                  // full mapping: i and a combining dot above
      {"İstanbul", "i\xCC\x87stanbul"},
      {"I", "i"},                          // the root locale has no dotless-i rule
      {"ΟΔΟΣ", "οδος"},                    // final sigma at the end of a word
      {"ΟΔΟΣ ΣΑ", "οδος σα"},
      {"Σ", "σ"},                          // alone it is not final
      {"ǅ", "ǆ"},                          // title-case digraph
      {"A\xFF" "B", "a\xFF" "b"},          // malformed bytes are copied unchanged
  };
  for (const auto& c : cases) EXPECT_EQ(vu::to_lower(c.in), c.out) << c.in;
  // Growth beyond the input's size (each İ grows from two bytes to three).
  std::string many;
  // The input is 200 bytes and the result 300, so an output buffer sized from the input would be
  // too small.
  for (int i = 0; i < 100; ++i) many += "İ";
  std::string expected;
  for (int i = 0; i < 100; ++i) expected += "i\xCC\x87";
  EXPECT_EQ(vu::to_lower(many), expected);
}

TEST(Unicode, UpperCasingIsFull) {
  // One letter may become two, as ß becomes SS here and the single ligature ﬁ becomes FI below.
  EXPECT_EQ(vu::to_upper("straße"), "STRASSE");
  EXPECT_EQ(vu::to_upper("ǆ"), "Ǆ");
  EXPECT_EQ(vu::to_upper("ﬁ"), "FI");
  EXPECT_EQ(vu::to_upper("i"), "I");
  // Both sigma forms, σ inside the word and ς at its end, map to the same capital, so lower casing
  // has to look at the position to get ς back.
  EXPECT_EQ(vu::to_upper("οδος"), "ΟΔΟΣ");
}

TEST(Unicode, TrimAndCount) {
  struct Case { std::string_view in, trimmed, start, end; };
  // Each row gives the input, then the results of trim, trim_start and trim_end. The one-sided
  // results keep the white space at the other end, and an input of white space alone becomes empty
  // in all three.
  const Case cases[] = {
      {"", "", "", ""},
      {"  a b\t\n", "a b", "a b\t\n", "  a b"},
      {"\xC2\xA0\xE3\x80\x80x\xE2\x80\xA8", "x", "x\xE2\x80\xA8", "\xC2\xA0\xE3\x80\x80x"},  // NBSP, ideographic space, LS
      {"\xE2\x80\x8Bx", "\xE2\x80\x8Bx", "\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},  // zero-width space is not White_Space
      {" \xFF ", "\xFF", "\xFF ", " \xFF"},
      {" \t ", "", "", ""},
  };
  for (const auto& c : cases) {
    // PrintToString escapes the bytes, so a failure message stays readable for invisible or
    // malformed input.
    EXPECT_EQ(vu::trim(c.in), c.trimmed) << testing::PrintToString(c.in);
    EXPECT_EQ(vu::trim_start(c.in), c.start) << testing::PrintToString(c.in);
    EXPECT_EQ(vu::trim_end(c.in), c.end) << testing::PrintToString(c.in);
  }
  EXPECT_EQ(vu::scalar_count(""), 0u);
  // Four letters, a space and one emoji make 6, although é takes two bytes and the emoji four.
  EXPECT_EQ(vu::scalar_count("Café 🎹"), 6u);
  // Malformed input still counts: the stray FF and the cut-off C3 add one each to the letter a.
  EXPECT_EQ(vu::scalar_count("a\xFF\xC3"), 3u);
}

TEST(Unicode, ScalarsDecodeStrictly) {
  struct Case { std::string_view text; bool valid; std::vector<char32_t> scalars; };
  // The valid rows sit on the edges of what is allowed: U+D7FF and U+E000 on either side of the
  // surrogates, and U+10FFFF as the last scalar. For an invalid row, scalars holds what decodes
  // before the bad sequence, so "a\xC3(" gives only the a and never reaches the bracket.
  const Case cases[] = {
      {"", true, {}},
      {"az", true, {U'a', U'z'}},
      {"\x7F", true, {0x7F}},
      {"é", true, {0xE9}},
      {"\xC2\x80", true, {0x80}},
      {"€", true, {0x20AC}},
      {"\xED\x9F\xBF", true, {0xD7FF}},
      {"\xEE\x80\x80", true, {0xE000}},
      {"\xF0\x9F\x8E\xB9", true, {0x1F3B9}},
      {"\xF4\x8F\xBF\xBF", true, {0x10FFFF}},
      {"\x80", false, {}},                     // lone continuation byte
      {"\xC3", false, {}},                     // truncated
      {"\xE2\x82", false, {}},
      {"\xC0\x80", false, {}},                 // overlong NUL
      {"\xC1\xBF", false, {}},                 // overlong
      {"\xE0\x80\xAF", false, {}},             // overlong "/"
      {"\xF0\x80\x80\xAF", false, {}},
      {"\xED\xA0\x80", false, {}},             // high surrogate
      {"\xED\xBF\xBF", false, {}},             // low surrogate
      {"\xF4\x90\x80\x80", false, {}},         // above U+10FFFF
      {"\xF5\x80\x80\x80", false, {}},
      {"\xFF", false, {}},
      {"a\xC3(", false, {U'a'}},               // stops at the bad sequence
  };
  for (const auto& c : cases) {
    EXPECT_EQ(vu::is_valid_utf8(c.text), c.valid) << testing::PrintToString(c.text);
    // next_scalar advances pos past each scalar it returns and gives an empty optional both at the
    // end and at a bad sequence; pos tells the two apart.
    std::size_t pos = 0;
    std::vector<char32_t> got;
    while (auto s = vu::next_scalar(c.text, pos)) got.push_back(*s);
    EXPECT_EQ(got, c.scalars) << testing::PrintToString(c.text);
    if (!c.valid) {
      // Calling again at the bad sequence must fail again without moving, so a caller can rely on
      // pos marking where decoding stopped.
      const std::size_t stuck = pos;
      EXPECT_FALSE(vu::next_scalar(c.text, pos));
      EXPECT_EQ(pos, stuck) << "a failed decode must not move";
    } else {
      EXPECT_EQ(pos, c.text.size());
    }
  }
}

TEST(Unicode, AppendRoundTripsAndReplacesNonScalars) {
  // The values bracket each change of encoded length: 7F is the last one-byte scalar and 80 the
  // first of two bytes, 7FF and 800 bracket the step to three, FFFF and 10000 the step to four.
  for (char32_t c : {U'\0', U'a', char32_t{0x7F}, char32_t{0x80}, char32_t{0x7FF}, char32_t{0x800},
                     char32_t{0xFFFF}, char32_t{0x10000}, char32_t{0x10FFFF}}) {
    std::string out;
    vu::append_utf8(out, c);
    std::size_t pos = 0;
    EXPECT_EQ(vu::next_scalar(out, pos), c);
    EXPECT_EQ(pos, out.size());
  }
  // The first and last surrogate and the first value above the Unicode range have no UTF-8 form,
  // so U+FFFD is written, which is the bytes EF BF BD.
  for (char32_t c : {char32_t{0xD800}, char32_t{0xDFFF}, char32_t{0x110000}}) {
    std::string out;
    vu::append_utf8(out, c);
    EXPECT_EQ(out, "\xEF\xBF\xBD");
  }
}

TEST(Unicode, Properties) {
  for (char32_t c : {U' ', U'\t', U'\n', char32_t{0x0B}, char32_t{0x0C}, U'\r', char32_t{0x85},
                     char32_t{0xA0}, char32_t{0x1680}, char32_t{0x2000}, char32_t{0x2028},
                     char32_t{0x2029}, char32_t{0x202F}, char32_t{0x3000}})
    EXPECT_TRUE(vu::is_white_space(c)) << std::hex << static_cast<unsigned>(c);
  // U+200B and U+FEFF show nothing on screen but lack the White_Space property, so trimming by
  // this property keeps them.
  for (char32_t c : {U'a', U'\0', char32_t{0x200B}, char32_t{0xFEFF}, char32_t{0x1F}})
    EXPECT_FALSE(vu::is_white_space(c)) << std::hex << static_cast<unsigned>(c);

  // U+00AA is a letter of category Lo and U+2170 a small Roman numeral of category Nl. Both have
  // the Lowercase property, so a test for category Ll alone would miss them.
  for (char32_t c : {U'a', U'z', U'ß', U'é', U'σ', U'ς', char32_t{0xAA}, char32_t{0x2170}})
    EXPECT_TRUE(vu::is_lowercase(c)) << std::hex << static_cast<unsigned>(c);
  // U+01C5 is title case, which is neither lower nor upper, and U+4E00 belongs to a script without
  // case.
  for (char32_t c : {U'A', U'1', U'-', U'Σ', char32_t{0x01C5}, char32_t{0x4E00}})
    EXPECT_FALSE(vu::is_lowercase(c)) << std::hex << static_cast<unsigned>(c);

  // Letter numbers count as alphabetic; digits and other numbers do not.
  for (char32_t c : {U'a', U'Z', U'é', U'Ω', char32_t{0x4E00}, char32_t{0x2167}})
    EXPECT_TRUE(vu::is_alphabetic(c)) << std::hex << static_cast<unsigned>(c);
  // U+0663 is a decimal digit outside ASCII; U+00BD and U+00B2 are numbers that are not decimal
  // digits.
  for (char32_t c : {U'0', U'9', char32_t{0x0663}, char32_t{0x00BD}, char32_t{0x00B2}, U' ', U'_'})
    EXPECT_FALSE(vu::is_alphabetic(c)) << std::hex << static_cast<unsigned>(c);

  for (char32_t c : {U'a', U'Z', U'0', U'9', U'é', U'Ω', char32_t{0x0663}, char32_t{0x4E00}})
    EXPECT_TRUE(vu::is_alphanumeric(c)) << std::hex << static_cast<unsigned>(c);
  for (char32_t c : {char32_t{0x00BD}, char32_t{0x2167}, char32_t{0x00B2}})  // numbers beyond Nd
    EXPECT_TRUE(vu::is_alphanumeric(c)) << std::hex << static_cast<unsigned>(c);
  for (char32_t c : {U' ', U'-', U'_', U'!', char32_t{0x00B7}, char32_t{0x1F3B9}})
    EXPECT_FALSE(vu::is_alphanumeric(c)) << std::hex << static_cast<unsigned>(c);
}

TEST(Unicode, LowerCasingFromManyThreads) {
  std::vector<std::thread> threads;
  // Each thread counts in its own element, so no lock is needed, and the counts are read only
  // after the joins.
  std::vector<int> wrong(4, 0);
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i)
        if (vu::to_lower("ΟΔΟΣ İ Café") != "οδος i\xCC\x87 café") ++wrong[t];
    });
  for (auto& th : threads) th.join();
  for (int w : wrong) EXPECT_EQ(w, 0);
}

TEST(Unicode, Utf16LengthAndConversion) {
  EXPECT_EQ(vu::utf16_length(""), 0u);
  EXPECT_EQ(vu::utf16_length("abc"), 3u);
  EXPECT_EQ(vu::utf16_length("é"), 1u);
  EXPECT_EQ(vu::utf16_length("\xF0\x9F\x8E\xB9"), 2u);  // above U+FFFF: a surrogate pair
  // The malformed byte counts as one unit, which matches the single U+FFFD that to_utf16 writes
  // for it.
  EXPECT_EQ(vu::utf16_length("a\xFF" "b"), 3u);
  // U+1F3B9 less 0x10000 is 0xF3B9. Its upper ten bits, 0x3C, give D83C and its lower ten, 0x3B9,
  // give DFB9.
  EXPECT_EQ(vu::to_utf16("a\xF0\x9F\x8E\xB9é"), (std::u16string{u'a', 0xD83C, 0xDFB9, u'é'}));
  EXPECT_EQ(vu::from_utf16(vu::to_utf16("a\xF0\x9F\x8E\xB9é")), "a\xF0\x9F\x8E\xB9é");
  const std::string fffd = "\xEF\xBF\xBD";
  EXPECT_EQ(vu::from_utf16(std::u16string{u'a', 0xD83C}), "a" + fffd);
  EXPECT_EQ(vu::from_utf16(std::u16string{0xDFB9, u'b'}), fffd + "b");
  // Only the first high surrogate is unpaired. The second must still join the low one after it, so
  // replacing the first may not consume the unit that follows.
  EXPECT_EQ(vu::from_utf16(std::u16string{0xD83C, 0xD83C, 0xDFB9}), fffd + "\xF0\x9F\x8E\xB9");
  EXPECT_EQ(vu::to_utf16("\xFF"), std::u16string{0xFFFD});
}
