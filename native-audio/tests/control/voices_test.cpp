// The host's voices on the real renderer run synchronously: the note bus's
// effects, voice building and commands, the ringing tails, MIDI mirroring,
// lights, voice timers and the scheduled callbacks that press and release.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "native-audio/src/control/bus_host.h"
#include "native-audio/src/control/host.h"
#include "native-audio/src/control/voice_effects.h"
#include "test-support/src/host/rig.h"
#include "test-support/src/temp_folder.h"

namespace vorn_native_audio::control {
namespace {

namespace bus = vorn_core::note_bus;
namespace json = vorn_base::json;
using vorn_audio_control::session::VoiceRequest;
using instrument_host::Builtin;
using instrument_host::Choice;
using vorn_test::host::Rig;

// Gives a test a host of its own, so leases, voice numbers and log rows start fresh. Exact
// expectations further down, such as voice 1 or a single row, depend on that.
Rig rig_of(const vorn_test::host::Options& options = {}) {
  auto made = vorn_test::host::make(options);
  EXPECT_TRUE(made.has_value()) << (made ? "" : made.error());
  return std::move(*made);
}

// Keeps the log's order, so back() on the result is the latest row of that kind. Rows without a
// string under "kind" are passed over.
std::vector<json::Value> rows_of(const Log& log, std::string_view kind) {
  std::vector<json::Value> out;
  for (const auto& row : log.rows)
    if (const auto k = vorn_base::json::find_str(row, "kind"); k && *k == kind) out.push_back(row);
  return out;
}

// Measures pitch outside the program: the samples go to a file as raw 32-bit floats, a Python
// script reads them and its first output line is parsed as hertz. If the pipe cannot be opened or
// nothing is printed the answer is 0.0, whose distance from 440 Hz is infinite, so the tuning
// check fails instead of passing unnoticed.
double fundamental(const std::vector<float>& samples) {
  vorn_test::TempFolder folder;
  const auto file = folder / "tone.f32";
  {
    // The inner scope closes the stream, and so flushes it, before the script opens the file.
    std::ofstream out(file, std::ios::binary);
    out.write(reinterpret_cast<const char*>(samples.data()), static_cast<std::streamsize>(samples.size() * 4));
  }
  // The rate goes along as an argument because the raw file has no header to hold it.
  const std::string command = "/usr/bin/python3 " + std::string(VORN_TEST_DATA_DIR) + "/fundamental.py '" +
                              file.string() + "' " + std::to_string(vorn_test::host::rate);
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return 0.0;
  char line[128] = {};
  const bool read = std::fgets(line, sizeof line, pipe) != nullptr;
  ::pclose(pipe);
  return read ? std::strtod(line, nullptr) : 0.0;
}

// Holds `count` live presses on distinct pitches.
void hold(Host& host, int count, int from = 20) {
  // The pitches run upwards from `from`: 33 presses from 20 cover 20 to 52. A failed ASSERT leaves
  // this helper, not the test that called it.
  for (int i = 0; i < count; ++i) ASSERT_TRUE(host.player_on_normalized(from + i, 0.7).has_value()) << i;
}

TEST(HostVoices, APlayerNoteSoundsAt440HzAndRingsOutToSilence) {
  Rig rig = rig_of();
  Host& host = *rig.host;
  ASSERT_TRUE(host.player_on(69, 0.8).has_value());
  ASSERT_EQ(host.session().held_leases(), 1u);
  // The first 50 ms are played without being collected, which keeps the note's onset out of the
  // half second that is measured.
  ASSERT_TRUE(rig.play(0.05).has_value());
  std::vector<float> left;
  ASSERT_TRUE(rig.play(0.5, &left).has_value());
  const double hz = fundamental(left);
  // 1200 × log2(hz / 440) is the distance in cents. Five cents either way allows about 438.7 to
  // 441.3 Hz.
  EXPECT_NEAR(1200.0 * std::log2(hz / 440.0), 0.0, 5.0) << hz << " Hz";

  ASSERT_TRUE(host.player_off(69).has_value());
  // The released voice moves to the ringing list and still holds its lease until its tail is over.
  EXPECT_EQ(host.released_voices().size(), 1u);
  // At most 400 blocks of 50 ms, 20 s of audio, and it stops at the first block after which no
  // lease is held.
  for (int i = 0; i < 400 && host.session().held_leases() != 0; ++i) ASSERT_TRUE(rig.play(0.05).has_value());
  EXPECT_EQ(host.session().held_leases(), 0u) << "the lease comes back";
  EXPECT_TRUE(host.released_voices().empty());
  EXPECT_EQ(host.commands_sent(), host.commands_acknowledged());
  EXPECT_TRUE(host.voice_timers().empty());
  // The per-voice table and the general timer queue are separate, so an empty table does not prove
  // that the queue holds no voice timer.
  for (const auto& [id, entry] : host.timers().entries())
    EXPECT_FALSE(std::holds_alternative<timer::Voice>(entry.kind)) << id;
  EXPECT_EQ(host.outstanding(), 0u);
  const auto ends = rows_of(host.events(), "source-ended");
  ASSERT_EQ(ends.size(), 1u);
  // Slot, generation and frame are copied from the row itself: they may take any value, but the
  // row must have exactly these fields, with voice 1.
  EXPECT_EQ(ends[0].dump(), json::Value({{"kind", "source-ended"},
                                         {"voice", 1},
                                         {"slot", ends[0]["slot"]},
                                         {"generation", ends[0]["generation"]},
                                         {"audioFrame", ends[0]["audioFrame"]}})
                                .dump());
  EXPECT_GT(json::find_u64(ends[0], "audioFrame").value_or(0), 0u);
  // Every acknowledged command was recorded from its copy.
  EXPECT_EQ(host.commands().rows.size(), host.commands_acknowledged());
  EXPECT_EQ(host.commands().rows.front()["intent"]["kind"], "start");
  EXPECT_EQ(host.commands().rows.front()["intent"]["instrument"], "glass");
}

TEST(HostVoices, ADemoScoreSoundsOnTheDrumsAndDemoBus) {
  Rig rig = rig_of();
  Host& host = *rig.host;
  auto score = std::make_shared<vorn_core::demo::Score>();
  // The score is one note, on at 1.0 and off at 3.0, so 0.6 s of playing at this tempo has to
  // produce exactly one voice-on row.
  score->tempo = 600;
  score->events = {{1.0, 60, 0.8, true}, {3.0, 60, 0.0, false}};
  ASSERT_TRUE(host.start(score).has_value());
  ASSERT_TRUE(rig.play(0.6).has_value());
  const auto& starts = host.commands().rows;
  ASSERT_FALSE(starts.empty());
  // Routing is read from the first recorded start command, which shows that the demo's destination
  // and volume went out with the command.
  EXPECT_EQ(starts.front()["intent"]["destination"], 6);
  EXPECT_EQ(starts.front()["intent"]["volume"], 1.5);
  EXPECT_EQ(rows_of(host.events(), "voice-on").size(), 1u);
}

TEST(HostVoices, NinetySixBusySlotsRefuseALivePressButNotAPrebuiltOne) {
  Rig rig = rig_of();
  Host& host = *rig.host;
  // These presses take pitches 20 to 115, so 120 and 121 below are new pitches and not repeats of
  // held ones.
  hold(host, 96);
  ASSERT_FALSE(host.voice_capacity_available());
  ASSERT_TRUE(host.player_on_normalized(120, 0.7).has_value()) << "a refused note is no error";
  EXPECT_EQ(host.refused_voice_starts(), 1u);
  const auto refused = rows_of(host.events(), "voice-capacity");
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0]["refused"], 1);
  EXPECT_EQ(host.session().held_leases(), 96u);
  // A voice built ahead already holds its slot: its press is not checked.
  ASSERT_TRUE(host.bus_command(bus::PressNote{std::nullopt, std::nullopt, 5u, bus::Owner::demo(), 24, 0.7}).has_value());
  // The voice number, 5 in the press above, is what skips the capacity check; the count of
  // refusals stays at 1.
  EXPECT_EQ(host.refused_voice_starts(), 1u);
  // The same kind of press without a voice number is checked again. It is refused, yet the command
  // still answers success.
  EXPECT_EQ(host.bus_command(bus::PressNote{std::nullopt, std::nullopt, std::nullopt, bus::Owner::player(), 121, 0.7}),
            Result<>{});
  EXPECT_EQ(host.refused_voice_starts(), 2u);
  // The row carries the running total of refusals, hence 2 and not 1.
  EXPECT_EQ(rows_of(host.events(), "voice-capacity").back()["refused"], 2);
}

