#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <vector>

#include "dsp/voices/src/bowed/bowed.h"
#include "test-support/src/alloc_guard.h"
#include "test-support/src/signals.h"

using namespace vorn_dsp::bowed;

namespace {

Profile violin() {
  Profile p;
  p.players = 1;
  p.position = 0.12f;
  p.pressure = 0.5f;
  p.speed = 0.3f;
  p.attack = 0.04f;
  p.bite = 1.5f;
  p.settle = 0.5f;
  p.release = 0.1f;
  p.rate = 5.5f;
  p.depth = 12.0f;
  p.delay = 0.2f;
  p.noise = 0.2f;
  p.brightness = 10.0f;
  p.loss = 0.03f;
  p.body = 1.0f;
  p.level = 1.0f;
  return p;
}

// The violin as a section of players, detuned, staggered and changing bow.
Profile violins(std::uint64_t players, float width) {
  Profile p = violin();
  p.players = players;
  p.width = width;
  p.detune = 8.0f;
  p.stagger = 0.02f;
  p.bow_change = 0.2f;
  return p;
}

// One player of the stock string section's bow, without vibrato.
Profile section_player() {
  Profile p;
  p.players = 1;
  p.position = 0.11f;
  p.pressure = 0.55f;
  p.speed = 0.2f;
  p.attack = 0.275f;
  p.noise = 0.05f;
  p.brightness = 16.0f;
  p.loss = 0.02f;
  p.level = 0.8f;
  return p;
}

struct Render {
  std::vector<float> mono, side;
};

// Renders n samples from voice time `t0`, `release_at` seconds in the key up.
Render render(Section& s, double rate, std::size_t n, double t0 = 0.0, double release_at = INFINITY) {
  Render r;
  r.mono.reserve(n);
  r.side.reserve(n);
  vorn_test::NoAllocScope guard;
  for (std::size_t i = 0; i < n; ++i) {
    const double t = t0 + static_cast<double>(i) / rate;
    if (!s.released && t >= release_at) {
      s.released = true;
      s.release_time = t;
    }
    const auto [m, sd] = s.sample(t);
    r.mono.push_back(m);
    r.side.push_back(sd);
  }
  return r;
}

double rms(const std::vector<float>& x, std::size_t from, std::size_t to) {
  double s = 0.0;
  for (std::size_t i = from; i < to; ++i) s += static_cast<double>(x[i]) * static_cast<double>(x[i]);
  return std::sqrt(s / static_cast<double>(to - from));
}

bool all_finite(const std::vector<float>& x) {
  for (float v : x) {
    if (!std::isfinite(v)) return false;
  }
  return true;
}

}  // namespace

TEST(BowedProfile, Validity) {
  EXPECT_TRUE(violin().valid());
  const std::function<void(Profile&)> breaks[] = {
      [](Profile& p) { p.players = 0; },         [](Profile& p) { p.players = 5; },
      [](Profile& p) { p.position = 0.009f; },   [](Profile& p) { p.position = 0.46f; },
      [](Profile& p) { p.pressure = -0.01f; },   [](Profile& p) { p.pressure = 1.01f; },
      [](Profile& p) { p.speed = 0.0f; },        [](Profile& p) { p.attack = -1.0f; },
      [](Profile& p) { p.settle = -1.0f; },      [](Profile& p) { p.release = -1.0f; },
      [](Profile& p) { p.rate = -1.0f; },        [](Profile& p) { p.depth = -1.0f; },
      [](Profile& p) { p.delay = -1.0f; },       [](Profile& p) { p.detune = -1.0f; },
      [](Profile& p) { p.stagger = -1.0f; },     [](Profile& p) { p.bow_change = -1.0f; },
      [](Profile& p) { p.level = -1.0f; },       [](Profile& p) { p.bite = 0.99f; },
      [](Profile& p) { p.noise = 1.01f; },       [](Profile& p) { p.brightness = 0.0f; },
      [](Profile& p) { p.loss = 0.5f; },         [](Profile& p) { p.loss = -0.01f; },
      [](Profile& p) { p.body = 0.0f; },         [](Profile& p) { p.width = 0.21f; },
      [](Profile& p) { p.width = -0.01f; },      [](Profile& p) { p.level = NAN; },
      [](Profile& p) { p.speed = INFINITY; },    [](Profile& p) { p.detune = NAN; },
  };
  for (std::size_t i = 0; i < std::size(breaks); ++i) {
    Profile p = violin();
    breaks[i](p);
    EXPECT_FALSE(p.valid()) << "rule " << i;
  }
  Profile edge = violin();
  edge.position = 0.45f;
  edge.pressure = 0.0f;
  edge.loss = 0.0f;
  edge.width = 0.2f;
  edge.players = 4;
  EXPECT_TRUE(edge.valid());
}

