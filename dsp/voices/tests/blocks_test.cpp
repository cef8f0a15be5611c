/*
 * Pins down the level curve of Stages, the samples a NoiseBurst prepares, and the checks
 * PreparedBurst::create makes before it keeps them. The tests build their inputs from two helpers:
 * a valid three-stage envelope, and a seeded burst that needs no host values. Expected values are
 * recomputed in the test from the closed formulas, often compared exactly, so a change in rounding
 * or in the order of the arithmetic can fail here too. No state is shared between tests.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "dsp/voices/src/blocks.h"
#include "test-support/src/alloc_guard.h"

using namespace vorn_dsp;
using namespace vorn_dsp::blocks;

namespace {

constexpr double inf = std::numeric_limits<double>::infinity();
constexpr double qnan = std::numeric_limits<double>::quiet_NaN();

// Each `over` equals the length of its stage (0.49 = 0.5 - 0.01, 1.5 = 2.0 - 0.5), so a curve
// reaches its target exactly at its `end`. Slot 3 lies beyond `count` and stays zero, which would
// be refused in a used slot.
Stages three_stages() {
  Stages s;
  s.count = 3;
  s.from = 0.001f;
  s.to = {1.0f, 0.5f, 0.1f, 0.0f};
  s.end = {0.01, 0.5, 2.0, 0.0};
  s.over = {0.01, 0.49, 1.5, 0.0};
  return s;
}

// The default fade, power 0, multiplies each sample by 1, so a test that passes no fade sees the
// bare noise.
NoiseBurst seeded(double seconds, std::uint32_t seed, Fade fade = Fade::power(0.0)) {
  NoiseBurst b;
  b.seconds = seconds;
  b.random = Random::seeded(seed);
  b.fade = fade;
  return b;
}

}  // namespace

TEST(Stages, LevelsFollowTheStagesAndHoldAtTheEnd) {
  const Stages s = three_stages();
  ASSERT_TRUE(s.valid());
  EXPECT_EQ(s.level_at(-1.0), 0.001f);  // before the onset: from
  EXPECT_EQ(s.level_at(0.0), 0.001f);
  // Halfway through the first stage: the geometric mean of from and to[0].
  EXPECT_EQ(s.level_at(0.005), static_cast<float>(0.001f * std::pow(1.0 / static_cast<double>(0.001f), 0.5)));
  // Exactly at an end belongs to the next stage.
  EXPECT_EQ(s.level_at(0.01), 1.0f);
  EXPECT_EQ(s.level_at(0.5), 0.5f);
  // 1.25 s is 0.75 s into the 1.5 s third stage, so the exponent is 0.5 and the ratio 0.1 / 0.5 =
  // 0.2: about 0.224.
  EXPECT_FLOAT_EQ(s.level_at(1.25), static_cast<float>(0.5 * std::pow(0.2, 0.5)));
  EXPECT_EQ(s.level_at(2.0), 0.1f);
  EXPECT_EQ(s.level_at(100.0), 0.1f);
}

TEST(Stages, ShortOverReachesItsLevelEarlyAndLaterStagesAreNotClamped) {
  Stages s;
  s.count = 2;
  s.from = 1.0f;
  s.to = {0.5f, 0.25f, 0.0f, 0.0f};
  s.end = {1.0, 2.0, 0.0, 0.0};
  // Both curves are shorter than their one-second stages. At 1.75 s the second is 0.75 s in, an
  // exponent of 0.75 / 0.5 = 1.5, which gives about 0.177, below its target of 0.25.
  s.over = {0.25, 0.5, 0.0, 0.0};
  EXPECT_EQ(s.level_at(0.5), 0.5f);  // first stage clamps at its target
  // The second stage's curve runs past its target before its end.
  EXPECT_EQ(s.level_at(1.75), static_cast<float>(0.5 * std::pow(0.5, 1.5)));
}

TEST(Stages, ValidityRules) {
  struct Case {
    const char* name;
    void (*edit)(Stages&);
    bool valid;
  };
  const Case cases[] = {
      {"reference", [](Stages&) {}, true},
      {"count 0", [](Stages& s) { s.count = 0; }, false},
      {"count 5", [](Stages& s) { s.count = 5; }, false},
      {"from 0", [](Stages& s) { s.from = 0.0f; }, false},
      {"from NaN", [](Stages& s) { s.from = std::nanf(""); }, false},
      {"level 0", [](Stages& s) { s.to[1] = 0.0f; }, false},
      {"level inf", [](Stages& s) { s.to[2] = INFINITY; }, false},
      {"unused level 0", [](Stages& s) { s.to[3] = 0.0f; }, true},
      {"over 0", [](Stages& s) { s.over[2] = 0.0; }, false},
      {"first end 0", [](Stages& s) { s.end[0] = 0.0; }, false},
      {"ends equal", [](Stages& s) { s.end[1] = s.end[0]; }, false},
      {"end NaN", [](Stages& s) { s.end[2] = qnan; }, false},
      {"end inf", [](Stages& s) { s.end[2] = inf; }, false},
  };
  for (const auto& c : cases) {
    // A fresh valid envelope per case, so the one edited field alone decides the result.
    Stages s = three_stages();
    c.edit(s);
    EXPECT_EQ(s.valid(), c.valid) << c.name;
  }
}

TEST(NoiseBurst, SeededNoiseFollowsTheLinearCongruence) {
  const auto r = seeded(0.001, 0).prepare({}, vorn_base::ProcessSpec{8000.0});
  ASSERT_TRUE(r) << message(r.error());
  ASSERT_EQ(r->size(), 8u);
  std::uint32_t state = 0;
  for (float v : *r) {
    // The state advances before it is read, and unsigned overflow supplies the modulo 2^32. The
    // factor in the check below is 2^-31, which maps the signed state to -1..1.
    state = state * 1664525u + 1013904223u;
    EXPECT_EQ(v, static_cast<float>(static_cast<std::int32_t>(state) * 4.656612873077393e-10));
  }
  EXPECT_EQ((*r)[0], static_cast<float>(1013904223.0 / 2147483648.0));  // seed 0 does not start at 0
}

TEST(NoiseBurst, FadesScaleEverySample) {
  constexpr double rate = 1000.0;
  const auto flat = seeded(0.01, 7).prepare({}, vorn_base::ProcessSpec{rate});
  const auto power = seeded(0.01, 7, Fade::power(2.0)).prepare({}, vorn_base::ProcessSpec{rate});
  // The decay time is 4 samples at this rate, hence exp(-i / 4) below; the power fade instead runs
  // over the burst's whole length of 10 samples.
  const auto decay = seeded(0.01, 7, Fade::decay(0.004)).prepare({}, vorn_base::ProcessSpec{rate});
  ASSERT_TRUE(flat && power && decay);
  ASSERT_EQ(flat->size(), 10u);
  for (std::size_t i = 0; i < 10; ++i) {
    const double u = (*flat)[i];  // p = 0: the fade is 1, so this is the noise
    const double id = static_cast<double>(i);
    EXPECT_FLOAT_EQ((*power)[i], static_cast<float>(u * std::pow(1.0 - id / 10.0, 2.0))) << i;
    EXPECT_FLOAT_EQ((*decay)[i], static_cast<float>(u * std::exp(-id / 4.0))) << i;
  }
  EXPECT_EQ((*power)[0], (*flat)[0]);  // the first sample has the full noise value
}

TEST(NoiseBurst, HostNoiseAndItsRefusals) {
  NoiseBurst b;
  b.seconds = 0.004;  // 4 samples at 1 kHz
  b.fade = Fade::power(0.0);
  // Host values in [0, 1) map to 2x - 1, so 0.75 becomes 0.5. Negative zero counts as zero and is
  // accepted.
  const std::vector<double> good = {0.0, -0.0, 0.5, 0.75};
  const auto r = b.prepare(good, vorn_base::ProcessSpec{1000.0});
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (std::vector<float>{-1.0f, -1.0f, 0.0f, 0.5f}));

  // The first four break the range, with 1.0 itself excluded; the last two hold one value too few
  // and one too many for 4 samples.
  const std::vector<std::vector<double>> bad = {
      {0.0, 0.0, 0.0, 1.0}, {0.0, 0.0, 0.0, -1e-9}, {0.0, 0.0, 0.0, inf},
      {0.0, 0.0, 0.0, qnan}, {0.0, 0.0, 0.0},        {0.0, 0.0, 0.0, 0.0, 0.0},
  };
  for (const auto& host : bad) {
    const auto e = b.prepare(host, vorn_base::ProcessSpec{1000.0});
    ASSERT_FALSE(e) << host.size();
    EXPECT_EQ(e.error(), Error::InvalidParameter);
  }
}

TEST(NoiseBurst, LengthRoundsByTheCeilFlag) {
  NoiseBurst b;
  b.seconds = 0.0004;  // 0.4 samples at 1 kHz
  // A length that rounds to zero is a success with no samples, not a refusal.
  EXPECT_EQ(b.prepare({}, vorn_base::ProcessSpec{1000.0})->size(), 0u);
  b.ceil = true;
  EXPECT_FALSE(b.prepare({}, vorn_base::ProcessSpec{1000.0}));  // now one host value is needed
  const std::vector<double> one = {0.25};
  EXPECT_EQ(b.prepare(one, vorn_base::ProcessSpec{1000.0})->size(), 1u);
}

TEST(NoiseBurst, FieldRefusals) {
  const NoiseBurst cases[] = {
      seeded(0.0, 1),  seeded(1.0000001, 1), seeded(qnan, 1), seeded(inf, 1),
      seeded(0.1, 1, Fade::power(-0.1)), seeded(0.1, 1, Fade::power(qnan)),
      seeded(0.1, 1, Fade::decay(0.0)),  seeded(0.1, 1, Fade::decay(inf)),
  };
  for (const auto& b : cases) {
    const auto r = b.prepare({}, vorn_base::ProcessSpec{1000.0});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), Error::InvalidParameter);
  }
  // One second is the longest burst accepted, and the limit is inclusive.
  EXPECT_TRUE(seeded(1.0, 1).prepare({}, vorn_base::ProcessSpec{1000.0}));
}

TEST(NoiseBurst, EqualityIsFieldByField) {
  const NoiseBurst a = seeded(0.01, 3, Fade::decay(0.002));
  EXPECT_EQ(a, a);
  NoiseBurst b = a;
  b.random = Random::seeded(4);
  EXPECT_NE(a, b);
  b = a;
  // Same number as the decay in `a`, so only the kind of fade tells them apart.
  b.fade = Fade::power(0.002);
  EXPECT_NE(a, b);
  b = a;
  b.ceil = true;
  EXPECT_NE(a, b);
  b = a;
  b.seconds = 0.011;
  EXPECT_NE(a, b);
  NoiseBurst h1 = a, h2 = a;
  h1.random = {Random::Kind::Host, 1};
  h2.random = {Random::Kind::Host, 2};
  EXPECT_EQ(h1, h2);  // host noise carries no seed
  // A NaN field compares unequal even to itself, so a bytewise comparison would not do here.
  EXPECT_NE(seeded(qnan, 1), seeded(qnan, 1));
}

TEST(PreparedBurst, RateLimitsComeFirst) {
  // Zero seconds is invalid as well, so getting InvalidSampleRate below shows that the rate is
  // checked before the burst.
  const NoiseBurst broken = seeded(0.0, 1);
  for (double rate : {0.999, 384000.5, inf, qnan, -48000.0}) {
    const auto r = PreparedBurst::create(broken, {}, vorn_base::ProcessSpec{rate});
    ASSERT_FALSE(r) << rate;
    EXPECT_EQ(r.error(), Error::InvalidSampleRate) << rate;
  }
  for (double rate : {1.0, 384000.0}) {
    const auto r = PreparedBurst::create(seeded(0.5, 9), {}, vorn_base::ProcessSpec{rate});
    ASSERT_TRUE(r) << rate;
    // At 1 Hz half a second truncates to 0 samples, which is still a valid burst; at 384 kHz it is
    // 192000.
    EXPECT_EQ(r->samples.size(), static_cast<std::size_t>(0.5 * rate));
    EXPECT_EQ(r->rate, rate);
    EXPECT_EQ(r->burst, seeded(0.5, 9));
  }
  const auto e = PreparedBurst::create(broken, {}, vorn_base::ProcessSpec{48000.0});
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error(), Error::InvalidParameter);
}

TEST(Stages, LevelAtDoesNotAllocate) {
  const Stages s = three_stages();
  float sum = 0.0f;
  // The times run from 0 to 2.997 s, through all three stages and into the hold after 2 s.
  VORN_EXPECT_NO_ALLOC({
    for (int i = 0; i < 1000; ++i) sum += s.level_at(i * 0.003);
  });
  EXPECT_TRUE(std::isfinite(sum));
}
