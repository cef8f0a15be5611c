/*
 * Renders voices through an InstrumentEngine and checks the frames that reach a sink, on two
 * paths. The live path computes a frame at each render_routed_voices call. The block path first
 * runs prepare_track_block_with_limit, which fills a TrackBlockCache through a job runner and
 * leaves the clock alone; cached reads then deliver those frames and move the clock. The cache can
 * be read only while the clock lies inside its block, so the order is prepare, read, then
 * finish_routed_block before the next block. Refusals are checked along with what they must leave
 * untouched, above all the clock.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "base/src/denormals.h"
#include "dsp/engine/src/track_render/cache.h"
#include "dsp/engine/src/track_render/job.h"
#include "dsp/engine/tests/engine_render_support.h"
#include "test-support/src/engine/engine_start_support.h"
#include "test-support/src/fork_join.h"
#include "test-support/src/engine/engine_voices.h"
#include "test-support/src/voices/modal_voice_support.h"
#include "test-support/src/alloc_guard.h"

namespace vorn_dsp {
namespace {

using render_test::make_engine;
using render_test::RecordingSink;

// Admits the voice directly with a sine profile, so a test needs no voice pool or bank, and at
// most the routing, before calling it. The defaults put the voice on track 0 and bus 0 with its
// onset at time 0. Refusals come back in the result, so callers assert on it.
Result<std::size_t> start_sine(InstrumentEngine& e, std::uint32_t id, double note, std::uint64_t track = 0,
                               std::uint64_t bus = 0, double onset = 0.0) {
  return e.admit(id, VoiceParams::with(note, onset, 0.5), vorn_base::TrackIndex{track}, bus, modal_test::sine_profile(), std::nullopt, {});
}

// Counts the runs it is asked for and renders every job on the caller.
class CountingRunner final : public track_render::JobRunner {
 public:
  // The jobs run one after another on the calling thread and are all done on return. The 0
  // returned therefore does not mean that jobs were skipped.
  std::size_t run(std::span<track_render::TrackJob> jobs) override {
    ++runs;
    for (auto& j : jobs) j.render();
    return 0;
  }
  // Tells a prepared block, which takes one run, from a refused one, which must not reach the
  // runner at all.
  std::size_t runs = 0;
};

TEST(TrackBlockCache, FreshCacheHoldsNoBlockAndRefusesCachedReads) {
  track_render::TrackBlockCache cache;
  EXPECT_EQ(cache.block_length, 0u);
  EXPECT_EQ(cache.block_start, 0u);
  EXPECT_EQ(cache.voice_capacity, 96u);
  // The initial frames carry error 255 with tag 0 and alive 0, so a slot that no job has rendered
  // cannot be mistaken for a delivered voice.
  for (std::size_t s = 0; s < topology::slots; ++s) {
    EXPECT_FALSE(cache.rendered[s]);
    for (const track_render::CachedFrame& f : cache.buffer(s)) {
      ASSERT_EQ(f.tag, 0u);
      ASSERT_EQ(f.alive, 0u);
      ASSERT_EQ(f.error, 255u);
    }
  }
  EXPECT_EQ(cache.clocks.frame_capacity(), 256u);

  // With a block length of 0 not even clock 0 lies inside the block, so the very first cached read
  // is refused.
  auto e = make_engine();
  RecordingSink sink;
  auto r = e->render_cached_routed_voices(cache, sink);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), Error::InvalidParameter);
  EXPECT_EQ(e->clock(), 0u) << "a refused frame must not advance the clock";
}

TEST(RoutedRendering, LiveFramesCarryVoiceTrackAndBusAndAdvanceTheClock) {
  auto e = make_engine();
  // Four routes allow tracks 0 to 3, so the second voice sits on the highest one.
  ASSERT_TRUE(e->prepare_routing(4) == status_success);
  ASSERT_TRUE(start_sine(*e, 7, 60.0, 2, 5));
  ASSERT_TRUE(start_sine(*e, 9, 67.0, 3, 1));
  RecordingSink sink;
  for (int f = 0; f < 64; ++f) {
    // Set before the render, because the call itself moves the clock on by one.
    sink.clock = e->clock();
    ASSERT_TRUE(e->render_routed_voices(sink));
  }
  EXPECT_EQ(e->clock(), 64u);
  // Two voices over 64 frames give 2 * 64 = 128 deliveries, so neither voice skips a frame, not
  // even at the start of its attack.
  ASSERT_EQ(sink.frames.size(), 128u);
  // Start order within each frame: the older voice first.
  EXPECT_EQ(sink.frames[0].voice, 7u);
  EXPECT_EQ(sink.frames[0].track, 2u);
  EXPECT_EQ(sink.frames[0].bus, 5u);
  EXPECT_EQ(sink.frames[1].voice, 9u);
  EXPECT_EQ(sink.frames[1].track, 3u);
  EXPECT_EQ(sink.frames[1].bus, 1u);
  float peak = 0.0f;
  for (const auto& f : sink.frames) peak = std::max(peak, std::fabs(f.frame.left));
  EXPECT_GT(peak, 0.0f) << "the voices should sound within 64 frames";
}

TEST(RoutedRendering, LiveRenderingNeverAllocates) {
  auto e = make_engine();
  for (std::uint32_t id = 1; id <= 8; ++id) ASSERT_TRUE(start_sine(*e, id, 48.0 + id));
  RecordingSink sink;
  // The sink records inside the guard as well, so it has to take 8 * 512 = 4096 frames without
  // allocating. A refused render just leaves the loop; the clock check afterwards exposes it,
  // since the clock would then stop short of 512.
  VORN_EXPECT_NO_ALLOC({
    for (int f = 0; f < 512; ++f) {
      if (!e->render_routed_voices(sink)) break;
    }
  });
  EXPECT_EQ(e->clock(), 512u);
}

// Notes what the control word was at each delivery and whether any frame was
// subnormal.
class FlushSink final : public FrameSink {
 public:
  void frame(SourceKind, std::uint32_t, std::uint64_t, std::uint64_t, vorn_base::Frame f) noexcept override {
    const std::uint32_t bits = vorn_base::denormals::flush_bits;
    // All the flush bits have to be set at the moment of delivery; a control word with some of
    // them missing counts as unflushed.
    unflushed += (vorn_base::denormals::control_word() & bits) != bits ? 1 : 0;
    // A frame counts once, whether one channel is subnormal or both are.
    subnormal += std::fpclassify(f.left) == FP_SUBNORMAL || std::fpclassify(f.right) == FP_SUBNORMAL ? 1 : 0;
    ++frames;
  }
  std::size_t unflushed = 0;
  std::size_t subnormal = 0;
  std::size_t frames = 0;
};

// Voices decaying through the subnormal range, rendered by a caller that
// does not flush: frame by frame, in announced blocks, and by track jobs on
// pool threads that do not flush either. Every path flushes on every thread
// and gives the caller its control word back.
TEST(RoutedRendering, EveryPathFlushesSubnormalsWhateverTheCallerSets) {
  instrument::InstrumentProfile decaying = modal_test::sine_profile();
  decaying.modes[0].decay = 0.004;
  decaying.release = 0.001;
  // A quiet voice: its decay passes through the subnormal range within a block.
  const std::uint32_t bits = vorn_base::denormals::flush_bits;
  // The current control word with just the flush bits cleared, so any flushing seen at the sink
  // must have been switched on by the engine.
  const std::uint32_t plain = _mm_getcsr() & ~bits;
  // The caller's own flush bits, the exception flags aside.
  const auto caller_kept = [&] { return (_mm_getcsr() & bits) == 0; };
  // Frames gives the engine no hint of a block, LiveBlocks announces where each block ends but
  // still renders live, and Workers also prepares the block on the pool.
  enum class Path { Frames, LiveBlocks, Workers };
  vorn_test::ForkJoinPool pool(1, "vorn-test-");
  track_render::PoolRunner<vorn_test::ForkJoinPool> runner(pool);
  track_render::TrackBlockCache cache;
  for (const Path path : {Path::Frames, Path::LiveBlocks, Path::Workers}) {
    auto e = make_engine();
    // Eight voices on two tracks: enough for two render groups.
    for (std::uint32_t id = 1; id <= 8; ++id) {
      // A float turns subnormal below about 1.18e-38, so a level of 1e-30 leaves about eight
      // decades to fall. Odd ids go to track 1 and even ids to track 0, four voices on each.
      ASSERT_TRUE(e->admit(id, VoiceParams::with(50.0 + id, 0.0, 1e-30), vorn_base::TrackIndex{id % 2}, 0, decaying, std::nullopt, {}));
    }
    FlushSink sink;
    // Nothing asserts between here and the restore below: a failed ASSERT would return from the
    // test with the plain control word still in force. Failures are gathered in kept and reported
    // after the restore.
    const std::uint32_t saved = _mm_getcsr();
    _mm_setcsr(plain);
    bool kept = true;
    for (int b = 0; b < 40 && kept; ++b) {
      std::size_t groups = 0;
      // The mark is the frame just past the block, so it is moved on from the current clock before
      // every block.
      if (path != Path::Frames) e->set_block_end_mark(e->clock() + 256);
      if (path == Path::Workers) {
        std::size_t completed = 0;
        // Requiring at least one group keeps this path from quietly falling back to live
        // rendering, which would leave the pool threads unchecked.
        groups = e->prepare_track_block_with_limit(cache, 256, 2, completed, runner);
        kept = kept && groups > 0 && caller_kept();
      }
      for (int f = 0; f < 256 && kept; ++f) {
        // groups stays 0 on the first two paths, which sends them to the live call.
        kept = groups > 0 ? e->render_cached_routed_voices(cache, sink).has_value()
                          : e->render_routed_voices(sink).has_value();
        kept = kept && caller_kept();
      }
      e->finish_routed_block();
    }
    _mm_setcsr(saved);
    const int which = static_cast<int>(path);
    EXPECT_TRUE(kept) << "path " << which << ": a call failed or left the caller's control word changed";
    // Without any delivered frame the two zero counts below would hold trivially.
    EXPECT_GT(sink.frames, 0u) << "path " << which;
    EXPECT_EQ(sink.unflushed, 0u) << "path " << which;
    EXPECT_EQ(sink.subnormal, 0u) << "path " << which;
  }
}

TEST(TrackBlockPreparation, ShortBlocksLowLimitsAndLoneVoicesAreLeftToTheLivePath) {
  struct Case {
    std::size_t frames;
    std::size_t limit;
    std::uint32_t voices;
    std::size_t max_frames = vorn_base::ProcessSpec::engine_block;  // the engine's
  };
  // In turn: 31 frames, one short of the 32 that another test prepares; 257, one above the 256
  // prepared elsewhere; 65 on an engine made for 64; a limit of one; a single voice; and an empty
  // block. All must give zero groups.
  const Case cases[] = {{31, 4, 4}, {257, 4, 4}, {65, 4, 4, 64}, {64, 1, 4}, {64, 4, 1}, {0, 4, 4}};
  for (const Case& c : cases) {
    auto e = make_engine(48000.0, c.max_frames);
    for (std::uint32_t id = 1; id <= c.voices; ++id) ASSERT_TRUE(start_sine(*e, id, 50.0 + id));
    // A copy rather than a reference, so the comparison at the end sees the state from before the
    // call.
    const ModalVoice before = e->voice(0);
    track_render::TrackBlockCache cache;
    cache.block_length = 99;  // any previous block is forgotten
    CountingRunner runner;
    // Starts at 7 so that the 0 expected afterwards proves the call resets the count even when it
    // refuses the block.
    std::size_t completed = 7;
    const std::size_t m = e->prepare_track_block_with_limit(cache, c.frames, c.limit, completed, runner);
    EXPECT_EQ(m, 0u) << c.frames << " frames of " << c.max_frames << ", limit " << c.limit << ", " << c.voices
                     << " voices";
    EXPECT_EQ(cache.block_length, 0u);
    EXPECT_EQ(runner.runs, 0u);
    EXPECT_EQ(completed, 0u);
    EXPECT_EQ(e->clock(), 0u);
    EXPECT_EQ(e->voice(0).level.last_frame, before.level.last_frame) << "the voices must stay untouched";
  }
}

TEST(RoutedRendering, SustainLiftsTheAssignedOpenStringsAtTheNextRefresh) {
  auto e = make_engine();
  ASSERT_EQ(e->prepare_resonator_voices(), status_success);
  ASSERT_EQ(e->open_strings().size(), 4u);
  // The assignments name a track and a bus and are written by hand, so no resonator voice is
  // needed. Bank 0 stays unassigned as the control, and bank 2 gets a baseline to hold the pedal
  // value up later.
  e->open_strings()[1].assignment = open_strings::Assignment{0, 0};
  e->open_strings()[2].assignment = open_strings::Assignment{1, 0};
  e->open_strings()[2].baseline = 0.25f;
  e->set_sustain(true);
  RecordingSink sink;
  ASSERT_TRUE(e->render_routed_voices(sink));  // frame 0 refreshes
  EXPECT_EQ(e->open_strings()[1].pedal, 1.0f);
  EXPECT_EQ(e->open_strings()[2].pedal, 1.0f);
  EXPECT_EQ(e->open_strings()[0].pedal, 0.0f) << "an unassigned bank is left alone";
  EXPECT_EQ(e->open_strings()[1].silent_updates, 1);

  e->set_sustain(false);
  // These 32 frames reach the next refresh. The silent_updates count of bank 1 goes from 1 to 2
  // across them, so one refresh falls in the span. Bank 2 settles at its baseline: 0.25 rather
  // than 0.
  for (int f = 1; f <= 32; ++f) ASSERT_TRUE(e->render_routed_voices(sink));
  EXPECT_EQ(e->open_strings()[1].pedal, 0.0f);
  EXPECT_EQ(e->open_strings()[2].pedal, 0.25f) << "the pedal never drops below the baseline";
  EXPECT_EQ(e->open_strings()[1].silent_updates, 2);
  EXPECT_TRUE(sink.frames.empty()) << "silent unexcited banks deliver nothing";
}

TEST(RoutedRendering, AnExcitedOpenStringsBankSoundsOnItsTrackAndBus) {
  auto e = make_engine();
  ASSERT_EQ(e->prepare_resonator_voices(), status_success);
  // A reference into the engine's own bank: the render call changes it, and the checks on busy and
  // input below read that change.
  open_strings::Bank& b = e->open_strings()[3];
  b.assignment = open_strings::Assignment{4, 22};
  b.level = 1.0f;
  // The input is used up by the frame: after one render it is back at 0 and the bank is marked
  // busy.
  b.input = 0.5f;
  RecordingSink sink;
  ASSERT_TRUE(e->render_routed_voices(sink));
  ASSERT_EQ(sink.frames.size(), 1u);
  EXPECT_EQ(sink.frames[0].kind, SourceKind::Other);
  EXPECT_EQ(sink.frames[0].track, 4u);
  EXPECT_EQ(sink.frames[0].bus, 22u);
  EXPECT_TRUE(b.busy);
  EXPECT_EQ(b.input, 0.0f);
}

TEST(RoutedRendering, MoreOrganDestinationsThanRoutesIsRefused) {
  auto e = make_engine();
  ASSERT_EQ(e->prepare_organ_with(std::nullopt), status_success);
  ASSERT_EQ(e->prepare_organ_destinations_with(2, voice_fixture::rotary(), 7), status_success);
  RecordingSink sink;
  // Two organ destinations need two routes and none have been prepared. The refusal leaves the
  // clock at 0, so the same frame renders once the routes exist.
  const Result<> r = e->render_routed_voices(sink);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), Error::InvalidParameter);
  EXPECT_EQ(e->clock(), 0u);
  ASSERT_EQ(e->prepare_routing(2), status_success);
  EXPECT_TRUE(e->render_routed_voices(sink));
}

TEST(RoutedRendering, AnOrganVoiceThroughADestinationSoundsOnlyThroughItsCabinet) {
  auto e = make_engine();
  ASSERT_TRUE(engine_test::prepare_engine(*e).ok());
  ASSERT_EQ(engine_test::start_organ_destination(*e, 3, 48.0, 0.0, 1, engine_test::destination_bus, 0.8),
            status_success);
  RecordingSink sink;
  // 2048 frames must give exactly 2048 deliveries. A cabinet that went quiet between notes, or a
  // voice that also reached the sink itself, would change that count.
  for (int f = 0; f < 2048; ++f) ASSERT_TRUE(e->render_routed_voices(sink));
  float peak = 0.0f;
  for (const auto& f : sink.frames) {
    ASSERT_EQ(f.kind, SourceKind::Other) << "the voice itself must not reach the sink";
    EXPECT_EQ(f.track, 1u);
    EXPECT_EQ(f.bus, engine_test::destination_bus);
    peak = std::max(peak, std::fabs(f.frame.left) + std::fabs(f.frame.right));
  }
  EXPECT_EQ(sink.frames.size(), 2048u) << "one cabinet frame per engine frame";
  EXPECT_GT(peak, 0.0f);
}

// A tine voice strikes with its bus's prepared hammer burst when the bus has one.
TEST(RoutedRendering, ATineVoiceReadsItsBusBurst) {
  const double rate = 48000.0;
  // Plays one tine note for 480 frames and returns its left channel. Without noise the voice uses
  // what prepare_engine set up; with noise the bus is rebound before the start, so the strike
  // finds the new burst. It uses EXPECT because ASSERT cannot return from a lambda that yields a
  // value.
  const auto tine_left = [&](std::optional<std::vector<double>> bus_noise) {
    auto e = make_engine(rate);
    EXPECT_TRUE(engine_test::prepare_engine(*e).ok());
    if (bus_noise) {
      auto burst = blocks::PreparedBurst::create(engine_test::tine_hammer_burst(), *bus_noise, vorn_base::ProcessSpec{rate});
      EXPECT_TRUE(burst);
      EXPECT_TRUE(e->rebind_bus(engine_test::tine_bus, std::move(*burst)));
    }
    EXPECT_EQ(engine_test::start_tine(*e, 1, 60.0, 0.0, 0, engine_test::tine_bus, 0.9), status_success);
    RecordingSink sink;
    std::vector<float> left;
    for (int f = 0; f < 480; ++f) EXPECT_TRUE(e->render_routed_voices(sink));
    for (const auto& f : sink.frames) left.push_back(f.frame.left);
    return left;
  };
  const std::vector<double> bank_noise = engine_test::tine_noise(rate);
  std::vector<double> other_noise = bank_noise;
  // Mirrors the noise about one half: 0.25 becomes 0.749999999, and 0 stays just under 1. The
  // burst keeps its length but gets different samples.
  for (double& x : other_noise) x = 1.0 - x - 1e-9;
  const std::vector<float> bank = tine_left(std::nullopt);
  // Fixes the length as well, so the equality below cannot hold between two empty recordings.
  ASSERT_EQ(bank.size(), 480u);
  EXPECT_EQ(tine_left(bank_noise), bank) << "the same noise on the bus sounds the same";
  EXPECT_NE(tine_left(other_noise), bank) << "the bus's own hammer noise must be heard";
}

// An organ voice may take its key click from its bus's burst alone, with no
// organ bank prepared; both paths must render it.
TEST(RoutedRendering, AnOrganClickFromTheBusBurstAloneSounds) {
  const double rate = 48000.0;
  auto e = make_engine(rate);
  ASSERT_EQ(e->prepare_strings(engine_test::strings_thump_burst()), status_success);
  auto burst = blocks::PreparedBurst::create(engine_test::organ_click_burst(), {}, vorn_base::ProcessSpec{rate});
  ASSERT_TRUE(burst);
  ASSERT_TRUE(e->rebind_bus(engine_test::organ_bus, std::move(*burst)));
  ASSERT_EQ(engine_test::start_organ(*e, 1, 60.0, 0.0, 0, engine_test::organ_bus, 0.8), status_success);
  RecordingSink sink;
  for (int f = 0; f < 480; ++f) ASSERT_TRUE(e->render_routed_voices(sink));
  float peak = 0.0f;
  for (const auto& f : sink.frames) peak = std::max(peak, std::abs(f.frame.left));
  // The bound sits above zero so that a trace of rounding noise would not pass for a click.
  EXPECT_GT(peak, 1e-4f);
}

// Sixteen plain voices on two tracks: enough for four render groups.
std::unique_ptr<InstrumentEngine> engine_with_groups() {
  auto e = make_engine();
  // Two routes cover id % 2: odd ids play on track 1 and even ids on track 0, eight on each.
  EXPECT_EQ(e->prepare_routing(2), status_success);
  for (std::uint32_t id = 1; id <= 16; ++id) EXPECT_TRUE(start_sine(*e, id, 40.0 + id, id % 2));
  return e;
}

TEST(TrackBlockPreparation, ABlockIsReadOnlyWithinItsBounds) {
  auto e = engine_with_groups();
  track_render::TrackBlockCache cache;
  CountingRunner runner;
  std::size_t completed = 0;
  const std::size_t m = e->prepare_track_block_with_limit(cache, 32, 4, completed, runner);
  ASSERT_EQ(m, 4u);
  EXPECT_EQ(runner.runs, 1u);
  EXPECT_EQ(cache.block_start, 0u);
  EXPECT_EQ(cache.block_length, 32u);
  EXPECT_EQ(e->clock(), 0u) << "preparing renders ahead without moving the clock";
  RecordingSink sink;
  for (int f = 0; f < 32; ++f) ASSERT_TRUE(e->render_cached_routed_voices(cache, sink)) << "frame " << f;
  EXPECT_EQ(sink.frames.size(), 32u * 16u);
  // The clock now stands at 32 = block_start + block_length, one past the last cached frame. The
  // refused read must leave it there.
  const Result<> past = e->render_cached_routed_voices(cache, sink);
  ASSERT_FALSE(past);
  EXPECT_EQ(past.error(), Error::InvalidParameter);
  EXPECT_EQ(e->clock(), 32u);
}

// A job's error at `frame` of a slot's voice, as the job leaves it: in the
// cached frame and in the voice's run. A voice that errs is never handed on
// packed, so its frames are unpacked first.
void fail_at(track_render::TrackBlockCache& cache, std::size_t slot, std::size_t frame, Error e) {
  cache.unpack_slot(slot);
  cache.buffer(slot)[frame].error = to_status(e);
  track_render::VoiceRun& run = cache.runs[slot];
  // The run keeps its earliest error: failing frame 10 and then frame 20 leaves first_error at 10,
  // while both cached frames carry their own code.
  if (frame < run.first_error) {
    run.first_error = static_cast<std::uint16_t>(frame);
    run.error = to_status(e);
  }
}

TEST(TrackBlockPreparation, ACachedErrorEndsTheFrameAfterTheVoicesBeforeIt) {
  auto e = engine_with_groups();
  track_render::TrackBlockCache cache;
  CountingRunner runner;
  std::size_t completed = 0;
  ASSERT_GT(e->prepare_track_block_with_limit(cache, 64, 4, completed, runner), 0u);
  // order_at turns a place in start order into a slot, so 2 is the third oldest voice. Delivery
  // follows this order, which is why exactly two voices get out before the error.
  const std::size_t third = e->order_at(2);
  fail_at(cache, third, 0, Error::NotPrepared);
  RecordingSink sink;
  const Result<> r = e->render_cached_routed_voices(cache, sink);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), Error::NotPrepared);
  EXPECT_EQ(sink.frames.size(), 2u) << "the two older voices were delivered";
  EXPECT_EQ(e->clock(), 0u);
}

// A block call stops at the failing frame: every frame before it reaches the
// sink, none of it, and a block not starting at the clock is refused.
TEST(TrackBlockPreparation, ABlockCallEndsAtTheFirstCachedError) {
  auto e = engine_with_groups();
  track_render::TrackBlockCache cache;
  CountingRunner runner;
  std::size_t completed = 0;
  ASSERT_GT(e->prepare_track_block_with_limit(cache, 64, 4, completed, runner), 0u);
  // The error sits in the third voice at frame 10. A block call holds back the whole failing
  // frame, so the sink gets 10 * 16 = 160 deliveries and not the two older voices of frame 10,
  // which a frame-by-frame read would have passed on.
  fail_at(cache, e->order_at(2), 10, Error::NotPrepared);
  RecordingSink sink;
  const Result<> r = e->render_cached_routed_block(cache, sink);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), Error::NotPrepared);
  EXPECT_EQ(e->clock(), 10u);
  EXPECT_EQ(sink.frames.size(), 10u * 16u);
  EXPECT_TRUE(std::all_of(sink.frames.begin(), sink.frames.end(), [](const render_test::SinkFrame& f) { return f.clock < 10; }));
  EXPECT_EQ(e->render_cached_routed_block(cache, sink).error(), Error::InvalidParameter) << "not at the block's start";
}

TEST(TrackBlockPreparation, AVoiceThatEndedBeforeTheBlockIsLeftOutOfTheJobs) {
  auto e = engine_with_groups();
  steer::EndVoice end{5};
  ASSERT_EQ(e->command(end), status_success);
  // The ended voice still has its slot here, so it is the preparation that must notice it has
  // ended and leave it out.
  ASSERT_TRUE(e->voice(*e->slot_of(5)).ended());
  track_render::TrackBlockCache cache;
  CountingRunner runner;
  std::size_t completed = 0;
  ASSERT_GT(e->prepare_track_block_with_limit(cache, 64, 4, completed, runner), 0u);
  EXPECT_FALSE(cache.rendered[*e->slot_of(5)]);
  EXPECT_TRUE(cache.rendered[*e->slot_of(6)]);
}

TEST(TrackBlockPreparation, PreparingAndReadingABlockNeverAllocates) {
  auto e = engine_with_groups();
  vorn_test::ForkJoinPool pool(3, "vorn-render-");
  track_render::PoolRunner<vorn_test::ForkJoinPool> runner(pool);
  track_render::TrackBlockCache cache;
  RecordingSink sink;
  std::size_t groups = 0;
  std::size_t on_workers = 0;
  // Eight blocks of 128 frames with 16 voices put 16384 deliveries into the sink under the guard.
  // A refused read only leaves the inner loop, and then the clock falls short of 8 * 128 = 1024.
  VORN_EXPECT_NO_ALLOC({
    for (int block = 0; block < 8; ++block) {
      std::size_t completed = 0;
      groups = e->prepare_track_block_with_limit(cache, 128, 4, completed, runner);
      // Summed over all blocks, since a single block might by chance be rendered without the pool
      // threads' help.
      on_workers += completed;
      for (int f = 0; f < 128; ++f) {
        if (!e->render_cached_routed_voices(cache, sink)) break;
      }
      e->finish_routed_block();
    }
  });
  EXPECT_EQ(groups, 4u);
  EXPECT_GT(on_workers, 0u);
  EXPECT_EQ(e->clock(), 1024u);
}

// Seventeen leaders, each with a follower on its own track and bus, lift
// their dampers in the same frame: every follower hears of it.
TEST(RoutedRendering, SeventeenDamperEventsInOneFrameAllLand) {
  auto e = make_engine();
  ASSERT_EQ(e->prepare_routing(6), status_success);
  ASSERT_EQ(e->prepare_resonator_voices(), status_success);
  const resonator_piano::Tables tables = start_test::piano_tables();
  const resonator_voice::ResonatorProfile piano;
  std::uint32_t id = 1;
  for (std::uint64_t pair = 0; pair < 17; ++pair) {
    // The 17 pairs spread over six tracks and three buses, so each has a track and bus of its own:
    // pair 16 lands on track 4, bus 2. Without that, the newest voice of the key would gather
    // followers from other pairs.
    const std::uint64_t track = pair % 6;
    const std::uint64_t bus = pair / 6;
    // The odd id starts first and becomes the follower; the even id started next on the same key,
    // track and bus becomes its leader.
    ASSERT_EQ(vorn_dsp::to_status(e->start_resonator(id++, start_test::note(60.0), piano, tables, vorn_base::TrackIndex{track}, bus)), status_success);
    ASSERT_EQ(vorn_dsp::to_status(e->start_resonator(id++, start_test::note(60.0), piano, tables, vorn_base::TrackIndex{track}, bus)), status_success);
  }
  for (std::uint32_t leader = 2; leader <= 34; leader += 2) {
    ASSERT_EQ(e->voice(*e->slot_of(leader - 1)).resonator->damper_owner, leader);
    steer::ReleaseVoice c{leader, 0.01};
    ASSERT_EQ(e->command(c), status_success);
  }
  RecordingSink sink;
  // All leaders were released at the same time on the same key, so the damper frame of voice 2
  // stands for all of them. The loop runs while the clock is at or below it, so that frame itself
  // is rendered too.
  const std::uint64_t damper = e->voice(*e->slot_of(2)).resonator->damper_frame;
  while (e->clock() <= damper) ASSERT_TRUE(e->render_routed_voices(sink));
  for (std::uint32_t follower = 1; follower <= 33; follower += 2) {
    EXPECT_TRUE(e->voice(*e->slot_of(follower)).resonator->landed) << "follower " << follower;
  }
}

}  // namespace
}  // namespace vorn_dsp
