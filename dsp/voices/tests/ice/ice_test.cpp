/*
 * Checks the ice voice's two halves: a Bank, which holds the prepared thump samples and the shaper
 * curve and is passed as const, and a State, which carries one note's read position and filter
 * memory. Each frame goes through noise, then mix, then process, and the State must see its frames
 * in order, because noise advances the position. The tests take these steps one at a time with
 * filters opened up, so most expectations are exact, and then run the whole chain. Profiles and
 * specs that cannot work must be refused when a Bank or State is created.
 */
#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cmath>
#include <vector>

#include "dsp/voices/src/ice/ice.h"
#include "test-support/src/alloc_guard.h"
#include "test-support/src/signals.h"
#include "test-support/src/voices/voice_fixtures.h"

using namespace vorn_dsp;
using namespace vorn_dsp::ice;

namespace {

constexpr double rate = 48000.0;

// The amp stages meet without a gap: each starts at its end minus its length. The level goes from
// 0.5 to 1.0 over the first 10 ms, then to 0.25 between 0.01 s and 2.0 s.
StringProfile strings() {
  StringProfile p = voice_fixture::plain_strings();
  p.amp.count = 2;
  p.amp.from = 0.5f;
  p.amp.to = {1.0f, 0.25f, 0.0f, 0.0f};
  p.amp.end = {0.01, 2.0, 0.0, 0.0};
  p.amp.over = {0.01, 1.99, 0.0, 0.0};
  p.drive = 1.2f;
  p.gain = 0.8f;
  return p;
}

// Filters that pass everything through, so reads can be checked exactly.
StringProfile transparent() {
  StringProfile p = strings();
  p.thump_lowpass = {rate, 0.0, 0.0};
  p.thump_level = 1.0f;
  return p;
}

// One voice frame by frame as the generic voice drives it: eight sine
// sources, the thump, the mix, a pass-through lowpass, the chain tail.
std::vector<float> render(const Bank& bank, State& s, std::uint64_t from, std::size_t n, double d) {
  std::vector<float> out;
  // Reserved before the guarded loop, so that push_back does not allocate inside it and trip the
  // check.
  out.reserve(n);
  VORN_EXPECT_NO_ALLOC({
    for (std::uint64_t f = from; f < from + n; ++f) {
      // Time counts from the first rendered frame, while noise below receives the absolute frame
      // number f.
      const double t = static_cast<double>(f - from) / rate;
      std::array<float, source_count> o{};
      for (std::size_t k = 0; k < 8; ++k)
        o[k] = static_cast<float>(std::sin(2.0 * 3.141592653589793 * 110.0 * static_cast<double>(k + 1) * t));
      // Source 8 is the thump. It is read before the mix that sums it, with onset fraction d and a
      // detune of 5 cents.
      o[8] = s.noise(bank.samples(), f, true, d, 5.0f);
      out.push_back(s.process(bank, s.mix(o, t), t));
    }
  });
  return out;
}

}  // namespace

TEST(StringProfile, ValidityRules) {
  struct Case {
    const char* name;
    void (*edit)(StringProfile&);
    bool valid;
  };
  const Case cases[] = {
      {"reference", [](StringProfile&) {}, true},
      {"host thump", [](StringProfile& p) { p.thump.random = blocks::Random::host(); }, false},
      {"thump too long", [](StringProfile& p) { p.thump.seconds = 1.5; }, false},
      {"decay fade 0", [](StringProfile& p) { p.thump.fade = blocks::Fade::decay(0.0); }, false},
      {"saw NaN", [](StringProfile& p) { p.strings[2].saw = std::nanf(""); }, false},
      {"gain inf", [](StringProfile& p) { p.gain = INFINITY; }, false},
      {"amp invalid", [](StringProfile& p) { p.amp.from = 0.0f; }, false},
      {"filter NaN", [](StringProfile& p) { p.highpass.q = std::nan(""); }, false},
      {"detune modulator 1 of 1",
       [](StringProfile& p) {
         // The modulator index must lie below the count: with one modulator, index 1 is refused
         // and index 0 in the next case is accepted.
         p.modulators.count = 1;
         p.detune_modulator = 1;
       },
       false},
      {"detune modulator 0 of 1",
       [](StringProfile& p) {
         p.modulators.count = 1;
         p.detune_modulator = 0;
       },
       true},
      {"modulators invalid", [](StringProfile& p) { p.modulators.count = 3; }, false},
  };
  for (const auto& c : cases) {
    StringProfile p = strings();
    // Each edit works on a fresh valid profile, so a refusal comes from that edit alone.
    c.edit(p);
    EXPECT_EQ(p.valid(), c.valid) << c.name;
  }
}

