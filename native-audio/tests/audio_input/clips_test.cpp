/*
 * Checks clip playback by sending commands through the control half and looking at the track
 * buffers the player half fills. A command only queues; a later render applies it, even a render
 * of zero frames. Sample buffers the player is done with travel back the other way, and the tests
 * call `refusal(0)` to collect them before reading the returned count. Up to the last test
 * everything runs on one thread, so the order is exact; that test renders on a second thread.
 */
#include "native-audio/src/audio_input/clips.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "test-support/src/alloc_guard.h"

namespace {

namespace clips = vorn_native_audio::audio_input::clips;
using clips::ClipHandle;
using vorn_base::Frame;

struct Rig {
  clips::ClipChannel ch = clips::clip_channel(48'000);
  clips::ClipControl& control = ch.control;
  clips::ClipPlayer& player = ch.player;
  // The spans in `tracks` view these vectors, so their size must not change once the constructor
  // has run.
  std::vector<std::vector<Frame>> buffers =
      std::vector<std::vector<Frame>>(clips::track_count, std::vector<Frame>(clips::max_block));
  std::array<vorn_base::Frames, clips::track_count> tracks{};
  std::array<bool, clips::track_count> wrote{};

  Rig() {
    for (std::size_t t = 0; t < clips::track_count; ++t) tracks[t] = buffers[t];
  }
  void render(std::uint64_t p, std::size_t n) { VORN_EXPECT_NO_ALLOC(player.render(p, n, tracks, wrote)); }
  ClipHandle install(std::size_t samples, std::uint16_t channels = 1, float value = 1.0f) {
    auto h = control.install(std::vector<float>(samples, value), channels);
    EXPECT_TRUE(h.has_value()) << h.error();
    return h.value_or(ClipHandle{});
  }
};

TEST(ClipControl, RefusesBadShapesAndTheTwoHundredFiftySeventhInstall) {
  Rig rig;
  // No samples, three channels, an odd count for stereo, no channels. A refusal uses up neither
  // slot nor generation: the first good install below still gets 0 and 1.
  for (const auto& [samples, channels] : {std::pair{0, 1}, {4, 3}, {3, 2}, {4, 0}}) {
    const auto r = rig.control.install(std::vector<float>(static_cast<std::size_t>(samples), 0.5f),
                                       static_cast<std::uint16_t>(channels));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "Clips need 1 or 2 channels of whole frames.");
  }
  for (std::size_t i = 0; i < clips::slot_count; ++i) {
    const ClipHandle h = rig.install(2);
    EXPECT_EQ(h.slot, i);
    EXPECT_EQ(h.generation, i + 1);
    // Loads wait in the command queue until a render; without one, installs would be refused as
    // busy once 224 were waiting.
    if (i % 100 == 99) rig.render(0, 0);
  }
  const auto r = rig.control.install(std::vector<float>(2, 0.5f), 1);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "All clip slots are in use.");
}

TEST(ClipControl, TheExactBudgetPassesAndOneSampleMoreIsRefused) {
  Rig rig;
  // The budget is in bytes: two clips of 100 four-byte samples take exactly 800, while 101 samples
  // need 404 of 400.
  rig.control.set_budget(800);
  rig.install(100);
  rig.install(100);
  Rig other;
  other.control.set_budget(400);
  const auto r = other.control.install(std::vector<float>(101, 0.5f), 1);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "Loaded audio is at its memory budget.");
  EXPECT_EQ(other.control.refusal(100), clips::Refusal::accepted);
}

// Nothing renders, so commands pile up. With 223 waiting an install is accepted; with 224 it is
// refused, though other commands fit until 256 wait. The last 32 places are thus out of reach for
// installs.
TEST(ClipControl, AnInstallIsBusyWhenFewPlacesAreLeftThoughPlaysStillFit) {
  Rig rig;
  for (int i = 0; i < 223; ++i) ASSERT_TRUE(rig.control.send(clips::Stop{1, 0}).has_value());
  EXPECT_EQ(rig.control.refusal(4), clips::Refusal::accepted);
  ASSERT_TRUE(rig.control.send(clips::StopAll{0}).has_value());
  const auto r = rig.control.install(std::vector<float>(4, 0.5f), 1);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "The clip player is not keeping up with commands.");
  for (int i = 0; i < 32; ++i) ASSERT_TRUE(rig.control.send(clips::Stop{1, 0}).has_value());
  const auto full = rig.control.send(clips::Stop{1, 0});
  ASSERT_FALSE(full.has_value());
  EXPECT_EQ(full.error(), "The clip player is not keeping up with commands.");
}

