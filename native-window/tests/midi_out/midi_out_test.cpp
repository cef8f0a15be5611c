// The virtual output "VORN" on the in-process bus: a reader connected to it
// receives the exact bytes for doubled notes, the 44-key rule, overflow and
// channel silences; counters and status keys.
#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "native-audio/src/control/host.h"
#include "native-window/src/midi_out/midi_out.h"
#include "platform/src/midi/bus.h"
#include "test-support/src/host/rig.h"

namespace vorn_native_window::midi_out {
namespace {

namespace mo = vorn_native_audio::control::midi_output;
using Bytes = std::vector<std::vector<std::uint8_t>>;
using vorn_platform::midi::Bus;

// out is built from bus, so bus has to be declared before it.
struct Fixture {
  vorn_test::host::Rig rig;
  Bus bus;
  MidiOut out{bus};
  std::unique_ptr<vorn_platform::midi::Client> reader_client;
  std::unique_ptr<vorn_platform::midi::Connection> reader;
  std::mutex mutex;
  Bytes heard;

  explicit Fixture(vorn_test::host::Rig r) : rig(std::move(r)) {}
  vorn_native_audio::control::Host& host() { return *rig.host; }

  // The output must be on before the sources are listed, because its virtual source exists only
  // while it is on. Call this once per test, before the first play.
  void switch_on() {
    ASSERT_TRUE(out.set(host(), true).has_value());
    reader_client = std::move(*bus.create_client("reader"));
    const auto sources = reader_client->sources();
    ASSERT_EQ(sources.size(), 1u);
    ASSERT_EQ(sources[0].name, "VORN");
    reader = std::move(*reader_client->connect_input("in", sources[0], [this](auto, std::span<const std::uint8_t> b) {
      std::lock_guard lock(mutex);
      heard.emplace_back(b.begin(), b.end());
    }));
  }
  // Returns just the messages caused by these events: the pump sends them, the flush lets the
  // reader's callback receive them, and the exchange empties heard for the next call.
  Bytes play(const std::vector<mo::MidiOutEvent>& events) {
    for (const auto& e : events) host().queue_midi_out(e);
    out.pump(host());
    bus.flush();
    std::lock_guard lock(mutex);
    return std::exchange(heard, {});
  }
};

std::unique_ptr<Fixture> fixture() {
  auto made = vorn_test::host::make();
  EXPECT_TRUE(made.has_value());
  return std::make_unique<Fixture>(std::move(*made));
}

TEST(MidiOut, DoubledMelodicNotesStayHeldUntilTheLastHolderLetsGo) {
  auto f = fixture();
  f->switch_on();
  // A NoteOn gives channel, key, velocity and holder. The second strike of a sounding key first
  // sends a note-off, so the receiver hears a new onset, yet both holders stay recorded.
  EXPECT_EQ(f->play({mo::NoteOn{0, 60, 100, 1}, mo::NoteOn{0, 60, 90, 2}}),
            (Bytes{{0x90, 60, 100}, {0x80, 60, 0}, {0x90, 60, 90}}));
  EXPECT_EQ(f->out.held().size(), 2u);
  EXPECT_EQ(f->play({mo::NoteOff{60, false, 1}}), Bytes{}) << "the other holder still holds the note";
  EXPECT_EQ(f->play({mo::NoteOff{60, false, 2}}), (Bytes{{0x80, 60, 0}}));
  const auto status = f->out.status();
  // The first call sent three messages, the first holder's release none and the last holder's one,
  // which makes 4. Only the two note-ons count as notes.
  EXPECT_EQ(status["messages"], 4);
  EXPECT_EQ(status["notes"], 2);
  EXPECT_EQ(status["held"], 0);
}

TEST(MidiOut, ADoubledDrumHitReplacesTheFirstHolder) {
  auto f = fixture();
  f->switch_on();
  // Channel 9 is the drum channel, hence status bytes 0x99 and 0x89. Unlike a melodic note, the
  // new hit takes over the key, so holder 1's later release finds nothing and sends nothing.
  EXPECT_EQ(f->play({mo::NoteOn{9, 38, 100, 1}, mo::NoteOn{9, 38, 90, 2}}),
            (Bytes{{0x99, 38, 100}, {0x89, 38, 0}, {0x99, 38, 90}}));
  EXPECT_EQ(f->out.held().size(), 1u);
  EXPECT_EQ(f->play({mo::NoteOff{38, true, 1}}), Bytes{});
  EXPECT_EQ(f->play({mo::NoteOff{38, false, 2}}), Bytes{}) << "the drums flag must match";
  EXPECT_EQ(f->play({mo::NoteOff{38, true, 2}}), (Bytes{{0x89, 38, 0}}));
}

TEST(MidiOut, AFortyFifthHeldKeyStopsTheOutputAfterReleasingTheRest) {
  auto f = fixture();
  f->switch_on();
  std::vector<mo::MidiOutEvent> ons;
  // Keys 20 to 63 on channel 1, each with its own holder, fill the 44 places exactly.
  for (std::uint8_t i = 0; i < 44; ++i) ons.push_back(mo::NoteOn{1, static_cast<std::uint8_t>(20 + i), 64, i});
  EXPECT_EQ(f->play(ons).size(), 44u);
  EXPECT_EQ(f->out.held().size(), 44u);
  // Key 100 would be the 45th, so the 44 held keys are released with 0x81 and the output stops.
  // Neither new note-on is sent, and key 101 finds the output already off.
  const Bytes after = f->play({mo::NoteOn{1, 100, 64, 99}, mo::NoteOn{1, 101, 64, 100}});
  ASSERT_EQ(after.size(), 44u);
  for (const auto& m : after) EXPECT_EQ(m[0], 0x81);
  const auto status = f->out.status();
  EXPECT_EQ(status["enabled"], false);
  EXPECT_EQ(status["error"], "MIDI output stopped: Too many held MIDI keys.");
  EXPECT_EQ(status["held"], 0);
  EXPECT_FALSE(f->host().midi_out_on());
  EXPECT_TRUE(f->bus.source_names().empty()) << "the virtual source is gone";
}

TEST(MidiOut, AnOverflowReleasesEverythingAndStaysOn) {
  auto f = fixture();
  f->switch_on();
  (void)f->play({mo::NoteOn{0, 60, 100, 1}, mo::NoteOn{9, 36, 100, 2}});
  const Bytes released = f->play({mo::Overflow{}});
  // Releases go out newest first: the drum hit came after the melodic note and is let go before
  // it.
  EXPECT_EQ(released, (Bytes{{0x89, 36, 0}, {0x80, 60, 0}}));
  EXPECT_EQ(f->out.status()["error"], "MIDI queue full. Released all outgoing notes.");
  EXPECT_EQ(f->out.status()["enabled"], true);
}

TEST(MidiOut, ASilenceOfTheDrumChannelKeepsTheOthers) {
  auto f = fixture();
  f->switch_on();
  (void)f->play({mo::NoteOn{0, 60, 100, 1}, mo::NoteOn{9, 36, 100, 2}, mo::NoteOn{9, 42, 100, 3}});
  // Only the two notes on the drum channel are released, again newest first. The held entry left
  // below reads holder 1, channel 0, key 60.
  EXPECT_EQ(f->play({mo::Mutes{mo::drum_bit}}), (Bytes{{0x89, 42, 0}, {0x89, 36, 0}}));
  EXPECT_EQ(f->out.held(), (std::vector<Held>{{1, 0, 60}}));
}

TEST(MidiOut, CountersRestartOnlyWhenSwitchedOnAndTheStatusKeysKeepTheirOrder) {
  auto f = fixture();
  f->switch_on();
  (void)f->play({mo::NoteOn{0, 60, 100, 1}});
  const auto off = f->out.set(f->host(), false);
  ASSERT_TRUE(off.has_value());
  // Switching off releases the sounding note, so messages is 2 while notes stays 1. The totals
  // remain readable while off and go back to 0 at the next switch on.
  EXPECT_EQ(vorn_base::json::dump(*off),
            R"({"enabled":false,"port":"VORN","messages":2,"notes":1,"held":0,"error":null})");
  EXPECT_FALSE(f->host().midi_out_on());
  f->host().queue_midi_out(mo::NoteOn{0, 61, 100, 2});
  EXPECT_FALSE(f->host().next_midi_out()) << "nothing queues while off";
  const auto on = f->out.set(f->host(), true);
  EXPECT_EQ(vorn_base::json::dump(*on),
            R"({"enabled":true,"port":"VORN","messages":0,"notes":0,"held":0,"error":null})");
}

TEST(MidiOut, FailuresGiveTheirSentences) {
  auto f = fixture();
  f->bus.fail_clients("no sequencer");
  EXPECT_EQ(f->out.set(f->host(), true).error(), "Could not start MIDI output: no sequencer");
  f->bus.fail_clients(std::nullopt);
  f->bus.fail_sources("Cannot allocate memory");
  EXPECT_EQ(f->out.set(f->host(), true).error(), "Could not create MIDI output: Cannot allocate memory");
  EXPECT_EQ(f->out.status()["enabled"], false);
  f->bus.fail_sources(std::nullopt);
  // switch_on expects exactly one source on the bus, so the failed attempts above may not have
  // left one behind. A successful start also clears their error.
  f->switch_on();
  EXPECT_EQ(f->out.status()["error"], nullptr);
  // A send that fails stops the output and empties the held list, although no release could be
  // delivered.
  f->bus.fail_sends("Broken pipe");
  (void)f->play({mo::NoteOn{0, 60, 100, 1}});
  EXPECT_EQ(f->out.status()["error"], "MIDI output stopped: Broken pipe");
  EXPECT_EQ(f->out.status()["enabled"], false);
  EXPECT_TRUE(f->out.held().empty());
}

}  // namespace
}  // namespace vorn_native_window::midi_out