TEST(IceBank, PreparesTheThumpOrRefuses) {
  auto bank = Bank::create(voice_fixture::seeded(), vorn_base::ProcessSpec{rate});
  ASSERT_TRUE(bank);
  // At 48 kHz, 480 samples are 10 ms of thump.
  EXPECT_EQ(bank->samples().size(), 480u);
  EXPECT_EQ(bank->samples()[0], *voice_fixture::seeded().prepare({}, vorn_base::ProcessSpec{rate}).value().begin());
  EXPECT_EQ(bank->curve().points().size(), 2048u);
  EXPECT_EQ(bank->thump(), voice_fixture::seeded());
  NoiseBurst host = voice_fixture::seeded();
  host.random = blocks::Random::host();
  EXPECT_EQ(Bank::create(host, vorn_base::ProcessSpec{rate}).error(), Error::InvalidParameter);
  EXPECT_EQ(Bank::create(voice_fixture::seeded(77, 0.0), vorn_base::ProcessSpec{rate}).error(), Error::InvalidParameter);
  // A rate of 0.5 is finite and positive but is still refused, and as a sample rate error rather
  // than a parameter error.
  EXPECT_EQ(Bank::create(voice_fixture::seeded(), vorn_base::ProcessSpec{0.5}).error(), Error::InvalidSampleRate);
  EXPECT_EQ(State::create(strings(), vorn_base::ProcessSpec{std::nan("")}).error(), Error::InvalidSampleRate);
  // One infinite filter frequency is enough to refuse the whole profile.
  StringProfile bad = strings();
  bad.high_shelf.frequency = INFINITY;
  EXPECT_EQ(State::create(bad, vorn_base::ProcessSpec{rate}).error(), Error::InvalidParameter);
}

TEST(IceNoise, ReadsFromTheExactOnsetAtTheDetunedSpeed) {
  const std::vector<float> s = {0.5f, -0.25f, 1.0f, 0.75f};
  struct Case {
    double d;
    float cents;
    std::vector<float> expect;  // the first frames' outputs
  };
  // With d = 0.25 the first frame falls 0.75 samples into the burst: 0.25 · 0.5 + 0.75 · -0.25 =
  // -0.0625. The fourth reads at 3.75, past the last sample, and continues the slope of the last
  // pair to 0.5625; the fifth is past the end and silent. At 1200 cents the positions are 0, 2 and
  // 4, so the third frame is already silent.
  const Case cases[] = {
      {0.0, 0.0f, {0.5f, -0.25f, 1.0f, 0.75f, 0.0f}},
      {0.25, 0.0f, {static_cast<float>(0.25 * 0.5 + 0.75 * -0.25), static_cast<float>(0.25 * -0.25 + 0.75 * 1.0),
                    static_cast<float>(0.25 * 1.0 + 0.75 * 0.75), static_cast<float>(0.75 + 0.75 * (0.75 - 1.0)),
                    0.0f}},
      {0.0, 1200.0f, {0.5f, 1.0f, 0.0f}},  // double speed: half as long
  };
  for (const auto& c : cases) {
    // A new State for each case, since the position and the onset belong to the State and would
    // carry over.
    State st = *State::create(transparent(), vorn_base::ProcessSpec{rate});
    for (std::size_t i = 0; i < c.expect.size(); ++i)
      EXPECT_EQ(st.noise(s, 1000 + i, true, c.d, c.cents), c.expect[i]) << "d " << c.d << " frame " << i;
  }
}

