// Resting steps taken many at once leave every bit as the same steps taken
// one at a time: each kind whose resting step runs in batches, fresh, still
// ringing from a tone, and gliding after a parameter change, over runs on
// both sides of the control clock's 16 frames and far beyond it.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "dsp/chain/src/chain.h"
#include "dsp/chain/src/params.h"

namespace {

using namespace vorn_dsp::chain;
using vorn_base::Frame;

BlockSpec spec(Kind kind, std::vector<std::pair<const char*, double>> values = {}) {
  BlockSpec s = BlockSpec::make(std::move(kind), Field::Attitude);
  for (const auto& [name, value] : values) {
    auto set = BlockSpec::with(std::move(s), name, name == std::string("gain_db") ? std::optional<std::size_t>(0)
                                                                                   : std::nullopt, value);
    if (!set) ADD_FAILURE() << name;
    s = std::move(*set);
  }
  s.values.back() = 1.0;  // all wet
  return s;
}

Chain make(const BlockSpec& s) {
  auto c = Chain::prepare(ChainSpec{{s}, 3}, {48000.0});
  if (!c) ADD_FAILURE() << message(c.error());
  return std::move(*c);
}

// The kind's own single resting step, or a whole silent frame for a kind
// whose resting step is its frame.
void one_step(Block& block) {
  block.visit([](auto& b) {
    if constexpr (requires { b.idle(); }) {
      b.idle();
    } else {
      float l = 0.0f;
      float r = 0.0f;
      if constexpr (requires { b.process(l, r, dynamics::KeyInputs{}); })
        b.process(l, r, dynamics::KeyInputs{});
      else
        b.process(l, r);
    }
  });
}

std::vector<Frame> tone(std::size_t n, float level) {
  std::vector<Frame> f(n);
  for (std::size_t i = 0; i < n; ++i) {
    const auto t = static_cast<float>(i);
    f[i] = {level * std::sin(0.031f * t), level * std::sin(0.017f * t + 1.0f)};
  }
  return f;
}

struct Case {
  const char* name;
  BlockSpec block;
  std::size_t glide;  // the flat index a glide moves
  double to;
};

TEST(ChainIdle, ARunOfRestingStepsLeavesTheBitsOfSingleSteps) {
  const std::vector<Case> cases{
      {"eq", spec(Kind::Eq{{EqBand{}}}, {{"gain_db", 9.0}}), 0, 3000.0},
      {"tape saturation, 2x, biased", spec(Kind::Saturation{2, 0}, {{"bias", 0.2}, {"tone", 8000.0}}), 0, 20.0},
      {"transformer saturation", spec(Kind::Saturation{1, 2}, {{"drive_db", 12.0}, {"tone", 6000.0}}), 1, 0.3},
      {"rotary, fast", spec(Kind::Rotary{}, {{"speed", 1.0}}), 0, 0.0},
      {"reverb", spec(Kind::Reverb{}), params::index(params::reverb, "width"), 0.4},
      {"reverb, mono below and bass", spec(Kind::Reverb{}, {{"mono_below", 150.0}, {"bass_ratio", 1.3}}),
       params::index(params::reverb, "size"), 0.9},
      {"compressor", spec(Kind::Compressor{}, {{"threshold_db", -30.0}}), params::index(params::compressor, "attack"),
       0.2},
      {"rms compressor", spec(Kind::Compressor{{}, 1}, {{"threshold_db", -30.0}}), 0, -10.0},
  };
  enum class From { Fresh, Ringing, Gliding };
  for (const Case& c : cases) {
    for (const From from : {From::Fresh, From::Ringing, From::Gliding}) {
      for (const std::size_t run : {1u, 15u, 16u, 17u, 100u, 30000u}) {
        Chain batched = make(c.block);
        Chain single = make(c.block);
        if (from != From::Fresh) {
          for (Chain* chain : {&batched, &single}) {
            auto t = tone(3000, 0.7f);
            chain->process_block(t);
            if (from == From::Gliding) {
              ASSERT_TRUE(chain->set(c.glide, c.to)) << c.name;
            }
          }
        }
        batched.slots()[0].block.idle(run);
        for (std::size_t i = 0; i < run; ++i) one_step(single.slots()[0].block);
        const std::string where = std::string(c.name) + ", from " + std::to_string(static_cast<int>(from)) +
                                  ", run " + std::to_string(run);
        EXPECT_EQ(batched.slots()[0].block.rests(), single.slots()[0].block.rests()) << where;
        auto a = tone(700, 0.3f);
        auto b = a;
        batched.process_block(a);
        single.process_block(b);
        ASSERT_EQ(std::memcmp(a.data(), b.data(), a.size() * sizeof(Frame)), 0) << where;
      }
    }
  }
}

}  // namespace
