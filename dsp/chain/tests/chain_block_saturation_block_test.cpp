// The saturation's block path against its frame path, bit for bit, alone
// and inside a chain.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <span>
#include <vector>

#include "dsp/chain/src/chain.h"
#include "dsp/chain/src/saturation.h"
#include "dsp/chain/src/util.h"
#include "dsp/chain/tests/chain_block_support.h"
#include "test-support/src/alloc_guard.h"

namespace {

namespace sat = vorn_dsp::chain::saturation;
namespace chain = vorn_dsp::chain;
using sat::Saturation;
using vorn_base::Frame;
using namespace vorn_test::chain_block;

struct Settings {
  double drive_db = 6, bias = 0, tone = 20000, output_db = 0;
};

Saturation make(std::uint32_t oversampling, std::uint32_t curve, Settings s) {
  const std::vector<double> v{s.drive_db, s.bias, s.tone, s.output_db, 1.0};
  return Saturation(v, oversampling, curve, vorn_base::ProcessSpec{48000.0});
}

// A tone with loud bursts, a long silence, and sound again.
Frames program() {
  Frames in = sine(32000, 330.0, 48000.0, 0.4);
  const Frames low = sine(32000, 61.0, 48000.0, 0.3, 0.5);
  for (std::size_t i = 0; i < in.size(); ++i) in[i][1] = 0.7f * in[i][1] + low[i][0];
  for (std::size_t i = 2400; i < 3000; ++i) in[i] = {i % 2 == 0 ? 30.0f : -30.0f, 25.0f};
  for (std::size_t i = 5000; i < 29000; ++i) in[i] = {0.0f, 0.0f};
  return in;
}

// The frames of `in` through the block path `size` frames at a time, each
// call doing all of them; `between(frame)` runs before each call.
Frames blocks(Saturation& s, const Frames& in, std::size_t size, const std::function<void(std::size_t)>& between) {
  std::vector<float> left(in.size()), right(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    left[i] = in[i][0];
    right[i] = in[i][1];
  }
  for (std::size_t i = 0; i < in.size(); i += size) {
    between(i);
    const std::size_t n = std::min(size, in.size() - i);
    EXPECT_EQ(s.process(std::span(left).subspan(i, n), std::span(right).subspan(i, n)), n) << "at frame " << i;
  }
  Frames out(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) out[i] = {left[i], right[i]};
  return out;
}

TEST(ChainSaturationBlock, BlocksMatchFramesForEveryCurveOversamplingAndChange) {
  struct Case {
    std::uint32_t oversampling;
    double drive_db;
    double later_drive_db;  // 2x: across 12 dB and back switches to 4x and back
  };
  const Case cases[] = {{1, 9, 20}, {2, 6, 14}, {2, 14, 4}, {4, 9, 20}};
  const Frames in = program();
  // Glides of every row at frames every block size below reaches alike.
  const auto settings = [](Saturation& s, std::size_t frame, double later_drive) {
    if (frame == 1001) {
      s.set(0, later_drive);
      s.set(2, 6000.0);
      s.set(3, -7.0);
    }
    if (frame == 4004) {
      s.set(0, 6.0);
      s.set(2, 20000.0);
      s.set(3, 2.0);
    }
    if (frame == 30030) s.set(1, 0.3);
  };
  for (const Case& c : cases) {
    for (const std::uint32_t curve : {sat::curve_tape, sat::curve_tube, sat::curve_transformer}) {
      const std::string name = "oversampling " + std::to_string(c.oversampling) + " drive " +
                               std::to_string(c.drive_db) + " curve " + std::to_string(curve);
      const Settings start{.drive_db = c.drive_db, .bias = 0.05, .tone = 12000, .output_db = 1.5};
      for (const std::size_t size : {1u, 77u, 128u, 256u}) {
        // Settings land at a block's start: the reference sets them at those
        // frames too.
        Saturation framed = make(c.oversampling, curve, start);
        Frames want = in;
        for (std::size_t i = 0; i < in.size(); ++i) {
          if (i % size == 0)
            for (std::size_t k = i; k < std::min(i + size, in.size()); ++k) settings(framed, k, c.later_drive_db);
          framed.process(want[i][0], want[i][1]);
        }
        Saturation blocked = make(c.oversampling, curve, start);
        std::size_t next = 0;
        const Frames got = blocks(blocked, in, size, [&](std::size_t frame) {
          for (; next < std::min(frame + size, in.size()); ++next) settings(blocked, next, c.later_drive_db);
        });
        EXPECT_EQ(first_difference(want, got), std::nullopt) << name << ", block " << size;
        EXPECT_EQ(blocked.makeup(), framed.makeup()) << name << ", block " << size;
        EXPECT_EQ(blocked.mode(), framed.mode()) << name << ", block " << size;
        EXPECT_EQ(blocked.fast_blocker(), framed.fast_blocker()) << name << ", block " << size;
        EXPECT_EQ(blocked.rests(), framed.rests()) << name << ", block " << size;
      }
    }
  }
}

TEST(ChainSaturationBlock, HostileInputKeepsTheFrameBitsAndNeverAllocates) {
  // The shapers read non-finite input at the curve's ends, so the output
  // stays finite and the block runs to its end.
  Frames in = sine(2000, 440.0, 48000.0, 0.5);
  in[300] = {std::numeric_limits<float>::infinity(), std::numeric_limits<float>::quiet_NaN()};
  in[301] = {-std::numeric_limits<float>::infinity(), 3e38f};
  in[700] = {std::numeric_limits<float>::quiet_NaN(), -std::numeric_limits<float>::infinity()};
  for (const std::uint32_t os : {1u, 2u, 4u}) {
    for (const std::uint32_t curve : {sat::curve_tape, sat::curve_transformer}) {
      Saturation framed = make(os, curve, {.drive_db = 9});
      Saturation blocked = make(os, curve, {.drive_db = 9});
      const Frames want = render(framed, in);
      std::vector<float> left(in.size()), right(in.size());
      for (std::size_t i = 0; i < in.size(); ++i) {
        left[i] = in[i][0];
        right[i] = in[i][1];
      }
      std::size_t done = 0;
      VORN_EXPECT_NO_ALLOC(done = blocked.process(std::span(left), std::span(right)));
      EXPECT_EQ(done, in.size());
      Frames got(in.size());
      for (std::size_t i = 0; i < in.size(); ++i) got[i] = {left[i], right[i]};
      EXPECT_EQ(first_difference(want, got), std::nullopt) << "oversampling " << os << " curve " << curve;
    }
  }
}

TEST(ChainSaturationBlock, StopsAfterEachFrameThatIsNotFiniteAsTheChainsGuardNeeds) {
  // An output level far past the table's range overflows the float of every
  // loud frame until it glides back down. Like the chain's guard, both paths
  // reset after such a frame and give silence for it; the state a reset keeps
  // must then be alike for the rest to agree.
  Frames in = sine(6000, 300.0, 48000.0, 0.5);
  for (std::size_t i = 0; i < 250; ++i) in[i] = {0.0f, 0.0f};
  const auto later = [](Saturation& s, std::size_t frame) {
    if (frame == 1000) s.set(3, 0.0);
  };
  for (const std::uint32_t os : {1u, 2u, 4u}) {
    const Settings loud{.drive_db = 6, .tone = 9000, .output_db = 900};
    for (const std::size_t size : {1u, 77u, 256u}) {
      // The setting lands at its block's start in both.
      Saturation framed = make(os, sat::curve_tape, loud);
      Frames want = in;
      std::size_t first_stop = 0, stops = 0;
      for (std::size_t i = 0; i < in.size(); ++i) {
        if (i % size == 0)
          for (std::size_t k = i; k < std::min(i + size, in.size()); ++k) later(framed, k);
        framed.process(want[i][0], want[i][1]);
        if (!(std::isfinite(want[i][0]) && std::isfinite(want[i][1]))) {
          if (stops++ == 0) first_stop = i;
          framed.reset();
          want[i] = {0.0f, 0.0f};
        }
      }
      ASSERT_GT(stops, 0u) << "oversampling " << os << ": the figure overflows";
      Saturation blocked = make(os, sat::curve_tape, loud);
      std::vector<float> left(in.size()), right(in.size());
      for (std::size_t i = 0; i < in.size(); ++i) {
        left[i] = in[i][0];
        right[i] = in[i][1];
      }
      std::size_t block_stops = 0;
      for (std::size_t i = 0; i < in.size(); i += size) {
        for (std::size_t k = i; k < std::min(i + size, in.size()); ++k) later(blocked, k);
        const std::size_t n = std::min(size, in.size() - i);
        for (std::size_t at = i; at < i + n;) {
          at += blocked.process(std::span(left).subspan(at, i + n - at), std::span(right).subspan(at, i + n - at));
          if (!(std::isfinite(left[at - 1]) && std::isfinite(right[at - 1]))) {
            if (block_stops++ == 0) {
              EXPECT_EQ(at - 1, first_stop) << "oversampling " << os << ", block " << size;
            }
            blocked.reset();
            left[at - 1] = right[at - 1] = 0.0f;
          }
        }
      }
      Frames got(in.size());
      for (std::size_t i = 0; i < in.size(); ++i) got[i] = {left[i], right[i]};
      EXPECT_EQ(block_stops, stops) << "oversampling " << os << ", block " << size;
      EXPECT_EQ(first_difference(want, got), std::nullopt) << "oversampling " << os << ", block " << size;
    }
  }
}

// Inside a chain (which takes the block path): the frame path's figures with
// the chain's input taming and output flush.
TEST(ChainSaturationBlock, ChainGivesTheFramePathBits) {
  auto spec = chain::BlockSpec::make(chain::Kind::Saturation{2, sat::curve_tape}, chain::Field::Attitude);
  for (const auto& [row, value] : {std::pair{"drive_db", 2.8}, {"bias", 0.02}, {"tone", 14400.0}, {"output_db", -1.6}}) {
    auto next = chain::BlockSpec::with(std::move(spec), row, std::nullopt, value);
    ASSERT_TRUE(next.has_value());
    spec = std::move(*next);
  }
  auto c = chain::Chain::prepare(chain::ChainSpec{{spec}, 7}, {48000.0});
  ASSERT_TRUE(c.has_value());
  Saturation framed = make(2, sat::curve_tape, {.drive_db = 2.8, .bias = 0.02, .tone = 14400, .output_db = -1.6});
  Frames in = sine(9000, 220.0, 48000.0, 0.6);
  for (std::size_t i = 3000; i < 3100; ++i) in[i] = {1e9f, -1e9f};  // tamed to silence
  Frames want = in;
  for (Frame& f : want) {
    f = {vorn_dsp::chain::util::tame(f[0]), vorn_dsp::chain::util::tame(f[1])};
    framed.process(f[0], f[1]);
    for (std::size_t k = 0; k < 2; ++k) f[k] = std::isfinite(f[k]) && std::fabs(f[k]) > 1e-30f ? f[k] : 0.0f;
  }
  Frames got = in;
  for (std::size_t i = 0; i < got.size(); i += 256) {
    c->process_block(std::span(got).subspan(i, std::min<std::size_t>(256, got.size() - i)));
  }
  EXPECT_EQ(first_difference(want, got), std::nullopt);
}

}  // namespace
