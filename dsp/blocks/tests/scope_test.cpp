/*
 * Checks a set of modulators whose outputs are sums of sines read from a wave table. Calling next
 * once per frame, in order, advances the oscillators and writes one value per modulator into a
 * ring, and at reads a recent frame back. A profile supplies the modulators, and start_block names
 * one 128-frame block that is computed frame by frame instead of in lanes. The later tests cover
 * the comparison of modulator lists and the checks on a profile.
 */
#include "dsp/blocks/src/scope.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>

#include "test-support/src/alloc_guard.h"

namespace sc = vorn_dsp::scope;
namespace wf = vorn_dsp::waveform;

namespace {

constexpr float qnan = std::numeric_limits<float>::quiet_NaN();

sc::Modulator one(float f, float d) {
  sc::Modulator m;
  m.terms[0] = {f, d};
  m.term_count = 1;
  return m;
}

sc::Modulator two(float f1, float d1, float f2, float d2) {
  sc::Modulator m;
  m.terms = {sc::Term{f1, d1}, sc::Term{f2, d2}};
  m.term_count = 2;
  return m;
}

sc::ScopeProfile profile(std::initializer_list<sc::Modulator> mods) {
  sc::ScopeProfile p;
  for (const auto& m : mods) p.modulators[p.count++] = m;
  return p;
}

}  // namespace

TEST(Scope, ProducesContinuousSumsOfSines) {
  for (double rate : {8000.0, 48000.0, 384000.0}) {
    SCOPED_TRACE(rate);
    auto made = wf::WaveTable::canonical_sine(vorn_base::ProcessSpec{rate});
    ASSERT_TRUE(made.has_value());
    const auto& table = *made;
    sc::Scope s(profile({one(5.0f, 2.0f), two(3.0f, 0.5f, 7.5f, -0.25f)}));
    s.start_block = 3;  // frames 384 … 511 run frame by frame
    double worst = 0.0;
    // Frames on both sides of the start block are measured too, against sines computed directly
    // from n, so a phase jump on entering or leaving it would show as error.
    for (std::uint64_t n = 0; n < 4000; ++n) {
      s.next(n, table);
      const double t = static_cast<double>(n) / rate;
      const auto sine = [t](double f) { return std::sin(2.0 * std::numbers::pi * f * t); };
      worst = std::max(worst, std::fabs(s.at(0, n) - 2.0 * sine(5.0)));
      worst = std::max(worst, std::fabs(s.at(1, n) - (0.5 * sine(3.0) - 0.25 * sine(7.5))));
    }
    EXPECT_LT(worst, 1e-4);
  }
}

TEST(Scope, StartBlockRunsFrameByFrame) {
  auto made = wf::WaveTable::canonical_sine(vorn_base::ProcessSpec{48000.0});
  const auto& table = *made;
  sc::Scope s(profile({one(20.0f, 1.0f)}));  // increment 1.7: lane path outside the start block
  s.start_block = 1;
  for (std::uint64_t n = 0; n < 128; ++n) s.next(n, table);
  // Only block 1, frames 128 to 255, turns the lanes off; the flag changes on the first frame of a
  // block, here at 128 and again at 256.
  EXPECT_TRUE(s.oscillators[0].lanes_active);
  s.next(128, table);
  EXPECT_FALSE(s.oscillators[0].lanes_active);
  for (std::uint64_t n = 129; n < 256; ++n) s.next(n, table);
  EXPECT_FALSE(s.oscillators[0].lanes_active);
  s.next(256, table);
  EXPECT_TRUE(s.oscillators[0].lanes_active);
}

TEST(Scope, RingsKeepTheLast128FramesAndCountZeroTouchesNothing) {
  auto made = wf::WaveTable::canonical_sine(vorn_base::ProcessSpec{48000.0});
  const auto& table = *made;
  sc::Scope s(profile({one(50.0f, 1.0f), one(30.0f, 1.0f)}));
  std::array<float, 128> seen{};
  // Starting at 1000, which is not a multiple of 128, makes the frames cross a block edge at 1024,
  // so the read-back spans two blocks.
  for (std::uint64_t n = 1000; n < 1128; ++n) {
    s.next(n, table);
    seen[n - 1000] = s.at(0, n);
  }
  // Every one of the last 128 frames is still readable, and only them.
  for (std::uint64_t n = 1000; n < 1128; ++n) ASSERT_EQ(s.at(0, n), seen[n - 1000]) << n;
  EXPECT_EQ(s.at(2, 1100), 0.0f);

  sc::Scope idle;
  // The rings are filled with a value other than 0 so that even a write of silence would be seen.
  for (auto& ring : idle.rings) ring.fill(0.75f);
  VORN_EXPECT_NO_ALLOC({
    for (std::uint64_t n = 0; n < 300; ++n) idle.next(n, table);
  });
  for (const auto& ring : idle.rings)
    for (float v : ring) ASSERT_EQ(v, 0.75f);
}

