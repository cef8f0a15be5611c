/*
 * Drives a take writer by hand: input blocks at chosen stream positions go in with push, a start
 * or stop instant is set on the capture clock, and the tests read back the anchor, padding, gap
 * and pending samples. A frame's sample equals its stream position, so an expected sample value
 * states which input frame landed there. Frames wait in pending until flush hands them to a WAV
 * writer, which is why a stop can either trim memory or cut the file. Pending holds interleaved
 * samples, so stereo frame n is at index 2n.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "native-audio/src/audio_input/writer.h"
#include "test-support/src/temp_folder.h"

namespace {

namespace writer = vorn_native_audio::audio_input::writer;
namespace wav = vorn_native_audio::audio_input::wav;
using vorn_native_audio::audio_input::capture::Block;
using writer::TakeSpec;
using writer::TakeWriter;

constexpr std::uint32_t rate = 48'000;
// Far from zero, so that instants before position 0, such as a start 10 ms early, stay positive.
constexpr std::uint64_t t0 = 10'000'000'000;  // capture time of stream position 0

// A block of the input stream at `position`: frame q holds (q, -q), stamped on the clock.
Block block_at(std::uint64_t position, std::uint16_t len = 256, std::uint32_t epoch = 0) {
  Block b;
  b.position = position;
  b.time = t0 + position * 1'000'000'000ULL / rate;
  b.epoch = epoch;
  b.len = len;
  for (std::uint16_t i = 0; i < len; ++i) {
    // The right channel is the negated left, which tells the two apart in every frame but the one
    // at position 0.
    const auto q = static_cast<float>(position + i);
    b.frames[i] = {q, -q};
  }
  return b;
}

// The inverse of the stamp in block_at, and it also takes positions no block begins at: frame 300
// is 6.25 ms after t0.
writer::Instant at_frame(double frame) { return static_cast<writer::Instant>(t0 + frame * 1e9 / rate); }

TakeSpec spec(writer::Instant start, writer::Source source = writer::Stereo{}, std::int64_t latency = 0) {
  return TakeSpec{start, "take-1", "take-1.wav", latency, 0, source};
}

// 10 ms at 48 kHz is 480 frames. 31,250 ns is exactly 1.5 frames and goes to 2, its negative to
// -2, so rounding is symmetric about zero. A span too wide for 64 bits yields the largest value
// and does not wrap.
TEST(FramesFor, RoundsHalvesAwayAndSaturates) {
  EXPECT_EQ(writer::frames_for(10'000'000, 48'000), 480);
  EXPECT_EQ(writer::frames_for(-10'000'000, 48'000), -480);
  EXPECT_EQ(writer::frames_for(31'250, 48'000), 2);  // 1.5 frames
  EXPECT_EQ(writer::frames_for(-31'250, 48'000), -2);
  EXPECT_EQ(writer::frames_for(static_cast<writer::Wide>(1) << 100, 48'000),
            std::numeric_limits<std::int64_t>::max());
}

// The start lies 10 ms, or 480 frames, ahead of the first block, so pending frames 0 to 479 are
// silence and frame 480 is input frame 1,000. The first frame time is that of the first real
// input, not of the padding.
TEST(TakeWriter, AStartBeforeTheFirstBlockPadsWithSilence) {
  TakeWriter take(spec(at_frame(1'000) - 10'000'000));
  take.push(block_at(1'000), rate);
  EXPECT_EQ(take.padding(), 480U);
  EXPECT_EQ(take.placed(), 480U + 256U);
  EXPECT_EQ(take.pending()[2 * 479], 0.0f);
  EXPECT_EQ(take.pending()[2 * 480], 1'000.0f);
  EXPECT_EQ(take.first_frame_time(), block_at(1'000).time);
}

TEST(TakeWriter, ALaterStartWaitsForItsBlockAndLatencyShiftsFrameZero) {
  struct Case {
    std::int64_t latency_ns;
    std::uint64_t frame_zero;
  };
  // 5 ms of latency is 240 frames, so what was played at the start arrives at 48,240. Neither
  // frame zero is a multiple of 256, so the writer has to begin inside a block: 48,000 is frame
  // 128 of the block at 47,872.
  for (const Case& c : {Case{0, 48'000}, Case{5'000'000, 48'240}}) {
    TakeWriter take(spec(at_frame(48'000), writer::Stereo{}, c.latency_ns));
    constexpr std::uint64_t end = 192 * 256;
    for (std::uint64_t p = 0; p < end; p += 256) take.push(block_at(p), rate);
    ASSERT_TRUE(take.anchor().has_value());
    EXPECT_EQ(*take.anchor(), static_cast<writer::Wide>(c.frame_zero));
    EXPECT_EQ(take.padding(), 0U);
    EXPECT_EQ(take.pending()[0], static_cast<float>(c.frame_zero));
    EXPECT_EQ(take.placed(), end - c.frame_zero);
  }
}

// A jump from 256 to 512 is filled with 256 silent frames, which keeps later input at its true
// place. Once filled, that stretch counts as placed: the late block at 256 neither replaces the
// silence nor adds to the length.
TEST(TakeWriter, LostInputBecomesSilenceAndRepeatedInputAddsNothing) {
  TakeWriter take(spec(at_frame(0)));
  take.push(block_at(0), rate);
  take.push(block_at(512), rate);  // the block at 256 was lost
  EXPECT_EQ(take.gap_frames(), 256U);
  EXPECT_EQ(take.placed(), 768U);
  EXPECT_EQ(take.pending()[2 * 300], 0.0f);
  EXPECT_EQ(take.pending()[2 * 512], 512.0f);
  take.push(block_at(512), rate);
  take.push(block_at(256, 100), rate);
  EXPECT_EQ(take.placed(), 768U);
  EXPECT_EQ(take.pending().size(), 2U * 768U);
}

TEST(TakeWriter, StopsBeforeTheFirstBlockOrAtTheStartEndTheTakeOnTheirFrame) {
  TakeWriter early(spec(at_frame(0)));
  early.stop(at_frame(300));
  // With no block seen there is no anchor to count frames from, so the stop is held and turned
  // into a frame once the first block arrives.
  EXPECT_FALSE(early.stop_frame().has_value());
  early.push(block_at(0), rate);
  early.push(block_at(256), rate);
  EXPECT_EQ(early.stop_frame(), 300U);
  // All 256 frames of the first block and 44 of the second; the take is then done and the push
  // after it adds nothing.
  EXPECT_EQ(early.placed(), 300U);
  EXPECT_TRUE(early.done());
  early.push(block_at(512), rate);
  EXPECT_EQ(early.placed(), 300U);

  // A stop on the start itself and one 500 frames before it both give an empty take, not a
  // negative length.
  for (const writer::Instant stop : {at_frame(1'000), at_frame(500)}) {
    TakeWriter none(spec(at_frame(1'000)));
    none.stop(stop);
    none.push(block_at(1'000), rate);
    EXPECT_TRUE(none.done());
    EXPECT_EQ(none.placed(), 0U);
    EXPECT_TRUE(none.pending().empty());
  }
}

TEST(TakeWriter, AStopBehindWhatWasPlacedTrimsPendingOrCutsTheFile) {
  vorn_test::TempFolder dir;
  // 300 frames pending: the last 100 go.
  TakeWriter held(spec(at_frame(0), writer::Mono{0}));
  held.push(block_at(0, 200), rate);
  held.push(block_at(200, 100), rate);
  // The stop comes after frames 200 to 299 were placed, so the writer has to take them back. All
  // 300 are still in memory, so no file needs cutting.
  held.stop(at_frame(200));
  EXPECT_EQ(held.placed(), 200U);
  EXPECT_EQ(held.pending().size(), 200U);
  EXPECT_FALSE(held.truncate_to().has_value());

  // Only 50 pending, the rest already in the file: it is cut back at the next flush.
  auto file = wav::WavWriter::create(dir / "cut.wav.partial", rate, 1);
  ASSERT_TRUE(file.has_value());
  TakeWriter written(spec(at_frame(0), writer::Mono{0}));
  written.push(block_at(0, 250), rate);
  ASSERT_TRUE(written.flush(*file).has_value());
  written.push(block_at(250, 50), rate);
  // Frame 200 lies inside the 250 already flushed. The 50 pending frames go at once, and the cut
  // to 200 is remembered until flush, the call that is handed the file.
  written.stop(at_frame(200));
  EXPECT_TRUE(written.pending().empty());
  EXPECT_EQ(written.truncate_to(), 200U);
  ASSERT_TRUE(written.flush(*file).has_value());
  EXPECT_EQ(file->frames(), 200U);
  ASSERT_EQ(file->finish(), 200U);
  const auto back = wav::read_wav(dir / "cut.wav.partial");
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->frames, 200U);
  EXPECT_EQ(back->samples.back(), 199.0f);
}

TEST(TakeWriter, MonoOnChannelOneKeepsTheSecondSampleOfEachPair) {
  TakeWriter stereo(spec(at_frame(0)));
  TakeWriter mono(spec(at_frame(0), writer::Mono{1}));
  TakeWriter first(spec(at_frame(0), writer::Mono{0}));
  for (TakeWriter* t : {&stereo, &mono, &first}) t->push(block_at(0, 4), rate);
  // -0.0f compares equal to 0, so frame 1 is the first that shows which channel was kept.
  EXPECT_EQ(stereo.pending(), (std::vector<float>{0, -0.0f, 1, -1, 2, -2, 3, -3}));
  EXPECT_EQ(mono.pending(), (std::vector<float>{-0.0f, -1, -2, -3}));
  EXPECT_EQ(first.pending(), (std::vector<float>{0, 1, 2, 3}));
  EXPECT_EQ(writer::source_text(writer::Mono{1}), "Mono(1)");
  EXPECT_EQ(writer::source_text(writer::Stereo{}), "Stereo");
}

// Frames from another epoch or at another rate can't continue the same count, so the block that
// brings the change is left out and the take ends with the 256 frames it had.
TEST(TakeWriter, ANewEpochOrRateDisconnectsAndKeepsWhatWasPlaced) {
  for (const bool new_epoch : {true, false}) {
    TakeWriter take(spec(at_frame(0)));
    take.push(block_at(0), rate);
    take.push(block_at(256, 256, new_epoch ? 1 : 0), new_epoch ? rate : 44'100);
    EXPECT_TRUE(take.disconnected());
    EXPECT_TRUE(take.done());
    EXPECT_EQ(take.placed(), 256U);
  }
}

TEST(TakeWriter, MeasuresTheInputRateAgainstTheCaptureClock) {
  TakeWriter take(spec(at_frame(0)));
  // An input 250 ppm fast: 48,012 frames per second of the clock.
  const double true_rate = 48'000 * 1.00025;
  for (std::uint64_t p = 0; p < 48'000 * 3; p += 256) {
    Block b = block_at(p);
    // Positions advance as usual while the stamps are squeezed together by 250 ppm, which is how a
    // fast input looks from the capture clock.
    b.time = t0 + static_cast<std::uint64_t>(static_cast<double>(p) * 1e9 / true_rate);
    take.push(b, rate);
    if (p == 256) {
      EXPECT_FALSE(take.measured_input_rate().has_value());  // two blocks, far less than a second
    }
  }
  ASSERT_TRUE(take.measured_input_rate().has_value());
  // 0.1 frames per second is about 2 ppm, tight enough to tell the true rate from the nominal
  // 48,000.
  EXPECT_NEAR(*take.measured_input_rate(), 48'012.0, 0.1);
}

}  // namespace
