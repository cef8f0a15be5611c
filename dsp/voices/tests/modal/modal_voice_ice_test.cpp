/*
 * Checks string voices of ModalVoice for bit-exact output in two ways: a fresh voice must repeat
 * itself, and render_block must match sample. The voices read a RenderContext that merely points
 * at the ice bank, the wave tables and the modulator, so those locals have to outlive the
 * rendering. In the block test two equal voices get the same events at the same block starts, then
 * both their output and their inner state are compared. The last test expects a strings family
 * without a profile to be refused.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>

#include "dsp/voices/src/modal/modal_voice.h"
#include "test-support/src/voices/modal_voice_support.h"
#include "test-support/src/alloc_guard.h"
#include "test-support/src/signals.h"
#include "test-support/src/voices/voice_fixtures.h"

namespace vorn_dsp {
namespace {

using modal_test::build;

constexpr double rate = 48000.0;

TEST(ModalVoiceIce, StringVoiceMixesItsSourcesAndThumpRepeatably) {
  auto bank = ice::Bank::create(voice_fixture::seeded(), vorn_base::ProcessSpec{rate});
  ASSERT_TRUE(bank);
  auto saw = waveform::WaveTable::create(waveform::Waveform::Saw, vorn_base::ProcessSpec{rate});
  auto triangle = waveform::WaveTable::create(waveform::Waveform::Triangle, vorn_base::ProcessSpec{rate});
  RenderContext ctx;
  ctx.rate = rate;
  ctx.strings = &*bank;
  ctx.strings_burst = bank->samples();
  ctx.wave_tables[2] = &*saw;
  ctx.wave_tables[3] = &*triangle;
  const auto profile = voice_fixture::plain_strings();
  std::array<std::vector<float>, 2> runs;
  // Each run gets new Parts and a new voice and shares the bank, the tables and the context, so a
  // difference between runs points at state carried over or left unset.
  for (auto& run : runs) {
    modal_test::Parts parts;
    // An onset of 0.001 s falls on frame 48, so the run also covers the silence before the note.
    ModalVoice v = build(parts, voice_fixture::detuned_string_modes(), 55.0, 0.001, rate, StringsFamily{&profile});
    ASSERT_TRUE(v.strings);
    // The buffer gets its full size here because nothing inside the guarded loop may allocate.
    run.assign(4800, 0.0f);
    VORN_EXPECT_NO_ALLOC({
      for (std::uint64_t n = 0; n < 4800; ++n) {
        if (n == 1000) v.pitch_bend(n, 1.0, rate);
        run[n] = v.sample(n, ctx).left;
      }
    });
  }
  const auto diff = vorn_test::first_difference<float>(runs[0], runs[1]);
  // gtest evaluates the streamed message just on failure, so diff is dereferenced only when it
  // holds an index.
  EXPECT_FALSE(diff) << "first difference at frame " << *diff;
  float loudest = 0.0f;
  for (const float x : runs[0]) loudest = std::max(loudest, std::fabs(x));
  // Two silent runs would also compare equal, so the note has to be heard.
  EXPECT_GT(loudest, 1e-3f);
  EXPECT_TRUE(std::isfinite(loudest));
}

// A detune that moves every frame, as a bus scope's does.
struct Wobble final : scope::Read {
  // The value depends on the frame alone and not on call order or count, so both paths read the
  // same detune. It swings between -7 and 7 about once in 2027 frames.
  float at(std::size_t, std::uint64_t frame) const noexcept override {
    return 7.0f * static_cast<float>(std::sin(0.0031 * static_cast<double>(frame)));
  }
};

// String voices a block at a time against the same voices frame by frame,
// bit for bit: a detune modulator, a sine source beside the table pairs, a
// cutoff sweep and a tremolo, onsets inside a block, a bend that moves every
// pitch, a source that ends inside a block, a glide (which only the frame
// path takes) and the release, over blocks of several lengths across the
// control grid; with the partial's and the amp's levels held, and gliding
// through stages that end inside blocks.
TEST(ModalVoiceIce, StringVoiceBlocksSoundAsItsFrames) {
  auto bank = ice::Bank::create(voice_fixture::seeded(), vorn_base::ProcessSpec{rate});
  ASSERT_TRUE(bank);
  const modal_test::AllTables all(rate);
  RenderContext ctx = all.ctx;
  ctx.strings = &*bank;
  ctx.strings_burst = bank->samples();
  const Wobble wobble;
  ctx.scope = &wobble;
  auto held = voice_fixture::plain_strings();
  held.modulators.count = 1;
  held.detune_modulator = 0;
  auto gliding = held;
  gliding.partial_level.count = 3;
  gliding.partial_level.from = 0.05f;
  gliding.partial_level.to = {0.4f, 0.1f, 0.3f, 0.0f};
  // Each end is the running sum of the lengths in over: 0.05, then 0.05 + 0.2 = 0.25, then 0.25 +
  // 0.2 = 0.45. The fourth slot lies beyond count. Change the two arrays together.
  gliding.partial_level.over = {0.05, 0.2, 0.2, 0.0};
  gliding.partial_level.end = {0.05, 0.25, 0.45, 0.0};
  gliding.amp.count = 3;
  gliding.amp.from = 0.3f;
  gliding.amp.to = {1.0f, 0.6f, 0.8f, 0.0f};
  // 0.0213 s is 1022.4 frames, so this stage does not finish on a whole frame, let alone on a
  // block boundary.
  gliding.amp.over = {0.0213, 0.3, 0.1, 0.0};
  gliding.amp.end = {0.0213, 0.3213, 0.4213, 0.0};
  ASSERT_TRUE(gliding.partial_level.valid() && gliding.amp.valid());
  auto modes = voice_fixture::detuned_string_modes();
  modes.modes[7].waveform = instrument::computed_sine;
  modes.cutoff_sweep = instrument::CutoffSweep{0.3, 1.0, 9000.0f, 1500.0f};
  modes.tremolo = instrument::Tremolo{4.5, 0.8, 0.2};
  constexpr std::uint64_t frames = 30000;
  for (const ice::StringProfile* profile : {&held, &gliding}) {
    const ice::StringProfile& strings = *profile;
    // 77 shares no factor with the 128-frame control grid, so its blocks start at ever different
    // places in it, while 128 and 256 stay aligned.
    for (const std::size_t length : {std::size_t{1}, std::size_t{77}, std::size_t{128}, std::size_t{256}}) {
      for (const double onset_frame : {0.0, 100.3, 1000.7}) {
        SCOPED_TRACE(::testing::Message() << (profile == &held ? "held" : "gliding") << " levels, blocks of " << length
                                          << ", onset at frame " << onset_frame);
        modal_test::Parts frame_parts, block_parts;
        const double onset = onset_frame / rate;
        ModalVoice by_frame = build(frame_parts, modes, 57.0, onset, rate, StringsFamily{&strings});
        ModalVoice by_block = build(block_parts, modes, 57.0, onset, rate, StringsFamily{&strings});
        std::vector<float> want, got;
        std::vector<vorn_base::Frame> out(length);
        std::size_t blocks_taken = 0;
        for (std::uint64_t first = 0; first < frames; first += length) {
          for (ModalVoice* v : {&by_frame, &by_block}) {
            const double now = static_cast<double>(first) / rate;
            // True for exactly one block, the one that holds frame 2000, and the bend is given at
            // that block's start. With blocks of 77 that is frame 1925, with 256 it is 1792. Both
            // voices get it before either renders the block.
            if (first <= 2000 && 2000 < first + length) v->pitch_bend(first, 0.7, rate);
            // 301 exceeds the longest block, so the end falls in a later one: with blocks of 128
            // or 256 it comes 45 frames into its block.
            if (first <= 6000 && 6000 < first + length) v->modes[2].end_frame = first + 301;
            if (first <= 9000 && 9000 < first + length) {
              v->glide_target = -30.0f;
              v->glide_coefficient = 0.02f;
            }
            // Ends the glide so that blocks can be taken again. The 9000 frames before it are
            // under a third of the run, too few for the count checked below.
            if (first <= 12000 && 12000 < first + length) v->glide_coefficient = 0.0f;
            if (first <= 20000 && 20000 < first + length) v->release_note(now, now);
          }
          for (std::uint64_t n = first; n < first + length; ++n) {
            const vorn_base::Frame f = by_frame.sample(n, ctx);
            want.insert(want.end(), {f.left, f.right});
          }
          bool taken = false;
          // A false result means the caller has to render these frames with sample, starting from
          // the same first frame, so a refusal must leave the voice fit for that.
          VORN_EXPECT_NO_ALLOC({ taken = by_block.render_block(first, vorn_base::Frames(out.data(), length), ctx); });
          if (taken) {
            ++blocks_taken;
          } else {
            for (std::size_t k = 0; k < length; ++k) out[k] = by_block.sample(first + k, ctx);
          }
          for (const vorn_base::Frame f : out) got.insert(got.end(), {f.left, f.right});
          // The output, rounded to floats, would hide a last-bit slip in a
          // source's state for a long time: the states themselves agree.
          for (std::size_t i = 0; i < thump_mode; ++i) {
            const Mode& a = by_frame.modes[i];
            const Mode& b = by_block.modes[i];
            // Comparing bits is stricter than comparing values: 0.0 and -0.0 differ here, and
            // equal NaNs match.
            ASSERT_EQ(std::bit_cast<std::uint32_t>(a.cents_ratio), std::bit_cast<std::uint32_t>(b.cents_ratio)) << i;
            ASSERT_EQ(a.oscillator.has_value(), b.oscillator.has_value()) << i;
            if (a.oscillator && b.oscillator) {
              ASSERT_EQ(std::bit_cast<std::uint64_t>(a.oscillator->phase),
                        std::bit_cast<std::uint64_t>(b.oscillator->phase))
                  << i;
            }
            ASSERT_EQ(a.ended, b.ended) << i;
            const ModeLanes& p = by_frame.lanes;
            const ModeLanes& q = by_block.lanes;
            ASSERT_EQ(std::bit_cast<std::uint64_t>(p.amp[i]), std::bit_cast<std::uint64_t>(q.amp[i])) << i;
            ASSERT_EQ(std::bit_cast<std::uint64_t>(p.sin[i]), std::bit_cast<std::uint64_t>(q.sin[i])) << i;
            ASSERT_EQ(p.amp_frame[i], q.amp_frame[i]) << i;
          }
        }
        EXPECT_TRUE(by_frame.ended());
        EXPECT_EQ(by_frame.ended(), by_block.ended());
        // The division rounds down: with blocks of 256 it gives 117 / 2 = 58, so at least 59 of
        // the 118 blocks must be taken. Otherwise the fallback would compare the frame path with
        // itself.
        EXPECT_GT(blocks_taken, frames / length / 2) << "the block path was hardly taken";
        const auto diff = vorn_test::first_difference<float>(want, got);
        // Left and right alternate in the vectors, so index 2n or 2n + 1 belongs to frame n.
        EXPECT_FALSE(diff) << "first difference at frame " << *diff / 2;
      }
    }
  }
}

TEST(ModalVoiceIce, FamilyWithoutProfileIsRefused) {
  ModalVoice v = ModalVoice::idle(vorn_base::ProcessSpec{rate});
  // A default StringsFamily carries no profile, and construct_into has to report that as a status
  // instead of building the voice.
  EXPECT_EQ(ModalVoice::construct_into(v, VoiceParams::with(60.0, 0.0, 1.0), 0, voice_fixture::detuned_string_modes(),
                                       StringsFamily{}, vorn_base::ProcessSpec{rate}, 0.0),
            to_status(Error::InvalidParameter));
}

}  // namespace
}  // namespace vorn_dsp
