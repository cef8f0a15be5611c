// The capture's treatment of what it fitted, on hand-made profiles and
// chains: the blocks a comparison calls for, the texts for what it will not
// do, and the noise it takes out.
#include "mcp/src/treatment/treatment.h"

#include <gtest/gtest.h>

#include "base/src/json.h"
#include "instrument/src/chain/apply_character.h"
#include "instrument/src/chain/character.h"
#include "mcp/src/yardstick/yardstick.h"

namespace vorn_mcp::treatment {
namespace {

namespace json = vorn_base::json;
namespace fit = vorn_instrument_lab::capture::fit;

// A text that does not parse fails the test but gives a default Value, so the test goes on.
Value parse(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : Value();
}

// Every band at -20 dB, with the given ones moved.
tone::Profile profile(std::initializer_list<std::pair<double, double>> moved = {}) {
  // A frequency is compared exactly with the band centres, so one that is no centre moves nothing
  // and raises no error. Width and level spread are not set here; tests that need them do so
  // themselves.
  tone::Profile p;
  p.bands.fill(-20.0);
  for (const auto& [hz, db] : moved)
    for (std::size_t b = 0; b < tone::band_count; ++b)
      if (tone::band_centres[b] == hz) p.bands[b] = -20.0 + db;
  p.level_db = -18.4;
  return p;
}

// The eq has no bands and there is no compressor, so nothing in this chain stands in the way of
// level holding.
const Value plain = parse(R"({"id": "x-attitude", "chain": [{"type": "eq", "id": "tone", "bands": []}]})");

TEST(Treatment, BandsTheEqTakes) {
  // The gain is record minus instrument, here the move itself. 1.4 dB is too little to act on. 12
  // dB is held at 6 at 63 Hz and at 9 at 125 Hz. A cut is taken at 250 Hz but not at 4 kHz. Of
  // seven candidates the smallest, 2 dB at 63 Hz, drops out; when 63 and 125 Hz both ask for 2 dB,
  // 125 Hz does.
  const struct {
    const char* name;
    tone::Profile record;
    std::vector<std::pair<double, double>> bands;
  } cases[] = {
      {"close everywhere", profile({{63, 1.4}, {4000, -1.4}}), {}},
      {"lowest and top octave never", profile({{31.5, 12}, {16000, -12}}), {}},
      {"a dark top is not cut", profile({{4000, -4}}), {}},
      {"a bright top is raised", profile({{4000, 4}}), {{4000, 4}}},
      {"the low mids may be cut", profile({{250, -5}}), {{250, -5}}},
      {"6 dB below 100 Hz, 9 above", profile({{63, 12}, {125, 12}}), {{63, 6}, {125, 9}}},
      {"the six largest of seven, by frequency",
       profile({{63, 2}, {125, 3}, {250, 4}, {500, 5}, {1000, 6}, {2000, 7}, {4000, 8}}),
       {{125, 3}, {250, 4}, {500, 5}, {1000, 6}, {2000, 7}, {4000, 8}}},
      {"a tie for the last place goes to the lower band",
       profile({{63, 2}, {125, 2}, {250, 4}, {500, 5}, {1000, 6}, {2000, 7}, {4000, 8}}),
       {{63, 2}, {250, 4}, {500, 5}, {1000, 6}, {2000, 7}, {4000, 8}}},
  };
  for (const auto& c : cases) {
    const Plan p = plan(c.record, profile(), plain);
    // Whole dB steps from -20 are exact in a double, so the gains can be compared with plain
    // equality.
    EXPECT_EQ(p.bands, c.bands) << c.name;
    // kept has eight entries whether no band or six are planned.
    EXPECT_EQ(p.kept.size(), 8u) << c.name;
  }
  const Plan dark = plan(profile({{4000, -4}}), profile(), plain);
  EXPECT_EQ(dark.left_out, (std::vector<std::string>{
                               "4 kHz is 4.0 dB darker on the record: not cut (a dark record is not a muted instrument; "
                               "shape the voice instead if it must be darker)"}));
  // A plan that holds only left-out texts still counts as empty.
  EXPECT_TRUE(dark.empty());
  EXPECT_EQ(json::dump(close_answer(parse("{}"), dark)["reading"]),
            R"("the record already sits within 1.5 dB of the instrument with the fitted character in every band; nothing added")");
}

TEST(Treatment, LevelHoldingAndWidth) {
  tone::Profile record = profile(), instrument = profile();
  record.level_spread_db = 4;
  instrument.level_spread_db = 10;
  const Plan held = plan(record, instrument, plain);
  // The ratio is the instrument's spread over the record's: 10 / 4 = 2.5.
  ASSERT_TRUE(held.level);
  EXPECT_EQ(json::dump(*held.level), R"({"type":"compressor","id":"hold","detector":"rms","threshold_db":-18.0,)"
                                     R"("ratio":2.5,"knee_db":6,"attack":0.03,"release":0.3})");
  // The profiles are the same as above, so it is the compressor already in the chain that stops a
  // second one. The plan gives the reason as a text.
  const Plan has = plan(record, instrument, parse(R"({"chain": [{"type": "compressor"}]})"));
  EXPECT_FALSE(has.level);
  EXPECT_EQ(has.left_out, (std::vector<std::string>{"level holding: the record's level spreads 4 dB against 10 dB, "
                                                    "but the fit already has a compressor; tune its ratio by hand"}));
  record.level_spread_db = 0.5;  // the ratio's divisor is at least 1 dB, and the ratio at most 4
  // 10 / 1 = 10, held at 4.
  EXPECT_EQ((*plan(record, instrument, plain).level)["ratio"], 4.0);
  record.level_spread_db = 15;
  const Plan dynamic = plan(record, instrument, plain);
  // 15 dB against 10 would need a ratio below 1, so there is a text and no block.
  EXPECT_FALSE(dynamic.level);
  EXPECT_EQ(dynamic.left_out, (std::vector<std::string>{"level holding: the record is more dynamic (15 dB of spread "
                                                        "against 10 dB); a compressor cannot add that"}));

  tone::Profile wide = profile(), narrow = profile();
  wide.width = 0.5;
  narrow.width = 0.01;
  // 0.5 over 0.01 would be a factor of 50, yet an instrument this narrow gets no width block, only
  // a text.
  const Plan mono = plan(wide, narrow, plain);
  EXPECT_FALSE(mono.width);
  EXPECT_EQ(mono.left_out, (std::vector<std::string>{"width: the record is 0.50 wide, the instrument plays mono here; "
                                                     "a width block cannot widen mono (use a chorus or the environment)"}));
  wide.width = 0.1;
  narrow.width = 0.05;
  // Twice as wide, but only 0.05 apart: neither a block nor a text, unlike the mono case.
  const Plan near = plan(wide, narrow, plain);
  EXPECT_TRUE(near.empty());
  EXPECT_TRUE(near.left_out.empty());
  wide.width = 0.9;
  narrow.width = 0.6;
  // 0.9 / 0.6 = 1.5.
  EXPECT_EQ((*plan(wide, narrow, plain).width)["width"], 1.5);
}

TEST(Treatment, TheTreatedAttitudeAndItsReading) {
  // Chosen so that all three blocks are called for: EQ at 63 Hz (12 dB held at 6) and 4 kHz, a
  // ratio of 8 / 4 = 2, and a width of 0.9 / 0.6 = 1.5. The 3.04 dB shows the rounding, as the
  // gain comes out as 3.0.
  tone::Profile record = profile({{63, 12}, {4000, 3.04}}), instrument = profile();
  record.level_spread_db = 4;
  instrument.level_spread_db = 8;
  record.width = 0.9;
  instrument.width = 0.6;
  Plan p = plan(record, instrument, plain);
  const Value attitude = treated(plain, p);
  std::vector<std::string> types;
  for (const Value& block : attitude["chain"]) types.push_back(block["id"]);
  // The fit's own block comes first, then level, EQ and width. The index below depends on this
  // order: chain[2] is the EQ.
  EXPECT_EQ(types, (std::vector<std::string>{"tone", "hold", "match", "image"}));
  EXPECT_EQ(json::dump(attitude["chain"][2]["bands"][1]), R"({"shape":"peak","frequency":4000.0,"q":1.4,"gain_db":3.0})");
  EXPECT_EQ(json::dump(plain["chain"]).find("hold"), std::string::npos);  // the fit's own is untouched

  // The instrument as measured with the treatment on. Its width stays unset, which the answer
  // gives as null, and the spread of 5.04 is rounded to 5.0.
  tone::Profile after = profile({{63, 1}, {4000, 0.2}});
  after.level_spread_db = 5.04;
  const Value answer = treated_answer(parse(R"({"id": "glass"})"), "glass", p, record, after);
  EXPECT_EQ(answer["reading"], "Against glass on the record's notes the treatment adds: EQ +6.0 dB at 63 Hz, +3.0 dB "
                               "at 4 kHz; a slow compressor holding the level in (2.0:1); width x1.5.");
  EXPECT_EQ(json::dump(answer["fitted"][1]["level_spread_db"]), R"({"record":4.0,"before":8.0,"after":5.0})");
  EXPECT_EQ(json::dump(answer["fitted"][2]), R"j({"block":"attitude.image (width)","what":"the record's stereo width",)j"
                                             R"j("width":1.5,"record":0.9,"before":0.6,"after":null})j");
  // The differences are record minus instrument: 12 dB before, and 12 - 1 = 11 after. The list
  // begins at 63 Hz, not at the lowest octave.
  EXPECT_EQ(json::dump(answer["bands_db"][0]), R"({"hz":63.0,"before_db":12.0,"after_db":11.0})");
  // Without a second measurement the answer is still built, with null in place of the value after.
  const Value unchecked = treated_answer(parse("{}"), "glass", p, record, std::nullopt);
  EXPECT_TRUE(unchecked["bands_db"][0]["after_db"].is_null());
}

TEST(Treatment, RefiningNeverCutsTheTop) {
  Plan p;
  p.bands = {{63, 6}, {1000, 3}, {2000, 2}, {8000, 4}};
  // Residuals: 63 Hz still 2 dB short, 1 kHz within 1 dB, the top over-lifted.
  const tone::Profile record = profile({{63, 8}, {1000, 3.5}, {2000, 2}, {8000, 4}});
  const tone::Profile after = profile({{63, 6}, {1000, 3}, {2000, 7}, {8000, 6}});
  // A band moves by 0.7 of what is still missing: 0.7 x 2 = 1.4 at 63 Hz, and 0.7 x -2 = -1.4 at 8
  // kHz, so 4 becomes 2.6. At 1 kHz only 0.5 dB is missing and the gain stays. The plan is changed
  // in place.
  ASSERT_TRUE(refine(p, record, after));
  // A band brought down to 0 keeps its place in the list.
  ASSERT_EQ(p.bands.size(), 4u);
  EXPECT_EQ(p.bands[0].second, 6.0);  // 6 + 1.4, held at 6 below 100 Hz
  EXPECT_EQ(p.bands[1].second, 3.0);
  EXPECT_EQ(p.bands[2].second, 0.0);  // 2 - 3.5 would cut at 2 kHz
  // Near rather than equal, as 0.7 has no exact double.
  EXPECT_NEAR(p.bands[3].second, 2.6, 1e-12);
  Plan close;
  close.bands = {{500, 3}};
  // 0.5 dB short is close enough: no band is moved, and the return is false.
  EXPECT_FALSE(refine(close, profile({{500, 3.5}}), profile({{500, 3}})));
}

// Every built-in the yardstick may name has a text to hold the record
// against, the stock piano too, and a captured attitude goes onto it.
TEST(Treatment, EveryYardstickReferenceHasADefinition) {
  // An unknown id gives an empty text, as the last check here shows, so a missing definition is
  // noticed only by testing for emptiness.
  for (std::string_view id : yardstick::builtins) EXPECT_FALSE(reference_definition(id).empty()) << id;
  const auto worn = vorn_instrument::chain::character("worn-cassette");
  ASSERT_TRUE(worn);
  EXPECT_TRUE(vorn_instrument::chain::apply_character(reference_definition("vorn-piano"), *worn, false));
  EXPECT_TRUE(reference_definition("no-such-instrument").empty());
}

TEST(NoiseStripping, ChainsLoseWhatAddsNoise) {
  // A noise_floor block goes whole, even a silent one. The text names hum at -60 and rumble at
  // -100, but not hiss at -119, a null, or crackle of 0 or less; a hiss that is no number is named
  // too. A tape block stays and only its hiss is set to -120: -119.5 and a missing value are
  // changed, -120 and -130 are left. A chain that is not an array is not touched.
  const struct {
    const char* chain;
    const char* kept;
    std::vector<std::string> texts;
  } cases[] = {
      {R"([{"type": "noise_floor", "hiss_db": -119, "hum_db": -60, "crackle": 0}, {"type": "eq"}])", R"([{"type":"eq"}])",
       {"the attitude's noise floor (hum): no noise is added unless include_noise is true"}},
      {R"([{"type": "noise_floor", "hiss_db": -130, "rumble_db": null, "crackle": -1}])", "[]",
       {"the attitude's noise floor (silent): no noise is added unless include_noise is true"}},
      {R"([{"type": "noise_floor", "hiss_db": "loud", "rumble_db": -100, "crackle": 0.2}])", "[]",
       {"the attitude's noise floor (hiss, rumble, crackle): no noise is added unless include_noise is true"}},
      {R"([{"type": "tape", "hiss_db": -119.5}])", R"([{"type":"tape","hiss_db":-120}])",
       {"the attitude's tape hiss (-119.5): set to -120 dB; no noise is added unless include_noise is true"}},
      {R"([{"type": "tape", "hiss_db": -120}, {"type": "tape", "hiss_db": -130}])",
       R"([{"type":"tape","hiss_db":-120},{"type":"tape","hiss_db":-130}])", {}},
      {R"([{"type": "tape"}])", R"([{"type":"tape","hiss_db":-120}])",
       {"the attitude's tape hiss (null): set to -120 dB; no noise is added unless include_noise is true"}},
      {R"({"type": "tape"})", R"({"type":"tape"})", {}},
  };
  for (const auto& c : cases) {
    Value chain = parse(c.chain);
    // quiet_chain edits the chain in place, so the dump below must come after it.
    EXPECT_EQ(quiet_chain(chain, "attitude"), c.texts) << c.chain;
    EXPECT_EQ(json::dump(chain), c.kept) << c.chain;
  }
}

TEST(NoiseStripping, AFitLosesItsNoiseEverywhere) {
  fit::CaptureResult result;
  result.attitude = parse(R"({"chain": [{"type": "noise_floor", "hiss_db": -40}]})");
  // There is no noise in this chain. The environment's sentence below comes from the definition's
  // copy, which shows that the definition is gone through as well.
  result.environment = parse(R"({"chain": [{"type": "reverb"}]})");
  // The definition's own attitude held only the noise floor: the member goes,
  // the last member taking its place, and the same sentence is said once.
  result.definition = parse(R"({"id": "x", "attitude": {"chain": [{"type": "noise_floor", "hiss_db": -40}]},
                                "environment": {"chain": [{"type": "noise_floor", "hum_db": -50}, {"type": "reverb"}]},
                                "controls": {}})");
  result.instrument.emplace();
  // A zone gives the fit an instrument with something sampled, which the last expected sentence
  // speaks of.
  result.instrument->zones.resize(1);
  // One entry about noise and one that is not: strip_noise may change only the first.
  fit::report::Entry hum, tone_entry;
  hum.quantity = "Hum level";
  hum.fitted = hum.remeasured = hum.error = -50;
  tone_entry.quantity = "tone tilt";
  tone_entry.fitted = 1;
  tone_entry.status = fit::report::Status::reproduced;
  result.fit.entries = {hum, tone_entry};

