/*
 * Follows volume lanes and mute gains from the song to the renderer's mixer. The host queues
 * commands on a ring and records in racks() what it has sent; the mixer shows them only after the
 * next render, so the tests render before they read it. Some tests sync the lanes directly, others
 * go through pump, the host's tick. Lanes are numbered like strips, with the tracks at 0 to 5, the
 * drums at 6 and the master at 7.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "native-audio/src/control/host.h"
#include "test-support/src/host/racks.h"
#include "test-support/src/host/rig.h"

namespace vorn_native_audio::control {
namespace {

using vorn_test::host::Rig;
namespace lf = vorn_core::loop_format;
namespace lp = vorn_core::looper;

// An empty map leaves the song with no racks at all and its version untouched; otherwise the lanes
// go in with version 8. Six tracks are set so that every track strip exists.
Rig song_with(std::map<std::string, lf::VolumeLane> volume) {
  auto made = vorn_test::host::make();
  EXPECT_TRUE(made.has_value()) << (made ? "" : made.error());
  lf::LoopData loop = vorn_test::host::one_note_loop();
  loop.tracks = 6;
  if (!volume.empty()) {
    lf::SongRacks racks;
    racks.volume = std::move(volume);
    loop.racks = racks;
    loop.version = 8;
  }
  auto loaded = vorn_test::host::load_song(*made->host, std::move(loop));
  EXPECT_TRUE(loaded.has_value()) << (loaded ? "" : loaded.error());
  return std::move(*made);
}

// Borrowed from the mixer: a later render may replace the program, so a test copies out any field
// it wants to compare afterwards.
const vorn_dsp::mixer::VolumeProgram* program(Rig& rig) { return rig.renderer->mixer().volumes().program.get(); }

// Reads each lane at the largest 64-bit position, so the result is the gain it finally settles at.
std::vector<float> lanes(Rig& rig) {
  std::vector<float> out;
  for (const auto& lane : rig.renderer->mixer().volumes().lanes) out.push_back(lane.at(~std::uint64_t{0}));
  return out;
}

// Play, then ticks until the transport runs and its program went out.
void play(Rig& rig) {
  auto played = rig.host->loop_command(lp::Command::Play{});
  ASSERT_TRUE(played.has_value()) << played.error();
  // A program alone is not enough, because a standing transport can have one too; per_frame above
  // zero means that time moves.
  const auto running = [&] { return rig.host->racks().program && rig.host->racks().program->per_frame > 0; };
  // Rendering comes before the tick so that the host can see how far the renderer got. The bound
  // of 2000 rounds turns a transport that never starts into a failure, not a hang.
  for (int i = 0; i < 2000 && !running(); ++i) {
    rig.render();
    ASSERT_TRUE(rig.host->pump(rig.host->now()).has_value());
  }
  ASSERT_TRUE(running()) << "the transport never ran";
  EXPECT_FALSE(rig.host->racks().clock_restart);
  // One more render lets the mixer take the program that the last tick queued.
  rig.render();
}

// A key of no played strip fills no lane.
TEST(VolumeLanes, AnUnplayedKeyFillsNoLane) {
  // The song's tracks end at track5, and place 7 belongs to the master. Lane 7 must therefore hold
  // the master's 0.25 and not the 0.5 of track7.
  Rig rig = song_with({{"track7", {{0, 0.5}}}, {"master", {{0, 0.25}}}});
  play(rig);
  const auto* p = program(rig);
  ASSERT_NE(p, nullptr);
  for (std::size_t lane = 0; lane < 7; ++lane) EXPECT_TRUE(p->lanes[lane].empty()) << lane;
  ASSERT_EQ(p->lanes[7].size(), 1u);
  EXPECT_EQ(p->lanes[7][0].value, 0.25);
  EXPECT_GT(p->scale, 0.0);
  // The factor is 48000 × 0.008 = 384, so the fade grows and shrinks with the scale.
  EXPECT_DOUBLE_EQ(p->fade, 48000.0 * p->scale * 0.008);
}

TEST(VolumeLanes, PlayAnchorsTheProgramAndAClosedSongClearsItOnce) {
  Rig rig = song_with({{"track1", {{0, 1.0}, {2, 0.25}}}, {"drums", {{1, 0.5}}}});
  ASSERT_TRUE(rig.host->sync_volume_lanes().has_value());
  rig.render();
  EXPECT_EQ(program(rig), nullptr) << "no program while the transport waits to start";
  play(rig);
  const auto* first = program(rig);
  ASSERT_NE(first, nullptr);
  ASSERT_EQ(first->lanes[1].size(), 2u);
  EXPECT_EQ(first->lanes[1][1].time, 2.0);
  EXPECT_EQ(first->lanes[1][1].value, 0.25);
  EXPECT_EQ(first->lanes[6].size(), 1u);
  EXPECT_TRUE(first->lanes[0].empty());
  // Copied now, because the next play brings a new program and first may no longer be valid.
  const std::int64_t anchor = first->origin;

  ASSERT_TRUE(rig.host->loop_command(lp::Command::Stop{}).has_value());
  ASSERT_TRUE(rig.play(0.5).has_value());
  play(rig);
  ASSERT_NE(program(rig), nullptr);
  EXPECT_NE(program(rig)->origin, anchor) << "play anchors afresh";
  EXPECT_EQ(program(rig)->lanes[1].size(), 2u);

  ASSERT_TRUE(rig.host->loop_command(lp::Command::Clear{}).has_value());
  rig.render();
  EXPECT_EQ(program(rig), nullptr);
  EXPECT_FALSE(rig.host->racks().program);
  // Both the count of sent commands and the free room in the ring are held, so a second clearing
  // would show in either.
  const std::uint64_t sent = rig.host->commands_sent();
  const std::size_t free = rig.host->port().commands().available();
  ASSERT_TRUE(rig.host->sync_volume_lanes().has_value());
  EXPECT_EQ(rig.host->port().commands().available(), free) << "cleared once";
  EXPECT_EQ(rig.host->commands_sent(), sent);
}

TEST(VolumeLanes, MutesSendTheirGainsOnlyWhenTheyChange) {
  Rig rig = song_with({});
  // Muting track 2 sets the gain of lane 2 to 0 and leaves the other seven at 1.
  ASSERT_TRUE(rig.host->loop_command(lp::Command::Mute{2, true}).has_value());
  rig.render();
  EXPECT_EQ(lanes(rig), (std::vector<float>{1, 1, 0, 1, 1, 1, 1, 1}));
  ASSERT_TRUE(rig.host->loop_command(lp::Command::Mute{2, false}).has_value());
  rig.render();
  EXPECT_EQ(lanes(rig), std::vector<float>(8, 1.0f));
  const std::uint64_t sent = rig.host->commands_sent();
  // A thousand idle ticks must send nothing, since the gains equal those already sent.
  for (int i = 0; i < 1000; ++i) {
    rig.render();
    ASSERT_TRUE(rig.host->pump(rig.host->now()).has_value());
  }
  EXPECT_EQ(rig.host->commands_sent(), sent);

  // A closed song sets every lane back to 1.
  ASSERT_TRUE(rig.host->loop_command(lp::Command::Mute{0, true}).has_value());
  // Sent before any render, so the mixer meets the mute and the closing in one go and must still
  // end with lane 0 at 1.
  ASSERT_TRUE(rig.host->loop_command(lp::Command::Clear{}).has_value());
  rig.render();
  EXPECT_EQ(lanes(rig), std::vector<float>(8, 1.0f));
}

// A full ring loses nothing: what found no room goes out on the next tick.
TEST(VolumeLanes, AFullRingSendsOnTheNextTick) {
  Rig rig = song_with({{"master", {{0, 0.5}}}});
  play(rig);
  ASSERT_NE(program(rig), nullptr);
  // Stopping calls for a new program, which is still unsent when the ring is filled below.
  ASSERT_TRUE(rig.host->loop_command(lp::Command::Stop{}).has_value());
  while (rig.host->port().commands().available() > 0)
    ASSERT_TRUE(rig.host->send_mixer(vorn_audio_render::mixing::VolumeLanes{{1, 1, 1, 1, 1, 1, 1, 1}}).has_value());
  const auto before = rig.host->racks().program;
  ASSERT_TRUE(rig.host->sync_volume_lanes().has_value());
  // The recorded program must change only when the command has gone out; otherwise the next sync
  // would think it was done and the mixer would keep the old one.
  EXPECT_EQ(rig.host->racks().program, before) << "not recorded as sent";
  rig.render();
  // The render empties the ring and collect lets the host hear back, after which the same sync
  // finds room.
  ASSERT_TRUE(rig.host->collect().has_value());
  ASSERT_TRUE(rig.host->sync_volume_lanes().has_value());
  EXPECT_NE(rig.host->racks().program, before);
  rig.render();
  ASSERT_NE(program(rig), nullptr);
  EXPECT_EQ(program(rig)->scale, 0.0) << "the standing transport's program";
}

// The tick's rack step: racks, lanes, track sounds, then the view, and the
// first failure ends the tick.
TEST(VolumeLanes, TheTickSyncsRacksLanesSoundsThenTheView) {
  Rig rig = song_with({});
  ASSERT_TRUE(vorn_test::host::put_rack(*rig.host, lf::RackStrip::master(), vorn_test::host::rack_of({"eq"})).has_value());
  ASSERT_TRUE(rig.host->loop_command(lp::Command::Mute{1, true}).has_value());
  // The rack, the mute and this failure are all waiting before a single tick, so what that tick
  // leaves done and undone shows the order of its steps.
  rig.host->fail_track_sounds_for_test("Track sounds could not follow.");
  rig.render();
  const auto failed = rig.host->pump(rig.host->now());
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), "Track sounds could not follow.");
  EXPECT_TRUE(rig.host->racks().running[7]) << "the racks came first";
  EXPECT_EQ(rig.host->racks().lanes[1], 0.0f);
  EXPECT_FALSE(rig.host->racks().state) << "the view comes after the track sounds";
  rig.host->fail_track_sounds_for_test(std::nullopt);
  // With the failure cleared, the next tick gets past the track sounds and builds the view.
  ASSERT_TRUE(rig.host->pump(rig.host->now()).has_value());
  ASSERT_TRUE(rig.host->racks().state);
  EXPECT_EQ(rig.host->racks().state->strips[7].units.size(), 1u);
}

}  // namespace
}  // namespace vorn_native_audio::control
