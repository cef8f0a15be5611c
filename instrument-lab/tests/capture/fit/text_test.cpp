// The fit's text helpers and its fixed probe material.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/src/unicode.h"
#include "instrument-lab/src/capture/fit/mod.h"
#include "instrument/src/compile/document.h"

namespace fit = vorn_instrument_lab::capture::fit;
namespace json = vorn_base::json;

TEST(FitText, IdPart) {
  // Characters outside the id alphabet become dashes, and an id that would not start with a letter
  // gets a "c" in front. The two-byte letter in the fourth case yields one dash, as does the lone
  // invalid byte in the last. The literals are split after the hex escapes because a following "b"
  // or "a" would be read as another hex digit.
  const std::vector<std::pair<std::string, std::string>> cases{
      {"My Piano 2", "my-piano-2"}, {"2nd take", "c2nd-take"}, {"", "c"},
      {"\xC3\x9C" "ber", "c-ber"},  {"captured", "captured"},  {"a_b-c", "a_b-c"},
      {std::string(70, 'a'), std::string(64, 'a')}, {"_x", "c_x"}, {"\xFF" "a", "c-a"}};
  for (const auto& [in, out] : cases) EXPECT_EQ(fit::id_part(in), out) << in;
}

TEST(FitText, Words) {
  using W = std::vector<std::string>;
  // "Dusty" is dropped for its capital letter. The fallback word stays out because "warm"
  // survives, and "captured" closes the list without being doubled.
  EXPECT_EQ(fit::words({"warm", "Dusty", "captured"}, "clean"), (W{"warm", "captured"}));
  EXPECT_EQ(fit::words({}, "clean"), (W{"clean", "captured"}));
  // "captured" alone does not count as a description, so the fallback is still added in front.
  EXPECT_EQ(fit::words({"captured"}, "room"), (W{"room", "captured"}));
  // The repeated "a" is dropped and the list ends at eight words. "captured" holds the last place,
  // so "g" is the seventh and "h" is lost.
  EXPECT_EQ(fit::words({"a", "b", "a", "c", "d", "e", "f", "g", "h"}, "x"),
            (W{"a", "b", "c", "d", "e", "f", "g", "captured"}));
  // Lowercase beyond ASCII counts; a word longer than 24 bytes does not.
  EXPECT_EQ(fit::words({"\xC3\xBC" "ber", std::string(25, 'a'), "two words", "x2-y"}, "r"),
            (W{"\xC3\xBC" "ber", "two words", "x2-y", "captured"}));
}

TEST(FitText, ShortKeeps280AndCuts281AtASpace) {
  std::string exact;
  while (exact.size() < 280) exact += "word ";
  // Fifty-six copies of the five-character "word " make exactly 280, so the resize keeps the
  // length fixed even if the filler text changes.
  exact.resize(280);
  EXPECT_EQ(fit::short_text(exact), exact);
  const std::string longer = exact + "x";
  const std::string cut = fit::short_text(longer);
  EXPECT_TRUE(cut.ends_with("\u2026")) << cut;
  EXPECT_LE(vorn_base::unicode::scalar_count(cut), 280u);
  // The last space within the first 279 characters, which leave room for the ellipsis, is at index
  // 274. The cut drops that space too, so the result has 275 characters.
  EXPECT_EQ(cut, longer.substr(0, 274) + "\u2026");
  // 281 characters that are each two bytes still count as 281.
  std::string wide;
  // The 140 pairs of letter and space make 280 characters and the last letter makes 281, in 422
  // bytes. The limit therefore has to count characters, not bytes.
  for (int i = 0; i < 140; ++i) wide += "\xC3\xA9 ";
  wide += "\xC3\xA9";
  EXPECT_EQ(vorn_base::unicode::scalar_count(wide), 281u);
  EXPECT_TRUE(fit::short_text(wide).ends_with("\u2026"));
  // With no space to cut at, no part of the word is kept and the ellipsis stands alone.
  EXPECT_EQ(fit::short_text(std::string(300, 'a')), "\u2026");
}

TEST(FitProbes, PhrasesPlaceTheirNotes) {
  const auto pluck = fit::probe_phrase(0);
  ASSERT_EQ(pluck.notes.size(), 7u);
  // These are the last four of the seven notes, half a second apart and half a second long, so
  // they follow one another without a gap when the argument is 0.
  const double starts[] = {10.9, 11.4, 11.9, 12.4};
  for (int i = 0; i < 4; ++i) {
    EXPECT_NEAR(pluck.notes[3 + i].start, starts[i], 1e-12);
    EXPECT_EQ(pluck.notes[3 + i].duration, 0.5);
  }
  EXPECT_EQ(pluck.tail, 0);
  // The last note moves from 12.4 s to 16.6 s, which is 4.2 s or three times the 1.4 passed in.
  EXPECT_NEAR(fit::probe_phrase(1.4).notes[6].start, 16.6, 1e-12);
  const auto chime = fit::room_phrase(1.5);
  ASSERT_EQ(chime.notes.size(), 4u);
  for (int i = 0; i < 4; ++i) EXPECT_NEAR(chime.notes[i].start, 0.5 + 2.0 * i, 1e-12);
  EXPECT_EQ(chime.tail, 1.5);
  EXPECT_EQ(chime.rate, 48000u);
  // The last note starts at 6.5 s and is released at 7.0 s; the tail of 1.5 s then ends the phrase
  // at 8.5 s.
  EXPECT_NEAR(chime.last_release() + chime.tail, 8.5, 1e-12);
}

TEST(FitProbes, TheTwoProbesDifferOnlyWhereTheyShould) {
  auto pluck = fit::probe_definition();
  auto chime = fit::room_probe_definition();
  for (const auto* d : {&pluck, &chime}) {
    // Compilation has to be tried before the loop further down empties the modes and blanks other
    // fields.
    const auto compiled = vorn_instrument::compile::compile_value(*d);
    EXPECT_TRUE(compiled.has_value()) << (compiled ? "" : compiled.error().text());
  }
  EXPECT_EQ(json::dump(pluck["bus"]), R"([{"type":"gain","value":0.1},{"type":"compressor","preset":"suite"},{"type":"trim","balance_db":24,"gain":1.5}])");
  EXPECT_EQ(json::dump(pluck["voice"]["sources"][0]["modes"][0]), R"({"ratio":1.0,"level":1.0,"attack":0.002,"decay":2.5})");
  EXPECT_EQ(json::dump(chime["voice"]["sources"][0]["modes"][0]), R"({"ratio":1.0,"level":0.3,"attack":0.001,"decay":20})");
  EXPECT_EQ(json::dump(chime["voice"]["sources"][0]["drop_above"]), R"({"fraction_of_sr":0.45,"at_limit":"drop"})");
  // Blanks the fields that are meant to differ, in place, so the exact values have to be checked
  // before this point.
  for (auto* d : {&pluck, &chime}) {
    (*d)["name"] = "";
    (*d)["description"] = "";
    (*d)["voice"]["sources"][0]["modes"] = json::Value::array();
    (*d)["voice"]["sources"][0]["drop_above"]["fraction_of_sr"] = 0.0;
  }
  // Whatever was not blanked must be identical, so a new difference between the probes fails here
  // until it is added to the loop.
  EXPECT_EQ(json::dump(pluck), json::dump(chime));
}