TEST(Bowed, PoolAndIdleSection) {
  auto pool = Pool::create(96, vorn_base::ProcessSpec{48000.0});
  ASSERT_TRUE(pool.has_value());
  EXPECT_EQ(pool->size(), 96u);
  EXPECT_EQ((*pool)[5].render_cost(), 1u);
  const auto out = (*pool)[5].sample(0.0);
  EXPECT_EQ(out[0], 0.0f);
  EXPECT_EQ(out[1], 0.0f);
  // Lines hold a 25 Hz period plus 8, rounded up to a power of two.
  EXPECT_EQ((*pool)[0].player(3).bridge_line.buffer.size(), 2048u);
  EXPECT_EQ(Pool::create(1, vorn_base::ProcessSpec{NAN}).error(), vorn_dsp::Error::InvalidSampleRate);
  EXPECT_EQ(Pool::create(1, vorn_base::ProcessSpec{0.0}).error(), vorn_dsp::Error::InvalidSampleRate);
}

TEST(Bowed, SoundsAcrossRatesAndNotes) {
  for (double rate : {8000.0, 44100.0, 48000.0, 96000.0, 384000.0}) {
    for (double note : {55.0, 440.0, 1760.0}) {
      Section s(vorn_base::ProcessSpec{rate});
      Profile p = violin();
      p.players = 2;
      p.detune = 6.0f;
      s.start(p, note, 0.0);
      const std::size_t n = static_cast<std::size_t>(0.3 * rate);
      const Render r = render(s, rate, n);
      ASSERT_TRUE(all_finite(r.mono) && all_finite(r.side)) << "rate " << rate << " note " << note;
      const double level = rms(r.mono, n / 2, n);
      EXPECT_GT(level, 1e-4) << "rate " << rate << " note " << note;
      EXPECT_LT(level, 10.0) << "rate " << rate << " note " << note;
    }
  }
}

TEST(Bowed, SameNoteSameSamples) {
  constexpr double rate = 48000.0;
  auto pool = Pool::create(2, vorn_base::ProcessSpec{rate});
  ASSERT_TRUE(pool.has_value());
  Profile p = violin();
  p.players = 4;
  p.detune = 8.0f;
  p.stagger = 0.02f;
  p.width = 0.05f;
  p.bow_change = 0.4f;
  (*pool)[0].start(p, 330.0, 1.25);
  (*pool)[1].start(p, 330.0, 1.25);
  const Render a = render((*pool)[0], rate, 12000, 1.25, 1.4);
  const Render b = render((*pool)[1], rate, 12000, 1.25, 1.4);
  EXPECT_EQ(vorn_test::first_difference<float>(a.mono, b.mono), std::nullopt);
  EXPECT_EQ(vorn_test::first_difference<float>(a.side, b.side), std::nullopt);
  // A restart rebuilds everything: the same note again renders the same.
  (*pool)[0].start(p, 330.0, 1.25);
  const Render c = render((*pool)[0], rate, 12000, 1.25, 1.4);
  EXPECT_EQ(vorn_test::first_difference<float>(a.mono, c.mono), std::nullopt);
  // Another onset frame is another note.
  (*pool)[1].start(p, 330.0, 1.5);
  const Render d = render((*pool)[1], rate, 12000, 1.5, 1.65);
  EXPECT_NE(vorn_test::first_difference<float>(a.mono, d.mono), std::nullopt);
}

