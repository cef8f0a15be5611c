// A MIDI keyboard end to end: the MIDI input's policy normalizes the note into
// C major, presses it on the note bus as the player, and the bus's voices
// start and end in the control-side voice session; once the renderer retires
// the released slots, every lease is back.
#include <gtest/gtest.h>

#include "audio-control/src/session.h"
#include "audio-control/tests/script.h"
#include "core/src/exported/helpers.h"
#include "core/src/midi_input/input.h"
#include "core/src/note_bus/note_bus.h"
#include "core/tests/midi_input/policy_host.h"

namespace vorn_audio_control::session {
namespace {

namespace mi = vorn_core::midi_input;
namespace nb = vorn_core::note_bus;
using testing::Script;

struct LiveHost : vorn_core_test::PolicyHost {
  nb::NoteBus bus{32};
  Session<96> session = *Session<96>::create();
  Script voices;
  std::vector<Reservation> started;
  std::vector<std::pair<double, double>> presses;  // pitch, velocity as pressed on the bus

  LiveHost() { bus.subscribe(1); }

  void command(const nb::BusCommand& c) {
    nb::Operation op = bus.begin(c);
    nb::BusReply reply = nb::Nothing{};
    for (;;) {
      const nb::BusEffect e = bus.advance(op, reply);
      reply = nb::Nothing{};
      if (std::holds_alternative<nb::Done>(e)) return;
      if (std::holds_alternative<nb::AskAdmission>(e)) reply = nb::Admission{session.held_leases() < 96};
      if (const auto* s = std::get_if<nb::StartVoice>(&e)) {
        const Reservation r = *session.reserve();
        EXPECT_TRUE(session.commit(r, testing::voice_for(r.slot, r.generation)));
        started.push_back(r);
        presses.emplace_back(s->press.pitch, s->press.velocity);
        reply = nb::VoiceId{r.voice_id};
      }
      if (const auto* a = std::get_if<nb::AskPlace>(&e)) reply = nb::Place{0.5, vorn_position_y(a->pitch)};
      if (const auto* v = std::get_if<nb::EndVoice>(&e)) {
        const auto ran = session.run(v->voice, VoiceRequest::release(), voices);
        EXPECT_TRUE(ran && *ran) << (ran ? "no live voice" : ran.error());
      }
    }
  }

  mi::Answer effect(mi::Effect e) {
    const auto plays = played.size();
    const auto releases = released.size();
    mi::Answer a = PolicyHost::effect(std::move(e));
    if (played.size() > plays) {
      nb::PressNote p;
      p.owner = nb::Owner::player();
      p.pitch = played.back().first;
      p.velocity = played.back().second;
      command(p);
    }
    if (released.size() > releases) command(nb::ReleaseNote{std::nullopt, nb::Owner::player(), released.back()});
    return a;
  }
};

TEST(LivePlaying, MidiKeysPlayThroughTheVoiceSession) {
  mi::MidiInput input;
  LiveHost host;
  ASSERT_TRUE(mi::run(input, mi::Handle{144, 61, 127}, host));
  ASSERT_EQ(host.presses.size(), 1u);
  EXPECT_EQ(host.presses[0], (std::pair{62.0, 1.0}));  // in key, at full velocity
  ASSERT_TRUE(mi::run(input, mi::Handle{144, 64, 64}, host));
  ASSERT_TRUE(mi::run(input, mi::Handle{144, 61, 100}, host));  // a retrigger of 62
  EXPECT_EQ(host.session.held_leases(), 3u);
  EXPECT_EQ(host.bus.held_voices(), 2u);

  ASSERT_TRUE(mi::run(input, mi::Handle{128, 61, 0}, host));
  ASSERT_TRUE(mi::run(input, mi::Handle{176, 123, 0}, host));  // all notes off releases 64
  EXPECT_EQ(host.bus.held_voices(), 0u);
  EXPECT_TRUE(host.bus.held().empty());
  for (const auto& r : host.started) host.session.renderer_retired(r.slot, r.generation);
  EXPECT_EQ(host.session.held_leases(), 0u);
}

}  // namespace
}  // namespace vorn_audio_control::session
