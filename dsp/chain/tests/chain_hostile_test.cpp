#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <numbers>
#include <string>
#include <vector>

#include "dsp/chain/src/chain.h"
#include "test-support/src/alloc_guard.h"

namespace {

using namespace vorn_dsp::chain;
using dynamics::KeySource;
using vorn_base::Frame;

constexpr double rate = 48000.0;
constexpr float inf = std::numeric_limits<float>::infinity();

std::shared_ptr<const ImpulseData> small_impulse() {
  auto data = std::make_shared<ImpulseData>();
  data->left.resize(4800);
  for (std::size_t i = 0; i < data->left.size(); ++i)
    data->left[i] = static_cast<float>(std::exp(-static_cast<double>(i) / 600.0) * (i % 7 == 0 ? 0.5 : -0.1));
  return data;
}

struct KindCase {
  const char* name;
  Kind kind;
};

std::vector<KindCase> every_kind() {
  return {
      {"eq", Kind::Eq{{EqBand{4, 12}, EqBand{0, 24}, EqBand{5, 12}}}},
      {"dynamic_eq", Kind::DynamicEq{KeySource::own(), {DynamicBand{0, 0}, DynamicBand{1, 1}}}},
      {"compressor", Kind::Compressor{KeySource::own(), 0}},
      {"compressor_rms", Kind::Compressor{KeySource::own(), 1}},
      {"limiter", Kind::Limiter{}},
      {"saturation", Kind::Saturation{1, 0}},
      {"saturation_4x", Kind::Saturation{4, 1}},
      {"tape", Kind::Tape{}},
      {"noise_floor", Kind::NoiseFloor{}},
      {"reverb", Kind::Reverb{}},
      {"impulse", Kind::Impulse{small_impulse()}},
      {"delay", Kind::Delay{}},
      {"chorus", Kind::Chorus{false}},
      {"ensemble", Kind::Chorus{true}},
      {"width", Kind::Width{}},
      {"gain", Kind::Gain{}},
      {"envelope_filter", Kind::EnvelopeFilter{0}},
      {"rotary", Kind::Rotary{}},
      {"motion", Kind::Motion{}},
      {"drawbars", Kind::Drawbars{}},
      {"motor", Kind::Motor{}},
      {"soundboard", Kind::Soundboard{}},
      {"string_resonance", Kind::StringResonance{40, 80, 2}},
      {"tremolo", Kind::Tremolo{}},
      {"transient", Kind::Transient{}},
      {"scanner", Kind::Scanner{}},
      {"plate", Kind::Plate{}},
      {"phaser", Kind::Phaser{4}},
      {"flanger", Kind::Flanger{false}},
      {"flanger_through_zero", Kind::Flanger{true}},
      {"spring", Kind::Spring{2}},
      {"amp", Kind::Amp{0}},
      {"crush", Kind::Crush{1}},
  };
}

Chain prepared(const Kind& kind) {
  auto c = Chain::prepare(ChainSpec{{BlockSpec::make(kind, Field::Attitude)}, 7}, {rate});
  EXPECT_TRUE(c.has_value()) << (c ? "" : message(c.error()));
  return std::move(*c);
}

float tone(std::size_t i) {
  return static_cast<float>(0.25 * std::sin(2.0 * std::numbers::pi * 440.0 * static_cast<double>(i) / rate));
}

// A tone, one frame (hostile or not), the kind's tail (at most 4 s) and half a
// second for envelopes to release, then the tone again; the RMS of its last
// 0.1 s and whether every output frame was finite.
struct Outcome {
  double level = 0.0;
  double tail = 0.0;  // RMS of the 0.1 s ending 1.5 s after the odd frame (or at the tail's end)
  bool finite = true;
  std::uint32_t resets = 0;
};

Outcome run(const Kind& kind, Frame odd) {
  Chain chain = prepared(kind);
  std::vector<Frame> tracks(key_tracks);
  dynamics::KeyInputs keys{tracks, 0.0f, 0.0f};
  const std::size_t wait = static_cast<std::size_t>(std::min<std::uint64_t>(chain.tail(), 4 * 48000)) + 24000;
  const std::size_t lead = 4800;
  const std::size_t after = 9600;
  Outcome r;
  double sum = 0.0;
  std::size_t counted = 0;
  double tail_sum = 0.0;
  const std::size_t tail_end = lead + 1 + std::min<std::size_t>(wait, 72000);
  VORN_EXPECT_NO_ALLOC({
    for (std::size_t i = 0; i < lead + 1 + wait + after; ++i) {
      Frame in{0.0f, 0.0f};
      if (i < lead) in = {tone(i), tone(i)};
      if (i == lead) in = odd;
      if (i > lead + wait) in = {tone(i), 0.5f * tone(i)};
      const Frame out = chain.process(in, keys);
      r.finite = r.finite && std::isfinite(out.left) && std::isfinite(out.right);
      if (i + 4800 >= tail_end && i < tail_end)
        tail_sum += static_cast<double>(out.left) * out.left + static_cast<double>(out.right) * out.right;
      if (i >= lead + 1 + wait + after - 4800) {
        sum += static_cast<double>(out.left) * out.left + static_cast<double>(out.right) * out.right;
        ++counted;
      }
    }
  });
  r.level = std::sqrt(sum / static_cast<double>(counted));
  r.tail = std::sqrt(tail_sum / 4800.0);
  r.resets = chain.slots()[0].resets;
  return r;
}

// After one NaN, infinite or huge frame every kind rings out as it does
// without that frame, plays a following tone at its clean level, and never
// outputs a non-finite frame.
TEST(ChainHostile, EveryKindRecoversFromOneHostileFrame) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const Frame odd[] = {{nan, nan},       {inf, inf},       {-inf, 0.0f}, {3e38f, -3e38f},
                       {1e20f, 1e20f},   {-1e20f, 0.25f},  {0.1f, nan}};
  for (const KindCase& c : every_kind()) {
    const Outcome clean = run(c.kind, Frame{0.0f, 0.0f});
    ASSERT_GT(clean.level, 1e-4) << c.name;
    for (const Frame& f : odd) {
      const Outcome hit = run(c.kind, f);
      EXPECT_TRUE(hit.finite) << c.name << " " << f.left << "," << f.right;
      EXPECT_NEAR(20.0 * std::log10(hit.level / clean.level), 0.0, 1.0)
          << c.name << " after " << f.left << "," << f.right << " (" << hit.level << " vs " << clean.level << ")";
      // +-1 dB of the clean tail, or no more than the smallest trace of one.
      EXPECT_LE(std::fabs(hit.tail - clean.tail), std::max(0.122 * clean.tail, 1e-6))
          << c.name << "'s tail after " << f.left << "," << f.right << ": " << hit.tail << " vs " << clean.tail;
    }
  }
}

// A block whose state went non-finite anyway starts over at once and is
// counted, rather than staying silent.
TEST(ChainHostile, NonFiniteStateResetsTheBlock) {
  Chain chain = prepared(Kind::Eq{{EqBand{4, 12}}});
  dynamics::KeyInputs keys{};
  for (std::size_t i = 0; i < 480; ++i) chain.process({tone(i), tone(i)}, keys);
  auto& eq = std::get<eq::Eq>(chain.slots()[0].block.state());
  const_cast<eq::Band&>(eq.bands()[0]).filters[0].y1 = std::numeric_limits<double>::quiet_NaN();
  double late = 0.0;
  for (std::size_t i = 480; i < 4800; ++i) {
    const Frame out = chain.process({tone(i), tone(i)}, keys);
    ASSERT_TRUE(std::isfinite(out.left) && std::isfinite(out.right)) << i;
    if (i >= 2400) late = std::max(late, static_cast<double>(std::fabs(out.left)));
  }
  EXPECT_EQ(chain.slots()[0].resets, 1u);
  EXPECT_NEAR(late, 0.25, 0.02);
}

}  // namespace