  const auto texts = strip_noise(result);
  EXPECT_EQ(texts, (std::vector<std::string>{
                       "the attitude's noise floor (hiss): no noise is added unless include_noise is true",
                       "the environment's noise floor (hum): no noise is added unless include_noise is true",
                       "the samples themselves still carry whatever floor the recording had between and under its "
                       "notes"}));
  EXPECT_EQ(json::dump(*result.definition),
            R"({"id":"x","controls":{},"environment":{"chain":[{"type":"reverb"}]}})");
  // Unlike the definition's member, the fit's own attitude stays, with an empty chain.
  EXPECT_EQ(json::dump(result.attitude), R"({"chain":[]})");
  EXPECT_EQ(result.fit.entries[0].status, fit::report::Status::not_reproduced);
  // The figures go together with the noise, so the entry does not report a hum that is no longer
  // added.
  EXPECT_FALSE(result.fit.entries[0].fitted || result.fit.entries[0].remeasured || result.fit.entries[0].error);
  EXPECT_EQ(result.fit.entries[0].note, "left out: no noise is added unless include_noise is true");
  EXPECT_EQ(result.fit.entries[1].status, fit::report::Status::reproduced);
  EXPECT_EQ(result.fit.entries[1].fitted, 1.0);
}

}  // namespace
}  // namespace vorn_mcp::treatment
