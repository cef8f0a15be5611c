// The output loop runs the mixer's guard a block at a time; with the guard
// run frame by frame it must write the same buffers and capture the same
// main mix, bit for bit, serial and on helpers, at any buffer length.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "audio-render/src/input/input.h"
#include "audio-render/src/renderer/renderer.h"
#include "audio-render/tests/track_workers/workers_support.h"
#include "dsp/blocks/src/click_route.h"
#include "dsp/chain/src/chain.h"
#include "instrument/src/chain/compiled.h"
#include "instrument/src/live/plan.h"
#include "instrument/tests/modal_fixture.h"

namespace vorn_audio_render {
namespace {

using vorn_base::Frame;

struct Played {
  std::vector<std::uint32_t> output;
  std::vector<std::uint32_t> capture;
  double least_scale = 1.0;  // the monitor guard's
  float peak = 0.0f;
  std::uint64_t mix_blocks = 0;  // blocks the mixer captured whole
  std::uint64_t head_block_frames = 0;  // frames whose head ran in passes
  std::uint32_t fault = 0;
};

// The offline host's renderer (aligned buses, the output guard) with four
// clicks, eight loud built-in notes, a loud main-mix input the guard
// shapes and a monitor input for the first half second, then a long rest,
// and a volume glide and a mute landing mid-render.
Played play(bool guard_block, std::size_t frames, std::size_t helpers, bool head_block = true) {
  Played out;
  auto prepared = Renderer::prepare(48000, 0, true, false, {}, offline_noise);
  EXPECT_TRUE(prepared) << (prepared ? "" : prepared.error());
  if (!prepared) return out;
  Prepared& p = *prepared;
  p.renderer.mixer().set_guard_block(guard_block);
  p.renderer.mixer().set_head_block(head_block);
  if (helpers > 0) p.renderer.install_workers(track_workers::TrackWorkers::start(helpers, true, 48000));
  for (std::uint32_t k = 1; k <= 4; ++k) {
    vorn_dsp::click_route::Command click;
    click.kind = static_cast<std::uint64_t>(vorn_dsp::click_route::CommandKind::StartPrepared);
    click.time = 0.1 * k;
    click.sequence = k;
    click.id = k;
    click.token = 1;
    EXPECT_TRUE(p.click.commands.push(click));
  }
  for (std::uint32_t k = 0; k < 8; ++k) {
    voice::StartBuiltin start;
    start.voice = {k + 1, 1};
    start.instrument = k % 3;
    start.note = vorn_dsp::VoiceParams::with(48.0 + 5.0 * k, 0.01 * k, 1.0);
    EXPECT_TRUE(p.port.commands().push(start).has_value());
  }
  constexpr std::size_t total = 96000;
  std::vector<Frame> mix(total);
  std::vector<Frame> monitor(total);
  for (std::size_t i = 0; i < 24000; ++i) {
    const float s = static_cast<float>(std::sin(0.013 * static_cast<double>(i)));
    mix[i] = {1.4f * s, -1.2f * s};
    monitor[i] = {0.2f * s, 0.1f * s};
  }
  std::vector<float> buffer(2 * frames);
  for (std::size_t f0 = 0; f0 + frames <= total; f0 += frames) {
    for (const auto& [frame, volume] : {std::pair{12000u, 0.5}, std::pair{60000u, 0.0}, std::pair{70000u, 1.0}})
      if (f0 <= frame && f0 + frames > frame) {
        EXPECT_TRUE(p.port.commands().mixer(mixing::VolumeReverb{volume, 0.2}));
      }
    input::InputBuses in;
    in.mix_input = vorn_base::ConstFrames(mix.data() + f0, frames);
    in.monitor_input = vorn_base::ConstFrames(monitor.data() + f0, frames);
    p.renderer.output_inner(std::span(buffer), 2, in, true, false, true);
    for (const float x : buffer) {
      out.output.push_back(std::bit_cast<std::uint32_t>(x));
      out.peak = std::max(out.peak, std::fabs(x));
    }
    while (const auto pcm = p.port.capture().pop())
      for (std::size_t i = 0; i < 2 * vorn_base::ProcessSpec::engine_block; ++i)
        if (i % vorn_base::ProcessSpec::engine_block < pcm->frames)
          out.capture.push_back(std::bit_cast<std::uint32_t>(pcm->samples[i]));
    out.least_scale = std::min(out.least_scale, p.renderer.mixer().monitor_guard().scale);
  }
  out.mix_blocks = p.port.shared()->mix_blocks.load();
  out.head_block_frames = p.renderer.mixer().head_block_frames();
  out.fault = p.port.shared()->fault();
  return out;
}

std::string first_difference(const std::vector<std::uint32_t>& a, const std::vector<std::uint32_t>& b) {
  if (a == b) return "";
  const auto [x, y] = std::mismatch(a.begin(), a.end(), b.begin(), b.end());
  return "first difference at sample " + std::to_string(x - a.begin()) + " of " + std::to_string(a.size()) + "/" +
         std::to_string(b.size());
}

// A race needs two threads, so the ThreadSanitizer build renders only on a
// helper; the serial renders run in every other build. Each buffer length is
// a case of its own, so the long renders spread over the cores.
std::vector<std::size_t> helper_counts() {
#if defined(__SANITIZE_THREAD__)
  return {1};
#else
  return {0, 1};
#endif
}

class OutputGuardBuffers : public ::testing::TestWithParam<std::size_t> {};
class OutputGuardHeadBuffers : public ::testing::TestWithParam<std::size_t> {};

TEST_P(OutputGuardBuffers, KeepsTheBitsOfTheGuardFrameByFrame) {
  const std::size_t frames = GetParam();
  for (const std::size_t helpers : helper_counts()) {
    const std::string at = std::to_string(frames) + " frames, " + std::to_string(helpers) + " helpers";
    const Played plain = play(false, frames, helpers);
    const Played block = play(true, frames, helpers);
    ASSERT_EQ(plain.fault, 0u) << at;
    ASSERT_EQ(block.fault, 0u) << at;
    EXPECT_GT(plain.peak, 0.5f) << at;
    EXPECT_LT(plain.least_scale, 1.0) << at << ": the monitor guard turns the click down";
    EXPECT_EQ(first_difference(plain.output, block.output), "") << at << ": output";
    EXPECT_EQ(first_difference(plain.capture, block.capture), "") << at << ": capture";
    EXPECT_EQ(plain.least_scale, block.least_scale) << at;
    // Long enough buffers take the path that captures the block whole.
    if (frames > 1) {
      EXPECT_GT(block.mix_blocks, 0u) << at;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(OutputGuardBlock, OutputGuardBuffers,
                         ::testing::Values(std::size_t{1}, std::size_t{77}, std::size_t{128}, std::size_t{256}));

// The head of a captured block run in passes against the frame head, both
// with the guard a block at a time.
TEST_P(OutputGuardHeadBuffers, HeadPassesKeepTheBitsOfTheFrameHead) {
  const std::size_t frames = GetParam();
  for (const std::size_t helpers : helper_counts()) {
    const std::string at = std::to_string(frames) + " frames, " + std::to_string(helpers) + " helpers";
    const Played plain = play(true, frames, helpers, false);
    const Played passes = play(true, frames, helpers, true);
    ASSERT_EQ(plain.fault, 0u) << at;
    ASSERT_EQ(passes.fault, 0u) << at;
    EXPECT_EQ(plain.head_block_frames, 0u) << at;
    EXPECT_GT(passes.head_block_frames, 10000u) << at;
    EXPECT_EQ(first_difference(plain.output, passes.output), "") << at << ": output";
    EXPECT_EQ(first_difference(plain.capture, passes.capture), "") << at << ": capture";
    EXPECT_EQ(plain.least_scale, passes.least_scale) << at;
  }
}
INSTANTIATE_TEST_SUITE_P(OutputGuardBlock, OutputGuardHeadBuffers,
                         ::testing::Values(std::size_t{32}, std::size_t{77}, std::size_t{128}, std::size_t{256}));

// Offline, one sounding bus is worth a block. Before the first voice a
// plan's bus has a chain running on silence and no source, and those blocks
// take the mixer's block too; with one bus never worth a block, every frame
// takes the frame path. Both write the same bits, serial and on a helper,
// through the pre-roll, the first voices arriving and the tail.
struct PreRolled {
  std::vector<std::uint32_t> output;
  std::vector<std::uint32_t> capture;
  std::uint64_t pre_roll_blocks = 0;  // blocks mixed whole before the first voice
  std::uint32_t fault = 0;
};

PreRolled pre_roll(bool lone, std::size_t helpers, std::size_t frames) {
  PreRolled out;
  auto prepared = Renderer::prepare(48000, 0, true, false, {}, offline_noise);
  EXPECT_TRUE(prepared) << (prepared ? "" : prepared.error());
  if (!prepared) return out;
  Prepared& p = *prepared;
  p.renderer.mixer().set_block_mix_lone_bus(lone);
  if (helpers > 0) p.renderer.install_workers(track_workers::TrackWorkers::start(helpers, true, 48000));
  vorn_instrument::chain::NoFiles files;
  auto plan = live::Plan::with_chain(2, 7, vorn_instrument::test::one_mode(), {}, vorn_base::ProcessSpec{48000.0}, std::nullopt, files);
  EXPECT_TRUE(plan.has_value());
  if (!plan) return out;
  auto box = std::make_unique<live::Plan>(std::move(*plan));
  std::vector<vorn_dsp::chain::BlockSpec> blocks;
  using Kind = vorn_dsp::chain::Kind;
  blocks.push_back(vorn_dsp::chain::BlockSpec::make(Kind{Kind::Saturation{2, 1}}, vorn_dsp::chain::Field::Attitude));
  blocks.push_back(vorn_dsp::chain::BlockSpec::make(Kind{Kind::Reverb{}}, vorn_dsp::chain::Field::Attitude));
  blocks.push_back(vorn_dsp::chain::BlockSpec::make(Kind{Kind::NoiseFloor{}}, vorn_dsp::chain::Field::Attitude));
  auto chain = vorn_dsp::chain::Chain::prepare(vorn_dsp::chain::ChainSpec{std::move(blocks), 7}, {48000.0});
  EXPECT_TRUE(chain.has_value());
  if (!chain) return out;
  box->bus_chain = std::make_unique<vorn_dsp::chain::Chain>(std::move(*chain));
  EXPECT_TRUE(p.port.commands().install_plan(std::move(box)).has_value());
  constexpr std::size_t pre = 4800;
  constexpr std::size_t total = 24000;
  std::vector<float> buffer(2 * frames);
  bool started = false;
  for (std::size_t f0 = 0; f0 + frames <= total; f0 += frames) {
    if (!started && f0 + frames > pre) {
      started = true;
      out.pre_roll_blocks = p.port.shared()->mix_blocks.load();
      for (std::uint32_t k = 0; k < 3; ++k) {
        voice::StartCustom c;
        c.voice = {k + 1, 50 + k};
        c.plan_slot = 2;
        c.plan_id = 7;
        c.track = vorn_base::TrackIndex{6};
        c.note = vorn_instrument::test::note(55.0 + 4.0 * k, 0.9, static_cast<double>(f0 + 40 * k) / 48000.0);
        EXPECT_TRUE(p.port.commands().push(c).has_value());
      }
    }
    p.renderer.output_inner(std::span(buffer), 2, input::InputBuses{}, true, false, true);
    for (const float x : buffer) out.output.push_back(std::bit_cast<std::uint32_t>(x));
    while (const auto pcm = p.port.capture().pop())
      for (std::size_t i = 0; i < 2 * vorn_base::ProcessSpec::engine_block; ++i)
        if (i % vorn_base::ProcessSpec::engine_block < pcm->frames)
          out.capture.push_back(std::bit_cast<std::uint32_t>(pcm->samples[i]));
  }
  out.fault = p.port.shared()->fault();
  return out;
}

TEST(OutputGuardBlock, APreRollOnAChainedBusKeepsTheBitsOfTheFramePath) {
  for (const std::size_t helpers : {0u, 1u})
    for (const std::size_t frames : {77u, 256u}) {
      const std::string at = std::to_string(frames) + " frames, " + std::to_string(helpers) + " helpers";
      const PreRolled plain = pre_roll(false, helpers, frames);
      const PreRolled lone = pre_roll(true, helpers, frames);
      ASSERT_EQ(plain.fault, 0u) << at;
      ASSERT_EQ(lone.fault, 0u) << at;
      EXPECT_EQ(plain.pre_roll_blocks, 0u) << at;
      EXPECT_GE(lone.pre_roll_blocks, 4800u / frames - 1) << at;
      EXPECT_TRUE(std::ranges::any_of(plain.output, [](std::uint32_t x) { return (x & 0x7fffffffu) != 0; })) << at;
      EXPECT_EQ(first_difference(plain.output, lone.output), "") << at << ": output";
      EXPECT_EQ(first_difference(plain.capture, lone.capture), "") << at << ": capture";
    }
}

}  // namespace
}  // namespace vorn_audio_render
