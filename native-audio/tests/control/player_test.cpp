// The live player's gestures, the audition and the chord performer's host
// side on the real renderer run synchronously.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "native-audio/src/audio_input/clock.h"
#include "native-audio/src/control/host.h"
#include "test-support/src/host/rig.h"

namespace vorn_native_audio::control {
namespace {

namespace bus = vorn_core::note_bus;
namespace chords = vorn_core::chords;
namespace json = vorn_base::json;
using vorn_test::host::Rig;

Rig rig_of() {
  auto made = vorn_test::host::make();
  EXPECT_TRUE(made.has_value()) << (made ? "" : made.error());
  return std::move(*made);
}

// Gives the velocities of the started voices in the order of the event log. An event without one
// shows as -1, which no accepted velocity can equal.
std::vector<double> velocities(const Host& host) {
  std::vector<double> out;
  for (const auto& row : host.events().rows)
    if (json::find_str(row, "kind") == "voice-on") out.push_back(json::find_f64(row, "velocity").value_or(-1));
  return out;
}

TEST(HostPlayer, EveryValidVelocityPlaysAtTheFixedCurve) {
  Rig rig = rig_of();
  Host& host = *rig.host;
  ASSERT_TRUE(host.player_on(60, 0.2).has_value());
  ASSERT_TRUE(host.player_on(62, 1.0).has_value());
  // 0.2 and 1.0 both sound at 0.7, so the velocity given is checked for its range but does not set
  // the loudness.
  EXPECT_EQ(velocities(host), (std::vector<double>{0.7, 0.7}));
  // Just outside each limit, and not-a-number for each value. NaN makes every ordered comparison
  // false, so a test for too low or too high would let it through.
  for (const auto& [pitch, velocity] : std::vector<std::pair<double, double>>{
           {60, 1.5}, {60, -0.1}, {60, std::nan("")}, {128, 0.5}, {std::nan(""), 0.5}}) {
    const auto refused = host.player_on(pitch, velocity);
    ASSERT_FALSE(refused.has_value()) << pitch << " " << velocity;
    EXPECT_EQ(refused.error(), "Invalid player note.");
  }
  for (const auto& [x, y] : std::vector<std::pair<double, double>>{{std::nan(""), 0.5}, {0.5, HUGE_VAL}}) {
    const auto refused = host.positioned_on(60, x, y, 0.5);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), "Invalid desktop note.");
  }
  host.stop("test");
  // Pitch 200 would be refused on a running host. After the stop the call succeeds without
  // reaching the range check.
  EXPECT_TRUE(host.player_on(200, 0.5).has_value()) << "a stopped host does not look";
}

TEST(HostPlayer, BendsAndDrags) {
  Rig rig = rig_of();
  Host& host = *rig.host;
  EXPECT_TRUE(host.player_bend(2.0).has_value()) << "with no held voice";
  ASSERT_TRUE(host.player_on_normalized(60, 0.5).has_value());
  // 48 itself is allowed in either direction only as the outer limit; half a step more is refused
  // below.
  EXPECT_TRUE(host.player_bend(48.0).has_value());
  for (const double bend : {48.5, -48.5, std::nan("")}) {
    const auto refused = host.player_bend(bend);
    ASSERT_FALSE(refused.has_value()) << bend;
    EXPECT_EQ(refused.error(), "Invalid desktop bend.");
  }
  const auto sent = host.commands_sent();
  // A drag for an unknown voice succeeds and sends nothing, but bad coordinates or a pitch above
  // 127 are still errors.
  EXPECT_TRUE(host.player_drag(60, 999, 0.5, 0.5, 0.0).has_value()) << "a voice that has gone";
  EXPECT_EQ(host.commands_sent(), sent);
  EXPECT_EQ(host.player_drag(60, 1, std::nan(""), 0.5, 0.0).error(), "Invalid desktop drag.");
  EXPECT_EQ(host.player_drag(128, 1, 0.5, 0.5, 0.0).error(), "Invalid desktop drag.");
}