TEST(HostVoices, TheThirtyThirdRingingReleaseStopsTheOldest) {
  Rig rig = rig_of();
  Host& host = *rig.host;
  // Pitches 20 to 52 are held. The loop releases 20 to 51, which fills the list to 32 tails with
  // none stopped, and the release of 52 is the one too many.
  hold(host, 33);
  for (int i = 0; i < 32; ++i) ASSERT_TRUE(host.player_off(20 + i).has_value());
  EXPECT_EQ(host.released_voices().size(), 32u);
  EXPECT_EQ(host.stopped_release_tails(), 0u);
  // Read before the last release, since the front of the list is another voice afterwards.
  const std::uint32_t oldest = host.released_voices().front();
  ASSERT_TRUE(host.player_off(52).has_value());
  EXPECT_EQ(host.released_voices().size(), 32u);
  EXPECT_EQ(host.stopped_release_tails(), 1u);
  // The size alone would also be 32 if the newest tail had been dropped; this shows that it was
  // the oldest that left.
  EXPECT_EQ(std::count(host.released_voices().begin(), host.released_voices().end(), oldest), 0);
}

TEST(HostVoices, PlayerNotesMirrorOnChannelZeroAndDemoNotesNot) {
  Rig rig = rig_of();
  Host& host = *rig.host;
  host.set_midi_out(true);
  host.set_midi_mutes(0x3F);
  ASSERT_TRUE(host.player_on_normalized(60, 0.5).has_value());
  // The mask was set to 0x3F just above and still reads 0. So the silence of the demo and loop
  // notes below comes from their owners, not from a mute.
  EXPECT_EQ(host.midi_mutes(), 0) << "no loop host mutes nothing";
  const auto on = host.next_midi_out();
  ASSERT_TRUE(on.has_value());
  // A strength of 0.5 leaves as MIDI velocity 64.
  EXPECT_EQ(*on, midi_output::MidiOutEvent(midi_output::NoteOn{0, 60, 64, 1}));
  ASSERT_TRUE(host.bus_command(bus::PressNote{std::nullopt, std::nullopt, std::nullopt, bus::Owner::demo(), 62, 0.5}));
  ASSERT_TRUE(host.bus_command(bus::PressNote{std::nullopt, std::nullopt, std::nullopt, bus::Owner::loop(vorn_base::TrackIndex{7}), 64, 0.5}));
  // The player's message was already taken from the queue, so anything found here would belong to
  // the demo or loop press.
  EXPECT_FALSE(host.next_midi_out().has_value());
  ASSERT_TRUE(host.player_off(60).has_value());
  EXPECT_EQ(host.next_midi_out(), midi_output::MidiOutEvent(midi_output::NoteOff{60, false, 1}));
}