TEST(Bowed, ANoteAfterAnyOtherRendersAsInAFreshSection) {
  // A start zeroes only what the note before could have written: whatever
  // that note was, the new one hears none of it.
  constexpr double rate = 48000.0;
  struct Before {
    const char* what;
    double frequency;
    std::size_t samples;
  };
  const Before cases[] = {
      {"a few samples of a low note", 55.0, 40},
      {"a low note that went round its lines", 55.0, 6000},
      {"a high note of many substeps", 1760.0, 100},
      {"a high note that went round its lines", 1760.0, 4000},
  };
  const Profile p = violins(4, 0.05f);
  auto fresh = Pool::create(1, vorn_base::ProcessSpec{rate});
  ASSERT_TRUE(fresh.has_value());
  (*fresh)[0].start(p, 41.0, 0.5);
  const Render want = render((*fresh)[0], rate, 8000, 0.5, 0.6);
  for (const Before& c : cases) {
    auto pool = Pool::create(1, vorn_base::ProcessSpec{rate});
    ASSERT_TRUE(pool.has_value());
    (*pool)[0].start(violins(4, 0.05f), c.frequency, 0.0);
    (void)render((*pool)[0], rate, c.samples);
    (*pool)[0].start(p, 41.0, 0.5);
    const Render got = render((*pool)[0], rate, 8000, 0.5, 0.6);
    EXPECT_EQ(vorn_test::first_difference<float>(want.mono, got.mono), std::nullopt) << c.what;
    EXPECT_EQ(vorn_test::first_difference<float>(want.side, got.side), std::nullopt) << c.what;
  }
}

TEST(Bowed, LosslessStringStaysFinite) {
  // A loss of 0 is a valid profile; the bow-force laws divide by it.
  Section s(vorn_base::ProcessSpec{48000.0});
  Profile p = violin();
  p.loss = 0.0f;
  ASSERT_TRUE(p.valid());
  s.start(p, 330.0, 0.0);
  const Render r = render(s, 48000.0, 9600);
  EXPECT_TRUE(all_finite(r.mono) && all_finite(r.side));
}

TEST(Bowed, BelowTwentyFiveHertzPlaysAtTwentyFive) {
  Section low(vorn_base::ProcessSpec{48000.0}), floor(vorn_base::ProcessSpec{48000.0});
  low.start(violin(), 10.0, 0.0);
  floor.start(violin(), 25.0, 0.0);
  EXPECT_EQ(low.frequency(), 25.0);
  const Render a = render(low, 48000.0, 4800);
  const Render b = render(floor, 48000.0, 4800);
  EXPECT_EQ(vorn_test::first_difference<float>(a.mono, b.mono), std::nullopt);
}