TEST(Scope, SingleTermIgnoresSecondTermForOutputButNotForEquality) {
  auto made = wf::WaveTable::canonical_sine(vorn_base::ProcessSpec{48000.0});
  const auto& table = *made;
  auto a = one(4.0f, 1.0f);
  auto b = one(4.0f, 1.0f);
  // term_count stays 1, so this second term adds nothing to the output; comparison still looks at
  // it.
  b.terms[1] = {9.0f, 3.0f};
  sc::Scope sa(profile({a}));
  sc::Scope sb(profile({b}));
  VORN_EXPECT_NO_ALLOC({
    for (std::uint64_t n = 0; n < 500; ++n) {
      sa.next(n, table);
      sb.next(n, table);
      ASSERT_EQ(sa.at(0, n), sb.at(0, n));
    }
  });
  EXPECT_FALSE(a == b);
  EXPECT_FALSE(sc::same_modulators(sa.list(), sb.list()));
  EXPECT_EQ(a.depth(), 1.0f);
  // Depth adds magnitudes: 0.5 + 0.25 = 0.75, where a signed sum would give -0.25.
  EXPECT_EQ(two(1.0f, -0.5f, 2.0f, 0.25f).depth(), 0.75f);
}

TEST(Scope, ModulatorListEquality) {
  struct Case {
    const char* name;
    sc::ScopeProfile a;
    sc::ScopeProfile b;
    bool equal;
  };
  // Values compare as floats do, so zero matches minus zero and NaN matches nothing, not even
  // another NaN; a list holding one is thus unequal to itself.
  const Case cases[] = {
      {"identical", profile({two(1.0f, 2.0f, 3.0f, 4.0f)}), profile({two(1.0f, 2.0f, 3.0f, 4.0f)}), true},
      {"zero equals minus zero", profile({one(0.0f, 1.0f)}), profile({one(-0.0f, 1.0f)}), true},
      {"NaN never matches", profile({one(qnan, 1.0f)}), profile({one(qnan, 1.0f)}), false},
      {"term counts differ", profile({one(1.0f, 2.0f)}), profile({two(1.0f, 2.0f, 0.0f, 0.0f)}), false},
      {"lengths differ", profile({one(1.0f, 2.0f)}), profile({one(1.0f, 2.0f), one(1.0f, 2.0f)}), false},
      {"second modulator differs", profile({one(1.0f, 2.0f), one(1.0f, 2.0f)}),
       profile({one(1.0f, 2.0f), one(1.0f, 2.5f)}), false},
      {"both empty", profile({}), profile({}), true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sc::same_modulators(c.a.list(), c.b.list()), c.equal) << c.name;
    // The list is also read back from a Scope, which must keep what the profile gave it.
    EXPECT_EQ(sc::same_modulators(sc::Scope(c.a).list(), c.b.list()), c.equal) << c.name;
  }
}

TEST(ScopeProfile, Validity) {
  auto three = profile({one(1.0f, 1.0f), one(1.0f, 1.0f)});
  // The count is raised by hand, so no third modulator is stored; validity must reject the count
  // itself.
  three.count = 3;
  auto zero_terms = profile({one(1.0f, 1.0f)});
  zero_terms.modulators[0].term_count = 0;
  auto three_terms = profile({one(1.0f, 1.0f)});
  three_terms.modulators[0].term_count = 3;
  auto unused_nan = profile({one(1.0f, 1.0f)});
  // NaN is put only where term_count and count mark the numbers as unused, so the profile stays
  // valid.
  unused_nan.modulators[0].terms[1] = {qnan, qnan};
  unused_nan.modulators[1] = one(qnan, qnan);  // beyond the count
  struct Case {
    const char* name;
    sc::ScopeProfile p;
    bool valid;
  };
  const Case cases[] = {
      {"empty", profile({}), true},
      {"two modulators of two terms", profile({two(1, 1, 2, 2), two(3, 3, 4, 4)}), true},
      {"ignored numbers are not checked", unused_nan, true},
      {"three modulators", three, false},
      {"term count 0", zero_terms, false},
      {"term count 3", three_terms, false},
      {"NaN depth", profile({one(1.0f, qnan)}), false},
      {"infinite frequency", profile({two(1.0f, 1.0f, std::numeric_limits<float>::infinity(), 1.0f)}), false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.p.valid(), c.valid) << c.name;
}