TEST(HostPlayer, OneSustainCommandForTwoCalls) {
  Rig rig = rig_of();
  Host& host = *rig.host;
  // Counted from a baseline, since setting up may have queued commands already. Nothing renders
  // here, so the count can only grow.
  const auto before = host.port().commands().pending();
  ASSERT_TRUE(host.set_sustain(true).has_value());
  // The repeated value equals the one last sent and adds no command; only the change to false
  // below adds the second.
  ASSERT_TRUE(host.set_sustain(true).has_value());
  EXPECT_EQ(host.port().commands().pending(), before + 1);
  EXPECT_EQ(host.sustain_sent(), true);
  ASSERT_TRUE(host.set_sustain(false).has_value());
  EXPECT_EQ(host.port().commands().pending(), before + 2);
}

TEST(HostPlayer, AuditionsReplaceEachOtherAndReleasePlayerClearsEverything) {
  Rig rig = rig_of();
  Host& host = *rig.host;
  using vorn_base::TrackIndex;
  ASSERT_TRUE(host.audition_on(TrackIndex{2}, 60, 0.5).has_value());
  // The new audition first lets go of the old one, even on another track. Audition voices belong
  // to the loop's track, not to the player.
  ASSERT_TRUE(host.audition_on(TrackIndex{3}, 64, 0.5).has_value());
  EXPECT_EQ(host.audition(), (player::Audition{vorn_base::TrackIndex{3}, 64}));
  EXPECT_EQ(host.note_bus().voice_at(bus::Owner::loop(vorn_base::TrackIndex{2}), 60), std::nullopt);
  EXPECT_TRUE(host.note_bus().voice_at(bus::Owner::loop(vorn_base::TrackIndex{3}), 64).has_value());
  // Cut to 32 bits, the second track number would become 2, a valid track, so the index has to be
  // checked at its full width. The other cases are a track past the end, a pitch of 128 and a
  // strength above 1.
  for (const auto& [track, pitch, strength] :
       std::vector<std::tuple<std::uint64_t, double, double>>{
           {6, 60, 0.5}, {(std::uint64_t{1} << 32) + 2, 60, 0.5}, {0, 128, 0.5}, {0, 60, 1.5}}) {
    const auto refused = host.audition_on(TrackIndex{track}, pitch, strength);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), "Invalid audition note.");
  }
  ASSERT_TRUE(host.player_on_normalized(67, 0.5).has_value());
  // Chord state is written by hand, as if step 9 were holding pitch 40, so that the release can be
  // seen to clear it.
  host.chords().holds[40] = 3;
  host.chords().chord_notes[9] = {40};
  ASSERT_TRUE(host.release_player().has_value());
  EXPECT_EQ(host.audition(), std::nullopt);
  EXPECT_EQ(host.note_bus().voice_at(bus::Owner::player(), 67), std::nullopt);
  EXPECT_EQ(host.chords().holds[40], 0);
  EXPECT_TRUE(host.chords().chord_notes.empty());
  EXPECT_EQ(host.player_release_revision(), 1u);
  // One more release would wrap the counter to 0 and make it look like an earlier revision, so it
  // is refused instead.
  host.set_player_release_revision_for_test(std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(host.release_player().error(), "Player release revision exhausted.");
}

TEST(HostPlayer, AFailingAuditionReleaseStillLetsGoOfEverything) {
  Rig rig = rig_of();
  Host& host = *rig.host;
  ASSERT_TRUE(host.audition_on(vorn_base::TrackIndex{1}, 60, 0.5).has_value());
  host.chords().holds[40] = 1;
  host.chords().chord_notes[3] = {40};
  const vorn_audio_render::voice::Command filler = vorn_audio_render::voice::Release{{1, 1}, 0.0, 0.0, 0.0};
  // Sends until the host refuses. Nothing renders, so the queue is still full when the release
  // needs a place in it.
  while (host.send(filler)) {
  }
  // The error is reported, yet the audition, the holds and the chord notes are cleared and the
  // revision moves on, so a full queue leaves no note held in the host's state.
  const auto failed = host.release_player();
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(host.audition(), std::nullopt);
  EXPECT_EQ(host.chords().holds[40], 0);
  EXPECT_TRUE(host.chords().chord_notes.empty());
  EXPECT_EQ(host.player_release_revision(), 1u);
}

