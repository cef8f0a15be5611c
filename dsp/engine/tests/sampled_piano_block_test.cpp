// The sampled piano rendered a block at a time must hand the sink exactly the
// frames it gives frame by frame, at every block length: strikes inside a
// block, a level gliding, a release fading within a block and the voice's
// end falling mid-block.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "dsp/engine/src/track_render/job.h"
#include "dsp/engine/tests/engine_render_support.h"
#include "test-support/src/engine/engine_fixture_common.h"
#include "test-support/src/engine/engine_voices.h"
#include "test-support/src/voices/modal_voice_support.h"

namespace vorn_dsp::engine_test {
namespace {

using engine_fixture::make_engine;

constexpr std::uint64_t total = 20000;  // past the 0.3 s release of each voice

struct Played {
  std::vector<render_test::SinkFrame> frames;
  std::size_t ahead = 0;               // blocks rendered ahead of their frames
  std::uint64_t released_end = 0;      // the first frame the released voice was silent at
};

// Blocks of `block` frames, announced (rendered ahead a block at a time) or
// not (frame by frame); commands land at the same frames either way.
Played play(std::size_t block, bool announced) {
  Played out;
  auto e = make_engine();
  if (!prepare_engine(*e).ok()) {
    ADD_FAILURE() << "the engine was not prepared";
    return out;
  }
  const double rate = e->rate();
  for (std::uint32_t id = 1; id <= 4; ++id) {
    const double onset = static_cast<double>(37 * id) / rate;
    if (start_sampled_piano(*e, id, 57.0 + id, onset, id % fixture_tracks, piano_bus, 0.3 + 0.15 * id) !=
        status_success) {
      ADD_FAILURE() << "voice " << id << " did not start";
      return out;
    }
  }
  render_test::RecordingSink sink(1u << 17);
  const std::size_t step = block;
  while (e->clock() < total) {
    const std::uint64_t clock = e->clock();
    // Off the block grid of every length tried: the timed release fades
    // from inside a block, and its voice ends inside one.
    if (clock <= 1501 && 1501 < clock + step) e->command(steer::VoiceVolume{2, 0.25});
    if (clock <= 2203 && 2203 < clock + step) e->command(steer::ReleaseVoice{3, 2203.0 / rate});
    if (clock <= 4099 && 4099 < clock + step) e->command(steer::ReleaseVoice{1, std::nullopt});
    if (announced) e->set_block_end_mark(clock + step);
    for (std::size_t f = 0; f < step; ++f) {
      sink.clock = e->clock();
      const Result<> r = e->render_routed_voices(sink);
      if (announced && f == 0 && e->frames_rendered_ahead() > 0) ++out.ahead;
      if (!r) {
        ADD_FAILURE() << "frame " << e->clock() << ": " << message(r.error());
        return out;
      }
    }
    e->finish_routed_block();
  }
  EXPECT_FALSE(sink.overflowed);
  for (const render_test::SinkFrame& f : sink.frames) {
    if (f.voice == 3 && f.frame.left != 0.0f) out.released_end = f.clock + 1;
  }
  out.frames = std::move(sink.frames);
  return out;
}

TEST(SampledPianoBlocks, EveryBlockLengthHandsOnTheFrameByFrameFrames) {
  for (const std::size_t block : {32u, 100u, 128u, 200u, 256u}) {
    const Played frames = play(block, false);
    const Played blocks = play(block, true);
    if (HasFatalFailure()) return;
    ASSERT_GT(frames.released_end, 2203u) << "the released voice should sound into its fade";
    ASSERT_LT(frames.released_end, total) << "the released voice should end";
    EXPECT_NE(frames.released_end % block, 0u) << "the voice should end inside a " << block << "-frame block";
    EXPECT_GT(blocks.ahead, 0u) << block << "-frame blocks were never rendered ahead";
    ASSERT_TRUE(frames.frames == blocks.frames)
        << block << "-frame blocks: " << render_test::describe_difference(frames.frames, blocks.frames);
  }
}


// The voice's own end and envelope, which the engine's commands leave to the
// piano's state, set by hand on one voice rendered by track jobs: a level
// gliding, a release fading from inside a block, and the end cutting the
// fade off inside a block.
struct JobPiano {
  piano::resources::Bank bank = piano::resources::Bank::create();
  std::vector<piano::State> state;  // one, its address kept
  ModalVoice voice = ModalVoice::idle(vorn_base::ProcessSpec{48000.0});