TEST(HostVoices, LightsKeepOnePitchAndAnUnknownLightFaultsOnce) {
  Rig rig = rig_of();
  Host& host = *rig.host;
  // The receiver is not read, but the binding keeps it alive until the test ends.
  auto [sender, receiver] = visuals::channel(64);
  ASSERT_TRUE(host.attach_visual_events(std::move(sender)).has_value());
  ASSERT_TRUE(host.player_on_normalized(60, 0.5).has_value());
  // A second press on a pitch that is already lit adds neither a pitch nor a light.
  ASSERT_TRUE(host.bus_command(bus::PressNote{std::nullopt, std::nullopt, std::nullopt, bus::Owner::player(), 60, 0.5}));
  EXPECT_EQ(host.lit_pitches(), std::vector<double>{60});
  ASSERT_EQ(host.visuals()->lights().size(), 1u);
  // A light the publisher never resolved faults the command once.
  const auto first = host.deliver_for_test(bus::LightLit{false, 999, bus::Owner::player()});
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(first.error(), "Native visual light event has no resolved light.");
  // The identical event now succeeds: the fault is reported once and then kept quiet.
  EXPECT_TRUE(host.deliver_for_test(bus::LightLit{false, 999, bus::Owner::player()}).has_value());
  // One release clears the pitch although it was pressed twice.
  ASSERT_TRUE(host.player_off(60).has_value());
  EXPECT_TRUE(host.lit_pitches().empty());
  EXPECT_TRUE(host.visuals()->lights().empty());
}

TEST(HostVoices, LiveLeadFollowsTheDeviceBuffer) {
  // With no known buffer size the lead falls back to 12 ms.
  EXPECT_DOUBLE_EQ(bus_host::live_lead(0, 48000), 0.012);
  // 256 frames at 48 kHz last 5.33 ms, and 2 ms on top give a lead of about 7.33 ms.
  EXPECT_DOUBLE_EQ(bus_host::live_lead(256, 48000), 256.0 / 48000 + 0.002);
  // The smaller of two bounds wins: 16 + 12 = 28 ms against 37.33 + 2 = 39.33 ms, so 28 ms.
  EXPECT_DOUBLE_EQ(bus_host::live_lead(1024, 48000), std::min(768.0 / 48000 + 0.012, 1792.0 / 48000 + 0.002));
  // A rate of zero takes the same fallback as an unknown buffer, so it is not used as a divisor.
  EXPECT_DOUBLE_EQ(bus_host::live_lead(256, 0), 0.012);
}