TEST(Bowed, OversamplingContactsAndCost) {
  constexpr double rate = 48000.0;
  const struct {
    double note;
    float width;
    std::uint64_t players;
    unsigned z, contacts;
    std::uint16_t cost;
  } cases[] = {
      {440.0, 0.0f, 1, 1, 1, 7},     // r = 109
      {1000.0, 0.0f, 2, 2, 1, 16},   // r = 48
      {2000.0, 0.0f, 4, 16, 1, 196},  // r = 24: four substeps, raised to 384 string samples a period
      {440.0, 0.05f, 1, 1, 3, 13},    // D = round(0.05 · 109 / 4) = 1
      {2000.0, 0.2f, 4, 16, 3, 580},  // D = round(0.2 · 16 · 24 / 4) = 19
      {440.0, 0.01f, 1, 1, 1, 7},     // D rounds to 0
      {3000.0, 0.0f, 1, 16, 1, 52},   // r = 16: 256 string samples
      {4186.0, 0.0f, 3, 32, 1, 292},  // r = 11.5: 367 string samples
      {4186.0, 0.2f, 4, 32, 3, 1156}, // D = round(0.2 · 32 · 11.5 / 4) = 18: the largest cost
  };
  for (const auto& c : cases) {
    Section s(vorn_base::ProcessSpec{rate});
    Profile p = violin();
    p.width = c.width;
    p.players = c.players;
    s.start(p, c.note, 0.0);
    EXPECT_EQ(s.oversampling(), c.z) << "note " << c.note;
    EXPECT_EQ(s.contacts(), c.contacts) << "note " << c.note << " width " << c.width;
    EXPECT_EQ(s.render_cost(), c.cost) << "note " << c.note << " width " << c.width;
  }
  Section wide(vorn_base::ProcessSpec{rate});
  Profile p = violin();
  p.width = 0.2f;
  wide.start(p, 100.0, 0.0);  // D = round(0.2 · 480 / 4) = 24
  EXPECT_EQ(wide.spacing(), 24u);
  const Render r = render(wide, rate, 9600);
  EXPECT_TRUE(all_finite(r.mono));
  EXPECT_GT(rms(r.mono, 4800, 9600), 1e-4);
}

TEST(Bowed, LatePlayerStaysOutOfItsLines) {
  constexpr double rate = 48000.0;
  Section s(vorn_base::ProcessSpec{rate});
  Profile p = violin();
  p.players = 2;
  p.stagger = 0.5f;
  s.start(p, 220.0, 0.0);
  const double delay = s.player(1).onset_delay;
  ASSERT_GT(delay, 0.05);
  auto silent = [](const Player& pl) {
    for (float x : pl.bridge_line.buffer) {
      if (x != 0.0f) return false;
    }
    return pl.nut_delay.value == 0.0;
  };
  const std::size_t before = static_cast<std::size_t>((delay - 0.01) * rate);
  render(s, rate, before);
  EXPECT_TRUE(silent(s.player(1)));
  EXPECT_FALSE(silent(s.player(0)));
  render(s, rate, static_cast<std::size_t>(0.05 * rate), static_cast<double>(before) / rate);
  EXPECT_FALSE(silent(s.player(1)));
}

TEST(Bowed, ReleaseStopsTheBowAndTheStringRingsOut) {
  constexpr double rate = 48000.0;
  Section s(vorn_base::ProcessSpec{rate});
  Profile p = violin();
  p.release = 0.05f;
  s.start(p, 196.0, 0.0);
  const Render r = render(s, rate, static_cast<std::size_t>(0.8 * rate), 0.0, 0.3);
  EXPECT_NEAR(s.player(0).velocity.value, 0.0, 1e-12);
  EXPECT_NEAR(s.player(0).force.value, 0.0, 1e-12);
  const double held = rms(r.mono, static_cast<std::size_t>(0.2 * rate), static_cast<std::size_t>(0.3 * rate));
  const double late = rms(r.mono, static_cast<std::size_t>(0.7 * rate), static_cast<std::size_t>(0.8 * rate));
  EXPECT_LT(late, 0.1 * held) << "held " << held << " late " << late;
}

TEST(Bowed, BowChangesReverseTheBow) {
  constexpr double rate = 48000.0;
  for (float stroke : {0.0f, 0.3f}) {
    Section s(vorn_base::ProcessSpec{rate});
    Profile p = violin();
    p.bow_change = stroke;
    s.start(p, 262.0, 0.0);
    int reversals = 0;
    double last = 0.0;
    for (std::size_t i = 0; i < static_cast<std::size_t>(1.5 * rate); ++i) {
      s.sample(static_cast<double>(i) / rate);
      const double v = s.player(0).velocity.value;
      if ((v < 0.0) != (last < 0.0) && i > 0) ++reversals;
      last = v;
    }
    if (stroke == 0.0f) {
      EXPECT_EQ(reversals, 0);
    } else {
      EXPECT_GE(reversals, 3) << "stroke " << stroke;
    }
  }
}