  JobPiano() {
    const double rate = 48000.0;
    auto soft = sample::Pcm::create(rate, decaying_tone(rate, 0.2, 261.63, 0.4f));
    auto loud = sample::Pcm::create(rate, decaying_tone(rate, 0.2, 261.63, 0.6f), decaying_tone(rate, 0.2, 262.0, 0.5f));
    EXPECT_TRUE(soft && loud);
    EXPECT_TRUE(bank.install({std::move(*soft), piano_soft_token, {piano_root, 7}}));
    EXPECT_TRUE(bank.install({std::move(*loud), piano_loud_token, {piano_root, 11}}));
    auto made = piano::State::with_profile(bank, 0, sampled_profile(62.0, 0.6), vorn_base::ProcessSpec{rate}, 0.0);
    EXPECT_TRUE(made);
    if (!made) return;
    state.push_back(std::move(*made));
    voice = modal_test::build(modal_test::sine_profile(), 62.0, 0.0, rate);
    voice.modes[1].active = true;
    voice.piano = &state[0];
    voice.volume(0, 0.4, rate);
    voice.apply_envelope(1100.5 / rate, 0.8, 0.02, 0.0);
    voice.end_time = 1777.3 / rate;
  }
};

bool same(const track_render::CachedFrame& a, const track_render::CachedFrame& b) {
  return a.tag == b.tag && a.left == b.left && a.right == b.right && a.alive == b.alive && a.error == b.error;
}

TEST(SampledPianoBlocks, AJobEndsTheVoiceInsideABlockAsFrameByFrame) {
  constexpr std::size_t frames = 2400;
  JobPiano ref;
  ASSERT_FALSE(ref.state.empty());
  std::vector<track_render::CachedFrame> want;
  for (std::uint64_t t = 0; t < frames; ++t) {
    const Result<vorn_base::Frame> f = track_render::sample_piano(ref.voice, &ref.bank, t, 48000.0);
    ASSERT_TRUE(f) << "frame " << t;
    want.push_back(track_render::cached_frame(*f, ref.voice));
  }
  ASSERT_NE(want[1776].left, 0.0f) << "the end should cut the fade off while it sounds";
  ASSERT_EQ(want[1778].alive, 0u);
  for (const bool packed : {false, true}) {
    for (const std::size_t block : {1u, 32u, 100u, 128u, 256u}) {
      JobPiano p;
      ASSERT_FALSE(p.state.empty());
      auto buffer = std::make_unique<track_render::VoiceBuffer>();
      auto frames_out = std::make_unique<track_render::PackedFrames>();
      track_render::VoiceRun run;
      track_render::JobContext ctx;
      ctx.piano = &p.bank;
      ctx.rate = 48000.0;
      for (std::size_t at = 0; at < frames; at += block) {
        track_render::JobVoice e;
        e.voice = &p.voice;
        e.family = family::of(p.voice);
        e.buffer = buffer.get();
        if (packed) {
          e.packed = frames_out.get();
          e.run = &run;
        }
        e.frames = std::min(block, frames - at);
        ctx.block_start = at;
        track_render::TrackJob job{std::span(&e, 1), &ctx, false};
        job.render();
        if (packed && run.packed_only) track_render::unpack(*frames_out, run, *buffer);
        for (std::size_t f = 0; f < e.frames; ++f) {
          ASSERT_TRUE(same((*buffer)[f], want[at + f]))
              << block << "-frame blocks" << (packed ? ", packed" : "") << ": frame " << at + f << " gives "
              << (*buffer)[f].left << " alive " << int{(*buffer)[f].alive} << ", frame by frame " << want[at + f].left
              << " alive " << int{want[at + f].alive};
          if (packed) {
            ASSERT_EQ((*frames_out)[f].left, want[at + f].left) << "packed frame " << at + f;
          }
        }
      }
    }
  }
}

}  // namespace
}  // namespace vorn_dsp::engine_test