TEST(HostVoiceEffects, VoiceTimersStartClearAndEndWithTheVoice) {
  Rig rig = rig_of();
  Host& host = *rig.host;
  ASSERT_TRUE(host.player_on_normalized(60, 0.5).has_value());
  VoiceEffects effects(host);
  // Voice 1 is the press above. A delay of zero is valid and still makes a timer that can be
  // cleared.
  const auto zero = effects.start_timer(1, 0.0);
  ASSERT_TRUE(zero.has_value());
  ASSERT_TRUE(effects.start_timer(1, 250.0).has_value());
  // NaN needs its own case because each ordered comparison with it is false, so a plain "less than
  // zero" test would let it through.
  for (const double bad : {-1.0, std::nan("")}) {
    const auto refused = effects.start_timer(1, bad);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), "Invalid wall timer time or interval.");
  }
  // Two timers, not four: the refused ones left nothing behind.
  EXPECT_EQ(host.voice_timers().at(1).size(), 2u);
  effects.clear_timer(*zero, 1);
  EXPECT_EQ(host.voice_timers().at(1).size(), 1u);
  // The release puts the voice on the ringing list first, so that ended() has three things to
  // clear: the voice's remaining timer, its place on that list and its entries in the timer queue.
  ASSERT_TRUE(host.player_off(60).has_value());
  effects.ended(1);
  EXPECT_TRUE(host.voice_timers().empty());
  EXPECT_TRUE(host.released_voices().empty());
  for (const auto& [id, entry] : host.timers().entries())
    EXPECT_FALSE(std::holds_alternative<timer::Voice>(entry.kind)) << id;
}

// A renderer falling behind the control clock once a note is released: the
// voice's end timer comes due on the control clock before the audio has
// played the release,
// and waits for it, so the tail sounds as it does in step. A stock voice and
// a tine voice, whose controls keep their timers differently.
TEST(HostVoiceEffects, AVoiceEndTimerWaitsForTheAudioItStandsFor) {
  for (const auto instrument : {vorn_dsp::instrument::Instrument::Glass, vorn_dsp::instrument::Instrument::Rhodes}) {
    SCOPED_TRACE(std::string(vorn_dsp::instrument::id(instrument)));
    // Runs one note from press to silence on a fresh host, with the control clock ahead by `lead`
    // once the note is released. It returns a value, so it uses EXPECT: a fatal ASSERT needs a
    // function that returns void.
    const auto tail = [&](double lead) {
      Rig rig = rig_of();
      Host& host = *rig.host;
      EXPECT_TRUE(host.select_instrument(Choice(Builtin{instrument})).has_value());
      std::vector<float> left;
      EXPECT_TRUE(host.player_on(60, 0.8).has_value());
      // No lead is passed here, so the clocks stay in step up to the release.
      EXPECT_TRUE(rig.play(0.2, &left).has_value());
      EXPECT_TRUE(host.player_off(60).has_value());
      EXPECT_FALSE(host.voice_timers().empty());
      EXPECT_TRUE(rig.play(0.1, &left, lead).has_value());
      // The release has not ended on the audio clock: the timer is still kept.
      if (lead > 0) {
        EXPECT_FALSE(host.voice_timers().empty());
      }
      EXPECT_TRUE(rig.play(3.0, &left, lead).has_value());
      // The timer may wait but must still fire: after 3 s more neither it nor the lease is left,
      // whatever the lead.
      EXPECT_TRUE(host.voice_timers().empty());
      EXPECT_EQ(host.session().held_leases(), 0u);
      return left;
    };
    const std::vector<float> in_step = tail(0.0);
    // The comparison is sample for sample, so it also relies on two fresh hosts rendering the same
    // note identically.
    EXPECT_TRUE(in_step == tail(2.0));
  }
}

TEST(HostVoiceEffects, AGainReadIsLoggedWithItsOrigin) {
  Rig rig = rig_of();
  Host& host = *rig.host;
  VoiceEffects effects(host);
  // Nothing has set a gain for this slot and generation, so the read answers nullopt, while the
  // log records the initial value of 1.0 and says where it came from.
  EXPECT_EQ(effects.rhodes_gain(3, 9), std::nullopt);
  const auto rows = rows_of(host.events(), "rhodes-gain-read");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].dump(), R"({"kind":"rhodes-gain-read","slot":3,"generation":9,"origin":"initial-value","value":1.0})");
}