TEST(Bowed, LiveControls) {
  constexpr double rate = 48000.0;
  Section s(vorn_base::ProcessSpec{rate});
  s.start(violin(), 294.0, 0.0);
  render(s, rate, 4800);
  EXPECT_EQ(s.set_live({NAN, 0.5f, 0.1f}, live_speed).error(), vorn_dsp::Error::InvalidParameter);
  EXPECT_EQ(s.set_live({0.3f, INFINITY, 0.1f}, live_pressure).error(), vorn_dsp::Error::InvalidParameter);
  EXPECT_EQ(s.pending_mask(), 0u);
  // A non-finite value outside the mask is not looked at.
  ASSERT_TRUE(s.set_live({NAN, 2.0f, 0.9f}, live_pressure | live_position).has_value());
  ASSERT_TRUE(s.set_live({0.0f, 0.0f, 0.0f}, live_speed).has_value());
  EXPECT_EQ(s.pending_mask(), live_speed | live_pressure | live_position);
  // A zero (or negative) speed used to turn the waveguide into NaN; it
  // glides to the slowest bow speed instead.
  const Render r = render(s, rate, 48000, 0.1);
  EXPECT_TRUE(all_finite(r.mono) && all_finite(r.side));
  EXPECT_EQ(s.pending_mask(), 0u);
  EXPECT_EQ(s.profile().speed, 0.001f);
  EXPECT_EQ(s.profile().pressure, 1.0f);
  EXPECT_EQ(s.profile().position, 0.45f);
  ASSERT_TRUE(s.set_live({-3.0f, 0, 0}, live_speed).has_value());
  ASSERT_TRUE(s.set_live({100.0f, 0, 0}, live_speed).has_value());
  const Render fast = render(s, rate, 48000, 1.1);
  EXPECT_TRUE(all_finite(fast.mono));
  EXPECT_EQ(s.profile().speed, 5.0f);
}

TEST(Bowed, LiveGlideTakesTwentyMilliseconds) {
  constexpr double rate = 48000.0;
  Section s(vorn_base::ProcessSpec{rate});
  s.start(violin(), 294.0, 0.0);
  render(s, rate, 160);
  ASSERT_TRUE(s.set_live({0, 0.9f, 0}, live_pressure).has_value());
  render(s, rate, 960, 160.0 / rate);  // 60 ticks = 20 ms
  const double done = (s.profile().pressure - 0.5) / 0.4;
  EXPECT_NEAR(done, 1.0 - std::exp(-1.0), 0.01);
}

TEST(Bowed, PlaysAtTheNotesPitch) {
  // The string's loop delay (bridge filter included) makes the period.
  constexpr double rate = 48000.0;
  for (double note : {110.0, 440.0, 1320.0}) {
    Section s(vorn_base::ProcessSpec{rate});
    Profile p = violin();
    p.depth = 0.0f;
    s.start(p, note, 0.0);
    const Render r = render(s, rate, 24000);
    const std::size_t from = 12000, len = 6000;
    const double period = rate / note;
    std::size_t best = 0;
    double best_score = -1e300;
    for (std::size_t lag = static_cast<std::size_t>(period * 0.7); lag <= static_cast<std::size_t>(period * 1.3) + 1;
         ++lag) {
      double c = 0.0;
      for (std::size_t i = from; i < from + len; ++i) c += static_cast<double>(r.mono[i]) * r.mono[i + lag];
      if (c > best_score) {
        best_score = c;
        best = lag;
      }
    }
    const double cents = 1200.0 * std::log2(period / static_cast<double>(best));
    EXPECT_LT(std::fabs(cents), 30.0 + 1200.0 * std::log2(1.0 + 1.0 / period)) << "note " << note << " lag " << best
                                                                             << " period " << period;
  }
}

