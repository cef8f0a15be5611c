// The MIDI keyboard on the real host: packets built by python3-mido, the
// channel-10 rules, the configuration word, and the same answers the
// input's scripted policy host gives.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "core/tests/midi_input/policy_host.h"
#include "native-audio/src/control/host.h"
#include "native-audio/src/control/midi_host.h"
#include "test-support/src/host/rig.h"

namespace vorn_native_audio::control {
namespace {

namespace bus = vorn_core::note_bus;
namespace json = vorn_base::json;
namespace mi = vorn_core::midi_input;
using midi_host::MidiPlayer;
using vorn_core::midi_input::NativeConfiguration;
using vorn_test::host::Rig;

Rig rig_of() {
  auto made = vorn_test::host::make();
  EXPECT_TRUE(made.has_value()) << (made ? "" : made.error());
  return std::move(*made);
}

// The bytes of mido messages, e.g. "note_on channel=9 note=38 velocity=100".
std::vector<std::uint8_t> mido(const std::vector<std::string>& messages) {
  // Builds one Python line per message: "note_on channel=9 note=38" becomes
  // mido.Message('note_on',channel=9,note=38).bytes(). Every space after the type turns into a
  // comma, so arguments must be separated by exactly one. The script is passed to the shell inside
  // double quotes and may therefore use only single quotes itself.
  std::string script = "import mido,sys\nb=[]\n";
  for (const auto& m : messages) {
    const auto space = m.find(' ');
    const std::string type = m.substr(0, space);
    std::string args = space == std::string::npos ? "" : m.substr(space + 1);
    for (auto& c : args)
      if (c == ' ') c = ',';
    script += "b+=mido.Message('" + type + "'" + (args.empty() ? "" : "," + args) + ").bytes()\n";
  }
  script += "print(' '.join(str(x) for x in b))\n";
  FILE* pipe = ::popen(("/usr/bin/python3 -c \"" + script + "\"").c_str(), "r");
  std::vector<std::uint8_t> out;
  // If Python or mido cannot run, the result is an empty packet, and the tests then fail on what
  // they expected to hear.
  if (pipe == nullptr) return out;
  int byte = 0;
  while (std::fscanf(pipe, "%d", &byte) == 1) out.push_back(static_cast<std::uint8_t>(byte));
  ::pclose(pipe);
  return out;
}

// Pitches come back in the order the voices started. A row without a pitch gives -1, which matches
// no MIDI note, so it cannot slip through a comparison.
std::vector<double> voice_on_pitches(const Host& host) {
  std::vector<double> out;
  for (const auto& row : host.events().rows)
    if (json::find_str(row, "kind") == "voice-on") out.push_back(json::find_f64(row, "midi").value_or(-1));
  return out;
}

TEST(HostMidi, TheDrumChannelHitsPadsAndIgnoresTheRest) {
  Rig rig = rig_of();
  Host& host = *rig.host;
  MidiPlayer player;
  // mido counts channels from 0, so channel=9 is MIDI channel 10. Velocity 100 arrives as 100/127,
  // about 0.787.
  const auto hit = player.interpret(host, mido({"note_on channel=9 note=38 velocity=100"}));
  ASSERT_TRUE(hit.has_value()) << hit.error();
  EXPECT_TRUE(*hit);
  ASSERT_EQ(host.drum_hits(), 1u);
  EXPECT_EQ(host.last_drum_hit()->first, 38);
  EXPECT_DOUBLE_EQ(host.last_drum_hit()->second, 100.0 / 127.0);
  // Notes 40 and 60 hit no pad, a note-on with velocity 0 means note-off, and pads ignore
  // note-offs. The packet is still accepted: the answer is false, not an error, and its four
  // messages bring the count from 1 to 5.
  const auto ignored = player.interpret(host, mido({"note_on channel=9 note=40 velocity=100",
                                                    "note_on channel=9 note=60 velocity=100",
                                                    "note_on channel=9 note=38 velocity=0",
                                                    "note_off channel=9 note=38"}));
  ASSERT_TRUE(ignored.has_value());
  EXPECT_FALSE(*ignored);
  EXPECT_EQ(player.messages(), 5u) << "each counted";
  EXPECT_EQ(host.drum_hits(), 1u);
  EXPECT_TRUE(voice_on_pitches(host).empty()) << "never a melodic note";
  // Timing and keep-alive messages are also a successful false.
  EXPECT_EQ(player.interpret(host, mido({"clock", "active_sensing"})), Result<bool>(false));
}

TEST(HostMidi, TheFilterComesAfterTheDrumRulesUnlessItListensToTheDrums) {
  Rig rig = rig_of();
  Host& host = *rig.host;
  MidiPlayer player;
  // The last field limits the player to one channel, counted from 0. With 3 chosen, a channel 9
  // note still reaches its pad because the drum rules come first, but a channel 9 controller is
  // dropped by the filter.
  ASSERT_TRUE(player.configure(host, NativeConfiguration{0, 0, false, 3}).has_value());
  ASSERT_EQ(player.interpret(host, mido({"note_on channel=9 note=38 velocity=64"})), Result<bool>(true));
  ASSERT_EQ(player.interpret(host, mido({"control_change channel=9 control=7 value=10"})), Result<bool>(false));
  EXPECT_EQ(player.messages(), 1u) << "a skipped message is not counted";

  MidiPlayer drums;
  // Choosing channel 9 itself turns its notes into melodic ones. Both players share one host, so
  // the hit count stays at the 1 left by the first player, and pitch 38 starts a voice instead.
  ASSERT_TRUE(drums.configure(host, NativeConfiguration{0, 0, false, 9}).has_value());
  ASSERT_EQ(drums.interpret(host, mido({"note_on channel=9 note=38 velocity=64"})), Result<bool>(true));
  EXPECT_EQ(host.drum_hits(), 1u);
  EXPECT_EQ(voice_on_pitches(host), std::vector<double>{38});
}

TEST(HostMidi, ConfigurationIsCheckedBeforeAnythingChanges) {
  Rig rig = rig_of();
  Host& host = *rig.host;
  MidiPlayer player;
  const NativeConfiguration kept{2, 3, true, std::nullopt};
  ASSERT_TRUE(player.configure(host, kept).has_value());
  // Each wrong configuration changes a single field of the kept one, so every refusal can be
  // traced to that field. Channel 16 is just past the zero-based range of 0 to 15.
  for (const NativeConfiguration& wrong : {NativeConfiguration{2, 5, true, std::nullopt},
                                           NativeConfiguration{12, 3, true, std::nullopt},
                                           NativeConfiguration{2, 3, true, 16}}) {
    const auto refused = player.configure(host, wrong);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), "Invalid native MIDI configuration.");
  }
  EXPECT_EQ(player.configuration(), kept);
}

