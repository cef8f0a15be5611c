/*
 * Follows PCM blocks from the control side, through the tap, to the packets a send thread pops. A
 * pushed block is stamped with the time it will be heard; pop returns it only once the output has
 * played it, while it lies inside the open gate and is no more than 60 ms old. Blocks that fail on
 * the gate or on age add their frames to a dropped count, while blocks still to be played just
 * wait. The fixture's buffer() stands in for the output callback, so its order relative to push
 * decides what each test sees.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <optional>

#include "native-audio/src/audio_send/attach.h"
#include "native-audio/src/capture/capture_buffer.h"
#include "native-audio/tests/audio_send/tap_fixture.h"
#include "test-support/src/host/rig.h"

namespace {

using namespace vorn_native_audio;
using tap_test::block;
using tap_test::Sides;

TEST(AudioTap, StampsEachBlockWithWhenItIsHeard) {
  const audio_input::clock::Anchor anchor{48'000, 2'010'000'000, 2'000'000'000, 2'001'000'000, 48'000};
  // Frame 48,000 is heard at 2,010 - 2,000 + 2,001 = 2,011 ms on the monotonic clock, and 480
  // frames later is 10 ms more. Frames behind the anchor work too: 48 fewer give 2,010 ms. A time
  // below zero has no stamp.
  EXPECT_EQ(audio_send::presented_ns(anchor, 48'480), 2'021'000'000u);
  EXPECT_EQ(audio_send::presented_ns(anchor, 48'000 - 48), 2'010'000'000u);
  EXPECT_EQ(audio_send::presented_ns({96'000'000, 0, 10, 0, 48'000}, 0), std::nullopt);  // before the epoch

  Sides s;
  auto tap = s.control.enable();
  ASSERT_TRUE(tap);
  s.anchor->store(anchor);
  s.shared->position.store(48'000);
  s.control.push(block(48'480));
  s.shared->position.store(48'736);
  // The buffer covers frames 48,000 to 48,735 and so ends with the block's last frame; the block
  // counts as played and lies wholly inside the gate.
  s.gate.finish(736, 48'000, 0, 0, false);
  const auto p = tap->pop_at(2'021'000'000);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->presented_ns, 2'021'000'000u);
  EXPECT_EQ(p->start_frame, 48'480u);
  EXPECT_EQ(p->frames, 256u);
  EXPECT_EQ(p->rate, 48'000u);
  EXPECT_EQ(p->samples[0], 8192);  // 0.25 × 32,767 rounded
  EXPECT_EQ(p->samples[1], -8192);
}

TEST(AudioTap, IgnoresBlocksBeforeItsFirstFrameAndDropsUnsendableOnes) {
  Sides s;
  s.shared->position.store(1'000);
  s.buffer();
  auto tap = s.control.enable();
  ASSERT_TRUE(tap);
  // The tap begins with music not yet played: past the last buffer.
  EXPECT_EQ(s.control.first_frame(), 1'256u);
  // Music from before the tap's first frame was never the tap's to send, so it is skipped without
  // being counted as a loss.
  s.control.push(block(1'000));
  EXPECT_EQ(tap->dropped(), 0u);
  auto loud = block(1'256);
  // Samples are stored by channel, 256 apart, so this is frame 17 of the second channel. A single
  // sample at full scale makes the whole block unsendable, and all 256 frames count as dropped.
  loud.samples[256 + 17] = 1.0f;
  s.control.push(loud);
  EXPECT_EQ(tap->dropped(), 256u);
  auto bad = block(1'512, 100);
  bad.samples[3] = std::nanf("");
  s.control.push(bad);
  EXPECT_EQ(tap->dropped(), 356u);
  // No sound is being made: not a loss.
  s.lifecycle.cut_output();
  s.control.push(block(1'612));
  EXPECT_EQ(tap->dropped(), 356u);
}

TEST(AudioTap, SendsOnlyWhatWasHeardInsideTheGateAndFresh) {
  Sides s;
  auto tap = s.control.enable();
  ASSERT_TRUE(tap);
  s.buffer();
  s.control.push(block(0));
  s.control.push(block(256));
  // The second block is not played yet: it stays, nothing counted.
  ASSERT_TRUE(tap->pop());
  EXPECT_FALSE(tap->pop());
  EXPECT_EQ(tap->dropped(), 0u);
  s.buffer();
  const auto p = tap->pop();
  ASSERT_TRUE(p);
  EXPECT_EQ(p->start_frame, 256u);

  // A packet 61 ms old when the send thread looks is stale; at 60 ms it goes.
  const auto stamped = audio_send::presented_ns(*s.anchor->read(), 512);
  ASSERT_TRUE(stamped);
  // The packet keeps the stamp from the anchor in place at this push. The expected time was taken
  // before buffer() below, which stores a new anchor and would shift it.
  s.control.push(block(512));
  s.buffer();
  EXPECT_FALSE(tap->pop_at(*stamped + 61'000'000));
  EXPECT_EQ(tap->dropped(), 256u);
  const auto fresh = audio_send::presented_ns(*s.anchor->read(), 768);
  s.control.push(block(768));
  s.buffer();
  // Exactly 60 ms is still fresh, so the limit is inclusive.
  EXPECT_TRUE(tap->pop_at(*fresh + 60'000'000));
}

TEST(AudioTap, AnOutputCutClosesTheGateAndItReopensAfterwards) {
  Sides s;
  auto tap = s.control.enable();
  ASSERT_TRUE(tap);
  s.buffer();
  s.control.push(block(0));
  s.buffer();
  s.control.push(block(256));
  s.lifecycle.cut_output();
  // Frames 512 to 767. Block 0 was heard before the cut but not popped in time, so it is lost
  // together with block 256.
  s.buffer();  // the cut's buffer closes the gate
  EXPECT_FALSE(s.gate.is_open());
  const auto closed = s.device->read_gate();
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->rendered, 0u);
  EXPECT_FALSE(tap->pop());
  s.lifecycle.resume_output_after(~std::uint64_t{0});
  s.buffer();  // frames 768 to 1023 open the new gate
  s.control.push(block(768));
  // Both blocks from before the new gate are dropped, the new one plays.
  const auto p = tap->pop();
  ASSERT_TRUE(p);
  EXPECT_EQ(p->start_frame, 768u);
  EXPECT_EQ(tap->dropped(), 512u);
}

TEST(AudioTap, TheGateClosesOnEveryConditionThatSilencesTheOutput) {
  const struct {
    const char* what;
    int condition;
  } cases[] = {{"late callback", 0}, {"stream error", 1}, {"no frames", 2}, {"guard fault", 3},
               {"renderer fault", 4}, {"closing", 5}};
  // Fresh sides for each case, as a fault or a close would otherwise carry over. The gate is shown
  // open first, so that the one condition is what closes it.
  for (const auto& c : cases) {
    Sides s;
    s.buffer();
    ASSERT_TRUE(s.gate.is_open());
    if (c.condition == 3) s.lifecycle.output_fault().store(2);
    if (c.condition == 4) s.shared->fail(1);
    if (c.condition == 5) s.lifecycle.close();
    // 256 frames last 5.3 ms at 48 kHz, so a callback that took 11 ms has overrun its buffer.
    const std::uint64_t elapsed = c.condition == 0 ? 11'000'000 : 0;
    s.gate.finish(c.condition == 2 ? 0 : 256, 48'000, elapsed, 0, c.condition == 1);
    EXPECT_FALSE(s.gate.is_open()) << c.what;
  }
  // A device change reopens the gate from the current buffer.
  Sides s;
  s.buffer();
  s.buffer();
  // The start stays put while buffers run on without a break. The third buffer reports a device
  // change, so the gate starts again at its first frame, 512.
  EXPECT_EQ(s.device->read_gate()->start, 0u);
  s.buffer(256, 1);
  EXPECT_EQ(s.device->read_gate()->start, 512u);
}

// The renderer's counter may already stand above zero, so the tap takes its value at enable as the
// base: 52 - 40 = 12.
TEST(AudioTap, DroppedAddsTheRenderersCaptureLosses) {
  Sides s;
  s.shared->capture_dropped.store(40);
  auto tap = s.control.enable();
  ASSERT_TRUE(tap);
  EXPECT_EQ(tap->dropped(), 0u);
  s.shared->capture_dropped.store(52);
  EXPECT_EQ(tap->dropped(), 12u);
}

TEST(AudioTap, TheHostsSwitchOpensOneTapAtATime) {
  auto rig = vorn_test::host::make();
  ASSERT_TRUE(rig) << rig.error();
  auto& host = *rig->host;
  const auto none = host.enable_audio_tap();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "Audio send needs a live output device.");
  std::optional<audio_send::RenderGate> gate;
  auto anchor = std::make_shared<audio_input::clock::AnchorCell>();
  // Attaching also fills in the gate, which stays closed until a buffer has been rendered.
  host.attach_audio_send(audio_send::attach(host.port().shared(), gate, lifecycle::Lifecycle::make(), anchor));
  ASSERT_TRUE(gate);
  EXPECT_FALSE(gate->is_open());
  std::optional<audio_send::AudioTap> first;
  {
    auto tap = host.enable_audio_tap();
    ASSERT_TRUE(tap) << tap.error();
    // Moved out of the block so that it stays alive; as long as it does, a second enable is
    // refused.
    first.emplace(std::move(*tap));
  }
  const auto again = host.enable_audio_tap();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "Audio send is already active.");
  first.reset();  // the send thread let its end go
  // This tap is a temporary and is gone at the end of the line, but the sending state is only
  // asked for after disable.
  EXPECT_TRUE(host.enable_audio_tap());
  host.disable_audio_tap();
  EXPECT_FALSE(host.audio_send()->sending());
  host.stop("finished");
  const auto ended = host.enable_audio_tap();
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error(), "The audio session has ended.");
}

TEST(AudioTap, AFinishedSendThreadIsNoticedOnTheNextBlock) {
  Sides s;
  {
    auto tap = s.control.enable();
    ASSERT_TRUE(tap);
    EXPECT_TRUE(s.control.sending());
  }
  s.buffer();
  // The tap's end went away with the scope above. Pushing is what finds that out and switches
  // sending off.
  s.control.push(block(256));
  EXPECT_FALSE(s.control.sending());
}

TEST(AudioTap, ARefusedCaptureBlockFailsTheTickAndNeverReachesTheTap) {
  Sides s;
  auto tap = s.control.enable();
  ASSERT_TRUE(tap);
  auto capture = capture::CaptureBuffer::create(true, 10'000);
  ASSERT_TRUE(capture);
  s.buffer();
  ASSERT_TRUE(capture::take_block(*capture, &s.control, block(0)));
  // Frames 256 to 511 are missing, so the capture buffer refuses the block, and take_block must
  // stop before handing it to the tap.
  const auto gap = capture::take_block(*capture, &s.control, block(512));
  ASSERT_FALSE(gap);
  EXPECT_EQ(gap.error(), "PCM capture has a gap or overlap.");
  s.buffer();
  // The clock is now at 768, past the end of block 512. Had that block reached the tap, pop would
  // return it, so an empty pop means it was never pushed and not that it is waiting.
  s.buffer();
  ASSERT_TRUE(tap->pop());
  EXPECT_FALSE(tap->pop());
  EXPECT_EQ(tap->dropped(), 0u);
}

}  // namespace
