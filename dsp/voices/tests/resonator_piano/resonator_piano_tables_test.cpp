/*
 * Checks which key data rp::Tables::make accepts and what it works out from that data. The helper
 * key() builds a small key that passes, the bounds test edits a fresh one per case, and accepted()
 * reduces the outcome to a bool. Two further tests compare strip_at and derived() with values
 * worked out by hand.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "dsp/voices/src/resonator_piano/tables.h"

namespace rp = vorn_dsp::resonator_piano;

namespace {

rp::Partial partial(float hz, int strings = 1) {
  rp::Partial p;
  p.hz = hz;
  p.level_db = -6.0f;
  for (int i = 0; i < strings; ++i) p.strings.push_back({0.1f * static_cast<float>(i), 4.0f, 1.0f, 0.0f});
  return p;
}

// This key has to pass unedited, since the bounds cases judge an edit against it. Its 3 + 2
// strings and one body mode also fix the indices that DerivedValues uses.
rp::Key key(std::uint8_t midi) {
  rp::Key k;
  k.midi = midi;
  k.partials = {partial(261.6f, 3), partial(523.3f, 2)};
  k.body = {partial(120.0f)};
  k.knock.modes = {{900.0f, -10.0f, 0.05f, 1.0f}};
  k.knock.noise = {{2000.0f, -20.0f, 0.02f, 1.0f}};
  k.knock.pulse_s = 0.002f;
  return k;
}

bool accepted(rp::Key k, float reference = 0.7f) {
  std::vector<rp::Key> keys;
  keys.push_back(std::move(k));
  return rp::Tables::make(std::move(keys), reference).has_value();
}

}  // namespace

TEST(ResonatorPianoTables, ReferenceVelocityAndMidiChecks) {
  for (float v : {0.0f, 1.0f}) EXPECT_TRUE(accepted(key(60), v)) << v;
  // The literal 1.0000001f rounds to the next float above 1, so the upper bound is tested one step
  // past it. NaN compares false with either bound and still has to be refused.
  for (float v : {1.0000001f, std::numeric_limits<float>::quiet_NaN(), -0.1f}) EXPECT_FALSE(accepted(key(60), v)) << v;
  EXPECT_FALSE(accepted(key(128)));
  auto twice = rp::Tables::make({key(60), key(60)}, 0.5f);
  ASSERT_FALSE(twice.has_value());
  EXPECT_EQ(vorn_dsp::message(twice.error()), "voice parameters must be finite");
  auto ok = rp::Tables::make({key(60), key(72)}, 0.5f);
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->index_of(72), 1);
  EXPECT_EQ(ok->index_of(61), rp::Tables::no_key);
  EXPECT_EQ(ok->key(60)->midi, 60);
  EXPECT_EQ(ok->key(200), nullptr);
}

TEST(ResonatorPianoTables, KeyBounds) {
  struct Case { const char* name; std::function<void(rp::Key&)> edit; bool ok; };
  // Table sizes follow the partials: with two partials a hammer table of 2 × 16 = 32 passes and 16
  // does not. One pan may serve all three strings of a partial, but two pans for three strings are
  // refused. Damper rates go with a damped key, one per partial and body mode, and are refused on
  // an undamped one.
  const Case cases[] = {
      {"96 partials and 72 body modes", [](rp::Key& k) { k.partials.assign(96, partial(100.0f)); k.body.assign(72, partial(50.0f)); }, true},
      {"97 partials", [](rp::Key& k) { k.partials.assign(97, partial(100.0f)); }, false},
      {"partial without strings", [](rp::Key& k) { k.partials[0].strings.clear(); }, false},
      {"partial with four strings", [](rp::Key& k) { k.partials[0].strings.resize(4, {0, 1, 1, 0}); }, false},
      {"t60 of 0", [](rp::Key& k) { k.partials[0].strings[0].t60 = 0.0f; }, false},
      {"gain of 0", [](rp::Key& k) { k.partials[0].strings[0].gain = 0.0f; }, true},
      {"empty optional lists", [](rp::Key& k) { k.hammer.clear(); k.voicing.clear(); k.strip.clear(); k.strip_contact.clear(); k.voicing_contact.clear(); }, true},
      {"hammer per partial", [](rp::Key& k) { k.hammer.assign(32, 1.0f); }, true},
      {"hammer short", [](rp::Key& k) { k.hammer.assign(16, 1.0f); }, false},
      {"strip contact of 8", [](rp::Key& k) { k.strip_contact.assign(8, 0.0f); }, false},
      {"strip contact of 16", [](rp::Key& k) { k.strip_contact.assign(16, 0.0f); }, true},
      {"no knock, odd pulse", [](rp::Key& k) { k.knock = {}; k.knock.pulse_s = 5.0f; k.knock.pulse_exponent = -3.0f; }, true},
      {"knock pulse 0", [](rp::Key& k) { k.knock.pulse_s = 0.0f; }, false},
      {"knock polarity 0.5", [](rp::Key& k) { k.knock.modes[0].polarity = 0.5f; }, false},
      {"noise band polarity ignored", [](rp::Key& k) { k.knock.noise[0].polarity = 0.0f; }, true},
      {"one pan for three strings", [](rp::Key& k) { k.image.partials.assign(2, rp::PartialPan{}); }, true},
      {"two pans for three strings", [](rp::Key& k) { rp::PartialPan p; p.count = 2; k.image.partials.assign(2, p); }, false},
      {"not damped with rates", [](rp::Key& k) { k.damper.partial_rates = {1.0f, 1.0f}; }, false},
      {"damped, landing 0", [](rp::Key& k) { k.damper.damped = true; k.damper.partial_rates = {1, 1}; k.damper.body_rates = {1}; }, false},
      {"damped", [](rp::Key& k) { k.damper.damped = true; k.damper.partial_rates = {1, 1}; k.damper.body_rates = {1}; k.damper.landing_s = 0.01f; }, true},
      {"arrival off with f0 0", [](rp::Key& k) { k.arrival.b = 7.0f; }, true},
      {"arrival f0 3", [](rp::Key& k) { k.arrival.f0 = 3.0f; }, false},
      {"arrival f0 4", [](rp::Key& k) { k.arrival.f0 = 4.0f; k.arrival.b = 0.001f; }, true},
      {"longitudinal without spread", [](rp::Key& k) { k.longitudinal = {{500.0f, 0.0f, 1.0f}}; }, false},
      {"rise 0.6", [](rp::Key& k) { k.rise_s = 0.6f; }, false},
      {"knock lag too long", [](rp::Key& k) { k.image.knock_lag_s = 0.006f; }, false},
  };
  for (const auto& c : cases) {
    // A new key per case keeps one edit from leaking into the next. Some accepted cases set odd
    // values where the feature is off, such as arrival.b = 7 while f0 is 0.
    rp::Key k = key(60);
    c.edit(k);
    EXPECT_EQ(accepted(std::move(k)), c.ok) << c.name;
  }
}

TEST(ResonatorPianoTables, StripAt) {
  float row[16];
  // Tens give the row and units the column, so a result shows which cells were blended.
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c) row[4 * r + c] = static_cast<float>(10 * (r + 1) + c);
  // Rows stand at felt 0.25, 0.5, 0.75 and 1. Below 0.25 the first row fades in proportion, so
  // 0.125 gives half of it.
  EXPECT_DOUBLE_EQ(rp::strip_at(row, 16, 0.125, 0.2), 0.5 * 10.0);   // half of row 0, column 0
  EXPECT_DOUBLE_EQ(rp::strip_at(row, 16, 0.25, 0.3125), 10.0);
  EXPECT_DOUBLE_EQ(rp::strip_at(row, 16, 1.0, 1.5), 43.0);            // last row, column 3
  EXPECT_DOUBLE_EQ(rp::strip_at(row, 16, 0.5, 0.4375), 20.5);         // between columns 0 and 1
  EXPECT_DOUBLE_EQ(rp::strip_at(row, 16, 0.625, 0.3), 25.0);          // between rows 1 and 2
  EXPECT_DOUBLE_EQ(rp::strip_at(row, 16, 3.0, 0.3), 40.0);            // felt limited to 1
  EXPECT_EQ(rp::strip_at(row, 15, 0.5, 0.5), 0.0);
  EXPECT_EQ(rp::strip_at(row, 16, 0.0, 0.5), 0.0);
}

TEST(ResonatorPianoTables, DerivedValues) {
  rp::Key k = key(60);
  auto tables = rp::Tables::make({k}, 0.5f);
  ASSERT_TRUE(tables.has_value());
  // Entries run through the strings partial by partial and then the body: 0 to 2 belong to 261.6
  // Hz, 3 and 4 to 523.3 Hz, 5 to the body mode.
  const rp::Derived& d = tables->derived()[0];
  ASSERT_EQ(d.image.size(), 6u);  // 3 + 2 strings of partials, 1 body mode
  for (const auto& im : d.image) EXPECT_EQ(im, (std::array<float, 4>{0, 1, 0, 1}));
  EXPECT_EQ(d.knock_mode_image[0], (std::array<float, 4>{0, 1, 0, 1}));
  EXPECT_EQ(d.knock_noise_image[0], (std::array<float, 4>{1, 1, 1, 0}));
  EXPECT_EQ(d.rise_scale[0], 1.0);
  EXPECT_EQ(d.rise_scale[2], 1.0);  // every string of the first partial
  // (523.3 / 700)^-1.5 is about 1.55, so the clamp brings this one to 1 as well; by this formula
  // only modes above 700 Hz go lower.
  EXPECT_DOUBLE_EQ(d.rise_scale[3], std::clamp(std::pow(523.3f / 700.0, -1.5), 0.2, 1.0));
  EXPECT_DOUBLE_EQ(d.rise_scale[5], 1.0);  // a 120 Hz body mode: clamped at 1
  for (double a : d.arrival) EXPECT_EQ(a, 1.0);
  for (float w : d.longitudinal_weight) EXPECT_EQ(w, 0.0f);
  // -6 dB as a power is 10^(-6/10), about 0.251. The six modes each add that much, about 1.51 in
  // all.
  const double per_db = std::pow(10.0, -0.6);
  EXPECT_NEAR(d.energy, per_db * 3 + per_db * 2 + per_db * 1, 1e-12);

  // Dispersion and longitudinal coupling.
  k.arrival = {100.0f, 0.01f, 0.5f};
  // Half of 1046.6 Hz is the second partial's 523.3 Hz, so the Gaussian checked below sits at its
  // peak and the weight is close to 1.
  k.longitudinal = {{1046.6f, 0.0f, 1.0f}};
  k.spread_hz = 50.0f;
  k.image.knock_noise = {{-6.0f, 0.0f, 0.6f}};
  auto t2 = rp::Tables::make({k}, 0.5f);
  ASSERT_TRUE(t2.has_value());
  const rp::Derived& e = t2->derived()[0];
  const double f = 523.3f;
  // With f / 100 = 5.233, w is about 0.224 and the arrival factor about 0.764.
  const double w = (std::sqrt(1.0 + 4.0 * 0.01f * (f / 100.0) * (f / 100.0)) - 1.0) / 2.0;
  EXPECT_NEAR(e.arrival[3], std::sqrt(1.0 + w) / (1.0 + 2.0 * w), 1e-12);
  EXPECT_EQ(e.arrival[5], 1.0);  // body modes have no dispersion
  EXPECT_NEAR(e.longitudinal_weight[3], std::exp(-0.5 * std::pow((f - 0.5 * 1046.6f) / 50.0, 2)), 1e-6);
  EXPECT_NEAR(e.knock_noise_image[0][0], std::pow(10.0, -6.0 / 20.0), 1e-6);
  // The 0.6 given above comes back as sqrt(1 - 0.6²) = 0.8.
  EXPECT_NEAR(e.knock_noise_image[0][3], 0.8, 1e-6);
}