TEST(HostMidi, PlaysTheNotesTheScriptedPolicyHostPlays) {
  const std::vector<std::string> messages = {"note_on note=60 velocity=100", "note_on note=61 velocity=50",
                                             "note_on note=66 velocity=127", "note_off note=61",
                                             "control_change control=64 value=127", "note_off note=60"};
  // The same bytes go to both sides, so any difference comes from how they are handled.
  const auto bytes = mido(messages);
  // The scripted host's answers for C major, in key.
  vorn_core_test::PolicyHost scripted;
  const mi::MidiInput input;
  std::uint64_t consumed = 0;
  const auto parsed = mi::parse_packet(std::vector<double>(bytes.begin(), bytes.end()), 0.0);
  // The scripted side gets the messages one at a time, while the real player below gets the whole
  // packet in one call. Pitches, message count and pedal state must still agree.
  for (const auto& m : parsed.messages) {
    ASSERT_TRUE(mi::run(input, mi::Handle{m.status, m.data1, m.data2}, scripted).has_value());
    ++consumed;
  }
  Rig rig = rig_of();
  Host& host = *rig.host;
  MidiPlayer player;
  // These settings have to match the key the scripted host answers for. Notes 61 and 66 lie
  // outside C major, so they test the in-key handling.
  ASSERT_TRUE(player.configure(host, NativeConfiguration{0, 3, true, std::nullopt}).has_value());
  ASSERT_EQ(player.interpret(host, bytes), Result<bool>(true));
  std::vector<double> heard;
  // Only pitches and their order are compared; the velocities are dropped.
  for (const auto& [midi, velocity] : scripted.played) heard.push_back(midi);
  EXPECT_EQ(voice_on_pitches(host), heard);
  EXPECT_EQ(player.messages(), consumed);
  // Controller 64 is the sustain pedal, and the packet leaves it down at 127.
  EXPECT_EQ(host.sustain_sent(), true);
  EXPECT_EQ(player.sustain(), input.sustain());
}

TEST(HostMidi, AReleasedPlayerResetsTheInputAndForgetLiftsThePedalOnce) {
  Rig rig = rig_of();
  Host& host = *rig.host;
  MidiPlayer player;
  ASSERT_TRUE(player.interpret(host, mido({"note_on note=60 velocity=100"})).has_value());
  ASSERT_EQ(player.held().size(), 1u);
  // The host releases the player without telling the MidiPlayer directly. The next packet must
  // drop the old key before adding its own, leaving 62 alone instead of 60 and 62.
  ASSERT_TRUE(host.release_player().has_value());
  ASSERT_TRUE(player.interpret(host, mido({"note_on note=62 velocity=100"})).has_value());
  ASSERT_EQ(player.held().size(), 1u) << "the first key was forgotten";
  EXPECT_EQ(player.held()[0].first, 62);
  ASSERT_TRUE(player.release(host).has_value());
  EXPECT_EQ(host.sustain_sent(), false);
  // The number of waiting commands is noted so that the second release can be shown to send
  // nothing more.
  const auto after = host.port().commands().pending();
  ASSERT_TRUE(player.release(host).has_value());
  EXPECT_EQ(host.port().commands().pending(), after) << "the pedal is already up";
  EXPECT_EQ(host.note_bus().voice_at(bus::Owner::player(), 62), std::nullopt);
}

}  // namespace
}  // namespace vorn_native_audio::control
