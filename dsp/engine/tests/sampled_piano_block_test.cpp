// The sampled piano rendered a block at a time must hand the sink exactly the
// frames it gives frame by frame, at every block length: strikes inside a
// block, a level gliding, a release fading within a block and the voice's
// end falling mid-block.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "dsp/engine/tests/engine_render_support.h"
#include "test-support/src/engine/engine_fixture_common.h"
#include "test-support/src/engine/engine_voices.h"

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

}  // namespace
}  // namespace vorn_dsp::engine_test