TEST(IceNoise, EdgesOfTheBurst) {
  // A one-sample burst reads that sample flat.
  const std::vector<float> one = {0.5f};
  State a = *State::create(transparent(), vorn_base::ProcessSpec{rate});
  // The read starts at 0.6, where there is no second sample to interpolate towards; one frame
  // later it is at 1.6, past the end.
  EXPECT_EQ(a.noise(one, 0, true, 0.4, 0.0f), 0.5f);
  EXPECT_EQ(a.noise(one, 1, true, 0.4, 0.0f), 0.0f);
  // No samples: the lowpass's silence.
  State b = *State::create(strings(), vorn_base::ProcessSpec{rate});
  for (std::uint64_t f = 0; f < 10; ++f) EXPECT_EQ(b.noise({}, f, true, 0.0, 0.0f), 0.0f);
  // A stopped thump leaves the filter ringing but reads nothing more.
  State c = *State::create(strings(), vorn_base::ProcessSpec{rate});
  const std::vector<float> s(64, 0.9f);
  for (std::uint64_t f = 0; f < 8; ++f) c.noise(s, f, true, 0.0, 0.0f);
  const double at = c.position;
  // With the thump stopped, output can come only from the filter's memory, which is why this State
  // uses the real lowpass and not the transparent one.
  EXPECT_NE(c.noise(s, 8, false, 0.0, 0.0f), 0.0f);
  EXPECT_EQ(c.position, at);
}

TEST(IceNoise, DetuneChangesOnlyAtQuantumStarts) {
  const std::vector<float> s(1024, 0.1f);
  State st = *State::create(transparent(), vorn_base::ProcessSpec{rate});
  st.noise(s, 100, true, 0.0, 0.0f);
  EXPECT_EQ(st.increment, 1.0);
  // These 27 frames ask for double speed but keep the increment of frame 100. With the first read
  // that makes 28 steps of 1, hence position 28.
  for (std::uint64_t f = 101; f < 128; ++f) st.noise(s, f, true, 0.0, 1200.0f);
  EXPECT_EQ(st.increment, 1.0);
  EXPECT_EQ(st.position, 28.0);
  // Frame 128 starts a quantum. The new increment applies within this same call, so the position
  // moves by 2, from 28 to 30.
  st.noise(s, 128, true, 0.0, 1200.0f);
  EXPECT_EQ(st.increment, 2.0);
  EXPECT_EQ(st.position, 30.0);
}

TEST(IceMix, SumsTheSourcesWithTheirLevels) {
  StringProfile p = strings();
  p.strings = {StringPair{1.0f, 0.0f}, StringPair{0.0f, 5.0f}, StringPair{0.5f, 0.5f}};
  p.body_level = 0.25f;
  State st = *State::create(p, vorn_base::ProcessSpec{rate});
  // Sources 0 to 5 are the three pairs, triangle before saw, then come body, partial and thump.
  // The three values of 100 belong to silenced sources, so a leak would swamp the sum, which is 1
  // + 2 + 1 + 2 + 0.125 = 6.125.
  const std::array<float, source_count> o = {1.0f, 100.0f, 100.0f, 100.0f, 2.0f, 4.0f, 4.0f, 10.0f, 0.125f};
  // Saw 0 keeps only the triangle; level 0 silences the pair.
  EXPECT_EQ(st.mix(o, 0.5), 1.0f + 0.5f * (2.0f + 0.5f * 4.0f) + 0.25f * 4.0f + 0.2f * 10.0f + 0.125f);
}

