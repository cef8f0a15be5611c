/*
 * Feeds hand-made sample buffers to the input processor and reads the results at the other ends:
 * record blocks, monitored frames, and the counters, peaks and stamp in the shared state. Settings
 * go the opposite way, written into the shared state before a buffer and picked up while it is
 * processed. The processing tests run on one thread, so results can be read once the call returns.
 * The last tests lend the processor out and take it back.
 */
#include "native-audio/src/audio_input/capture.h"

#include <gtest/gtest.h>

#include <bit>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "test-support/src/alloc_guard.h"

namespace {

namespace capture = vorn_native_audio::audio_input::capture;
namespace clk = vorn_native_audio::audio_input::clock;
using capture::Block;
using vorn_base::Frame;

// The references point into `rings`, which must therefore be declared first: members are
// initialised in declaration order.
struct Rig {
  capture::InputRings rings = capture::input_rings();
  capture::InputShared& shared = *rings.shared;
  capture::InputProcessor& p = rings.processor;

  std::vector<Block> blocks() {
    std::vector<Block> out;
    while (auto b = rings.record.pop()) out.push_back(*b);
    return out;
  }
  std::vector<Frame> monitored() {
    std::vector<Frame> out;
    while (auto f = rings.monitor.pop()) out.push_back(*f);
    return out;
  }
  template <class S>
  void run(const std::vector<S>& samples, std::size_t channels, std::uint64_t c = 0) {
    VORN_EXPECT_NO_ALLOC(p.process_at(std::span<const S>(samples), channels, c, 1));
  }
};

std::vector<Frame> frames_of(const std::vector<Block>& blocks) {
  std::vector<Frame> out;
  // Only the first `len` entries of a block were captured; a short block holds, say, 232 of 256.
  for (const auto& b : blocks) out.insert(out.end(), b.frames.begin(), b.frames.begin() + b.len);
  return out;
}

TEST(AnchorCell, ReadBeforeTheFirstStoreGivesNothing) {
  clk::AnchorCell cell;
  EXPECT_FALSE(cell.read().has_value());
  const clk::Anchor a{10, 20, 30, 40, 44'100};
  cell.store(a);
  EXPECT_EQ(cell.read(), a);
}

TEST(MonoNs, CountsUpFromTheEpoch) {
  const std::uint64_t a = clk::mono_ns();
  const std::uint64_t b = clk::mono_ns();
  EXPECT_LE(a, b);
  EXPECT_EQ(clk::epoch(), clk::epoch());
}

// A selected channel pairs with the one to its right. Selecting 2 of 4 gives the values 3 and 4;
// channel 3 has no right neighbour, so its 4 goes to both sides. A selection past the end, such as
// 2 of 2, acts as channel 0: 1 and 2 in stereo, 1 and 1 in mono.
TEST(ProcessAt, PairsTheSelectedChannelsAndFallsBackToChannelZero) {
  struct Case {
    std::size_t channels;
    std::uint32_t channel;
    Frame expect;
  };
  // Sample value = channel index + 1.
  for (const Case& c : {Case{1, 0, {1, 1}}, Case{2, 0, {1, 2}}, Case{4, 2, {3, 4}}, Case{4, 3, {4, 4}},
                        Case{2, 2, {1, 2}}, Case{1, 5, {1, 1}}}) {
    Rig rig;
    rig.shared.recording = true;
    rig.shared.channel = c.channel;
    std::vector<float> buf;
    for (int f = 0; f < 3; ++f)
      for (std::size_t ch = 0; ch < c.channels; ++ch) buf.push_back(static_cast<float>(ch + 1));
    rig.run(buf, c.channels);
    const auto got = frames_of(rig.blocks());
    ASSERT_EQ(got.size(), 3U);
    EXPECT_EQ(got[2], c.expect) << c.channels << " channels, selected " << c.channel;
  }
}

// Signed integers are divided by their largest magnitude: 2^30 of 2^31 gives 0.5, as does 16,384
// of 32,768. Unsigned samples are centred first, so 32,768 is silence, 0 is -1 and 65,535 stays
// just under 1.
TEST(ProcessAt, ConvertsEachSampleFormat) {
  Rig rig;
  rig.shared.recording = true;
  const float inf = std::numeric_limits<float>::infinity();
  rig.run(std::vector<float>{std::nanf(""), inf, -inf, 0.5f}, 1);
  rig.run(std::vector<std::int32_t>{std::numeric_limits<std::int32_t>::min(), 1 << 30}, 1);
  rig.run(std::vector<std::int16_t>{-32'768, 16'384}, 1);
  rig.run(std::vector<std::uint16_t>{32'768, 0, 65'535}, 1);
  const std::vector<float> expect{0.0f, 0.0f,  0.0f, 0.5f, -1.0f, 0.5f, -1.0f,
                                  0.5f, 0.0f, -1.0f, 32'767.0f / 32'768.0f};
  const auto got = frames_of(rig.blocks());
  ASSERT_EQ(got.size(), expect.size());
  for (std::size_t i = 0; i < expect.size(); ++i) {
    EXPECT_EQ(got[i].left, expect[i]) << "sample " << i;
    EXPECT_EQ(got[i].right, expect[i]) << "sample " << i;
  }
  // NaN and infinity reach the meters as 0 too.
  EXPECT_EQ(std::bit_cast<float>(rig.shared.peaks[0].load()), 1.0f);

  // The stereo float layout takes its own path; a finite tail after whole pairs too.
  Rig stereo;
  stereo.shared.recording = true;
  // Each bad value sits beside a finite one that must survive: cleaning works per sample, not per
  // frame.
  stereo.run(std::vector<float>{std::nanf(""), 0.25f, inf, -0.75f, 0.5f, -inf}, 2);
  EXPECT_EQ(frames_of(stereo.blocks()), (std::vector<Frame>{{0.0f, 0.25f}, {0.0f, -0.75f}, {0.5f, 0.0f}}));
  EXPECT_EQ(std::bit_cast<float>(stereo.shared.peaks[0].load()), 0.5f);
  EXPECT_EQ(std::bit_cast<float>(stereo.shared.peaks[1].load()), 0.75f);
}

// 2,000 stereo samples are 1,000 frames, cut into 3 × 256 + 232. Block times come from the frame
// offset, multiplied before dividing: block 3 lies 17,414,965 ns after `c`. Adding up the rounded
// block length of 5,804,988 ns would give 17,414,964 and drift further with later blocks.
TEST(ProcessAt, CutsABufferIntoStampedBlocks) {
  Rig rig;
  rig.shared.recording = true;
  rig.p.serve(44'100, 7);
  const std::uint64_t c = 5'000'000'000;
  rig.run(std::vector<float>(2'000, 0.25f), 2, c);
  const auto blocks = rig.blocks();
  ASSERT_EQ(blocks.size(), 4U);
  const std::uint16_t lens[] = {256, 256, 256, 232};
  for (std::uint64_t k = 0; k < 4; ++k) {
    EXPECT_EQ(blocks[k].len, lens[k]);
    EXPECT_EQ(blocks[k].position, k * 256);
    EXPECT_EQ(blocks[k].time, c + k * 256 * 1'000'000'000ULL / 44'100) << "block " << k;
    EXPECT_EQ(blocks[k].epoch, 7U);
  }
  EXPECT_EQ(rig.shared.captured.load(), 1'000U);
  EXPECT_EQ(rig.shared.max_callback_frames.load(), 1'000U);
  const auto stamp = rig.shared.stamp.read();
  ASSERT_TRUE(stamp.has_value());
  EXPECT_EQ(*stamp, (clk::Stamp{0, c, 44'100, 1'000, 1}));
}

// At 1 kHz a frame lasts 1 ms, so a switch 4 ms after the capture instant lands on frame 4. One at
// 20 ms lies beyond the 10 frames and stays pending; one 3 ms before the buffer takes effect at
// frame 0.
TEST(ProcessAt, AChannelSwitchLandsOnItsFrame) {
  // Four channels at 1 kHz, channel index + 1 in every frame; a switch from 0 to 2.
  struct Case {
    std::int64_t switch_ms;  // relative to the buffer's capture instant
    std::size_t first_switched;  // frame of the buffer, or 10 for none
  };
  for (const Case& c : {Case{4, 4}, Case{20, 10}, Case{-3, 0}}) {
    Rig rig;
    rig.shared.recording = true;
    rig.p.serve(1'000, 0);
    const std::uint64_t capture_ns = 1'000'000'000;
    rig.shared.switch_ns = static_cast<std::uint64_t>(static_cast<std::int64_t>(capture_ns) +
                                                      c.switch_ms * 1'000'000);
    rig.shared.next_channel = 2;
    std::vector<float> buf;
    for (int f = 0; f < 10; ++f)
      for (int ch = 0; ch < 4; ++ch) buf.push_back(static_cast<float>(ch + 1));
    rig.run(buf, 4, capture_ns);
    const auto got = frames_of(rig.blocks());
    ASSERT_EQ(got.size(), 10U);
    for (std::size_t i = 0; i < 10; ++i) {
      const Frame expect = i >= c.first_switched ? Frame{3, 4} : Frame{1, 2};
      EXPECT_EQ(got[i], expect) << "switch at " << c.switch_ms << " ms, frame " << i;
    }
    const bool landed = c.first_switched < 10;
    EXPECT_EQ(rig.shared.next_channel.load(), landed ? -1 : 2);
    EXPECT_EQ(rig.shared.channel.load(), landed ? 2U : 0U);
  }
}

// Frames 1 to 39 and 50 to 99 clip, which makes two onsets. The second, at frame 50, is stored as
// 51, counted from one. Clips are counted here with recording and monitoring both off.
TEST(ProcessAt, CountsClipOnsetsNotHeldClipping) {
  Rig rig;
  std::vector<float> buf(100, 0.99f);
  for (std::size_t i = 40; i < 50; ++i) buf[i] = 0.5f;
  buf[0] = 0.1f;
  rig.run(buf, 1);
  EXPECT_EQ(rig.shared.clip_count.load(), 2U);
  EXPECT_EQ(rig.shared.last_clip.load(), 51U);
  // Just under the threshold never counts; held clipping across buffers is one onset.
  rig.run(std::vector<float>(10, 0.99f), 1);
  rig.run(std::vector<float>(10, std::nextafter(capture::clip_threshold, 0.0f)), 1);
  EXPECT_EQ(rig.shared.clip_count.load(), 2U);
}

// Three samples for 2 channels and four for 0 channels count as bad; an empty buffer is ignored
// without counting.
TEST(ProcessAt, RejectsBuffersThatAreNotWholeFrames) {
  Rig rig;
  rig.shared.recording = true;
  rig.run(std::vector<float>(3, 0.1f), 2);
  rig.run(std::vector<float>(4, 0.1f), 0);
  rig.run(std::vector<float>{}, 2);
  EXPECT_EQ(rig.shared.bad_buffers.load(), 2U);
  EXPECT_TRUE(rig.blocks().empty());
  EXPECT_FALSE(rig.shared.stamp.read().has_value());
}

TEST(ProcessAt, AFullRecordRingCountsDroppedFramesWhileCaptureGoesOn) {
  Rig rig;
  rig.shared.recording = true;
  const std::vector<float> buf(capture::block_frames * 2, 0.1f);
  for (std::size_t i = 0; i < capture::record_ring_blocks; ++i) rig.run(buf, 2);
  EXPECT_EQ(rig.shared.dropped_frames.load(), 0U);
  rig.run(std::vector<float>(600 * 2, 0.1f), 2);
  // The ring is full and nobody reads it, so 256 + 256 + 88 frames are lost. The captured count
  // follows the input, not what was stored.
  EXPECT_EQ(rig.shared.dropped_frames.load(), 600U);
  EXPECT_EQ(rig.shared.captured.load(), capture::record_ring_blocks * 256 + 600);
}

// A start is pending while the requested and handled counts differ. `recording` stays false
// throughout, so the one block kept comes from the pending start.
TEST(ProcessAt, RecordsOnlyWhileRecordingOrAStartIsPending) {
  Rig rig;
  const std::vector<float> buf(20, 0.1f);
  rig.run(buf, 2);
  EXPECT_TRUE(rig.blocks().empty());
  rig.shared.starts_requested = 1;
  rig.run(buf, 2);
  EXPECT_EQ(rig.blocks().size(), 1U);
  rig.shared.starts_handled = 1;
  rig.run(buf, 2);
  EXPECT_TRUE(rig.blocks().empty());
}

TEST(ProcessAt, MonitorsFramesAndCountsAnOverflowOncePerBuffer) {
  Rig rig;
  rig.shared.monitoring = true;
  rig.run(std::vector<float>{0.1f, 0.2f, 0.3f, 0.4f}, 2);
  EXPECT_EQ(rig.monitored(), (std::vector<Frame>{{0.1f, 0.2f}, {0.3f, 0.4f}}));
  // Frame k carries k: the ring wraps inside this buffer and keeps the order.
  std::vector<float> big((capture::monitor_ring_frames + 1'000) * 2);
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<float>(i / 2) * 1e-5f;
  // The read above emptied the ring, so it takes `monitor_ring_frames` frames and turns away the
  // last 1,000. The frames kept are the oldest, and the overflow count rises by 1, not 1,000.
  rig.run(big, 2);
  EXPECT_EQ(rig.shared.monitor_overflows.load(), 1U);
  const auto got = rig.monitored();
  ASSERT_EQ(got.size(), capture::monitor_ring_frames);
  for (std::size_t k = 0; k < got.size(); ++k) {
    ASSERT_EQ(got[k].left, big[2 * k]) << "frame " << k;
  }
}

TEST(ProcessAt, RecordedAndMonitoredFramesAreTheSameThroughEveryLayoutAndRingWrap) {
  // Buffers of 100 frames do not divide the monitor ring, so chunks meet its
  // end part way; the consumers keep up. Sample k of frame f is f + k / 8,
  // and one frame of NaN reaches both as 0.
  struct Case {
    std::size_t channels;
    std::uint32_t channel;
  };
  for (const Case& c : {Case{2, 0}, Case{1, 0}, Case{4, 2}}) {
    Rig rig;
    rig.shared.recording = true;
    rig.shared.monitoring = true;
    rig.shared.channel = c.channel;
    const std::size_t second = c.channels == 1 ? 0 : c.channel + 1;
    std::vector<Frame> recorded, monitored, expect;
    std::vector<float> buf(100 * c.channels);
    for (std::uint64_t n = 0, f = 0; n < 700; ++n) {
      for (std::size_t i = 0; i < 100; ++i, ++f) {
        float* frame = &buf[i * c.channels];
        for (std::size_t k = 0; k < c.channels; ++k) {
          // The value repeats every 1,000 frames: frame 1,234 on channel 2 carries about 0.234 +
          // 0.25 = 0.484. The NaN frame is the eighth of its buffer, with finite frames on both
          // sides.
          frame[k] = f == 35'007 ? std::nanf("")
                                 : static_cast<float>(f % 1'000) * 1e-3f + static_cast<float>(k) / 8.0f;
        }
        expect.push_back(f == 35'007 ? Frame{0.0f, 0.0f} : Frame{frame[c.channel], frame[second]});
      }
      rig.run(buf, c.channels);
      const auto r = frames_of(rig.blocks());
      recorded.insert(recorded.end(), r.begin(), r.end());
      const auto m = rig.monitored();
      monitored.insert(monitored.end(), m.begin(), m.end());
    }
    ASSERT_EQ(recorded.size(), 70'000U);
    ASSERT_EQ(monitored.size(), 70'000U);
    EXPECT_EQ(rig.shared.monitor_overflows.load(), 0U);
    EXPECT_EQ(rig.shared.dropped_frames.load(), 0U);
    for (std::size_t i = 0; i < recorded.size(); ++i) {
      // Bits are compared instead of floats, so even 0.0 and -0.0 count as different.
      ASSERT_EQ(std::bit_cast<std::uint64_t>(recorded[i]), std::bit_cast<std::uint64_t>(monitored[i]))
          << c.channels << " channels, frame " << i;
      ASSERT_EQ(std::bit_cast<std::uint64_t>(recorded[i]), std::bit_cast<std::uint64_t>(expect[i]))
          << c.channels << " channels, frame " << i;
    }
  }
}

// Dropping the lease hands the processor back. The reclaim may wait 10 seconds but must take less
// than one, so it cannot be sleeping through its limit. The rate set through the lease shows that
// the processor came back with its state.
TEST(Lend, ReclaimAnswersAtOnceAfterTheLeaseIsDropped) {
  capture::InputRings rings = capture::input_rings();
  auto lent = capture::lend(std::move(rings.processor));
  ASSERT_NE(lent.lease.processor(), nullptr);
  lent.lease.processor()->serve(44'100, 3);
  {
    // Moving the lease into this block destroys it at the closing brace, while `lent` itself lives
    // on.
    capture::InputLease gone = std::move(lent.lease);
  }
  const auto start = std::chrono::steady_clock::now();
  auto back = lent.returned.reclaim_within(std::chrono::seconds(10));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->sample_rate(), 44'100U);
  // Once taken, the lease is gone for good: a second reclaim answers at once too.
  const auto again = lent.returned.reclaim_within(std::chrono::seconds(10));
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error(), "The input stream did not return its processor.");
}

// `lent.lease` stays alive to the end of the test, so the reclaim gives up after its 5 ms.
TEST(Lend, ReclaimTimesOutWhileTheStreamHoldsTheProcessor) {
  capture::InputRings rings = capture::input_rings();
  auto lent = capture::lend(std::move(rings.processor));
  const auto r = lent.returned.reclaim_within(std::chrono::milliseconds(5));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "The input stream did not return its processor.");
}

}  // namespace