TEST(HostScheduled, APressLaterWithABuiltVoiceStopsWhenWithdrawn) {
  Rig rig = rig_of();
  Host& host = *rig.host;
  // The voice is built a second ahead and holds its lease while it waits; the pending press
  // carries its number.
  const auto built = host.build_voice_with(instrument_host::Builtin{}, bus::Owner::demo(), 60, 0.5, host.now() + 1.0, 1.5);
  ASSERT_TRUE(built.has_value()) << built.error();
  ASSERT_TRUE(host.schedule(host.now() + 1.0, pending::PressLater{60, 0.5, bus::Owner::demo(), *built}).has_value());
  ASSERT_TRUE(host.session().get(*built));
  EXPECT_TRUE((*host.session().get(*built))->held());
  // Withdrawing the press has to stop its voice too, otherwise the slot would stay held with no
  // press left to use it.
  ASSERT_TRUE(host.cancel_source("demo", host.now()).has_value());
  EXPECT_TRUE(host.scheduled().empty());
  const auto view = host.session().get(*built);
  // The session may have dropped the voice or may still list it as not held; either counts as
  // stopped.
  EXPECT_TRUE(!view || !(*view)->held()) << "the withdrawn note's voice is stopped";
  // With no time the callback is due at once.
  ASSERT_TRUE(host.schedule(std::nullopt, pending::PressLater{64, 0.5, bus::Owner::demo(), std::nullopt}).has_value());
  // The one row belongs to the press just made, so the withdrawn press did not sound.
  EXPECT_EQ(rows_of(host.events(), "voice-on").size(), 1u);
}

TEST(HostScheduled, AStopRefusedMidCancelLeavesTheQueueUsable) {
  Rig rig = rig_of();
  Host& host = *rig.host;
  std::vector<std::uint32_t> built;
  // Two entries are needed: a cancellation that gave up at the first refused stop would leave the
  // second in the queue.
  for (int i = 0; i < 2; ++i) {
    const auto voice =
        host.build_voice_with(instrument_host::Builtin{}, bus::Owner::demo(), 60 + i, 0.5, host.now() + 1.0, 1.5);
    ASSERT_TRUE(voice.has_value()) << voice.error();
    ASSERT_TRUE(host.schedule(host.now() + 1.0, pending::PressLater{60.0 + i, 0.5, bus::Owner::demo(), *voice}));
    built.push_back(*voice);
  }
  const vorn_audio_render::voice::Command filler = vorn_audio_render::voice::Release{{1, 1}, 0.0, 0.0, 0.0};
  // Sends until the host refuses. Nothing is rendered meanwhile, so the commands pile up and the
  // cancellation's own stops find no room.
  while (host.send(filler)) {
  }
  // The error is reported, but only after the queue has been emptied.
  const auto refused = host.cancel_source("demo", host.now());
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(host.scheduled().empty()) << "the cancellation ran to its end";
  // Rendering takes the waiting commands, which makes room for the start of the next press.
  rig.render();
  ASSERT_TRUE(host.schedule(std::nullopt, pending::PressLater{70, 0.5, bus::Owner::demo(), std::nullopt}).has_value());
  EXPECT_EQ(rows_of(host.events(), "voice-on").size(), 1u) << "the queue still runs what is due";
}

TEST(HostScheduled, AMutedDrumHitLightsWithoutMidi) {
  Rig rig = rig_of();
  Host& host = *rig.host;
  auto [sender, receiver] = visuals::channel(64);
  ASSERT_TRUE(host.attach_visual_events(std::move(sender)).has_value());
  host.set_midi_out(true);
  host.set_midi_mutes(midi_output::drum_bit);
  // Without a time the hit runs inside schedule() itself, so its effects can be read without
  // playing any audio.
  ASSERT_TRUE(host.schedule(std::nullopt, pending::DrumHit{38, 0.8, 2, 0, std::nullopt, std::nullopt}).has_value());
  EXPECT_FALSE(host.next_midi_out().has_value());
  EXPECT_EQ(host.visuals()->lights().size(), 1u);
  EXPECT_EQ(host.scheduled().size(), 1u) << "the light's end waits";
}

TEST(HostPlayback, AnOfflineHostRefusesAPlaybackStop) {
  Rig rig = rig_of({false, true, 1.0, std::nullopt});
  const auto refused = rig.host->stop_playback();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "Nonterminal playback Stop requires an interactive host.");
  // The default rig is the counterpart: there a stop succeeds even though nothing is playing.
  EXPECT_TRUE(rig_of().host->stop_playback().has_value());
}

}  // namespace
}  // namespace vorn_native_audio::control
