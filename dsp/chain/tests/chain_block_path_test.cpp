// A chain run a block at a time gives the same bits as the same chain run
// frame by frame: every kind, blocks of several lengths (one longer than the
// chain's own pass), parameter writes, switches and source releases between
// blocks, key inputs, a silent gap long enough to rest, and blocks whose state
// goes non-finite in the middle of a block.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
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
constexpr std::size_t frames = 40000;

std::shared_ptr<const ImpulseData> small_impulse() {
  auto data = std::make_shared<ImpulseData>();
  data->left.resize(2400);
  for (std::size_t i = 0; i < data->left.size(); ++i)
    data->left[i] = static_cast<float>(std::exp(-static_cast<double>(i) / 300.0) * (i % 5 == 0 ? 0.5 : -0.1));
  return data;
}

std::vector<Kind> every_kind() {
  return {
      Kind::Eq{{EqBand{4, 12}, EqBand{0, 24}, EqBand{5, 12}}},
      Kind::DynamicEq{KeySource::notes(), {DynamicBand{0, 0}, DynamicBand{1, 1}}},
      Kind::Compressor{KeySource::track_key(2), 1},
      Kind::Compressor{KeySource::beat(), 0},
      Kind::Limiter{},
      Kind::Saturation{2, 1},
      Kind::Tape{},
      Kind::NoiseFloor{},
      Kind::Reverb{},
      Kind::Impulse{small_impulse()},
      Kind::Delay{},
      Kind::Chorus{true},
      Kind::Width{},
      Kind::Gain{},
      Kind::EnvelopeFilter{1},
      Kind::Rotary{},
      Kind::Motion{},
      Kind::Drawbars{},
      Kind::Motor{},
      Kind::Soundboard{},
      Kind::StringResonance{40, 80, 2},
      Kind::Tremolo{},
      Kind::Transient{},
      Kind::Scanner{},
      Kind::Plate{},
      Kind::Phaser{6},
      Kind::Flanger{true},
      Kind::Spring{3},
      Kind::Amp{1},
      Kind::Crush{1},
  };
}

Chain prepared(std::vector<BlockSpec> blocks, std::size_t max_frames = vorn_base::ProcessSpec::engine_block) {
  auto c = Chain::prepare(ChainSpec{std::move(blocks), 3}, {rate, max_frames});
  EXPECT_TRUE(c.has_value()) << (c ? "" : message(c.error()));
  return std::move(*c);
}

// A tone with noise, a gap of silence from 22000 to 30000, then clicks; one
// hostile frame in the tone.
Frame input(std::size_t i) {
  if (i >= 22000 && i < 30000) return {};
  if (i == 5000) return {std::numeric_limits<float>::quiet_NaN(), 1e30f};
  const double t = static_cast<double>(i) / rate;
  std::uint32_t h = static_cast<std::uint32_t>(i) * 2654435761u;
  h ^= h >> 15;
  const double n = static_cast<double>(h & 0xffff) / 65536.0 - 0.5;
  if (i >= 30000) {
    const double e = std::exp(-static_cast<double>((i - 30000) % 2400) / 120.0);
    return {static_cast<float>(0.7 * e * n), static_cast<float>(-0.7 * e * n)};
  }
  const double s = 0.5 * std::sin(2.0 * std::numbers::pi * 330.0 * t);
  return {static_cast<float>(s + 0.05 * n), static_cast<float>(0.6 * s - 0.05 * n)};
}

// Something done to the chain before frame `at`.
struct Event {
  std::size_t at;
  std::function<void(Chain&)> apply;
};

// With `mixes`, the "mix" rows move too (a glide too long for the chain to
// rest in the gap).
std::vector<Event> events(bool mixes) {
  return {
      {6000,
       [mixes](Chain& c) {
         const auto a = c.addresses();
         for (std::size_t p = 0; p < a.size(); ++p) {
           if (a[p].last && !mixes) continue;
           const double v = c.values()[p];
           ASSERT_TRUE(c.set(p, p % 2 == 0 ? v + 0.3 * (a[p].max - v) : v - 0.3 * (v - a[p].min)));
         }
       }},
      {12000, [](Chain& c) { c.set_on(0, false); }},
      {13500, [](Chain& c) { c.set_on(0, true); }},
      {16000, [](Chain& c) { c.set_on(c.slots().size() - 1, false); }},
      {20000, [](Chain& c) { c.release_sources(); }},
  };
}