// The top keys play in tune at every rate, where the string's period in
// string samples is shortest: the stick-slip motion keeps the loop's
// fractional length instead of locking to whole samples (it played them up
// to 20 cents sharp at 44.1 and 48 kHz, 5 at 96 kHz), and the string runs
// one oscillation only: with the friction smoother held at a tenth of the
// period a second one sounded 8-9 % above the note (and its mirror as far
// below), 25-40 dB under it.
TEST(Bowed, TopKeysPlayInTuneAtEveryRate) {
  for (const double rate : {44100.0, 48000.0, 96000.0}) {
    for (const double key : {96.0, 100.0, 103.0, 105.0, 108.0}) {
      const double hz = 440.0 * std::exp2((key - 69.0) / 12.0);
      Section s(vorn_base::ProcessSpec{rate});
      s.start(section_player(), hz, 0.0);
      const auto n = static_cast<std::size_t>(rate);
      const Render r = render(s, rate, n);
      // Power at `cents` from the note over the last half second
      // (Hann-windowed DFT, the phasor stepped per sample).
      const std::size_t from = n / 2;
      std::vector<double> x(n - from);
      for (std::size_t i = 0; i < x.size(); ++i) {
        x[i] = static_cast<double>(r.mono[from + i]) *
               (0.5 - 0.5 * std::cos(2.0 * M_PI * static_cast<double>(i) / static_cast<double>(x.size())));
      }
      const auto power = [&](double cents) {
        const double w = 2.0 * M_PI * hz * std::exp2(cents / 1200.0) / rate;
        const double c = std::cos(w), sn = std::sin(w);
        double pr = 1.0, pi = 0.0, re = 0.0, im = 0.0;
        for (const double v : x) {
          re += v * pr;
          im += v * pi;
          const double t = pr * c - pi * sn;
          pi = pr * sn + pi * c;
          pr = t;
        }
        return re * re + im * im;
      };
      double best = 0.0, best_power = -1.0;
      for (double cents = -60.0; cents <= 60.0; cents += 0.25) {
        if (const double p = power(cents); p > best_power) {
          best_power = p;
          best = cents;
        }
      }
      EXPECT_LE(std::fabs(best), 10.0) << "key " << key << " at " << rate << " Hz: " << best << " cents";
      double aside = 0.0, aside_at = 0.0;
      for (double cents = 60.0; cents <= 250.0; cents += 1.0) {
        for (const double c : {cents, -cents}) {
          if (const double p = power(c); p > aside) {
            aside = p;
            aside_at = c;
          }
        }
      }
      EXPECT_LT(10.0 * std::log10(aside / best_power), -40.0)
          << "key " << key << " at " << rate << " Hz: a component " << aside_at << " cents from the note";
    }
  }
}

// Sections pinned bit for bit: one bow and four, one contact and three, no
// substeps and sixteen, at three rates, through the key up into the ring.
// The hashes were taken before the bodies' resonators ran as vectors, the
// two oversampled ones again when the notes of four substeps were raised to
// at least 256 string samples a period; any change to how a section
// computes must leave them.
TEST(Bowed, SectionsRenderAsBefore) {
  const struct {
    double rate;
    double note;
    std::uint64_t players;
    float width;
    std::uint64_t expected;
  } cases[] = {
      {48000.0, 196.0, 1, 0.0f, 0x24ca9f85482510c6ull},
      {48000.0, 330.0, 4, 0.05f, 0x5477cef969d58ef8ull},
      {44100.0, 1760.0, 2, 0.0f, 0xca67c0a9d718c586ull},
      {96000.0, 4186.0, 4, 0.2f, 0x53b7cdadf8928781ull},
  };
  for (const auto& c : cases) {
    Section s(vorn_base::ProcessSpec{c.rate});
    const Profile p = violins(c.players, c.width);
    s.start(p, c.note, 0.5);
    const Render r = render(s, c.rate, 16000, 0.5, 0.5 + 8000.0 / c.rate);
    std::uint64_t h = 0xcbf29ce484222325ull;
    for (std::size_t i = 0; i < r.mono.size(); ++i) {
      for (const float v : {r.mono[i], r.side[i]}) {
        h ^= std::bit_cast<std::uint32_t>(v);
        h *= 0x100000001b3ull;
      }
    }
    EXPECT_GT(rms(r.mono, 0, 8000), 1e-4) << c.note << " Hz";
    EXPECT_EQ(h, c.expected) << c.note << " Hz at " << c.rate << std::hex << ": got 0x" << h;
  }
}