// The partial's level, read frame by frame through rising, falling, steep,
// gentle and held stages, has the bits of the stages' own pow.
TEST(IceMix, PartialLevelHasTheStagesBits) {
  struct Case {
    const char* name;
    blocks::Stages stages;
  };
  const Case cases[] = {
      {"rise then fall", {{0.01, 2.0, 0.0, 0.0}, {0.01, 1.99, 0.0, 0.0}, 2, 0.5f, {1.0f, 0.25f, 0.0f, 0.0f}}},
      {"steep fall", {{0.002, 0.0, 0.0, 0.0}, {0.002, 0.0, 0.0, 0.0}, 1, 1.0f, {1e-6f, 0.0f, 0.0f, 0.0f}}},
      {"four stages",
       {{0.05, 0.3, 0.31, 1.5}, {0.05, 0.25, 0.01, 1.19}, 4, 0.001f, {1.0f, 0.6f, 0.6f, 0.02f}}},
      {"held", {{0.0, 0.0, 0.0, 0.0}, {1.0, 0.0, 0.0, 0.0}, 0, 0.7f, {0.0f, 0.0f, 0.0f, 0.0f}}},
  };
  for (const auto& c : cases) {
    StringProfile p = strings();
    p.partial_level = c.stages;
    State st = *State::create(p, vorn_base::ProcessSpec{rate});
    std::array<float, source_count> o{};
    // With the other sources at zero, the mix returns the partial's level itself.
    o[7] = 1.0f;
    std::size_t differ = 0;
    // Starts 100 frames before the onset, where the starting level holds, and runs to 2 s, past
    // the end of every stage listed.
    for (int f = -100; f < 96000; ++f) {
      const double t = static_cast<double>(f) / rate;
      // Compares bits, not values, so even a zero of the other sign counts as a difference.
      // Counting gives one failure per case instead of one per frame.
      if (std::bit_cast<std::uint32_t>(st.mix(o, t)) != std::bit_cast<std::uint32_t>(c.stages.level_at(t))) ++differ;
    }
    EXPECT_EQ(differ, 0u) << c.name;
  }
}

TEST(IceProcess, AmpStagesThroughTheShaper) {
  StringProfile p = strings();
  p.high_shelf = {rate, 0.0, 0.0};  // both pass through
  p.highpass = {0.0, 0.0, 0.0};
  // A gain of 1 leaves the curve's output unscaled, so it can be compared directly.
  p.drive = 0.5f;
  p.gain = 1.0f;
  const Bank bank = *Bank::create(voice_fixture::seeded(), vorn_base::ProcessSpec{rate});
  // A constant input settles to curve(x · amp · drive) after the shaper's delay.
  auto settle = [&](double t) {
    State st = *State::create(p, vorn_base::ProcessSpec{rate});
    float y = 0.0f;
    // The time stays fixed while the frames run, so the amp level is constant and only the filters
    // and the shaper settle.
    for (int i = 0; i < 400; ++i) y = st.process(bank, 0.8f, t);
    return y;
  };
  // The curve is read at 0.8 · 0.5 · 0.5 = 0.2 here, and at 0.8 · 0.25 · 0.5 = 0.1 in the check
  // after the stages.
  EXPECT_NEAR(settle(-1.0), bank.curve().process(0.8f * 0.5f * 0.5f), 1e-4f) << "before the onset: from";
  EXPECT_NEAR(settle(10.0), bank.curve().process(0.8f * 0.25f * 0.5f), 1e-4f) << "after the stages: the last level";
}

TEST(IceRender, SameNoteRendersTheSameSamplesTwice) {
  const Bank bank = *Bank::create(voice_fixture::seeded(), vorn_base::ProcessSpec{rate});
  std::vector<float> takes[2];
  for (auto& take : takes) {
    // The takes share the Bank but not the State, so a difference would mean that a note depends
    // on something outside its own State and inputs.
    State st = *State::create(strings(), vorn_base::ProcessSpec{rate});
    take = render(bank, st, 777, 4000, 0.3);
  }
  EXPECT_EQ(vorn_test::first_difference<float>(takes[0], takes[1]), std::nullopt);
  // Two silent takes would also match, so the mean magnitude must show that the note sounds.
  double sum = 0.0;
  for (float x : takes[0]) {
    ASSERT_TRUE(std::isfinite(x));
    sum += std::fabs(x);
  }
  EXPECT_GT(sum / 4000.0, 0.01);
}
