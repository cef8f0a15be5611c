// The block cycle on helper threads must write what it writes on the audio
// thread alone, bit for bit: the output buffer and the captured main mix, for
// every family of voice, buffers of any length up to a block, and tracks whose
// bus takes the voices (fading across, or waiting for the first voice).
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <string>
#include <vector>

#include "audio-render/src/input/input.h"
#include "audio-render/src/renderer/renderer.h"
#include "audio-render/tests/renderer/renderer_support.h"
#include "platform/src/scheduling.h"
#include "audio-render/tests/track_workers/workers_support.h"
#include "base/src/seed.h"
#include "dsp/engine/src/engine.h"
#include "test-support/src/alloc_guard.h"
#include "test-support/src/engine/engine_voices.h"

namespace vorn_audio_render {
namespace {

namespace et = vorn_dsp::engine_test;

constexpr std::size_t calls = 48;
constexpr std::size_t voices = 60;

struct Render {
  std::vector<std::uint32_t> output;   // the buffer's bits, call after call
  std::vector<std::uint32_t> capture;  // the captured main mix's bits
  std::uint64_t track_blocks = 0;      // blocks whose voices ran as track jobs
  std::uint64_t mix_blocks = 0;        // blocks mixed a block at a time
  std::uint32_t fault = 0;
  std::uint64_t dropped = 0;
};

// A renderer over the engine fixture (every voice family prepared) and a
// six-track mixer. Tracks 0 and 1 send their voices to the track bus, track 2
// waits for its first voice before its bus plays; every strip the voices
// reach is built beforehand.
Render play(std::uint32_t seed, std::size_t helpers) {
  Render out;
  Rings rings = make_rings();
  auto engine = vorn_dsp::engine_fixture::make_engine();
  if (const et::Prepared p = et::prepare_engine(*engine); !p.ok()) {
    ADD_FAILURE() << "engine preparation refused at " << p.step;
    return out;
  }
  auto mixer = testing::six_track_mixer();
  for (std::size_t k = 0; k < tracks; ++k)
    for (std::size_t bus = 0; bus <= et::destination_bus; ++bus) EXPECT_TRUE(mixer->activate(k, bus));
  auto shared = std::make_shared<Shared>();
  Renderer r(RendererParts{std::move(engine), std::move(mixer), nullptr, std::move(rings.render), shared});
  if (helpers > 0) {
    r.install_workers(track_workers::TrackWorkers::start(helpers, true, 48000));
    EXPECT_TRUE(r.workgroup_control()) << helpers << " helpers";
  }
  for (std::uint64_t track = 0; track < 3; ++track) {
    Packet p = packet::TrackSound{vorn_base::TrackIndex{track}, TrackSound{testing::gain_chain(), track + 1, {}, true, track == 2}};
    EXPECT_TRUE(rings.host.commands.push(p));
  }

  et::VoiceSet set = et::random_voice_set(r.engine(), seed, voices, 4 * vorn_base::ProcessSpec::engine_block);
  EXPECT_TRUE(set.all_started());
  vorn_base::XorShift32 lengths{seed};
  std::vector<float> buffer(2 * vorn_base::ProcessSpec::engine_block);
  out.output.reserve(calls * buffer.size());
  out.capture.reserve(2 * calls * buffer.size());
  const input::InputBuses none;
  VORN_EXPECT_NO_ALLOC({
    for (std::size_t c = 0; c < calls; ++c) {
      const std::size_t n = 32 + lengths.next() % (vorn_base::ProcessSpec::engine_block - 31);
      EXPECT_EQ(set.send_due(r.engine(), r.engine().clock() + n), vorn_dsp::status_success) << "call " << c;
      const auto b = std::span(buffer).first(2 * n);
      r.output_inner(b, 2, none, true, false, true);
      for (const float x : b) out.output.push_back(std::bit_cast<std::uint32_t>(x));
      while (const auto pcm = rings.host.capture.pop())
        for (std::size_t i = 0; i < 2 * vorn_base::ProcessSpec::engine_block; ++i)
          if (i % vorn_base::ProcessSpec::engine_block < pcm->frames) out.capture.push_back(std::bit_cast<std::uint32_t>(pcm->samples[i]));
    }
  });
  out.track_blocks = shared->track_blocks.load();
  out.mix_blocks = shared->mix_blocks.load();
  out.fault = shared->fault();
  out.dropped = shared->capture_dropped.load();
  return out;
}

std::string first_difference(const std::vector<std::uint32_t>& a, const std::vector<std::uint32_t>& b) {
  if (a == b) return "";
  const auto [x, y] = std::mismatch(a.begin(), a.end(), b.begin(), b.end());
  return "first difference at sample " + std::to_string(x - a.begin()) + " of " + std::to_string(a.size()) + "/" +
         std::to_string(b.size());
}

TEST(ParallelOutput, HelpersRenderTheSerialBuffersBitForBit) {
  for (const std::uint32_t seed : {5u, 91u}) {
    const Render serial = play(seed, 0);
    ASSERT_EQ(serial.fault, 0u) << "seed " << seed;
    ASSERT_EQ(serial.dropped, 0u);
    ASSERT_EQ(serial.capture.size(), serial.output.size());
    EXPECT_TRUE(std::any_of(serial.output.begin(), serial.output.end(), [](std::uint32_t x) { return x != 0; }));
    EXPECT_EQ(serial.track_blocks, 0u);
    EXPECT_GT(serial.mix_blocks, 0u);
    for (const std::size_t helpers : {1u, 3u, 7u}) {
      const Render r = play(seed, helpers);
      const std::string at = "seed " + std::to_string(seed) + ", " + std::to_string(helpers) + " helpers";
      EXPECT_EQ(r.fault, 0u) << at;
      EXPECT_GT(r.track_blocks, 0u) << at;
      EXPECT_GT(r.mix_blocks, 0u) << at;
      EXPECT_EQ(first_difference(serial.output, r.output), "") << at << ": output";
      EXPECT_EQ(first_difference(serial.capture, r.capture), "") << at << ": capture";
    }
  }
}

TEST(ParallelOutput, ARendererInstallsOnePoolAndOnlyOneThatAllowsHelpers) {
  const unsigned cores = vorn_platform::usable_cores();
  // Pinned to fewer cores (a benchmark's taskset), the pools have no helpers to count.
  if (cores < 4u) GTEST_SKIP() << "the pools below need a few cores, and " << cores << " are usable";
  auto prepared = [] {
    auto p = Renderer::prepare(48000, 0, true, true, {}, offline_noise);
    EXPECT_TRUE(p) << (p ? "" : p.error());
    return std::move(*p);
  };
  {
    Prepared offline = prepared();
    EXPECT_FALSE(offline.renderer.workgroup_control());
    offline.renderer.enable_offline_workers();
    const auto control = offline.renderer.workgroup_control();
    ASSERT_TRUE(control);
    EXPECT_EQ(control->allowed(), cores / 2);
    EXPECT_EQ(track_workers::offline_helpers(), cores / 2);
    // Installed already: neither pool replaces it.
    offline.renderer.enable_track_workers();
    offline.renderer.enable_offline_workers();
    EXPECT_EQ(offline.renderer.workgroup_control(), control);
    EXPECT_EQ(track_workers::offline_helpers(), cores / 2);
    // A pool the workgroup leaves no helper is dropped; the renderer keeps its own.
    auto narrow = track_workers::TrackWorkers::start(2, true, 48000);
    narrow.control()->bind(std::make_shared<track_workers::test::FakeWorkgroup>(1));
    offline.renderer.install_workers(std::move(narrow));
    EXPECT_EQ(offline.renderer.workgroup_control(), control);
  }
  EXPECT_EQ(track_workers::offline_helpers(), 0u);

  Prepared device = prepared();
  device.renderer.enable_track_workers();
  ASSERT_TRUE(device.renderer.workgroup_control());
  EXPECT_EQ(device.renderer.workgroup_control()->allowed(), cores - 1);
  EXPECT_EQ(track_workers::offline_helpers(), 0u);
}

}  // namespace
}  // namespace vorn_audio_render