// The vector reads of the delay lines against the tap-by-tap reads, sample
// for sample and bit for bit, outputs and string state: the stock section's keys at every player count,
// the top keys at up to 32 substeps, the three contacts, a player's late
// start, a live glide and the ring after the key up, at three rates.
TEST(Bowed, VectorReadsMatchTapByTap) {
  const struct {
    double rate;
    double note;
    std::uint64_t players;
    float width;
  } cases[] = {
      {48000.0, 82.4, 2, 0.0f},  {48000.0, 261.6, 1, 0.0f}, {48000.0, 622.3, 2, 0.0f},
      {48000.0, 440.0, 3, 0.0f}, {48000.0, 1760.0, 4, 0.0f}, {48000.0, 4186.0, 2, 0.0f},
      {48000.0, 2000.0, 4, 0.2f}, {44100.0, 3520.0, 1, 0.0f}, {96000.0, 4186.0, 4, 0.05f},
      {96000.0, 55.0, 4, 0.0f},
  };
  for (const auto& c : cases) {
    const Profile p = violins(c.players, c.width);
    Section vector_reads(vorn_base::ProcessSpec{c.rate});
    Section tap_by_tap(vorn_base::ProcessSpec{c.rate});
    vector_reads.start(p, c.note, 0.25);
    tap_by_tap.start(p, c.note, 0.25);
    const std::size_t n = 12000;
    std::size_t differ = 0;
    double energy = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      const double t = 0.25 + static_cast<double>(i) / c.rate;
      if (i == 3000) {
        for (Section* s : {&vector_reads, &tap_by_tap}) {
          ASSERT_TRUE(s->set_live({0.5f, 0.8f, 0.2f}, live_speed | live_pressure | live_position).has_value());
        }
      }
      if (i == 8000) {
        for (Section* s : {&vector_reads, &tap_by_tap}) {
          s->released = true;
          s->release_time = t;
        }
      }
      const auto a = vector_reads.sample(t);
      const auto b = tap_by_tap.sample_tap_by_tap(t);
      if (std::bit_cast<std::uint64_t>(a) != std::bit_cast<std::uint64_t>(b)) ++differ;
      // The strings' own doubles, which the float output can round alike.
      for (std::size_t k = 0; k < c.players; ++k) {
        const Player& x = vector_reads.player(k);
        const Player& y = tap_by_tap.player(k);
        if (std::bit_cast<std::uint64_t>(x.bridge_filter) != std::bit_cast<std::uint64_t>(y.bridge_filter) ||
            std::bit_cast<std::uint64_t>(x.friction[0]) != std::bit_cast<std::uint64_t>(y.friction[0])) {
          ++differ;
        }
      }
      energy += static_cast<double>(a[0]) * static_cast<double>(a[0]);
    }
    EXPECT_GT(energy / static_cast<double>(n), 1e-8) << c.note << " Hz";
    EXPECT_EQ(differ, 0u) << c.note << " Hz, " << c.players << " players at " << c.rate;
  }
}