TEST(ClipControl, PlayAndUnloadCheckTheirClipAndRange) {
  Rig rig;
  const ClipHandle h = rig.install(10);
  const std::string not_loaded = "That clip is not loaded.";
  // The slot is loaded, but a handle with the wrong generation is refused. Slot 300 lies past the
  // last one, 255; track 6 is just past the last valid track, 5.
  EXPECT_EQ(rig.control.play({h.slot, h.generation + 1}, 1, 0, 0, 0, 10).error(), not_loaded);
  EXPECT_EQ(rig.control.play({300, h.generation}, 1, 0, 0, 0, 10).error(), not_loaded);
  EXPECT_EQ(rig.control.play(h, 1, 6, 0, 0, 10).error(), "Clip play needs a valid track and a non-empty range.");
  EXPECT_EQ(rig.control.play(h, 1, 0, 0, 5, 5).error(), "Clip play needs a valid track and a non-empty range.");
  EXPECT_EQ(rig.control.unload(h.slot, h.generation + 1).error(), not_loaded);
  EXPECT_TRUE(rig.control.play(h, 1, 5, 0, 0, 10).has_value());
}

// The 1,000-frame clip lies on the timeline from `offset`, and `start` to `end` picks the part
// heard. Offset 0 with start 100 begins inside the clip and fades in; offset 100 with end 600
// stops inside it and fades out. At 48 kHz, 2 ms is 96 frames, with gains from 0.5 / 96 to 95.5 /
// 96.
TEST(ClipPlayer, FadesTwoMillisecondsOnlyWhereTheRangeCutsTheClip) {
  struct Case {
    std::int64_t offset;
    std::uint64_t start, end;
    bool fades_in, fades_out;
  };
  for (const Case& c : {Case{100, 100, 1'100, false, false}, Case{0, 100, 1'000, true, false},
                        Case{100, 100, 600, false, true}, Case{0, 100, 600, true, true}}) {
    Rig rig;
    const ClipHandle h = rig.install(1'000);
    ASSERT_TRUE(rig.control.play(h, 1, 2, c.offset, c.start, c.end).has_value());
    rig.render(0, 2'000);
    EXPECT_EQ(rig.player.fade(), 96U);
    const auto& out = rig.buffers[2];
    EXPECT_TRUE(rig.wrote[2]);
    EXPECT_FALSE(rig.wrote[1]);
    EXPECT_EQ(out[c.start - 1], Frame{});
    const float first = c.fades_in ? 0.5f / 96.0f : 1.0f;
    EXPECT_EQ(out[c.start].left, first) << c.offset;
    EXPECT_EQ(out[c.start + 95].left, c.fades_in ? 95.5f / 96.0f : 1.0f);
    EXPECT_EQ(out[c.start + 96].left, 1.0f);
    const float last = c.fades_out ? 0.5f / 96.0f : 1.0f;
    EXPECT_EQ(out[c.end - 1].left, last) << c.end;
    EXPECT_EQ(out[c.end - 96].left, c.fades_out ? 95.5f / 96.0f : 1.0f);
    EXPECT_EQ(out[c.end], Frame{});
    EXPECT_EQ(rig.player.status().playing.load(), 0U);
  }
}

TEST(ClipPlayer, MonoReachesBothChannelsAndStereoKeepsItsSides) {
  Rig rig;
  const ClipHandle mono = rig.install(300, 1, 0.25f);
  auto stereo_samples = std::vector<float>(600);
  for (std::size_t i = 0; i < 600; ++i) stereo_samples[i] = i % 2 == 0 ? 0.5f : -0.5f;
  const ClipHandle stereo = *rig.control.install(std::move(stereo_samples), 2);
  ASSERT_TRUE(rig.control.play(mono, 1, 0, 0, 0, 300).has_value());
  ASSERT_TRUE(rig.control.play(stereo, 2, 0, 0, 0, 300).has_value());
  rig.render(0, 256);
  EXPECT_EQ(rig.buffers[0][10], (Frame{0.75f, -0.25f}));
  EXPECT_EQ(rig.player.status().playing.load(), 2U);
  rig.render(256, 256);
  EXPECT_EQ(rig.buffers[0][43], (Frame{0.75f, -0.25f}));
  // Position 299, the last of both clips, was index 43. Index 44 held 0.75 after the first render,
  // so silence here shows that a render replaces old contents and does not add to them.
  EXPECT_EQ(rig.buffers[0][44], Frame{});
  EXPECT_EQ(rig.player.status().playing.load(), 0U);
}

// The control half accepts all 17 plays; the player applies the limit of 16 voices and counts the
// refusal. The others sum at full level to 16.
TEST(ClipPlayer, TheSeventeenthVoiceIsRefused) {
  Rig rig;
  const ClipHandle h = rig.install(100);
  for (std::uint64_t v = 0; v < 17; ++v) ASSERT_TRUE(rig.control.play(h, v, 0, 0, 0, 100).has_value());
  rig.render(0, 64);
  EXPECT_EQ(rig.player.status().refused.load(), 1U);
  EXPECT_EQ(rig.player.status().playing.load(), 16U);
  EXPECT_EQ(rig.buffers[0][0].left, 16.0f);
}

// Voice 1 is stopped at 100, before its start at 500, and never sounds. Voice 2 would fade until
// 950 + 96 = 1,046 but ends at 1,000 anyway, so its stop is ignored.
TEST(ClipPlayer, StopBeforeStartSilencesAndStopNearTheEndChangesNothing) {
  Rig rig;
  const ClipHandle h = rig.install(1'000);
  ASSERT_TRUE(rig.control.play(h, 1, 0, 500, 500, 1'500).has_value());
  ASSERT_TRUE(rig.control.play(h, 2, 1, 0, 0, 1'000).has_value());
  ASSERT_TRUE(rig.control.send(clips::Stop{1, 100}).has_value());
  ASSERT_TRUE(rig.control.send(clips::Stop{2, 950}).has_value());
  rig.render(0, 2'000);
  EXPECT_FALSE(rig.wrote[0]);
  EXPECT_EQ(rig.buffers[1][999].left, 1.0f);
  // A stop in the middle fades over 2 ms from its frame.
  ASSERT_TRUE(rig.control.play(h, 3, 0, 2'000, 2'000, 3'000).has_value());
  ASSERT_TRUE(rig.control.send(clips::Stop{3, 2'400}).has_value());
  rig.render(2'000, 1'000);
  EXPECT_EQ(rig.buffers[0][399].left, 1.0f);
  EXPECT_EQ(rig.buffers[0][400].left, 95.5f / 96.0f);
  EXPECT_EQ(rig.buffers[0][495].left, 0.5f / 96.0f);
  EXPECT_EQ(rig.buffers[0][496], Frame{});
}

// A voice may still be reading the samples after an unload, so the slot is only marked as
// releasing and takes no new play. It becomes free once the voice has faded over 96 frames and the
// buffer is collected.
TEST(ClipPlayer, UnloadKeepsTheSlotUntilThePlayerReturnsItsBuffer) {
  Rig rig;
  const ClipHandle h = rig.install(10'000);
  ASSERT_TRUE(rig.control.play(h, 1, 0, 0, 0, 10'000).has_value());
  rig.render(0, 256);
  ASSERT_TRUE(rig.control.unload(h.slot, h.generation).has_value());
  EXPECT_TRUE(std::holds_alternative<clips::slot::Releasing>(rig.control.slot(h.slot)));
  EXPECT_EQ(rig.control.play(h, 2, 0, 0, 0, 10).error(), "That clip is not loaded.");
  for (auto& b : rig.buffers) std::fill(b.begin(), b.end(), Frame{9, 9});
  // With no frames the player applies the unload, the voice fades out and
  // only once it has ended does the buffer go back.
  rig.render(256, 0);
  EXPECT_EQ(rig.buffers[0][0], (Frame{9, 9}));
  EXPECT_FALSE(rig.wrote[0]);
  (void)rig.control.refusal(0);
  EXPECT_EQ(rig.control.buffers_returned(), 0U);
  rig.render(256, 256);
  EXPECT_EQ(rig.buffers[0][95].left, 0.5f / 96.0f);
  EXPECT_EQ(rig.buffers[0][96], Frame{});
  EXPECT_EQ(rig.control.refusal(0), clips::Refusal::accepted);
  EXPECT_EQ(rig.control.buffers_returned(), 1U);
  EXPECT_TRUE(std::holds_alternative<clips::slot::Free>(rig.control.slot(h.slot)));
}

TEST(ClipPlayer, LoadsIntoAnOccupiedSlotAreKeptWhileTheReturnRingIsFull) {
  Rig rig;
  rig.install(4);
  rig.render(0, 0);
  std::size_t sent = 0;
  // The slot is taken, so each load's buffer must go back. Nothing collects them here: the return
  // ring fills and the last three wait until there is room. Batches of 200 stay below the 256
  // commands the queue holds.
  while (sent < clips::return_capacity + 3) {
    for (int i = 0; i < 200 && sent < clips::return_capacity + 3; ++i, ++sent) {
      ASSERT_TRUE(rig.control.send(clips::Load{1, 0, 99, std::vector<float>(4, 0.5f)}).has_value());
    }
    rig.render(0, 0);
  }
  (void)rig.control.refusal(0);
  EXPECT_EQ(rig.control.buffers_returned(), clips::return_capacity);
  rig.render(0, 0);
  (void)rig.control.refusal(0);
  EXPECT_EQ(rig.control.buffers_returned(), clips::return_capacity + 3);
}

TEST(ClipPlayer, ControlAndRenderThreadsHandEachBufferBackOnce) {
  auto ch = clips::clip_channel(48'000);
  std::atomic<bool> done{false};
  std::thread render([&] {
    std::vector<std::vector<Frame>> buffers(clips::track_count, std::vector<Frame>(256));
    std::array<vorn_base::Frames, clips::track_count> tracks{};
    for (std::size_t t = 0; t < clips::track_count; ++t) tracks[t] = buffers[t];
    std::array<bool, clips::track_count> wrote{};
    std::uint64_t p = 0;
    // The buffers are allocated above, before the scope in which allocations count against the
    // test.
    vorn_base::realtime::Scope rt;
    while (!done.load(std::memory_order_acquire)) {
      ch.player.render(p, 256, tracks, wrote);
      p += 256;
    }
    ch.player.render(p, 256, tracks, wrote);
    ch.player.render(p + 256, 256, tracks, wrote);
  });
  const std::size_t before = vorn_test::realtime_allocations();
  std::uint64_t installs = 0;
  std::vector<ClipHandle> live;
  // `round` also grows when an install is refused, so no two plays share a voice number.
  for (std::uint64_t round = 0; installs < 1'000; ++round) {
    if (auto h = ch.control.install(std::vector<float>(64, 0.1f), 1)) {
      ++installs;
      (void)ch.control.play(*h, round, 0, 0, 0, 1'000'000);
      live.push_back(*h);
    }
    if (live.size() > 4) {
      // A refused unload keeps its handle for another try; dropping it would leave the final wait
      // short of one buffer.
      if (ch.control.unload(live.front().slot, live.front().generation)) live.erase(live.begin());
    }
  }
  for (const auto& h : live) {
    while (!ch.control.unload(h.slot, h.generation)) std::this_thread::yield();
  }
  // Every slot comes back once every voice on it has faded.
  while (ch.control.buffers_returned() < installs) {
    (void)ch.control.refusal(0);
    std::this_thread::yield();
  }
  done.store(true, std::memory_order_release);
  render.join();
  (void)ch.control.refusal(0);
  EXPECT_EQ(ch.control.buffers_returned(), installs);
  EXPECT_EQ(vorn_test::realtime_allocations(), before);
}

}  // namespace