// The key inputs of frame i: a track key, a note every 4000 frames, a beat
// every 3000.
struct Keys {
  std::vector<std::array<Frame, key_tracks>> tracks;
  std::vector<dynamics::KeyInputs> inputs;
  Keys() : tracks(frames), inputs(frames) {
    for (std::size_t i = 0; i < frames; ++i) {
      const auto k = static_cast<float>(0.4 * std::sin(2.0 * std::numbers::pi * 2.0 * static_cast<double>(i) / rate));
      tracks[i][2] = {k, -k};
      inputs[i] = {tracks[i], i % 4000 == 0 ? 0.9f : 0.0f, i % 3000 == 1500 ? 1.0f : 0.0f};
    }
  }
};

using Poke = std::function<void(Chain&)>;

// The whole input frame by frame, with `poke` before frame `poke_at`.
std::vector<Frame> by_frame(Chain& chain, const Keys& keys, std::size_t poke_at = frames, const Poke& poke = {},
                            bool mixes = true) {
  const std::vector<Event> ev = events(mixes);
  std::vector<Frame> out(frames);
  for (std::size_t i = 0; i < frames; ++i) {
    for (const Event& e : ev)
      if (e.at == i) e.apply(chain);
    if (i == poke_at) poke(chain);
    out[i] = chain.process(input(i), keys.inputs[i]);
  }
  return out;
}

// The same in blocks of `block` frames, cut where an event or the poke falls.
std::vector<Frame> by_block(Chain& chain, const Keys& keys, std::size_t block, std::size_t poke_at = frames,
                            const Poke& poke = {}, bool mixes = true) {
  const std::vector<Event> ev = events(mixes);
  std::vector<Frame> out(frames);
  for (std::size_t i = 0; i < frames; ++i) out[i] = input(i);
  std::size_t i = 0;
  while (i < frames) {
    std::size_t end = std::min(frames, i + block);
    for (const Event& e : ev) {
      if (e.at == i) e.apply(chain);
      if (e.at > i && e.at < end) end = e.at;
    }
    if (i == poke_at) poke(chain);
    if (poke_at > i && poke_at < end) end = poke_at;
    const std::span<Frame> span(out.data() + i, end - i);
    VORN_EXPECT_NO_ALLOC(chain.process_block(span, std::span(keys.inputs).subspan(i, end - i)));
    i = end;
  }
  return out;
}

// The index of the first frame whose bits differ, or frames.
std::size_t first_difference(const std::vector<Frame>& a, const std::vector<Frame>& b) {
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::bit_cast<std::uint32_t>(a[i].left) != std::bit_cast<std::uint32_t>(b[i].left) ||
        std::bit_cast<std::uint32_t>(a[i].right) != std::bit_cast<std::uint32_t>(b[i].right))
      return i;
  return a.size();
}

constexpr std::size_t block_sizes[] = {37, 256, 1000};

// Each kind alone, and at a mix below 1 so that the dry path and the mix
// glide are in the sum.
TEST(ChainBlockPath, EveryKindMatchesFrameByFrame) {
  const Keys keys;
  for (const Kind& kind : every_kind()) {
    BlockSpec spec = BlockSpec::make(kind, Field::Environment);
    spec.values.back() = 0.6;
    Chain reference = prepared({spec});
    const std::vector<Frame> want = by_frame(reference, keys);
    for (const std::size_t block : block_sizes) {
      Chain chain = prepared({spec});
      const std::vector<Frame> got = by_block(chain, keys, block);
      EXPECT_EQ(first_difference(want, got), frames) << kind_name(kind.id()) << " in blocks of " << block;
      EXPECT_EQ(chain.resting(), reference.resting()) << kind_name(kind.id());
    }
  }
}