TEST(HostPlayer, AStrikeLendsItsTimeToTheLoopForOneOperationOnly) {
  Rig rig = rig_of();
  Host& host = *rig.host;
  // Any value differing from the strike's 42 would do; it has to be back after each strike.
  host.loop()->start_at_ns = 7;
  std::optional<std::int64_t> seen;
  ASSERT_TRUE(host.struck(42u, [&] {
                    seen = host.loop()->start_at_ns;
                    return host.player_on(60, 0.5);
                  }).has_value());
  EXPECT_EQ(seen, 42);
  EXPECT_EQ(host.loop()->start_at_ns, 7) << "the earlier time is back";
  // A strike with no time clears it for its operation; a refused one still
  // gives the earlier time back, and its answer is the operation's.
  const auto refused = host.struck(std::nullopt, [&] {
    seen = host.loop()->start_at_ns;
    return host.player_on(200, 0.5);
  });
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "Invalid player note.");
  EXPECT_EQ(seen, std::nullopt);
  EXPECT_EQ(host.loop()->start_at_ns, 7);
}

// What the player plays while the loop only listens goes to recall at the
// gesture's time on the output clock, as the loop would take it; a note with
// no time, or one whose time is more than a second old, at the host's now.
TEST(HostPlayer, RecallRemembersAStruckNoteAtItsGesturesTime) {
  Rig rig = rig_of();
  Host& host = *rig.host;
  // Moves the host's now to about 1.5 s, so that a strike at 1.2 s lies in the past but within the
  // last second.
  rig.play(1.5);
  // The output's own delay, which the loop's clock takes off as well.
  const double latency = static_cast<double>(host.port().shared()->monitor_latency.load()) / vorn_test::host::rate;
  // Frame 0 was heard at 5 s on the monotonic clock.
  auto anchor = std::make_shared<vorn_native_audio::audio_input::clock::AnchorCell>();
  anchor->store({0, 5'000'000'000, 5'000'000'000, 5'000'000'000, vorn_test::host::rate});
  // Attached before the first strike, because the gesture times can only be turned into audio time
  // through this anchor.
  host.attach_output_clock(anchor);
  const auto strike = [&](std::optional<std::uint64_t> at, double pitch) {
    ASSERT_TRUE(host.struck(at, [&] { return host.player_on_normalized(pitch, 0.8); }).has_value());
    ASSERT_TRUE(host.struck(at, [&] { return host.player_off(pitch); }).has_value());
  };
  // 6.2 s less the anchor's 5 s is 1.2 s, some 0.3 s ago, so the strike keeps its own time, less
  // the output's delay. The last strike comes to -1 s, about 2.5 s ago, and falls back to now.
  strike(6'200'000'000, 60);  // 1.2 s on the audio clock
  strike(std::nullopt, 62);
  strike(4'000'000'000, 64);  // -1 s: older than a second
  const auto strikes = host.recall_memory().freeze(host.now());
  ASSERT_EQ(strikes.size(), 3u);
  EXPECT_EQ(strikes[0].midi, 60);
  EXPECT_NEAR(strikes[0].start, 1.2 - latency, 1e-9);
  EXPECT_EQ(strikes[1].start, host.now());
  EXPECT_EQ(strikes[2].start, host.now());
}

TEST(HostChords, TwoStepsOnOnePitchReleaseItOnce) {
  Rig rig = rig_of();
  Host& host = *rig.host;
  const double now = host.now();
  // Steps 1 and 2 both ask for pitch 60. They share one voice, and the hold count records that two
  // steps need it.
  ASSERT_TRUE(host.run_chords({chords::On{60, 1, 0.5, now, now}, chords::On{60, 2, 0.5, now, now}}).has_value());
  EXPECT_EQ(host.chords().holds[60], 2);
  // The player's own letting go does not touch the hold count, so the voice sounds on until both
  // steps have ended, taking the count from 2 to 1 to 0.
  ASSERT_TRUE(host.run_chords({chords::Release{60}}).has_value());
  EXPECT_TRUE(host.note_bus().voice_at(bus::Owner::player(), 60).has_value()) << "a chord holds it";
  ASSERT_TRUE(host.run_chords({chords::Off{60, 1, now, now}}).has_value());
  EXPECT_TRUE(host.note_bus().voice_at(bus::Owner::player(), 60).has_value());
  ASSERT_TRUE(host.run_chords({chords::Off{60, 2, now, now}}).has_value());
  EXPECT_EQ(host.note_bus().voice_at(bus::Owner::player(), 60), std::nullopt);
  EXPECT_EQ(host.chords().holds[60], 0);
  // An end of a step with no notes only withdraws what it scheduled.
  ASSERT_TRUE(host.run_chords({chords::End{77}}).has_value());
}

TEST(HostChords, ANoteAheadIsScheduledWithAVoiceOnlyWhenThereIsRoom) {
  Rig rig = rig_of();
  Host& host = *rig.host;
  host.port().shared()->device_frames.store(256);
  // One device buffer of 256 frames is 5.33 ms; with 2 ms added the lead is about 7.33 ms.
  EXPECT_DOUBLE_EQ(host.live_lead(), 256.0 / 48000 + 0.002);
  const auto clock = host.chord_clock();
  ASSERT_TRUE(clock.has_value());
  EXPECT_EQ(clock->tempo, 100.0);
  EXPECT_FALSE(clock->beat.has_value());
  EXPECT_FALSE(clock->gesture_valid);
  const double now = host.now();
  // 1 ms lies within the lead of 7.33 ms, so the note starts now. The 50 ms of the next note lie
  // beyond it, so that one is scheduled.
  ASSERT_TRUE(host.run_chords({chords::On{62, 1, 0.5, now + 0.001, now}}).has_value());
  EXPECT_TRUE(host.note_bus().voice_at(bus::Owner::player(), 62).has_value()) << "1 ms ahead starts at once";
  ASSERT_TRUE(host.run_chords({chords::On{64, 2, 0.5, now + 0.05, now}}).has_value());
  EXPECT_EQ(host.note_bus().voice_at(bus::Owner::player(), 64), std::nullopt);
  ASSERT_EQ(host.scheduled().size(), 1u);
  const auto* ahead = std::get_if<pending::ChordNoteOn>(&host.scheduled().begin()->second);
  ASSERT_NE(ahead, nullptr);
  EXPECT_TRUE(ahead->voice.has_value()) << "built in advance";
  // One lease for the sounding note and one for the voice already built for the scheduled note.
  EXPECT_EQ(host.session().held_leases(), 2u);

  Rig full = rig_of();
  // Pitches 20 to 115 take up all the voices, and the chord's pitch 10 is none of them. The note
  // is still scheduled, only without a voice built in advance.
  for (int i = 0; i < 96; ++i) ASSERT_TRUE(full.host->player_on_normalized(20 + i, 0.5).has_value());
  const double later = full.host->now() + 0.05;
  ASSERT_TRUE(full.host->run_chords({chords::On{10, 3, 0.5, later, later}}).has_value());
  ASSERT_EQ(full.host->scheduled().size(), 1u);
  EXPECT_FALSE(std::get<pending::ChordNoteOn>(full.host->scheduled().begin()->second).voice.has_value());
}

TEST(HostChords, OneFaceOneEvent) {
  Rig rig = rig_of();
  Host& host = *rig.host;
  auto [sender, receiver] = visuals::channel(64);
  ASSERT_TRUE(host.attach_visual_events(std::move(sender)).has_value());
  ASSERT_TRUE(host.run_chords({}).has_value());
  // The chord face has not changed since the first call, so no second event is sent.
  ASSERT_TRUE(host.run_chords({}).has_value());
  std::size_t faces = 0;
  // Takes what is already in the channel without waiting, and counts only chord events among the
  // kinds it may hold.
  while (const auto e = receiver.try_recv())
    if (std::holds_alternative<visual::Chord>(e->kind)) ++faces;
  EXPECT_EQ(faces, 1u);
  host.stop("test");
  // A tick after the stop is a success, not an error.
  EXPECT_TRUE(host.chords_tick().has_value());
}

TEST(HostChords, PressSwitchesOffLeaveTheKeyToThePlayer) {
  Rig rig = rig_of();
  // False is a normal answer, not an error: the chords did not take the key, and the caller may
  // play it as a plain note.
  EXPECT_EQ(rig.host->chord_press(60, 0.5), Result<bool>(false));
}

}  // namespace
}  // namespace vorn_native_audio::control
