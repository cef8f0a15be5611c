// The compressor's block path against its frame path, bit for bit: every key
// source, both detectors, settings gliding mid-stream, bursts, silence, input
// that is not finite, and inside a chain.
#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <numbers>
#include <span>
#include <string>
#include <vector>

#include "dsp/chain/src/chain.h"
#include "dsp/chain/src/dynamics_compressor.h"
#include "dsp/chain/src/util.h"
#include "dsp/chain/tests/chain_block_support.h"
#include "test-support/src/alloc_guard.h"

namespace {

namespace dyn = vorn_dsp::chain::dynamics;
namespace chain = vorn_dsp::chain;
using vorn_base::Frame;
using namespace vorn_test::chain_block;

// Sixteen notes of 2500 frames, and a multiple of 1000 but not of 77, 128 or 256, so those block
// sizes end on a shorter block.
constexpr std::size_t length = 40000;
constexpr float nan = std::numeric_limits<float>::quiet_NaN();
constexpr float inf = std::numeric_limits<float>::infinity();

// Struck tones from a whisper to +12 dBFS, a burst of full-scale clicks, a
// silence long enough for the detector to die away, and tones again.
Frames program(bool hostile) {
  Frames out(length);
  const double levels[] = {0.002, 0.05, 0.3, 1.0, 4.0, 0.0, 0.12};
  for (std::size_t i = 0; i < length; ++i) {
    // The level index wraps after seven notes, while the pitch keeps climbing from 110 Hz to 665
    // Hz at note 15.
    const std::size_t note = i / 2500;
    const double t = static_cast<double>(i % 2500) / 48000.0;
    const double a = levels[note % 7] * std::exp(-15.0 * t);
    const double s = a * std::sin(2.0 * std::numbers::pi * (110.0 + 37.0 * static_cast<double>(note)) * t);
    // Opposite sign and a smaller size on the right make the channels distinct, so swapping them
    // would show.
    out[i] = {static_cast<float>(s), static_cast<float>(-0.6 * s)};
  }
  for (std::size_t i = 6000; i < 6300; ++i) out[i] = {i % 3 == 0 ? 1.0f : -1.0f, i % 2 == 0 ? 0.9f : 0.0f};
  // Notes 5 and 12 have level 0 as well, so the input in fact stays at zero from frame 12500 up to
  // 32500.
  for (std::size_t i = 14000; i < 30000; ++i) out[i] = {};
  if (hostile) {
    out[3001] = {nan, 0.2f};
    // Two bad frames in a row make the second arrive straight after the reset that the first one
    // causes.
    out[9050] = {0.1f, inf};
    out[9051] = {-inf, nan};
    // Finite, so it is no stop by itself, though its square overflows a float.
    out[33333] = {1e30f, -1e30f};
  }
  return out;
}

// The side-chain feeds: a track key that swings, a note every 3000 frames,
// a beat every 2000.
struct Keys {
  std::vector<std::array<Frame, 8>> tracks;
  std::vector<dyn::KeyInputs> inputs;
  Keys() : tracks(length), inputs(length) {
    for (std::size_t i = 0; i < length; ++i) {
      // At 3 Hz one swing takes 16000 frames, so the key passes through zero and both signs
      // several times.
      const auto k = static_cast<float>(0.7 * std::sin(2.0 * std::numbers::pi * 3.0 * static_cast<double>(i) / 48000.0));
      // The other seven tracks stay silent; the cases that use a track key must therefore name
      // track 1.
      tracks[i][1] = {k, -0.5f * k};
      // The two pulse trains never share a frame: multiples of 3000 leave 0 or 1000 modulo 2000,
      // never 700. Mixing up the two feeds would change the result.
      inputs[i] = {tracks[i], i % 3000 == 0 ? 0.8f : 0.0f, i % 2000 == 700 ? 1.0f : 0.0f};
    }
  }
};

// Writes at frames that blocks of every size below reach differently: the
// gain computer's rows, the times and the key's rows, its filters switched
// on and off again.
void settings(dyn::Compressor& c, std::size_t frame) {
  // The first argument of set() is the row's place in the eleven values of a case.
  switch (frame) {
    case 1500: c.set(0, -6.0); c.set(2, 12.0); break;
    case 4001: c.set(1, 1.0); c.set(5, -3.0); c.set(6, 6.0); break;
    case 7777: c.set(3, 0.2); c.set(4, 0.01); c.set(0, -40.0); c.set(1, 8.0); break;
    case 10001: c.set(7, 300.0); c.set(8, 900.0); c.set(9, 0.5); c.set(10, -9.0); break;
    case 12345: c.set(7, 0.0); c.set(8, 20000.0); c.set(10, 3.0); c.set(2, 0.0); break;
    case 31000: c.set(0, -18.0); c.set(6, 60.0); c.set(3, 0.001); break;
    default: break;
  }
}

// Everything the two paths must agree on: the samples, the frames where the block had to be reset,
// and the final gain reduction.
struct Outcome {
  Frames out;
  std::vector<std::size_t> stops;  // frames whose output was not finite
  double reduction = 0.0;
};

// As the chain runs a block: a frame left non-finite resets the block and is
// silenced.
Outcome by_frame(dyn::Compressor c, const Frames& in, const Keys& keys, std::size_t size) {
  // The output starts as a copy of the input and is processed in place.
  Outcome r{in, {}, 0.0};
  for (std::size_t i = 0; i < length; ++i) {
    // All writes due within a block are made ahead of its first frame, because the block path
    // cannot take one midway. With blocks of 1000 the write of frame 1500 takes effect at frame
    // 1000. Both paths therefore depend on the block size, and only runs of the same size can be
    // compared.
    if (i % size == 0)
      for (std::size_t k = i; k < std::min(i + size, length); ++k) settings(c, k);
    c.process(r.out[i][0], r.out[i][1], keys.inputs[i]);
    if (!(std::isfinite(r.out[i][0]) && std::isfinite(r.out[i][1]))) {
      r.stops.push_back(i);
      // The frame is recorded first, then the state is cleared, so the next frame starts from a
      // reset compressor as it does in the block path.
      c.reset();
      r.out[i] = {};
    }
  }
  r.reduction = c.reduction_db();
  return r;
}

// Takes the compressor by value, as by_frame() does, so both runs start from the same untouched
// state.
Outcome by_block(dyn::Compressor c, const Frames& in, const Keys& keys, std::size_t size) {
  std::vector<float> left(length), right(length);
  for (std::size_t i = 0; i < length; ++i) {
    left[i] = in[i][0];
    right[i] = in[i][1];
  }
  Outcome r;
  for (std::size_t i = 0; i < length; i += size) {
    const std::size_t n = std::min(size, length - i);
    for (std::size_t k = i; k < i + n; ++k) settings(c, k);
    // process() returns how many frames it took, which may be fewer than offered when it stops at
    // a non-finite one. The loop goes on from there with the rest of the block; it would not end
    // if a call took no frames.
    for (std::size_t at = i; at < i + n;) {
      // The key inputs have to start at the same frame as the audio, so the feed is rebuilt for
      // each call.
      const dyn::KeyFeed feed{keys.inputs.data() + at, 1};
      VORN_EXPECT_NO_ALLOC(
          at += c.process(std::span(left).subspan(at, i + n - at), std::span(right).subspan(at, i + n - at), feed));
      // Only the last frame taken needs a look, since a stop ends the call on the bad frame. If
      // process() ran past one, the bad sample would stay in the output and the recorded stops
      // would differ.
      if (!(std::isfinite(left[at - 1]) && std::isfinite(right[at - 1]))) {
        r.stops.push_back(at - 1);
        c.reset();
        left[at - 1] = right[at - 1] = 0.0f;
      }
    }
  }
  r.out.resize(length);
  for (std::size_t i = 0; i < length; ++i) r.out[i] = {left[i], right[i]};
  r.reduction = c.reduction_db();
  return r;
}

TEST(ChainCompressorBlock, BlocksMatchFramesForEveryKeyDetectorAndChange) {
  struct Case {
    const char* name;
    dyn::KeySource key;
    std::uint8_t detector;
    std::vector<double> values;  // the eleven rows
  };
  // The cases span the four key sources and both detectors, with the key filters open in some and
  // narrowed in others. settings() overwrites many of these rows later, so they mostly decide how
  // a run begins.
  const std::vector<Case> cases{
      {"own rms, the piano's glue", dyn::KeySource::own(), dyn::detector_rms,
       {-15.6, 2.1, 8, 0.02, 0.25, 1, 60, 0, 20000, 0.12, 0}},
      {"own peak, hard knee", dyn::KeySource::own(), dyn::detector_peak, {-24, 6, 0, 0.001, 0.05, 3, 12, 0, 20000, 0.12, 0}},
      {"own rms, key filters and gain", dyn::KeySource::own(), dyn::detector_rms,
       {-40, 30, 24, 0.0005, 3, -12, 60, 200, 5000, 0.12, 6}},
      {"track peak", dyn::KeySource::track_key(1), dyn::detector_peak, {-20, 4, 6, 0.005, 0.1, 0, 24, 80, 8000, 0.12, 0}},
      {"notes rms", dyn::KeySource::notes(), dyn::detector_rms, {-10, 3, 4, 0.001, 0.2, 2, 30, 0, 20000, 0.3, 0}},
      {"beat peak, loud makeup", dyn::KeySource::beat(), dyn::detector_peak, {-6, 10, 0, 0.002, 0.08, 24, 40, 0, 20000, 0.05, 12}},
  };
  const Keys keys;
  for (const bool hostile : {false, true}) {
    const Frames in = program(hostile);
    for (const Case& c : cases) {
      const dyn::Compressor start(c.values, c.key, c.detector, vorn_base::ProcessSpec{48000.0});
      // From single frames, where a block is no longer than a frame step, to 1000. 77 is not a
      // multiple of the 16-frame control clock, so its blocks begin at shifting points of it.
      for (const std::size_t size : {1u, 77u, 128u, 256u, 1000u}) {
        const std::string name = std::string(c.name) + (hostile ? ", hostile" : "") + ", block " + std::to_string(size);
        const Outcome want = by_frame(start, in, keys, size);
        const Outcome got = by_block(start, in, keys, size);
        EXPECT_EQ(got.stops, want.stops) << name;
        EXPECT_EQ(first_difference(want.out, got.out), std::nullopt) << name;
        // Comparing bits tells 0.0 from -0.0 and lets equal NaNs match, which == would not.
        EXPECT_EQ(std::bit_cast<std::uint64_t>(got.reduction), std::bit_cast<std::uint64_t>(want.reduction)) << name;
        // Guards the test itself: without a stop the reset and resume handling would go
        // unexercised.
        if (hostile) {
          EXPECT_FALSE(want.stops.empty()) << name;
        }
      }
    }
  }
}

// The chain hands the block its key inputs and resets it where it stops.
TEST(ChainCompressorBlock, ChainGivesTheFramePathBits) {
  const Keys keys;
  const Frames in = program(false);
  for (const dyn::KeySource key : {dyn::KeySource::own(), dyn::KeySource::track_key(1), dyn::KeySource::notes()}) {
    const auto spec = chain::BlockSpec::make(chain::Kind::Compressor{key, dyn::detector_rms}, chain::Field::Attitude);
    // Two chains from one spec and one seed, so the way they are driven is the only difference
    // between them.
    auto framed = chain::Chain::prepare(chain::ChainSpec{{spec}, 7}, {48000.0});
    auto blocked = chain::Chain::prepare(chain::ChainSpec{{spec}, 7}, {48000.0});
    ASSERT_TRUE(framed.has_value() && blocked.has_value());
    Frames want(length);
    for (std::size_t i = 0; i < length; ++i) want[i] = framed->process(in[i], keys.inputs[i]);
    Frames got = in;
    for (std::size_t i = 0; i < length; i += 256) {
      const std::size_t n = std::min<std::size_t>(256, length - i);
      // Works in place on a copy of the input. 40000 frames make 156 full blocks and a last one of
      // 64, and the key inputs are cut at the same places.
      blocked->process_block(std::span(got).subspan(i, n), std::span(keys.inputs).subspan(i, n));
    }
    EXPECT_EQ(first_difference(want, got), std::nullopt) << static_cast<int>(key.type);
    // Equal samples could still hide a difference in state, so the resting flags are compared as
    // well.
    EXPECT_EQ(blocked->resting(), framed->resting());
  }
}

}  // namespace