// Mixed chains with a latency, sends and inserts next to each other, rest
// and wake inside a block.
TEST(ChainBlockPath, MixedChainsMatchFrameByFrame) {
  const Keys keys;
  const std::vector<Kind> kinds = every_kind();
  for (std::size_t first = 0; first < 3; ++first) {
    std::vector<BlockSpec> blocks;
    for (std::size_t k = first; k < kinds.size(); k += 3) {
      blocks.push_back(BlockSpec::make(kinds[k], k % 2 == 0 ? Field::Environment : Field::Attitude));
      if (k % 4 == 1) blocks.back().values.back() = 0.35;
    }
    Chain reference = prepared(blocks);
    const std::vector<Frame> want = by_frame(reference, keys);
    for (const std::size_t block : block_sizes) {
      Chain chain = prepared(blocks);
      EXPECT_EQ(first_difference(want, by_block(chain, keys, block)), frames) << first << " in blocks of " << block;
    }
    // Prepared for calls of 32 frames, it runs a longer block in parts.
    Chain narrow = prepared(blocks, 32);
    EXPECT_EQ(first_difference(want, by_block(narrow, keys, 1000)), frames) << first << " prepared for 32 frames";
  }
  // A chain of kinds that rest goes idle in the gap and wakes on the clicks.
  const std::vector<BlockSpec> quick{BlockSpec::make(Kind::Eq{{EqBand{4, 12}}}, Field::Attitude),
                                     BlockSpec::make(Kind::Gain{}, Field::Attitude),
                                     BlockSpec::make(Kind::Tremolo{}, Field::Attitude)};
  bool rested = false;
  const Poke look = [&rested](Chain& c) { rested = c.resting(); };
  Chain reference = prepared(quick);
  const std::vector<Frame> want = by_frame(reference, keys, 29990, look, false);
  ASSERT_TRUE(rested);
  for (const std::size_t block : {std::size_t{37}, std::size_t{4096}}) {
    Chain chain = prepared(quick);
    rested = false;
    EXPECT_EQ(first_difference(want, by_block(chain, keys, block, 29990, look, false)), frames) << block;
    EXPECT_TRUE(rested);
  }
}

// A block whose state goes non-finite mid-block is reset on that frame, as it
// is frame by frame, both for kinds with a block path of their own and others.
TEST(ChainBlockPath, NonFiniteStateResetsOnTheSameFrame) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* name;
    Kind kind;
    Poke poke;
  };
  const Case cases[] = {
      {"reverb", Kind::Reverb{},
       [nan](Chain& c) {
         auto& r = *std::get<std::unique_ptr<reverb::Reverb>>(c.slots()[0].block.state());
         const_cast<util::DelayLine&>(r.lines()[0]).write(nan);
       }},
      {"plate", Kind::Plate{},
       [nan](Chain& c) {
         auto& p = *std::get<std::unique_ptr<plate::Plate>>(c.slots()[0].block.state());
         const_cast<plate::Banks&>(p.tank()).y1[0][0] = nan;
       }},
      {"eq", Kind::Eq{{EqBand{4, 12}}},
       [nan](Chain& c) {
         auto& eq = std::get<eq::Eq>(c.slots()[0].block.state());
         const_cast<eq::Band&>(eq.bands()[0]).filters[0].y1 = nan;
       }},
  };
  const Keys keys;
  for (const Case& c : cases) {
    const BlockSpec spec = BlockSpec::make(c.kind, Field::Environment);
    Chain reference = prepared({spec});
    const std::vector<Frame> want = by_frame(reference, keys, 2003, c.poke);
    ASSERT_GE(reference.slots()[0].resets, 1u) << c.name;
    for (const std::size_t block : block_sizes) {
      Chain chain = prepared({spec});
      EXPECT_EQ(first_difference(want, by_block(chain, keys, block, 2003, c.poke)), frames)
          << c.name << " in blocks of " << block;
      EXPECT_EQ(chain.slots()[0].resets, reference.slots()[0].resets) << c.name;
    }
  }
}

// Blocks without key inputs hear empty ones; an empty block changes nothing.
TEST(ChainBlockPath, BlocksWithoutKeysHearEmptyKeys) {
  const BlockSpec spec = BlockSpec::make(Kind::Compressor{KeySource::beat(), 0}, Field::Attitude);
  Chain reference = prepared({spec});
  Chain chain = prepared({spec});
  std::vector<Frame> want;
  std::vector<Frame> got;
  const dynamics::KeyInputs none{};
  for (std::size_t i = 0; i < 3000; ++i) {
    got.push_back(input(i));
    want.push_back(reference.process(input(i), none));
  }
  chain.process_block(std::span<Frame>{});
  chain.process_block(got);
  EXPECT_EQ(first_difference(want, got), want.size());
}

}  // namespace
