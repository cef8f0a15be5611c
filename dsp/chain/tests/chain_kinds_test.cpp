/*
 * Pins the table of block kinds: their order, names, parameter rows, defaults and which of them
 * are sends. Specs store values by position, so a moved or added row changes what each stored
 * number means, and these tests are meant to catch that. Banded kinds lay out their rows band by
 * band with mix at the end, and the later tests set values by name and band on top of that layout.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "dsp/chain/src/kinds.h"

namespace {

using namespace vorn_dsp::chain;

// Any band count can be built, zero included; the limit of 1 to 8 is enforced when a chain is
// prepared, not here.
Kind eq(std::size_t bands) { return Kind::Eq{std::vector<EqBand>(bands)}; }
Kind dynamic_eq(std::size_t bands) { return Kind::DynamicEq{dynamics::KeySource::own(), std::vector<DynamicBand>(bands)}; }

// One default configuration of every kind, in kind order.
std::vector<Kind> every_kind() {
  // Position in this list must equal the numeric KindId, because the tests index names and row
  // counts with it.
  return {eq(1), dynamic_eq(1), Kind::Compressor{}, Kind::Limiter{}, Kind::Saturation{}, Kind::Tape{},
          Kind::NoiseFloor{}, Kind::Reverb{}, Kind::Impulse{}, Kind::Delay{}, Kind::Chorus{}, Kind::Width{},
          Kind::Gain{}, Kind::EnvelopeFilter{}, Kind::Rotary{}, Kind::Motion{}, Kind::Drawbars{}, Kind::Motor{},
          Kind::Soundboard{}, Kind::StringResonance{}, Kind::Tremolo{}, Kind::Transient{}, Kind::Scanner{},
          Kind::Plate{}, Kind::Phaser{}, Kind::Flanger{}, Kind::Spring{}, Kind::Amp{}, Kind::Crush{}};
}

TEST(ChainKinds, NamesRowCountsAndMixInKindOrder) {
  const char* names[] = {"eq", "dynamic_eq", "compressor", "limiter", "saturation", "tape", "noise_floor",
                         "reverb", "impulse", "delay", "chorus", "width", "gain", "envelope_filter", "rotary",
                         "motion", "drawbars", "motor", "soundboard", "string_resonance", "tremolo",
                         "transient", "scanner", "plate", "phaser", "flanger", "spring", "amp", "crush"};
  // Banded kinds are counted with one band: eq has 3 rows plus mix, which is 4, and dynamic_eq has
  // 5 shared rows, 8 for the band and mix, which is 14.
  const std::size_t rows[] = {4, 14, 12, 4, 5, 12, 10, 14, 6, 8, 6, 3, 3, 7, 14,
                              8, 11, 7, 8, 5, 5, 5, 3, 7, 6, 7, 5, 7, 4};
  const std::vector<Kind> kinds = every_kind();
  ASSERT_EQ(kinds.size(), kind_count);
  for (std::size_t k = 0; k < kind_count; ++k) {
    const Kind& kind = kinds[k];
    EXPECT_EQ(static_cast<std::size_t>(kind.id()), k);
    EXPECT_EQ(kind.name(), names[k]);
    const std::vector<ParamRef> p = kind.params();
    EXPECT_EQ(p.size(), rows[k]) << names[k];
    EXPECT_EQ(kind.param_count(), p.size()) << names[k];
    // Mix has to be the last row of each kind, since other code reaches it as the back of the
    // list.
    const ParamRef& mix = p.back();
    EXPECT_EQ(mix.name, "mix") << names[k];
    EXPECT_EQ(mix.min, 0.0);
    EXPECT_EQ(mix.max, 1.0);
    EXPECT_EQ(mix.glide_seconds, 0.03);
    for (const ParamRef& r : p) {
      EXPECT_TRUE(std::isfinite(r.min) && std::isfinite(r.max) && std::isfinite(r.default_value));
      EXPECT_LE(r.min, r.default_value) << names[k] << "." << r.name;
      EXPECT_LE(r.default_value, r.max) << names[k] << "." << r.name;
    }
  }
}

TEST(ChainKinds, MixDefaultsAndSends) {
  const std::vector<Kind> kinds = every_kind();
  for (const Kind& k : kinds) {
    const double mix = k.params().back().default_value;
    // Being a send does not settle the default: rotary, plate and spring are sends too, yet start
    // fully wet at 1.0.
    double expected = 1.0;
    switch (k.id()) {
      case KindId::Reverb:
      case KindId::Impulse:
      case KindId::Delay:
      case KindId::StringResonance: expected = 0.25; break;
      case KindId::Chorus: expected = 0.5; break;
      default: break;
    }
    EXPECT_EQ(mix, expected) << k.name();
  }
  int send_count = 0;
  for (const Kind& k : kinds) send_count += sends(k.id()) ? 1 : 0;
  // The count together with the eight names below fixes the exact set, so an extra send fails as
  // well as a missing one.
  EXPECT_EQ(send_count, 8);
  for (KindId id : {KindId::Reverb, KindId::Impulse, KindId::Delay, KindId::Chorus, KindId::Rotary,
                    KindId::StringResonance, KindId::Plate, KindId::Spring})
    EXPECT_TRUE(sends(id)) << kind_name(id);
}

TEST(ChainKinds, BandedRowIndices) {
  const std::vector<ParamRef> e = eq(3).params();
  ASSERT_EQ(e.size(), 10u);
  // Row index is band * 3 + offset, so the gain of band 2 is 2 * 3 + 2 = 8 and mix follows at 9.
  EXPECT_EQ(e[8].name, "gain_db");
  EXPECT_EQ(e[8].band, 2u);
  EXPECT_EQ(e[9].name, "mix");
  EXPECT_FALSE(e[9].band.has_value());
  EXPECT_EQ(e[1].default_value, 0.7071067811865476);

  const std::vector<ParamRef> d = dynamic_eq(2).params();
  ASSERT_EQ(d.size(), 22u);
  EXPECT_EQ(d[21].name, "mix");
  // Five shared rows come first, then eight per band: row 2 of band 1 is 5 + 8 + 2 = 15.
  EXPECT_EQ(d[5 + 8 + 2].name, "threshold_db");
  EXPECT_EQ(d[5 + 8 + 2].band, 1u);
  EXPECT_EQ(d[4].name, "key_gain_db");
  EXPECT_FALSE(d[4].band.has_value());

  // Without bands only mix remains, and a spec can still be made from it.
  const std::vector<ParamRef> none = eq(0).params();
  ASSERT_EQ(none.size(), 1u);
  EXPECT_EQ(none[0].name, "mix");
  EXPECT_EQ(BlockSpec::make(eq(0), Field::Attitude).values.size(), 1u);
}

// The catalog describes a kind without a configuration, so a banded kind shows one band as the
// pattern: 3 + 1 rows for eq and 5 + 8 + 1 for dynamic_eq.
TEST(ChainKinds, CatalogListsBandZeroOnly) {
  const std::vector<ParamRef> e = catalog_rows(KindId::Eq);
  ASSERT_EQ(e.size(), 4u);
  EXPECT_EQ(e[0].band, 0u);
  const std::vector<ParamRef> d = catalog_rows(KindId::DynamicEq);
  EXPECT_EQ(d.size(), 14u);
  EXPECT_EQ(catalog_rows(KindId::Crush).size(), 4u);
}

TEST(ChainKinds, PinnedDefaults) {
  const BlockSpec c = BlockSpec::make(Kind::Compressor{}, Field::Environment);
  // All twelve values are compared by position, so reordering rows fails here even when the
  // defaults stay the same.
  EXPECT_EQ(c.values, (std::vector<double>{-18, 3, 6, 0.01, 0.15, 0, 60, 0, 20000, 0.12, 0, 1}));
  EXPECT_EQ(c.field, Field::Environment);
  EXPECT_EQ(Kind(Kind::Crush{}).params()[0].default_value, 26040.0);
  const std::vector<ParamRef> tape = Kind(Kind::Tape{}).params();
  EXPECT_EQ(tape[10].name, "saturation_db");
  EXPECT_EQ(tape[10].default_value, tape[10].max);
  // A glide time of zero marks a row that does not glide, unlike mix with its 0.03 s.
  EXPECT_EQ(Kind(Kind::Scanner{}).params()[1].glide_seconds, 0.0);
  EXPECT_EQ(Kind(Kind::Plate{}).params()[1].glide_seconds, 0.0);
  EXPECT_EQ(Kind(Kind::Drawbars{}).params()[9].max, 4.0);
  EXPECT_EQ(text(Field::Attitude), "Attitude");
  EXPECT_EQ(text(Field::Environment), "Environment");
}

TEST(ChainKinds, WithClampsAndRefusesUnknownNames) {
  auto two = BlockSpec::with(BlockSpec::make(eq(2), Field::Attitude), "gain_db", 1, 30.0);
  ASSERT_TRUE(two);
  // Band 1 gain sits at 1 * 3 + 2 = 5, and 30 is clamped to the row's maximum of 24.
  EXPECT_EQ(two->values[5], 24.0);
  const auto unknown = ChainError::of(ChainError::Code::UnknownParam);
  // Name and band must both match a row: a banded name without a band, a band past the last one
  // and an unknown name all give the same error.
  EXPECT_EQ(BlockSpec::with(*two, "gain_db", std::nullopt, 1.0).error(), unknown);
  EXPECT_EQ(BlockSpec::with(*two, "frequency", 2, 1.0).error(), unknown);
  EXPECT_EQ(BlockSpec::with(*two, "volume", std::nullopt, 1.0).error(), unknown);
  EXPECT_EQ(message(unknown), "unknown parameter");

  auto knee = BlockSpec::with(BlockSpec::make(dynamic_eq(1), Field::Attitude), "knee_db", std::nullopt, -3.0);
  ASSERT_TRUE(knee);
  EXPECT_EQ(knee->values[0], 0.0);
  // The knee is shared by the whole block, so naming a band for it is refused, even band 0.
  EXPECT_FALSE(BlockSpec::with(*knee, "knee_db", 0, 1.0));

  auto nan = BlockSpec::with(BlockSpec::make(eq(1), Field::Attitude), "mix", std::nullopt, std::nan(""));
  ASSERT_TRUE(nan);
  // Clamping lets NaN through, so it lands in the spec and is only refused when the chain is
  // prepared. Infinity is ordered, so it clamps to the maximum of 1.
  EXPECT_TRUE(std::isnan(nan->values[3]));
  auto inf = BlockSpec::with(*nan, "mix", std::nullopt, std::numeric_limits<double>::infinity());
  ASSERT_TRUE(inf);
  EXPECT_EQ(inf->values[3], 1.0);
}

}  // namespace
